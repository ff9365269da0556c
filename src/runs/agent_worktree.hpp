#pragma once
// Agent worktrees: a chat thread's own git worktree in REPO/.worktrees/LEAF on "feature/LEAF",
// locked with the reason "Tavro agent thread". Inspection and removal refuse any path that is not
// strictly inside the owning repository's ".worktrees" folder, and run git on the canonical path
// they checked, so a link swapped in afterwards cannot point them at the user's checkout.
//
// Blocking (git and the file system): call everything here from the blocking pool.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

inline constexpr char kAgentWorktreeLockReason[] = "Tavro agent thread";

struct AgentWorktreeLease {
    std::filesystem::path root_path;
    std::filesystem::path base_root;
    std::string branch_name;
    std::string name;
    std::string base_revision;
    std::optional<std::string> uncommitted_warning;
};

struct AgentWorktreeInspection {
    std::optional<std::string> branch_name;
    bool exists = false;
    bool dirty = false;
    bool operator==(AgentWorktreeInspection const&) const = default;
};

// rootPath, baseRoot, branchName, name, baseRevision, uncommittedWarning (paths as lossy UTF-8).
nlohmann::ordered_json to_ordered_json(AgentWorktreeLease const& lease);
// The page's AgentWorktreeState: exists, dirty, branchName (null when absent).
nlohmann::ordered_json to_ordered_json(AgentWorktreeInspection const& inspection);

// The repository an agent worktree of `source` is added to: the owner of its top level.
ProvisionResult<std::filesystem::path> agent_worktree_repository(std::string const& source);
ProvisionResult<AgentWorktreeLease> provision_agent_worktree(std::string const& source,
                                                             std::optional<std::string> const& name,
                                                             std::string const& conversation_id);
// Errors are plain texts: "the recorded path is not a Git worktree", "refusing to manage a
// worktree outside the repository .worktrees directory", a status failure, or the system's words.
Result<AgentWorktreeInspection> inspect_agent_worktree(std::filesystem::path const& root);
// Unlocks and removes (never forced) a worktree that inspects clean; anything else is answered
// with its inspection unchanged. The branch stays.
Result<AgentWorktreeInspection> remove_clean_agent_worktree(std::filesystem::path const& root);

}  // namespace tavro::runs
