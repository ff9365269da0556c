/*
 * Turns calls of the page into store jobs and their results into JSON. A command takes its
 * arguments by value, lets a job work on references to them, returns early when the job fails, and
 * otherwise converts the records with json_of. The four update commands share write_and_announce,
 * which writes, reads the row again and announces it. Changes to speaker assignments announce the
 * meeting id instead, so listeners have to fetch the segments themselves. No state is kept here
 * between calls.
 */
#include "meetings/meeting_handlers.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/event_emitter.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "meetings/meeting_log.hpp"
#include "meetings/meeting_templates.hpp"
#include "meetings/transcript_assembly.hpp"

namespace tavro::meetings {

using database::Db;
using database::JobFailureText;
using database::run_db;

namespace {

// Passed to each run_db call in this file, so a job that fails to run is reported in the same way
// by all the commands.
constexpr auto kMeetingJob = JobFailureText::TaskFailure;

std::int64_t now() { return database::database_now_ms(system_clock()); }

// The general case: the assignment goes through the to_json overload of the record's own
// namespace. The optional and vector overloads below are more specialized, so overload resolution
// prefers them for those types.
template <class T>
JsonAnswer json_of(T const& value) {
    JsonAnswer out = value;
    return out;
}
// An absent value becomes JSON null, so "not found" reaches the page as an answer and not as an
// error.
template <class T>
JsonAnswer json_of(std::optional<T> const& value) {
    return value ? json_of(*value) : JsonAnswer(nullptr);
}
template <class T>
JsonAnswer json_of(std::vector<T> const& values) {
    // Starts as an array because a default-constructed JSON value is null; an empty list thus
    // answers [] and not null.
    JsonAnswer out = JsonAnswer::array();
    for (auto const& value : values)
        out.push_back(json_of(value));
    return out;
}

// A write of one meeting, then its announcement; the answer waits for the announcement.
template <class Write>
Command<void> write_and_announce(AppHandle& app, std::string id, Write write) {
    // The lambda holds references to id and write. That works because both live in this
    // coroutine's frame, which stays in place while the job is awaited.
    auto written = co_await run_db(app, kMeetingJob, [&](Db& db) { return write(db, id); });
    // A failed write leaves here, so no announcement goes out for a change that was not stored.
    CO_TRY(std::move(written));
    // The row is read again because the write's own result is dropped. The id may be moved now
    // that the job using it has ended. A failed announcement does not turn the stored write into
    // an error.
    co_await emit_meeting_status_by_id(app, std::move(id));
    co_return Result<void>{};
}

}  // namespace

void emit_meeting_status(AppHandle& app, Meeting const& meeting) {
    // The change is already in the database at this point, so a failed emit is logged and not
    // handed to the caller.
    auto emitted = app.events().emit(kMeetingStatusEvent, json_of(meeting));
    if (!emitted)
        meeting_log().warn("[meeting] emit meeting://status failed for {}: {}", meeting.id, emitted.error().message);
}

boost::asio::awaitable<void> emit_meeting_status_by_id(AppHandle& app, std::string meeting_id) {
    auto found = co_await run_db(app, kMeetingJob, [&](Db& db) { return select_meeting(db, meeting_id); });
    // Three outcomes in two layers: the outer Result says whether the job worked, the inner
    // optional whether the row exists. Only after both checks may **found be read.
    if (!found) {
        meeting_log().warn("[meeting] emit meeting://status select failed for {}: {}", meeting_id,
                           found.error().message);
    } else if (!*found) {
        meeting_log().warn("[meeting] emit meeting://status skipped, not found: {}", meeting_id);
    } else {
        emit_meeting_status(app, **found);
    }
}

void emit_segments_updated(AppHandle& app, std::string const& meeting_id) {
    JsonAnswer payload = JsonAnswer::object();
    payload["meetingId"] = meeting_id;
    (void)app.events().emit(kSegmentsUpdatedEvent, payload);
}

// ---- Meetings ----

Command<JsonAnswer> create_meeting(AppHandle& app, std::string profile_id, std::string title,
                                   std::optional<std::string> source_app, std::optional<std::int64_t> started_at,
                                   std::optional<std::string> template_id, std::optional<std::string> trigger_source,
                                   std::optional<std::string> calendar_event_id,
                                   std::optional<std::string> calendar_provider,
                                   std::optional<std::string> attendees_json) {
    // Read once, so that a meeting without a given start gets identical times: at clock 5000 both
    // started_at and now are 5000. With a given start of 3000, started_at is 3000 and now stays
    // 5000.
    std::int64_t const created = now();
    NewMeeting const meeting{
        .profile_id = std::move(profile_id),
        .id = new_uuid_v4_string(),
        .title = std::move(title),
        .source_app = std::move(source_app),
        .template_id = std::move(template_id),
        .trigger_source = std::move(trigger_source),
        .calendar_event_id = std::move(calendar_event_id),
        .calendar_provider = std::move(calendar_provider),
        .attendees_json = std::move(attendees_json),
        .started_at = started_at.value_or(created),
        .now = created,
    };
    auto inserted = co_await run_db(app, kMeetingJob, [&](Db& db) { return insert_meeting(db, meeting); });
    auto record = CO_TRY(std::move(inserted));
    // Announces the record the insert returned, so no second read is needed, unlike in the update
    // commands.
    emit_meeting_status(app, record);
    co_return json_of(record);
}

Command<JsonAnswer> list_meetings(AppHandle& app, std::string profile_id, std::optional<std::int32_t> limit) {
    // Only an absent limit becomes 50. Zero and negative values go to the store as they are.
    std::int32_t const rows = limit.value_or(kDefaultMeetingListLimit);
    auto listed = co_await run_db(app, kMeetingJob, [&](Db& db) { return select_meetings(db, profile_id, rows); });
    auto records = CO_TRY(std::move(listed));
    co_return json_of(records);
}

Command<JsonAnswer> get_meeting(AppHandle& app, std::string profile_id, std::string id) {
    auto found =
        co_await run_db(app, kMeetingJob, [&](Db& db) { return select_meeting_for_profile(db, profile_id, id); });
    // Removes the job's failure only. The optional inside remains, and json_of turns an empty one
    // into null.
    auto record = CO_TRY(std::move(found));
    co_return json_of(record);
}

// ---- Updates ----

Command<void> update_meeting_status(AppHandle& app, std::string id, MeetingStatus status,
                                    std::optional<std::int64_t> ended_at, std::optional<std::string> failure_reason) {
    // The lambda refers to this function's parameters, so the call is awaited here, which keeps
    // them alive until the write is done. now() runs inside the job and gives the time of the
    // write, not of the request. No capture diagnostics are passed.
    auto written = co_await write_and_announce(app, std::move(id), [&](Db& db, std::string const& meeting_id) {
        return update_meeting_status_record_with_failure_reason_and_diagnostics(db, meeting_id, status, ended_at,
                                                                                failure_reason, std::nullopt, now());
    });
    co_return written;
}

Command<void> update_meeting_notes(AppHandle& app, std::string id, std::string notes_markdown,
                                   std::string notes_struct_json) {
    auto written = co_await write_and_announce(app, std::move(id), [&](Db& db, std::string const& meeting_id) {
        return set_meeting_notes_record(db, meeting_id, notes_markdown, notes_struct_json);
    });
    co_return written;
}

Command<void> update_meeting_template(AppHandle& app, std::string id, std::optional<std::string> template_id) {
    auto written = co_await write_and_announce(app, std::move(id), [&](Db& db, std::string const& meeting_id) {
        return set_meeting_template_record(db, meeting_id, template_id);
    });
    co_return written;
}

Command<void> set_meeting_routed_skill(AppHandle& app, std::string id, std::optional<std::string> routed_skill_slug,
                                       std::optional<std::string> agent_conversation_id) {
    auto written = co_await write_and_announce(app, std::move(id), [&](Db& db, std::string const& meeting_id) {
        return set_meeting_routed_skill_record(db, meeting_id, routed_skill_slug, agent_conversation_id);
    });
    co_return written;
}

// ---- Segments ----

Command<JsonAnswer> append_transcript_segment(AppHandle& app, std::string meeting_id, std::int64_t seq, Speaker speaker,
                                              std::string text, std::int64_t start_ms, std::int64_t end_ms,
                                              SegmentStatus status) {
    // Not const, because the job moves it into the insert; nothing reads it afterwards. Its
    // created_at is taken before the job is queued.
    NewTranscriptSegment segment{
        .id = new_uuid_v4_string(),
        .meeting_id = std::move(meeting_id),
        .seq = seq,
        .speaker = speaker,
        .text = std::move(text),
        .start_ms = start_ms,
        .end_ms = end_ms,
        .status = status,
        .speaker_label = std::nullopt,
        .speaker_source = SpeakerSource::Channel,
        .created_at = now(),
    };
    auto inserted =
        co_await run_db(app, kMeetingJob, [&](Db& db) { return insert_transcript_segment(db, std::move(segment)); });
    auto record = CO_TRY(std::move(inserted));
    co_return json_of(record);
}

Command<JsonAnswer> get_transcript_segments(AppHandle& app, std::string meeting_id) {
    auto read = co_await run_db(app, kMeetingJob, [&](Db& db) { return select_transcript_segments(db, meeting_id); });
    auto records = CO_TRY(std::move(read));
    co_return json_of(records);
}

// ---- Speaker assignments ----

Command<JsonAnswer> upsert_meeting_speaker_assignment(AppHandle& app, SpeakerAssignmentInput input) {
    // Trimming comes before the check, so a name of blanks such as "  " becomes "" and is refused.
    // The checks run in order and the first failure is the one reported, before any database work.
    input.display_name = unicode::trim(input.display_name);
    if (input.display_name.empty()) co_return fail(ErrorKind::InvalidInput, "speaker display name is required");
    input.source_key = unicode::trim(input.source_key);
    if (input.source_key.empty()) co_return fail(ErrorKind::InvalidInput, "speaker source key is required");
    // A segment id given with another scope is not refused; it goes to the store with the rest of
    // the input.
    if (input.scope == SpeakerAssignmentScope::Segment && !input.segment_id)
        co_return fail(ErrorKind::InvalidInput, "segment assignment requires a segment id");
    if (input.attendee_email) {
        *input.attendee_email = unicode::trim(*input.attendee_email);
        // A blank address counts as none, so the store gets an absent value and not an empty
        // string.
        if (input.attendee_email->empty()) input.attendee_email.reset();
    }
    // Copied first, because the job moves the whole input away and the event after it still needs
    // the id.
    std::string const meeting_id = input.meeting_id;
    auto stored = co_await run_db(app, kMeetingJob,
                                  [&](Db& db) { return upsert_speaker_assignment_record(db, std::move(input)); });
    auto record = CO_TRY(std::move(stored));
    emit_segments_updated(app, meeting_id);
    co_return json_of(record);
}

Command<void> delete_meeting_speaker_assignment(AppHandle& app, std::string id) {
    auto deleted = co_await run_db(app, kMeetingJob, [&](Db& db) { return delete_speaker_assignment_record(db, id); });
    // The caller knows only the assignment's id. The delete hands back the id of the meeting it
    // belonged to, which the event needs.
    auto meeting_id = CO_TRY(std::move(deleted));
    emit_segments_updated(app, meeting_id);
    co_return Result<void>{};
}

Command<JsonAnswer> list_meeting_speaker_assignments(AppHandle& app, std::string meeting_id) {
    auto read =
        co_await run_db(app, kMeetingJob, [&](Db& db) { return select_meeting_speaker_assignments(db, meeting_id); });
    auto records = CO_TRY(std::move(read));
    co_return json_of(records);
}

// ---- Transcript ----

Command<std::string> get_meeting_transcript_text(AppHandle& app, std::string meeting_id) {
    // Segments and assignments come from two jobs in a row. If either fails, the command ends with
    // that error and no partial text is returned.
    auto read_segments =
        co_await run_db(app, kMeetingJob, [&](Db& db) { return select_transcript_segments(db, meeting_id); });
    auto segments = CO_TRY(std::move(read_segments));
    auto read_assignments =
        co_await run_db(app, kMeetingJob, [&](Db& db) { return select_meeting_speaker_assignments(db, meeting_id); });
    auto assignments = CO_TRY(std::move(read_assignments));
    co_return assemble_transcript(segments, assignments);
}

// ---- Templates ----

JsonAnswer list_meeting_templates() {
    // The templates need no database, so this is a plain function with no failure path.
    JsonAnswer out = JsonAnswer::array();
    for (auto const& meeting_template : meeting_templates())
        out.push_back(json_of(meeting_template));
    return out;
}

}  // namespace tavro::meetings
