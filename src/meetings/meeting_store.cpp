/*
 * Stores meetings, transcript segments and speaker assignments in SQLite and queues each change
 * for sync. Values are passed by position to the numbered parameters of the SQL texts at the top,
 * so a statement and its call must change together. Writes run first and mark the row for sync
 * after; deletion goes the other way round. Reads that yield records select the shared column
 * lists and go through the row mappers, and the list reads also pass a handler for rows that
 * cannot be mapped. TRY leaves a routine at its first failure, so the later steps do not run. The
 * routines share no state beyond the connection and the SQL texts.
 */
#include "meetings/meeting_store.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "database/mapped_rows.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"
#include "meetings/meeting_log.hpp"

namespace tavro::meetings {

using database::Db;

namespace {

// A row a newer version wrote with a value this one does not know stays out of the list (one line
// each), so the rest still shows; the row itself is kept for the version that wrote it.
auto skipped_row(std::string_view what) {
    // The view is captured, not the text behind it, so callers pass string literals, which outlive
    // the handler.
    return [what](database::Statement const& row, Error const& error) {
        // Column 0 is the id in all three column lists; a list that began with another column
        // would log the wrong value here. The id may itself be unreadable, hence the fallback
        // text.
        auto const id = row.get<std::string>(0);
        meeting_log().warn("[meeting] Left out {} {} that this version cannot read: {}", what,
                           id ? *id : std::string("(no id)"), error.message);
    };
}

// Built on the first call and then kept for the life of the program, so the returned reference
// stays valid. The same holds for the other SQL functions below.
std::string const& meeting_by_id_sql() {
    static std::string const sql = "SELECT " + std::string(kMeetingColumns) + " FROM meetings WHERE id = ?1";
    return sql;
}
// The limit counts rows before unreadable ones are left out: with a limit of 20 and one such row
// among the newest 20, the caller gets 19. Meetings with the same start time come in no fixed
// order.
std::string const& meetings_of_profile_sql() {
    static std::string const sql = "SELECT " + std::string(kMeetingColumns) +
                                   " FROM meetings WHERE profile_id = ?1 ORDER BY started_at DESC LIMIT ?2";
    return sql;
}
// With the owner in the condition, a meeting of another profile gives the same empty answer as an
// id that does not exist.
std::string const& meeting_for_profile_sql() {
    static std::string const sql =
        "SELECT " + std::string(kMeetingColumns) + " FROM meetings WHERE id = ?1 AND profile_id = ?2";
    return sql;
}
std::string const& segments_of_meeting_sql() {
    static std::string const sql =
        "SELECT " + std::string(kSegmentColumns) + " FROM transcript_segments WHERE meeting_id = ?1 ORDER BY seq ASC";
    return sql;
}
// Sees live rows only, while kAssignmentExists also counts rows whose deleted_at is set.
std::string const& assignment_by_id_sql() {
    static std::string const sql = "SELECT " + std::string(kSpeakerAssignmentColumns) +
                                   " FROM meeting_speaker_assignments WHERE id = ?1 AND deleted_at IS NULL";
    return sql;
}
// Scope is sorted as text, and "meeting" comes before "segment" alphabetically. A new or renamed
// scope text would take its place by spelling, not by enumeration order.
std::string const& assignments_of_meeting_sql() {
    static std::string const sql =
        "SELECT " + std::string(kSpeakerAssignmentColumns) +
        " FROM meeting_speaker_assignments WHERE meeting_id = ?1 AND deleted_at IS NULL ORDER BY scope ASC, "
        "created_at ASC";
    return sql;
}

// The literal NULLs are the columns a new meeting cannot have yet, such as end time, notes and
// failure reason. ?8 fills both created_at and updated_at, so the two start out equal.
constexpr std::string_view kInsertMeeting =
    "INSERT INTO meetings (id, profile_id, title, source_app, started_at, ended_at, status, template_id, "
    "routed_skill_slug, agent_conversation_id, notes_markdown, notes_struct_json, failure_reason, "
    "capture_diagnostics_json, tavro_notes_id, created_at, updated_at, trigger_source, calendar_event_id, "
    "calendar_provider, attendees_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, ?8, ?8, ?9, ?10, ?11, ?12)";

// COALESCE means a null ?2 or ?4 leaves the stored value, so this statement can replace an end
// time but not clear it. The reason works differently: moving from "failed" to "capturing" drops
// it even if ?3 carries a text. The two status texts in the CASE repeat the spelling in the
// enumeration's tags and must follow any change there.
constexpr std::string_view kUpdateStatus =
    "UPDATE meetings SET status = ?1, ended_at = COALESCE(?2, ended_at), "
    "failure_reason = CASE WHEN ?1 IN ('failed', 'transcript_ready') THEN ?3 ELSE NULL END, "
    "capture_diagnostics_json = COALESCE(?4, capture_diagnostics_json), updated_at = ?5 WHERE id = ?6";
constexpr std::string_view kUpdateNotes =
    "UPDATE meetings SET notes_markdown = ?1, notes_struct_json = ?2, status = ?3, failure_reason = NULL, "
    "updated_at = ?4 WHERE id = ?5";
constexpr std::string_view kUpdateTemplate = "UPDATE meetings SET template_id = ?1, updated_at = ?2 WHERE id = ?3";
// Both columns are overwritten together without COALESCE, so a null argument clears the stored
// value.
constexpr std::string_view kUpdateRoutedSkill =
    "UPDATE meetings SET routed_skill_slug = ?1, agent_conversation_id = ?2, updated_at = ?3 WHERE id = ?4";

constexpr std::string_view kInsertSegment =
    "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, speaker_label, "
    "speaker_source, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kSegmentOfMeeting =
    "SELECT EXISTS(SELECT 1 FROM transcript_segments WHERE id = ?1 AND meeting_id = ?2)";
// Source and source key are not part of this lookup: naming another source for the same segment
// finds the same row, and the update then rewrites its source.
constexpr std::string_view kLiveSegmentAssignment =
    "SELECT id FROM meeting_speaker_assignments WHERE meeting_id = ?1 AND segment_id = ?2 AND scope = 'segment' "
    "AND deleted_at IS NULL LIMIT 1";
constexpr std::string_view kLiveMeetingAssignment =
    "SELECT id FROM meeting_speaker_assignments WHERE meeting_id = ?1 AND source = ?2 AND source_key = ?3 "
    "AND scope = 'meeting' AND deleted_at IS NULL LIMIT 1";
constexpr std::string_view kAssignmentExists = "SELECT EXISTS(SELECT 1 FROM meeting_speaker_assignments WHERE id = ?1)";
// Leaves meeting_id and created_at alone, which is how an edited assignment keeps its age and so
// its place among those of its scope.
constexpr std::string_view kUpdateAssignment =
    "UPDATE meeting_speaker_assignments SET source = ?1, source_key = ?2, display_name = ?3, attendee_email = ?4, "
    "scope = ?5, segment_id = ?6, updated_at = ?7 WHERE id = ?8";
constexpr std::string_view kInsertAssignment =
    "INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, attendee_email, "
    "scope, segment_id, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
// Serves as the check for a live row as well as the source of the returned meeting id.
constexpr std::string_view kLiveAssignmentMeeting =
    "SELECT meeting_id FROM meeting_speaker_assignments WHERE id = ?1 AND deleted_at IS NULL";
constexpr std::string_view kDeleteAssignment = "DELETE FROM meeting_speaker_assignments WHERE id = ?1";

// The database layer's invalid-parameter error, as the page reads it.
Error invalid_parameter(std::string_view message) {
    return Error{"Invalid parameter name: " + std::string(message), ErrorKind::InvalidInput, std::nullopt};
}

}  // namespace

// ---- Meetings ----

Result<Meeting> insert_meeting(Db& db, NewMeeting const& meeting) {
    TRY(db.execute(kInsertMeeting, meeting.id, meeting.profile_id, meeting.title, meeting.source_app,
                   meeting.started_at, text_of(MeetingStatus::PendingCapture), meeting.template_id, meeting.now,
                   meeting.trigger_source, meeting.calendar_event_id, meeting.calendar_provider,
                   meeting.attendees_json));
    // Comes after the insert because marking an id that has no row queues nothing.
    TRY(database::mark_sync_upsert(db, database::kSyncTableMeetings, meeting.id));
    auto stored = TRY(select_meeting(db, meeting.id));
    if (!stored) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return std::move(*stored);
}

Result<std::optional<Meeting>> select_meeting(Db& db, std::string_view meeting_id) {
    auto statement = TRY(db.prepare_cached(meeting_by_id_sql()));
    TRY(statement.bind_all(meeting_id));
    return database::first_mapped_row(statement, row_to_meeting);
}

Result<std::vector<Meeting>> select_meetings(Db& db, std::string_view profile_id, std::int32_t limit) {
    auto statement = TRY(db.prepare_cached(meetings_of_profile_sql()));
    // Widening keeps the sign, so -1 still reaches SQLite as -1, which its LIMIT takes as no upper
    // bound.
    TRY(statement.bind_all(profile_id, static_cast<std::int64_t>(limit)));
    return database::readable_rows(statement, row_to_meeting, skipped_row("meeting"));
}

Result<std::optional<Meeting>> select_meeting_for_profile(Db& db, std::string_view profile_id,
                                                          std::string_view meeting_id) {
    auto statement = TRY(db.prepare_cached(meeting_for_profile_sql()));
    // The SQL numbers the meeting id first, the reverse of this function's parameter order. Both
    // are text, so a swap would compile and simply find nothing.
    TRY(statement.bind_all(meeting_id, profile_id));
    return database::first_mapped_row(statement, row_to_meeting);
}

Result<void> update_meeting_status_record_with_failure_reason_and_diagnostics(
    Db& db, std::string_view meeting_id, MeetingStatus status, std::optional<std::int64_t> ended_at,
    std::optional<std::string> const& failure_reason, std::optional<std::string> const& capture_diagnostics_json,
    std::int64_t updated_at) {
    TRY(db.execute(kUpdateStatus, text_of(status), ended_at, failure_reason, capture_diagnostics_json, updated_at,
                   meeting_id));
    return database::mark_sync_upsert(db, database::kSyncTableMeetings, meeting_id);
}

Result<void> set_meeting_notes_record(Db& db, std::string_view meeting_id, std::string_view notes_markdown,
                                      std::string_view notes_struct_json, Clock const& clock) {
    TRY(db.execute(kUpdateNotes, notes_markdown, notes_struct_json, text_of(MeetingStatus::NotesReady),
                   database::database_now_ms(clock), meeting_id));
    return database::mark_sync_upsert(db, database::kSyncTableMeetings, meeting_id);
}

Result<void> set_meeting_template_record(Db& db, std::string_view meeting_id,
                                         std::optional<std::string> const& template_id, Clock const& clock) {
    TRY(db.execute(kUpdateTemplate, template_id, database::database_now_ms(clock), meeting_id));
    return database::mark_sync_upsert(db, database::kSyncTableMeetings, meeting_id);
}

Result<void> set_meeting_routed_skill_record(Db& db, std::string_view meeting_id,
                                             std::optional<std::string> const& routed_skill_slug,
                                             std::optional<std::string> const& agent_conversation_id,
                                             Clock const& clock) {
    TRY(db.execute(kUpdateRoutedSkill, routed_skill_slug, agent_conversation_id, database::database_now_ms(clock),
                   meeting_id));
    return database::mark_sync_upsert(db, database::kSyncTableMeetings, meeting_id);
}

// ---- Transcript segments ----

Result<TranscriptSegment> insert_transcript_segment(Db& db, NewTranscriptSegment segment) {
    // Nothing may be moved out of the segment before the insert and the sync mark are done, since
    // both still read it.
    TRY(db.execute(kInsertSegment, segment.id, segment.meeting_id, segment.seq, text_of(segment.speaker), segment.text,
                   segment.start_ms, segment.end_ms, text_of(segment.status), segment.speaker_label,
                   text_of(segment.speaker_source), segment.created_at));
    TRY(database::mark_sync_upsert(db, database::kSyncTableTranscriptSegments, segment.id));
    // Built from the input without a second query, unlike the meeting insert, because every column
    // was given by the caller. The initializers must stay in the record's declared order, as C++
    // requires.
    return TranscriptSegment{
        .id = std::move(segment.id),
        .meeting_id = std::move(segment.meeting_id),
        .seq = segment.seq,
        .speaker = segment.speaker,
        .text = std::move(segment.text),
        .start_ms = segment.start_ms,
        .end_ms = segment.end_ms,
        .status = segment.status,
        .speaker_label = std::move(segment.speaker_label),
        .speaker_source = segment.speaker_source,
        .created_at = segment.created_at,
    };
}

Result<std::vector<TranscriptSegment>> select_transcript_segments(Db& db, std::string_view meeting_id) {
    auto statement = TRY(db.prepare_cached(segments_of_meeting_sql()));
    TRY(statement.bind_all(meeting_id));
    return database::readable_rows(statement, row_to_segment, skipped_row("transcript segment"));
}

// ---- Speaker assignments ----

Result<MeetingSpeakerAssignment> upsert_speaker_assignment_record(Db& db, SpeakerAssignmentInput input,
                                                                  Clock const& clock) {
    // Stays empty when no live row has the input's natural key; that decides below between reusing
    // an id and making one.
    std::optional<std::string> found;
    if (input.scope == SpeakerAssignmentScope::Segment) {
        // Must precede the lookups, which dereference the optional.
        if (!input.segment_id) return fail(invalid_parameter("segment assignment requires segment id"));
        // EXISTS yields one row holding 0 or 1, so an unknown segment arrives here as false and
        // not as a missing row.
        bool const belongs = TRY(db.query_one<bool>(kSegmentOfMeeting, *input.segment_id, input.meeting_id));
        if (!belongs) return fail(invalid_parameter("segment does not belong to meeting"));
        found = TRY(db.query_optional<std::string>(kLiveSegmentAssignment, input.meeting_id, *input.segment_id));
    } else {
        found = TRY(db.query_optional<std::string>(kLiveMeetingAssignment, input.meeting_id, text_of(input.source),
                                                   input.source_key));
    }
    std::int64_t const now = database::database_now_ms(clock);
    // A reused id makes the check below true and leads to the update; a fresh UUID has no row and
    // leads to the insert.
    std::string const id = found ? std::move(*found) : new_uuid_v4_string();
    if (TRY(assignment_exists(db, id))) {
        TRY(db.execute(kUpdateAssignment, text_of(input.source), input.source_key, input.display_name,
                       input.attendee_email, text_of(input.scope), input.segment_id, now, id));
    } else {
        TRY(db.execute(kInsertAssignment, id, input.meeting_id, text_of(input.source), input.source_key,
                       input.display_name, input.attendee_email, text_of(input.scope), input.segment_id, now));
    }
    // Passes the caller's clock on, so a test or caller with its own clock governs this step too.
    TRY(database::mark_sync_upsert(db, database::kSyncTableSpeakerAssignments, id, clock));
    auto stored = TRY(select_speaker_assignment(db, id));
    if (!stored) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return std::move(*stored);
}

Result<std::string> delete_speaker_assignment_record(Db& db, std::string_view assignment_id) {
    // query_one fails when there is no row, so an unknown or already deleted id ends here, before
    // a tombstone is queued.
    auto meeting_id = TRY(db.query_one<std::string>(kLiveAssignmentMeeting, assignment_id));
    // Has to run before the DELETE, as the owner is found through the row. If queueing fails, the
    // row stays in place.
    TRY(database::enqueue_sync_outbox(db, database::kSyncTableSpeakerAssignments, assignment_id,
                                      database::kSyncTombstone));
    TRY(db.execute(kDeleteAssignment, assignment_id));
    return meeting_id;
}

Result<std::optional<MeetingSpeakerAssignment>> select_speaker_assignment(Db& db, std::string_view assignment_id) {
    auto statement = TRY(db.prepare_cached(assignment_by_id_sql()));
    TRY(statement.bind_all(assignment_id));
    return database::first_mapped_row(statement, row_to_speaker_assignment);
}

Result<std::vector<MeetingSpeakerAssignment>> select_meeting_speaker_assignments(Db& db, std::string_view meeting_id) {
    auto statement = TRY(db.prepare_cached(assignments_of_meeting_sql()));
    TRY(statement.bind_all(meeting_id));
    return database::readable_rows(statement, row_to_speaker_assignment, skipped_row("speaker assignment"));
}

Result<bool> assignment_exists(Db& db, std::string_view assignment_id) {
    return db.query_one<bool>(kAssignmentExists, assignment_id);
}

}  // namespace tavro::meetings

namespace tavro {

Result<meetings::SpeakerAssignmentInput> JsonRead<meetings::SpeakerAssignmentInput>::read(nlohmann::json const& value,
                                                                                          ReadContext& context) {
    using namespace meetings;
    ObjectReader object(value, context, "struct SpeakerAssignmentInput");
    // Braced initializers are evaluated left to right, so keys are read in field order: with
    // "sourceKey" and "scope" both absent, "sourceKey" is the one reported. The array form relies
    // on the same order, so moving a field changes which position it is read from.
    SpeakerAssignmentInput input{
        .meeting_id = object.required<std::string>("meetingId"),
        .source = object.required<SpeakerSource>("source"),
        .source_key = object.required<std::string>("sourceKey"),
        .display_name = object.required<std::string>("displayName"),
        .attendee_email = object.optional<std::string>("attendeeEmail"),
        .scope = object.required<SpeakerAssignmentScope>("scope"),
        .segment_id = object.optional<std::string>("segmentId"),
    };
    // The reads above are not wrapped in TRY; a missing or mistyped field becomes the returned
    // error only here, so the input must not be used before this call.
    return object.finish(std::move(input));
}

}  // namespace tavro
