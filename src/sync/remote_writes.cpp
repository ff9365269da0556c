/*
 * Writes one row, or one deletion, to the remote PostgreSQL copy. A push function lays out its
 * row's fields in the order of the statement's $n placeholders and passes them to a shared helper
 * that reports only success or an error. Competing writes from several devices are settled inside
 * the SQL, by the WHERE clauses of the upserts, so a write that loses still returns success.
 * Deletions blank the row first and its dependants after it, in separate statements with no
 * transaction opened here. Parents have to be pushed before their children, or the foreign keys
 * reject the child.
 */
#include "sync/remote_writes.hpp"

#include <array>
#include <string>
#include <utility>

namespace tavro::sync {

namespace {

using P = PgParam;

// Drops the result on success, so a caller cannot tell an upsert that wrote its row from one whose
// WHERE clause held it back.
std::expected<void, PushError> run(RemoteClient& client, std::string_view sql, std::vector<PgParam> const& params) {
    auto done = client.execute(sql, params);
    if (!done) return std::unexpected(std::move(done).error());
    return {};
}

// Uses SELECT instead of VALUES so that a WHERE can withhold the row: under a deleted conversation
// it yields no row, and neither the insert nor the update happens. A conversation that is absent
// passes this test and fails on the foreign key instead. With version 4 stored, an incoming 3 is
// ignored, while 4 and 5 are written; equality is let through so the same push can be repeated. A
// blanked event stays blank whatever version arrives. created_at keeps its first value.
constexpr std::string_view kMessageEventUpsert =
    "INSERT INTO tavro_desktop.message_events (id, conversation_id, message_id, event_type, status, payload, "
    "created_at, updated_at, deleted_at, row_version) SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10 "
    "WHERE NOT EXISTS (SELECT 1 FROM tavro_desktop.conversations WHERE id = $2 AND deleted_at IS NOT NULL) "
    "ON CONFLICT(id) DO UPDATE SET conversation_id = excluded.conversation_id, message_id = excluded.message_id, "
    "event_type = excluded.event_type, status = excluded.status, payload = excluded.payload, "
    "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, row_version = excluded.row_version "
    "WHERE excluded.row_version >= tavro_desktop.message_events.row_version "
    "AND tavro_desktop.message_events.deleted_at IS NULL";

// The later updated_at wins and row_version is merely stored: against a stored 2000, 1500 is
// ignored and 2000 is written. Since a deleted draft leaves no row behind, the test on the
// conversation is what keeps a late push from bringing it back.
constexpr std::string_view kThreadDraftUpsert =
    "INSERT INTO tavro_desktop.thread_drafts (conversation_id, text, updated_at, row_version) "
    "SELECT $1, $2, $3, $4 "
    "WHERE NOT EXISTS (SELECT 1 FROM tavro_desktop.conversations WHERE id = $1 AND deleted_at IS NOT NULL) "
    "ON CONFLICT(conversation_id) DO UPDATE SET text = excluded.text, updated_at = excluded.updated_at, "
    "row_version = excluded.row_version WHERE excluded.updated_at >= tavro_desktop.thread_drafts.updated_at";

// started_at and created_at are missing from the update list, so they keep the values of the first
// insert. A blanked meeting refuses every later update. agent_conversation_id must be null or name
// a conversation already on the remote.
constexpr std::string_view kMeetingUpsert =
    "INSERT INTO tavro_desktop.meetings (id, title, source_app, started_at, ended_at, status, template_id, "
    "routed_skill_slug, agent_conversation_id, notes_markdown, notes_struct_json, archived_at, deleted_at, created_at, "
    "updated_at, payload, row_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, "
    "$17) ON CONFLICT(id) DO UPDATE SET title = excluded.title, source_app = excluded.source_app, "
    "ended_at = excluded.ended_at, status = excluded.status, template_id = excluded.template_id, "
    "routed_skill_slug = excluded.routed_skill_slug, agent_conversation_id = excluded.agent_conversation_id, "
    "notes_markdown = excluded.notes_markdown, notes_struct_json = excluded.notes_struct_json, "
    "archived_at = excluded.archived_at, deleted_at = excluded.deleted_at, updated_at = excluded.updated_at, "
    "payload = excluded.payload, row_version = excluded.row_version "
    "WHERE excluded.row_version >= tavro_desktop.meetings.row_version AND tavro_desktop.meetings.deleted_at IS NULL";

// The conflict target is id alone, so a clash on (meeting_id, seq) with another segment is not
// turned into an update but comes back as an error. On a row with the same id, row_version
// decides: a tombstone that raised 4 to 5 makes a late push of version 4 lose.
constexpr std::string_view kSegmentUpsert =
    "INSERT INTO tavro_desktop.transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, "
    "created_at, updated_at, deleted_at, payload, row_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "$12, $13) ON CONFLICT(id) DO UPDATE SET meeting_id = excluded.meeting_id, seq = excluded.seq, "
    "speaker = excluded.speaker, text = excluded.text, start_ms = excluded.start_ms, end_ms = excluded.end_ms, "
    "status = excluded.status, updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, "
    "payload = excluded.payload, row_version = excluded.row_version "
    "WHERE excluded.row_version >= tavro_desktop.transcript_segments.row_version";

// An update replaces every column but id and created_at, so an assignment can move to another
// meeting or segment. Nulls are copied as they are: an incoming null attendee_email clears the
// stored one.
constexpr std::string_view kAssignmentUpsert =
    "INSERT INTO tavro_desktop.meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, "
    "attendee_email, scope, segment_id, created_at, updated_at, deleted_at, payload, row_version) VALUES ($1, $2, $3, "
    "$4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON CONFLICT(id) DO UPDATE SET meeting_id = excluded.meeting_id, "
    "source = excluded.source, source_key = excluded.source_key, display_name = excluded.display_name, "
    "attendee_email = excluded.attendee_email, scope = excluded.scope, segment_id = excluded.segment_id, "
    "updated_at = excluded.updated_at, deleted_at = excluded.deleted_at, payload = excluded.payload, "
    "row_version = excluded.row_version "
    "WHERE excluded.row_version >= tavro_desktop.meeting_speaker_assignments.row_version";

// Pairs a table name with the statement that blanks one of its rows. Each statement takes the row
// id as $1 and the deletion time as $2, so one call site serves them all.
struct Tombstone {
    std::string_view table;
    std::string_view sql;
};
// The row is kept so that the deletion itself stays visible to other devices. Blanked text becomes
// '' where the column is NOT NULL and NULL where it is nullable. Adding 1 on the server puts the
// row above the version it replaced: 7 becomes 8, and a repeated push of 7 then fails the upsert's
// version test. An unknown id changes nothing and is no error. Drafts have no entry, having no
// deleted_at.
constexpr std::array<Tombstone, 6> kTombstoneRows = {{
    {"conversations",
     "UPDATE tavro_desktop.conversations SET title = '', payload = '{}'::jsonb, deleted_at = $2, "
     "row_version = row_version + 1 WHERE id = $1"},
    {"messages",
     "UPDATE tavro_desktop.messages SET content = NULL, payload = '{}'::jsonb, deleted_at = $2, "
     "row_version = row_version + 1 WHERE id = $1"},
    {"message_events",
     "UPDATE tavro_desktop.message_events SET payload = '{}'::jsonb, deleted_at = $2, "
     "row_version = row_version + 1 WHERE id = $1"},
    {"meetings",
     "UPDATE tavro_desktop.meetings SET title = '', notes_markdown = NULL, notes_struct_json = NULL, "
     "payload = '{}'::jsonb, deleted_at = $2, row_version = row_version + 1 WHERE id = $1"},
    {"transcript_segments",
     "UPDATE tavro_desktop.transcript_segments SET text = '', payload = '{}'::jsonb, deleted_at = $2, "
     "row_version = row_version + 1 WHERE id = $1"},
    {"meeting_speaker_assignments",
     "UPDATE tavro_desktop.meeting_speaker_assignments SET display_name = '', attendee_email = NULL, "
     "source_key = '', payload = '{}'::jsonb, deleted_at = $2, row_version = row_version + 1 WHERE id = $1"},
}};

// Has no filter on deleted_at, so messages deleted earlier also get the new time and another
// version step.
constexpr std::string_view kBlankConversationMessages =
    "UPDATE tavro_desktop.messages SET content = NULL, payload = '{}'::jsonb, deleted_at = $2, "
    "row_version = row_version + 1 WHERE conversation_id = $1";
constexpr std::string_view kBlankConversationEvents =
    "UPDATE tavro_desktop.message_events SET payload = '{}'::jsonb, deleted_at = $2, "
    "row_version = row_version + 1 WHERE conversation_id = $1";
// Takes only the id, as there is no row left to stamp with a time.
constexpr std::string_view kDeleteDraft = "DELETE FROM tavro_desktop.thread_drafts WHERE conversation_id = $1";
constexpr std::string_view kBlankMessageEvents =
    "UPDATE tavro_desktop.message_events SET payload = '{}'::jsonb, deleted_at = $2, "
    "row_version = row_version + 1 WHERE message_id = $1";
constexpr std::string_view kBlankMeetingSegments =
    "UPDATE tavro_desktop.transcript_segments SET text = '', payload = '{}'::jsonb, deleted_at = $2, "
    "row_version = row_version + 1 WHERE meeting_id = $1";
constexpr std::string_view kBlankMeetingAssignments =
    "UPDATE tavro_desktop.meeting_speaker_assignments SET display_name = '', attendee_email = NULL, "
    "source_key = '', payload = '{}'::jsonb, deleted_at = $2, row_version = row_version + 1 WHERE meeting_id = $1";

}  // namespace

