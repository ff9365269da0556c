#include "sync/pull_remote.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fault_point.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "sync/apply_remote_row.hpp"
#include "sync/remote_client.hpp"
#include "sync/row_records.hpp"
#include "sync/sync_log.hpp"

namespace tavro::sync {

namespace {

struct ParentRef {
    std::string_view child, column, parent;
};
constexpr std::array<ParentRef, 7> kParentRefs = {{
    {"messages", "conversation_id", "conversations"},
    {"message_events", "message_id", "messages"},
    {"thread_drafts", "conversation_id", "conversations"},
    {"meetings", "agent_conversation_id", "conversations"},
    {"transcript_segments", "meeting_id", "meetings"},
    {"meeting_speaker_assignments", "meeting_id", "meetings"},
    {"meeting_speaker_assignments", "segment_id", "transcript_segments"},
}};

constexpr int kMaxDepth = 3;
constexpr std::string_view kForeignKeyFailure = "FOREIGN KEY constraint failed";

std::unexpected<Error> pull_error(std::string_view table, std::string_view id, std::int64_t version,
                                  std::string_view text) {
    return fail(ErrorKind::Database, fmt::format("history sync pull failed applying {} row {} (row_version {}): {}",
                                                 table, id, version, text));
}

Result<std::int64_t> read_cursor(database::DbPool& pool, std::string_view table, std::string_view scope) {
    return pool.with_connection([&](database::Db& db) -> Result<std::int64_t> {
        auto const cursor = TRY(db.query_optional<std::int64_t>(
            "SELECT last_pulled_version FROM history_sync_state WHERE table_name = ?1 AND sync_scope = ?2", table,
            scope));
        return cursor.value_or(0);
    });
}

Result<void> write_cursor(database::DbPool& pool, std::string_view table, std::string_view scope,
                          std::int64_t version) {
    auto const now = database::database_now_ms(system_clock());
    return pool.with_connection([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO history_sync_state (table_name, sync_scope, last_pulled_version, "
                       "first_backfill_completed, updated_at) VALUES (?1, ?2, ?3, 1, ?4) "
                       "ON CONFLICT(table_name, sync_scope) DO UPDATE SET "
                       "last_pulled_version = excluded.last_pulled_version, first_backfill_completed = 1, "
                       "updated_at = excluded.updated_at",
                       table, scope, version, now));
        return {};
    });
}

void note_deletion(PulledDeletions& deletions, std::string_view table, PgRows const& rows, std::size_t row) {
    auto* ids = table == "conversations" ? &deletions.conversation_ids
                : table == "meetings"    ? &deletions.meeting_ids
                                         : nullptr;
    if (ids == nullptr) return;
    auto const deleted = rows.int8(row, "deleted_at");
    auto const id = rows.text(row, "id");
    if (deleted && *deleted && id && *id) ids->push_back(**id);
}

}  // namespace

Result<void> apply_remote_row_resolving_parents(database::DbPool& pool, std::string const& profile_id,
                                                RemoteClient& client, std::string_view table, PgRows const& rows,
                                                std::size_t row, int depth) {
    auto const id_read = rows.text(row, "id");
    std::string const id = id_read && *id_read ? **id_read : std::string();
    auto const version_read = rows.int8(row, "row_version");
    std::int64_t const version = version_read && *version_read ? **version_read : 0;

    auto first = apply_remote_row(pool, profile_id, table, rows, row);
    if (first) return {};
    auto const& first_text = first.error().message;
    if (depth >= kMaxDepth || first_text.find(kForeignKeyFailure) == std::string::npos)
        return pull_error(table, id, version, first_text);

    for (auto const& ref : kParentRefs) {
        if (ref.child != table) continue;
        auto const parent_read = rows.text(row, ref.column);
        if (!parent_read || !*parent_read || (*parent_read)->empty()) continue;
        auto const& parent_id = **parent_read;
        auto const present = TRY(pool.with_connection([&](database::Db& db) {
            return db.query_optional<std::int64_t>(fmt::format("SELECT 1 FROM {} WHERE id = ?1", ref.parent),
                                                   parent_id);
        }));
        if (present) continue;
        TRY(fault_point("sync.pull.before_parent_fetch"));
        auto fetched = client.execute(fmt::format("SELECT * FROM tavro_desktop.{} WHERE id = $1", ref.parent),
                                      {PgParam::text(parent_id)});
        if (!fetched) return pull_error(table, id, version, fetched.error().text);
        bool orphan = fetched->size() == 0;
        if (!orphan) {
            auto const deleted = fetched->int8(0, "deleted_at");
            orphan = deleted && deleted->has_value();
        }
        if (orphan) {
            sync_log().warn(
                "[HistorySync] skipping orphaned {} row {} (row_version {}): its {} {} is deleted or absent remotely",
                table, id, version, ref.parent, parent_id);
            return {};
        }
        TRY(apply_remote_row_resolving_parents(pool, profile_id, client, ref.parent, *fetched, 0, depth + 1));
    }

    auto again = apply_remote_row(pool, profile_id, table, rows, row);
    if (again) return {};
    auto const& again_text = again.error().message;
    if (again_text.find(kForeignKeyFailure) != std::string::npos) {
        return pull_error(table, id, version,
                          fmt::format("{} (after resolving parents); original error: {}", again_text, first_text));
    }
    return pull_error(table, id, version, again_text);
}

Result<std::uint64_t> pull_remote(database::DbPool& pool, std::string const& profile_id, RemoteClient& client,
                                  std::string_view scope, PullFrom from, PulledDeletions* deletions) {
    std::uint64_t handled = 0;
    for (auto const table : kSyncedTables) {
        auto const cursor = TRY(read_cursor(pool, table, scope));
        std::int64_t const since = from == PullFrom::Start ? 0 : cursor;
        auto fetched = client.execute(
            fmt::format("SELECT * FROM tavro_desktop.{} WHERE row_version > $1 ORDER BY row_version ASC", table),
            {PgParam::int8(since)});
        if (!fetched) return fail(ErrorKind::Database, fetched.error().text);
        std::int64_t largest = cursor;
        for (std::size_t row = 0; row < fetched->size(); ++row) {
            auto const version = TRY(fetched->int8(row, "row_version"));
            if (!version) return fail(ErrorKind::Database, "row_version is NULL");
            largest = std::max(largest, *version);
            TRY(apply_remote_row_resolving_parents(pool, profile_id, client, table, *fetched, row, 0));
            ++handled;
            if (deletions != nullptr) note_deletion(*deletions, table, *fetched, row);
            TRY(fault_point("sync.pull.after_apply"));
        }
        if (largest > cursor) TRY(write_cursor(pool, table, scope, largest));
    }
    return handled;
}

}  // namespace tavro::sync
