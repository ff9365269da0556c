/*
 * Erases one profile's rows from the database, then its entries in the store files and its
 * registry row, and picks the profile that becomes active in its place. The rows go stage by
 * stage: ids are collected before the rows that hold them are deleted, and are handed back so that
 * the caller can clean the search indexes with them. A stage that fails puts its own name into the
 * error. Most steps treat data that is already gone as done, so an interrupted removal can run
 * them again from the start.
 */
#include "profiles/profile_purge.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/mcp_oauth.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "database/linked_meetings.hpp"
#include "database/meeting_deletion.hpp"
#include "database/sqlite.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_owner_steps.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::profiles {

namespace {

using database::Db;
using database::DbPool;

log::Logger& purge_log() {
    static auto& logger = log::get("profiles");
    return logger;
}

constexpr std::string_view kProviderSettingsStore = "provider-settings.json";

// Keeps the kind of the original error, so a caller can still tell failures apart by kind, and
// puts the stage before the text: stage "runs" with "disk full" gives "purge stage runs: disk
// full".
Error purge_stage(std::string_view stage, Error const& error) {
    return Error{fmt::format("purge stage {}: {}", stage, error.message), error.kind, std::nullopt};
}

// "runtime_sessions (thread-scoped)" -> "purge.runtime_sessions_thread-scoped".
std::string stage_point(std::string_view stage) {
    std::string point = "purge.";
    for (char const c : stage) {
        if (c == ' ') {
            point += '_';
        } else if (c != '(' && c != ')') {
            point += c;
        }
    }
    return point;
}

// One statement of a stage, then its fault point.
template <typename... Args>
Result<void> run_purge_stage(Db& db, std::string_view stage, std::string_view sql, Args const&... args) {
    // A failing statement returns before the fault point, so a failure at the point itself means
    // that the stage's statement has already run.
    if (auto ran = db.execute(sql, args...); !ran) return fail(purge_stage(stage, ran.error()));
    return fault_point(stage_point(stage));
}

// A collecting query: preparing and binding fail with the database's own text, reading a row
// with the collect stage's prefix.
Result<std::vector<std::string>> collect_stage_ids(Db& db, std::string_view stage, std::string_view sql,
                                                   std::string_view profile_id) {
    auto statement = TRY(db.prepare_cached(sql));
    TRY(statement.bind_all(profile_id));
    std::vector<std::string> ids;
    for (;;) {
        auto stepped = statement.step();
        if (!stepped) return fail(purge_stage(stage, stepped.error()));
        // Done is the normal end, also for a profile without rows, which gives an empty list. An
        // error in the middle drops the ids read so far, so a caller never takes a partial list
        // for a full one.
        if (*stepped == database::StepResult::Done) break;
        auto id = statement.get<std::string>(0);
        if (!id) return fail(purge_stage(stage, id.error()));
        ids.push_back(std::move(*id));
    }
    return ids;
}

// Each sql text takes the profile id as its single parameter ?1, because the loops in
// purge_profile_rows bind nothing else. The stage name appears in error texts and, through
// stage_point, in the name of the fault point.
struct PurgeStage {
    std::string_view stage;
    std::string_view sql;
};
// The five that find the profile's conversations, so they run before the conversations go.
constexpr PurgeStage kSubSelectStages[] = {
    {"input_history",
     "DELETE FROM input_history WHERE conversation_id IN (SELECT id FROM conversations WHERE profile_id = ?1)"},
    {"thread_skills",
     "DELETE FROM thread_skills WHERE thread_id IN (SELECT id FROM conversations WHERE profile_id = ?1)"},
    {"thread_skill_override_state",
     "DELETE FROM thread_skill_override_state WHERE thread_id IN (SELECT id FROM conversations WHERE profile_id = ?1)"},
    {"dadod_provider_session_lifecycle",
     "DELETE FROM dadod_provider_session_lifecycle WHERE conversation_id IN "
     "(SELECT id FROM conversations WHERE profile_id = ?1)"},
    {"runtime_sessions (thread-scoped)",
     "DELETE FROM runtime_sessions WHERE thread_id IN (SELECT id FROM conversations WHERE profile_id = ?1)"},
};
// These match the owner column directly. The second pass over runtime_sessions catches rows of the
// profile that belong to none of its conversations; the thread-scoped stage above took those of
// its conversations, whoever owns them. sync_outbox has to follow the meeting deletions, which
// queue entries of their own.
constexpr PurgeStage kOwnerStages[] = {
    {"conversations", "DELETE FROM conversations WHERE profile_id = ?1"},
    {"runtime_sessions", "DELETE FROM runtime_sessions WHERE profile_id = ?1"},
    {"runs", "DELETE FROM runs WHERE profile_id = ?1"},
    {"archived_employees", "DELETE FROM archived_employees WHERE profile_id = ?1"},
    {"sync_outbox", "DELETE FROM sync_outbox WHERE profile_id = ?1"},
    {"pending_memory_source_erase", "DELETE FROM pending_memory_source_erase WHERE profile_id = ?1"},
    // A removed profile signs nobody in again: its queued note deletes would wait for ever. Index
    // and transcript clean-ups stay, as they still remove the erased text.
    {"pending_erasure_cleanup (notes)", "DELETE FROM pending_erasure_cleanup WHERE profile_id = ?1 AND kind = 'note'"},
};

Result<PurgedRecords> purge_profile_rows(Db& db, std::string_view profile_id) {
    PurgedRecords purged;
    purged.conversation_ids = TRY(collect_stage_ids(db, "conversations (collect)",
                                                    "SELECT id FROM conversations WHERE profile_id = ?1", profile_id));

    // Works from the conversation ids just collected, so it has to run while they are known and
    // before the conversations stage deletes their rows.
    auto linked = database::cascade_delete_linked_meetings(db, purged.conversation_ids);
    if (!linked) return fail(purge_stage("linked meetings", linked.error()));
    TRY(fault_point(stage_point("linked meetings")));
    // Published notes stay at the notes service: removing a profile takes only this device's copy.
    purged.meeting_ids = std::move(linked->meeting_ids);

    // Queried after the cascade, so a meeting that was both linked and owned by the profile is
    // already gone and does not enter meeting_ids twice.
    auto const own =
        TRY(collect_stage_ids(db, "meetings (collect)", "SELECT id FROM meetings WHERE profile_id = ?1", profile_id));
    // Stops at the first meeting that fails. Those deleted before it stay deleted, and the next
    // call's query finds just the rest.
    for (auto const& id : own) {
        if (auto deleted = database::delete_meeting_record(db, id); !deleted)
            return fail(purge_stage("meetings", deleted.error()));
    }
    TRY(fault_point(stage_point("meetings")));
    purged.meeting_ids.insert(purged.meeting_ids.end(), own.begin(), own.end());

    for (auto const& [stage, sql] : kSubSelectStages)
        TRY(run_purge_stage(db, stage, sql, profile_id));
    for (auto const& [stage, sql] : kOwnerStages)
        TRY(run_purge_stage(db, stage, sql, profile_id));
    // Compared as text: LIKE would treat "_" in an id as a wildcard.
    TRY(run_purge_stage(db, "history_sync_state",
                        "DELETE FROM history_sync_state WHERE substr(sync_scope, 1, length(?1)) = ?1",
                        profile_scope_prefix(profile_id)));
    return purged;
}

// Saves after each key, so when a later key fails the earlier removals are already on disk.
Result<void> delete_profile_store_key(AppHandle& app, std::string_view store_name, std::string const& key) {
    auto store = TRY(app.stores().open(store_name));
    store->remove(key);
    return store->save();
}

// A missing file (ENOENT) counts as deleted, which lets a repeated removal pass. The error text
// carries the file name without its directory.
Result<void> unlink_backup_file(std::filesystem::path const& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return fail(ErrorKind::Io, fmt::format("could not delete {}: {}", path.filename().string(), std::strerror(errno)));
}

}  // namespace

