#pragma once
// The runner of a workspace's setup script and of a run's check commands: /bin/sh -c in the
// workspace root, in a process group of its own, polled against a deadline, and only the end of
// what it wrote kept. It never fails: every problem ends up in the result.
//
// Blocking for the whole run (up to the time limit plus the drain): call it on the blocking pool.
// Each run adds two reader threads, one per pipe, that keep only the last bytes of their stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::runs {

inline constexpr std::size_t kOutputTailBytes = 2000;
inline constexpr std::chrono::seconds kSetupTimeLimit{300};
// How long the pipes may stay open after the shell has ended (a background child holding them)
// before its group is killed.
inline constexpr std::chrono::seconds kPipeDrainLimit{2};

struct SetupResult {
    std::string command;
    // The last 2000 bytes of standard output then standard error (plus a note), lossy UTF-8.
    std::string output_tail;
    std::uint64_t duration_ms = 0;
    // -1 when the shell did not start, waiting failed, the limit stopped it or a signal ended it.
    std::int32_t exit_code = -1;
    bool operator==(SetupResult const&) const = default;
};

// The tail's last line when a stop ended the command.
inline constexpr std::string_view kSetupStoppedNote = "\nsetup stopped: its run was cancelled";

// What ends a run's setup and check processes at once: the run cancelled, or the app quitting.
// Thread-safe.
class SetupStop {
public:
    void stop() { m_stopped.store(true); }
    bool stopped() const { return m_stopped.load(); }

private:
    std::atomic<bool> m_stopped{false};
};

// The stops of the runs whose jobs run now, kept by run id. A stop given out after `stop_all` is
// stopped already, so nothing starts during the exit. Thread-safe.
class RunSetupStops {
public:
    std::shared_ptr<SetupStop const> for_run(std::string const& run_id);
    // Stops what runs for the run now; a later job of the run gets a fresh stop.
    void stop_run(std::string const& run_id);
    void stop_all();

private:
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<SetupStop>> m_runs;  // under m_lock
    bool m_all_stopped = false;                                // under m_lock
};

// `command` by /bin/sh -c in `root`, with our environment and PATH replaced by `search_path` when
// one is given; standard input is /dev/null. At the deadline the whole group gets SIGKILL and
// the tail ends with "\nsetup timed out after {ms} ms"; once `stop` is stopped it gets SIGKILL at
// once and the tail ends with kSetupStoppedNote. A watchdog in the group, reading a pipe only we
// hold, kills the group when this process ends however it ends.
SetupResult run_setup_script(std::filesystem::path const& root, std::string const& command,
                             std::optional<std::string> const& search_path, std::chrono::milliseconds time_limit,
                             std::chrono::milliseconds drain_limit = kPipeDrainLimit,
                             std::shared_ptr<SetupStop const> const& stop = nullptr);

// "pnpm install --prefer-offline" when the root holds a package.json file, else "cargo fetch"
// for a Cargo.toml file, else none. Links are followed; only the root itself is looked at.
std::optional<std::string> default_setup_script(std::filesystem::path const& root);

// The last `limit` bytes (all when fewer) as lossy UTF-8: a character cut at the start gives one
// U+FFFD per byte left of it.
std::string output_tail_of(std::string_view bytes, std::size_t limit = kOutputTailBytes);

}  // namespace tavro::runs
