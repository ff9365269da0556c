#pragma once
// The commands a coding CLI's project settings run (its hooks, its status line, its helpers) and
// the programs and scripts each of those commands runs. The settings file lies in a folder the
// agent writes, so everything here is bounded: the file's size, the JSON's depth (the strict
// reader's), the number and length of the commands; each pass is linear in its input.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro::sandbox {

inline constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;
inline constexpr std::size_t kMaxSettingsCommands = 256;
inline constexpr std::size_t kMaxCommandBytes = 16 * 1024;

// A settings file's text, at most kMaxSettingsBytes, from a regular file opened without following a
// last link and without blocking.
Result<std::string> read_settings_file(std::filesystem::path const& file);

// The command strings of a settings text: every "command" string at any depth of "hooks" (Claude
// Code's and Gemini's hook lists), the status line's "command", and the top-level helpers
// ("apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "otelHeadersHelper"). A text that does
// not read, or holds more or longer commands than the bounds, is refused as a whole.
Result<std::vector<std::string>> settings_commands(std::string_view text);

struct RunWord {
    std::string text;           // quotes removed, the project variables and a leading "~/" replaced
    bool command_word = false;  // a command's own word (a bare name is looked up on PATH)
};

// What a shell command runs: the command word of each simple command (past variable assignments
// and `env`, `exec`, `command`, `builtin`, `nohup`), the script `source` or `.` reads, and the
// script an interpreter (`sh`, `bash`, `node`, `python3`, ...) is given as its first argument
// that is not an option (none when `-c`, `-e`, `-m` or the like gives it inline code).
// `$CLAUDE_PROJECT_DIR` and `$GEMINI_PROJECT_DIR` (bare or braced) stand for `project`; a word
// holding any other expansion, a command substitution or a glob is left out, since what it names
// is not known here. Redirection targets are written or read, not run, and are left out too.
std::vector<RunWord> command_run_words(std::string_view command, std::string_view project, std::string_view home);

// Whether a program runs the script its first plain argument names (by the name's last
// component, a version suffix ignored: "python3.12").
bool is_script_interpreter(std::string_view program);
// Whether a program runs the command its arguments give (`env`, `exec`, ...).
bool is_command_prefix(std::string_view program);

}  // namespace tavro::sandbox