// The length keeps one id from matching as the start of another: "p1" gives "v2|2:p1|" and "p10"
// gives "v2|3:p10|". The purge compares this prefix with substr and length, which both count
// characters in SQLite text, so the two sides agree for ids outside ASCII too, although the number
// inside the prefix counts bytes.
std::string profile_scope_prefix(std::string_view profile_id) {
    return fmt::format("v2|{}:{}|", profile_id.size(), profile_id);
}

Result<PurgedRecords> purge_profile_data(DbPool& pool, std::string_view profile_id) {
    return pool.with_connection([&](Db& db) { return purge_profile_rows(db, profile_id); });
}

// Runs apart from the purge because SQLite refuses VACUUM inside a transaction. The rows are gone
// by now, so a failure costs only disk space and does not reach the caller. An error means the
// compaction failed; a value of false means it ran but the log could not be fully truncated.
void compact_after_purge(DbPool& pool) {
    auto compacted = pool.with_connection(database::vacuum_database);
    if (!compacted) {
        purge_log().warn("[profiles] Could not compact the database after a profile purge: {}",
                         compacted.error().message);
    } else if (!*compacted) {
        purge_log().warn(
            "[profiles] A reader kept part of the database log after a profile purge; a later checkpoint "
            "truncates it");
    }
}

boost::asio::awaitable<void> delete_index_chunks(AppHandle& app, PurgedRecords records) {
    co_await run_index_cleanup(app, std::move(records.conversation_ids), std::move(records.meeting_ids));
}

