/*
 * Decides which agent worktrees under a repository's `.worktrees` folder to keep, strip of build
 * folders or remove, and carries that out unless it is a dry run. Conversation rows and recorded
 * repositories come from the database first; the sweep then gathers facts per folder, `decide`
 * turns them into an action without touching the disk, and `apply_decision` acts and adds to the
 * report's byte total. A second sweep removes worktrees that no conversation names. Paths from the
 * database and the disk are compared as text, so both must pass through `normalize_path_text`
 * before a lookup.
 */
#include "runs/worktree_housekeeping.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "runs/agent_worktree.hpp"
#include "runs/git_runner.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMsPerHour = 3'600'000;
constexpr std::int64_t kMsPerDay = 86'400'000;
// Looked for directly inside a worktree; a `target` deeper down is not found by the sweep.
constexpr std::string_view kBuildFolderNames[] = {"target", "node_modules"};

// The column order has to match the `Row` tuple in `load_thread_rows`. The LIKE is a coarse
// filter, and a NULL `agent_cwd` does not match it. The last column is NULL for a conversation
// without messages.
constexpr std::string_view kThreadRowsSql =
    "SELECT c.agent_cwd, c.project_root, COALESCE(c.is_archived, 0),\n"
    "       c.deleted_at IS NOT NULL, c.created_at,\n"
    "       (SELECT MAX(m.timestamp) FROM messages m WHERE m.conversation_id = c.id)\n"
    "FROM conversations c\n"
    "WHERE c.kind = 'agent' AND c.agent_cwd LIKE '%.worktrees%agent-%'";

log::Logger& housekeeping_log() {
    static auto& log = log::get("commands::worktree_housekeeping");
    return log;
}

// Clamps at the largest value. The test `b > max - a` cannot overflow, while `a + b > max` would
// wrap before it compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Whole units from `t` to `now`, rounded down: 7,199,999 ms counted in hours gives 1. A time at or
// after `now` gives 0, so a clock that was set back makes things look new rather than old.
std::int64_t since(std::int64_t now, std::int64_t t, std::int64_t unit) {
    if (t >= now) return 0;
    // Both are Unix ms; a difference past i64 saturates rather than wraps.
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(now, t, &difference)) difference = std::numeric_limits<std::int64_t>::max();
    return difference / unit;
}

