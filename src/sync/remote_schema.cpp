/*
 * Brings the remote PostgreSQL schema into being by sending a fixed list of statements, one by
 * one, over a client connection. The constants hold the SQL and the array fixes its order: the
 * schema, then referenced tables before the tables that refer to them, then the indexes. Each
 * statement passes over work already done, so a run that stopped halfway is continued by simply
 * running the list again. An existing table is left as it stands, so a column edited in a constant
 * reaches only databases where that table has yet to be created.
 */
#include "sync/remote_schema.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "core/fault_point.hpp"
#include "sync/remote_client.hpp"

namespace tavro::sync {

namespace {

// References and the one UNIQUE are declared inline without names, so PostgreSQL gives them the
// default names ("message_events_message_id_fkey", "transcript_segments_meeting_id_seq_key") that
// rejection texts carry and the start-up re-queue matches.
constexpr std::string_view kSchema = "CREATE SCHEMA IF NOT EXISTS tavro_desktop";
// Refers to no other table, so it can come first. A null deleted_at means a live row; the upserts
// in remote_writes test exactly that. title is NOT NULL, which is why a tombstone blanks it to ''
// instead of NULL.
constexpr std::string_view kConversations = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.conversations (
    id text PRIMARY KEY,
    title text NOT NULL,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    archived_at bigint,
    deleted_at bigint,
    payload jsonb NOT NULL,
    row_version bigint NOT NULL DEFAULT 1
))sql";
// The cascade fires only on a real DELETE of the conversation. A tombstone is an UPDATE, so
// push_tombstone has to blank the messages itself. seq is not unique here: two devices may both
// add a message with seq 5 to one conversation, and both rows are kept.
constexpr std::string_view kMessages = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.messages (
    id text PRIMARY KEY,
    conversation_id text NOT NULL REFERENCES tavro_desktop.conversations(id) ON DELETE CASCADE,
    seq bigint NOT NULL,
    role text NOT NULL,
    content text,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    deleted_at bigint,
    payload jsonb NOT NULL,
    row_version bigint NOT NULL DEFAULT 1
))sql";
// Only when present: ALTER TABLE takes an exclusive lock on `messages` even when there is nothing
// to drop, and would queue behind another device's long read and block everything behind it.
constexpr std::string_view kDropLegacyConstraint = R"sql(DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_constraint
               WHERE conname = 'messages_conversation_id_seq_key'
                 AND conrelid = 'tavro_desktop.messages'::regclass) THEN
        ALTER TABLE tavro_desktop.messages DROP CONSTRAINT IF EXISTS messages_conversation_id_seq_key;
    END IF;
END
$$)sql";
// Carries conversation_id beside message_id, so a conversation's events can be blanked without a
// join through messages. Both parents must exist before an event is inserted.
constexpr std::string_view kMessageEvents = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.message_events (
    id text PRIMARY KEY,
    conversation_id text NOT NULL REFERENCES tavro_desktop.conversations(id) ON DELETE CASCADE,
    message_id text NOT NULL REFERENCES tavro_desktop.messages(id) ON DELETE CASCADE,
    event_type text NOT NULL,
    status text NOT NULL,
    payload jsonb NOT NULL,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    deleted_at bigint,
    row_version bigint NOT NULL DEFAULT 1
))sql";
// The conversation is the primary key, so there is at most one draft for each. With no deleted_at
// column, a draft cannot carry a tombstone and is removed by a real DELETE.
constexpr std::string_view kThreadDrafts = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.thread_drafts (
    conversation_id text PRIMARY KEY REFERENCES tavro_desktop.conversations(id) ON DELETE CASCADE,
    text text NOT NULL,
    updated_at bigint NOT NULL,
    row_version bigint NOT NULL DEFAULT 1
))sql";
// Dropping the linked conversation only clears agent_conversation_id; the meeting survives. The
// reference still requires conversations to be created earlier.
constexpr std::string_view kMeetings = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.meetings (
    id text PRIMARY KEY,
    title text NOT NULL,
    source_app text,
    started_at bigint NOT NULL,
    ended_at bigint,
    status text NOT NULL,
    template_id text,
    routed_skill_slug text,
    agent_conversation_id text REFERENCES tavro_desktop.conversations(id) ON DELETE SET NULL,
    notes_markdown text,
    notes_struct_json jsonb,
    archived_at bigint,
    deleted_at bigint,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    payload jsonb NOT NULL DEFAULT '{}'::jsonb,
    row_version bigint NOT NULL DEFAULT 1
))sql";
// A blanked segment keeps its meeting_id and seq, so it still occupies its place under the UNIQUE:
// while segment a holds seq 3, even deleted, inserting segment b with seq 3 in that meeting fails.
constexpr std::string_view kSegments = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.transcript_segments (
    id text PRIMARY KEY,
    meeting_id text NOT NULL REFERENCES tavro_desktop.meetings(id) ON DELETE CASCADE,
    seq bigint NOT NULL,
    speaker text NOT NULL,
    text text NOT NULL,
    start_ms bigint NOT NULL,
    end_ms bigint NOT NULL,
    status text NOT NULL,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    deleted_at bigint,
    payload jsonb NOT NULL,
    row_version bigint NOT NULL DEFAULT 1,
    UNIQUE (meeting_id, seq)
))sql";
// segment_id may be null, in which case no segment is checked. It must follow transcript_segments
// because of that reference.
constexpr std::string_view kAssignments = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.meeting_speaker_assignments (
    id text PRIMARY KEY,
    meeting_id text NOT NULL REFERENCES tavro_desktop.meetings(id) ON DELETE CASCADE,
    source text NOT NULL,
    source_key text NOT NULL,
    display_name text NOT NULL,
    attendee_email text,
    scope text NOT NULL,
    segment_id text REFERENCES tavro_desktop.transcript_segments(id) ON DELETE CASCADE,
    created_at bigint NOT NULL,
    updated_at bigint NOT NULL,
    deleted_at bigint,
    payload jsonb NOT NULL DEFAULT '{}'::jsonb,
    row_version bigint NOT NULL DEFAULT 1
))sql";
constexpr std::string_view kSyncState = R"sql(CREATE TABLE IF NOT EXISTS tavro_desktop.sync_state (
    table_name text NOT NULL,
    device_id text NOT NULL,
    last_pulled_at bigint NOT NULL,
    PRIMARY KEY (table_name, device_id)
))sql";

