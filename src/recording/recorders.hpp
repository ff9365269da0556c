#pragma once
// The two recorder thread bodies: the screen recorder reads a monitor's frame stream, the window
// recorder takes a still of one window every 125 ms. Both keep at most one frame per 125 ms, encode
// it as JPEG and append it to the video file; a stop message ends them and they finish the file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "recording/avi_writer.hpp"
#include "recording/capture_facility.hpp"
#include "recording/capture_stats.hpp"

namespace tavro {
class EventEmitter;
}

namespace tavro::recording {

inline constexpr std::string_view kScreenRecorderBackend = "linux_x11_screen_mjpeg_avi";
inline constexpr std::string_view kWindowRecorderBackend = "linux_x11_window_mjpeg_avi";
inline constexpr std::string_view kExternalStopEvent = "recording://external-stop";
inline constexpr std::chrono::milliseconds kFrameInterval{125};
inline constexpr std::chrono::milliseconds kScreenFrameWait{100};
inline constexpr std::chrono::milliseconds kWindowSleepStep{50};

struct NativeRecordingArtifacts {
    RecordingCaptureStats capture_stats;
    std::filesystem::path video_path;
    std::string mime_type = "video/x-msvideo";
    std::filesystem::path output_dir;
    std::uint64_t size_bytes = 0;
    bool normalized_720p = false;
};

// The recorders' monotonic time, so a test can run ten seconds of frames without waiting for them.
class RecorderClock {
public:
    virtual ~RecorderClock();
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};
RecorderClock const& steady_recorder_clock();

// Counters that stop at the largest value instead of wrapping.
struct RecorderCounters {
    std::uint64_t received = 0;
    std::uint64_t encoded = 0;
    std::uint64_t skipped = 0;
    std::uint64_t encode_errors = 0;
};
void saturating_increment(std::uint64_t& counter);

// Seams a test may replace; the defaults are the real encoder and file.
struct RecorderSeams {
    std::function<Result<std::vector<std::uint8_t>>(Frame const&)> encode;
    std::function<Result<MjpegAviWriter>(std::filesystem::path const&, std::uint32_t, std::uint32_t)> create_writer;
    RecorderClock const* clock = nullptr;
};

struct ScreenRecorderContext {
    std::filesystem::path video_path;
    std::filesystem::path output_dir;
    std::unique_ptr<FrameStream> stream;  // started already
    Receiver<std::monostate> stop;
    EventEmitter* events = nullptr;
    std::string recording_id;
    RecorderSeams seams;
};

struct WindowRecorderContext {
    std::filesystem::path video_path;
    std::filesystem::path output_dir;
    std::uint32_t window_id = 0;
    CaptureFacility* facility = nullptr;
    Receiver<std::monostate> stop;
    // Told when the file could not take another frame and the recording ended by itself.
    EventEmitter* events = nullptr;
    std::string recording_id;
    RecorderSeams seams;
};

Result<NativeRecordingArtifacts> record_screen_avi(ScreenRecorderContext context);
Result<NativeRecordingArtifacts> record_window_avi(WindowRecorderContext context);

struct FinishInputs {
    std::filesystem::path video_path;
    std::filesystem::path output_dir;
    std::string_view backend;
    std::optional<MjpegAviWriter> writer;
    bool finished_on_disk = false;  // the file was finished already (kept after a failed write)
    std::chrono::steady_clock::time_point started;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> frame_size;
    RecorderCounters counters;
    std::optional<std::uint64_t> time_to_first_frame_ms;
    RecorderClock const* clock = nullptr;
};
Result<NativeRecordingArtifacts> finish_avi_artifact(FinishInputs inputs);

}  // namespace tavro::recording