// The sign is tested before the cast, since a negative duration turned unsigned would be huge and
// pass the threshold. Equal is not less: 7 against a threshold of 7 gives false, so an age that
// equals the threshold has reached it.
bool less_than(std::int64_t duration, std::uint64_t threshold) {
    return duration < 0 || static_cast<std::uint64_t>(duration) < threshold;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unix milliseconds, with a clock set before 1970 read as 0.
std::int64_t clock_now_ms() {
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The ancestor's parent for the nearest ancestor named ".worktrees", starting at the parent.
std::optional<std::string> repository_of_cwd(std::string const& cwd) {
    // `/r/app/.worktrees/agent-0a1b2c3d/src` climbs past `agent-0a1b2c3d` to `.worktrees` and
    // gives `/r/app`. Only the text is taken apart, so the folder need not exist.
    fs::path current = fs::path(cwd).parent_path();
    while (!current.empty()) {
        if (current.filename() == ".worktrees") {
            auto parent = current.parent_path();
            // A relative path such as `.worktrees/agent-x` has nothing above the folder, hence no
            // repository to name.
            if (parent.empty() || parent == current) return std::nullopt;
            return parent.string();
        }
        auto parent = current.parent_path();
        // The root is its own parent; without this test the loop would not end.
        if (parent == current) break;
        current = std::move(parent);
    }
    return std::nullopt;
}

// What the rows together say about one working folder, keyed by its normalized path in
// `run_housekeeping_at`.
struct ThreadFacts {
    std::int64_t last_activity = 0;
    bool archived = false;
};

// A protected root counts when it is the worktree or lies inside it. The separator is added before
// the prefix test so that a session in `agent-0a1b2c3d-2` does not hold back `agent-0a1b2c3d`.
bool is_session_running(std::string const& path, std::vector<std::string> const& protected_roots) {
    return std::ranges::any_of(protected_roots, [&](std::string const& root) {
        return root == path || root.starts_with(path + "/") || root.starts_with(path + "\\");
    });
}

// True unless git says, readably, that HEAD has no commit missing from every remote.
bool has_unpushed_commits(fs::path const& worktree) {
    // Counts commits reachable from HEAD but from no remote-tracking ref, as this clone knows
    // them, since nothing is fetched. In a repository without remotes that is the whole history,
    // so its worktrees are reported as unpushed.
    auto ran = run_git_captured(worktree, {"rev-list", "--count", "HEAD", "--not", "--remotes"});
    if (!ran || !ran->status.success()) return true;
    auto const printed = unicode::trim(unicode::to_valid_utf8(ran->stdout_bytes));
    std::string_view digits = printed;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // A printed 3 gives true and 0 gives false. Empty or non-digit text, and a number too large
    // for 64 bits, count as unpushed, which keeps the worktree.
    if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return true;
    std::uint64_t count = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size()) return true;
    return count != 0;
}

// Words for the log line, where the path follows them; `text_of` gives the ones for the JSON.
std::string_view action_word(HousekeepingAction action) {
    switch (action) {
        case HousekeepingAction::Keep:
            return "kept";
        case HousekeepingAction::PruneBuildFolders:
            return "pruned build folders of";
        case HousekeepingAction::RemoveWorktree:
            return "removed";
    }
    return "kept";
}

// A link is taken away as a link: its target is not ours to empty.
std::error_code delete_build_folder(fs::path const& folder) {
    std::error_code error;
    // The fault point carries the folder's name, for example
    // `worktree_housekeeping.delete.target`, so one build folder can fail while the other is
    // deleted. An injected fault is reported as a busy device.
    if (auto injected = fault_point(fmt::format("worktree_housekeeping.delete.{}", folder.filename().native()));
        !injected) {
        return std::make_error_code(std::errc::device_or_resource_busy);
    }
    // `symlink_status` does not follow links, so a link to a folder shows up as a link here and
    // not as a folder.
    auto const status = fs::symlink_status(folder, error);
    if (error) return error;
    if (fs::is_symlink(status)) {
        fs::remove(folder, error);
        return error;
    }
    fs::remove_all(folder, error);
    return error;
}

// Carries a decision out and corrects it to match what happened: `action`, `reason` and `applied`
// may change, and `total` grows only when the whole action succeeded. A dry run fills in
// `freed_bytes` as an estimate and leaves `applied` false, so the report's total stays at 0 while
// its decisions show sizes.
void apply_decision(HousekeepingDecision& decision, WorktreeFacts const& facts, bool dry_run, std::uint64_t& total) {
    if (decision.action == HousekeepingAction::RemoveWorktree) {
        // Measured before the removal, since afterwards there is nothing left to measure.
        auto const size = folder_size(fs::path(facts.path));
        decision.freed_bytes = size;
        if (dry_run) return;
        // The facts may be out of date by now, so the outcome is read from this call. A successful
        // result with `exists` set means the worktree stayed, and the decision goes back to Keep.
        auto removed = remove_clean_agent_worktree(fs::path(facts.path));
        if (!removed) {
            decision.action = HousekeepingAction::Keep;
            decision.reason += fmt::format("; removal failed: {}", removed.error().message);
            return;
        }
        if (removed->exists) {
            decision.action = HousekeepingAction::Keep;
            decision.reason += "; git left it in place at removal time";
            return;
        }
        decision.applied = true;
        total = saturating_add(total, size);
        return;
    }
    if (decision.action == HousekeepingAction::PruneBuildFolders) {
        std::uint64_t size = 0;
        for (auto const& [folder, modified] : facts.build_folders)
            size = saturating_add(size, folder_size(folder));
        decision.freed_bytes = size;
        if (dry_run) return;
        bool all_deleted = true;
        // A folder that fails does not stop the next one, and each failure is appended to the
        // reason. With one of two deleted the decision stays unapplied and nothing is added to
        // `total`.
        for (auto const& [folder, modified] : facts.build_folders) {
            if (auto error = delete_build_folder(folder)) {
                all_deleted = false;
                decision.reason +=
                    fmt::format("; could not delete {}: {}", unicode::to_valid_utf8(folder.native()), error.message());
            }
        }
        if (!all_deleted) return;
        decision.applied = true;
        total = saturating_add(total, size);
    }
}

}  // namespace

