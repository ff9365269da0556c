#pragma once
// The lighter records beside a recording's video: keyframe stills and their manifest, the action
// trace, the metadata file and the quality report it carries. The three JSON files are written with
// their keys sorted at every depth, two-space indented, without a trailing newline.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "recording/capture_facility.hpp"
#include "recording/recording_session.hpp"

namespace tavro::recording {

inline constexpr std::string_view kKeyframeManifestFile = "workflow-keyframes.json";
inline constexpr std::string_view kTraceFile = "workflow-trace.json";
inline constexpr std::string_view kMetadataFile = "workflow-metadata.json";
inline constexpr std::string_view kVideoFile = "workflow-recording.avi";

// "workflow-keyframe-01-start.png".
std::string keyframe_file_name(std::uint32_t index, std::string_view reason);

// One still of the recorded window (or the primary monitor) as a PNG in `folder`; nothing when no
// image could be kept, never an error.
std::optional<NativeKeyframe> capture_native_keyframe(CaptureFacility& facility, std::filesystem::path const& folder,
                                                      std::string_view reason, std::uint64_t t_ms, std::uint32_t index,
                                                      std::optional<std::uint32_t> window_id);

// Nothing written (and nothing answered) without keyframes.
Result<std::optional<std::filesystem::path>> write_native_keyframe_manifest(std::filesystem::path const& folder,
                                                                            std::vector<NativeKeyframe> const& frames);

// The window the user selected, from the session's context; nothing for a blank app name.
std::optional<NativeActionContext> selected_window_action_context(RecordingSession const& session);

nlohmann::json native_action_context_target(NativeActionContext const& context);
nlohmann::json native_focus_trace_event(std::uint64_t t_ms, NativeActionContext const& context, std::string_view label);
nlohmann::json native_marker_trace_event(RecordingMarker const& marker);
// In time order; equal times keep start, stop, then the markers.
std::vector<nlohmann::json> native_trace_events(RecordingSession const& session,
                                                std::vector<RecordingMarker> const& markers, std::uint64_t stop_ms);

struct WrittenTrace {
    std::filesystem::path path;
    std::uint64_t event_count = 0;
};
Result<std::optional<WrittenTrace>> write_native_trace(std::filesystem::path const& folder,
                                                       RecordingSession const& session,
                                                       std::vector<RecordingMarker> const& markers,
                                                       std::uint64_t stop_ms);

std::pair<RecordingQualityStatus, std::vector<RecordingQualityCheck>> recording_quality(
    RecordingSession const& session);

nlohmann::json recording_metadata_json(RecordingSession const& session);
Result<std::filesystem::path> write_recording_metadata(std::filesystem::path const& folder,
                                                       RecordingSession const& session);

}  // namespace tavro::recording
