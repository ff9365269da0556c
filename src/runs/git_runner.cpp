/*
 * Starts git as a child process through git_guard, either capturing its output or letting it write
 * to ours. Both runners first ask for the settings that blank filter drivers, then build the spawn
 * options with them, then start git. The listing of drivers is itself a git run with the same
 * options but no such settings, so it does not call itself. Start failures are reworded in one
 * place.
 */
#include "runs/git_runner.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/git_guard.hpp"
#include "core/spawn_env.hpp"

namespace tavro::runs {
namespace {

// The commands that may hash or check out files, and so run a filter the attributes pick.
constexpr std::array<std::string_view, 9> kFilteringCommands{"status", "worktree", "checkout", "reset", "diff",
                                                             "add",    "stash",    "commit",   "switch"};

constexpr std::size_t kFilterListingLimit = 1024 * 1024;

// Program and environment are worked out anew for each call. The null input gives git an immediate
// end of file, so it cannot wait for someone to type.
SpawnOptions git_runner_spawn_options(std::filesystem::path const& directory, std::vector<std::string> const& args,
                                      std::vector<git_guard::Setting> const& settings) {
    SpawnOptions options;
    options.program = resolve_command_in_embedded_path("git");
    options.args = args;
    options.working_directory = directory;
    options.environment = git_guard::guarded_environment(Environment::current(), settings);
    options.standard_input = Stdio::null();
    return options;
}

Error git_runner_start_failure(Error error) {
    error.message = start_failure_text(error);
    error.kind = ErrorKind::Io;
    return error;
}

// Settings that switch off every filter driver the configuration names, for a command that may
// run one. Fails when the names could not all be read.
Result<std::vector<git_guard::Setting>> git_runner_blanking(std::filesystem::path const& directory,
                                                            std::vector<std::string> const& args) {
    // Only the first argument is compared, so the subcommand has to come first: {"status", ...} is
    // recognised, but with a global option in front the drivers would not be blanked.
    if (args.empty() || std::ranges::find(kFilteringCommands, args.front()) == kFilteringCommands.end()) return {};
    CaptureOptions capture;
    capture.stdout_limit = kFilterListingLimit;
    capture.stderr_limit = 4096;
    auto listed = git_guard::run_and_capture(
        git_runner_spawn_options(directory, git_guard::filter_listing_arguments(), {}), std::move(capture));
    if (!listed) return std::unexpected(git_runner_start_failure(std::move(listed).error()));
    // A cut listing would leave the drivers past the cut switched on, so the command is not run at
    // all.
    if (listed->stdout_truncated)
        return fail(ErrorKind::Io, "the repository names more filter drivers than can be switched off");
    // 1: none named. Anything else but 0 fails the command itself just as well.
    if (!listed->status.success()) return {};
    return git_guard::filter_blanking_settings(listed->stdout_text);
}

}  // namespace

std::string start_failure_text(Error const& error) {
    static constexpr std::string_view kPrefix = "failed to spawn ";
    if (!error.message.starts_with(kPrefix)) return error.message;
    // The last ": " is used, so a colon in the program's path does no harm: "failed to spawn /a:
    // b/git: Permission denied" gives "Permission denied".
    auto const colon = error.message.rfind(": ");
    if (colon == std::string::npos || colon < kPrefix.size()) return error.message;
    return error.message.substr(colon + 2);
}

// A git that ran and exited non-zero is still a value here, so callers must test `status`
// themselves. An error can also come from the driver listing, before the command itself starts.
Result<GitOutput> run_git_captured(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    auto const settings = TRY(git_runner_blanking(directory, args));
    CaptureOptions capture;
    capture.stdout_limit = 16 * 1024 * 1024;
    capture.stderr_limit = 1024 * 1024;
    auto ran = git_guard::run_and_capture(git_runner_spawn_options(directory, args, settings), std::move(capture));
    if (!ran) return std::unexpected(git_runner_start_failure(std::move(ran).error()));
    return GitOutput{.status = ran->status,
                     .stdout_bytes = std::move(ran->stdout_text),
                     .stderr_bytes = std::move(ran->stderr_text)};
}

Result<ExitStatus> run_git_status(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    // Leaving the output uncaptured does not change which filters git may run, so the blanking is
    // needed here too.
    auto const settings = TRY(git_runner_blanking(directory, args));
    auto options = git_runner_spawn_options(directory, args, settings);
    options.standard_output = Stdio::inherit();
    options.standard_error = Stdio::inherit();
    auto child = git_guard::spawn(std::move(options));
    if (!child) return std::unexpected(git_runner_start_failure(std::move(child).error()));
    return (*child)->wait();
}

std::string standard_status_text(ExitStatus const& status) {
    if (auto code = status.code()) return fmt::format("exit status: {}", *code);
    int const signal = status.value;
    // Gives the name without "SIG", or null for a number it does not know: 15 becomes "signal: 15
    // (SIGTERM)", an unknown one just its number.
    char const* abbreviation = ::sigabbrev_np(signal);
    if (abbreviation == nullptr) return fmt::format("signal: {}", signal);
    return fmt::format("signal: {} (SIG{})", signal, abbreviation);
}

}  // namespace tavro::runs
