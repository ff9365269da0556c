#pragma once
// The records one recording session is made of: the start request as the page sends it, the session
// record start and stop answer with, markers, keyframes and the quality report. Declared-order JSON
// (the page and the metadata file read these keys by name; the session leaves absent keys out).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "recording/capture_stats.hpp"
#include "recording/capture_targets.hpp"

namespace tavro::recording {

struct RecordingPrep {
    std::string goal;
    std::string success_state;
    std::string variable_inputs;
    std::string preferences;
    bool tos_acknowledged = false;
};

struct RecordingStartRequest {
    std::string target_id;
    RecordingRequestTargetKind target_kind = RecordingRequestTargetKind::Screen;
    std::optional<std::string> capture_window_id;
    std::optional<RecordingCaptureWindowSelection> capture_window;
    RecordingPrep prep;
    bool include_microphone = false;
    bool include_camera = false;
    bool executable_upgrade = false;
};

// The request as the session keeps it.
struct RecordingSessionContext {
    std::string target_id;
    std::optional<std::string> capture_window_id;
    std::optional<RecordingCaptureWindowSelection> capture_window;
    RecordingPrep prep;
    bool include_microphone = false;
    bool include_camera = false;
    bool executable_upgrade = false;
    std::optional<std::string> trace_scope_note;
};

enum class RecordingQualityStatus : std::uint8_t { Ready, NeedsReview, Retry };
enum class RecordingQualityCheckKey : std::uint8_t { Video, CaptureHealth, ActionTrace, Transcript, Target };
enum class RecordingQualityCheckStatus : std::uint8_t { Pass, Warn, Fail };

struct RecordingQualityCheck {
    RecordingQualityCheckKey key = RecordingQualityCheckKey::Video;
    RecordingQualityCheckStatus status = RecordingQualityCheckStatus::Pass;
    std::string label;
    std::string message;
    bool operator==(RecordingQualityCheck const&) const = default;
};

struct RecordingSession {
    std::string id;
    RecordingTargetKind target_kind = RecordingTargetKind::Screen;
    std::string target_label;
    std::int64_t started_at_ms = 0;
    std::optional<std::string> output_dir;  // written as null when absent
    std::uint16_t max_video_height = 720;
    std::optional<std::string> artifact_url;
    std::optional<std::string> mime_type;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> trace_artifact_url;
    std::optional<std::uint64_t> trace_event_count;
    std::optional<bool> trace_truncated;
    std::optional<std::uint64_t> marker_count;
    std::optional<std::uint64_t> redacted_event_count;
    std::optional<std::string> transcript_artifact_url;
    std::optional<std::uint64_t> transcript_segment_count;
    std::optional<std::string> keyframe_artifact_url;
    std::optional<std::uint64_t> keyframe_count;
    std::optional<std::string> metadata_artifact_url;
    std::optional<RecordingCaptureStats> capture_stats;
    std::optional<RecordingSessionContext> context;
    std::optional<RecordingQualityStatus> quality_status;
    std::optional<std::vector<RecordingQualityCheck>> quality_checks;
};

enum class RecordingMarkerKind : std::uint8_t { Important, Varies, Ignore, Confirm };
// "marker-important" ...: the reason of the marker's keyframe.
std::string_view marker_keyframe_reason(RecordingMarkerKind kind);
// "Important step" ...: the trace event's value.
std::string_view marker_value_text(RecordingMarkerKind kind);

// What a marker or a trace event points at. Nothing on this platform reads an accessibility tree, so
// only the other two kinds are ever made.
enum class ActionContextKind : std::uint8_t { Accessibility, SelectedWindow, Desktop };
struct NativeActionContext {
    std::string app_name;
    std::optional<std::string> window_title;
    ActionContextKind kind = ActionContextKind::SelectedWindow;
    bool operator==(NativeActionContext const&) const = default;
};

struct RecordingMarker {
    std::optional<NativeActionContext> action_context;
    std::uint64_t elapsed_ms = 0;
    RecordingMarkerKind kind = RecordingMarkerKind::Important;
};

struct NativeKeyframe {
    std::string id;
    std::uint64_t t_ms = 0;
    std::string reason;
    std::string mime_type = "image/png";
    std::string file_name;
    std::uint64_t size_bytes = 0;
};

std::string_view target_kind_name(RecordingTargetKind kind);
RecordingTargetKind target_kind_of(RecordingRequestTargetKind kind);
std::string_view quality_status_name(RecordingQualityStatus status);

nlohmann::ordered_json to_ordered_json(RecordingPrep const& prep);
nlohmann::ordered_json to_ordered_json(RecordingSessionContext const& context);
nlohmann::ordered_json to_ordered_json(RecordingQualityCheck const& check);
nlohmann::ordered_json to_ordered_json(RecordingSession const& session);
nlohmann::ordered_json to_ordered_json(NativeKeyframe const& keyframe);

}  // namespace tavro::recording

namespace tavro {

template <>
struct JsonEnum<recording::RecordingMarkerKind> {
    static constexpr std::array<std::pair<recording::RecordingMarkerKind, std::string_view>, 4> kTags{{
        {recording::RecordingMarkerKind::Important, "important"},
        {recording::RecordingMarkerKind::Varies, "varies"},
        {recording::RecordingMarkerKind::Ignore, "ignore"},
        {recording::RecordingMarkerKind::Confirm, "confirm"},
    }};
};
template <>
struct JsonRead<recording::RecordingPrep> {
    static Result<recording::RecordingPrep> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<recording::RecordingStartRequest> {
    static Result<recording::RecordingStartRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
