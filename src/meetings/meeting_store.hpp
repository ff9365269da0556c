#pragma once
// The store routines of the meeting tables. Each takes the open connection of the caller's job
// (a run_db job on the shared connection, as a rule) and answers its result or the database
// error, whose text the commands pass on unchanged.
//
// A write is one statement followed by mark_sync_upsert on the same connection, without a
// transaction; the number of changed rows is not looked at, so a write that matches no row
// succeeds and queues nothing. Texts are stored as given.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "meetings/meeting_records.hpp"

namespace tavro::meetings {

// ---- Meetings ----

struct NewMeeting {
    std::string profile_id;  // the owner, always set
    std::string id;
    std::string title;
    std::optional<std::string> source_app;
    std::optional<std::string> template_id;
    std::optional<std::string> trigger_source;
    std::optional<std::string> calendar_event_id;
    std::optional<std::string> calendar_provider;
    std::optional<std::string> attendees_json;
    std::int64_t started_at = 0;
    std::int64_t now = 0;  // created_at and updated_at
};

// Inserts the meeting as "pending_capture", marks it for sync and answers it as read back
// ("Query returned no rows" when it is not there). A row inserted before a later step failed
// stays.
Result<Meeting> insert_meeting(database::Db& db, NewMeeting const& meeting);
// Whoever owns it, deleted or not.
Result<std::optional<Meeting>> select_meeting(database::Db& db, std::string_view meeting_id);
// The profile's meetings, newest start first, at most `limit` (a negative limit: all of them).
Result<std::vector<Meeting>> select_meetings(database::Db& db, std::string_view profile_id, std::int32_t limit);
Result<std::optional<Meeting>> select_meeting_for_profile(database::Db& db, std::string_view profile_id,
                                                          std::string_view meeting_id);

// The status write: the failure reason is kept only for "failed" and "transcript_ready" (and is
// then exactly `failure_reason`, so none clears it); an absent end time or diagnostics keeps the
// stored one. The capture stop passes its stop time as both `ended_at` and `updated_at`.
Result<void> update_meeting_status_record_with_failure_reason_and_diagnostics(
    database::Db& db, std::string_view meeting_id, MeetingStatus status, std::optional<std::int64_t> ended_at,
    std::optional<std::string> const& failure_reason, std::optional<std::string> const& capture_diagnostics_json,
    std::int64_t updated_at);
// The notes as given, "notes_ready", no failure reason.
Result<void> set_meeting_notes_record(database::Db& db, std::string_view meeting_id, std::string_view notes_markdown,
                                      std::string_view notes_struct_json, Clock const& clock = system_clock());
Result<void> set_meeting_template_record(database::Db& db, std::string_view meeting_id,
                                         std::optional<std::string> const& template_id,
                                         Clock const& clock = system_clock());
// A conversation id that names no conversation fails with "FOREIGN KEY constraint failed".
Result<void> set_meeting_routed_skill_record(database::Db& db, std::string_view meeting_id,
                                             std::optional<std::string> const& routed_skill_slug,
                                             std::optional<std::string> const& agent_conversation_id,
                                             Clock const& clock = system_clock());

// ---- Transcript segments ----

// The insert form: the caller gives every value, the store adds none.
struct NewTranscriptSegment {
    std::string id;
    std::string meeting_id;
    std::int64_t seq = 0;
    Speaker speaker = Speaker::Me;
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    SegmentStatus status = SegmentStatus::Ok;
    std::optional<std::string> speaker_label;
    SpeakerSource speaker_source = SpeakerSource::Channel;
    std::int64_t created_at = 0;
};

// Stores the values as given, marks the row for sync and answers them as the record. A missing
// meeting fails the insert ("FOREIGN KEY constraint failed") and queues nothing.
Result<TranscriptSegment> insert_transcript_segment(database::Db& db, NewTranscriptSegment segment);
// By seq ascending; [] for a meeting without segments or without a row.
Result<std::vector<TranscriptSegment>> select_transcript_segments(database::Db& db, std::string_view meeting_id);

// ---- Speaker assignments ----

// The argument of the page's edit command. It carries no id: the row is found by its natural
// key, (meeting, source, source key) for scope "meeting", (meeting, segment) for "segment".
struct SpeakerAssignmentInput {
    std::string meeting_id;
    SpeakerSource source = SpeakerSource::Channel;
    std::string source_key;
    std::string display_name;
    std::optional<std::string> attendee_email;
    SpeakerAssignmentScope scope = SpeakerAssignmentScope::Meeting;
    std::optional<std::string> segment_id;
};

// Updates the live row of the input's natural key in place (same id and created_at) or inserts a
// new one, marks it for sync and answers it as read back. A segment-scope input names a segment
// of its meeting ("Invalid parameter name: segment does not belong to meeting" otherwise).
Result<MeetingSpeakerAssignment> upsert_speaker_assignment_record(database::Db& db, SpeakerAssignmentInput input,
                                                                  Clock const& clock = system_clock());
// Queues the tombstone (while the row still finds its owner), then deletes the row; answers its
// meeting id. No live row: "Query returned no rows".
Result<std::string> delete_speaker_assignment_record(database::Db& db, std::string_view assignment_id);
Result<std::optional<MeetingSpeakerAssignment>> select_speaker_assignment(database::Db& db,
                                                                          std::string_view assignment_id);
// The live assignments, "meeting" scope before "segment", each oldest first: the order in which
// transcript assembly lets the first match win.
Result<std::vector<MeetingSpeakerAssignment>> select_meeting_speaker_assignments(database::Db& db,
                                                                                 std::string_view meeting_id);
// Any row with the id, deleted ones too.
Result<bool> assignment_exists(database::Db& db, std::string_view assignment_id);

}  // namespace tavro::meetings

namespace tavro {

// Object (keys exact; others ignored; a key twice "duplicate field `{}`"; the first missing one
// "missing field `{}`") or the seven values in field order.
template <>
struct JsonRead<meetings::SpeakerAssignmentInput> {
    static Result<meetings::SpeakerAssignmentInput> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
