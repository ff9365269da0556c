#include "meetings/sound_server_sources.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include "meetings/capture_stream.hpp"
#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
constexpr std::uint32_t kRate = 16'000;
// How far a stream may fall behind the wall clock before the gap is filled: above the server's
// usual delivery jitter, below what would shift one speaker against the other noticeably.
constexpr std::uint64_t kClockSlackSamples = 1'600;  // 100 ms

enum class Channel { Microphone, SystemAudio };

char const* channel_name(Channel channel) { return channel == Channel::Microphone ? "microphone" : "system audio"; }

std::string server_name(std::optional<std::string> const& server) { return server ? *server : "the default server"; }

CaptureError no_server(std::string detail) {
    return CaptureError{.kind = CaptureError::Kind::NoSoundServer, .message = std::move(detail)};
}
CaptureError no_device(std::string detail) {
    return CaptureError{.kind = CaptureError::Kind::DeviceUnavailable, .message = std::move(detail)};
}

// What a feed's waits wake on: its stop, and each state change of its live connection.
struct Wake {
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
};

// One channel's frames across its connections. Only the live connection's main-loop thread
// touches it, and a connection's thread has ended before the next one is made.
//
// A stream's time is its sample count, so that count is kept on the wall clock: a server sends
// nothing while a monitored sink plays nothing, or while the connection is lost. When data comes
// after such a gap, the missing time goes first as silence.
struct FrameOut {
    Sender<PcmFrame> sender;
    std::vector<std::int16_t> pending;
    std::optional<Clock::time_point> origin;  // when the first stream became ready
    std::uint64_t delivered = 0;              // samples, silence included
    bool closed = false;

    void start_clock() {
        if (!origin) origin = Clock::now();
    }
    void arrive(std::int16_t const* samples, std::size_t n) {
        if (origin) {
            auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *origin);
            auto const expected = static_cast<std::uint64_t>(elapsed.count()) * (kRate / 1000);
            if (expected > delivered + n + kClockSlackSamples) silence(expected - delivered - n);
        }
        push(samples, n);
    }
    void silence(std::uint64_t n) {
        static std::vector<std::int16_t> const zeros(kFrameSamples, 0);
        n = std::min<std::uint64_t>(n, kRemoteAudioLimit);
        while (n > 0) {
            auto const step = static_cast<std::size_t>(std::min<std::uint64_t>(n, kFrameSamples));
            push(zeros.data(), step);
            n -= step;
        }
    }

