/*
 * Brings older database files up to date and offers small message and provider operations on the
 * same tables. The cascade repair is driven by a constant list: each entry describes a table's
 * full layout, its foreign keys and its indexes, and the code compares that with what SQLite
 * reports before it copies anything. Tables that differ are rebuilt together in one transaction,
 * with foreign keys off on the connection for that time. The legacy data fixes are gated by
 * user_version, while the orphan, outbox and cascade repairs look at the data itself and do
 * nothing when there is nothing to repair.
 */
#include "database/migrations.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "database/connection.hpp"
#include "database/db_log.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::database {

namespace {

// One column of a rebuilt table. The name decides what is copied from the old table; the
// declaration is used only in the new CREATE TABLE.
struct ExpectedColumn {
    SqlName name;
    SqlFragment declaration;
};

// A foreign key that must cascade: `column` in the child refers to the `id` column of `parent`,
// which is the only parent column the orphan clean-up compares with.
struct CascadeKey {
    SqlName parent;
    SqlName column;
};

// Everything needed to rebuild one table with cascading foreign keys. Every field is a constant,
// so the statements built from it never hold outside text.
struct CascadeRebuild {
    SqlName table;
    // Serves both as the new layout and as the list of known columns. A column added to the table
    // elsewhere but not here makes the whole table count as unknown, and it is then not rebuilt.
    std::span<ExpectedColumn const> columns;
    std::string_view foreign_keys;  // the table's FOREIGN KEY clauses, each ON DELETE CASCADE
    std::span<std::string_view const> indexes;
    // Has to name the same keys as foreign_keys. A key listed here without a cascading clause
    // there would still be missing after the rebuild, so the table would be rebuilt on every run.
    std::span<CascadeKey const> cascading;
};

// Includes the columns that the schema run adds after the first CREATE TABLE, such as metadata,
// provider and the sync columns. conversation_id stays nullable here, so a message without a
// conversation survives the copy.
constexpr ExpectedColumn kMessageColumns[] = {
    {"id", "TEXT PRIMARY KEY"},        {"conversation_id", "TEXT"}, {"role", "TEXT NOT NULL"},
    {"content", "TEXT NOT NULL"},      {"model", "TEXT"},           {"timestamp", "INTEGER NOT NULL"},
    {"metadata", "TEXT DEFAULT NULL"}, {"provider", "TEXT"},        {"row_version", "INTEGER NOT NULL DEFAULT 1"},
    {"deleted_at", "INTEGER"},         {"synced_at", "INTEGER"},    {"updated_at", "INTEGER"},
};
// Dropping a table drops its indexes too, so those listed here are created again after the rename.
constexpr std::string_view kMessageIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_messages_conversation_id ON messages(conversation_id)"};
constexpr CascadeKey kMessageKeys[] = {{"conversations", "conversation_id"}};

constexpr ExpectedColumn kMessageEventColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"conversation_id", "TEXT NOT NULL"},
    {"message_id", "TEXT NOT NULL"},
    {"event_type", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL DEFAULT 'completed'"},
    {"metadata", "TEXT"},
    {"created_at", "INTEGER NOT NULL"},
    {"row_version", "INTEGER NOT NULL DEFAULT 1"},
    {"deleted_at", "INTEGER"},
    {"synced_at", "INTEGER"},
    {"updated_at", "INTEGER"},
};
constexpr std::string_view kMessageEventIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_message_events_message_id ON message_events(message_id, created_at ASC)",
    "CREATE INDEX IF NOT EXISTS idx_message_events_conversation_id ON message_events(conversation_id, created_at ASC)",
};
// Both keys have to cascade: a table with only the conversations key cascading is still rebuilt.
constexpr CascadeKey kMessageEventKeys[] = {{"conversations", "conversation_id"}, {"messages", "message_id"}};

constexpr ExpectedColumn kEvalSignalColumns[] = {
    {"message_id", "TEXT PRIMARY KEY"},
    {"task_type", "TEXT NOT NULL"},
    {"model_id", "TEXT"},
    {"worker_type", "TEXT"},
    {"satisfaction", "INTEGER NOT NULL"},
    {"created_at", "INTEGER NOT NULL"},
    {"synced", "INTEGER DEFAULT 0"},
    {"cost", "REAL DEFAULT NULL"},
};
constexpr CascadeKey kEvalSignalKeys[] = {{"messages", "message_id"}};

