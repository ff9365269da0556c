/*
 * Carries the page's capture requests to the registry and records the result on the meeting row.
 * Start and stop share one path: ask the registry, build a diagnostics text, write the status
 * through run_db, and emit the meeting's status after the write has succeeded, so what is
 * announced is already stored. Pause, resume and the two questions go straight to the registry and
 * touch no database. The injection pushes probe frames into a running capture and then stores one
 * marker segment itself.
 */
#include "meetings/capture_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/run_blocking.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "meetings/capture_diagnostics.hpp"
#include "meetings/e2e_capture_injection.hpp"
#include "meetings/meeting_store.hpp"

namespace tavro::meetings {

using database::Db;
using database::JobFailureText;
using database::run_db;

namespace {

constexpr auto kCaptureJob = JobFailureText::TaskFailure;

std::int64_t now() { return database::database_now_ms(system_clock()); }

// The statement already ends with mark_sync_upsert for the row.
Result<void> write_status(Db& db, std::string const& meeting_id, MeetingStatus status,
                          std::optional<std::int64_t> ended_at, std::optional<std::string> const& failure,
                          std::string const& diagnostics, std::int64_t updated_at) {
    return update_meeting_status_record_with_failure_reason_and_diagnostics(db, meeting_id, status, ended_at, failure,
                                                                            diagnostics, updated_at);
}

}  // namespace

// Rows that are not Ok, or hold only blanks, raise the first count alone. Three rows, one Ok with
// "hi", one Ok with spaces and one not Ok, give segments 3 and text_segments 1. The second number
// decides the stop's verdict: above zero means no failure.
PersistedCounts count_persisted_segments(std::vector<TranscriptSegment> const& segments) {
    PersistedCounts out;
    out.segments = segments.size();
    for (auto const& segment : segments) {
        if (segment.status == SegmentStatus::Ok && !unicode::trim(segment.text).empty()) ++out.text_segments;
    }
    return out;
}

Command<void> start_meeting_capture(AppHandle& app, State<CaptureRegistry> registry, std::string meeting_id) {
    CaptureRegistry& slots = registry.get();
    // The job owns its meeting id: it runs on the blocking pool even when this task is dropped.
    // The registry and the app live as long as the process.
    auto job = [&slots, &app, meeting_id]() -> Result<std::expected<void, std::string>> {
        return slots.start(app, meeting_id);
    };
    auto ran = co_await run_blocking(app.runtime(), job);
    // There are two layers of failure. The outer one means the job itself failed, and returns here
    // with the row untouched; the inner one is the registry's refusal, which is written to the row
    // below.
    auto started = CO_TRY(std::move(ran));
    if (!started) {
        std::string const refusal = std::move(started).error();
        // One reading serves as end time and update time, so a failed row carries the same value
        // in both.
        std::int64_t const t = now();
        auto const diagnostics = capture_start_diagnostics_json(false, refusal);
        auto written = co_await run_db(app, kCaptureJob, [&](Db& db) {
            return write_status(db, meeting_id, MeetingStatus::Failed, t, refusal, diagnostics, t);
        });
        // If this write fails, the caller gets the database error in place of the refusal.
        CO_TRY(std::move(written));
        co_await emit_meeting_status_by_id(app, meeting_id);
        co_return fail(ErrorKind::Unavailable, refusal);
    }
    auto const diagnostics = capture_start_diagnostics_json(true, std::nullopt);
    auto written = co_await run_db(app, kCaptureJob, [&](Db& db) {
        return write_status(db, meeting_id, MeetingStatus::Capturing, std::nullopt, std::nullopt, diagnostics, now());
    });
    // The registry has accepted the capture but the row could not be updated to say so. The
    // capture is stopped again, its summary dropped, and the database error returned.
    if (!written) {
        (void)co_await slots.stop(meeting_id);
        co_return fail(std::move(written).error());
    }
    co_await emit_meeting_status_by_id(app, meeting_id);
    co_return Result<void>{};
}

Command<JsonAnswer> stop_meeting_capture(AppHandle& app, State<CaptureRegistry> registry, std::string meeting_id) {
    // The stop comes before the counting because it waits for the workers: segments stored while
    // they drain are then included. Without an active capture it still answers, with had_capture
    // false.
    auto const summary = co_await registry->stop(meeting_id);
    std::int64_t const t = now();
    auto listed = co_await run_db(app, kCaptureJob, [&](Db& db) { return select_transcript_segments(db, meeting_id); });
    auto const segments = CO_TRY(std::move(listed));
    auto const counts = count_persisted_segments(segments);
    auto found = co_await run_db(app, kCaptureJob, [&](Db& db) { return select_meeting(db, meeting_id); });
    auto const meeting = CO_TRY(std::move(found));

    // A refused start leaves the row Failed with a precise reason and no capture behind it. A
    // later stop keeps that reason and returns before the write, rather than replacing it with the
    // vaguer "no longer active" verdict.
    bool const kept = meeting && meeting->status == MeetingStatus::Failed && !summary.had_capture;
    std::optional<std::string> const verdict =
        kept ? meeting->failure_reason : stop_capture_failure_reason(summary, counts.segments, counts.text_segments);
    auto const diagnostics = capture_stop_diagnostics_json(summary, counts.segments, counts.text_segments, verdict);
    auto outcome = stop_meeting_capture_outcome(summary, counts.segments, counts.text_segments, diagnostics, verdict);
    if (kept) co_return outcome;

    // An absent verdict means some text was stored, so the meeting moves on to Transcribing.
    MeetingStatus const status = verdict ? MeetingStatus::Failed : MeetingStatus::Transcribing;
    auto written = co_await run_db(
        app, kCaptureJob, [&](Db& db) { return write_status(db, meeting_id, status, t, verdict, diagnostics, t); });
    CO_TRY(std::move(written));
    co_await emit_meeting_status_by_id(app, meeting_id);
    co_return outcome;
}

bool pause_meeting_capture(State<CaptureRegistry> registry, std::string const& meeting_id) {
    return registry->set_paused(meeting_id, true);
}
bool resume_meeting_capture(State<CaptureRegistry> registry, std::string const& meeting_id) {
    return registry->set_paused(meeting_id, false);
}
bool is_meeting_capture_paused(State<CaptureRegistry> registry, std::string const& meeting_id) {
    // The registry answers nothing when there is no active capture; the page sees that as not
    // paused.
    return registry->is_paused(meeting_id).value_or(false);
}
bool is_meeting_capture_active(State<CaptureRegistry> registry, std::string const& meeting_id) {
    return registry->is_active(meeting_id);
}

Command<void> e2e_inject_meeting_capture_audio(AppHandle& app, State<CaptureRegistry> registry,
                                               std::string meeting_id) {
    if (!e2e_capture_injection_enabled())
        co_return fail(ErrorKind::Unavailable, "Meeting capture e2e injection is disabled");
    if (!registry->is_active(meeting_id))
        co_return fail(ErrorKind::Unavailable, "Meeting capture is not active for e2e injection");
    // A frame refused midway ends the command without a marker, while the frames before it stay in
    // the capture's counters.
    for (auto& frame : e2e_capture_probe_frames()) {
        if (!registry->push_frame(meeting_id, std::move(frame), Speaker::Them))
            co_return fail(ErrorKind::Unavailable, "Meeting capture did not accept e2e injected audio");
    }
    // The marker goes directly into the database, past the chunker and the transcriber, so no
    // speech-to-text call is needed for it.
    NewTranscriptSegment marker{
        .id = new_uuid_v4_string(),
        .meeting_id = meeting_id,
        .seq = kE2eMarkerSeq,
        .speaker = Speaker::Them,
        .text = kE2eInjectedText,
        .start_ms = 0,
        .end_ms = 1'200,
        .status = SegmentStatus::Ok,
        .speaker_label = std::nullopt,
        .speaker_source = SpeakerSource::Channel,
        .created_at = now(),
    };
    auto inserted = co_await run_db(app, kCaptureJob, [&](Db& db) { return insert_transcript_segment(db, marker); });
    CO_TRY(std::move(inserted));
    co_await emit_meeting_status_by_id(app, meeting_id);
    co_return Result<void>{};
}

}  // namespace tavro::meetings
