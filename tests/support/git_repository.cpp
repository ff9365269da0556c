/*
 * Runs the real git program for tests, in layers. run_fixture_git starts it with a controlled
 * environment and returns any exit status, fixture_git turns a non-zero exit into an exception,
 * and GitRepository builds its steps on these two.
 */
#include "support/git_repository.hpp"

#include <fstream>
#include <stdexcept>
#include <utility>

#include "core/unicode.hpp"

namespace tavro::test {

GitRun run_fixture_git(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    SpawnOptions options;
    options.program = "git";
    // git reads -c options only before the subcommand, so they must precede the caller's
    // arguments.
    options.args = {"-c", "user.name=Tavro Test", "-c", "user.email=tests@tavro.invalid",
                    "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.working_directory = directory;
    options.environment = Environment::current();
    // These variables outrank the working directory; inherited, they would point git at another
    // repository.
    for (auto const* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR"})
        options.environment.unset(name);
    options.environment.set("GIT_CONFIG_NOSYSTEM", "1");
    // Makes git fail where it would otherwise wait for someone to type credentials.
    options.environment.set("GIT_TERMINAL_PROMPT", "0");
    auto ran = run_and_capture(std::move(options));
    // Throws only when git could not be run; a non-zero exit goes back to the caller in status.
    if (!ran) throw std::runtime_error("git did not start: " + ran.error().message);
    return GitRun{
        .status = ran->status, .out = unicode::trim(ran->stdout_text), .err = unicode::trim(ran->stderr_text)};
}

std::string fixture_git(std::filesystem::path const& directory, std::vector<std::string> const& args) {
    auto ran = run_fixture_git(directory, args);
    if (!ran.status.success()) {
        std::string line = "git";
        for (auto const& arg : args)
            line += " " + arg;
        throw std::runtime_error(line + " failed (" + ran.status.describe() + "): " + ran.err);
    }
    return ran.out;
}

GitRepository GitRepository::init(std::filesystem::path path) {
    std::filesystem::create_directories(path);
    fixture_git(path, {"init", "--quiet"});
    return GitRepository(std::move(path));
}

void GitRepository::write(std::string_view relative, std::string_view content) const {
    auto const file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string GitRepository::commit(std::string_view message) const {
    // -A stages deletions as well as new and changed files, and --allow-empty lets a commit
    // succeed when nothing changed.
    git({"add", "-A"});
    git({"commit", "--quiet", "--allow-empty", "-m", std::string(message)});
    return head();
}

bool GitRepository::has_branch(std::string_view branch) const {
    // A missing branch is an ordinary false here, so this avoids fixture_git, which would throw.
    // The full ref name keeps a tag of the same name from counting.
    return run_fixture_git(m_path, {"show-ref", "--verify", "--quiet", "refs/heads/" + std::string(branch)})
        .status.success();
}

std::filesystem::path GitRepository::add_bare_remote(std::filesystem::path const& path) const {
    std::filesystem::create_directories(path);
    fixture_git(path, {"init", "--quiet", "--bare"});
    git({"remote", "add", "origin", path.string()});
    // Needs at least one commit on main: without it the push has nothing to send, fails and
    // throws.
    git({"push", "--quiet", "-u", "origin", "main"});
    return path;
}

}  // namespace tavro::test