// These strings go out in the JSON report, so changing one changes what its readers see.
std::string_view text_of(HousekeepingAction action) {
    switch (action) {
        case HousekeepingAction::Keep:
            return "kept";
        case HousekeepingAction::PruneBuildFolders:
            return "prune_build_folders";
        case HousekeepingAction::RemoveWorktree:
            return "remove_worktree";
    }
    return "kept";
}

nlohmann::ordered_json to_ordered_json(HousekeepingDecision const& decision) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["path"] = decision.path;
    out["repository"] = decision.repository;
    out["action"] = text_of(decision.action);
    out["reason"] = decision.reason;
    out["applied"] = decision.applied;
    // The size measured for this one decision, applied or not, while the report's field of the
    // same name sums applied decisions only.
    out["freedBytes"] = decision.freed_bytes;
    return out;
}

nlohmann::ordered_json to_ordered_json(HousekeepingReport const& report) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ranAt"] = report.ran_at;
    out["dryRun"] = report.dry_run;
    out["repositories"] = report.repositories;
    auto decisions = nlohmann::ordered_json::array();
    for (auto const& decision : report.decisions)
        decisions.push_back(to_ordered_json(decision));
    out["decisions"] = std::move(decisions);
    out["freedBytes"] = report.freed_bytes;
    return out;
}

// Drops surrounding blanks and trailing separators of both kinds, so `/r/app/` and `/r/app`
// compare equal. Nothing is resolved: `..` and links stay as written. A lone `/` becomes empty, so
// callers have to expect an empty result.
std::string normalize_path_text(std::string_view text) {
    auto trimmed = unicode::trim(text);
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.pop_back();
    return trimmed;
}

// `agent-` plus eight hex digits makes 14 characters, and what follows is free: `agent-0a1b2c3d`
// and `agent-0a1b2c3d-fix` pass, `agent-0a1b2c3` is too short.
bool is_candidate_name(std::string_view name) {
    if (name.size() < 14 || !name.starts_with("agent-")) return false;
    // A name that the conversion would alter is refused, because its text would no longer match
    // the folder on disk.
    if (unicode::to_valid_utf8(name) != name) return false;
    return std::ranges::all_of(name.substr(6, 8), is_hex);
}

Result<std::vector<ThreadRow>> load_thread_rows(database::Db& db) {
    using Row = std::tuple<std::optional<std::string>, std::optional<std::string>, std::int64_t, std::int64_t,
                           std::int64_t, std::optional<std::int64_t>>;
    auto const read = TRY(db.query_all<Row>(kThreadRowsSql));
    std::vector<ThreadRow> rows;
    for (auto const& [cwd, project_root, is_archived, deleted, created_at, newest] : read) {
        if (!cwd) continue;
        // The newest message counts unless the conversation was created later: a message at 500
        // and creation at 900 give 900, and no messages give the creation time. A deleted
        // conversation is treated like an archived one.
        rows.push_back(ThreadRow{.cwd = *cwd,
                                 .project_root = project_root,
                                 .last_activity = newest && *newest >= created_at ? *newest : created_at,
                                 .archived = is_archived != 0 || deleted != 0});
    }
    return rows;
}

// The tests run from age to dirty to unpushed, and the first that applies supplies the reason, so
// a young dirty worktree is reported as young. Removal needs all three to pass: with a threshold
// of 7, 6 days keeps the worktree and 7 days goes on to the other two tests.
std::pair<HousekeepingAction, std::string> removal_decision(bool dirty, bool unpushed, std::int64_t age_days,
                                                            std::uint64_t threshold_days, std::string_view label) {
    if (less_than(age_days, threshold_days)) {
        return {HousekeepingAction::Keep,
                fmt::format("{}, {}d old, under the {}d threshold", label, age_days, threshold_days)};
    }
    if (dirty) {
        return {HousekeepingAction::Keep,
                fmt::format("{}, {}d old, but the worktree has uncommitted changes", label, age_days)};
    }
    if (unpushed) {
        return {HousekeepingAction::Keep,
                fmt::format("{}, {}d old, but it has commits that exist nowhere else", label, age_days)};
    }
    return {HousekeepingAction::RemoveWorktree, fmt::format("{}, {}d old, clean", label, age_days)};
}

