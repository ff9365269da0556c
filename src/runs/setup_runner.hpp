#pragma once
// The runner of a workspace's setup script and of a run's check commands: /bin/sh -c in the
// workspace root, in a process group of its own, polled against a deadline, and only the end of
// what it wrote kept. It never fails: every problem ends up in the result.
//
// Blocking for the whole run (up to the time limit plus the drain): call it on the blocking pool.
// Each run adds two reader threads, one per pipe, that keep only the last bytes of their stream.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// `command` by /bin/sh -c in `root`, with our environment and PATH replaced by `search_path` when
// one is given; standard input is /dev/null. At the deadline the whole group gets SIGKILL and
// the tail ends with "\nsetup timed out after {ms} ms".
SetupResult run_setup_script(std::filesystem::path const& root, std::string const& command,
                             std::optional<std::string> const& search_path, std::chrono::milliseconds time_limit,
                             std::chrono::milliseconds drain_limit = kPipeDrainLimit);

// "pnpm install --prefer-offline" when the root holds a package.json file, else "cargo fetch"
// for a Cargo.toml file, else none. Links are followed; only the root itself is looked at.
std::optional<std::string> default_setup_script(std::filesystem::path const& root);

// The last `limit` bytes (all when fewer) as lossy UTF-8: a character cut at the start gives one
// U+FFFD per byte left of it.
std::string output_tail_of(std::string_view bytes, std::size_t limit = kOutputTailBytes);

}  // namespace tavro::runs