// The row comes by value so its strings can be moved out. The list must follow $1 to $8 exactly:
// swapping two neighbours of the same type, such as created_at and updated_at, would compile and
// store the wrong values.
std::expected<void, PushError> push_conversation(RemoteClient& client, ConversationRow row) {
    return run(client, kConversationUpsert,
               {P::text(std::move(row.id)), P::text(std::move(row.title)), P::int8(row.created_at),
                P::int8(row.updated_at), P::optional_int8(row.archived_at), P::optional_int8(row.deleted_at),
                P::jsonb(std::move(row.payload)), P::int8(row.row_version)});
}

// Success does not mean the message is stored: nothing is written when its conversation is deleted
// remotely.
std::expected<void, PushError> push_message(RemoteClient& client, MessageRow row) {
    return run(client, kMessageUpsert,
               {P::text(std::move(row.id)), P::text(std::move(row.conversation_id)), P::int8(row.seq),
                P::text(std::move(row.role)), P::text(std::move(row.content)), P::int8(row.created_at),
                P::int8(row.updated_at), P::optional_int8(row.deleted_at), P::jsonb(std::move(row.payload)),
                P::int8(row.row_version)});
}

// payload is $6 here, ahead of the times, whereas in push_message it is $9, after them.
std::expected<void, PushError> push_message_event(RemoteClient& client, MessageEventRow row) {
    return run(
        client, kMessageEventUpsert,
        {P::text(std::move(row.id)), P::text(std::move(row.conversation_id)), P::text(std::move(row.message_id)),
         P::text(std::move(row.event_type)), P::text(std::move(row.status)), P::jsonb(std::move(row.payload)),
         P::int8(row.created_at), P::int8(row.updated_at), P::optional_int8(row.deleted_at), P::int8(row.row_version)});
}

