#include "support/sound_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/source_checkout.hpp"
#include "support/spoken_audio.hpp"

extern char** environ;

namespace tavro::test {

using meetings::PcmFrame;

namespace {

constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz

pa_simple* open_monitor(std::string const& server, std::string const& sink) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 16'000;
    spec.channels = 1;
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFrameSamples * 2;
    std::string const device = sink + ".monitor";
    int error = 0;
    return pa_simple_new(server.c_str(), "tavro-tests", PA_STREAM_RECORD, device.c_str(), "capture", &spec, nullptr,
                         &attr, &error);
}

// One monitor read as frames on a thread; stop() ends it and closes the channel.
struct MonitorFeed {
    std::string server;
    std::string sink;
    Sender<PcmFrame> sender;
    std::shared_ptr<meetings::MicHealth> health;  // reconnects when set
    std::atomic<bool> stopping{false};
    std::thread thread;

    void run(pa_simple* stream) {
        std::vector<std::int16_t> buffer(kFrameSamples);
        while (!stopping.load()) {
            if (stream == nullptr) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                stream = open_monitor(server, sink);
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
    ~MonitorFeed() { stop(); }
};

std::shared_ptr<MonitorFeed> start_feed(std::string const& server, std::string const& sink,
                                        std::shared_ptr<meetings::MicHealth> health, Receiver<PcmFrame>& out) {
    pa_simple* stream = open_monitor(server, sink);
    if (stream == nullptr) return nullptr;
    auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
    auto feed = std::make_shared<MonitorFeed>();
    feed->server = server;
    feed->sink = sink;
    feed->sender = std::move(sender);
    feed->health = std::move(health);
    out = std::move(receiver);
    feed->thread = std::thread([raw = feed.get(), stream] { raw->run(stream); });
    return feed;
}

class PulseMic final : public meetings::NativeMicSource {
public:
    PulseMic(std::shared_ptr<MonitorFeed> feed, std::shared_ptr<meetings::MicHealth> health)
        : m_feed(std::move(feed)), m_health(std::move(health)) {}
    std::shared_ptr<meetings::MicHealth> health() override { return m_health; }
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<MonitorFeed> m_feed;
    std::shared_ptr<meetings::MicHealth> m_health;
};

class PulseSystem final : public meetings::SystemAudioSource {
public:
    explicit PulseSystem(std::shared_ptr<MonitorFeed> feed) : m_feed(std::move(feed)) {}
    void stop() override { m_feed->stop(); }

private:
    std::shared_ptr<MonitorFeed> m_feed;
};

}  // namespace

PrivateSoundServer::PrivateSoundServer(std::filesystem::path folder, std::string sink)
    : m_folder(std::move(folder)), m_sink(std::move(sink)) {
    std::filesystem::create_directories(m_folder);
    std::string const script = (source_checkout_dir() / "tests" / "support" / "sound-server").string();
    std::string const dir = m_folder.string();
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(dir.c_str()), const_cast<char*>(m_sink.c_str()),
                    nullptr};
    if (posix_spawn(&m_pid, script.c_str(), nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("sound server did not start");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        if (pa_simple* probe = open_monitor(server(), m_sink)) {
            pa_simple_free(probe);
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("sound server did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

PrivateSoundServer::~PrivateSoundServer() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

std::string PrivateSoundServer::server() const { return "unix:" + (m_folder / "native").string(); }

void PrivateSoundServer::run_tool(std::string const& command) const {
    // The tools' own state goes under the server's folder too.
    std::string const line = "XDG_RUNTIME_DIR='" + m_folder.string() + "' HOME='" + m_folder.string() +
                             "' PULSE_SERVER='" + server() + "' " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("sound tool failed: " + command);
}

void PrivateSoundServer::play(std::vector<std::int16_t> const& samples) {
    PcmAudio audio;
    audio.samples = samples;
    auto const file = m_folder / ("play-" + std::to_string(m_plays++) + ".wav");
    write_wav(file, audio);
    run_tool("paplay --device=" + m_sink + " '" + file.string() + "'");
}

std::string PrivateSoundServer::read_tool(std::string const& command) const {
    std::string const line = "XDG_RUNTIME_DIR='" + m_folder.string() + "' HOME='" + m_folder.string() +
                             "' PULSE_SERVER='" + server() + "' " + command + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(line.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < (1U << 20))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

void PrivateSoundServer::reload_sink(int gone_ms) {
    std::string const modules = read_tool("pactl list short modules");
    std::size_t const at = modules.find("sink_name=" + m_sink);
    if (at == std::string::npos) throw std::runtime_error("no module of the sink");
    std::size_t const line_start = modules.rfind('\n', at) == std::string::npos ? 0 : modules.rfind('\n', at) + 1;
    std::string const index = modules.substr(line_start, modules.find('\t', line_start) - line_start);
    run_tool("pactl unload-module " + index);
    std::this_thread::sleep_for(std::chrono::milliseconds(gone_ms));
    run_tool("pactl load-module module-null-sink sink_name=" + m_sink + " rate=16000 channels=1");
}

std::expected<meetings::OpenedMic, meetings::CaptureError> PulseCaptureSources::open_native_mic() {
    auto health = std::make_shared<meetings::MicHealth>();
    Receiver<PcmFrame> frames;
    auto feed = m_mic_sink.empty() ? nullptr : start_feed(m_mic_server, m_mic_sink, health, frames);
    if (!feed) {
        return std::unexpected(meetings::CaptureError{.kind = meetings::CaptureError::Kind::DeviceUnavailable,
                                                      .message = "requested device not found"});
    }
    health->connected.store(true);
    return meetings::OpenedMic{.source = std::make_shared<PulseMic>(feed, health), .frames = std::move(frames)};
}

std::optional<meetings::OpenedSystemAudio> PulseCaptureSources::open_system_audio() {
    Receiver<PcmFrame> frames;
    auto feed = m_system_sink.empty() ? nullptr : start_feed(m_system_server, m_system_sink, nullptr, frames);
    if (!feed) return std::nullopt;
    return meetings::OpenedSystemAudio{.source = std::make_shared<PulseSystem>(feed), .frames = std::move(frames)};
}

}  // namespace tavro::test
