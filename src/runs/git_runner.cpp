#include "runs/git_runner.hpp"

#include <string.h>

#include <utility>

#include <fmt/format.h>

#include "core/spawn_env.hpp"

namespace tavro::runs {
namespace {

SpawnOptions git_runner_spawn_options(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    SpawnOptions options;
    options.program = resolve_command_in_embedded_path("git");
    options.args = guarded_git_arguments(args);
    options.working_directory = directory;
    options.environment = Environment::current();
    options.environment.set("GIT_TERMINAL_PROMPT", "0");
    options.environment.set("GIT_OPTIONAL_LOCKS", "0");
    options.standard_input = Stdio::null();
    return options;
}

Error git_runner_start_failure(Error error) {
    error.message = start_failure_text(error);
    error.kind = ErrorKind::Io;
    return error;
}

}  // namespace

std::string start_failure_text(Error const& error) {
    static constexpr std::string_view kPrefix = "failed to spawn ";
    if (!error.message.starts_with(kPrefix)) return error.message;
    auto const colon = error.message.rfind(": ");
    if (colon == std::string::npos || colon < kPrefix.size()) return error.message;
    return error.message.substr(colon + 2);
}

std::vector<std::string> guarded_git_arguments(std::vector<std::string> const& args) {
    std::vector<std::string> guarded{"-c", "core.fsmonitor=false"};
    guarded.insert(guarded.end(), args.begin(), args.end());
    return guarded;
}

Result<GitOutput> run_git_captured(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    CaptureOptions capture;
    capture.stdout_limit = 16 * 1024 * 1024;
    capture.stderr_limit = 1024 * 1024;
    auto ran = run_and_capture(git_runner_spawn_options(directory, args), std::move(capture));
    if (!ran) return std::unexpected(git_runner_start_failure(std::move(ran).error()));
    return GitOutput{.status = ran->status,
                     .stdout_bytes = std::move(ran->stdout_text),
                     .stderr_bytes = std::move(ran->stderr_text)};
}

Result<ExitStatus> run_git_status(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    auto options = git_runner_spawn_options(directory, args);
    options.standard_output = Stdio::inherit();
    options.standard_error = Stdio::inherit();
    auto child = Process::spawn(std::move(options));
    if (!child) return std::unexpected(git_runner_start_failure(std::move(child).error()));
    return (*child)->wait();
}

std::string standard_status_text(ExitStatus const& status) {
    if (auto code = status.code()) return fmt::format("exit status: {}", *code);
    int const signal = status.value;
    char const* abbreviation = ::sigabbrev_np(signal);
    if (abbreviation == nullptr) return fmt::format("signal: {}", signal);
    return fmt::format("signal: {} (SIG{})", signal, abbreviation);
}

}  // namespace tavro::runs
