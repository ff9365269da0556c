#pragma once
// When a meeting recording should start or stop by itself. The page ticks the controller with a
// snapshot (clock, newest segment times of the meeting it captures, the calendar end, whether a
// meeting application runs) and gets at most one action; three notes tell it what really
// happened. It starts and stops nothing itself and has no timer.
//
// Meeting auto-detection lives here too: this platform has no probe, so nothing is ever
// detected and only the silence and calendar-end rules can fire.
#include <cstdint>
#include <optional>
#include <string>

#include "core/breakable_mutex.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "database/forward.hpp"
#include "meetings/meeting_handlers.hpp"

namespace tavro::meetings {

inline constexpr char kPoisonedLifecycleLock[] = "poisoned lock: another task failed inside";

struct LifecycleController {
    std::optional<std::int64_t> app_seen_since_ms{};
    std::optional<std::int64_t> app_gone_since_ms{};
    std::optional<std::int64_t> capture_started_at_ms{};
    std::int64_t start_debounce_ms = 3'000;
    std::int64_t app_release_grace_ms = 90'000;
    std::int64_t silence_timeout_ms = 900'000;
    std::int64_t calendar_end_grace_ms = 300'000;
    bool capturing = false;
    bool auto_start_suppressed = false;
    bool app_release_stop_enabled = true;

    void note_capture_started(std::int64_t now_ms, bool app_release_stop_enabled);
    void note_manual_stop();
    void note_start_failed();
};

struct LifecycleInput {
    std::optional<std::int64_t> last_segment_ms{};
    std::optional<std::int64_t> last_remote_segment_ms{};
    std::optional<std::int64_t> calendar_end_ms{};
    std::optional<std::string> source_app{};
    std::int64_t now_ms = 0;
    bool app_detected = false;
};

struct LifecycleSegmentTimes {
    std::optional<std::int64_t> last_segment_ms{};
    std::optional<std::int64_t> last_remote_segment_ms{};
};

enum class StopReason { AppReleased, Silence, CalendarEnd };

struct LifecycleAction {
    enum class Kind { StartCapture, StopCapture };
    Kind kind = Kind::StartCapture;
    std::optional<std::string> source_app{};  // StartCapture
    StopReason reason = StopReason::Silence;  // StopCapture
    bool operator==(LifecycleAction const&) const = default;
};

// {"kind": "start_capture", "sourceApp"} or {"kind": "stop_capture", "reason"}; null for none.
JsonAnswer lifecycle_action_json(std::optional<LifecycleAction> const& action);

// One decision step; all differences in signed 64-bit.
std::optional<LifecycleAction> evaluate(LifecycleController& controller, LifecycleInput const& input);

Result<LifecycleSegmentTimes> select_lifecycle_segment_times(database::Db& db, std::string const& meeting_id);

// The one controller of the process, behind a lock that stays broken once a holder failed.
class ManagedLifecycleController {
public:
    template <class F>
    Result<std::invoke_result_t<F&, LifecycleController&>> with(F f) {
        auto guard = m_mutex.lock();
        if (!guard) return fail(ErrorKind::Unavailable, kPoisonedLifecycleLock);
        if constexpr (std::is_void_v<std::invoke_result_t<F&, LifecycleController&>>) {
            f(m_controller);
            return {};
        } else {
            return f(m_controller);
        }
    }

private:
    BreakableMutex m_mutex;
    LifecycleController m_controller;
};

// ---- Auto-detection ----

struct MeetingProbeAnswer {
    bool detected = false;
    std::optional<std::string> source_app{};
};
struct MeetingAutodetectResult {
    bool detected = false;
    std::optional<std::string> source_app{};  // none unless detected
};
// This platform's probe: never a detection.
MeetingProbeAnswer platform_meeting_probe();
MeetingAutodetectResult meeting_detection(MeetingProbeAnswer const& probe);
JsonAnswer autodetect_json(MeetingAutodetectResult const& result);

// ---- Commands ----

Command<JsonAnswer> meeting_lifecycle_tick(AppHandle& app, State<ManagedLifecycleController> controller,
                                           std::optional<std::string> active_meeting_id,
                                           std::optional<std::int64_t> calendar_end_ms);
Result<void> meeting_lifecycle_note_capture_started(State<ManagedLifecycleController> controller,
                                                    bool app_release_stop_enabled);
Result<void> meeting_lifecycle_note_manual_stop(State<ManagedLifecycleController> controller);
Result<void> meeting_lifecycle_note_start_failed(State<ManagedLifecycleController> controller);
JsonAnswer meeting_autodetect();

}  // namespace tavro::meetings
