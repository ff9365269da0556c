/*
 * Creates, inspects and removes git worktrees under a repository's .worktrees folder by running
 * git as child processes. Creation settles the repository, base commit and leaf name first, then
 * tries names until git accepts one. Inspection and removal share one check, which resolves the
 * path once and refuses it before any status runs there; removal then uses the canonical path and
 * owner which that check found. No worktree state is kept in memory, so each call reads it anew
 * from disk and git.
 */
#include "runs/agent_worktree.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "runs/git_runner.hpp"

namespace tavro::runs {
namespace {

namespace fs = std::filesystem;

log::Logger& agent_worktree_log() {
    static auto& log = log::get("run::workspace");
    return log;
}

// A path here is raw bytes, and nlohmann's dump throws by default on text that is not UTF-8, so
// paths are repaired before they enter JSON.
std::string agent_lossy(fs::path const& path) { return unicode::to_valid_utf8(path.native()); }
std::string agent_trimmed(std::string_view bytes) { return unicode::trim(unicode::to_valid_utf8(bytes)); }

bool agent_anything_at(fs::path const& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Strictly below `parent`, compared component by component.
bool agent_strictly_inside(fs::path const& child, fs::path const& parent) {
    // All of `parent` must match and at least one component must be left over: /r/.worktrees/a is
    // inside /r/.worktrees, while /r/.worktrees itself and /r/.worktrees-old/a are not. Links are
    // not resolved here, so callers pass canonical paths.
    auto c = child.begin();
    for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
        if (c == child.end() || *c != *p) return false;
    }
    return c != child.end();
}

// The worktree as inspection found it, with the canonical path every later git runs on.
struct AgentChecked {
    AgentWorktreeInspection inspection;
    // Both paths stay empty when `inspection.exists` is false, so test that flag before using
    // them.
    fs::path canonical;
    fs::path owner;
};

// The worktree's own git folder and the repository's common one, as git reads them from its ".git"
// file: reading them starts nothing.
std::optional<std::pair<fs::path, fs::path>> agent_git_folders(fs::path const& canonical) {
    auto ran = run_git_captured(canonical, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
    if (!ran || !ran->status.success()) return std::nullopt;
    // Git prints one line per option in the order asked, for example /r/.git/worktrees/a and then
    // /r/.git, so the first newline splits the two.
    auto const printed = agent_trimmed(ran->stdout_bytes);
    auto const newline = printed.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    std::error_code error;
    auto git_dir = fs::canonical(unicode::trim(printed.substr(0, newline)), error);
    if (error) return std::nullopt;
    auto common = fs::canonical(unicode::trim(printed.substr(newline + 1)), error);
    if (error) return std::nullopt;
    return std::pair{std::move(git_dir), std::move(common)};
}

Result<AgentChecked> agent_check(fs::path const& root) {
    AgentChecked checked;
    // A missing folder is a normal answer, not an error: the default inspection says exists =
    // false.
    if (!agent_anything_at(root)) return checked;
    // Resolved once, first: the checks and every git below see the same folder.
    std::error_code error;
    auto canonical = fs::canonical(root, error);
    if (error) return fail(ErrorKind::Io, error.message());
    auto owner = worktree_owner(canonical);
    if (!owner) return fail(ErrorKind::InvalidInput, "the recorded path is not a Git worktree");
    // Checked before any status or branch runs there: the ".git" file is the agent's to rewrite,
    // and a git folder it made names a configuration of its own.
    auto worktrees = fs::canonical(*owner / ".worktrees", error);
    if (error) return fail(ErrorKind::Io, error.message());
    auto const folders = agent_git_folders(canonical);
    // For repository /r and worktree /r/.worktrees/a this expects the git folder below
    // /r/.git/worktrees, the common folder /r/.git outside the worktree, and its parent equal to
    // the owner /r. `!folders` has to come before the tests that dereference it. An owner that
    // cannot be resolved gives an empty path, which matches no parent and so refuses too.
    if (!agent_strictly_inside(canonical, worktrees) || !folders ||
        !agent_strictly_inside(folders->first, folders->second / "worktrees") ||
        agent_strictly_inside(folders->second, canonical) ||
        fs::canonical(*owner, error) != folders->second.parent_path()) {
        return fail(ErrorKind::InvalidInput,
                    "refusing to manage a worktree outside the repository .worktrees directory");
    }
    auto status = git_status_porcelain(canonical);
    if (!status) return fail(ErrorKind::Io, status.error().display());
    std::optional<std::string> branch;
    // Git prints nothing here for a detached HEAD; that and a failed call both leave the branch
    // unset without failing the inspection.
    if (auto current = git_stdout(canonical, "branch", "--show-current"); current && !current->empty())
        branch = std::move(*current);
    checked.inspection =
        AgentWorktreeInspection{.branch_name = std::move(branch), .exists = true, .dirty = !unicode::is_blank(*status)};
    checked.canonical = std::move(canonical);
    checked.owner = std::move(*owner);
    return checked;
}

}  // namespace

nlohmann::ordered_json to_ordered_json(AgentWorktreeLease const& lease) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["rootPath"] = agent_lossy(lease.root_path);
    out["baseRoot"] = agent_lossy(lease.base_root);
    out["branchName"] = lease.branch_name;
    out["name"] = lease.name;
    out["baseRevision"] = lease.base_revision;
    out["uncommittedWarning"] =
        lease.uncommitted_warning ? nlohmann::ordered_json(*lease.uncommitted_warning) : nullptr;
    return out;
}

nlohmann::ordered_json to_ordered_json(AgentWorktreeInspection const& inspection) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["exists"] = inspection.exists;
    out["dirty"] = inspection.dirty;
    out["branchName"] = inspection.branch_name ? nlohmann::ordered_json(*inspection.branch_name) : nullptr;
    return out;
}

