/*
 * Loads one local row by id and turns it into a sync record: columns with a field of their own are
 * copied, and the remaining ones are gathered into a size-limited JSON payload. Each loader pairs
 * an SQL text with a reader and hands both to load_one, which binds the id, steps once and resets
 * the statement. A message also needs its place in the conversation, which is either counted in
 * SQL or taken from MessageSeqs, a cache that compares a change stamp of the database before it
 * answers. The small JSON functions decide how NULL, JSON text and plain text appear in a payload.
 */
#include "sync/row_records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/sqlite.hpp"

namespace tavro::sync {

using database::Db;
using database::StepResult;
using Json = nlohmann::json;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

namespace {

// A NULL column becomes an explicit JSON null, so the member is present in the payload whether or
// not the column has a value.
Json text_or_null(OptText const& text) { return text ? Json(*text) : Json(nullptr); }

// Steps the prepared statement once: nothing on no row, else `read` of the row.
template <class Row, class Read>
Result<std::optional<Row>> load_one(Db& db, std::string_view sql, std::string_view id, Read read) {
    auto statement = TRY(db.prepare_cached(sql));
    TRY(statement.bind_all(id));
    if (TRY(statement.step()) == StepResult::Done) {
        // The statement comes from the connection's cache and outlives this call. A stepped SQLite
        // statement that is not reset keeps its read open, so both the empty and the found path
        // reset it before returning.
        statement.reset();
        return std::optional<Row>{};
    }
    // The result is held without TRY so that the reset below also runs when a column fails to
    // read. The reset must come after `read`, since the column values belong to the current step.
    auto row = read(statement);
    statement.reset();
    if (!row) return fail(std::move(row).error());
    return std::optional<Row>{std::move(*row)};
}

// Keeps the message of checked_payload but turns its InvalidInput into a Database error, the kind
// loaders report: here the bad value came from the stored row, not from a caller.
Result<std::string> payload_text(Json const& payload) {
    auto checked = checked_payload(payload);
    if (!checked) return fail(to_sqlite_invalid(checked.error().message));
    return std::move(*checked);
}

}  // namespace

Result<std::string> checked_payload(Json const& value) {
    std::string text;
    // dump() throws when a string in the value is not valid UTF-8. The exception is caught here so
    // that callers get an ordinary error Result.
    try {
        text = value.dump();
    } catch (Json::exception const& error) {
        return fail(ErrorKind::InvalidInput, error.what());
    }
    // The limit applies to the serialised bytes, escapes and punctuation included, not to
    // characters. Exactly 2,097,152 bytes pass; 2,097,153 are refused.
    if (text.size() > kPayloadCapBytes) {
        return fail(ErrorKind::InvalidInput, fmt::format("history sync payload is too large: {} bytes exceeds {}",
                                                         text.size(), kPayloadCapBytes));
    }
    return text;
}

Error to_sqlite_invalid(std::string text) { return Error{std::move(text), ErrorKind::Database, {}}; }

Json parse_json_opt(OptText const& text) {
    if (!text) return nullptr;
    auto parsed = parse_strict(*text);
    // Text that does not parse is kept, not reported: the column text hello becomes the JSON
    // string "hello", while {"a":1} becomes an object. The text null parses to JSON null, so it
    // can't be told apart from a NULL column afterwards.
    if (!parsed) return Json(*text);
    return std::move(*parsed).take_root();
}

// Converts nothing: a member holding the number 5 gives nothing here, whereas value_to_string_opt
// gives the text 5 for the same value. An array or scalar in place of an object gives nothing too.
OptText value_opt_str(Json const& value, std::string_view member) {
    if (!value.is_object()) return std::nullopt;
    auto const found = value.find(std::string(member));
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

OptText value_str(Json const& value) { return value_opt_str(value, "kind"); }

OptText value_to_string_opt(Json const* value) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    // A string is returned without its JSON quotes, so the string "5" and the number 5 both end up
    // as the text 5.
    if (value->is_string()) return value->get<std::string>();
    return value->dump();
}

Result<std::optional<ConversationRow>> load_conversation(Db& db, std::string_view id) {
    // The reader below takes columns by position from 0, so the select list and the indexes must
    // change together. archived_at is derived: with created_at 100 and updated_at 250, an archived
    // conversation gets 250, or 100 if updated_at is NULL, and one that is not archived gets NULL.
    // It therefore moves whenever updated_at of an archived conversation does.
    constexpr std::string_view kSql =
        "SELECT id, title, created_at, COALESCE(updated_at, created_at), "
        "CASE WHEN is_archived = 1 THEN COALESCE(updated_at, created_at) ELSE NULL END, deleted_at, "
        "selected_model, selected_provider, project_root, is_archived, kind, agent_type, agent_session_id, agent_cwd, "
        "agent_model_id, agent_permission_mode, agent_metadata, project_id, employee_id, draft, row_version "
        "FROM conversations WHERE id = ?1";
    return load_one<ConversationRow>(db, kSql, id, [](database::Statement& s) -> Result<ConversationRow> {
        ConversationRow row;
        row.id = TRY(s.get<std::string>(0));
        row.title = TRY(s.get<std::string>(1));
        row.created_at = TRY(s.get<std::int64_t>(2));
        row.updated_at = TRY(s.get<std::int64_t>(3));
        row.archived_at = TRY(s.get<OptInt>(4));
        row.deleted_at = TRY(s.get<OptInt>(5));
        // Json objects keep their members in a sorted map, so the order of the assignments below
        // has no effect on the payload text.
        Json payload = Json::object();
        payload["selected_model"] = text_or_null(TRY(s.get<OptText>(6)));
        payload["selected_provider"] = text_or_null(TRY(s.get<OptText>(7)));
        payload["project_root"] = text_or_null(TRY(s.get<OptText>(8)));
        payload["is_archived"] = TRY(s.get<std::int64_t>(9)) != 0;
        payload["kind"] = TRY(s.get<std::string>(10));
        payload["agent_type"] = text_or_null(TRY(s.get<OptText>(11)));
        payload["agent_session_id"] = text_or_null(TRY(s.get<OptText>(12)));
        payload["agent_cwd"] = text_or_null(TRY(s.get<OptText>(13)));
        payload["agent_model_id"] = text_or_null(TRY(s.get<OptText>(14)));
        payload["agent_permission_mode"] = text_or_null(TRY(s.get<OptText>(15)));
        // Parsed so that stored JSON nests as a value inside the payload; copied as text it would
        // arrive as a string full of escaped quotes.
        payload["agent_metadata"] = parse_json_opt(TRY(s.get<OptText>(16)));
        payload["project_id"] = text_or_null(TRY(s.get<OptText>(17)));
        payload["employee_id"] = text_or_null(TRY(s.get<OptText>(18)));
        payload["draft"] = text_or_null(TRY(s.get<OptText>(19)));
        row.payload = TRY(payload_text(payload));
        row.row_version = TRY(s.get<std::int64_t>(20));
        return row;
    });
}

namespace {

// seq counts every row of the conversation, deleted ones too, in (timestamp, id) order: the rows up to
// this one, counted on the (conversation_id, timestamp, id) index.
constexpr std::string_view kMessageSeqSql =
    "(SELECT COUNT(*) FROM messages o WHERE o.conversation_id = m.conversation_id "
    "AND (o.timestamp, o.id) <= (m.timestamp, m.id))";

// The columns of a message record; `seq` is the SQL of its third.
std::string message_sql(std::string_view seq) {
    // `seq` is spliced in as SQL, so it must be a fixed expression of this code and not outside
    // data; the id stays a bound parameter. The table alias has to remain `m`, because the
    // counting expression refers to m.conversation_id, m.timestamp and m.id.
    return fmt::format(
        "SELECT m.id, m.conversation_id, {}, m.role, m.content, m.timestamp, COALESCE(m.updated_at, m.timestamp), "
        "m.deleted_at, m.model, m.metadata, m.provider, m.row_version FROM messages m WHERE m.id = ?1",
        seq);
}

// Serves both load_message overloads, which select the same columns in the same positions and
// differ just in the SQL of the third.
Result<MessageRow> read_message(database::Statement& s) {
    MessageRow row;
    row.id = TRY(s.get<std::string>(0));
    row.conversation_id = TRY(s.get<std::string>(1));
    row.seq = TRY(s.get<std::int64_t>(2));
    row.role = TRY(s.get<std::string>(3));
    row.content = TRY(s.get<std::string>(4));
    row.created_at = TRY(s.get<std::int64_t>(5));
    row.updated_at = TRY(s.get<std::int64_t>(6));
    row.deleted_at = TRY(s.get<OptInt>(7));
    Json payload = Json::object();
    payload["model"] = text_or_null(TRY(s.get<OptText>(8)));
    payload["metadata"] = parse_json_opt(TRY(s.get<OptText>(9)));
    payload["provider"] = text_or_null(TRY(s.get<OptText>(10)));
    row.payload = TRY(payload_text(payload));
    row.row_version = TRY(s.get<std::int64_t>(11));
    return row;
}

}  // namespace

Result<std::optional<MessageRow>> load_message(Db& db, std::string_view id) {
    // Built on the first call and reused. The count makes a message's seq its 1-based place: for
    // the rows (10, a), (10, b), (20, c), message b gets 2, since a and b itself compare less than
    // or equal to it.
    static std::string const sql = message_sql(kMessageSeqSql);
    return load_one<MessageRow>(db, sql, id, read_message);
}

Result<std::optional<MessageRow>> load_message(Db& db, std::string_view id, MessageSeqs& seqs) {
    // Counting per message made pushing a long conversation quadratic; the seq comes from `seqs`.
    static std::string const sql = message_sql("0");
    // The select yields 0 as a placeholder for seq, and the next line replaces it using the
    // conversation id and message id just read. When no row matches, `seqs` is not consulted.
    auto row = TRY(load_one<MessageRow>(db, sql, id, read_message));
    if (row) row->seq = TRY(seqs.seq_of(db, row->conversation_id, row->id));
    return row;
}

Result<MessageSeqs::Stamp> MessageSeqs::stamp_of(Db& db) {
    auto statement = TRY(db.prepare_cached("SELECT total_changes(), (SELECT data_version FROM pragma_data_version)"));
    if (TRY(statement.step()) == StepResult::Done) {
        statement.reset();
        return fail(ErrorKind::Database, "no data_version");
    }
    Stamp stamp{.changes = TRY(statement.get<std::int64_t>(0)), .data_version = TRY(statement.get<std::int64_t>(1))};
    statement.reset();
    return stamp;
}

Result<void> MessageSeqs::refresh(Db& db) {
    auto const now = TRY(stamp_of(db));
    // A fresh object holds -1 in both members, which total_changes() can't return, so the first
    // call falls through and records a real stamp. The stamp is taken before any numbering is
    // read, so a later change shows up as a difference at the next refresh.
    if (now == m_stamp) return {};
    m_conversations.clear();
    m_kept = 0;
    m_stamp = now;
    return {};
}

// Has to run right before the write. Suppose the stamp holds 40 changes, an unnoticed write makes
// it 41 and the caller's own write 42: without this refresh, after_own_write would store 42 and
// the numbering from before change 41 would pass as current.
Result<void> MessageSeqs::before_own_write(Db& db) { return refresh(db); }

Result<void> MessageSeqs::after_own_write(Db& db) {
    // The other connections' changes stay unseen until the next refresh compares data_version.
    m_stamp.changes = TRY(stamp_of(db)).changes;
    return {};
}

// Returns the numbering of a conversation, reading it on first use, or null when the conversation
// can't be numbered this way. The pointer leads into m_conversations: adding entries leaves it
// valid, but a clear, here or in refresh, ends it, so use it before the next call.
Result<MessageSeqs::Seqs const*> MessageSeqs::numbered(Db& db, std::string_view conversation_id) {
    // A conversation found unnumberable is remembered as an empty optional, which spares it a
    // second ordered read while the stamp holds.
    if (auto const found = m_conversations.find(conversation_id); found != m_conversations.end()) {
        return found->second ? &*found->second : nullptr;
    }
    // The order must match the (timestamp, id) comparison of kMessageSeqSql, for it is what makes
    // position plus one equal the count. Deleted messages are included for the same reason.
    auto const ids = TRY(db.query_all<OptText>(
        "SELECT id FROM messages WHERE conversation_id = ?1 ORDER BY timestamp ASC, id ASC", conversation_id));
    std::optional<Seqs> seqs(std::in_place);
    seqs->reserve(ids.size());
    for (std::size_t at = 0; at < ids.size(); ++at) {
        // A NULL id sorts first among its timestamp, where the count's comparison leaves it out.
        if (!ids[at]) {
            // The whole numbering is given up, not just this row: with (10, NULL) and (10, a),
            // message a would stand at place 2 here while the count gives it 1.
            seqs.reset();
            break;
        }
        seqs->emplace(*ids[at], static_cast<std::int64_t>(at + 1));
    }
    // Everything kept is dropped at once instead of evicting single conversations. With 40,000 ids
    // kept, a conversation of 15,000 would make 55,000, so the map is emptied and then holds those
    // 15,000. A conversation above the limit by itself is still stored, alone.
    if (m_kept + ids.size() > kKeptMessageSeqs) {
        m_conversations.clear();
        m_kept = 0;
    }
    m_kept += ids.size();
    auto const placed = m_conversations.emplace(std::string(conversation_id), std::move(seqs)).first;
    return placed->second ? &*placed->second : nullptr;
}

// The refresh comes first so that `numbered` can't answer from a state the database has left.
// Known messages are then one hash lookup; anything else falls through to the count.
Result<std::int64_t> MessageSeqs::seq_of(Db& db, std::string_view conversation_id, std::string_view message_id) {
    TRY(refresh(db));
    if (auto const* seqs = TRY(numbered(db, conversation_id))) {
        if (auto const found = seqs->find(message_id); found != seqs->end()) return found->second;
    }
    // Reached when the conversation has no numbering or the id is not in it. This query goes by
    // the message id alone and counts within the conversation stored on the row, not the one
    // passed in. Real places start at 1, so 0 means that no such message exists.
    static std::string const count_sql = fmt::format("SELECT {} FROM messages m WHERE m.id = ?1", kMessageSeqSql);
    return TRY(db.query_optional<std::int64_t>(count_sql, message_id)).value_or(0);
}

Result<std::optional<MessageEventRow>> load_message_event(Db& db, std::string_view id) {
    constexpr std::string_view kSql =
        "SELECT id, conversation_id, message_id, event_type, status, metadata, created_at, "
        "COALESCE(updated_at, created_at), deleted_at, row_version FROM message_events WHERE id = ?1";
    return load_one<MessageEventRow>(db, kSql, id, [](database::Statement& s) -> Result<MessageEventRow> {
        MessageEventRow row;
        row.id = TRY(s.get<std::string>(0));
        row.conversation_id = TRY(s.get<std::string>(1));
        row.message_id = TRY(s.get<std::string>(2));
        row.event_type = TRY(s.get<std::string>(3));
        row.status = TRY(s.get<std::string>(4));
        Json payload = Json::object();
        // The metadata is the sole payload member here, as the other selected columns have fields
        // of their own.
        payload["metadata"] = parse_json_opt(TRY(s.get<OptText>(5)));
        row.payload = TRY(payload_text(payload));
        row.created_at = TRY(s.get<std::int64_t>(6));
        row.updated_at = TRY(s.get<std::int64_t>(7));
        row.deleted_at = TRY(s.get<OptInt>(8));
        row.row_version = TRY(s.get<std::int64_t>(9));
        return row;
    });
}

// The draft is a column of the conversation, so its updated_at and row_version are those of the
// whole conversation and move with changes unrelated to the draft. A missing conversation and a
// NULL or empty draft give the same answer, nothing. deleted_at plays no part in the selection.
Result<std::optional<ThreadDraftRow>> load_thread_draft(Db& db, std::string_view conversation_id) {
    constexpr std::string_view kSql =
        "SELECT id, draft, COALESCE(updated_at, created_at), row_version FROM conversations "
        "WHERE id = ?1 AND draft IS NOT NULL AND draft <> ''";
    return load_one<ThreadDraftRow>(db, kSql, conversation_id, [](database::Statement& s) -> Result<ThreadDraftRow> {
        ThreadDraftRow row;
        row.conversation_id = TRY(s.get<std::string>(0));
        row.text = TRY(s.get<std::string>(1));
        row.updated_at = TRY(s.get<std::int64_t>(2));
        row.row_version = TRY(s.get<std::int64_t>(3));
        return row;
    });
}

Result<std::optional<MeetingRow>> load_meeting(Db& db, std::string_view id) {
    // archived_at and deleted_at both carry the deleted_at column: a meeting deleted at 500 has
    // 500 in both. updated_at is read as it stands, without the fall-back to created_at that the
    // other loaders use.
    constexpr std::string_view kSql =
        "SELECT id, title, source_app, started_at, ended_at, status, template_id, routed_skill_slug, "
        "agent_conversation_id, notes_markdown, notes_struct_json, "
        "CASE WHEN deleted_at IS NULL THEN NULL ELSE deleted_at END, deleted_at, created_at, updated_at, "
        "failure_reason, capture_diagnostics_json, tavro_notes_id, trigger_source, calendar_event_id, "
        "calendar_provider, attendees_json, row_version FROM meetings WHERE id = ?1";
    return load_one<MeetingRow>(db, kSql, id, [](database::Statement& s) -> Result<MeetingRow> {
        MeetingRow row;
        row.id = TRY(s.get<std::string>(0));
        row.title = TRY(s.get<std::string>(1));
        row.source_app = TRY(s.get<OptText>(2));
        row.started_at = TRY(s.get<std::int64_t>(3));
        row.ended_at = TRY(s.get<OptInt>(4));
        row.status = TRY(s.get<std::string>(5));
        row.template_id = TRY(s.get<OptText>(6));
        row.routed_skill_slug = TRY(s.get<OptText>(7));
        row.agent_conversation_id = TRY(s.get<OptText>(8));
        row.notes_markdown = TRY(s.get<OptText>(9));
        auto const notes = parse_json_opt(TRY(s.get<OptText>(10)));
        // Writing the parsed value out again gives compact text with sorted keys. Notes that are
        // not JSON come out as a quoted JSON string; a NULL column or the text null leaves the
        // field absent.
        if (!notes.is_null()) row.notes_struct_json = notes.dump();
        row.archived_at = TRY(s.get<OptInt>(11));
        row.deleted_at = TRY(s.get<OptInt>(12));
        row.created_at = TRY(s.get<std::int64_t>(13));
        row.updated_at = TRY(s.get<std::int64_t>(14));
        Json payload = Json::object();
        payload["failure_reason"] = text_or_null(TRY(s.get<OptText>(15)));
        payload["capture_diagnostics_json"] = parse_json_opt(TRY(s.get<OptText>(16)));
        payload["tavro_notes_id"] = text_or_null(TRY(s.get<OptText>(17)));
        payload["trigger_source"] = text_or_null(TRY(s.get<OptText>(18)));
        payload["calendar_event_id"] = text_or_null(TRY(s.get<OptText>(19)));
        payload["calendar_provider"] = text_or_null(TRY(s.get<OptText>(20)));
        payload["attendees_json"] = text_or_null(TRY(s.get<OptText>(21)));  // kept as text, not parsed
        row.payload = TRY(payload_text(payload));
        row.row_version = TRY(s.get<std::int64_t>(22));
        return row;
    });
}

Result<std::optional<TranscriptSegmentRow>> load_transcript_segment(Db& db, std::string_view id) {
    constexpr std::string_view kSql =
        "SELECT id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at, "
        "COALESCE(updated_at, created_at), deleted_at, speaker_label, speaker_source, row_version "
        "FROM transcript_segments WHERE id = ?1";
    return load_one<TranscriptSegmentRow>(db, kSql, id, [](database::Statement& s) -> Result<TranscriptSegmentRow> {
        TranscriptSegmentRow row;
        row.id = TRY(s.get<std::string>(0));
        row.meeting_id = TRY(s.get<std::string>(1));
        // A stored column, unlike the seq of a message, which is worked out from the order of the
        // rows.
        row.seq = TRY(s.get<std::int64_t>(2));
        row.speaker = TRY(s.get<std::string>(3));
        row.text = TRY(s.get<std::string>(4));
        row.start_ms = TRY(s.get<std::int64_t>(5));
        row.end_ms = TRY(s.get<std::int64_t>(6));
        row.status = TRY(s.get<std::string>(7));
        row.created_at = TRY(s.get<std::int64_t>(8));
        row.updated_at = TRY(s.get<std::int64_t>(9));
        row.deleted_at = TRY(s.get<OptInt>(10));
        Json payload = Json::object();
        payload["speaker_label"] = text_or_null(TRY(s.get<OptText>(11)));
        payload["speaker_source"] = text_or_null(TRY(s.get<OptText>(12)));
        row.payload = TRY(payload_text(payload));
        row.row_version = TRY(s.get<std::int64_t>(13));
        return row;
    });
}

Result<std::optional<MeetingSpeakerAssignmentRow>> load_meeting_speaker_assignment(Db& db, std::string_view id) {
    constexpr std::string_view kSql =
        "SELECT id, meeting_id, source, source_key, display_name, attendee_email, scope, segment_id, created_at, "
        "COALESCE(updated_at, created_at), deleted_at, row_version FROM meeting_speaker_assignments WHERE id = ?1";
    return load_one<MeetingSpeakerAssignmentRow>(db, kSql, id,
                                                 [](database::Statement& s) -> Result<MeetingSpeakerAssignmentRow> {
                                                     MeetingSpeakerAssignmentRow row;
                                                     row.id = TRY(s.get<std::string>(0));
                                                     row.meeting_id = TRY(s.get<std::string>(1));
                                                     row.source = TRY(s.get<std::string>(2));
                                                     row.source_key = TRY(s.get<std::string>(3));
                                                     row.display_name = TRY(s.get<std::string>(4));
                                                     row.attendee_email = TRY(s.get<OptText>(5));
                                                     row.scope = TRY(s.get<std::string>(6));
                                                     row.segment_id = TRY(s.get<OptText>(7));
                                                     row.created_at = TRY(s.get<std::int64_t>(8));
                                                     row.updated_at = TRY(s.get<std::int64_t>(9));
                                                     row.deleted_at = TRY(s.get<OptInt>(10));
                                                     // Each selected column has its own field, so nothing
                                                     // is left to gather; the literal is what an empty
                                                     // object would serialise to.
                                                     row.payload = "{}";
                                                     row.row_version = TRY(s.get<std::int64_t>(11));
                                                     return row;
                                                 });
}

}  // namespace tavro::sync
