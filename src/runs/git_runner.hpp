#pragma once
// The one way the run engine starts git: the embedded runtime's git when its PATH has one, else the
// system's, through the guard of core/git_guard.hpp. A repository (an agent may have written its
// config, hooks and attributes) can name programs that git starts by itself; every call has hooks,
// fsmonitor, submodules and prompts off and none of our GIT_* variables, and a command that may run
// a filter (status, worktree, checkout, ...) first reads the drivers the configuration names and
// blanks each one. A listing too long to read whole fails the call.
//
// Blocking: each call starts one git process and waits for it.
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro::runs {

struct GitOutput {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// git ARGS in `directory` (empty: ours), both outputs captured, standard input empty. Fails only
// when git cannot be started, with the system's description of the failure.
Result<GitOutput> run_git_captured(std::filesystem::path const& directory, std::vector<std::string> const& args);
// The same with both outputs left to ours: only the exit status is wanted.
Result<ExitStatus> run_git_status(std::filesystem::path const& directory, std::vector<std::string> const& args);

// The system's description of a failed start, without the "failed to spawn {program}: " in front.
std::string start_failure_text(Error const& error);

// A finished process's status in its standard text form: "exit status: 128", or "signal: 9
// (SIGKILL)" for one ended by a signal.
std::string standard_status_text(ExitStatus const& status);

}  // namespace tavro::runs
