#pragma once
// Run task workspaces on disk: `provision` turns a lease request into a directory (the user's
// folder, a git worktree on a branch of its own, an empty scratch folder, or the run workspaces
// folder), `release` takes a task's worktree away again, and the small git routines that the agent
// worktrees share. Every git goes through the guarded runner (runs/git_runner.hpp).
//
// No lock guards the names: the file system and git claim them. An existing path or branch moves
// on to the next suffix, so does a failed add whose branch exists afterwards (another job took the
// name at the same moment); a half-made folder without ".git" is removed.
//
// Blocking (git and the file system): call everything here from the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "runs/git_runner.hpp"
#include "runs/run_records.hpp"
#include "runs/setup_runner.hpp"

namespace tavro::runs {

// Failed adds whose branch existed afterwards (git makes the branch before the folder), before the
// last add's error is reported: a name raced by another job moves on, an add that keeps failing
// for another reason (an unwritable folder, a full disk) ends.
inline constexpr std::size_t kRacedAddLimit = 32;

struct ProvisionRequest {
    std::string run_id;
    std::string task_id;
    std::string task_slug;
    std::filesystem::path workspaces_root;
    std::optional<std::string> source_path;
    std::optional<std::string> setup_script;  // read by the setup step, not by provision
    LeaseMode mode = LeaseMode::Worktree;
};

struct ProvisionedWorkspace {
    std::filesystem::path root_path;
    std::optional<std::string> base_revision;
    std::optional<std::string> branch_name;
    std::optional<std::string> uncommitted_warning;
    std::optional<SetupResult> setup;
};

struct ProvisionError {
    enum class Kind { InvalidRequest, MissingSourcePath, NotGitRepository, Io, Git };
    Kind kind = Kind::Io;
    std::string message;  // InvalidRequest's text, Io's system description
    std::string command;  // Git
    std::string detail;   // Git

    static ProvisionError invalid_request(std::string message);
    static ProvisionError missing_source_path();
    static ProvisionError not_git_repository();
    static ProvisionError io(std::string description);
    static ProvisionError git(std::string command, std::string detail);

    // "invalid workspace request: {}", "workspace mode requires a source path", "source path is
    // not a Git repository", "workspace filesystem error: {}", "Git command failed ({}): {}".
    std::string display() const;
};

template <class T>
using ProvisionResult = std::expected<T, ProvisionError>;

// Blocking: prepares the task's directory by its lease mode.
ProvisionResult<ProvisionedWorkspace> provision(ProvisionRequest const& request);

struct Released {
    std::optional<std::string> kept_branch;  // the app's branch, kept for a commit found nowhere else
    bool operator==(Released const&) const = default;
};

// Removes what provisioning made at `root_path`: a worktree (git worktree remove --force in its
// owning repository, else in `fallback_repo`) and, when the folder is `workspaces_root`/RUN8/LEAF,
// its branch "tavro/RUN8/LEAF" under the rule of `delete_branch_if_contained`; a scratch folder
// only when it is `workspaces_root`/RUN8/LEAF (contents removed, links not followed); an empty
// RUN8 folder after either. Nothing for another mode or a folder already gone. The error is a
// plain text: "worktree release requires source repository", the system's words for a failed
// start, or git's trimmed standard error.
Result<Released> release(std::string_view root_path, std::optional<std::string> const& fallback_repo, LeaseMode mode,
                         std::filesystem::path const& workspaces_root);

struct ReleaseFailure {
    std::string lease_id;
    std::string error;
    bool operator==(ReleaseFailure const&) const = default;
};

struct RunWorkspacesReleased {
    std::vector<ReleaseFailure> failures;
    std::vector<std::string> kept_branches;
};

// Offers every lease with a root path to `release`, in the given order and whatever its state,
// and carries on past a failure.
RunWorkspacesReleased release_run_workspaces(std::vector<WorkspaceLease> const& leases,
                                             std::optional<std::string> const& source_repo,
                                             std::filesystem::path const& workspaces_root);

// "branch {} kept: it holds commits that exist nowhere else", the note naming a kept branch.
std::string kept_branch_note(std::string_view branch);

// Deletes `branch` in `repository` unless a commit of it is reachable from no other branch, tag
// or remote branch: true when it is gone (or never was), false when it is kept.
ProvisionResult<bool> delete_branch_if_contained(std::filesystem::path const& repository, std::string const& branch);

// After a restart: the worktree a provisioning cut short had added for `slug` under
// `workspaces_root`/RUN8 in `source`, which git lists and no root in `named` is; none when there is
// none or git cannot list them.
std::optional<std::filesystem::path> interrupted_worktree(std::filesystem::path const& source,
                                                          std::filesystem::path const& workspaces_root,
                                                          std::string const& run_id, std::string const& slug,
                                                          std::vector<std::string> const& named);

struct LeftoverRemoval {
    std::filesystem::path folder;
    std::optional<std::string> branch;       // deleted along with it
    std::optional<std::string> kept_branch;  // holds a commit found nowhere else
    std::optional<std::string> error;        // the folder stayed
};

// The worktrees under `workspaces_root` whose RUN8 folder names none of `run_ids` (a run deleted
// before its release finished): each removed with `worktree remove --force` in its owner, its
// "tavro/RUN8/..." branch by `delete_branch_if_contained`; the other folders there (scratch
// folders) removed as well.
std::vector<LeftoverRemoval> remove_leftover_worktrees(std::filesystem::path const& workspaces_root,
                                                       std::vector<std::string> const& run_ids);

// ASCII letters (lower-cased) and digits kept, every other run of characters one "-", none at
// either end, at most 40 characters; "task" when nothing is left.
std::string slugify(std::string_view text);
// The path for counter `n`: unchanged for 0, else the last component with "-{n}".
std::filesystem::path with_suffix(std::filesystem::path const& path, std::uint64_t n);
// "source repository has {} uncommitted file{}" for the non-blank lines of a porcelain status.
std::optional<std::string> warning_for_status(std::string_view status);

// ---- git routines, shared with the agent worktrees ----

// git A B in `directory`: the trimmed standard output, or git_error with "git A B".
ProvisionResult<std::string> git_stdout(std::filesystem::path const& directory, std::string const& a,
                                        std::string const& b);
// git status --porcelain in `directory`, submodules' contents not entered (their own configuration
// would apply there): the trimmed standard output, or git_error with "git status --porcelain".
ProvisionResult<std::string> git_status_porcelain(std::filesystem::path const& directory);
// Git with the trimmed standard error as detail, or the trimmed standard output when it is empty.
ProvisionError git_error(std::string command, GitOutput const& output);
// git -C PATH rev-parse --git-dir: NotGitRepository for any non-zero exit.
ProvisionResult<void> ensure_git_repository(std::filesystem::path const& path);
// git show-ref --verify --quiet refs/heads/BRANCH: exit 0 yes, 1 no, anything else a Git error
// whose detail is "exit status {}" with the status's standard text.
ProvisionResult<bool> git_branch_exists(std::filesystem::path const& repository, std::string const& branch);
// The main repository the worktree (or repository) at `path` belongs to: the parent of its
// absolute common git directory; none when git cannot tell.
std::optional<std::filesystem::path> worktree_owner(std::filesystem::path const& path);

}  // namespace tavro::runs