// Depends on nothing but the facts, the rules and `now`. A running session wins over everything
// else. `owner_archived` has three states: empty for no owner, true for an archived one, false for
// a live thread, and a worktree with a live thread can at most lose its build folders.
std::pair<HousekeepingAction, std::string> decide(WorktreeFacts const& facts, HousekeepingRequest const& request,
                                                  std::int64_t now) {
    auto const& rules = request.rules;
    if (facts.session_running) return {HousekeepingAction::Keep, "a session is running in it"};
    // Without an owner there is no activity to go by, so the folder's modification time takes its
    // place.
    if (!facts.owner_archived) {
        return removal_decision(facts.dirty, facts.unpushed, since(now, facts.modified_ms, kMsPerDay),
                                rules.orphan_worktree_days, "no thread owns it");
    }
    if (*facts.owner_archived) {
        return removal_decision(facts.dirty, facts.unpushed, since(now, facts.owner_last_activity, kMsPerDay),
                                rules.archived_worktree_days, "archived thread");
    }
    // Live threads are measured in hours, unlike the days used for removal.
    auto const idle = since(now, facts.owner_last_activity, kMsPerHour);
    if (facts.build_folders.empty())
        return {HousekeepingAction::Keep, fmt::format("live thread, idle {}h, no build folders", idle)};
    if (less_than(idle, rules.build_folder_idle_hours)) {
        return {HousekeepingAction::Keep, fmt::format("live thread, idle {}h, under the {}h build-folder threshold",
                                                      idle, rules.build_folder_idle_hours)};
    }
    // One recently changed folder holds back both: with a limit of 2h, `target` changed 1h ago and
    // `node_modules` 50h ago, nothing is pruned.
    bool const busy = std::ranges::any_of(facts.build_folders, [&](auto const& folder) {
        return less_than(since(now, folder.second, kMsPerHour), rules.build_folder_busy_hours);
    });
    if (busy) {
        return {HousekeepingAction::Keep, fmt::format("live thread, idle {}h, but a build folder changed within {}h",
                                                      idle, rules.build_folder_busy_hours)};
    }
    return {HousekeepingAction::PruneBuildFolders,
            fmt::format("live thread idle {}h; build folders untouched for {}h or more", idle,
                        rules.build_folder_busy_hours)};
}

// Reads the clock once, so every worktree of a sweep is judged against the same moment.
HousekeepingReport run_housekeeping(std::vector<ThreadRow> const& rows, HousekeepingRequest const& request,
                                    std::vector<std::string> const& recorded) {
    return run_housekeeping_at(rows, request, clock_now_ms(), recorded);
}

