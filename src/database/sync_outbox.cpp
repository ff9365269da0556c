#include "database/sync_outbox.hpp"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/logging.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "database/db_log.hpp"

namespace tavro::database {

namespace {

log::Logger& history_sync_log() {
    static auto& logger = log::get("history_sync");
    return logger;
}

struct SyncTable {
    std::string_view name;
    std::string_view raise_sql;  // ?1 row id, ?2 now (not bound for meetings)
    std::string_view owner_sql;  // ?1 row id
};

constexpr std::string_view kOwnerOfConversation = "SELECT profile_id FROM conversations WHERE id = ?1";
constexpr std::string_view kRaiseConversation =
    "UPDATE conversations SET row_version = COALESCE(row_version, 1) + 1, updated_at = ?2, deleted_at = NULL "
    "WHERE id = ?1";

// Owner lookups are LEFT JOINs: a row whose parent is gone still exists (owner NULL), and only a
// missing row itself answers no row.
constexpr SyncTable kSyncTables[] = {
    {kSyncTableConversations, kRaiseConversation, kOwnerOfConversation},
    {kSyncTableThreadDrafts, kRaiseConversation, kOwnerOfConversation},
    {kSyncTableMessages,
     "UPDATE messages SET row_version = COALESCE(row_version, 1) + 1, updated_at = ?2, deleted_at = NULL WHERE id = ?1",
     "SELECT c.profile_id FROM messages m LEFT JOIN conversations c ON c.id = m.conversation_id WHERE m.id = ?1"},
    {kSyncTableMessageEvents,
     "UPDATE message_events SET row_version = COALESCE(row_version, 1) + 1, updated_at = ?2, deleted_at = NULL "
     "WHERE id = ?1",
     "SELECT c.profile_id FROM message_events e LEFT JOIN conversations c ON c.id = e.conversation_id "
     "WHERE e.id = ?1"},
    {kSyncTableMeetings,
     "UPDATE meetings SET row_version = COALESCE(row_version, 1) + 1, deleted_at = NULL WHERE id = ?1",
     "SELECT profile_id FROM meetings WHERE id = ?1"},
    {kSyncTableTranscriptSegments,
     "UPDATE transcript_segments SET row_version = COALESCE(row_version, 1) + 1, updated_at = ?2, deleted_at = NULL "
     "WHERE id = ?1",
     "SELECT mt.profile_id FROM transcript_segments s LEFT JOIN meetings mt ON mt.id = s.meeting_id WHERE s.id = ?1"},
    {kSyncTableSpeakerAssignments,
     "UPDATE meeting_speaker_assignments SET row_version = COALESCE(row_version, 1) + 1, updated_at = ?2, "
     "deleted_at = NULL WHERE id = ?1",
     "SELECT mt.profile_id FROM meeting_speaker_assignments a LEFT JOIN meetings mt ON mt.id = a.meeting_id "
     "WHERE a.id = ?1"},
};

SyncTable const* find_sync_table(std::string_view name) {
    for (auto const& table : kSyncTables) {
        if (table.name == name) return &table;
    }
    return nullptr;
}

Error unknown_sync_table(std::string_view name) {
    return Error{"unknown sync table: " + std::string(name), ErrorKind::InvalidInput, std::nullopt};
}

constexpr std::string_view kUpsertMessage = R"sql(
INSERT INTO messages (id, conversation_id, role, content, model, timestamp, metadata, provider,
                      row_version, updated_at, deleted_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?6, NULL)
ON CONFLICT(id) DO UPDATE SET
    conversation_id = excluded.conversation_id,
    role = excluded.role,
    content = excluded.content,
    model = excluded.model,
    timestamp = excluded.timestamp,
    metadata = excluded.metadata,
    provider = excluded.provider,
    row_version = COALESCE(messages.row_version, 1) + 1,
    updated_at = excluded.timestamp,
    deleted_at = NULL
)sql";

constexpr std::string_view kInsertPersistedEvent = R"sql(
INSERT INTO message_events (id, conversation_id, message_id, event_type, status, metadata, created_at,
                            row_version, deleted_at, updated_at)
VALUES (?1, ?2, ?3, 'message_persisted', 'completed', ?4, ?5, 1, NULL, ?5)
)sql";

