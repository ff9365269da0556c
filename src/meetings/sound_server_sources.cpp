#include "meetings/sound_server_sources.hpp"

#include <cstdlib>

#ifdef TAVRO_TEST_BUILD
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <pulse/simple.h>
#endif

#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

#ifdef TAVRO_TEST_BUILD
namespace {

constexpr std::size_t kMonitorFrameSamples = 320;  // 20 ms at 16 kHz

pa_simple* open_sound_monitor(std::string const& server, std::string const& sink) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 16'000;
    spec.channels = 1;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kMonitorFrameSamples * 2;
    std::string const device = sink + ".monitor";
    int error = 0;
    return pa_simple_new(server.c_str(), "tavro-tests", PA_STREAM_RECORD, device.c_str(), "capture", &spec, nullptr,
                         &attr, &error);
}

// One monitor read as frames on a thread; stop() ends it and closes the channel.
struct SoundMonitorFeed {
    std::string server;
    std::string sink;
    Sender<PcmFrame> sender;
    std::shared_ptr<MicHealth> health;  // reconnects when set
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run(pa_simple* stream) {
        std::vector<std::int16_t> buffer(kMonitorFrameSamples);
        while (!stopping.load()) {
            if (stream == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                stream = open_sound_monitor(server, sink);
                if (stream != nullptr && health) health->connected.store(true);
                continue;
            }
            int error = 0;
            if (pa_simple_read(stream, buffer.data(), buffer.size() * 2, &error) < 0) {
                pa_simple_free(stream);
                stream = nullptr;
                if (!health) break;
                health->connected.store(false);
                health->disconnects.fetch_add(1);
                continue;
            }
            if (!sender.try_send(PcmFrame{.samples = buffer})) break;
        }
        if (stream != nullptr) pa_simple_free(stream);
    }

    void stop() {
        stopping.store(true);
        if (thread.joinable()) thread.join();
        sender.close();
    }
    ~SoundMonitorFeed() { stop(); }
};

std::shared_ptr<SoundMonitorFeed> start_sound_feed(std::string const& server, std::string const& sink,
                                                   std::shared_ptr<MicHealth> health, Receiver<PcmFrame>& out) {
    pa_simple* stream = open_sound_monitor(server, sink);
    if (stream == nullptr) return nullptr;
    auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
    auto feed = std::make_shared<SoundMonitorFeed>();
    feed->server = server;
    feed->sink = sink;
    feed->sender = std::move(sender);
    feed->health = std::move(health);
    out = std::move(receiver);
    feed->thread = std::thread([raw = feed.get(), stream] { raw->run(stream); });
    return feed;
}

class PulseMic final : public NativeMicSource {
public:
    PulseMic(std::shared_ptr<SoundMonitorFeed> feed, std::shared_ptr<MicHealth> health)
        : m_feed(std::move(feed)), m_health(std::move(health)) {}
    std::shared_ptr<MicHealth> health() override { return m_health; }
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<SoundMonitorFeed> m_feed;
    std::shared_ptr<MicHealth> m_health;
};

class PulseSystem final : public SystemAudioSource {
public:
    explicit PulseSystem(std::shared_ptr<SoundMonitorFeed> feed) : m_feed(std::move(feed)) {}
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<SoundMonitorFeed> m_feed;
};

class SoundServerCaptureSources final : public CaptureSources {
public:
    explicit SoundServerCaptureSources(SoundSourcesOverride sources) : m_sources(std::move(sources)) {}
    std::expected<OpenedMic, CaptureError> open_native_mic() override;
    std::optional<OpenedSystemAudio> open_system_audio() override;

private:
    SoundSourcesOverride m_sources;
};

std::expected<OpenedMic, CaptureError> SoundServerCaptureSources::open_native_mic() {
    auto health = std::make_shared<MicHealth>();
    Receiver<PcmFrame> frames;
    auto feed = m_sources.mic.sink.empty() ? nullptr
                                           : start_sound_feed(m_sources.mic.server, m_sources.mic.sink, health, frames);
    if (!feed) {
        return std::unexpected(
            CaptureError{.kind = CaptureError::Kind::DeviceUnavailable, .message = "requested device not found"});
    }
    health->connected.store(true);
    return OpenedMic{.source = std::make_shared<PulseMic>(feed, health), .frames = std::move(frames)};
}

std::optional<OpenedSystemAudio> SoundServerCaptureSources::open_system_audio() {
    Receiver<PcmFrame> frames;
    auto feed = m_sources.system.sink.empty()
                    ? nullptr
                    : start_sound_feed(m_sources.system.server, m_sources.system.sink, nullptr, frames);
    if (!feed) return std::nullopt;
    return OpenedSystemAudio{.source = std::make_shared<PulseSystem>(feed), .frames = std::move(frames)};
}

}  // namespace

std::shared_ptr<CaptureSources> sound_server_capture_sources(SoundSourcesOverride sources) {
    return std::make_shared<SoundServerCaptureSources>(std::move(sources));
}
#endif

std::shared_ptr<CaptureSources> build_capture_sources() {
#ifdef TAVRO_TEST_BUILD
    if (char const* value = std::getenv(kSoundSourcesVariable); value != nullptr && *value != '\0') {
        if (auto sources = parse_sound_sources_override(value))
            return sound_server_capture_sources(std::move(*sources));
        meeting_log().warn("[meeting] {} ignored: not two sound-server sources", kSoundSourcesVariable);
    }
#endif
    return platform_capture_sources();
}

}  // namespace tavro::meetings
