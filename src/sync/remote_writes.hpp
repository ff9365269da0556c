#pragma once
// The remote write of one row: an insert that becomes an update guarded by row_version (drafts by
// updated_at) when the row exists, and the tombstones that blank a deleted row and its dependants.
// A message, event or draft of a conversation that carries a deletion time writes nothing: another
// device deleted it, and the deletion wins over what this one wrote meanwhile. Each write is one
// statement; how many rows it changed is not looked at. Blocking.
#include <cstdint>
#include <expected>
#include <string_view>

#include "sync/remote_client.hpp"
#include "sync/row_records.hpp"

namespace tavro::sync {

// The two upserts of a conversation and a message (their parameters in column order), named for the
// push benchmark's bare baseline.
inline constexpr std::string_view kConversationUpsert =
    "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, archived_at, deleted_at, payload, "
    "row_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) ON CONFLICT(id) DO UPDATE SET title = excluded.title, "
    "updated_at = excluded.updated_at, archived_at = excluded.archived_at, deleted_at = excluded.deleted_at, "
    "payload = excluded.payload, row_version = excluded.row_version "
    "WHERE excluded.row_version >= tavro_desktop.conversations.row_version "
    "AND tavro_desktop.conversations.deleted_at IS NULL";

inline constexpr std::string_view kMessageUpsert =
    "INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, created_at, updated_at, deleted_at, "
    "payload, row_version) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 "
    "WHERE NOT EXISTS (SELECT 1 FROM tavro_desktop.conversations WHERE id = $2 AND deleted_at IS NOT NULL) "
    "ON CONFLICT(id) DO UPDATE SET "
    "conversation_id = excluded.conversation_id, seq = excluded.seq, role = excluded.role, content = excluded.content, "
    "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, payload = excluded.payload, "
    "row_version = excluded.row_version WHERE excluded.row_version >= tavro_desktop.messages.row_version "
    "AND tavro_desktop.messages.deleted_at IS NULL";

std::expected<void, PushError> push_conversation(RemoteClient& client, ConversationRow row);
std::expected<void, PushError> push_message(RemoteClient& client, MessageRow row);
std::expected<void, PushError> push_message_event(RemoteClient& client, MessageEventRow row);
std::expected<void, PushError> push_thread_draft(RemoteClient& client, ThreadDraftRow row);
std::expected<void, PushError> push_meeting(RemoteClient& client, MeetingRow row);
std::expected<void, PushError> push_transcript_segment(RemoteClient& client, TranscriptSegmentRow row);
std::expected<void, PushError> push_meeting_speaker_assignment(RemoteClient& client, MeetingSpeakerAssignmentRow row);

// One row's blanking: payload {}, deleted_at = `deleted_at`, row_version + 1 and the table's own
// blanked columns. "unsupported history-sync tombstone table: {}" (rejected) for another name.
std::expected<void, PushError> update_tombstone_row(RemoteClient& client, std::string_view table,
                                                    std::string_view row_id, std::int64_t deleted_at);

// The whole tombstone of an outbox entry of `table`: the row, its dependants, the draft delete.
// Nothing runs for a table without one. The first failing statement stops it.
std::expected<void, PushError> push_tombstone(RemoteClient& client, std::string_view table, std::string_view row_id,
                                              std::int64_t deleted_at);

}  // namespace tavro::sync