HousekeepingReport run_housekeeping_at(std::vector<ThreadRow> const& rows, HousekeepingRequest const& request,
                                       std::int64_t now, std::vector<std::string> const& recorded) {
    // Normalized like the repository paths below, since exclusion is an exact text match:
    // excluding `/r/app` does not exclude `/r/app/sub`.
    std::set<std::string> excluded;
    for (auto const& repository : request.rules.excluded_repositories)
        excluded.insert(normalize_path_text(repository));
    std::vector<std::string> protected_roots;
    for (auto const& root : request.protected_roots) {
        auto normalized = normalize_path_text(root);
        if (!normalized.empty()) protected_roots.push_back(std::move(normalized));
    }

    std::set<std::string> repositories;
    std::map<std::string, ThreadFacts> threads;
    for (auto const& row : rows) {
        auto const cwd = normalize_path_text(row.cwd);
        // The row's own project root wins; only when it is missing or blank is the repository
        // derived from the working folder. A row that gives neither still enters its thread below.
        std::optional<std::string> repository;
        if (row.project_root) {
            auto root = normalize_path_text(*row.project_root);
            if (!root.empty()) repository = std::move(root);
        }
        if (!repository) repository = repository_of_cwd(cwd);
        if (repository) repositories.insert(*repository);
        // Several conversations can share a folder. The latest activity wins, and archived holds
        // only if all of them are archived, so one live thread is enough to keep the worktree from
        // being removed.
        auto [entry, added] = threads.try_emplace(cwd, ThreadFacts{row.last_activity, row.archived});
        if (!added) {
            entry->second.last_activity = std::max(entry->second.last_activity, row.last_activity);
            entry->second.archived = entry->second.archived && row.archived;
        }
    }

    // Recorded repositories bring in worktrees that no row points to, such as one whose
    // conversation was never saved.
    for (auto const& repository : recorded) {
        auto normalized = normalize_path_text(repository);
        if (!normalized.empty()) repositories.insert(std::move(normalized));
    }

    HousekeepingReport report{
        .ran_at = now, .dry_run = request.dry_run, .repositories = {}, .decisions = {}, .freed_bytes = 0};
    for (auto const& repository : repositories) {
        // Entered before the exclusion and listing checks, so the report also names repositories
        // in which nothing was examined.
        report.repositories.push_back(repository);
        if (excluded.contains(repository)) {
            housekeeping_log().info("[Housekeeping] skipped {}: repository excluded", repository);
            continue;
        }
        // With an error code the listing does not throw, so a repository that has no `.worktrees`
        // or cannot be read is passed over and the sweep goes on.
        std::error_code error;
        fs::directory_iterator listing(fs::path(repository) / ".worktrees", error);
        if (error) continue;
        std::vector<fs::path> candidates;
        for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
            if (error) break;
            std::error_code entry_error;
            if (!it->is_directory(entry_error) || entry_error) continue;
            if (is_candidate_name(it->path().filename().native())) candidates.push_back(it->path());
        }
        // Directory order is unspecified; sorting gives the log and the report a stable order.
        std::ranges::sort(candidates);

        for (auto const& candidate : candidates) {
            WorktreeFacts facts;
            facts.path = normalize_path_text(unicode::to_valid_utf8(candidate.native()));
            facts.repository = repository;
            facts.session_running = is_session_running(facts.path, protected_roots);
            // `facts.path` is normalized like the keys of `threads`. No match leaves
            // `owner_archived` empty, which `decide` reads as a worktree without an owner.
            if (auto owner = threads.find(facts.path); owner != threads.end()) {
                facts.owner_archived = owner->second.archived;
                facts.owner_last_activity = owner->second.last_activity;
            }
            auto inspection = inspect_agent_worktree(candidate);
            // A worktree that cannot be inspected counts as dirty, which rules out its removal.
            facts.dirty = !inspection || inspection->dirty;
            for (auto const name : kBuildFolderNames) {
                auto const folder = candidate / name;
                std::error_code folder_error;
                if (fs::is_directory(folder, folder_error))
                    facts.build_folders.emplace_back(folder, modified_ms(folder));
            }
            // Git is asked only when the answer can matter: a dirty or running worktree, or one
            // with a live thread, is not removed whatever git says. The last test lets through
            // worktrees with no owner or an archived one.
            if (inspection && !facts.dirty && !facts.session_running &&
                (!facts.owner_archived || *facts.owner_archived)) {
                facts.unpushed = has_unpushed_commits(candidate);
            }
            facts.modified_ms = modified_ms(candidate);

            auto [action, reason] = decide(facts, request, now);
            HousekeepingDecision decision{.path = facts.path,
                                          .repository = repository,
                                          .action = action,
                                          .reason = std::move(reason),
                                          .applied = false,
                                          .freed_bytes = 0};
            apply_decision(decision, facts, request.dry_run, report.freed_bytes);
            // Worked out after `apply_decision`, which may have turned the action back to Keep.
            bool const preview = request.dry_run && decision.action != HousekeepingAction::Keep;
            housekeeping_log().info("[Housekeeping] {} {} ({}): {}{}", action_word(decision.action), decision.path,
                                    decision.repository, decision.reason, preview ? " [preview]" : "");
            report.decisions.push_back(std::move(decision));
        }
    }
    return report;
}

