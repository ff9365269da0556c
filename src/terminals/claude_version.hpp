#pragma once
// The installed Claude Code version, read from "claude --version".
// Threads: blocking; the caller's thread waits for the program (at most the given limit).
#include <chrono>
#include <optional>
#include <string>

namespace tavro::terminals {

// The first word of what "claude --version" prints, the program found on `path`; none when it
// cannot start, fails, prints no valid UTF-8 or nothing, or is still running after `limit`
// (then it is killed).
std::optional<std::string> claude_version(std::string const& path, std::chrono::milliseconds limit);

}  // namespace tavro::terminals
