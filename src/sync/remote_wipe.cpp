#include "sync/remote_wipe.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/fault_point.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "sync/remote_client.hpp"
#include "sync/remote_schema.hpp"
#include "sync/row_records.hpp"
#include "sync/sync_run.hpp"

namespace tavro::sync {

namespace {

// The profile's rows of each table with a synced mark, selected as the back-fill selects them.
constexpr std::array<std::string_view, 6> kClearSynced = {
    "UPDATE conversations SET synced_at = NULL WHERE profile_id = ?1",
    "UPDATE messages SET synced_at = NULL WHERE conversation_id IN (SELECT id FROM conversations WHERE profile_id = "
    "?1)",
    "UPDATE message_events SET synced_at = NULL WHERE conversation_id IN (SELECT id FROM conversations WHERE "
    "profile_id = ?1)",
    "UPDATE meetings SET synced_at = NULL WHERE profile_id = ?1",
    "UPDATE transcript_segments SET synced_at = NULL WHERE meeting_id IN (SELECT id FROM meetings WHERE profile_id = "
    "?1)",
    "UPDATE meeting_speaker_assignments SET synced_at = NULL WHERE meeting_id IN (SELECT id FROM meetings WHERE "
    "profile_id = ?1)",
};

}  // namespace

Result<void> reset_local_sync_state(database::Db& db, std::string_view scope, Clock const& clock) {
    auto const now = database::database_now_ms(clock);
    for (auto const table : kSyncedTables) {
        TRY(
            db.execute("INSERT INTO history_sync_state (table_name, sync_scope, last_pulled_version, "
                       "first_backfill_completed, updated_at) VALUES (?1, ?2, 0, 0, ?3) "
                       "ON CONFLICT(table_name, sync_scope) DO UPDATE SET last_pulled_version = 0, "
                       "first_backfill_completed = 0, updated_at = excluded.updated_at",
                       table, scope, now));
    }
    // A key of another form names no profile: only the cursors above are reset.
    auto const profile_id = scope_profile_id(scope);
    if (!profile_id) return {};
    for (auto const statement : kClearSynced)
        TRY(db.execute(statement, *profile_id));
    // The back-fill queues every row that exists again, but a deletion not yet pushed lives only
    // here: should the drop fail, the remote copy still holds the row and the next pull from 0
    // would revive it. Against a dropped copy its tombstone blanks nothing and leaves the queue.
    TRY(db.execute("DELETE FROM sync_outbox WHERE profile_id = ?1 AND op <> 'tombstone'", *profile_id));
    TRY(db.execute("UPDATE sync_outbox SET conflict = 0, attempts = 0 WHERE profile_id = ?1", *profile_id));
    return {};
}

boost::asio::awaitable<Result<void>> wipe_remote_history(AppHandle& app, HistorySyncConfig config) {
    auto pool_found = shared_pool(app);
    if (!pool_found) co_return fail(std::move(pool_found).error());
    database::DbPool& pool = **pool_found;
    auto const scope = history_sync_scope(config);
    RemoteStep<nlohmann::json> step = [&pool, &scope](RemoteClient& client) -> Result<nlohmann::json> {
        TRY(pool.with_connection([&](database::Db& db) { return reset_local_sync_state(db, scope); }));
        TRY(fault_point("sync.wipe.before_drop"));
        if (auto dropped = client.execute("DROP SCHEMA IF EXISTS tavro_desktop CASCADE"); !dropped)
            return fail(ErrorKind::Database, dropped.error().text);
        TRY(fault_point("sync.wipe.before_recreate"));
        TRY(ensure_remote_schema(client));
        return nlohmann::json(nullptr);
    };
    // A profile being removed, or not registered here, keeps its cursors and outbox: the run's own
    // refusal, before the string is fetched and again under the lock.
    std::function<Result<void>()> check = [&pool, &config] {
        return pool.with_connection([&](database::Db& db) { return ensure_profile_can_sync(db, config.profile_id); });
    };
    if (auto allowed = check(); !allowed) co_return fail(std::move(allowed).error());
    // The lock is taken around each attempt, never around the string's keyring read.
    auto done = co_await with_remote_client_locked(app, config, check, step);
    if (!*done.result) co_return fail(std::move(*done.result).error());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> history_sync_wipe_remote(AppHandle& app, std::string profile_id,
                                                              std::string project_id, std::string branch_id,
                                                              std::string database_name, std::string confirmation) {
    if (confirmation != database_name)
        co_return fail(ErrorKind::InvalidInput, fmt::format("Type {} to wipe the remote history copy", database_name));
    HistorySyncConfig config{.profile_id = std::move(profile_id),
                             .project_id = std::move(project_id),
                             .branch_id = std::move(branch_id),
                             .database_name = std::move(database_name),
                             .excluded_conversation_ids = {}};
    auto done = co_await wipe_remote_history(app, std::move(config));
    co_return done;
}

Result<std::int64_t> pending_outbox_count(AppHandle& app, std::string const& profile_id) {
    auto* pool = TRY(shared_pool(app));
    return pool->with_connection([&](database::Db& db) {
        return db.query_one<std::int64_t>("SELECT COUNT(*) FROM sync_outbox WHERE profile_id = ?1", profile_id);
    });
}

boost::asio::awaitable<Result<std::int64_t>> history_sync_pending_count(AppHandle& app, std::string profile_id) {
    co_return pending_outbox_count(app, profile_id);
}

}  // namespace tavro::sync
