#pragma once
// The small tasks between a capture's sources and its two streams: routing of microphone and
// system frames, the microphone clean-up stream (processor, cleaned frames to "me", diagnostics,
// level meter) and the microphone health watcher. Nothing here reports errors: a gone receiver
// ends a route, failed events are ignored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/clock.hpp"
#include "core/timeout.hpp"
#include "meetings/audio_processor.hpp"
#include "meetings/segment_emission.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::meetings {

inline constexpr char kCaptureLevelEvent[] = "meeting://capture-level";
inline constexpr char kMicStatusEvent[] = "meeting://mic-status";
inline constexpr std::chrono::milliseconds kLevelInterval{60};
inline constexpr std::chrono::milliseconds kMicHealthInterval{250};

// Input of the clean-up stream: microphone audio, or far-end audio as its echo reference.
struct ApmInput {
    enum class Kind { Capture, Render };
    Kind kind = Kind::Capture;
    std::vector<std::int16_t> samples;
};

// Replaced whole by the clean-up stream; the capture's stop copies it.
struct SharedApmDiagnostics {
    mutable std::mutex mutex;
    ApmDiagnostics value;
};

boost::asio::awaitable<void> route_mic_to_apm(Receiver<PcmFrame> mic, Sender<ApmInput> apm,
                                              std::shared_ptr<CaptureSourceStats> stats);
boost::asio::awaitable<void> route_system_to_them(Receiver<PcmFrame> system, Sender<PcmFrame> them,
                                                  std::shared_ptr<CaptureSourceStats> stats);
// A copy to "them" (dropped once that stream is gone), the frame itself to the clean-up stream.
boost::asio::awaitable<void> route_system_to_them_and_apm(Receiver<PcmFrame> system, Sender<PcmFrame> them,
                                                          Sender<ApmInput> apm,
                                                          std::shared_ptr<CaptureSourceStats> stats);

// The time of the last level computation, in the meter clock's milliseconds.
struct LevelMeter {
    std::int64_t last_ms = 0;
    Clock const* clock = &system_clock();
    std::chrono::milliseconds interval = kLevelInterval;

    // Set so that the first level goes out at once.
    static LevelMeter starting_now(Clock const& clock, std::chrono::milliseconds interval = kLevelInterval);
};

// RMS / 32767 in [0, 1] as "meeting://capture-level" ("me"), at most once per interval.
void maybe_emit_level(AppHandle* app, std::string const& meeting_id, std::span<std::int16_t const> samples,
                      CaptureSourceStats& stats, LevelMeter& meter);

struct MicApmStreamInputs {
    AppHandle* app = nullptr;
    std::string meeting_id;
    Receiver<ApmInput> input;
    Sender<PcmFrame> me;
    std::shared_ptr<CaptureSourceStats> stats;
    std::shared_ptr<SharedApmDiagnostics> diagnostics;
    Clock const* clock = &system_clock();  // the level meter's
    std::chrono::milliseconds level_interval = kLevelInterval;
};

// Ends when every ApmInput sender is gone, after publishing the diagnostics one last time.
boost::asio::awaitable<void> run_mic_apm_stream(MicApmStreamInputs inputs);

// Polls the microphone's health; one "meeting://mic-status" per change. Runs until aborted.
boost::asio::awaitable<void> watch_mic_health(AppHandle& app, std::string meeting_id, std::shared_ptr<MicHealth> health,
                                              TimerSource& timers = steady_timers(),
                                              std::chrono::milliseconds interval = kMicHealthInterval);

}  // namespace tavro::meetings
