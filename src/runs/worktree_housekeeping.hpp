#pragma once
// The worktree sweep: removes the agent worktrees of archived threads and of folders no thread
// owns once they are old enough and provably clean, and deletes the build folders of live threads
// idle long enough. A worktree with a session in it, with uncommitted changes or with commits that
// exist on no remote always stays; anything the sweep cannot prove counts against removing. A dry
// run decides and measures and changes nothing.
//
// Blocking (git, the file system): run_housekeeping and the size readers belong on the blocking
// pool; the command puts them there.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"

namespace tavro::runs {

struct HousekeepingRules {
    std::uint64_t build_folder_idle_hours = 0;
    std::uint64_t build_folder_busy_hours = 0;
    std::uint64_t archived_worktree_days = 0;
    std::uint64_t orphan_worktree_days = 0;
    std::vector<std::string> excluded_repositories;
};

struct HousekeepingRequest {
    bool dry_run = false;
    HousekeepingRules rules;
    std::vector<std::string> protected_roots;
};

struct ThreadRow {
    std::string cwd;
    std::optional<std::string> project_root;
    std::int64_t last_activity = 0;
    bool archived = false;
};

struct WorktreeFacts {
    std::string path;
    std::string repository;
    std::vector<std::pair<std::filesystem::path, std::int64_t>> build_folders;
    std::int64_t owner_last_activity = 0;
    std::optional<bool> owner_archived;  // none: no thread owns it
    std::int64_t modified_ms = 0;
    bool session_running = false;
    bool dirty = false;
    bool unpushed = false;
};

enum class HousekeepingAction { Keep, PruneBuildFolders, RemoveWorktree };
std::string_view text_of(HousekeepingAction action);  // "kept", "prune_build_folders", "remove_worktree"

struct HousekeepingDecision {
    std::string path;
    std::string repository;
    HousekeepingAction action = HousekeepingAction::Keep;
    std::string reason;
    bool applied = false;
    std::uint64_t freed_bytes = 0;
};

struct HousekeepingReport {
    std::int64_t ran_at = 0;
    bool dry_run = false;
    std::vector<std::string> repositories;
    std::vector<HousekeepingDecision> decisions;
    std::uint64_t freed_bytes = 0;
};

nlohmann::ordered_json to_ordered_json(HousekeepingDecision const& decision);
nlohmann::ordered_json to_ordered_json(HousekeepingReport const& report);

// Trimmed of blanks, then of every trailing "/" and "\".
std::string normalize_path_text(std::string_view text);
// "agent-" and 8 hex digits (either case) in the first 14 bytes of valid UTF-8; the rest free.
bool is_candidate_name(std::string_view name);

// The agent conversations that may own a worktree; a row without a working folder is skipped.
Result<std::vector<ThreadRow>> load_thread_rows(database::Db& db);

std::pair<HousekeepingAction, std::string> removal_decision(bool dirty, bool unpushed, std::int64_t age_days,
                                                            std::uint64_t threshold_days, std::string_view label);
std::pair<HousekeepingAction, std::string> decide(WorktreeFacts const& facts, HousekeepingRequest const& request,
                                                  std::int64_t now);

// Never fails: every failure inside becomes part of a decision's reason. `recorded` are the
// repositories of "agent_worktree_repositories", swept beside those the rows name.
HousekeepingReport run_housekeeping(std::vector<ThreadRow> const& rows, HousekeepingRequest const& request,
                                    std::vector<std::string> const& recorded = {});
HousekeepingReport run_housekeeping_at(std::vector<ThreadRow> const& rows, HousekeepingRequest const& request,
                                       std::int64_t now, std::vector<std::string> const& recorded = {});

// The record of the repositories the app made agent worktrees in (one row each, normalized path
// text), written before the worktree is added.
Result<void> record_agent_worktree_repository(database::Db& db, std::string_view repository, std::int64_t now);
Result<std::vector<std::string>> load_recorded_repositories(database::Db& db);
// Drops the record of each recorded repository that no conversation names, that holds no
// candidate worktree any more and that was recorded before `recorded_before` (a provisioning
// under way keeps its fresh record); answers the ones dropped.
Result<std::vector<std::string>> forget_finished_repositories(database::Db& db,
                                                              std::set<std::string> const& named_repositories,
                                                              std::int64_t recorded_before);

// Apparent bytes of the regular files below `path`, over an explicit stack, following no link
// (the start included: a link is removed as a link, so it frees nothing of its target).
std::uint64_t folder_size(std::filesystem::path const& path);
// Modification time in Unix ms (links followed); 0 when unreadable or before 1970.
std::int64_t modified_ms(std::filesystem::path const& path);

// How old an agent worktree no conversation names must be before the start-up sweep takes it: a
// provisioning whose conversation is about to be made keeps its worktree.
inline constexpr std::int64_t kUnnamedWorktreeGraceMs = 10 * 60 * 1000;

struct UnnamedWorktreeRemoval {
    std::filesystem::path folder;
    std::optional<std::string> branch;       // deleted along with it
    std::optional<std::string> kept_branch;  // holds a commit found nowhere else
    std::optional<std::string> kept_reason;  // the worktree stayed
};

// The repositories the agent conversations name (their project root, the repository of a
// ".worktrees" folder in their working folder, or the working folder itself) and the working
// folders they name, deleted and archived conversations included.
struct AgentConversationNames {
    std::set<std::string> repositories;
    std::set<std::string> working_folders;
};
// A repository the app made agent worktrees in stays known to the sweeps even when no
// conversation names it.
void add_recorded_repositories(AgentConversationNames& names, std::vector<std::string> const& recorded);
Result<AgentConversationNames> load_agent_conversation_names(database::Db& db);

// At start-up: each REPO/.worktrees/agent-XXXXXXXX of `names`' repositories that no working
// folder names (at or below it), older than `grace_ms` and clean, is removed (unlocked first) and
// its branch "feature/LEAF" deleted unless it holds a commit found nowhere else. A dirty one, or
// one git cannot inspect, stays.
std::vector<UnnamedWorktreeRemoval> sweep_unnamed_agent_worktrees(AgentConversationNames const& names, std::int64_t now,
                                                                  std::int64_t grace_ms);

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_worktree_housekeeping_command(AppHandle& app,
                                                                                         HousekeepingRequest request);

}  // namespace tavro::runs

namespace tavro {

template <>
struct JsonRead<runs::HousekeepingRules> {
    static Result<runs::HousekeepingRules> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<runs::HousekeepingRequest> {
    static Result<runs::HousekeepingRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