private:
    void push(std::int16_t const* samples, std::size_t n) {
        delivered += n;
        pending.insert(pending.end(), samples, samples + n);
        std::size_t at = 0;
        for (; pending.size() - at >= kFrameSamples; at += kFrameSamples) {
            PcmFrame frame;
            frame.samples.assign(pending.begin() + static_cast<std::ptrdiff_t>(at),
                                 pending.begin() + static_cast<std::ptrdiff_t>(at + kFrameSamples));
            if (!closed && !sender.try_send(std::move(frame))) closed = true;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// One context and one record stream on a threaded main loop of their own.
class PulseRecording {
public:
    static std::expected<std::unique_ptr<PulseRecording>, CaptureError> open(std::optional<std::string> const& server,
                                                                             Channel channel, bool shared_server,
                                                                             FrameOut& out, Wake& wake,
                                                                             std::chrono::milliseconds limit);
    ~PulseRecording();
    PulseRecording(PulseRecording const&) = delete;
    PulseRecording& operator=(PulseRecording const&) = delete;

    // Under the wake lock.
    bool lost_locked() const { return !PA_CONTEXT_IS_GOOD(m_context_state) || !PA_STREAM_IS_GOOD(m_stream_state); }
    std::string const& device() const { return m_device; }

private:
    PulseRecording(FrameOut& out, Wake& wake) : m_out(out), m_wake(wake) {}

    template <class Pred>
    bool wait_for(Clock::time_point deadline, Pred ready) {
        std::unique_lock lock(m_wake.mutex);
        m_wake.changed.wait_until(lock, deadline, [&] { return m_wake.stopping || ready(); });
        return !m_wake.stopping && ready();
    }
    template <class Read>
    auto locked(Read read) {
        std::lock_guard lock(m_wake.mutex);
        return read();
    }
    std::string context_error();

    static void on_context_state(pa_context* context, void* self);
    static void on_server_info(pa_context* context, pa_server_info const* info, void* self);
    static void on_stream_state(pa_stream* stream, void* self);
    static void on_read(pa_stream* stream, std::size_t bytes, void* self);

    FrameOut& m_out;
    Wake& m_wake;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    std::string m_device;
    // Under the wake lock.
    pa_context_state_t m_context_state = PA_CONTEXT_CONNECTING;
    pa_stream_state_t m_stream_state = PA_STREAM_CREATING;
    bool m_have_info = false;
    std::optional<std::string> m_default_source;
    std::optional<std::string> m_default_sink;
};

std::expected<std::unique_ptr<PulseRecording>, CaptureError> PulseRecording::open(
    std::optional<std::string> const& server, Channel channel, bool shared_server, FrameOut& out, Wake& wake,
    std::chrono::milliseconds limit) {
    auto const deadline = Clock::now() + limit;
    std::unique_ptr<PulseRecording> self(new PulseRecording(out, wake));
    self->m_loop = pa_threaded_mainloop_new();
    if (self->m_loop == nullptr) return std::unexpected(no_server("the sound client could not start"));
    self->m_context = pa_context_new(pa_threaded_mainloop_get_api(self->m_loop), "Tavro");
    if (self->m_context == nullptr) return std::unexpected(no_server("the sound client could not start"));
    pa_context_set_state_callback(self->m_context, on_context_state, self.get());
    // Never spawns a server of its own: capture records from the one the session runs.
    if (pa_context_connect(self->m_context, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(no_server(pa_strerror(pa_context_errno(self->m_context))));
    if (pa_threaded_mainloop_start(self->m_loop) < 0)
        return std::unexpected(no_server("the sound client could not start"));

    auto* raw = self.get();
    self->wait_for(deadline, [raw] {
        return raw->m_context_state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(raw->m_context_state);
    });
    if (auto const state = self->locked([raw] { return raw->m_context_state; }); state != PA_CONTEXT_READY) {
        return std::unexpected(
            no_server(PA_CONTEXT_IS_GOOD(state) ? "the connection timed out" : self->context_error()));
    }

    pa_threaded_mainloop_lock(self->m_loop);
    pa_operation* const asked = pa_context_get_server_info(self->m_context, on_server_info, raw);
    pa_threaded_mainloop_unlock(self->m_loop);
    if (asked != nullptr) {
        self->wait_for(deadline, [raw] { return raw->m_have_info || !PA_CONTEXT_IS_GOOD(raw->m_context_state); });
        pa_threaded_mainloop_lock(self->m_loop);
        pa_operation_cancel(asked);
        pa_operation_unref(asked);
        pa_threaded_mainloop_unlock(self->m_loop);
    }
    if (!self->locked([raw] { return raw->m_have_info; }))
        return std::unexpected(no_server("the sound server did not say its default devices"));

    std::optional<std::string> source;
    std::optional<std::string> sink;
    self->locked([&] {
        source = raw->m_default_source;
        sink = raw->m_default_sink;
        return true;
    });
    if (channel == Channel::Microphone) {
        // With no input device the server's default source is a sink's monitor: on the server the
        // system audio comes from, that is the remote side again, not a microphone.
        if (!source || (shared_server && sink && *source == *sink + ".monitor"))
            return std::unexpected(no_device("the sound server has no default source"));
        self->m_device = *source;
    } else {
        if (!sink) return std::unexpected(no_device("the sound server has no default sink"));
        self->m_device = *sink + ".monitor";
    }

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = kRate;
    spec.channels = 1;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFrameSamples * 2;
    pa_threaded_mainloop_lock(self->m_loop);
    self->m_stream =
        pa_stream_new(self->m_context, channel == Channel::Microphone ? "Meeting microphone" : "Meeting system audio",
                      &spec, nullptr);
    int connected = -1;
    if (self->m_stream != nullptr) {
        pa_stream_set_state_callback(self->m_stream, on_stream_state, raw);
        pa_stream_set_read_callback(self->m_stream, on_read, raw);
        connected = pa_stream_connect_record(self->m_stream, self->m_device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
    }
    pa_threaded_mainloop_unlock(self->m_loop);
    if (connected < 0) return std::unexpected(no_device(self->m_device + ": " + self->context_error()));
    self->wait_for(deadline, [raw] { return raw->m_stream_state == PA_STREAM_READY || raw->lost_locked(); });
    bool const ready = self->locked([raw] { return raw->m_stream_state == PA_STREAM_READY && !raw->lost_locked(); });
    if (!ready) {
        bool const lost = self->locked([raw] { return raw->lost_locked(); });
        return std::unexpected(no_device(self->m_device + ": " + (lost ? self->context_error() : "timed out")));
    }
    return self;
}

std::string PulseRecording::context_error() {
    pa_threaded_mainloop_lock(m_loop);
    std::string text = pa_strerror(pa_context_errno(m_context));
    pa_threaded_mainloop_unlock(m_loop);
    return text;
}

PulseRecording::~PulseRecording() {
    if (m_loop == nullptr) return;
    // Nothing here waits on the server: a frozen one is simply let go.
    pa_threaded_mainloop_lock(m_loop);
    if (m_stream != nullptr) {
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }
    if (m_context != nullptr) {
        pa_context_set_state_callback(m_context, nullptr, nullptr);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    pa_threaded_mainloop_unlock(m_loop);
    pa_threaded_mainloop_stop(m_loop);
    pa_threaded_mainloop_free(m_loop);
}

void PulseRecording::on_context_state(pa_context* context, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    {
        std::lock_guard lock(recording->m_wake.mutex);
        recording->m_context_state = pa_context_get_state(context);
    }
    recording->m_wake.changed.notify_all();
}

void PulseRecording::on_server_info(pa_context* /*context*/, pa_server_info const* info, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    {
        std::lock_guard lock(recording->m_wake.mutex);
        recording->m_have_info = true;
        auto named = [](char const* name) -> std::optional<std::string> {
            if (name == nullptr || *name == '\0') return std::nullopt;
            return std::string(name);
        };
        if (info != nullptr) {
            recording->m_default_source = named(info->default_source_name);
            recording->m_default_sink = named(info->default_sink_name);
        }
    }
    recording->m_wake.changed.notify_all();
}

void PulseRecording::on_stream_state(pa_stream* stream, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    auto const state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) recording->m_out.start_clock();
    {
        std::lock_guard lock(recording->m_wake.mutex);
        recording->m_stream_state = state;
    }
    recording->m_wake.changed.notify_all();
}

void PulseRecording::on_read(pa_stream* stream, std::size_t /*bytes*/, void* self) {
    auto* recording = static_cast<PulseRecording*>(self);
    while (pa_stream_readable_size(stream) > 0) {
        void const* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(stream, &data, &n) < 0 || n == 0) break;
        if (data == nullptr) {
            recording->m_out.silence(n / 2);  // a hole in the server's buffer
        } else {
            recording->m_out.arrive(static_cast<std::int16_t const*>(data), n / 2);
        }
        pa_stream_drop(stream);
    }
}

// One channel: its first connection, then a thread that reconnects after each loss until stop.
class SoundFeed {
public:
    SoundFeed(std::optional<std::string> server, Channel channel, bool shared_server, SoundServerOptions options,
              std::shared_ptr<MicHealth> health, Sender<PcmFrame> sender)
        : m_server(std::move(server)),
          m_channel(channel),
          m_shared_server(shared_server),
          m_options(options),
          m_health(std::move(health)) {
        m_out.sender = std::move(sender);
    }
    ~SoundFeed() { stop(); }
    SoundFeed(SoundFeed const&) = delete;
    SoundFeed& operator=(SoundFeed const&) = delete;

    std::expected<void, CaptureError> open() {
        auto opened =
            PulseRecording::open(m_server, m_channel, m_shared_server, m_out, m_wake, m_options.connect_limit);
        if (!opened) return std::unexpected(opened.error());
        m_recording = std::move(*opened);
        meeting_log().info("[meeting] recording {} from {} ({})", channel_name(m_channel), server_name(m_server),
                           m_recording->device());
        m_thread = std::thread([this] { run(); });
        return {};
    }

    void stop() {
        std::lock_guard once(m_stop_mutex);
        {
            std::lock_guard lock(m_wake.mutex);
            m_wake.stopping = true;
        }
        m_wake.changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
        m_recording.reset();
        m_out.sender.close();
    }

private:
    void run() {
        for (;;) {
            {
                std::unique_lock lock(m_wake.mutex);
                m_wake.changed.wait(lock, [&] { return m_wake.stopping || m_recording->lost_locked(); });
                if (m_wake.stopping) return;
            }
            m_recording.reset();
            if (m_health) {
                m_health->connected.store(false);
                m_health->disconnects.fetch_add(1);
            }
            meeting_log().warn("[meeting] {} recording from {} lost; reconnecting", channel_name(m_channel),
                               server_name(m_server));
            bool told = false;
            while (!m_recording) {
                {
                    std::unique_lock lock(m_wake.mutex);
                    if (m_wake.changed.wait_for(lock, m_options.retry_interval, [&] { return m_wake.stopping; }))
                        return;
                }
                auto opened =
                    PulseRecording::open(m_server, m_channel, m_shared_server, m_out, m_wake, m_options.connect_limit);
                if (opened) {
                    m_recording = std::move(*opened);
                } else if (!told) {
                    meeting_log().info("[meeting] {} reconnect failed: {}", channel_name(m_channel),
                                       opened.error().text());
                    told = true;
                }
            }
            if (m_health) m_health->connected.store(true);
            meeting_log().info("[meeting] {} recording from {} back ({})", channel_name(m_channel),
                               server_name(m_server), m_recording->device());
        }
    }

    std::optional<std::string> m_server;
    Channel m_channel;
    bool m_shared_server;
    SoundServerOptions m_options;
    std::shared_ptr<MicHealth> m_health;
    Wake m_wake;
    FrameOut m_out;
    std::unique_ptr<PulseRecording> m_recording;
    std::thread m_thread;
    std::mutex m_stop_mutex;
};

class SoundServerMic final : public NativeMicSource {
public:
    SoundServerMic(std::shared_ptr<SoundFeed> feed, std::shared_ptr<MicHealth> health)
        : m_feed(std::move(feed)), m_health(std::move(health)) {}
    std::shared_ptr<MicHealth> health() override { return m_health; }
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<SoundFeed> m_feed;
    std::shared_ptr<MicHealth> m_health;
};

class SoundServerSystemAudio final : public SystemAudioSource {
public:
    explicit SoundServerSystemAudio(std::shared_ptr<SoundFeed> feed) : m_feed(std::move(feed)) {}
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<SoundFeed> m_feed;
};

class SoundServerCaptureSources final : public CaptureSources {
public:
    SoundServerCaptureSources(SoundServerChannels channels, SoundServerOptions options)
        : m_channels(std::move(channels)), m_options(options) {}

    std::expected<OpenedMic, CaptureError> open_native_mic() override {
        auto health = std::make_shared<MicHealth>();
        auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
        auto feed = std::make_shared<SoundFeed>(m_channels.mic_server, Channel::Microphone, shared_server(), m_options,
                                                health, std::move(sender));
        if (auto opened = feed->open(); !opened) return std::unexpected(opened.error());
        health->connected.store(true);
        return OpenedMic{.source = std::make_shared<SoundServerMic>(feed, health), .frames = std::move(receiver)};
    }

    std::optional<OpenedSystemAudio> open_system_audio() override {
        auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
        auto feed = std::make_shared<SoundFeed>(m_channels.system_server, Channel::SystemAudio, shared_server(),
                                                m_options, nullptr, std::move(sender));
        if (auto opened = feed->open(); !opened) {
            meeting_log().info("[meeting] system audio unavailable: {}", opened.error().text());
            return std::nullopt;
        }
        return OpenedSystemAudio{.source = std::make_shared<SoundServerSystemAudio>(feed),
                                 .frames = std::move(receiver)};
    }

private:
    bool shared_server() const { return m_channels.mic_server == m_channels.system_server; }

    SoundServerChannels m_channels;
    SoundServerOptions m_options;
};

}  // namespace

std::shared_ptr<CaptureSources> sound_server_capture_sources(SoundServerChannels channels, SoundServerOptions options) {
    return std::make_shared<SoundServerCaptureSources>(std::move(channels), options);
}

std::shared_ptr<CaptureSources> build_capture_sources() { return sound_server_capture_sources(capture_channels()); }

}  // namespace tavro::meetings