ProvisionResult<fs::path> agent_worktree_repository(std::string const& source) {
    fs::path const source_path(source);
    if (auto repository = ensure_git_repository(source_path); !repository) return std::unexpected(repository.error());
    auto top_level = git_stdout(source_path, "rev-parse", "--show-toplevel");
    if (!top_level) return std::unexpected(std::move(top_level).error());
    // When `source` lies in a linked worktree, its owner is taken, so a new worktree is not nested
    // in another one. Without an owner the top level is the repository itself.
    return worktree_owner(fs::path(*top_level)).value_or(fs::path(*top_level));
}

ProvisionResult<AgentWorktreeLease> provision_agent_worktree(std::string const& source,
                                                             std::optional<std::string> const& name,
                                                             std::string const& conversation_id) {
    if (unicode::is_blank(conversation_id))
        return std::unexpected(ProvisionError::invalid_request("conversation_id must not be empty"));
    fs::path const source_path(source);
    if (auto repository = ensure_git_repository(source_path); !repository) return std::unexpected(repository.error());
    auto top_level = git_stdout(source_path, "rev-parse", "--show-toplevel");
    if (!top_level) return std::unexpected(std::move(top_level).error());
    fs::path const repo = worktree_owner(fs::path(*top_level)).value_or(fs::path(*top_level));
    // Read at `source`, not at `repo`: a source in a linked worktree passes on its own commit, not
    // the main checkout's.
    auto base = git_stdout(source_path, "rev-parse", "HEAD");
    if (!base) return std::unexpected(std::move(base).error());
    // The new worktree starts from a commit, so uncommitted changes do not come along; the warning
    // tells the caller about them.
    auto status = git_status_porcelain(source_path);
    if (!status) return std::unexpected(std::move(status).error());
    auto const warning = warning_for_status(*status);

    auto const fallback = "agent-" + unicode::cut_to_scalars(conversation_id, 8);
    std::optional<std::string> trimmed_name;
    if (name) trimmed_name = unicode::trim(*name);
    // A name that is absent or blank after trimming gives way to the fallback.
    auto const slug = slugify(trimmed_name && !trimmed_name->empty() ? *trimmed_name : fallback);

    auto const worktrees = repo / ".worktrees";
    std::error_code error;
    // Tested before anything is created, because through a link the worktrees would land outside
    // the repository.
    if (fs::exists(worktrees, error) && fs::is_symlink(fs::symlink_status(worktrees, error))) {
        return std::unexpected(
            ProvisionError::invalid_request("the repository .worktrees directory cannot be a symlink"));
    }
    fs::create_directories(worktrees, error);
    if (error) return std::unexpected(ProvisionError::io(error.message()));

    std::size_t raced = 0;
    // Tries the plain slug, then numbered ones: with fix-login and fix-login-1 taken, the leaf is
    // fix-login-2. Names skipped by the two tests below do not count towards `raced`.
    for (std::uint64_t n = 0;; ++n) {
        auto const leaf = n == 0 ? slug : fmt::format("{}-{}", slug, n);
        auto const candidate = worktrees / leaf;
        auto const branch = "feature/" + leaf;
        // Folder and branch are tested separately, since removing a worktree leaves its branch
        // behind and -b fails on a branch that exists.
        if (agent_anything_at(candidate)) continue;
        auto taken = git_branch_exists(repo, branch);
        if (!taken) return std::unexpected(std::move(taken).error());
        if (*taken) continue;

        // Locked as it is made: a stop between an add and a later lock would leave it unlocked.
        auto added = run_git_captured(repo, {"worktree", "add", "--lock", "--reason", kAgentWorktreeLockReason,
                                             candidate.native(), "-b", branch, *base});
        if (!added) return std::unexpected(ProvisionError::io(added.error().message));
        if (!added->status.success()) {
            // A folder git did not register is ours to clear; one holding ".git" is a worktree.
            if (agent_anything_at(candidate) && !fs::exists(fs::symlink_status(candidate / ".git", error)))
                fs::remove_all(candidate, error);
            auto now_taken = git_branch_exists(repo, branch);
            if (!now_taken) return std::unexpected(std::move(now_taken).error());
            // The name was free just before, so a branch that exists now allows another try. The
            // increment comes first: with a limit of 3, the third such failure is returned as an
            // error.
            if (*now_taken && ++raced < kRacedAddLimit) {
                agent_worktree_log().info("[Workspace] branch {} was taken meanwhile; trying the next name", branch);
                continue;
            }
            return std::unexpected(
                git_error(fmt::format("git worktree add {} -b {} {}", agent_lossy(candidate), branch, *base), *added));
        }
        // `base` is moved out only here, because each earlier try passes it to git again.
        return AgentWorktreeLease{.root_path = candidate,
                                  .base_root = repo,
                                  .branch_name = branch,
                                  .name = leaf,
                                  .base_revision = std::move(*base),
                                  .uncommitted_warning = warning};
    }
}

Result<AgentWorktreeInspection> inspect_agent_worktree(fs::path const& root) {
    auto checked = TRY(agent_check(root));
    return checked.inspection;
}

Result<AgentWorktreeInspection> remove_clean_agent_worktree(fs::path const& root) {
    auto checked = TRY(agent_check(root));
    // Also keeps the empty paths of a missing worktree away from the git calls below.
    if (!checked.inspection.exists || checked.inspection.dirty) return checked.inspection;
    (void)run_git_captured(checked.owner, {"worktree", "unlock", checked.canonical.native()});
    // Run from the owner, so git does not work inside the folder it deletes. Without --force git
    // makes its own check and refuses a worktree that became dirty after the inspection.
    auto removed = run_git_captured(checked.owner, {"worktree", "remove", checked.canonical.native()});
    if (!removed) return fail(ErrorKind::Io, removed.error().message);
    // A non-zero exit counts as a failure only while the folder is still there.
    if (!removed->status.success() && agent_anything_at(checked.canonical))
        return fail(ErrorKind::Io, agent_trimmed(removed->stderr_bytes));
    return AgentWorktreeInspection{.branch_name = checked.inspection.branch_name, .exists = false, .dirty = false};
}

}  // namespace tavro::runs