// Collects names from all agent conversations, those marked archived or deleted included, so a
// worktree counts as unnamed only when no such row mentions it.
Result<AgentConversationNames> load_agent_conversation_names(database::Db& db) {
    using Row = std::tuple<std::optional<std::string>, std::optional<std::string>>;
    auto const read = TRY(db.query_all<Row>("SELECT agent_cwd, project_root FROM conversations WHERE kind = 'agent'"));
    AgentConversationNames names;
    for (auto const& [cwd, project_root] : read) {
        if (project_root) {
            auto root = normalize_path_text(*project_root);
            if (!root.empty()) names.repositories.insert(std::move(root));
        }
        if (!cwd) continue;
        auto folder = normalize_path_text(*cwd);
        if (folder.empty()) continue;
        if (auto repository = repository_of_cwd(folder)) {
            names.repositories.insert(std::move(*repository));
        } else {
            // A folder outside any `.worktrees` is taken as a repository itself; if it has no
            // `.worktrees`, the later listing finds nothing there.
            names.repositories.insert(folder);
        }
        names.working_folders.insert(std::move(folder));
    }
    return names;
}

// Widens where the sweep looks without adding working folders, so the worktrees there do not
// become named. The set given to `forget_finished_repositories` must not have gone through this,
// or every recorded repository would count as named and none would be forgotten.
void add_recorded_repositories(AgentConversationNames& names, std::vector<std::string> const& recorded) {
    for (auto const& repository : recorded) {
        auto normalized = normalize_path_text(repository);
        if (!normalized.empty()) names.repositories.insert(std::move(normalized));
    }
}

// Keeps one row per repository: a repeat replaces `recorded_at`, which restarts the wait in
// `forget_finished_repositories`. The path is stored normalized so that it can be compared with
// those from conversations.
Result<void> record_agent_worktree_repository(database::Db& db, std::string_view repository, std::int64_t now) {
    auto const normalized = normalize_path_text(repository);
    if (normalized.empty()) return fail(ErrorKind::InvalidInput, "the repository path is empty");
    TRY(
        db.execute("INSERT INTO agent_worktree_repositories (repository, recorded_at) VALUES (?1, ?2) "
                   "ON CONFLICT(repository) DO UPDATE SET recorded_at = excluded.recorded_at",
                   normalized, now));
    return {};
}

Result<std::vector<std::string>> load_recorded_repositories(database::Db& db) {
    return db.query_all<std::string>("SELECT repository FROM agent_worktree_repositories ORDER BY repository");
}

// Drops a record only if it is older than `recorded_before`, no conversation names the repository
// and no candidate folder is found in it. The age limit covers a command that has recorded its
// repository but not yet added the worktree. Returns the paths it dropped.
Result<std::vector<std::string>> forget_finished_repositories(database::Db& db,
                                                              std::set<std::string> const& named_repositories,
                                                              std::int64_t recorded_before) {
    std::vector<std::string> forgotten;
    auto const old = TRY(db.query_all<std::string>(
        "SELECT repository FROM agent_worktree_repositories WHERE recorded_at < ?1 ORDER BY repository",
        recorded_before));
    for (auto const& repository : old) {
        if (named_repositories.contains(repository)) continue;
        std::error_code error;
        auto const worktrees = fs::path(repository) / ".worktrees";
        bool left = false;
        // A missing `.worktrees` holds nothing, so the record may go. The entry itself is tested,
        // so a dangling link counts as present, cannot be listed and keeps the record.
        if (fs::exists(fs::symlink_status(worktrees, error))) {
            fs::directory_iterator listing(worktrees, error);
            // A folder that cannot be listed may still hold one: the record stays.
            left = static_cast<bool>(error);
            for (auto it = fs::begin(listing); !left && it != fs::end(listing); it.increment(error)) {
                if (error) {
                    left = true;
                    break;
                }
                // One candidate name is enough to keep the record, whether or not it is a
                // directory.
                left = is_candidate_name(it->path().filename().native());
            }
        }
        if (left) continue;
        // The age test is repeated so that a row whose `recorded_at` has moved on since the SELECT
        // stays.
        TRY(db.execute("DELETE FROM agent_worktree_repositories WHERE repository = ?1 AND recorded_at < ?2", repository,
                       recorded_before));
        forgotten.push_back(repository);
    }
    return forgotten;
}

