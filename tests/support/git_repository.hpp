#pragma once
// A real git repository in a test's folder, for the run workspaces and the agent worktrees: made
// with `git init`, committed to with an identity given on the command line (CI has no global
// configuration), and optionally a bare remote it pushes to. Every git of the fixture runs with
// GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE cleared (a hook that runs the tests may leave them set)
// and fails the test loudly (std::runtime_error) when git does.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"

namespace tavro::test {

struct GitRun {
    ExitStatus status;
    std::string out;  // trimmed
    std::string err;  // trimmed
};

// git ARGS in `directory`, whatever its exit.
GitRun run_fixture_git(std::filesystem::path const& directory, std::vector<std::string> const& args);
// The same, throwing unless git exits 0; the trimmed standard output.
std::string fixture_git(std::filesystem::path const& directory, std::vector<std::string> const& args);

class GitRepository {
public:
    // A new repository on branch "main" in `path` (created), without commits.
    static GitRepository init(std::filesystem::path path);

    std::filesystem::path const& path() const { return m_path; }
    std::string git(std::vector<std::string> const& args) const { return fixture_git(m_path, args); }

    // Writes `content` to the file at `relative` (folders made as needed).
    void write(std::string_view relative, std::string_view content) const;
    // Stages everything and commits it; the new HEAD.
    std::string commit(std::string_view message) const;
    std::string head() const { return git({"rev-parse", "HEAD"}); }
    // The output of `git status --porcelain`, for "the user's checkout is unchanged".
    std::string status() const { return git({"status", "--porcelain"}); }
    bool has_branch(std::string_view branch) const;
    // A bare repository at `path`, added as "origin" and pushed to with main tracking it.
    std::filesystem::path add_bare_remote(std::filesystem::path const& path) const;

private:
    explicit GitRepository(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

}  // namespace tavro::test
