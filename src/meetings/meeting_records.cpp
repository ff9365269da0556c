/*
 * Translates meeting records between database rows, C++ structs and the JSON the page receives.
 * Rows are read by column position, so the row_to functions depend on the column order of the
 * statements passed to them. Enums are stored as text tags and checked on reading; an unknown tag
 * fails the whole row. The to_json overloads are the way out: handlers reach them through the JSON
 * library's conversion, and their key names are what the page sees.
 */
#include "meetings/meeting_records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "database/sqlite.hpp"

namespace tavro::meetings {

namespace {

// Searches the enum's tag table for an exact match, with no trimming or change of case. The
// failure text is the given prefix plus the rejected text, so "x" as a status gives "Unknown
// meeting status: x".
template <class E>
Result<E> parse_tag(std::string_view text, std::string_view failure) {
    for (auto const& [member, name] : JsonEnum<E>::kTags) {
        if (name == text) return member;
    }
    return fail(ErrorKind::InvalidInput, std::string(failure) + std::string(text));
}

// Absent becomes null, while an empty string stays "", so the page can tell the two apart.
nlohmann::ordered_json nullable(std::optional<std::string> const& value) {
    if (!value) return nullptr;
    return *value;
}

nlohmann::ordered_json nullable(std::optional<std::int64_t> const& value) {
    if (!value) return nullptr;
    return *value;
}

// The library's conversion failure of a text column, with the parse failure as its cause.
Error conversion_error(int column, Error const& cause) {
    // Marked Corrupt although the parse failure was InvalidInput, because the bad text came from a
    // stored row and not from a caller. Column 5 holding "x" gives "Conversion error from type
    // Text at index: 5, Unknown meeting status: x".
    return Error{fmt::format("Conversion error from type Text at index: {}, {}", column, cause.message),
                 ErrorKind::Corrupt, std::nullopt};
}

// E is deduced from the parse function, so the call sites need no template argument. A failure to
// read the column is passed on as it is; only a failed parse gets the column index added.
template <class E>
Result<E> enum_column(database::Statement const& row, int column, Result<E> (*parse)(std::string_view)) {
    auto text = TRY(row.get<std::string>(column));
    auto parsed = parse(text);
    if (!parsed) return fail(conversion_error(column, parsed.error()));
    return *parsed;
}

}  // namespace

// One overload per enum, so the to_json functions can write any of these fields in the same way.
std::string_view text_of(MeetingStatus value) { return json_tag(value); }
std::string_view text_of(SegmentStatus value) { return json_tag(value); }
std::string_view text_of(Speaker value) { return json_tag(value); }
std::string_view text_of(SpeakerSource value) { return json_tag(value); }
std::string_view text_of(SpeakerAssignmentScope value) { return json_tag(value); }

// The prefixes of these parsers end up in the error text, which reaches the page unchanged.
Result<MeetingStatus> parse_meeting_status(std::string_view text) {
    return parse_tag<MeetingStatus>(text, "Unknown meeting status: ");
}
Result<SegmentStatus> parse_segment_status(std::string_view text) {
    return parse_tag<SegmentStatus>(text, "Unknown transcript segment status: ");
}
Result<Speaker> parse_speaker(std::string_view text) {
    return parse_tag<Speaker>(text, "Unknown transcript speaker: ");
}
Result<SpeakerSource> parse_speaker_source(std::string_view text) {
    return parse_tag<SpeakerSource>(text, "Unknown speaker source: ");
}
Result<SpeakerAssignmentScope> parse_speaker_assignment_scope(std::string_view text) {
    return parse_tag<SpeakerAssignmentScope>(text, "Unknown speaker assignment scope: ");
}

// Must stay in the namespace of Meeting, since the JSON library finds it by argument-dependent
// lookup. The ordered type keeps the keys in the order they are assigned here. Optional fields are
// written as null and not left out, so the set of keys is the same for every meeting.
void to_json(nlohmann::ordered_json& out, Meeting const& meeting) {
    out = nlohmann::ordered_json::object();
    out["id"] = meeting.id;
    out["title"] = meeting.title;
    out["sourceApp"] = nullable(meeting.source_app);
    out["startedAt"] = meeting.started_at;
    out["endedAt"] = nullable(meeting.ended_at);
    out["status"] = text_of(meeting.status);
    out["templateId"] = nullable(meeting.template_id);
    out["routedSkillSlug"] = nullable(meeting.routed_skill_slug);
    out["agentConversationId"] = nullable(meeting.agent_conversation_id);
    out["notesMarkdown"] = nullable(meeting.notes_markdown);
    // Sent as a string holding JSON, not as a nested object: the text is neither parsed nor
    // checked here, and the reader has to parse it. The same goes for captureDiagnosticsJson and
    // attendeesJson.
    out["notesStructJson"] = nullable(meeting.notes_struct_json);
    out["failureReason"] = nullable(meeting.failure_reason);
    out["captureDiagnosticsJson"] = nullable(meeting.capture_diagnostics_json);
    out["tavroNotesId"] = nullable(meeting.tavro_notes_id);
    out["createdAt"] = meeting.created_at;
    out["updatedAt"] = meeting.updated_at;
    out["triggerSource"] = nullable(meeting.trigger_source);
    out["calendarEventId"] = nullable(meeting.calendar_event_id);
    out["calendarProvider"] = nullable(meeting.calendar_provider);
    out["attendeesJson"] = nullable(meeting.attendees_json);
}

// speakerLabel is the one field that can be null here; speakerSource always carries a tag.
void to_json(nlohmann::ordered_json& out, TranscriptSegment const& segment) {
    out = nlohmann::ordered_json::object();
    out["id"] = segment.id;
    out["meetingId"] = segment.meeting_id;
    out["seq"] = segment.seq;
    out["speaker"] = text_of(segment.speaker);
    out["text"] = segment.text;
    out["startMs"] = segment.start_ms;
    out["endMs"] = segment.end_ms;
    out["status"] = text_of(segment.status);
    out["speakerLabel"] = nullable(segment.speaker_label);
    out["speakerSource"] = text_of(segment.speaker_source);
    out["createdAt"] = segment.created_at;
}

void to_json(nlohmann::ordered_json& out, MeetingSpeakerAssignment const& assignment) {
    out = nlohmann::ordered_json::object();
    out["id"] = assignment.id;
    out["meetingId"] = assignment.meeting_id;
    out["source"] = text_of(assignment.source);
    out["sourceKey"] = assignment.source_key;
    out["displayName"] = assignment.display_name;
    out["attendeeEmail"] = nullable(assignment.attendee_email);
    out["scope"] = text_of(assignment.scope);
    out["segmentId"] = nullable(assignment.segment_id);
    out["createdAt"] = assignment.created_at;
    out["updatedAt"] = assignment.updated_at;
}

// Expects twenty columns, 0 to 19, in exactly this order. A column put in the middle of the SELECT
// shifts the indexes after it, so a new one is easiest to add at the end. The first read that
// fails returns its error and the partly filled record is dropped.
Result<Meeting> row_to_meeting(database::Statement const& row) {
    using Text = std::optional<std::string>;
    Meeting meeting;
    meeting.id = TRY(row.get<std::string>(0));
    meeting.title = TRY(row.get<std::string>(1));
    meeting.source_app = TRY(row.get<Text>(2));
    meeting.started_at = TRY(row.get<std::int64_t>(3));
    meeting.ended_at = TRY(row.get<std::optional<std::int64_t>>(4));
    // An unknown status is not replaced by a default; the row fails with index 5 in its message.
    meeting.status = TRY(enum_column(row, 5, &parse_meeting_status));
    meeting.template_id = TRY(row.get<Text>(6));
    meeting.routed_skill_slug = TRY(row.get<Text>(7));
    meeting.agent_conversation_id = TRY(row.get<Text>(8));
    meeting.notes_markdown = TRY(row.get<Text>(9));
    meeting.notes_struct_json = TRY(row.get<Text>(10));
    meeting.failure_reason = TRY(row.get<Text>(11));
    meeting.capture_diagnostics_json = TRY(row.get<Text>(12));
    meeting.tavro_notes_id = TRY(row.get<Text>(13));
    meeting.created_at = TRY(row.get<std::int64_t>(14));
    meeting.updated_at = TRY(row.get<std::int64_t>(15));
    meeting.trigger_source = TRY(row.get<Text>(16));
    meeting.calendar_event_id = TRY(row.get<Text>(17));
    meeting.calendar_provider = TRY(row.get<Text>(18));
    meeting.attendees_json = TRY(row.get<Text>(19));
    return meeting;
}

// Expects eleven columns, 0 to 10, with the creation time last.
Result<TranscriptSegment> row_to_segment(database::Statement const& row) {
    TranscriptSegment segment;
    segment.id = TRY(row.get<std::string>(0));
    segment.meeting_id = TRY(row.get<std::string>(1));
    segment.seq = TRY(row.get<std::int64_t>(2));
    segment.speaker = TRY(enum_column(row, 3, &parse_speaker));
    segment.text = TRY(row.get<std::string>(4));
    segment.start_ms = TRY(row.get<std::int64_t>(5));
    segment.end_ms = TRY(row.get<std::int64_t>(6));
    segment.status = TRY(enum_column(row, 7, &parse_segment_status));
    segment.speaker_label = TRY(row.get<std::optional<std::string>>(8));
    // Rows from before the column existed have no source: they came from their stream.
    auto source = TRY(row.get<std::optional<std::string>>(9));
    // Read by hand and not through enum_column, which takes a plain string and has no case for an
    // absent one. NULL leaves the struct's initial source in place; a text that is present must
    // still be a known tag.
    if (source) {
        auto parsed = parse_speaker_source(*source);
        // The index is repeated by hand and has to match the column read above, or the message
        // points at the wrong one.
        if (!parsed) return fail(conversion_error(9, parsed.error()));
        segment.speaker_source = *parsed;
    }
    segment.created_at = TRY(row.get<std::int64_t>(10));
    return segment;
}

// Expects ten columns, 0 to 9. Unlike in a segment row, the source has no NULL case here and is
// parsed directly.
Result<MeetingSpeakerAssignment> row_to_speaker_assignment(database::Statement const& row) {
    MeetingSpeakerAssignment assignment;
    assignment.id = TRY(row.get<std::string>(0));
    assignment.meeting_id = TRY(row.get<std::string>(1));
    assignment.source = TRY(enum_column(row, 2, &parse_speaker_source));
    assignment.source_key = TRY(row.get<std::string>(3));
    assignment.display_name = TRY(row.get<std::string>(4));
    assignment.attendee_email = TRY(row.get<std::optional<std::string>>(5));
    assignment.scope = TRY(enum_column(row, 6, &parse_speaker_assignment_scope));
    // Scope and segment id are not compared on reading. The rule that a segment scope needs an id
    // is checked before the write, in upsert_meeting_speaker_assignment.
    assignment.segment_id = TRY(row.get<std::optional<std::string>>(7));
    assignment.created_at = TRY(row.get<std::int64_t>(8));
    assignment.updated_at = TRY(row.get<std::int64_t>(9));
    return assignment;
}

}  // namespace tavro::meetings
