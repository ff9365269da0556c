/*
 * Runs the sound-server script as a child process and reaches it through command-line tools whose
 * environment points at its socket. The constructor settles the folder and calls start(), which
 * spawns the script and polls with read_tool() until the server and its sink answer. `m_pid` ties
 * the process calls together: above zero there is a child to signal and reap, and -1 means none.
 * run_tool() throws when a command fails, while read_tool() just returns what was printed, which
 * lets start() ask a server that is not up yet.
 */
#include "support/sound_server.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "core/source_checkout.hpp"
#include "support/spoken_audio.hpp"

// POSIX leaves it to the program to declare this; it hands the child our environment.
extern char** environ;

namespace tavro::test {

namespace {}  // namespace

PrivateSoundServer::PrivateSoundServer(std::filesystem::path folder, std::string sink)
    : m_folder(std::move(folder)), m_sink(std::move(sink)) {
    // A unix socket's path holds at most 107 bytes: a deep test folder gets a short one instead.
    if ((m_folder / "native").string().size() > 100) {
        // mkdtemp overwrites the X's in place, so it needs a writable string, and the folder's
        // real name is read back from it.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavro-sound-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the sound server");
        m_folder = pattern;
        // Only a folder made here is removed by the destructor; one given by the caller stays.
        m_owns_folder = true;
    }
    std::filesystem::create_directories(m_folder);
    start();
}

// Call it only when no server is running: it overwrites `m_pid`, and the earlier child could then
// no longer be ended or reaped.
void PrivateSoundServer::start() {
    std::string const script = (source_checkout_dir() / "tests" / "support" / "sound-server").string();
    std::string const dir = m_folder.string();
    // posix_spawn wants non-const pointers but does not write to the strings. Both must outlive
    // the call, hence the named locals.
    char* argv[] = {const_cast<char*>(script.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>(m_sink.c_str()), nullptr};
    if (posix_spawn(&m_pid, script.c_str(), nullptr, nullptr, argv, environ) != 0)
        throw std::runtime_error("sound server did not start");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        // The server may answer before its sink is loaded, so both are waited for; with an empty
        // sink name the server alone is enough.
        std::string const info = read_tool("pactl info");
        if (info.find("Server Name") != std::string::npos &&
            (m_sink.empty() || read_tool("pactl list short sinks").find(m_sink) != std::string::npos))
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            kill_server();  // the destructor does not run for a constructor that throws
            throw std::runtime_error("sound server did not answer");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PrivateSoundServer::kill_server() {
    // Makes a second call harmless, and keeps kill() from getting 0 or -1, which would signal a
    // whole process group or every process it may reach.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    ::kill(m_pid, SIGCONT);  // a frozen server ends only once it runs again
    // Waits without a limit until the child has ended, so no zombie is left and the socket's
    // folder can be reused or removed.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

void PrivateSoundServer::freeze() {
    if (m_pid > 0) ::kill(m_pid, SIGSTOP);
}

void PrivateSoundServer::thaw() {
    if (m_pid > 0) ::kill(m_pid, SIGCONT);
}

PrivateSoundServer::~PrivateSoundServer() {
    // The server goes first, so that it no longer uses the folder while it is deleted. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    kill_server();
    std::error_code ignored;
    if (m_owns_folder) std::filesystem::remove_all(m_folder, ignored);
}

std::string PrivateSoundServer::server() const { return "unix:" + (m_folder / "native").string(); }

// `command` is shell text, so callers quote the paths in it themselves, as play() does. The tool's
// output is dropped and only its exit status counts.
void PrivateSoundServer::run_tool(std::string const& command) const {
    // The tools' own state goes under the server's folder too.
    std::string const line = "XDG_RUNTIME_DIR='" + m_folder.string() + "' HOME='" + m_folder.string() +
                             "' PULSE_SERVER='" + server() + "' " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("sound tool failed: " + command);
}

void PrivateSoundServer::play(std::vector<std::int16_t> const& samples) {
    PcmAudio audio;
    audio.samples = samples;
    // The counter gives each playback a file of its own.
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
        // Stops reading once about 1 MiB has been gathered.
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0 && out.size() < (1U << 20))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

void PrivateSoundServer::reload_sink(int gone_ms) {
    std::string const modules = read_tool("pactl list short modules");
    // Finds the line of the module that was loaded with this sink's name. Its first tab-separated
    // field is the index: from "7\tmodule-null-sink\tsink_name=mic" the result is "7".
    std::size_t const at = modules.find("sink_name=" + m_sink);
    if (at == std::string::npos) throw std::runtime_error("no module of the sink");
    std::size_t const line_start = modules.rfind('\n', at) == std::string::npos ? 0 : modules.rfind('\n', at) + 1;
    std::string const index = modules.substr(line_start, modules.find('\t', line_start) - line_start);
    run_tool("pactl unload-module " + index);
    std::this_thread::sleep_for(std::chrono::milliseconds(gone_ms));
    // Comes back under the same name, at 16 kHz mono, so play() can go on using it.
    run_tool("pactl load-module module-null-sink sink_name=" + m_sink + " rate=16000 channels=1");
}

}  // namespace tavro::test
