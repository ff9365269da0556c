#pragma once
// The recorder's one slot for the whole process (idle, starting, or active with one recording) and
// what moves it: start, markers, stop, and the exit-time finalization. The slot's lock is held only
// for checks and swaps, never while a capture thread is joined or a file written, except at exit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "core/breakable_mutex.hpp"
#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "recording/capture_facility.hpp"
#include "recording/capture_targets.hpp"
#include "recording/recorders.hpp"
#include "recording/recording_session.hpp"

namespace tavro::recording {

inline constexpr std::uint32_t kMaxKeyframes = 8;
inline constexpr std::string_view kRecordingPoisoned = "recording state poisoned";
inline constexpr std::string_view kNoActiveRecording = "No workflow recording is active.";
inline constexpr std::string_view kRecorderPanicked = "Native recorder thread panicked.";
inline constexpr std::string_view kRecordingStopping = "A workflow recording is still stopping.";
inline constexpr std::string_view kStopStillWaiting =
    "The workflow recording is still stopping. Stop it again in a moment to finish it.";

// One capture thread and what it ends with. An exception out of the body is the thread's panic.
class CaptureThread {
public:
    using Body = std::function<Result<NativeRecordingArtifacts>()>;
    static std::shared_ptr<CaptureThread> start(Body body);
    ~CaptureThread();
    CaptureThread(CaptureThread const&) = delete;
    CaptureThread& operator=(CaptureThread const&) = delete;

    Result<NativeRecordingArtifacts> join();
    // Nothing when the thread has not ended within `wait`; it is then left running, detached.
    std::optional<Result<NativeRecordingArtifacts>> join_for(std::chrono::milliseconds wait);
    // Whether the thread ended within `wait`; it stays joinable either way.
    bool wait_for(std::chrono::milliseconds wait) const;

private:
    CaptureThread() = default;
    std::thread m_thread;
    std::future<Result<NativeRecordingArtifacts>> m_result;
};

struct NativeRecordingBackend {
    Sender<std::monostate> stop;
    std::filesystem::path video_path;
    std::filesystem::path output_dir;
    std::shared_ptr<CaptureThread> thread;
};

struct ActiveRecording {
    RecordingSession session;
    NativeRecordingBackend backend;
    std::vector<RecordingMarker> markers;
    std::vector<NativeKeyframe> keyframes;
    std::optional<std::uint32_t> window_id;
    std::chrono::steady_clock::time_point started;
    std::uint32_t next_keyframe_index = 1;
    std::shared_ptr<CaptureFacility> facility;
};

struct RecordingOptions {
    Clock const* wall = nullptr;                            // "startedAtMs"; the system clock when null
    RecorderClock const* monotonic = nullptr;               // every tMs; the steady clock when null
    std::function<std::vector<RecordingTarget>()> targets;  // recording_targets when empty
    // How long exit waits for a capture thread before it leaves it.
    std::chrono::milliseconds shutdown_wait{3000};
    // How long one stop waits for the capture thread; past it the recording stays "stopping".
    std::chrono::milliseconds stop_wait{10000};
};

// Whole milliseconds from `from` to `to`, 0 when negative.
std::uint64_t elapsed_ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

class RecordingState {
public:
    explicit RecordingState(RecordingOptions options = {});
    ~RecordingState();
    RecordingState(RecordingState const&) = delete;
    RecordingState& operator=(RecordingState const&) = delete;

    Result<RecordingSession> start(AppHandle& app, std::shared_ptr<CaptureFacility> facility,
                                   RecordingStartRequest const& request);
    Result<void> add_marker(RecordingMarkerKind kind);
    // Nothing when no recording is active (also while one is starting). A capture thread that does not
    // end within `stop_wait` leaves the recording "stopping" (kStopStillWaiting); the next stop waits again
    // and finishes it.
    Result<std::optional<RecordingSession>> stop();
    // At exit: an active recording's capture is ended and its folder kept or removed; nothing else is
    // written. Waits for the capture thread at most `shutdown_wait`.
    void shutdown();

    // Delete's check: "Stop the active recording before deleting it." for the active or stopping id.
    Result<void> refuse_active(std::string_view recording_id);
    // The start-up sweep on a thread of its own, joined by shutdown.
    void start_orphan_sweep(AppHandle const& app);

    // A test breaks the lock the way a failing holder would.
    void run_locked_for_testing(std::function<void()> const& body);

private:
    // Stopping: a stop took the recording out to join its capture (`active` empty meanwhile), or a stop's
    // wait ran out and the recording is back in `active` for the next stop.
    enum class SlotState { Idle, Starting, Active, Stopping };
    struct Slot {
        SlotState state = SlotState::Idle;
        std::optional<ActiveRecording> active;
        std::string stopping_id;
        bool stop_in_progress = false;
    };

    Result<std::optional<RecordingSession>> complete_stop(ActiveRecording recording, std::uint64_t elapsed,
                                                          Result<NativeRecordingArtifacts> stopped);

    Result<ActiveRecording> build_active_recording(AppHandle& app, std::shared_ptr<CaptureFacility> facility,
                                                   RecordingStartRequest const& request);
    std::vector<RecordingTarget> targets() const;
    std::chrono::steady_clock::time_point monotonic_now() const;
    void finalize_active_recording(std::optional<ActiveRecording> recording);
    void join_sweep();

    RecordingOptions m_options;
    BreakableMutex m_mutex;
    Slot m_slot;
    std::thread m_sweep;
};

}  // namespace tavro::recording