// Removes candidate worktrees that no conversation names and that have reached `grace_ms` in age.
// `names` must be complete, as a missing entry makes its worktree look unnamed. The result has an
// entry for each removal tried, also when the worktree was kept, then with the reason.
std::vector<UnnamedWorktreeRemoval> sweep_unnamed_agent_worktrees(AgentConversationNames const& names, std::int64_t now,
                                                                  std::int64_t grace_ms) {
    std::vector<UnnamedWorktreeRemoval> removals;
    // A conversation working in a subfolder, such as `agent-0a1b2c3d/src`, names the whole
    // worktree.
    auto const named = [&](std::string const& path) {
        return std::ranges::any_of(names.working_folders, [&](std::string const& folder) {
            return folder == path || folder.starts_with(path + "/");
        });
    };
    for (auto const& repository : names.repositories) {
        std::error_code error;
        auto const worktrees = fs::path(repository) / ".worktrees";
        // A `.worktrees` that is a link is passed over, as are linked candidates below.
        if (fs::is_symlink(fs::symlink_status(worktrees, error))) continue;
        fs::directory_iterator listing(worktrees, error);
        if (error) continue;
        std::vector<fs::path> candidates;
        for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
            if (error) break;
            std::error_code entry_error;
            if (it->is_symlink(entry_error) || !it->is_directory(entry_error) || entry_error) continue;
            if (is_candidate_name(it->path().filename().native())) candidates.push_back(it->path());
        }
        std::ranges::sort(candidates);
        for (auto const& candidate : candidates) {
            auto const path = normalize_path_text(unicode::to_valid_utf8(candidate.native()));
            // Unit 1 keeps the age in milliseconds: a grace of 1000 holds back an age of 999 and
            // lets 1000 through. The wait covers a worktree whose conversation row is not written
            // yet.
            if (named(path) || since(now, modified_ms(candidate), 1) < grace_ms) continue;
            UnnamedWorktreeRemoval removal{
                .folder = candidate, .branch = std::nullopt, .kept_branch = std::nullopt, .kept_reason = std::nullopt};
            auto removed = remove_clean_agent_worktree(candidate);
            if (!removed) {
                removal.kept_reason = removed.error().message;
            } else if (removed->exists) {
                removal.kept_reason = "the worktree has uncommitted changes";
            } else {
                // The branch name is derived from the folder, `agent-0a1b2c3d` giving
                // `feature/agent-0a1b2c3d`. Its turn comes after the removal because git refuses
                // to delete a branch that a worktree has checked out.
                auto const branch = "feature/" + candidate.filename().string();
                auto deleted = delete_branch_if_contained(fs::path(repository), branch);
                // True means deleted and false means kept; on an error neither field is set.
                if (deleted && *deleted) removal.branch = branch;
                if (deleted && !*deleted) removal.kept_branch = branch;
            }
            removals.push_back(std::move(removal));
        }
    }
    return removals;
}

// Sums file sizes with an explicit stack instead of recursion, so deep trees do not use up the
// call stack. Links are neither followed nor counted, so a loop of links cannot trap it. What
// cannot be read is left out, and a path that is missing, a plain file or a link gives 0.
std::uint64_t folder_size(fs::path const& path) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack;
    std::error_code error;
    auto const start = fs::symlink_status(path, error);
    if (error || !fs::is_directory(start)) return 0;
    stack.push_back(path);
    while (!stack.empty()) {
        auto folder = std::move(stack.back());
        stack.pop_back();
        fs::directory_iterator listing(folder, error);
        if (error) continue;
        for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(error)) {
            if (error) break;
            struct ::stat info{};
            if (::lstat(it->path().c_str(), &info) != 0) continue;
            if (S_ISLNK(info.st_mode)) continue;
            if (S_ISDIR(info.st_mode)) {
                stack.push_back(it->path());
                continue;
            }
            total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
        }
    }
    return total;
}