// The metadata to store: see stamp_privileged_message_metadata.
Result<std::optional<std::string>> stamp_metadata(bool privileged, std::optional<std::string> const& metadata) {
    if (!privileged) return metadata;
    nlohmann::json stamped = nlohmann::json::object();
    if (metadata) {
        auto parsed = nlohmann::json::parse(*metadata, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) {
            stamped["legacy_metadata_raw"] = *metadata;
        } else if (parsed.is_object()) {
            stamped = std::move(parsed);
        } else {
            stamped["legacy_metadata"] = std::move(parsed);
        }
    }
    stamped[std::string(kPrivilegedMatterStampKey)] = kPrivilegedMatterStamp;
    try {
        // nlohmann's objects are ordered maps, so the keys come out sorted at every level.
        return std::optional<std::string>(stamped.dump());
    } catch (nlohmann::json::exception const& error) {
        return fail(ErrorKind::InvalidInput, std::string("could not write message metadata: ") + error.what());
    }
}

// One outbox row for a row whose owner is already known (the owner lookup is what
// enqueue_sync_outbox adds to this). Every enqueue, here and below, takes a parked entry out of
// the parked state: the new change is a fresh chance for the row, and a deletion merged into a
// parked entry would otherwise never reach the remote copy. last_error stays until the next push
// answers.
constexpr std::string_view kEnqueueWithOwner =
    "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(table_name, row_id) DO UPDATE SET "
    "profile_id = COALESCE(excluded.profile_id, sync_outbox.profile_id), "
    "op = excluded.op, enqueued_at = excluded.enqueued_at, conflict = 0, attempts = 0";

// The message's and its event's upserts together, in that order.
constexpr std::string_view kEnqueueMessageAndEvent =
    "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
    "(?1, ?2, ?5, ?6, ?7), (?3, ?4, ?5, ?6, ?8) "
    "ON CONFLICT(table_name, row_id) DO UPDATE SET "
    "profile_id = COALESCE(excluded.profile_id, sync_outbox.profile_id), "
    "op = excluded.op, enqueued_at = excluded.enqueued_at, conflict = 0, attempts = 0";

// The victims are chosen once, in a full order (ties by id): evaluated twice, equal timestamps
// could pick other rows and tombstone one message while deleting another. The oldest
// (count - 1,000) by that order are exactly those outside the newest 1,000.
constexpr std::string_view kSelectCapVictims =
    "SELECT id FROM messages WHERE conversation_id = ?1 ORDER BY timestamp ASC, id ASC LIMIT ?2";

// A victim's events with their owners, as enqueue_sync_outbox would look them up.
constexpr std::string_view kSelectEventsWithOwner =
    "SELECT e.id, c.profile_id FROM message_events e LEFT JOIN conversations c ON c.id = e.conversation_id "
    "WHERE e.message_id = ?1 ORDER BY e.created_at, e.id";

// A running count of each conversation's messages, so that the cap does not count 1,000 rows on
// every save. It lives in this connection's temp schema, where no other connection and no file
// sees it, and its triggers keep it in step with every change this connection makes to
// `messages`, foreign-key cascades included. A count is trusted only while the file holds what it
// was counted on: no other connection has committed since (data_version) and the schema is the
// same (schema_version, which also catches a rebuilt table that took the triggers with it). A
// write whose effect a trigger cannot see, a row replaced on conflict (an upsert included), drops
// the counts it touches, and the next save counts again. All of it rolls back with the transaction.
constexpr std::string_view kCreateMessageCounts = R"sql(
CREATE TEMP TABLE IF NOT EXISTS message_cap_counts (
    conversation_id TEXT PRIMARY KEY,
    n INTEGER NOT NULL,
    data_version INTEGER NOT NULL,
    schema_version INTEGER NOT NULL
);
CREATE TEMP TRIGGER IF NOT EXISTS message_cap_counts_replace BEFORE INSERT ON main.messages
WHEN EXISTS (SELECT 1 FROM main.messages WHERE id = NEW.id)
BEGIN
    DELETE FROM message_cap_counts WHERE conversation_id = NEW.conversation_id
        OR conversation_id = (SELECT conversation_id FROM main.messages WHERE id = NEW.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS message_cap_counts_rekey BEFORE UPDATE OF id ON main.messages
WHEN NEW.id IS NOT OLD.id AND EXISTS (SELECT 1 FROM main.messages WHERE id = NEW.id)
BEGIN
    DELETE FROM message_cap_counts
    WHERE conversation_id = (SELECT conversation_id FROM main.messages WHERE id = NEW.id);
END;
CREATE TEMP TRIGGER IF NOT EXISTS message_cap_counts_insert AFTER INSERT ON main.messages
BEGIN
    UPDATE message_cap_counts SET n = n + 1 WHERE conversation_id = NEW.conversation_id;
END;
CREATE TEMP TRIGGER IF NOT EXISTS message_cap_counts_delete AFTER DELETE ON main.messages
BEGIN
    UPDATE message_cap_counts SET n = n - 1 WHERE conversation_id = OLD.conversation_id;
END;
CREATE TEMP TRIGGER IF NOT EXISTS message_cap_counts_move AFTER UPDATE OF conversation_id ON main.messages
WHEN OLD.conversation_id IS NOT NEW.conversation_id
BEGIN
    UPDATE message_cap_counts SET n = n - 1 WHERE conversation_id = OLD.conversation_id;
    UPDATE message_cap_counts SET n = n + 1 WHERE conversation_id = NEW.conversation_id;
END;
)sql";

