/*
 * Turns a lease request into a directory and later takes away what was made for it, running git as
 * a child process for worktrees. Provisioning derives a folder and a branch from the same run
 * prefix, slug and counter; releasing rebuilds the branch name from the folder's last two
 * components, so both sides must keep the same naming. The code holds no record of its own: the
 * disk and git's refs are the shared state, which is also what the two routines for interrupted
 * and leftover worktrees read. Removal goes worktree first, branch second, emptied run folder
 * last. Provisioning and the git helpers return ProvisionError, while release turns failures into
 * the general error type.
 */
#include "runs/workspace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"

namespace tavro::runs {
namespace {

namespace fs = std::filesystem;

// Counted in bytes, which equal characters here because a slug is pure ASCII.
constexpr std::size_t kWorkspaceSlugLimit = 40;

// Plain range tests, independent of the locale: the bytes of a multi-byte UTF-8 character fall
// outside all three ranges, so slugify treats them as separators.
constexpr bool workspace_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr char workspace_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// For worktree_owner, which trims raw path bytes without turning them into valid UTF-8 first.
constexpr bool workspace_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

log::Logger& workspace_log() {
    static auto& log = log::get("run::workspace");
    return log;
}

// Bytes that are not UTF-8 are replaced, so the text may no longer name the same file. The leaf
// names made here are ASCII slugs and pass through unchanged.
std::string workspace_lossy(fs::path const& path) { return unicode::to_valid_utf8(path.native()); }

std::string workspace_trimmed(std::string_view bytes) { return unicode::trim(unicode::to_valid_utf8(bytes)); }

// Follows links and swallows the error: a dangling link or a failed lookup counts as nothing
// there.
bool workspace_anything_at(fs::path const& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Two runs whose ids begin with the same 8 characters share a folder; the counter on the leaf name
// keeps their workspaces apart.
std::string workspace_run_prefix(std::string const& run_id) { return unicode::cut_to_scalars(run_id, 8); }

struct WorkspacePlan {
    std::string slug;
    fs::path base_path;
};

ProvisionedWorkspace workspace_at(fs::path root) {
    ProvisionedWorkspace workspace;
    workspace.root_path = std::move(root);
    return workspace;
}

// Creates the run's folder but not the leaf, which the caller has to claim itself. Run
// "0123456789" with the slug text "Fix Login!" gives the base path 01234567/fix-login under the
// workspaces folder. A run folder that exists already is no error.
ProvisionResult<WorkspacePlan> workspace_plan(ProvisionRequest const& request) {
    auto const slug = slugify(request.task_slug);
    auto const parent = request.workspaces_root / workspace_run_prefix(request.run_id);
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return std::unexpected(ProvisionError::io(error.message()));
    return WorkspacePlan{.slug = slug, .base_path = parent / slug};
}

// The source is checked and read before workspace_plan creates anything, so a rejected source
// leaves no empty run folder behind. The loop then looks for the first counter whose folder and
// branch are both free.
ProvisionResult<ProvisionedWorkspace> workspace_provision_worktree(ProvisionRequest const& request) {
    if (!request.source_path) return std::unexpected(ProvisionError::missing_source_path());
    fs::path const source(*request.source_path);
    if (auto repository = ensure_git_repository(source); !repository) return std::unexpected(repository.error());
    // Also stops a repository without any commit, where HEAD resolves to nothing and there would
    // be no start point for the branch.
    auto base_revision = git_stdout(source, "rev-parse", "HEAD");
    if (!base_revision) return std::unexpected(std::move(base_revision).error());
    auto status = git_status_porcelain(source);
    if (!status) return std::unexpected(std::move(status).error());
    // The worktree starts from the HEAD commit, so uncommitted changes in the source are not in
    // it; the caller gets a warning, not an error.
    auto const warning = warning_for_status(*status);
    auto plan = workspace_plan(request);
    if (!plan) return std::unexpected(std::move(plan).error());
    auto const base_branch = fmt::format("tavro/{}/{}", workspace_run_prefix(request.run_id), plan->slug);

    std::size_t raced = 0;
    // One counter serves both names. If the folder fix-login exists and the branch ending in
    // fix-login-1 is taken, the result is fix-login-2 for both. Release depends on this, since it
    // derives the branch from the folder name.
    for (std::uint64_t n = 0;; ++n) {
        auto const candidate = with_suffix(plan->base_path, n);
        auto const branch = n == 0 ? base_branch : fmt::format("{}-{}", base_branch, n);
        if (workspace_anything_at(candidate)) continue;
        auto taken = git_branch_exists(source, branch);
        if (!taken) return std::unexpected(std::move(taken).error());
        if (*taken) continue;

        // With -b git refuses a branch that exists already, so a name taken since the check above
        // makes the add fail instead of reusing the other job's branch.
        auto added = run_git_captured(source, {"worktree", "add", candidate.native(), "-b", branch, "HEAD"});
        if (!added) return std::unexpected(ProvisionError::io(added.error().message));
        if (added->status.success()) {
            // An injected fault returns with the worktree and its branch still on disk, the state
            // interrupted_worktree searches for.
            if (auto injected = fault_point("run_workspace.after_worktree_add"); !injected)
                return std::unexpected(ProvisionError::io(injected.error().message));
            return ProvisionedWorkspace{.root_path = candidate,
                                        .base_revision = std::move(*base_revision),
                                        .branch_name = branch,
                                        .uncommitted_warning = warning,
                                        .setup = std::nullopt};
        }
        // A folder git did not register is ours to clear; one holding ".git" is a worktree.
        std::error_code error;
        if (workspace_anything_at(candidate) && !fs::exists(fs::symlink_status(candidate / ".git", error))) {
            fs::remove_all(candidate, error);
        }
        // A failed exit does not tell why, so the branch is looked up again: present now means the
        // name was taken or git got as far as creating it.
        auto now_taken = git_branch_exists(source, branch);
        if (!now_taken) return std::unexpected(std::move(now_taken).error());
        // git makes the branch before the folder, so an add that keeps failing for another reason
        // would look like a name taken each time: the raced names are bounded.
        if (*now_taken && ++raced < kRacedAddLimit) {
            // The first 31 such failures move on to the next name; the 32nd brings raced to 32, no
            // longer below the limit, and falls through to git's error. Names skipped by the
            // checks at the top of the loop do not count.
            workspace_log().info("[Workspace] branch {} was taken meanwhile; trying the next name", branch);
            continue;
        }
        return std::unexpected(
            git_error(fmt::format("git worktree add {} -b {} HEAD", workspace_lossy(candidate), branch), *added));
    }
}

// No check before creating: mkdir either makes the folder or fails with EEXIST, in one step, so
// two jobs cannot both get the same name.
ProvisionResult<ProvisionedWorkspace> workspace_provision_scratch(ProvisionRequest const& request) {
    auto plan = workspace_plan(request);
    if (!plan) return std::unexpected(std::move(plan).error());
    for (std::uint64_t n = 0;; ++n) {
        auto const candidate = with_suffix(plan->base_path, n);
        if (::mkdir(candidate.c_str(), 0777) == 0) return workspace_at(candidate);
        // Saved at once, because later calls may overwrite errno.
        int const error = errno;
        // Whatever holds the name, be it a folder, a file or a dangling link, moves on to the next
        // suffix; other errors would repeat for each name and end the search.
        if (error == EEXIST) continue;
        return std::unexpected(ProvisionError::io(std::error_code(error, std::generic_category()).message()));
    }
}

}  // namespace

// Each of these factories fills just the fields that display reads for its kind and leaves the
// others empty.
ProvisionError ProvisionError::invalid_request(std::string message) {
    ProvisionError error;
    error.kind = Kind::InvalidRequest;
    error.message = std::move(message);
    return error;
}
ProvisionError ProvisionError::missing_source_path() {
    ProvisionError error;
    error.kind = Kind::MissingSourcePath;
    return error;
}
ProvisionError ProvisionError::not_git_repository() {
    ProvisionError error;
    error.kind = Kind::NotGitRepository;
    return error;
}
ProvisionError ProvisionError::io(std::string description) {
    ProvisionError error;
    error.kind = Kind::Io;
    error.message = std::move(description);
    return error;
}
// The command is text for the message, not something that gets run.
ProvisionError ProvisionError::git(std::string command, std::string detail) {
    ProvisionError error;
    error.kind = Kind::Git;
    error.command = std::move(command);
    error.detail = std::move(detail);
    return error;
}

std::string ProvisionError::display() const {
    switch (kind) {
        case Kind::InvalidRequest:
            return fmt::format("invalid workspace request: {}", message);
        case Kind::MissingSourcePath:
            return "workspace mode requires a source path";
        case Kind::NotGitRepository:
            return "source path is not a Git repository";
        case Kind::Io:
            return fmt::format("workspace filesystem error: {}", message);
        case Kind::Git:
            return fmt::format("Git command failed ({}): {}", command, detail);
    }
    // Reached only for a value outside the enumerators, as each of them returns above.
    return message;
}

// The ids are checked before the mode, so an empty one is refused even for modes that create
// nothing.
ProvisionResult<ProvisionedWorkspace> provision(ProvisionRequest const& request) {
    if (request.run_id.empty()) return std::unexpected(ProvisionError::invalid_request("run_id must not be empty"));
    if (request.task_id.empty()) return std::unexpected(ProvisionError::invalid_request("task_id must not be empty"));
    switch (request.mode) {
        case LeaseMode::SharedReadonly:
            if (!request.source_path) return std::unexpected(ProvisionError::missing_source_path());
            // The user's own folder, passed on as given: nothing is created, and whether it exists
            // is not checked. Release leaves this mode alone.
            return workspace_at(fs::path(*request.source_path));
        case LeaseMode::ExternalRead:
        case LeaseMode::ExternalWrite:
            // These modes get the shared workspaces folder itself, not a folder per run, which is
            // why release must not remove anything for them.
            return workspace_at(request.workspaces_root);
        case LeaseMode::Worktree:
            return workspace_provision_worktree(request);
        case LeaseMode::Scratch:
            return workspace_provision_scratch(request);
    }
    return std::unexpected(ProvisionError::invalid_request("unknown lease mode"));
}

// First decides whether the folder has the place and shape provisioning gives, then removes by
// mode. That decision guards the scratch removal, the branch and the run folder; a worktree
// elsewhere is still removed through git, but its branch stays.
Result<Released> release(std::string_view root_path, std::optional<std::string> const& fallback_repo, LeaseMode mode,
                         fs::path const& workspaces_root) {
    if (mode != LeaseMode::Worktree && mode != LeaseMode::Scratch) return Released{};
    fs::path const root(root_path);
    // Makes a repeated release succeed; the branch and the run folder are not looked at in that
    // case.
    if (!workspace_anything_at(root)) return Released{};
    // Only a folder provisioning names, RUN8/LEAF under the workspaces folder, is the app's own.
    std::optional<fs::path> run_folder;
    {
        std::error_code error;
        // Both sides are resolved so that a link higher up in either path does not spoil the
        // comparison. Just the parent of the root is resolved, because a link at the root itself
        // must be noticed, not followed.
        auto const parent = fs::weakly_canonical(root.parent_path(), error);
        auto const base = fs::weakly_canonical(workspaces_root, error);
        // Exactly two levels below the base: with base /w, /w/01234567/fix has the parent
        // /w/01234567, whose parent is /w, and matches. /w/fix has the parent /w, whose parent is
        // /, and does not.
        if (!error && !workspaces_root.empty() && parent.parent_path() == base &&
            !fs::is_symlink(fs::symlink_status(root, error)))
            run_folder = parent;
    }
    Released released;
    if (mode == LeaseMode::Scratch) {
        // A scratch folder anywhere else is left untouched and still reported as released.
        if (!run_folder) return released;
        std::error_code error;
        fs::remove_all(root, error);
        if (error) return fail(ErrorKind::Io, error.message());
        // The error is dropped on purpose: other workspaces of the same run may still be in there.
        fs::remove(*run_folder, error);  // only when empty
        return released;
    }
    // Has to come before the removal, since git is asked from inside the worktree.
    auto repository = worktree_owner(root);
    if (!repository && fallback_repo) repository = fs::path(*fallback_repo);
    if (!repository) return fail(ErrorKind::InvalidInput, "worktree release requires source repository");
    // Without --force git refuses a worktree with modified or untracked files.
    auto removed = run_git_captured(*repository, {"worktree", "remove", "--force", root.native()});
    // Git that could not be run is an error at once; a failing exit counts as one only while the
    // folder is still there, otherwise the branch is dealt with as usual.
    if (!removed) return fail(std::move(removed).error());
    if (!removed->status.success() && workspace_anything_at(root))
        return fail(ErrorKind::Io, workspace_trimmed(removed->stderr_bytes));
    if (run_folder) {
        auto const branch =
            fmt::format("tavro/{}/{}", workspace_lossy(run_folder->filename()), workspace_lossy(root.filename()));
        // Comes after the worktree is gone: the deletion uses update-ref, which, unlike git branch
        // -d, does not refuse a branch that is checked out.
        auto deleted = delete_branch_if_contained(*repository, branch);
        if (!deleted) return fail(ErrorKind::Io, deleted.error().display());
        if (!*deleted) released.kept_branch = branch;
        std::error_code ignored;
        fs::remove(*run_folder, ignored);  // only when empty
    }
    return released;
}

RunWorkspacesReleased release_run_workspaces(std::vector<WorkspaceLease> const& leases,
                                             std::optional<std::string> const& source_repo,
                                             fs::path const& workspaces_root) {
    RunWorkspacesReleased outcome;
    for (auto const& lease : leases) {
        // Without a root path there is no directory to release.
        if (!lease.root_path) continue;
        // The source repository is a fallback, used when the worktree itself cannot name its
        // owner.
        auto released = release(*lease.root_path, source_repo, lease.mode, workspaces_root);
        if (!released) {
            outcome.failures.push_back({lease.id, std::move(released).error().message});
        } else if (released->kept_branch) {
            outcome.kept_branches.push_back(std::move(*released->kept_branch));
        }
    }
    return outcome;
}

std::string kept_branch_note(std::string_view branch) {
    return fmt::format("branch {} kept: it holds commits that exist nowhere else", branch);
}

// Lists at most one commit reachable from the tip but from no other ref. With main at A-B, a
// branch at A-B-C yields C and is kept; a branch at B yields nothing and is deleted. The --exclude
// has to stand before --branches, as it affects only the ref options after it, and takes the short
// name, without refs/heads/.
ProvisionResult<bool> delete_branch_if_contained(fs::path const& repository, std::string const& branch) {
    auto exists = git_branch_exists(repository, branch);
    if (!exists) return std::unexpected(std::move(exists).error());
    if (!*exists) return true;
    // The full name keeps a tag with the same short name from being resolved instead.
    auto const ref = "refs/heads/" + branch;
    // Read once and used for both the check and the deletion, so that what is deleted is what was
    // checked.
    auto const tip = git_stdout(repository, "rev-parse", ref);
    if (!tip) return std::unexpected(tip.error());
    // Branches (this one left out), tags and remote branches; a commit only a detached HEAD holds
    // counts as found nowhere else, and so does one a stale worktree entry still names.
    auto unique = run_git_captured(repository, {"rev-list", "--max-count=1", *tip, "--not", "--exclude=" + branch,
                                                "--branches", "--tags", "--remotes", "--"});
    if (!unique) return std::unexpected(ProvisionError::io(unique.error().message));
    if (!unique->status.success()) return std::unexpected(git_error("git rev-list", *unique));
    if (!workspace_trimmed(unique->stdout_bytes).empty()) return false;
    // Only the tip checked: a commit made meanwhile moves the ref and keeps the branch.
    auto deleted = run_git_captured(repository, {"update-ref", "-d", ref, *tip});
    if (!deleted) return std::unexpected(ProvisionError::io(deleted.error().message));
    // A refused deletion, for example because the ref has moved from the tip, reports the branch
    // as kept.
    return deleted->status.success();
}

// Walks git's list in its order and returns the first worktree that lies directly in the run's
// folder, carries the slug's name, is not in `named` and exists on disk.
std::optional<fs::path> interrupted_worktree(fs::path const& source, fs::path const& workspaces_root,
                                             std::string const& run_id, std::string const& slug,
                                             std::vector<std::string> const& named) {
    // With -z each line ends in a NUL, so a path containing a newline arrives whole.
    auto listed = run_git_captured(source, {"worktree", "list", "--porcelain", "-z"});
    if (!listed || !listed->status.success()) return std::nullopt;
    std::error_code error;
    auto const given = workspaces_root / workspace_run_prefix(run_id);
    // Git may print the resolved path where the caller's spelling goes through a link, so both
    // spellings of the folder are accepted below.
    auto const folder = fs::weakly_canonical(given, error);
    if (error) return std::nullopt;
    std::string_view rest = listed->stdout_bytes;
    while (!rest.empty()) {
        auto const end = rest.find('\0');
        auto const line = rest.substr(0, end);
        // A last piece without a NUL empties the rest, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.starts_with("worktree ")) continue;
        fs::path path(std::string(line.substr(9)));
        if (path.parent_path() != folder && path.parent_path() != given) continue;
        auto const leaf = workspace_lossy(path.filename());
        // For the slug "fix", "fix" and "fix-2" match, "fix-login" does not. The size test rules
        // out "fix-", as all_of is true for an empty remainder. Another task with the slug "fix-2"
        // matches too, which is why roots already recorded must be passed in `named`.
        bool const ours = leaf == slug || (leaf.size() > slug.size() + 1 && leaf.starts_with(slug + "-") &&
                                           std::ranges::all_of(leaf.substr(slug.size() + 1),
                                                               [](char c) { return c >= '0' && c <= '9'; }));
        if (!ours) continue;
        bool const taken = std::ranges::any_of(named, [&](std::string const& root) {
            std::error_code ignored;
            return fs::path(root) == path || fs::weakly_canonical(root, ignored) == path;
        });
        // Git goes on listing a worktree whose folder was deleted until it is pruned, hence the
        // look at the disk.
        if (!taken && workspace_anything_at(path)) return path;
    }
    return std::nullopt;
}

// `run_ids` must hold every run whose folders are to stay: a folder matching none of them is
// emptied, scratch contents included.
std::vector<LeftoverRemoval> remove_leftover_worktrees(fs::path const& workspaces_root,
                                                       std::vector<std::string> const& run_ids) {
    std::vector<LeftoverRemoval> removals;
    std::error_code error;
    // A workspaces folder that is missing or cannot be read gives an empty loop and so an empty
    // result.
    for (auto const& run_folder : fs::directory_iterator(workspaces_root, error)) {
        std::error_code ignored;
        // is_directory follows links, so links are ruled out separately; what they point to is
        // never entered.
        if (!run_folder.is_directory(ignored) || run_folder.is_symlink(ignored)) continue;
        auto const prefix = workspace_lossy(run_folder.path().filename());
        // Compared by the 8-character prefix, as the folder name holds no more: one listed run
        // with that prefix keeps the whole folder, even if a deleted run shared it.
        if (std::ranges::any_of(run_ids, [&](std::string const& id) { return workspace_run_prefix(id) == prefix; }))
            continue;
        for (auto const& entry : fs::directory_iterator(run_folder.path(), ignored)) {
            std::error_code checked;
            if (entry.is_symlink(checked) || !entry.is_directory(checked)) continue;
            LeftoverRemoval removal{
                .folder = entry.path(), .branch = std::nullopt, .kept_branch = std::nullopt, .error = std::nullopt};
            // A worktree has a ".git" file; any other folder there is a scratch folder.
            if (!fs::is_regular_file(fs::symlink_status(entry.path() / ".git", checked))) {
                fs::remove_all(entry.path(), checked);
                if (checked) removal.error = checked.message();
                removals.push_back(std::move(removal));
                continue;
            }
            auto const owner = worktree_owner(entry.path());
            // Without an owner there is no repository to remove it through; the folder stays and
            // gets no entry in the result.
            if (!owner) continue;
            auto const branch = fmt::format("tavro/{}/{}", prefix, workspace_lossy(entry.path().filename()));
            auto removed = run_git_captured(*owner, {"worktree", "remove", "--force", entry.path().native()});
            // As in release, a failing exit matters only while the folder is still there.
            if (!removed || (!removed->status.success() && workspace_anything_at(entry.path()))) {
                removal.error = removed ? workspace_trimmed(removed->stderr_bytes) : removed.error().message;
                removals.push_back(std::move(removal));
                continue;
            }
            // If this check itself fails, both branch fields stay empty although the folder is
            // gone.
            auto deleted = delete_branch_if_contained(*owner, branch);
            if (deleted && *deleted) removal.branch = branch;
            if (deleted && !*deleted) removal.kept_branch = branch;
            removals.push_back(std::move(removal));
        }
        fs::remove(run_folder.path(), ignored);  // only when empty
    }
    return removals;
}

// A separator is noted but written only before the next kept character, so runs collapse and none
// lands at the end: "  Fix: Login!!" becomes "fix-login".
std::string slugify(std::string_view text) {
    std::string slug;
    bool separated = false;
    for (char const c : text) {
        if (!workspace_alnum(c)) {
            // False while the slug is empty, which drops leading separators.
            separated = !slug.empty();
            continue;
        }
        if (separated) slug.push_back('-');
        separated = false;
        slug.push_back(workspace_lower(c));
    }
    // The cut can fall right after a "-": 39 letters, a space and another word leave the "-" as
    // 40th character, and the loop below trims it to 39.
    if (slug.size() > kWorkspaceSlugLimit) slug.resize(kWorkspaceSlugLimit);
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // Reached by text without ASCII letters or digits; an empty leaf would make the workspace path
    // the run folder itself.
    if (slug.empty()) return "task";
    return slug;
}

// Callers pass the base path each time, not the last candidate; otherwise "fix-1" would be
// followed by "fix-1-2".
fs::path with_suffix(fs::path const& path, std::uint64_t n) {
    if (n == 0) return path;
    return path.parent_path() / fmt::format("{}-{}", workspace_lossy(path.filename()), n);
}

std::optional<std::string> warning_for_status(std::string_view status) {
    std::size_t count = 0;
    while (true) {
        auto const cut = status.find('\n');
        // With no newline left, cut is npos and substr takes the whole remainder, so the last line
        // counts too. An empty status is one blank line and gives no warning.
        if (!unicode::is_blank(status.substr(0, cut))) ++count;
        if (cut == std::string_view::npos) break;
        status.remove_prefix(cut + 1);
    }
    if (count == 0) return std::nullopt;
    return fmt::format("source repository has {} uncommitted file{}", count, count == 1 ? "" : "s");
}

ProvisionResult<std::string> git_stdout(fs::path const& directory, std::string const& a, std::string const& b) {
    auto ran = run_git_captured(directory, {a, b});
    // Git that could not be run becomes an Io error, a failing exit a Git error; the other helpers
    // keep the same split.
    if (!ran) return std::unexpected(ProvisionError::io(ran.error().message));
    if (ran->status.success()) return workspace_trimmed(ran->stdout_bytes);
    return std::unexpected(git_error(fmt::format("git {} {}", a, b), *ran));
}

ProvisionResult<std::string> git_status_porcelain(fs::path const& directory) {
    auto ran = run_git_captured(directory, {"status", "--porcelain", "--ignore-submodules=dirty"});
    if (!ran) return std::unexpected(ProvisionError::io(ran.error().message));
    // Trimming can take the leading space off the first line (" M a" becomes "M a"): fine for
    // counting lines, not for reading the status columns.
    if (ran->status.success()) return workspace_trimmed(ran->stdout_bytes);
    return std::unexpected(git_error("git status --porcelain", *ran));
}

ProvisionError git_error(std::string command, GitOutput const& output) {
    auto detail = workspace_trimmed(output.stderr_bytes);
    // Some git commands explain a failure on standard output only.
    if (detail.empty()) detail = workspace_trimmed(output.stdout_bytes);
    return ProvisionError::git(std::move(command), std::move(detail));
}

ProvisionResult<void> ensure_git_repository(fs::path const& path) {
    // With -C git changes the folder itself, so a missing folder ends as a failing exit and thus
    // NotGitRepository. A subfolder of a repository passes.
    auto ran = run_git_captured({}, {"-C", path.native(), "rev-parse", "--git-dir"});
    if (!ran) return std::unexpected(ProvisionError::io(ran.error().message));
    if (!ran->status.success()) return std::unexpected(ProvisionError::not_git_repository());
    return {};
}

// --verify wants the exact ref, where a plain show-ref would also match refs that merely end in
// the name.
ProvisionResult<bool> git_branch_exists(fs::path const& repository, std::string const& branch) {
    auto const ref = "refs/heads/" + branch;
    auto status = run_git_status(repository, {"show-ref", "--verify", "--quiet", ref});
    if (!status) return std::unexpected(ProvisionError::io(status.error().message));
    if (status->success()) return true;
    // Kept apart from other failures so that a broken repository is not taken for a free name.
    if (status->code() == 1) return false;
    return std::unexpected(ProvisionError::git(fmt::format("git show-ref --verify --quiet {}", ref),
                                               fmt::format("exit status {}", standard_status_text(*status))));
}

// For a worktree of /src/app git prints /src/app/.git, and the parent /src/app is returned.
std::optional<fs::path> worktree_owner(fs::path const& path) {
    auto ran = run_git_captured(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!ran || !ran->status.success()) return std::nullopt;
    std::string_view printed = ran->stdout_bytes;
    // Trimmed by hand on the raw bytes: workspace_trimmed would alter a path that is not valid
    // UTF-8.
    while (!printed.empty() && workspace_space(printed.back()))
        printed.remove_suffix(1);
    while (!printed.empty() && workspace_space(printed.front()))
        printed.remove_prefix(1);
    if (printed.empty()) return std::nullopt;
    fs::path const common(printed);
    // A bare name has no parent, and the root directory is its own; neither gives a repository
    // folder.
    if (!common.has_parent_path() || common.parent_path() == common) return std::nullopt;
    return common.parent_path();
}

}  // namespace tavro::runs
