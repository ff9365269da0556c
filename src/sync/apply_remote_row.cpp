/*
 * Turns one row of a remote result into writes on the local SQLite database. apply_remote_row_on
 * chooses the path by table name: a thread draft updates its conversation, a row with deleted_at
 * set goes to delete_local, a row held back by a queued local deletion is skipped, and the rest go
 * to the apply function of their table. Those functions read columns through RemoteRow, take
 * further fields from the JSON payload, and bind them by position to a statement from
 * pulled_row_upsert, whose version check decides whether an existing row changes. Conversations
 * and meetings without a profile are then given the caller's.
 */
#include "sync/apply_remote_row.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "erasure/pending_cleanups.hpp"
#include "sync/remote_client.hpp"
#include "sync/row_records.hpp"

namespace tavro::sync {

namespace {

using database::Db;
using Json = nlohmann::json;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// Typed reads of one remote row; a NULL where the column may not hold one is a conversion error.
class RemoteRow {
public:
    RemoteRow(PgRows const& rows, std::size_t row) : m_rows(rows), m_row(row) {}

    Result<OptText> opt_text(std::string_view column) const { return m_rows.text(m_row, column); }
    Result<std::string> text(std::string_view column) const {
        auto value = TRY(m_rows.text(m_row, column));
        if (!value)
            return fail(ErrorKind::Database, fmt::format("cannot convert NULL of column \"{}\" to text", column));
        return std::move(*value);
    }
    Result<OptInt> opt_int(std::string_view column) const { return m_rows.int8(m_row, column); }
    Result<std::int64_t> int8(std::string_view column) const {
        auto value = TRY(m_rows.int8(m_row, column));
        if (!value)
            return fail(ErrorKind::Database, fmt::format("cannot convert NULL of column \"{}\" to bigint", column));
        return *value;
    }
    // NULL and JSON null both give null; the payload's members are read from here.
    Result<Json> json(std::string_view column) const {
        auto value = TRY(m_rows.json(m_row, column));
        return parse_json_opt(value);
    }

private:
    // Borrowed, not copied: the rows must outlive this reader, which apply_remote_row_on creates
    // for the length of one call.
    PgRows const& m_rows;
    std::size_t m_row;
};

OptText member_text(Json const& payload, std::string_view member) { return value_opt_str(payload, member); }

// For members that may hold any JSON value, not just a string. A payload that is not an object
// gives null, and an absent member is handed on as a null pointer, so neither case is an error.
OptText member_value_text(Json const& payload, std::string_view member) {
    if (!payload.is_object()) return std::nullopt;
    auto const found = payload.find(std::string(member));
    return value_to_string_opt(found == payload.end() ? nullptr : &*found);
}

// The upsert of one pulled row: `columns` bind as ?1, ?2, ... in their order ("id" first) and
// deleted_at is NULL. On a conflict every column after "id" but the `insert_only` ones takes the
// pulled value (`merged` names one that takes its own expression instead), unless the local copy
// carries a newer row version.
struct MergedColumn {
    std::string_view column;
    std::string_view expression;
};
// For table t with columns id, status, created_at, row_version and created_at as insert-only, the
// result is INSERT INTO t (id, status, created_at, row_version, deleted_at) VALUES (?1, ?2, ?3,
// ?4, NULL), followed by an update part that sets status, row_version and deleted_at. The names
// are pasted into the SQL text unquoted, so they must be fixed identifiers; row values go through
// the placeholders.
std::string pulled_row_upsert(std::string_view table, std::initializer_list<std::string_view> columns,
                              std::initializer_list<std::string_view> insert_only,
                              std::optional<MergedColumn> merged = std::nullopt) {
    std::string names;
    std::string values;
    std::string updates;
    int index = 0;
    for (auto const column : columns) {
        // Counted before the skip below, so an insert-only column still uses up its placeholder
        // and the numbers stay in step with the arguments.
        ++index;
        names += fmt::format("{}, ", column);
        values += fmt::format("?{}, ", index);
        if (index == 1 || std::find(insert_only.begin(), insert_only.end(), column) != insert_only.end()) continue;
        bool const is_merged = merged && merged->column == column;
        updates += is_merged ? fmt::format("{} = {}, ", column, merged->expression)
                             : fmt::format("{0} = excluded.{0}, ", column);
    }
    // Each list ends in a comma, which the fixed deleted_at closes. The WHERE compares versions:
    // local 5 against pulled 4 leaves the row alone without an error, 5 against 5 writes, and a
    // local NULL counts as 0. Each column list must therefore include row_version, because
    // excluded.row_version is the value bound for it.
    return fmt::format(
        "INSERT INTO {0} ({1}deleted_at) VALUES ({2}NULL) ON CONFLICT(id) DO UPDATE SET {3}deleted_at = NULL "
        "WHERE COALESCE({0}.row_version, 0) <= excluded.row_version",
        table, names, values, updates);
}

// The SQL is built once, on the first call, and reused. A local draft wins over the pulled one
// whenever it is not NULL, so an empty local draft stays empty; the pulled text only fills a NULL.
// created_at is written on insert and kept afterwards. The column list leaves out profile_id,
// which apply_remote_row_on fills in a separate step.
Result<void> apply_conversation(Db& db, RemoteRow const& r, std::string const& id, std::int64_t now) {
    static std::string const sql =
        pulled_row_upsert("conversations",
                          {"id",
                           "title",
                           "created_at",
                           "is_archived",
                           "kind",
                           "selected_model",
                           "selected_provider",
                           "project_root",
                           "agent_type",
                           "agent_session_id",
                           "agent_cwd",
                           "agent_model_id",
                           "agent_permission_mode",
                           "agent_metadata",
                           "project_id",
                           "employee_id",
                           "draft",
                           "row_version",
                           "updated_at",
                           "synced_at"},
                          {"created_at"}, MergedColumn{"draft", "COALESCE(conversations.draft, excluded.draft)"});
    auto const title = TRY(r.text("title"));
    auto const created_at = TRY(r.int8("created_at"));
    auto const payload = TRY(r.json("payload"));
    // The iterator is looked at only after the is_object test. Only a JSON true archives the
    // conversation: a missing member, null, 1 or the string "true" all store 0.
    auto const archived_member = payload.is_object() ? payload.find("is_archived") : payload.end();
    bool const is_archived = payload.is_object() && archived_member != payload.end() && archived_member->is_boolean() &&
                             archived_member->get<bool>();
    auto const kind = value_str(payload).value_or("chat");
    auto const row_version = TRY(r.int8("row_version"));
    auto const updated_at = TRY(r.int8("updated_at"));
    // The arguments must follow the column list exactly, as they bind by position. row_version and
    // updated_at are the remote's values, while the last one, for synced_at, is this device's
    // clock.
    TRY(db.execute(sql, id, title, created_at, static_cast<std::int64_t>(is_archived ? 1 : 0), kind,
                   member_text(payload, "selected_model"), member_text(payload, "selected_provider"),
                   member_text(payload, "project_root"), member_text(payload, "agent_type"),
                   member_text(payload, "agent_session_id"), member_text(payload, "agent_cwd"),
                   member_text(payload, "agent_model_id"), member_text(payload, "agent_permission_mode"),
                   member_value_text(payload, "agent_metadata"), member_text(payload, "project_id"),
                   member_text(payload, "employee_id"), member_text(payload, "draft"), row_version, updated_at, now));
    return {};
}

// The remote copy never changes a message's creation time, so the pull of this device's own push
// of a message saved again with a later time (the version held here) would hand back the first
// time: that copy keeps the local time. A newer version from elsewhere takes the remote's.
Result<void> apply_message(Db& db, RemoteRow const& r, std::string const& id, std::int64_t now) {
    // With version 3 and timestamp 900 held here, a pulled version 3 created at 500 keeps 900,
    // while a pulled version 4 stores 500. No column is insert-only, so conversation_id and role
    // follow the remote too.
    static std::string const sql = pulled_row_upsert(
        "messages",
        {"id", "conversation_id", "role", "content", "model", "provider", "timestamp", "metadata", "row_version",
         "updated_at", "synced_at"},
        {},
        MergedColumn{"timestamp",
                     "CASE WHEN COALESCE(messages.row_version, 0) = excluded.row_version THEN messages.timestamp "
                     "ELSE excluded.timestamp END"});
    auto const conversation_id = TRY(r.text("conversation_id"));
    auto const role = TRY(r.text("role"));
    // A remote NULL is stored as an empty string, unlike role and conversation_id, where NULL is
    // an error.
    auto const content = TRY(r.opt_text("content")).value_or("");
    auto const payload = TRY(r.json("payload"));
    // The remote's created_at feeds the local column named timestamp; it is the value the CASE
    // above sees as excluded.timestamp.
    auto const created_at = TRY(r.int8("created_at"));
    auto const row_version = TRY(r.int8("row_version"));
    auto const updated_at = TRY(r.int8("updated_at"));
    TRY(db.execute(sql, id, conversation_id, role, content, member_text(payload, "model"),
                   member_text(payload, "provider"), created_at, member_value_text(payload, "metadata"), row_version,
                   updated_at, now));
    return {};
}

// All required columns are read before the statement runs, so a NULL in one of them returns an
// error with nothing written. The other apply functions keep the same order.
Result<void> apply_message_event(Db& db, RemoteRow const& r, std::string const& id, std::int64_t now) {
    static std::string const sql =
        pulled_row_upsert("message_events",
                          {"id", "conversation_id", "message_id", "event_type", "status", "metadata", "created_at",
                           "row_version", "updated_at", "synced_at"},
                          {"created_at"});
    auto const conversation_id = TRY(r.text("conversation_id"));
    auto const message_id = TRY(r.text("message_id"));
    auto const event_type = TRY(r.text("event_type"));
    auto const status = TRY(r.text("status"));
    auto const payload = TRY(r.json("payload"));
    auto const created_at = TRY(r.int8("created_at"));
    auto const row_version = TRY(r.int8("row_version"));
    auto const updated_at = TRY(r.int8("updated_at"));
    TRY(db.execute(sql, id, conversation_id, message_id, event_type, status, member_value_text(payload, "metadata"),
                   created_at, row_version, updated_at, now));
    return {};
}

Result<void> apply_meeting(Db& db, RemoteRow const& r, std::string const& id, std::int64_t now) {
    // started_at and created_at are set by the first insert and never moved by a later pull.
    // profile_id is not listed, so the upsert cannot change a meeting's owner;
    // claim_meeting_profile deals with it afterwards.
    static std::string const sql = pulled_row_upsert("meetings",
                                                     {"id",
                                                      "title",
                                                      "source_app",
                                                      "started_at",
                                                      "ended_at",
                                                      "status",
                                                      "template_id",
                                                      "routed_skill_slug",
                                                      "agent_conversation_id",
                                                      "notes_markdown",
                                                      "notes_struct_json",
                                                      "failure_reason",
                                                      "capture_diagnostics_json",
                                                      "tavro_notes_id",
                                                      "created_at",
                                                      "updated_at",
                                                      "row_version",
                                                      "synced_at",
                                                      "trigger_source",
                                                      "calendar_event_id",
                                                      "calendar_provider",
                                                      "attendees_json"},
                                                     {"started_at", "created_at"});
    auto const title = TRY(r.text("title"));
    auto const source_app = TRY(r.opt_text("source_app"));
    auto const started_at = TRY(r.int8("started_at"));
    auto const ended_at = TRY(r.opt_int("ended_at"));
    auto const status = TRY(r.text("status"));
    auto const template_id = TRY(r.opt_text("template_id"));
    auto const routed_skill_slug = TRY(r.opt_text("routed_skill_slug"));
    auto const agent_conversation_id = TRY(r.opt_text("agent_conversation_id"));
    auto const notes_markdown = TRY(r.opt_text("notes_markdown"));
    auto const notes_struct = TRY(r.json("notes_struct_json"));
    auto const payload = TRY(r.json("payload"));
    auto const created_at = TRY(r.int8("created_at"));
    auto const updated_at = TRY(r.int8("updated_at"));
    auto const row_version = TRY(r.int8("row_version"));
    // The order differs from the other tables: updated_at comes before row_version, and now, for
    // synced_at, is followed by four more payload members. A column added to the list needs its
    // argument at the same position here.
    TRY(db.execute(sql, id, title, source_app, started_at, ended_at, status, template_id, routed_skill_slug,
                   agent_conversation_id, notes_markdown, value_to_string_opt(&notes_struct),
                   member_text(payload, "failure_reason"), member_value_text(payload, "capture_diagnostics_json"),
                   member_text(payload, "tavro_notes_id"), created_at, updated_at, row_version, now,
                   member_text(payload, "trigger_source"), member_text(payload, "calendar_event_id"),
                   member_text(payload, "calendar_provider"), member_text(payload, "attendees_json")));
    return {};
}

// Position, times and text are real columns and must not be NULL; the speaker's label and its
// source come from the payload. The segment's meeting has to exist locally already where the
// foreign key is enforced, so meetings need to be applied before their segments.
Result<void> apply_segment(Db& db, RemoteRow const& r, std::string const& id, std::int64_t now) {
    static std::string const sql =
        pulled_row_upsert("transcript_segments",
                          {"id", "meeting_id", "seq", "speaker", "text", "start_ms", "end_ms", "status",
                           "speaker_label", "speaker_source", "created_at", "row_version", "updated_at", "synced_at"},
                          {"created_at"});
    auto const meeting_id = TRY(r.text("meeting_id"));
    auto const seq = TRY(r.int8("seq"));
    auto const speaker = TRY(r.text("speaker"));
    auto const text = TRY(r.text("text"));
    auto const start_ms = TRY(r.int8("start_ms"));
    auto const end_ms = TRY(r.int8("end_ms"));
    auto const status = TRY(r.text("status"));
    auto const payload = TRY(r.json("payload"));
    auto const created_at = TRY(r.int8("created_at"));
    auto const row_version = TRY(r.int8("row_version"));
    auto const updated_at = TRY(r.int8("updated_at"));
    TRY(db.execute(sql, id, meeting_id, seq, speaker, text, start_ms, end_ms, status,
                   member_text(payload, "speaker_label"), member_text(payload, "speaker_source"), created_at,
                   row_version, updated_at, now));
    return {};
}

Result<void> apply_assignment(Db& db, RemoteRow const& r, std::string const& id, std::int64_t now) {
    static std::string const sql =
        pulled_row_upsert("meeting_speaker_assignments",
                          {"id", "meeting_id", "source", "source_key", "display_name", "attendee_email", "scope",
                           "segment_id", "created_at", "row_version", "updated_at", "synced_at"},
                          {"created_at"});
    auto const meeting_id = TRY(r.text("meeting_id"));
    auto const source = TRY(r.text("source"));
    auto const source_key = TRY(r.text("source_key"));
    auto const display_name = TRY(r.text("display_name"));
    // This and segment_id may be NULL. A NULL from the remote is a value like any other and clears
    // what the local row held.
    auto const attendee_email = TRY(r.opt_text("attendee_email"));
    auto const scope = TRY(r.text("scope"));
    auto const segment_id = TRY(r.opt_text("segment_id"));
    auto const created_at = TRY(r.int8("created_at"));
    auto const row_version = TRY(r.int8("row_version"));
    auto const updated_at = TRY(r.int8("updated_at"));
    TRY(db.execute(sql, id, meeting_id, source, source_key, display_name, attendee_email, scope, segment_id, created_at,
                   row_version, updated_at, now));
    return {};
}

// A pulled draft replaces the local one only on a strictly older conversation with no draft change
// of its own waiting to be pushed.
Result<void> apply_pulled_thread_draft(Db& db, RemoteRow const& r, std::int64_t now) {
    auto const conversation_id = TRY(r.text("conversation_id"));
    auto const text = TRY(r.text("text"));
    auto const updated_at = TRY(r.int8("updated_at"));
    auto const row_version = TRY(r.int8("row_version"));
    // With a local updated_at of 1000, a pulled 1000 changes nothing and 1001 replaces the draft.
    // The version never goes down: local 7 with pulled 3 stays 7, and a local NULL counts as 1.
    // Any outbox entry for this draft blocks the update, whatever its op. A conversation not held
    // here matches no row, which is still a success.
    TRY(
        db.execute("UPDATE conversations SET draft = ?4, updated_at = ?2, "
                   "row_version = MAX(COALESCE(row_version, 1), ?3), synced_at = ?5 "
                   "WHERE id = ?1 AND COALESCE(updated_at, created_at, 0) < ?2 AND NOT EXISTS (SELECT 1 FROM "
                   "sync_outbox WHERE table_name = 'thread_drafts' AND row_id = ?1)",
                   conversation_id, updated_at, row_version, text, now));
    return {};
}

// The locally deleted rows a pulled upsert would revive: the row itself, or a parent whose
// deletion still waits in the outbox. Until its tombstone is pushed the remote copy still holds
// the row live, and applying it would undo the user's deletion on this device.
struct ParentColumn {
    std::string_view table, column, parent;
};
// Read an entry as: a row of table names, in column, the id of a row in parent. message_events and
// meeting_speaker_assignments have two parents and so two entries; conversations has none and is
// checked by its own id alone. Each column must exist in the remote row, because it is read from
// there.
constexpr ParentColumn kDeletableParents[] = {
    {"messages", "conversation_id", "conversations"},
    {"message_events", "conversation_id", "conversations"},
    {"message_events", "message_id", "messages"},
    {"meetings", "agent_conversation_id", "conversations"},
    {"transcript_segments", "meeting_id", "meetings"},
    {"meeting_speaker_assignments", "meeting_id", "meetings"},
    {"meeting_speaker_assignments", "segment_id", "transcript_segments"},
};

// Only a queued tombstone counts; another kind of waiting change to the same row does not hold the
// pull back. The statement is cached because it runs at least once for each live row pulled, and
// up to three times for a message event.
Result<bool> deletion_queued(Db& db, std::string_view table, std::string_view id) {
    auto queued = TRY(db.prepare_cached(
        "SELECT 1 FROM sync_outbox WHERE table_name = ?1 AND row_id = ?2 AND op = 'tombstone' LIMIT 1"));
    return TRY(queued.query_optional<std::int64_t>(table, id)).has_value();
}

Result<bool> revives_local_deletion(Db& db, RemoteRow const& r, std::string_view table, std::string const& id) {
    if (TRY(deletion_queued(db, table, id))) return true;
    for (auto const& parent : kDeletableParents) {
        if (parent.table != table) continue;
        auto const parent_id = TRY(r.opt_text(parent.column));
        // A NULL reference, such as a meeting with no conversation, has no parent to check. For an
        // event whose conversation is untouched but whose message is queued for deletion, the
        // first entry passes and the second returns true.
        if (parent_id && TRY(deletion_queued(db, parent.parent, *parent_id))) return true;
    }
    return false;
}

// A pulled conversation or meeting deletion queues the index clean-up of what it removes in the
// same transaction, so that neither a failure later in the run nor a kill leaves its words
// searchable. Nothing is queued for a row this device does not hold (every launch pulls every
// deletion again).
Result<void> delete_with_index_cleanup(Db& db, std::string const& profile_id, std::string_view table,
                                       std::string const& id) {
    auto const now = database::database_now_ms(system_clock());
    // Everything up to the commit at the end belongs to this savepoint, which can also nest inside
    // a transaction the caller has open. A failing step returns before the commit.
    auto savepoint = TRY(database::Savepoint::begin(db, "pulled_deletion"));
    if (table == "conversations") {
        if (TRY(db.query_optional<std::int64_t>("SELECT 1 FROM conversations WHERE id = ?1", id))) {
            TRY(erasure::queue_index_cleanup(db, profile_id, "conversations", id, now));
            // The linked meetings are looked up and queued before the deletion, since
            // delete_conversation_local removes their rows and the link with them. Afterwards
            // nothing would tell which meetings had gone.
            auto const linked =
                TRY(db.query_all<std::string>("SELECT id FROM meetings WHERE agent_conversation_id = ?1", id));
            for (auto const& meeting : linked)
                TRY(erasure::queue_index_cleanup(db, profile_id, "meetings", meeting, now));
        }
        // Runs even when the conversation itself is not here, so rows that still refer to its id
        // are removed as well.
        TRY(delete_conversation_local(db, id));
    } else {
        if (TRY(db.query_optional<std::int64_t>("SELECT 1 FROM meetings WHERE id = ?1", id)))
            TRY(erasure::queue_index_cleanup(db, profile_id, "meetings", id, now));
        TRY(delete_meeting_local(db, id));
    }
    return savepoint.commit();
}

// No row version is compared: a pulled deletion removes the local row even if that one is newer.
// Deleting an id that is not here matches nothing and succeeds, so the same deletion can be
// applied repeatedly.
Result<void> delete_local(Db& db, std::string const& profile_id, std::string_view table, std::string const& id) {
    if (table == "conversations" || table == "meetings") return delete_with_index_cleanup(db, profile_id, table, id);
    if (table == "messages") {
        // The events go first because they refer to the message.
        TRY(db.execute("DELETE FROM message_events WHERE message_id = ?1", id));
        TRY(db.execute("DELETE FROM messages WHERE id = ?1", id));
        return {};
    }
    if (table == "message_events") {
        TRY(db.execute("DELETE FROM message_events WHERE id = ?1", id));
    } else if (table == "transcript_segments") {
        TRY(db.execute("DELETE FROM transcript_segments WHERE id = ?1", id));
    } else if (table == "meeting_speaker_assignments") {
        TRY(db.execute("DELETE FROM meeting_speaker_assignments WHERE id = ?1", id));
    }
    return {};
}

}  // namespace

// Works from the leaves up: assignments can name a segment and a meeting, segments name a meeting,
// and the meeting goes last, so no statement leaves a child of these tables without its parent. It
// opens no transaction of its own; a caller that needs all or nothing must hold one, as
// delete_with_index_cleanup does.
Result<void> delete_meeting_local(Db& db, std::string const& meeting_id) {
    TRY(db.execute("DELETE FROM meeting_speaker_assignments WHERE meeting_id = ?1", meeting_id));
    TRY(db.execute("DELETE FROM transcript_segments WHERE meeting_id = ?1", meeting_id));
    TRY(db.execute("DELETE FROM meetings WHERE id = ?1", meeting_id));
    return {};
}

// The order matters beyond foreign keys. eval_signals holds no conversation id in this query and
// is found through messages, so it must be cleared while the messages still exist. Like
// delete_meeting_local, it relies on the caller for a transaction.
Result<void> delete_conversation_local(Db& db, std::string const& conversation_id) {
    TRY(db.execute("DELETE FROM eval_signals WHERE message_id IN (SELECT id FROM messages WHERE conversation_id = ?1)",
                   conversation_id));
    TRY(db.execute("DELETE FROM message_events WHERE conversation_id = ?1", conversation_id));
    TRY(db.execute("DELETE FROM messages WHERE conversation_id = ?1", conversation_id));
    // The ids are collected into a list first, so the loop does not delete from meetings while a
    // query on it is still being read.
    auto const meetings =
        TRY(db.query_all<std::string>("SELECT id FROM meetings WHERE agent_conversation_id = ?1", conversation_id));
    for (auto const& meeting : meetings)
        TRY(delete_meeting_local(db, meeting));
    // Subtasks are reached only through their plan, so they have to go before the plans do.
    TRY(db.execute(
        "DELETE FROM plan_subtasks WHERE plan_id IN (SELECT id FROM orchestration_plans WHERE conversation_id = ?1)",
        conversation_id));
    TRY(db.execute("DELETE FROM orchestration_plans WHERE conversation_id = ?1", conversation_id));
    TRY(db.execute("DELETE FROM conversations WHERE id = ?1", conversation_id));
    return {};
}

// Fills in an owner only where there is none. A meeting that already belongs to a profile keeps
// it, even when another profile pulls the row, and repeating the call changes nothing.
Result<void> claim_meeting_profile(Db& db, std::string const& profile_id, std::string const& meeting_id) {
    TRY(db.execute("UPDATE meetings SET profile_id = ?1 WHERE id = ?2 AND profile_id IS NULL", profile_id, meeting_id));
    return {};
}

Result<void> apply_remote_row_on(Db& db, std::string const& profile_id, std::string_view table, PgRows const& rows,
                                 std::size_t row) {
    RemoteRow const r(rows, row);
    auto const now = database::database_now_ms(system_clock());
    // Handled before the id and deleted_at are read, because a draft is matched by its
    // conversation_id and updates an existing row instead of inserting one.
    if (table == "thread_drafts") return apply_pulled_thread_draft(db, r, now);
    bool const known = table == "conversations" || table == "messages" || table == "message_events" ||
                       table == "meetings" || table == "transcript_segments" || table == "meeting_speaker_assignments";
    if (!known) return {};
    auto const id = TRY(r.text("id"));
    // Tests for presence, not value: any non-NULL deleted_at, even 0, is a deletion. It comes
    // before the check for queued local deletions, since a remote deletion agrees with a local one
    // and has nothing to revive.
    if (TRY(r.opt_int("deleted_at"))) return delete_local(db, profile_id, table, id);
    // A skipped row returns success, so the caller cannot tell it from an applied one.
    if (TRY(revives_local_deletion(db, r, table, id))) return {};
    if (table == "conversations") {
        TRY(apply_conversation(db, r, id, now));
        // Must follow the upsert, as a newly pulled conversation has no row to update before it.
        // It also runs when the version check left the row as it was, so an unowned local
        // conversation is still claimed.
        TRY(db.execute("UPDATE conversations SET profile_id = ?1 WHERE id = ?2 AND profile_id IS NULL", profile_id,
                       id));
    } else if (table == "messages") {
        TRY(apply_message(db, r, id, now));
    } else if (table == "message_events") {
        TRY(apply_message_event(db, r, id, now));
    } else if (table == "meetings") {
        TRY(apply_meeting(db, r, id, now));
        TRY(claim_meeting_profile(db, profile_id, id));
    } else if (table == "transcript_segments") {
        TRY(apply_segment(db, r, id, now));
    } else {
        // Only assignments get this far, because the known test above admits six names and the
        // other five have their own branch. A table added to that test needs a branch too, or its
        // rows would be bound as assignments.
        TRY(apply_assignment(db, r, id, now));
    }
    return {};
}

Result<void> apply_remote_row(database::DbPool& pool, std::string const& profile_id, std::string_view table,
                              PgRows const& rows, std::size_t row) {
    // The callback borrows the arguments by reference, and its result, error included, is returned
    // unchanged.
    return pool.with_connection(
        [&](Db& db) -> Result<void> { return apply_remote_row_on(db, profile_id, table, rows, row); });
}

}  // namespace tavro::sync