constexpr std::string_view kSelectKnownCount =
    "SELECT n FROM temp.message_cap_counts WHERE conversation_id = ?1 "
    "AND data_version = (SELECT data_version FROM main.pragma_data_version) "
    "AND schema_version = (SELECT schema_version FROM main.pragma_schema_version)";

constexpr std::string_view kStoreCount =
    "INSERT INTO temp.message_cap_counts (conversation_id, n, data_version, schema_version) "
    "VALUES (?1, ?2, (SELECT data_version FROM main.pragma_data_version), "
    "(SELECT schema_version FROM main.pragma_schema_version)) "
    "ON CONFLICT(conversation_id) DO UPDATE SET n = excluded.n, data_version = excluded.data_version, "
    "schema_version = excluded.schema_version";

// The conversation's messages, the one just stored included.
Result<int> count_messages(Db& db, std::string_view conversation_id) {
    // A lookup that fails is a count not kept yet: the temp table is made by the first count, and
    // goes when a transaction that made it rolls back.
    if (auto lookup = db.prepare_cached(kSelectKnownCount)) {
        if (auto known = lookup->query_optional<int>(conversation_id); known && *known) return **known;
    }
    TRY(db.execute_batch(kCreateMessageCounts));
    auto const count =
        TRY(db.query_one<int>("SELECT COUNT(*) FROM messages WHERE conversation_id = ?1", conversation_id));
    TRY(db.execute(kStoreCount, conversation_id, count));
    return count;
}

// The ids it removes are added to `pruned` (when given): their index rows must follow them out.
Result<void> prune_to_cap(Db& db, std::string_view conversation_id, std::optional<std::string> const& owner,
                          Clock const& clock, std::vector<std::string>* pruned) {
    auto const count = TRY(count_messages(db, conversation_id));
    if (count <= kMessageCap) return {};
    auto const victims = TRY(db.query_all<std::string>(kSelectCapVictims, conversation_id, count - kMessageCap));
    auto events_of = TRY(db.prepare_cached(kSelectEventsWithOwner));
    // Tombstones first, while the rows still exist. A victim lies in this conversation, so its
    // owner is the conversation's.
    for (auto const& message_id : victims) {
        auto const events = TRY(events_of.query_all<std::tuple<std::string, std::optional<std::string>>>(message_id));
        for (auto const& [event_id, event_owner] : events) {
            TRY(db.execute(kEnqueueWithOwner, kSyncTableMessageEvents, event_id, event_owner, kSyncTombstone,
                           database_now_ms(clock)));
        }
        TRY(db.execute(kEnqueueWithOwner, kSyncTableMessages, message_id, owner, kSyncTombstone,
                       database_now_ms(clock)));
    }
    for (auto const& message_id : victims) {
        TRY(db.execute("DELETE FROM message_events WHERE message_id = ?1", message_id));
    }
    for (auto const& message_id : victims) {
        TRY(db.execute("DELETE FROM messages WHERE id = ?1", message_id));
    }
    if (pruned != nullptr) pruned->insert(pruned->end(), victims.begin(), victims.end());
    return {};
}

// Whether the conversation is privileged, and its owner: the owner the outbox records for the
// message and its event, which both point at it (NULL when the conversation is missing).
using ConversationFacts = std::tuple<int, std::optional<std::string>>;

Result<void> save_in_savepoint(Db& db, PersistedMessage const& message, Clock const& clock,
                               std::vector<std::string>* pruned) {
    auto const facts = TRY(db.query_optional<ConversationFacts>(
        "SELECT privileged, profile_id FROM conversations WHERE id = ?1", message.conversation_id));
    bool const privileged = facts && std::get<0>(*facts) != 0;
    std::optional<std::string> const owner = facts ? std::get<1>(*facts) : std::nullopt;
    auto const metadata = TRY(stamp_metadata(privileged, message.metadata));
    auto const stored = db.execute(kUpsertMessage, message.id, message.conversation_id, message.role, message.content,
                                   message.model, message.timestamp, metadata, message.provider);
    if (!stored) {
        db_log().error("[Database] Failed to persist message {} for conversation {}: {}", message.id,
                       message.conversation_id, stored.error().message);
        return fail(stored.error());
    }
    db_log().debug("[Database] Persisted message {} for conversation {}", message.id, message.conversation_id);

    std::string const event_id = new_uuid_v4_string();
    TRY(db.execute(kInsertPersistedEvent, event_id, message.conversation_id, message.id, metadata, message.timestamp));
    std::int64_t const message_queued_at = database_now_ms(clock);
    std::int64_t const event_queued_at = database_now_ms(clock);
    TRY(db.execute(kEnqueueMessageAndEvent, kSyncTableMessages, message.id, kSyncTableMessageEvents, event_id, owner,
                   kSyncUpsert, message_queued_at, event_queued_at));
    return prune_to_cap(db, message.conversation_id, owner, clock, pruned);
}

}  // namespace

