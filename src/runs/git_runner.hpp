#pragma once
// The one way the run engine starts git: the embedded runtime's git when its PATH has one, else the
// system's, with our environment and a guard against the repository's own configuration. A
// repository (an agent may have written its config) can name programs that git starts by itself;
// every call switches off the file-system monitor hook, terminal prompts and optional locks, so a
// status started from here never runs a program of the repository's choosing nor waits for a user.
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

// The argument list git gets in front of the caller's.
std::vector<std::string> guarded_git_arguments(std::vector<std::string> const& args);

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
