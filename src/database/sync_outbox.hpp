#pragma once
// Row versions, the history-sync outbox and the one writer of chat messages. Every writer of a
// synced row, in any subsystem, records the change through these helpers.
//
// All take an open connection (the shared one inside DbPool::with_connection, or one from
// init_db) and run on the caller's thread. mark_sync_upsert and enqueue_sync_outbox open no
// transaction: a caller that needs several writes to land together opens one (BEGIN IMMEDIATE)
// and calls them inside it. save_message_record is all-or-nothing on its own (see below).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::database {

inline constexpr std::string_view kSyncTableConversations = "conversations";
inline constexpr std::string_view kSyncTableThreadDrafts = "thread_drafts";  // the draft column of a conversation
inline constexpr std::string_view kSyncTableMessages = "messages";
inline constexpr std::string_view kSyncTableMessageEvents = "message_events";
inline constexpr std::string_view kSyncTableMeetings = "meetings";
inline constexpr std::string_view kSyncTableTranscriptSegments = "transcript_segments";
inline constexpr std::string_view kSyncTableSpeakerAssignments = "meeting_speaker_assignments";
inline constexpr std::array<std::string_view, 7> kSyncTableNames = {
    kSyncTableConversations, kSyncTableThreadDrafts,       kSyncTableMessages,           kSyncTableMessageEvents,
    kSyncTableMeetings,      kSyncTableTranscriptSegments, kSyncTableSpeakerAssignments,
};

inline constexpr std::string_view kSyncUpsert = "upsert";
inline constexpr std::string_view kSyncTombstone = "tombstone";

// A conversation keeps its newest 1,000 messages.
inline constexpr int kMessageCap = 1000;
inline constexpr std::string_view kPrivilegedMatterStampKey = "privileged_matter_stamp";
inline constexpr std::string_view kPrivilegedMatterStamp =
    "Privileged & Confidential. Prepared at the Direction of Counsel.";

// Raises the row's version (NULL counts as 1), stamps updated_at (not for "meetings", whose
// writers set it themselves), clears deleted_at and queues an upsert. A missing row changes and
// queues nothing. Unknown table: "unknown sync table: {}".
Result<void> mark_sync_upsert(Db& db, std::string_view table, std::string_view row_id,
                              Clock const& clock = system_clock());

// Queues `op` ("upsert" or "tombstone") for the row with its owner profile. The last op wins and
// the entry keeps its place; a NULL owner never replaces a known one; a parked entry is queued
// again (conflict and attempts back to 0, last_error kept until the next push). For a tombstone call it before the
// delete, while the row still exists: a row that is already gone is skipped with a warning. Unknown table or op fails
// before any statement.
Result<void> enqueue_sync_outbox(Db& db, std::string_view table, std::string_view row_id, std::string_view op,
                                 Clock const& clock = system_clock());

// The owner lookup of a sync table (one parameter, the row id; one column, the owner or NULL);
// "conversations" and "thread_drafts" share one. Nothing for a name outside the seven.
std::optional<std::string_view> owner_profile_sql(std::string_view table);

// The metadata to store for a message of the conversation: unchanged unless the conversation is
// privileged, else a JSON object (sorted keys, compact) holding the stamp, with earlier metadata
// kept as the object itself, under "legacy_metadata" (other JSON) or "legacy_metadata_raw" (text
// that is not JSON). A missing conversation counts as not privileged.
Result<std::optional<std::string>> stamp_privileged_message_metadata(Db& db, std::string_view conversation_id,
                                                                     std::optional<std::string> const& metadata);

struct PersistedMessage {
    std::string id;
    std::string conversation_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::int64_t timestamp = 0;  // Unix milliseconds, given by the caller
    std::optional<std::string> metadata;
    std::optional<std::string> provider;
};

// Stores (or replaces) the message, adds its "message_persisted" event, queues both, and keeps
// the conversation at its newest 1,000 messages (newest by timestamp, ties by id), queueing
// tombstones for what it removes. All of it or none: it runs in a SAVEPOINT, which nests inside
// the caller's transaction or, without one, is an immediate transaction of its own.
// The ids the cap removed are added to `pruned` when given (once the save has committed), so
// the caller can take their search-index rows out too.
Result<void> save_message_record(Db& db, PersistedMessage const& message, Clock const& clock = system_clock(),
                                 std::vector<std::string>* pruned = nullptr);

// Start-up re-queue of outbox entries parked by transport failures, and of those whose rejection
// the push now handles; each answers how many entries it re-queued.
Result<std::int64_t> requeue_transport_parked_outbox_rows(Db& db);
Result<std::int64_t> requeue_recoverable_rejected_outbox_rows(Db& db);

}  // namespace tavro::database