std::optional<std::string_view> owner_profile_sql(std::string_view table) {
    auto const* found = find_sync_table(table);
    if (found == nullptr) return std::nullopt;
    return found->owner_sql;
}

Result<void> mark_sync_upsert(Db& db, std::string_view table, std::string_view row_id, Clock const& clock) {
    std::int64_t const now = database_now_ms(clock);
    auto const* found = find_sync_table(table);
    if (found == nullptr) return fail(unknown_sync_table(table));
    std::int64_t changed = 0;
    if (found->name == kSyncTableMeetings) {
        changed = TRY(db.execute(found->raise_sql, row_id));
    } else {
        changed = TRY(db.execute(found->raise_sql, row_id, now));
    }
    if (changed == 0) return {};
    return enqueue_sync_outbox(db, table, row_id, kSyncUpsert, clock);
}

Result<void> enqueue_sync_outbox(Db& db, std::string_view table, std::string_view row_id, std::string_view op,
                                 Clock const& clock) {
    auto const* found = find_sync_table(table);
    if (found == nullptr) return fail(unknown_sync_table(table));
    if (op != kSyncUpsert && op != kSyncTombstone) {
        return fail(ErrorKind::InvalidInput, "unknown sync operation: " + std::string(op));
    }
    auto const owner = TRY(db.query_optional<std::optional<std::string>>(found->owner_sql, row_id));
    if (!owner) {
        db_log().warn("[Database] Skipped sync outbox {} for missing {} row {}", op, table, row_id);
        return {};
    }
    TRY(db.execute(
        "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(table_name, row_id) DO UPDATE SET "
        "profile_id = COALESCE(excluded.profile_id, sync_outbox.profile_id), "
        "op = excluded.op, enqueued_at = excluded.enqueued_at, conflict = 0, attempts = 0",
        table, row_id, *owner, op, database_now_ms(clock)));
    return {};
}

Result<std::optional<std::string>> stamp_privileged_message_metadata(Db& db, std::string_view conversation_id,
                                                                     std::optional<std::string> const& metadata) {
    auto const privileged =
        TRY(db.query_optional<int>("SELECT privileged FROM conversations WHERE id = ?1", conversation_id));
    return stamp_metadata(privileged && *privileged != 0, metadata);
}

Result<void> save_message_record(Db& db, PersistedMessage const& message, Clock const& clock,
                                 std::vector<std::string>* pruned) {
    std::vector<std::string> removed;
    auto savepoint = TRY(Savepoint::begin(db, "save_message_record"));
    TRY(save_in_savepoint(db, message, clock, &removed));
    TRY(savepoint.commit());
    if (pruned != nullptr) pruned->insert(pruned->end(), removed.begin(), removed.end());
    return {};
}

Result<std::int64_t> requeue_transport_parked_outbox_rows(Db& db) {
    auto const count = TRY(
        db.execute("UPDATE sync_outbox SET conflict = 0, attempts = 0 WHERE conflict = 1 AND "
                   "(last_error LIKE 'connection closed%' OR last_error LIKE 'error communicating with the server%')"));
    if (count > 0) history_sync_log().info("[HistorySync] requeued {} outbox rows parked by transport failures", count);
    return count;
}

Result<std::int64_t> requeue_recoverable_rejected_outbox_rows(Db& db) {
    auto const count =
        TRY(db.execute("UPDATE sync_outbox SET conflict = 0, attempts = 0 WHERE conflict = 1 AND ("
                       "last_error = 'db error' "
                       "OR last_error LIKE 'ERROR 23505: %\"messages_conversation_id_seq_key\"%' "
                       "OR last_error LIKE 'ERROR 23503: %\"message_events_message_id_fkey\"%' "
                       "OR last_error LIKE 'history sync payload is too large:%')"));
    if (count > 0)
        history_sync_log().info("[HistorySync] requeued {} outbox rows whose rejection is now recoverable", count);
    return count;
}

}  // namespace tavro::database
