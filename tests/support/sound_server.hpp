#pragma once
// Private sound servers for the capture tests (tests/support/sound-server: PulseAudio with one
// null sink, under a temporary folder) and the tools that play into them. The test build's
// sound-server capture sources (meetings/sound_server_sources.hpp) record their monitors;
// reloading the microphone's sink is a dropout and its recovery.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tavro::test {

class PrivateSoundServer {
public:
    // Starts the server of `sink` (none when empty) under `folder` and waits (bounded) until it
    // answers.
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
    // Ends the server; start() runs it again on the same socket and waits until it answers.
    void kill_server();
    void start();
    // SIGSTOP and SIGCONT: a server that holds its connections and answers nothing.
    void freeze();
    void thaw();

private:
    void run_tool(std::string const& command) const;
    std::string read_tool(std::string const& command) const;
    std::filesystem::path m_folder;
    std::string m_sink;
    bool m_owns_folder = false;
    pid_t m_pid = -1;
    int m_plays = 0;
};

}  // namespace tavro::test