constexpr ExpectedColumn kPlanColumns[] = {
    {"id", "TEXT PRIMARY KEY"},           {"conversation_id", "TEXT NOT NULL"},
    {"original_prompt", "TEXT NOT NULL"}, {"status", "TEXT NOT NULL DEFAULT 'active'"},
    {"created_at", "INTEGER NOT NULL"},   {"completed_at", "INTEGER"},
};
constexpr CascadeKey kPlanKeys[] = {{"conversations", "conversation_id"}};

constexpr ExpectedColumn kSubtaskColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"plan_id", "TEXT NOT NULL"},
    {"prompt", "TEXT NOT NULL"},
    {"task_type", "TEXT NOT NULL"},
    {"worker_type", "TEXT NOT NULL"},
    {"model_id", "TEXT NOT NULL"},
    {"status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"depends_on", "TEXT"},
    {"created_at", "INTEGER NOT NULL"},
    {"completed_at", "INTEGER"},
};
constexpr CascadeKey kSubtaskKeys[] = {{"orchestration_plans", "plan_id"}};

constexpr ExpectedColumn kSessionEventColumns[] = {
    {"id", "TEXT PRIMARY KEY"},
    {"session_id", "TEXT NOT NULL"},
    {"event_type", "TEXT NOT NULL"},
    {"title", "TEXT NOT NULL"},
    {"content", "TEXT"},
    {"metadata", "TEXT"},
    {"status", "TEXT NOT NULL DEFAULT 'completed'"},
    {"created_at", "INTEGER NOT NULL"},
};
constexpr std::string_view kSessionEventIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_session_events_session_id ON session_events(session_id, created_at ASC)"};
constexpr CascadeKey kSessionEventKeys[] = {{"runtime_sessions", "session_id"}};

// Entries are also identified by their address: the lists of tables to rebuild and to skip hold
// pointers into this array.
constexpr CascadeRebuild kCascadeRebuilds[] = {
    {"messages", kMessageColumns, "FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE",
     kMessageIndexes, kMessageKeys},
    {"message_events", kMessageEventColumns,
     "FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE, "
     "FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE",
     kMessageEventIndexes, kMessageEventKeys},
    {"eval_signals",
     kEvalSignalColumns,
     "FOREIGN KEY (message_id) REFERENCES messages(id) ON DELETE CASCADE",
     {},
     kEvalSignalKeys},
    {"orchestration_plans",
     kPlanColumns,
     "FOREIGN KEY (conversation_id) REFERENCES conversations(id) ON DELETE CASCADE",
     {},
     kPlanKeys},
    {"plan_subtasks",
     kSubtaskColumns,
     "FOREIGN KEY (plan_id) REFERENCES orchestration_plans(id) ON DELETE CASCADE",
     {},
     kSubtaskKeys},
    {"session_events", kSessionEventColumns,
     "FOREIGN KEY (session_id) REFERENCES runtime_sessions(id) ON DELETE CASCADE", kSessionEventIndexes,
     kSessionEventKeys},
};

constexpr std::string_view kRebuildSuffix = "_cascade_rebuild";

// A table that does not exist gives an empty list, not an error.
Result<std::vector<std::string>> actual_columns(Db& db, SqlName table) {
    return db.query_all<std::string>("SELECT name FROM pragma_table_info(?1)", table.view());
}

bool is_expected(CascadeRebuild const& entry, std::string_view column) {
    for (auto const& expected : entry.columns) {
        if (expected.name.view() == column) return true;
    }
    return false;
}

// One missing cascade is enough. If message_events cascades from conversations but not from
// messages, the first count is 1, the second is 0, and the answer is true.
Result<bool> needs_rebuild(Db& db, CascadeRebuild const& entry) {
    for (auto const& key : entry.cascading) {
        auto const cascading = TRY(db.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM pragma_foreign_key_list(?1) WHERE \"table\" = ?2 AND \"from\" = ?3 "
            "AND on_delete = 'CASCADE'",
            entry.table.view(), key.parent.view(), key.column.view()));
        if (cascading == 0) return true;
    }
    return false;
}

// For the log only: the names a and b give ["a", "b"], and no names give [].
std::string quoted_list(std::vector<std::string> const& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"' + names[i] + '"';
    }
    return out + "]";
}

