#include "workers/project_context.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/git_guard.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"
#include "core/spawn_env.hpp"
#include "core/unicode.hpp"
#include "workers/git_output.hpp"

namespace tavro::chat_model_worker {
namespace {

constexpr std::size_t kProjectGitOutputLimit = 1024 * 1024;

log::Logger& project_git_log() {
    static auto& instance = log::get("chat-model-worker");
    return instance;
}

// Standard output of one git command, or nothing when it could not start, was stopped or was cut
// off: a cut listing of filter drivers would leave the later ones on. `settings` are pinned after
// the guard's own.
std::optional<std::string> run_git(std::string const& program, std::string const& folder,
                                   std::vector<git_guard::Setting> const& settings,
                                   std::vector<std::string> const& args, ProjectGitOptions const& options) {
    SpawnOptions spawn;
    spawn.program = program;
    spawn.args = args;
    spawn.environment = git_guard::guarded_environment(Environment::current(), settings);
    if (options.search_path) spawn.environment.set("PATH", *options.search_path);
    spawn.working_directory = folder;
    CaptureOptions capture;
    capture.stdout_limit = kProjectGitOutputLimit;
    capture.stderr_limit = 4096;
    capture.time_limit = options.time_limit;
    auto ran = git_guard::run_and_capture(std::move(spawn), std::move(capture));
    if (!ran) {
        project_git_log().debug("[ChatModelWorker] git {} could not start: {}", args.front(), ran.error().message);
        return std::nullopt;
    }
    if (ran->timed_out == TimedOut::Yes) {
        project_git_log().warn("[ChatModelWorker] git {} was stopped after {} ms", args.front(),
                               options.time_limit.count());
        return std::nullopt;
    }
    if (ran->stdout_truncated) {
        project_git_log().warn("[ChatModelWorker] git {} printed more than {} bytes; its output is not used",
                               args.front(), kProjectGitOutputLimit);
        return std::nullopt;
    }
    return unicode::to_valid_utf8(ran->stdout_text);
}

// Settings that switch off every filter driver the configuration names. A status hashes the files
// whose stat data changed, through the clean filter (or long-running process) that .gitattributes
// picks: a command of the repository's choosing. Nothing when the names could not be read.
std::optional<std::vector<git_guard::Setting>> blanked_filter_drivers(std::string const& git, std::string const& folder,
                                                                      ProjectGitOptions const& options) {
    auto listed = run_git(git, folder, {}, git_guard::filter_listing_arguments(), options);
    if (!listed) return std::nullopt;
    return git_guard::filter_blanking_settings(*listed);
}

}  // namespace

std::string resolve_command_in_embedded_path(std::string_view command, std::string_view embedded_path) {
    return ::tavro::resolve_command_in_embedded_path(command, embedded_path);
}

std::optional<std::string> project_context(std::string const& project_folder, ProjectGitOptions const& options) {
    std::error_code error;
    auto const marker = std::filesystem::path(project_folder) / ".git";
    if (!std::filesystem::exists(marker, error)) return std::nullopt;

    std::string const git = resolve_command_in_embedded_path("git", options.embedded_path);
    std::vector<std::string> lines;
    if (auto branch = run_git(git, project_folder, {}, {"rev-parse", "--abbrev-ref", "HEAD"}, options)) {
        if (auto name = unicode::trim(*branch); !name.empty()) lines.push_back(fmt::format("Branch: {}", name));
    }
    // Submodules are not entered either: their own configuration would apply there.
    if (auto settings = blanked_filter_drivers(git, project_folder, options)) {
        if (auto status = run_git(git, project_folder, *settings,
                                  {"status", "--porcelain", "--ignore-submodules=dirty"}, options)) {
            auto const changed = count_status_lines(*status);
            lines.push_back(changed > 0 ? fmt::format("Uncommitted changes: {} files", changed)
                                        : std::string("Working tree: clean"));
        }
    }
    if (auto log = run_git(git, project_folder, {}, {"log", "--oneline", "-5"}, options)) {
        if (auto commits = unicode::trim(*log); !commits.empty())
            lines.push_back(fmt::format("Recent commits:\n{}", commits));
    }
    if (lines.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined += lines[i];
    }
    return fmt::format("Project: {}\n{}", project_folder, joined);
}

}  // namespace tavro::chat_model_worker
