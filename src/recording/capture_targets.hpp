#pragma once
// What the page asks before a recording: the three targets, the permission preflight, and the windows
// that can be recorded now; with the window-id and browser rules that recording start and the
// previews reuse. Plain functions, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "recording/capture_facility.hpp"

namespace tavro::recording {

enum class RecordingTargetKind : std::uint8_t { Screen, Window, Browser };
// The same three, where a request names the kind it wants.
enum class RecordingRequestTargetKind : std::uint8_t { Screen, Window, Browser };
enum class RecordingCapability : std::uint8_t { Video, Microphone, Camera, Cursor, ActionTrace, Transcript };
enum class RecordingPermissionKey : std::uint8_t { ScreenRecording, Microphone, Camera, Accessibility };
enum class RecordingPermissionStatus : std::uint8_t { Granted, Denied, Prompt, Unknown, Unsupported };

struct RecordingTarget {
    std::string id;
    RecordingTargetKind kind = RecordingTargetKind::Screen;
    std::string label;
    std::string detail;
    bool is_available = true;
    std::vector<RecordingCapability> capabilities;
    std::vector<std::string> limitations;
};

struct RecordingPermissionCheck {
    RecordingPermissionKey key = RecordingPermissionKey::ScreenRecording;
    RecordingPermissionStatus status = RecordingPermissionStatus::Unknown;
    std::string label;
    std::string message;
    bool can_request = false;
    std::vector<RecordingTargetKind> required_for;
};

struct RecordingPermissionPreflight {
    std::string platform;
    std::vector<RecordingPermissionCheck> checks;
};

struct RecordingCaptureWindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(RecordingCaptureWindowBounds const&) const = default;
};

struct RecordingCaptureWindow {
    std::string id;
    std::uint32_t platform_id = 0;
    std::uint32_t pid = 0;
    std::string app_name;
    std::string title;
    RecordingCaptureWindowBounds bounds;
    bool is_focused = false;
    bool is_minimized = false;
    bool is_recordable = true;
};

// The window the user picked, as a start request carries it.
struct RecordingCaptureWindowSelection {
    std::string id;
    std::string app_name;
    std::string title;
    RecordingCaptureWindowBounds bounds;
};

std::vector<RecordingTarget> recording_targets();
RecordingPermissionCheck permission_check(RecordingPermissionKey key, RecordingPermissionStatus status,
                                          std::string label, std::vector<RecordingTargetKind> required_for);
RecordingPermissionPreflight recording_permission_preflight();

// The fixed refusals of the commands with no Linux counterpart.
Error permission_request_unavailable();
Error permission_settings_unavailable();

// "Failed to list capture windows: {}" when the facility cannot enumerate at all.
Result<std::vector<RecordingCaptureWindow>> list_capture_windows(CaptureFacility& facility);
// Nothing when the window is left out (its pid, app name or geometry unreadable, a 0 size, a blank name).
std::optional<RecordingCaptureWindow> capture_window_summary(CaptureWindowInfo const& window);

// "Invalid capture window id: {}" with the text exactly as given.
Result<std::uint32_t> validate_capture_window_id(std::string_view text);
// No window for a screen target; else the chosen id, validated.
Result<std::optional<std::uint32_t>> request_capture_window_platform_id(
    RecordingRequestTargetKind kind, std::optional<std::string> const& capture_window_id,
    std::optional<RecordingCaptureWindowSelection> const& capture_window);

std::string normalized_capture_app_name(std::string_view name);
bool is_browser_capture_app(std::string_view name);

nlohmann::ordered_json to_ordered_json(RecordingTarget const& target);
nlohmann::ordered_json to_ordered_json(RecordingPermissionPreflight const& preflight);
nlohmann::ordered_json to_ordered_json(RecordingCaptureWindow const& window);
nlohmann::ordered_json to_ordered_json(RecordingCaptureWindowBounds const& bounds);
nlohmann::ordered_json to_ordered_json(RecordingCaptureWindowSelection const& selection);

}  // namespace tavro::recording

namespace tavro {

template <>
struct JsonEnum<recording::RecordingPermissionKey> {
    static constexpr std::array<std::pair<recording::RecordingPermissionKey, std::string_view>, 4> kTags{{
        {recording::RecordingPermissionKey::ScreenRecording, "screen_recording"},
        {recording::RecordingPermissionKey::Microphone, "microphone"},
        {recording::RecordingPermissionKey::Camera, "camera"},
        {recording::RecordingPermissionKey::Accessibility, "accessibility"},
    }};
};
template <>
struct JsonEnum<recording::RecordingRequestTargetKind> {
    static constexpr std::array<std::pair<recording::RecordingRequestTargetKind, std::string_view>, 3> kTags{{
        {recording::RecordingRequestTargetKind::Screen, "screen"},
        {recording::RecordingRequestTargetKind::Window, "window"},
        {recording::RecordingRequestTargetKind::Browser, "browser"},
    }};
};
template <>
struct JsonRead<recording::RecordingCaptureWindowBounds> {
    static Result<recording::RecordingCaptureWindowBounds> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<recording::RecordingCaptureWindowSelection> {
    static Result<recording::RecordingCaptureWindowSelection> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