// SQLite cannot change a foreign key in place, so the table is created anew under a temporary
// name, filled, and swapped in. The caller must hold the transaction and have foreign keys off;
// with them on, DROP TABLE first deletes the rows, and that would cascade into the child tables.
Result<void> rebuild_table(Db& db, CascadeRebuild const& entry) {
    auto const present = TRY(actual_columns(db, entry.table));
    std::string copied;
    for (auto const& expected : entry.columns) {
        // A column the old table lacks is left out of both column lists, so its copied rows take
        // the declared default: a missing row_version becomes 1, a missing cost becomes NULL.
        if (std::find(present.begin(), present.end(), expected.name.view()) == present.end()) continue;
        if (!copied.empty()) copied += ", ";
        copied += expected.name.view();
    }
    std::string definitions;
    for (auto const& expected : entry.columns) {
        // Each column ends with a comma, the last one included, because the foreign key clauses
        // follow directly. An entry with empty foreign_keys would produce invalid SQL.
        definitions += std::string(expected.name.view()) + " " + std::string(expected.declaration.view()) + ", ";
    }
    definitions += entry.foreign_keys;

    std::string const table(entry.table.view());
    std::string const temporary = table + std::string(kRebuildSuffix);
    TRY(db.execute_batch("CREATE TABLE " + temporary + " (" + definitions + ")"));
    TRY(db.execute_batch("INSERT INTO " + temporary + " (" + copied + ")\nSELECT " + copied + " FROM " + table));
    TRY(db.execute_batch("DROP TABLE " + table));
    // Child tables refer to their parent by name, so their keys find the new table as soon as it
    // carries the old name.
    TRY(db.execute_batch("ALTER TABLE " + temporary + " RENAME TO " + table));
    // Only now, because the statements name the final table and the old indexes held the same
    // names until the drop.
    for (auto const& index : entry.indexes)
        TRY(db.execute_batch(index));
    return {};
}

// Files written with foreign keys off can hold rows whose parent is gone (a conversation deleted
// without its messages); the rebuilt keys cascade, so such a row is what a delete would have taken
// along. Tables in kCascadeRebuilds order, parents before children, so one pass also takes the
// rows whose parent this pass removed. Tables left alone for their unknown columns stay untouched.
Result<void> drop_rows_without_parent(Db& db, std::vector<CascadeRebuild const*> const& skipped) {
    for (auto const& entry : kCascadeRebuilds) {
        if (std::find(skipped.begin(), skipped.end(), &entry) != skipped.end()) continue;
        std::string_view const table = entry.table.view();
        std::int64_t dropped = 0;
        for (auto const& key : entry.cascading) {
            // For plan_subtasks this deletes a row with plan_id 'p1' when orchestration_plans has
            // no id 'p1'. The NULL test is needed because NOT EXISTS is also true for a NULL key,
            // which would delete messages that merely have no conversation.
            auto statement = TRY(db.prepare(fmt::format(
                "DELETE FROM {0} WHERE {1} IS NOT NULL AND NOT EXISTS (SELECT 1 FROM {2} WHERE id = {0}.{1})", table,
                key.column.view(), key.parent.view())));
            // A row that lost both parents goes with the first key's statement, so it is counted
            // once.
            dropped += TRY(statement.execute());
        }
        if (dropped > 0) {
            db_log().warn("[Database] Dropped {} rows of {} whose parent row no longer exists", dropped, table);
        }
    }
    return {};
}

// Either all listed tables are rebuilt and cleaned or none is. A failed BEGIN returns directly,
// since there is nothing to roll back yet.
Result<void> rebuild_all(Db& db, std::vector<CascadeRebuild const*> const& rebuilds,
                         std::vector<CascadeRebuild const*> const& skipped) {
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    for (auto const* entry : rebuilds) {
        auto rebuilt = rebuild_table(db, *entry);
        if (!rebuilt) {
            (void)db.execute_batch("ROLLBACK");
            return rebuilt;
        }
    }
    if (auto dropped = drop_rows_without_parent(db, skipped); !dropped) {
        (void)db.execute_batch("ROLLBACK");
        return dropped;
    }
    auto committed = db.execute_batch("COMMIT");
    // A failed COMMIT can leave the transaction open, and the caller could not switch foreign keys
    // back on inside it.
    if (!committed) (void)db.execute_batch("ROLLBACK");
    return committed;
}

}  // namespace

