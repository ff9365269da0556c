#pragma once
// The installed Claude Code version, read from "claude --version".
// Threads: blocking; the caller's thread waits for the program (at most the given limit).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::terminals {

// The first word of what "claude --version" prints, the program found on `path`; none when it
// cannot start, fails, prints no valid UTF-8 or nothing, or is still running after `limit`
// (then it is killed).
std::optional<std::string> claude_version(std::string const& path, std::chrono::milliseconds limit);

// The reading of a successful run's standard output: its first word, none when the output is not
// valid UTF-8 or blank.
std::optional<std::string> claude_version_from_output(std::string_view output);

}  // namespace tavro::terminals
