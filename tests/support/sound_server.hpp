#pragma once
// Private sound servers for the capture tests (tests/support/sound-server: PulseAudio with one
// null sink, under a temporary folder), the tools that play into them, and capture sources that
// record the sinks' monitors at 16 kHz mono with libpulse-simple, as a platform source would.
//
// The microphone source publishes a MicHealth: a failed read (its sink went away) counts one
// disconnect and it reconnects every 50 ms until the sink is back, so reloading the microphone's
// sink is a dropout and its recovery.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "meetings/capture_registry.hpp"

namespace tavro::test {

class PrivateSoundServer {
public:
    // Starts the server of `sink` under `folder` and waits (bounded) until it answers.
    PrivateSoundServer(std::filesystem::path folder, std::string sink);
    ~PrivateSoundServer();  // kills and reaps it
    PrivateSoundServer(PrivateSoundServer const&) = delete;
    PrivateSoundServer& operator=(PrivateSoundServer const&) = delete;

    std::string server() const;  // "unix:{folder}/native"
    std::string const& sink() const { return m_sink; }
    // Plays 16 kHz mono samples into the sink at real pace; returns when played.
    void play(std::vector<std::int16_t> const& samples);
    // Removes the sink, waits `gone_ms`, and loads it again.
    void reload_sink(int gone_ms);

private:
    void run_tool(std::string const& command) const;
    std::string read_tool(std::string const& command) const;
    std::filesystem::path m_folder;
    std::string m_sink;
    pid_t m_pid = -1;
    int m_plays = 0;
};

class PulseCaptureSources final : public meetings::CaptureSources {
public:
    // Each (server, sink); the microphone's may name none, then it does not open.
    PulseCaptureSources(std::string mic_server, std::string mic_sink, std::string system_server,
                        std::string system_sink)
        : m_mic_server(std::move(mic_server)),
          m_mic_sink(std::move(mic_sink)),
          m_system_server(std::move(system_server)),
          m_system_sink(std::move(system_sink)) {}
    std::expected<meetings::OpenedMic, meetings::CaptureError> open_native_mic() override;
    std::optional<meetings::OpenedSystemAudio> open_system_audio() override;

private:
    std::string m_mic_server;
    std::string m_mic_sink;
    std::string m_system_server;
    std::string m_system_sink;
};

}  // namespace tavro::test