// The id is taken by value and the job refers to the copy in this coroutine's frame, which lives
// until the awaited job has finished. The keys are built per profile: "p1" owns "toolsets:p1".
boost::asio::awaitable<Result<void>> purge_profile_flat_store_entries(AppHandle& app, std::string profile_id) {
    auto removed = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        TRY(delete_profile_store_key(app, kSettingsStore, "toolsets:" + profile_id));
        TRY(delete_profile_store_key(app, kSettingsStore, "dadod_bridge_advertised_roots:" + profile_id));
        TRY(delete_profile_store_key(app, kSettingsStore, "dadod_bridge_chats_shared:" + profile_id));
        TRY(delete_profile_store_key(app, kProviderSettingsStore, "provider-settings:" + profile_id));
        // The hosted-MCP sign-in's bookkeeping; its two tokens go with the credentials.
        TRY(delete_profile_store_key(app, mcp_oauth::kStoreName, mcp_oauth::client_id_key(profile_id)));
        TRY(delete_profile_store_key(app, mcp_oauth::kStoreName, mcp_oauth::expiry_key(profile_id)));
        return {};
    });
    CO_TRY(std::move(removed));
    // The connection-cache step receives a profile with nothing but its id set, since the registry
    // is not read here and the row may be missing.
    Profile profile;
    profile.id = profile_id;
    co_return co_await run_owner_step(app, OwnerStep::ConnectionCache, profile);
}

// Siblings are marked before the row goes. In the other order, a stop between the two would leave
// no removal to resume, and the siblings would stay ready although their sessions have ended.
Result<void> finalize_profile_registry_removal(Db& db, Profile const& profile, bool account_wide) {
    if (account_wide) {
        // A sibling being removed itself keeps its state, or it would drop out of the resumed removals.
        TRY(
            db.execute("UPDATE profiles SET state = 'needs_reauth' WHERE account_user_id = ?1 AND id <> ?2 AND state "
                       "<> 'removing'",
                       profile.account_user_id, profile.id));
    }
    TRY(fault_point("removal.siblings_marked"));
    TRY(db.execute("DELETE FROM profiles WHERE id = ?1", profile.id));
    return {};
}

// Two passes over the same list. With A ready on the signed-out account, B needs_reauth and C
// ready on another account, the first pass skips A and takes C; without C, the second pass takes
// A, the first in list order. A profile in state removing matches neither pass, so the one being
// removed cannot be chosen again.
Result<void> select_replacement_profile(AppHandle const& app, DbPool& pool, Clock const& clock,
                                        std::optional<std::string> const& signed_out_account) {
    auto const profiles = TRY(pool.with_connection(list_profiles));
    // Lowers only ready profiles of the signed-out account; a sibling that is being removed keeps
    // its state and stays out of the choice.
    auto const state_after_sign_out = [&](Profile const& profile) {
        if (profile.state == ProfileState::Ready && signed_out_account &&
            profile.account_user_id == *signed_out_account)
            return ProfileState::NeedsReauth;
        return profile.state;
    };
    Profile const* chosen = nullptr;
    for (auto const wanted : {ProfileState::Ready, ProfileState::NeedsReauth}) {
        for (auto const& profile : profiles) {
            if (state_after_sign_out(profile) == wanted) {
                chosen = &profile;
                break;
            }
        }
        if (chosen != nullptr) break;
    }
    // Without a candidate the stored id is deleted, so that it does not go on naming a profile
    // whose row is about to disappear.
    if (chosen == nullptr) return clear_active_profile(app);
    auto const now = TRY(now_unix_seconds(clock));
    TRY(set_active_profile(app, pool, chosen->id, now));
    return {};
}

// UNION drops duplicates, so an owner found in both tables is returned once.
Result<std::vector<std::string>> unregistered_owner_ids(Db& db) {
    return db.query_all<std::string>(
        "SELECT profile_id FROM conversations WHERE profile_id IS NOT NULL AND profile_id NOT IN (SELECT id FROM "
        "profiles) UNION SELECT profile_id FROM meetings WHERE profile_id IS NOT NULL AND profile_id NOT IN "
        "(SELECT id FROM profiles)");
}

// The partial copy goes first. If that fails, the full backup is still there and the error makes
// the caller repeat both, which is possible because a missing file passes.
Result<void> delete_pre_profile_backup(AppHandle const& app) {
    auto const database_path = TRY(database::get_db_path(app.paths().data_dir()));
    auto const backup = database_path.parent_path() / kBackupFileName;
    auto partial = backup;
    partial += ".partial";
    TRY(unlink_backup_file(partial));
    return unlink_backup_file(backup);
}

}  // namespace tavro::profiles
