#include "sync/pull_remote.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// A page lists (key, version, size) only; its rows are then fetched in groups of at most
// kFetchBytes, so what libpq and the pull hold stays about one group whatever the remote holds.
constexpr std::int64_t kPageRows = 1'000;
constexpr std::int64_t kFetchBytes = 8 * 1024 * 1024;
constexpr std::int64_t kCheckPageRows = 5'000;

struct TableShape {
    std::string_view key;          // thread_drafts is keyed by its conversation
    std::string_view gone;         // whether a row is a tombstone
    std::string_view live_parent;  // rows under a deleted parent are orphans no device applies
    std::string_view local_table;
};

TableShape shape_of(std::string_view table) {
    if (table == "thread_drafts") {
        return {"conversation_id", "false",
                "NOT EXISTS (SELECT 1 FROM tavro_desktop.conversations p WHERE p.id = t.conversation_id AND "
                "p.deleted_at IS NOT NULL)",
                "conversations"};
    }
    if (table == "messages" || table == "message_events") {
        return {"id", "t.deleted_at IS NOT NULL",
                "NOT EXISTS (SELECT 1 FROM tavro_desktop.conversations p WHERE p.id = t.conversation_id AND "
                "p.deleted_at IS NOT NULL)",
                table};
    }
    if (table == "transcript_segments" || table == "meeting_speaker_assignments") {
        return {"id", "t.deleted_at IS NOT NULL",
                "NOT EXISTS (SELECT 1 FROM tavro_desktop.meetings p WHERE p.id = t.meeting_id AND "
                "p.deleted_at IS NOT NULL)",
                table};
    }
    return {"id", "t.deleted_at IS NOT NULL", "true", table};
}

struct Listed {
    std::string key;
    std::int64_t version = 0;
    std::int64_t size = 0;
};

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

namespace {

Result<std::int64_t> listed_version(PgRows const& rows, std::size_t row) {
    auto const version = TRY(rows.int8(row, "row_version"));
    if (!version) return fail(ErrorKind::Database, "row_version is NULL");
    return *version;
}

// Fetches the listed rows (keys in order) in groups of at most kFetchBytes and applies them in
// (row_version, key) order. A row past kMaxPulledRowBytes is skipped with a warning and counted.
Result<std::uint64_t> fetch_and_apply(database::DbPool& pool, std::string const& profile_id, RemoteClient& client,
                                      std::string_view table, std::vector<Listed> const& listed,
                                      PulledDeletions* deletions) {
    auto const shape = shape_of(table);
    std::uint64_t handled = 0;
    std::size_t next = 0;
    while (next < listed.size()) {
        nlohmann::json keys = nlohmann::json::array();
        std::int64_t bytes = 0;
        for (; next < listed.size(); ++next) {
            auto const& row = listed[next];
            if (row.size > kMaxPulledRowBytes) {
                sync_log().warn("[HistorySync] skipping {} row {} (row_version {}): {} bytes pass the 8 MiB limit",
                                table, row.key, row.version, row.size);
                ++handled;
                continue;
            }
            if (!keys.empty() && bytes + row.size > kFetchBytes) break;
            bytes += row.size;
            keys.push_back(row.key);
        }
        if (keys.empty()) continue;
        auto fetched = client.execute(
            fmt::format("SELECT t.* FROM tavro_desktop.{0} t WHERE t.{1} IN (SELECT jsonb_array_elements_text($1)) "
                        "AND octet_length(t::text) <= $2 ORDER BY t.row_version, t.{1}",
                        table, shape.key),
            {PgParam::jsonb(keys.dump()), PgParam::int8(kMaxPulledRowBytes)});
        if (!fetched) return fail(ErrorKind::Database, fetched.error().text);
        for (std::size_t row = 0; row < fetched->size(); ++row) {
            TRY(listed_version(*fetched, row));
            TRY(apply_remote_row_resolving_parents(pool, profile_id, client, table, *fetched, row, 0));
            ++handled;
            if (deletions != nullptr) note_deletion(*deletions, table, *fetched, row);
            TRY(fault_point("sync.pull.after_apply"));
        }
    }
    return handled;
}

}  // namespace

