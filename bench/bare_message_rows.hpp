#pragma once
// The rows one message save writes, as bare statements in one transaction: the message, its
// "message_persisted" event, their two outbox entries and, when the conversation is at its cap,
// the oldest message and its events gone with their tombstones. The caller names that oldest
// message (it knows the order it wrote them in), so nothing is looked up: this is the floor a
// save is read against, the same rows without the writer's layers. The event gets a random UUID
// as the writer's does: its entries land on random pages of the event and outbox keys, which a
// key in message order would not.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::bench {

inline void bare_must(Result<std::int64_t> result) {
    if (!result) throw std::runtime_error(result.error().message);
}
inline void bare_must(Result<void> result) {
    if (!result) throw std::runtime_error(result.error().message);
}

inline void write_bare_message_rows(database::Db& db, database::PersistedMessage const& message, std::string_view owner,
                                    std::optional<std::string> const& oldest) {
    constexpr std::string_view kQueue =
        " ON CONFLICT(table_name, row_id) DO UPDATE SET op = excluded.op, enqueued_at = excluded.enqueued_at";
    std::string const event_id = new_uuid_v4_string();
    bare_must(db.execute_batch("BEGIN IMMEDIATE"));
    bare_must(
        db.execute("INSERT INTO messages (id, conversation_id, role, content, model, timestamp, metadata, provider, "
                   "row_version, updated_at, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?6, NULL)",
                   message.id, message.conversation_id, message.role, message.content, message.model, message.timestamp,
                   message.metadata, message.provider));
    bare_must(
        db.execute("INSERT INTO message_events (id, conversation_id, message_id, event_type, status, metadata, "
                   "created_at, row_version, deleted_at, updated_at) "
                   "VALUES (?1, ?2, ?3, 'message_persisted', 'completed', ?4, ?5, 1, NULL, ?5)",
                   event_id, message.conversation_id, message.id, message.metadata, message.timestamp));
    bare_must(
        db.execute(std::string("INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) "
                               "VALUES ('messages', ?1, ?3, 'upsert', ?4), ('message_events', ?2, ?3, 'upsert', ?4)") +
                       std::string(kQueue),
                   message.id, event_id, owner, message.timestamp));
    if (oldest) {
        bare_must(db.execute(std::string("INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) "
                                         "SELECT 'message_events', id, ?2, 'tombstone', ?3 FROM message_events "
                                         "WHERE message_id = ?1 ORDER BY created_at, id") +
                                 std::string(kQueue),
                             *oldest, owner, message.timestamp));
        bare_must(db.execute(std::string("INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) "
                                         "VALUES ('messages', ?1, ?2, 'tombstone', ?3)") +
                                 std::string(kQueue),
                             *oldest, owner, message.timestamp));
        bare_must(db.execute("DELETE FROM message_events WHERE message_id = ?1", *oldest));
        bare_must(db.execute("DELETE FROM messages WHERE id = ?1", *oldest));
    }
    bare_must(db.execute_batch("COMMIT"));
}

}  // namespace tavro::bench