std::expected<void, PushError> push_thread_draft(RemoteClient& client, ThreadDraftRow row) {
    return run(client, kThreadDraftUpsert,
               {P::text(std::move(row.conversation_id)), P::text(std::move(row.text)), P::int8(row.updated_at),
                P::int8(row.row_version)});
}

std::expected<void, PushError> push_meeting(RemoteClient& client, MeetingRow row) {
    // Built directly, not with P::jsonb as payload is, because this column is nullable. It fills
    // $11.
    PgParam notes{PgType::Jsonb, std::move(row.notes_struct_json)};
    return run(client, kMeetingUpsert,
               {P::text(std::move(row.id)), P::text(std::move(row.title)), P::optional_text(row.source_app),
                P::int8(row.started_at), P::optional_int8(row.ended_at), P::text(std::move(row.status)),
                P::optional_text(row.template_id), P::optional_text(row.routed_skill_slug),
                P::optional_text(row.agent_conversation_id), P::optional_text(row.notes_markdown), std::move(notes),
                P::optional_int8(row.archived_at), P::optional_int8(row.deleted_at), P::int8(row.created_at),
                P::int8(row.updated_at), P::jsonb(std::move(row.payload)), P::int8(row.row_version)});
}

std::expected<void, PushError> push_transcript_segment(RemoteClient& client, TranscriptSegmentRow row) {
    return run(client, kSegmentUpsert,
               {P::text(std::move(row.id)), P::text(std::move(row.meeting_id)), P::int8(row.seq),
                P::text(std::move(row.speaker)), P::text(std::move(row.text)), P::int8(row.start_ms),
                P::int8(row.end_ms), P::text(std::move(row.status)), P::int8(row.created_at), P::int8(row.updated_at),
                P::optional_int8(row.deleted_at), P::jsonb(std::move(row.payload)), P::int8(row.row_version)});
}