Result<std::uint64_t> pull_remote(database::DbPool& pool, std::string const& profile_id, RemoteClient& client,
                                  std::string_view scope, PullFrom from, PulledDeletions* deletions) {
    std::uint64_t handled = 0;
    for (auto const table : kSyncedTables) {
        auto const shape = shape_of(table);
        auto const cursor = TRY(read_cursor(pool, table, scope));
        std::int64_t after_version = from == PullFrom::Start ? 0 : cursor;
        std::optional<std::string> after_key;  // none: strictly above after_version
        std::int64_t largest = cursor;
        // A NULL version ends the pull; the probe goes over the row_version index, as the pages do.
        auto nulls = client.execute(fmt::format(
            "SELECT t.{1} AS key FROM tavro_desktop.{0} t WHERE t.row_version IS NULL LIMIT 1", table, shape.key));
        if (!nulls) return fail(ErrorKind::Database, nulls.error().text);
        if (nulls->size() > 0) return fail(ErrorKind::Database, "row_version is NULL");
        // Pages in (row_version, key) order.
        while (true) {
            auto page = client.execute(
                fmt::format("SELECT t.{1} AS key, t.row_version, octet_length(t::text)::int8 AS size "
                            "FROM tavro_desktop.{0} t WHERE t.row_version >= $1 AND (t.row_version, t.{1}) > ($1, $2) "
                            "ORDER BY t.row_version, t.{1} LIMIT $3",
                            table, shape.key),
                {PgParam::int8(after_version), PgParam::optional_text(after_key), PgParam::int8(kPageRows)});
            if (!page) return fail(ErrorKind::Database, page.error().text);
            std::vector<Listed> listed;
            listed.reserve(page->size());
            for (std::size_t row = 0; row < page->size(); ++row) {
                auto const version = TRY(listed_version(*page, row));
                auto const key = TRY(page->text(row, "key"));
                auto const size = TRY(page->int8(row, "size"));
                listed.push_back({key.value_or(""), version, size.value_or(0)});
            }
            handled += TRY(fetch_and_apply(pool, profile_id, client, table, listed, deletions));
            if (!listed.empty()) {
                after_version = listed.back().version;
                after_key = listed.back().key;
                largest = std::max(largest, after_version);
            }
            if (static_cast<std::int64_t>(listed.size()) < kPageRows) break;
        }
        // Once per table, after its last page.
        if (largest > cursor) TRY(write_cursor(pool, table, scope, largest));
    }
    return handled;
}

Result<std::uint64_t> pull_below_cursors(database::DbPool& pool, std::string const& profile_id, RemoteClient& client,
                                         PulledDeletions* deletions) {
    std::uint64_t handled = 0;
    for (auto const table : kSyncedTables) {
        auto const shape = shape_of(table);
        std::string after_key;
        while (true) {
            auto page = client.execute(
                fmt::format(
                    "SELECT t.{1} AS key, t.row_version, ({2})::text AS gone, octet_length(t::text)::int8 AS size "
                    "FROM tavro_desktop.{0} t WHERE t.{1} > $1 AND {3} ORDER BY t.{1} LIMIT $2",
                    table, shape.key, shape.gone, shape.live_parent),
                {PgParam::text(after_key), PgParam::int8(kCheckPageRows)});
            if (!page) return fail(ErrorKind::Database, page.error().text);
            if (page->size() == 0) break;
            nlohmann::json keys = nlohmann::json::array();
            for (std::size_t row = 0; row < page->size(); ++row)
                keys.push_back(TRY(page->text(row, "key")).value_or(""));
            // The local versions of the page's keys.
            auto const local = TRY(pool.with_connection([&](database::Db& db) {
                return db.query_all<std::tuple<std::string, std::optional<std::int64_t>>>(
                    fmt::format("SELECT id, row_version FROM {} WHERE id IN (SELECT value FROM json_each(?1))",
                                shape.local_table),
                    keys.dump());
            }));
            std::map<std::string, std::int64_t> versions;
            for (auto const& [id, version] : local)
                versions.emplace(id, version.value_or(1));
            std::vector<Listed> differing;
            for (std::size_t row = 0; row < page->size(); ++row) {
                auto const version = TRY(listed_version(*page, row));
                auto const key = TRY(page->text(row, "key")).value_or("");
                auto const size = TRY(page->int8(row, "size")).value_or(0);
                auto const gone = TRY(page->text(row, "gone"));
                bool const tombstone = gone && *gone == "true";
                auto const here = versions.find(key);
                // A tombstone of a row never seen here changes nothing; a local version above the
                // remote one is a change of this device's, queued for the push.
                bool const wanted = here == versions.end() ? !tombstone : here->second < version;
                if (wanted) differing.push_back({key, version, size});
            }
            std::sort(differing.begin(), differing.end(), [](Listed const& a, Listed const& b) {
                return std::tie(a.version, a.key) < std::tie(b.version, b.key);
            });
            handled += TRY(fetch_and_apply(pool, profile_id, client, table, differing, deletions));
            after_key = TRY(page->text(page->size() - 1, "key")).value_or("");
            if (static_cast<std::int64_t>(page->size()) < kCheckPageRows) break;
        }
    }
    return handled;
}

}  // namespace tavro::sync