// The size must match the list: too few entries would leave empty views at the end that are still
// sent as statements. kDropLegacyConstraint has to follow kMessages, since the cast to regclass
// raises an error when the table does not exist. Inserting an entry in the middle renumbers the
// fault points of those after it.
constexpr std::array<std::string_view, 21> kStatements = {
    kSchema,
    kConversations,
    kMessages,
    kDropLegacyConstraint,
    kMessageEvents,
    kThreadDrafts,
    kMeetings,
    kSegments,
    kAssignments,
    kSyncState,
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_messages_conversation ON tavro_desktop.messages (conversation_id, "
    "seq)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_message_events_message ON tavro_desktop.message_events (message_id, "
    "created_at)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_segments_meeting ON tavro_desktop.transcript_segments (meeting_id, "
    "seq)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_speaker_assignments_meeting ON "
    "tavro_desktop.meeting_speaker_assignments (meeting_id)",
    // A later pull reads each table above its cursor: without these every run scans every table whole.
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_conversations_row_version ON tavro_desktop.conversations "
    "(row_version)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_messages_row_version ON tavro_desktop.messages (row_version)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_message_events_row_version ON tavro_desktop.message_events "
    "(row_version)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_thread_drafts_row_version ON tavro_desktop.thread_drafts "
    "(row_version)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_meetings_row_version ON tavro_desktop.meetings (row_version)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_segments_row_version ON tavro_desktop.transcript_segments "
    "(row_version)",
    "CREATE INDEX IF NOT EXISTS idx_tavro_desktop_speaker_assignments_row_version ON "
    "tavro_desktop.meeting_speaker_assignments (row_version)",
};

}  // namespace

// Stops at the first failure and keeps no record of progress. If step 5 fails, steps 1 to 4 stay
// applied, and the next call passes through them again without effect. The wipe calls it straight
// after dropping the schema, when everything is built anew.
Result<void> ensure_remote_schema(RemoteClient& client) {
    int step = 0;
    for (auto const statement : kStatements) {
        ++step;
        // Checked before the statement is sent, with names running from step1 to step21: a fault
        // injected at step4 leaves three statements applied and the fourth unsent.
        if (auto injected = fault_point(fmt::format("sync.schema.step{}", step)); !injected) {
            return fail(fmt::format("failed to apply history sync schema: {}", injected.error().message));
        }
        // The server's own text goes into the message, under the Database kind.
        if (auto done = client.execute(statement); !done) {
            return fail(ErrorKind::Database, fmt::format("failed to apply history sync schema: {}", done.error().text));
        }
    }
    return {};
}

}  // namespace tavro::sync