std::expected<void, PushError> push_meeting_speaker_assignment(RemoteClient& client, MeetingSpeakerAssignmentRow row) {
    return run(client, kAssignmentUpsert,
               {P::text(std::move(row.id)), P::text(std::move(row.meeting_id)), P::text(std::move(row.source)),
                P::text(std::move(row.source_key)), P::text(std::move(row.display_name)),
                P::optional_text(row.attendee_email), P::text(std::move(row.scope)), P::optional_text(row.segment_id),
                P::int8(row.created_at), P::int8(row.updated_at), P::optional_int8(row.deleted_at),
                P::jsonb(std::move(row.payload)), P::int8(row.row_version)});
}

// An unknown name is rejected without contacting the server. That includes thread_drafts, which
// push_tombstone handles before it gets here.
std::expected<void, PushError> update_tombstone_row(RemoteClient& client, std::string_view table,
                                                    std::string_view row_id, std::int64_t deleted_at) {
    for (auto const& tombstone : kTombstoneRows) {
        if (tombstone.table != table) continue;
        return run(client, tombstone.sql, {P::text(std::string(row_id)), P::int8(deleted_at)});
    }
    return std::unexpected(PushError::rejected("unsupported history-sync tombstone table: " + std::string(table)));
}

// The parent is blanked first: once its deleted_at is set, upserts of messages, events and drafts
// that start later are withheld, so they cannot slip in behind the blanking of the dependants.
// After a failure the earlier statements stand; calling again repeats them, which leaves the same
// blank content with versions raised once more.
std::expected<void, PushError> push_tombstone(RemoteClient& client, std::string_view table, std::string_view row_id,
                                              std::int64_t deleted_at) {
    // Copied once and not moved from, since several statements below use the same id.
    auto const id = std::string(row_id);
    // For the dependants' statements, where $1 is the parent's id, not the row's own.
    auto blank = [&](std::string_view sql) { return run(client, sql, {P::text(id), P::int8(deleted_at)}); };
    if (table == "conversations") {
        if (auto done = update_tombstone_row(client, table, id, deleted_at); !done) return done;
        if (auto done = blank(kBlankConversationMessages); !done) return done;
        if (auto done = blank(kBlankConversationEvents); !done) return done;
        return run(client, kDeleteDraft, {P::text(id)});
    }
    if (table == "messages") {
        if (auto done = update_tombstone_row(client, table, id, deleted_at); !done) return done;
        return blank(kBlankMessageEvents);
    }
    // Assignments are found by meeting_id, so those tied to a single segment are covered as well.
    if (table == "meetings") {
        if (auto done = update_tombstone_row(client, table, id, deleted_at); !done) return done;
        if (auto done = blank(kBlankMeetingSegments); !done) return done;
        return blank(kBlankMeetingAssignments);
    }
    // A real DELETE, so deleted_at goes unused.
    if (table == "thread_drafts") return run(client, kDeleteDraft, {P::text(id)});
    if (table == "message_events" || table == "transcript_segments" || table == "meeting_speaker_assignments") {
        return update_tombstone_row(client, table, id, deleted_at);
    }
    // Any other name counts as success here, whereas update_tombstone_row would reject it.
    return {};
}

}  // namespace tavro::sync
