/*
 * Decides from successive snapshots when a capture should start or stop. A tick reads the newest
 * segment times, asks the platform probe, and then runs evaluate on the shared controller under
 * its lock. evaluate changes the controller's state together with the action it returns, so the
 * state describes what the page was told to do; the note functions correct it when something else
 * happened. Timers are stored as the moment a condition was first seen and compared with the
 * tick's clock.
 */
#include "meetings/meeting_lifecycle.hpp"

#include <tuple>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"

namespace tavro::meetings {

namespace {

// An aggregate without GROUP BY yields one row even for a meeting without segments, with both
// columns NULL. The CASE has no ELSE, so other speakers count as NULL and MAX skips them: ?2 at
// 2000 and another speaker at 3000 give 3000 and 2000.
constexpr char kSegmentTimesSql[] =
    "SELECT\n            MAX(created_at) AS last_segment_ms,\n            MAX(CASE WHEN speaker = ?2 THEN "
    "created_at END) AS last_remote_segment_ms\n         FROM transcript_segments\n         WHERE meeting_id = ?1";

// A clock before zero is reported as 0, so the differences never start from a negative time.
std::int64_t clock_ms() {
    auto const now = system_clock().now_ms();
    return now < 0 ? 0 : now;
}

// Marks the capture as ended at once, so the next tick does not ask for a second stop. After
// silence or a calendar end the application may still be running, so automatic start is blocked;
// after a release it is already gone and no block is needed.
std::optional<LifecycleAction> perform_stop(LifecycleController& c, StopReason reason) {
    c.capturing = false;
    if (reason != StopReason::AppReleased) c.auto_start_suppressed = true;
    c.capture_started_at_ms.reset();
    c.app_gone_since_ms.reset();
    c.app_seen_since_ms.reset();
    c.app_release_stop_enabled = true;
    return LifecycleAction{.kind = LifecycleAction::Kind::StopCapture, .source_app = std::nullopt, .reason = reason};
}

char const* reason_text(StopReason reason) {
    switch (reason) {
        case StopReason::AppReleased:
            return "app_released";
        case StopReason::Silence:
            return "silence";
        case StopReason::CalendarEnd:
            return "calendar_end";
    }
    return "silence";
}

}  // namespace

// With release_stop_enabled false, a missing application does not count as released until a tick
// has detected it once.
void LifecycleController::note_capture_started(std::int64_t now_ms, bool release_stop_enabled) {
    capturing = true;
    auto_start_suppressed = false;
    capture_started_at_ms = now_ms;
    app_gone_since_ms.reset();
    app_seen_since_ms.reset();
    app_release_stop_enabled = release_stop_enabled;
}

void LifecycleController::note_manual_stop() {
    capturing = false;
    // Without this, an application still running would start a new capture after the debounce,
    // against the user's stop.
    auto_start_suppressed = true;
    capture_started_at_ms.reset();
    app_gone_since_ms.reset();
    app_seen_since_ms.reset();
    app_release_stop_enabled = true;
}

// Leaves auto_start_suppressed as it was. After a failed automatic start it is false, so a running
// application is debounced afresh and may start again: seen at 10,000, started at 13,000 with the
// default.
void LifecycleController::note_start_failed() {
    capturing = false;
    capture_started_at_ms.reset();
    app_gone_since_ms.reset();
    app_seen_since_ms.reset();
    app_release_stop_enabled = true;
}

std::optional<LifecycleAction> evaluate(LifecycleController& c, LifecycleInput const& input) {
    std::int64_t const now = input.now_ms;
    if (c.capturing) {
        if (input.app_detected) {
            c.app_release_stop_enabled = true;
            c.app_gone_since_ms.reset();
        } else if (c.app_release_stop_enabled) {
            // The first tick without the application sets the mark and later ones keep it. Gone at
            // 100,000, the stop comes at 190,000 with the default grace; one detection in between
            // clears the mark.
            if (!c.app_gone_since_ms) c.app_gone_since_ms = now;
            if (now - *c.app_gone_since_ms >= c.app_release_grace_ms) return perform_stop(c, StopReason::AppReleased);
        } else {
            c.app_gone_since_ms.reset();
        }
        // Before the first segment, silence is measured from the start of the capture. With
        // neither time known this rule is skipped.
        auto const anchor = input.last_segment_ms ? input.last_segment_ms : c.capture_started_at_ms;
        if (anchor && now - *anchor >= c.silence_timeout_ms) return perform_stop(c, StopReason::Silence);
        // The remote side is judged alone, so fresh local segments do not hold off the stop: last
        // remote segment at 100,000, stop from 1,000,000. A meeting with no remote segment yet is
        // not affected.
        if (input.last_remote_segment_ms && now - *input.last_remote_segment_ms >= c.silence_timeout_ms)
            return perform_stop(c, StopReason::Silence);
        if (input.calendar_end_ms && now >= *input.calendar_end_ms + c.calendar_end_grace_ms)
            return perform_stop(c, StopReason::CalendarEnd);
        return std::nullopt;
    }
    // The block is lifted by the first tick that no longer sees the application. That tick starts
    // nothing; a new sighting has to pass the debounce.
    if (c.auto_start_suppressed) {
        if (input.app_detected) return std::nullopt;
        c.auto_start_suppressed = false;
        c.app_seen_since_ms.reset();
        return std::nullopt;
    }
    if (!input.app_detected) {
        c.app_seen_since_ms.reset();
        return std::nullopt;
    }
    // Detection must hold on every tick in between. First seen at 5,000, a tick at 7,999 still
    // waits and one at 8,000 starts.
    if (!c.app_seen_since_ms) c.app_seen_since_ms = now;
    if (now - *c.app_seen_since_ms < c.start_debounce_ms) return std::nullopt;
    // Set before the page has started anything. If the start fails, the page has to report it
    // through the failure note, or later ticks keep applying the stop rules.
    c.capturing = true;
    c.capture_started_at_ms = now;
    c.app_seen_since_ms.reset();
    c.app_gone_since_ms.reset();
    c.app_release_stop_enabled = true;
    return LifecycleAction{.kind = LifecycleAction::Kind::StartCapture, .source_app = input.source_app};
}

JsonAnswer lifecycle_action_json(std::optional<LifecycleAction> const& action) {
    if (!action) return JsonAnswer(nullptr);
    JsonAnswer out = JsonAnswer::object();
    if (action->kind == LifecycleAction::Kind::StartCapture) {
        out["kind"] = "start_capture";
        out["sourceApp"] = action->source_app ? JsonAnswer(*action->source_app) : JsonAnswer(nullptr);
    } else {
        out["kind"] = "stop_capture";
        out["reason"] = reason_text(action->reason);
    }
    return out;
}

Result<LifecycleSegmentTimes> select_lifecycle_segment_times(database::Db& db, std::string const& meeting_id) {
    using Row = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>>;
    auto row = TRY(db.query_optional<Row>(kSegmentTimesSql, meeting_id, std::string("them")));
    if (!row) return LifecycleSegmentTimes{};
    return LifecycleSegmentTimes{.last_segment_ms = std::get<0>(*row), .last_remote_segment_ms = std::get<1>(*row)};
}

MeetingProbeAnswer platform_meeting_probe() { return {}; }

MeetingAutodetectResult meeting_detection(MeetingProbeAnswer const& probe) {
    // Drops a name the probe may have given without a detection, so a source application implies
    // detected.
    if (!probe.detected) return {};
    return {.detected = true, .source_app = probe.source_app};
}

JsonAnswer autodetect_json(MeetingAutodetectResult const& result) {
    JsonAnswer out = JsonAnswer::object();
    out["detected"] = result.detected;
    out["sourceApp"] = result.source_app ? JsonAnswer(*result.source_app) : JsonAnswer(nullptr);
    return out;
}

Command<JsonAnswer> meeting_lifecycle_tick(AppHandle& app, State<ManagedLifecycleController> controller,
                                           std::optional<std::string> active_meeting_id,
                                           std::optional<std::int64_t> calendar_end_ms) {
    // Stays empty without an active meeting; silence then counts from the capture start.
    LifecycleSegmentTimes times;
    if (active_meeting_id) {
        auto selected = co_await database::run_db(app, database::JobFailureText::TaskFailure, [&](database::Db& db) {
            return select_lifecycle_segment_times(db, *active_meeting_id);
        });
        // A failed read ends the tick before the controller is touched, so its timers stay as they
        // were.
        times = CO_TRY(std::move(selected));
    }
    auto const detection = meeting_detection(platform_meeting_probe());
    LifecycleInput const input{.last_segment_ms = times.last_segment_ms,
                               .last_remote_segment_ms = times.last_remote_segment_ms,
                               .calendar_end_ms = calendar_end_ms,
                               .source_app = detection.source_app,
                               .now_ms = clock_ms(),
                               .app_detected = detection.detected};
    // The lock is taken only after the awaited read and is not held across a suspension. A broken
    // lock is an error, distinct from the null that means no action.
    auto action = controller->with([&](LifecycleController& c) { return evaluate(c, input); });
    auto const decided = CO_TRY(std::move(action));
    co_return lifecycle_action_json(decided);
}

Result<void> meeting_lifecycle_note_capture_started(State<ManagedLifecycleController> controller,
                                                    bool app_release_stop_enabled) {
    std::int64_t const now = clock_ms();
    return controller->with([&](LifecycleController& c) { c.note_capture_started(now, app_release_stop_enabled); });
}

Result<void> meeting_lifecycle_note_manual_stop(State<ManagedLifecycleController> controller) {
    return controller->with([](LifecycleController& c) { c.note_manual_stop(); });
}

Result<void> meeting_lifecycle_note_start_failed(State<ManagedLifecycleController> controller) {
    return controller->with([](LifecycleController& c) { c.note_start_failed(); });
}

JsonAnswer meeting_autodetect() { return autodetect_json(meeting_detection(platform_meeting_probe())); }

}  // namespace tavro::meetings