// Reads the candidates into a list first and deletes afterwards, so no read is open on the table
// while it changes.
Result<std::int64_t> sweep_ownerless_outbox_rows(Db& db) {
    auto const rows = TRY(db.query_all<std::tuple<std::int64_t, std::string, std::string>>(
        "SELECT id, table_name, row_id FROM sync_outbox WHERE profile_id IS NULL"));
    std::int64_t removed = 0;
    for (auto const& [id, table, row_id] : rows) {
        auto const owner_sql = owner_profile_sql(table);
        // Without an owner query for the table, it cannot be told whether the row still exists, so
        // the entry stays.
        if (!owner_sql) continue;
        auto const owner = TRY(db.query_optional<std::optional<std::string>>(*owner_sql, row_id));
        // The outer optional tells whether the synced row exists, the inner one whether it has a
        // profile. A row that exists with a NULL profile therefore keeps its entry.
        if (owner) continue;
        removed += TRY(db.execute("DELETE FROM sync_outbox WHERE id = ?1", id));
    }
    if (removed > 0) db_log().info("[Database] Swept {} outbox rows whose owning row no longer exists", removed);
    return removed;
}

// Safe to repeat: once no message has a NULL conversation_id, it returns after the count. The
// conversation has to exist before the messages are pointed at it, or the foreign key would refuse
// the update.
Result<void> migrate_orphan_messages(Db& db, Clock const& clock) {
    auto const orphans = TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM messages WHERE conversation_id IS NULL"));
    if (orphans == 0) return {};
    std::int64_t const now = database_now_ms(clock);
    // Inserts only when the id is free, so a collecting conversation from an earlier run keeps its
    // title and times. The one reading of the clock fills both created_at and updated_at.
    TRY(db.execute(
        "INSERT INTO conversations (id, title, created_at, updated_at, is_archived) SELECT ?1, ?2, ?3, ?3, 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM conversations WHERE id = ?1)",
        kOrphanConversationId, kOrphanConversationTitle, now));
    // Fills in an owner only where there is none. Profiles active at the same time are ordered by
    // the older created_at, and without a usable profile the owner stays NULL.
    TRY(db.execute(
        "UPDATE conversations SET profile_id = (SELECT id FROM profiles WHERE state IN ('ready', 'needs_reauth') "
        "ORDER BY last_active_at DESC, created_at ASC LIMIT 1) WHERE id = ?1 AND profile_id IS NULL",
        kOrphanConversationId));
    TRY(db.execute("UPDATE messages SET conversation_id = ?1 WHERE conversation_id IS NULL", kOrphanConversationId));
    return {};
}

// Sorts the tables first and changes them afterwards, so every table is judged in its original
// state.
Result<void> migrate_purge_cascades(Db& db) {
    std::vector<CascadeRebuild const*> rebuilds;
    std::vector<CascadeRebuild const*> skipped;
    for (auto const& entry : kCascadeRebuilds) {
        if (!TRY(needs_rebuild(db, entry))) continue;
        auto const present = TRY(actual_columns(db, entry.table));
        std::vector<std::string> unexpected;
        for (auto const& column : present) {
            if (!is_expected(entry, column)) unexpected.push_back(column);
        }
        if (!unexpected.empty()) {
            // Copying would lose those columns' data; leave the table for a human to look at.
            db_log().error("[Database] Not rebuilding {} for ON DELETE CASCADE: unexpected columns {}",
                           entry.table.view(), quoted_list(unexpected));
            // Remembered so that the orphan clean-up leaves this table's rows alone when other
            // tables are rebuilt.
            skipped.push_back(&entry);
            continue;
        }
        rebuilds.push_back(&entry);
    }
    if (rebuilds.empty()) return {};

    // The pragma is a no-op inside a transaction, so it is switched around it, never inside.
    TRY(db.execute_batch("PRAGMA foreign_keys=OFF"));
    // Both results are kept rather than passed through TRY, so that foreign keys are switched on
    // again after a failed rebuild as well. If both fail, the rebuild's error is the one returned.
    auto const rebuilt = rebuild_all(db, rebuilds, skipped);
    auto const restored = db.execute_batch("PRAGMA foreign_keys=ON");
    if (!rebuilt) return rebuilt;
    if (!restored) return restored;

    std::string names;
    for (auto const* entry : rebuilds) {
        if (!names.empty()) names += ", ";
        names += entry->table.view();
    }
    db_log().info("[Database] Rebuilt {} for ON DELETE CASCADE: {}", rebuilds.size() == 1 ? "table" : "tables", names);
    return {};
}

