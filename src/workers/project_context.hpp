#pragma once
// The git state of the project folder, as the chat system prompt shows it: the branch, whether the
// working tree is clean, the last five commits.
//
// git runs in a folder whose configuration nobody checked, on every turn, so no program that
// configuration names may start: each command runs with fsmonitor and signature checks off, the
// status also with every filter driver the configuration names blanked (their names read first with
// `git config`; when that fails there is no status line) and without entering submodules. Also
// optional locks off (status never rewrites the index), no terminal prompt and a time limit; a
// command that is cut off contributes no line, like one that cannot start. Blocking: call it on
// the blocking pool.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::chat_model_worker {

// The program to start for a command: a name that is absolute or contains "/" unchanged; else the
// first entry of `embedded_path` (colon-separated) under which that name exists, joined with it;
// else the name itself, looked up on the system PATH when started. An empty path has no entries.
std::string resolve_command_in_embedded_path(std::string_view command, std::string_view embedded_path);

struct ProjectGitOptions {
    // The embedded runtime's PATH, searched first for "git"; empty while there is none.
    std::string embedded_path;
    // PATH of git's environment instead of ours (tests).
    std::optional<std::string> search_path;
    std::chrono::milliseconds time_limit{10'000};
};

// "Project: {folder}\n{lines}" when the folder holds a ".git" entry and git gave at least one line;
// otherwise nothing.
std::optional<std::string> project_context(std::string const& project_folder, ProjectGitOptions const& options = {});

}  // namespace tavro::chat_model_worker