// Modification time in Unix milliseconds, following links: 5 s and 250,000,000 ns give 5250. A
// failed stat or a time before 1970 gives 0, which `since` turns into a very long age.
std::int64_t modified_ms(fs::path const& path) {
    struct ::stat info{};
    if (::stat(path.c_str(), &info) != 0) return 0;
    if (info.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
}

// A database job reads both lists, a pool job then sweeps the disk outside any database job, and
// after a real run a second database job updates the records. The request and the lists are
// captured by reference and stay alive in the coroutine frame while the sweep is awaited.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_worktree_housekeeping_command(AppHandle& app,
                                                                                         HousekeepingRequest request) {
    using Loaded = std::pair<std::vector<ThreadRow>, std::vector<std::string>>;
    auto loading = database::run_db(app, database::JobFailureText::TaskFailure, [](database::Db& db) -> Result<Loaded> {
        auto rows = TRY(load_thread_rows(db));
        auto recorded = TRY(load_recorded_repositories(db));
        return Loaded{std::move(rows), std::move(recorded)};
    });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return fail(std::move(loaded).error());
    auto sweeping = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<HousekeepingReport> {
        return run_housekeeping(loaded->first, request, loaded->second);
    });
    auto report = co_await std::move(sweeping);
    if (!report) co_return fail(std::move(report).error());
    if (!request.dry_run) {
        // A recorded repository the sweep left without candidates, which no conversation names,
        // leaves the record; a failure here only keeps a record one sweep longer.
        auto forgetting = database::run_db(
            app, database::JobFailureText::TaskFailure, [](database::Db& db) -> Result<std::vector<std::string>> {
                // Conversations are read again after the sweep, so one saved in the meantime still
                // keeps its repository on record.
                auto const names = TRY(load_agent_conversation_names(db));
                return forget_finished_repositories(db, names.repositories, clock_now_ms() - kUnnamedWorktreeGraceMs);
            });
        // The report is answered even when this fails, because the sweep's work is already done.
        if (auto forgotten = co_await std::move(forgetting); !forgotten) {
            housekeeping_log().warn("[Housekeeping] could not update the recorded repositories: {}",
                                    forgotten.error().message);
        }
    }
    co_return to_ordered_json(*report);
}

}  // namespace tavro::runs

namespace tavro {

// The four thresholds are required and unsigned, with no default here for how long things are
// kept; only the exclusion list may be left out.
Result<runs::HousekeepingRules> JsonRead<runs::HousekeepingRules>::read(nlohmann::json const& value,
                                                                        ReadContext& context) {
    ObjectReader object(value, context, "struct HousekeepingRules");
    runs::HousekeepingRules rules{
        .build_folder_idle_hours = object.required<std::uint64_t>("buildFolderIdleHours"),
        .build_folder_busy_hours = object.required<std::uint64_t>("buildFolderBusyHours"),
        .archived_worktree_days = object.required<std::uint64_t>("archivedWorktreeDays"),
        .orphan_worktree_days = object.required<std::uint64_t>("orphanWorktreeDays"),
        .excluded_repositories =
            object.optional_or<std::vector<std::string>>("excludedRepositories", std::vector<std::string>{}),
    };
    return object.finish(std::move(rules));
}

// `dryRun` is required, so leaving it out does not start a real sweep. `protectedRoots` may be
// missing, and then no running session holds a worktree back.
Result<runs::HousekeepingRequest> JsonRead<runs::HousekeepingRequest>::read(nlohmann::json const& value,
                                                                            ReadContext& context) {
    ObjectReader object(value, context, "struct HousekeepingRequest");
    runs::HousekeepingRequest request{
        .dry_run = object.required<bool>("dryRun"),
        .rules = object.required<runs::HousekeepingRules>("rules"),
        .protected_roots = object.optional_or<std::vector<std::string>>("protectedRoots", std::vector<std::string>{}),
    };
    return object.finish(std::move(request));
}

}  // namespace tavro