Result<void> run_legacy_data_migrations(Db& db) {
    auto const level = TRY(db.query_one<std::int64_t>("PRAGMA user_version"));
    if (level >= kLegacyDataLevel) return {};
    auto const started = std::chrono::steady_clock::now();
    auto migrate = [&]() -> Result<void> {
        // The updates and the new user_version belong to one savepoint. SQLite keeps user_version
        // in the database file under transaction control, so the level cannot be raised without
        // the data changes.
        auto savepoint = TRY(Savepoint::begin(db, "legacy_data_migrations"));
        // A 0 counts as missing, like NULL. Rows with a real updated_at keep it.
        TRY(db.execute_batch("UPDATE messages SET updated_at = timestamp WHERE updated_at IS NULL OR updated_at = 0"));
        // instr, not LIKE: the '_' of worker_type would be a LIKE wildcard.
        TRY(db.execute_batch(
            "UPDATE messages SET metadata = replace(metadata, '\"worker_type\":\"acp_agent\"', "
            "'\"worker_type\":\"local_agent\"') WHERE instr(metadata, '\"worker_type\":\"acp_agent\"') > 0"));
        TRY(db.execute_batch("UPDATE eval_signals SET worker_type = 'local_agent' WHERE worker_type = 'acp_agent'"));
        TRY(db.execute_batch("UPDATE plan_subtasks SET worker_type = 'local_agent' WHERE worker_type = 'acp_agent'"));
        static_assert(kLegacyDataLevel == 1, "keep the pragma text in step with the constant");
        TRY(db.execute_batch("PRAGMA user_version = 1"));
        return savepoint.commit();
    };
    auto migrated = migrate();
    if (!migrated) {
        // Reported as success on purpose: user_version is still below the level, so the next run
        // starts the same fixes again.
        db_log().warn("[Database] legacy data migrations v{} failed and will retry next launch: {}", kLegacyDataLevel,
                      migrated.error().message);
        return {};
    }
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    db_log().info("[Database] legacy data migrations v{} completed in {} ms", kLegacyDataLevel, elapsed);
    return {};
}

// The LEFT JOIN keeps conversations without a runtime row, for which r.provider is NULL and
// COALESCE moves on. An agent thread with agent_type 'claude-code' and no runtime row therefore
// answers 'claude-code', whatever its selected_provider says.
Result<std::optional<std::string>> resolve_conversation_provider(Db& db, std::string_view conversation_id) {
    // A NULL candidate answers nothing rather than failing the read: the caller is storing a
    // final reply and must not lose it over a missing provider.
    auto const found = TRY(db.query_optional<std::optional<std::string>>(
        "SELECT COALESCE(r.provider, CASE WHEN c.kind = 'agent' THEN c.agent_type ELSE c.selected_provider END) "
        "FROM conversations c LEFT JOIN provider_session_runtime r ON r.thread_id = c.id WHERE c.id = ?1",
        conversation_id));
    // No such conversation; a NULL provider takes the return below and looks the same to the
    // caller.
    if (!found) return std::optional<std::string>{};
    return *found;
}

// Each message is stamped, written and queued in turn, so a failure midway leaves the earlier ones
// changed unless the caller holds a transaction.
Result<void> stamp_existing_privileged_messages(Db& db, std::string_view conversation_id, Clock const& clock) {
    auto const rows = TRY(db.query_all<std::tuple<std::string, std::optional<std::string>>>(
        "SELECT id, metadata FROM messages WHERE conversation_id = ?1 AND deleted_at IS NULL", conversation_id));
    for (auto const& [id, metadata] : rows) {
        auto const stamped = TRY(stamp_privileged_message_metadata(db, conversation_id, metadata));
        // Unchanged messages are neither written nor queued, which keeps them from being synced
        // again for nothing.
        if (stamped == metadata) continue;
        TRY(db.execute("UPDATE messages SET metadata = ?1 WHERE id = ?2", stamped, id));
        TRY(mark_sync_upsert(db, kSyncTableMessages, id, clock));
    }
    return {};
}

}  // namespace tavro::database
