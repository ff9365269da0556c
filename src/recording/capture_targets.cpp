/*
 * Builds the fixed answers a client gets before a recording, turns the facility's raw window list
 * into rows to pick from, and checks the window id that comes back. A window goes out through
 * capture_window_summary and the JSON writers with its id as decimal text. It returns in a start
 * request, where request_capture_window_platform_id picks the id and validate_capture_window_id
 * makes it a number again. The JSON readers at the end share key names with the writers, so a
 * renamed key must change on both sides.
 */
#include "recording/capture_targets.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace tavro::recording {
namespace {

using nlohmann::ordered_json;

// The switch has no default, so a compiler can warn when an enumerator is added without a tag. The
// return after it answers for a value outside the enumerators. The two tag functions below work
// the same way.
std::string_view target_kind_tag(RecordingTargetKind kind) {
    switch (kind) {
        case RecordingTargetKind::Screen:
            return "screen";
        case RecordingTargetKind::Window:
            return "window";
        case RecordingTargetKind::Browser:
            return "browser";
    }
    return "screen";
}

// The tags are part of the JSON output: a tag of two words takes an underscore, while the object
// keys use camel case.
std::string_view capability_tag(RecordingCapability capability) {
    switch (capability) {
        case RecordingCapability::Video:
            return "video";
        case RecordingCapability::Microphone:
            return "microphone";
        case RecordingCapability::Camera:
            return "camera";
        case RecordingCapability::Cursor:
            return "cursor";
        case RecordingCapability::ActionTrace:
            return "action_trace";
        case RecordingCapability::Transcript:
            return "transcript";
    }
    return "video";
}

std::string_view status_tag(RecordingPermissionStatus status) {
    switch (status) {
        case RecordingPermissionStatus::Granted:
            return "granted";
        case RecordingPermissionStatus::Denied:
            return "denied";
        case RecordingPermissionStatus::Prompt:
            return "prompt";
        case RecordingPermissionStatus::Unknown:
            return "unknown";
        case RecordingPermissionStatus::Unsupported:
            return "unsupported";
    }
    return "unknown";
}

std::string permission_message(RecordingPermissionKey key, RecordingPermissionStatus status) {
    bool const unsupported = status == RecordingPermissionStatus::Unsupported;
    switch (key) {
        case RecordingPermissionKey::ScreenRecording:
            return unsupported ? "Permission is not supported on this platform."
                               : "Permission state will be checked by the platform capture backend before recording.";
        case RecordingPermissionKey::Microphone:
            return unsupported
                       ? "Permission is not supported on this platform."
                       : "Permission state will be checked by the platform capture backend before microphone capture.";
        case RecordingPermissionKey::Camera:
            // The camera tests for Unknown where the other keys test for Unsupported, so Granted,
            // Denied, Prompt and Unsupported all give the second text. The preflight below passes
            // Unsupported and therefore shows it.
            return status == RecordingPermissionStatus::Unknown
                       ? "Permission state will be checked by the platform capture backend."
                       : "Camera capture is not available for workflow recording targets yet.";
        case RecordingPermissionKey::Accessibility:
            return unsupported
                       ? "Permission is not supported on this platform."
                       : "Permission state will be checked by the platform tracing backend before executable capture.";
    }
    // Reached only by a key outside the four enumerators.
    return {};
}

}  // namespace

// Each id equals the JSON tag of its kind. Availability is a constant: nothing here asks the
// system whether capture works.
std::vector<RecordingTarget> recording_targets() {
    // One list serves all three targets, so a capability added here appears on each of them.
    std::vector<RecordingCapability> const capabilities{RecordingCapability::Video, RecordingCapability::Cursor};
    return {
        RecordingTarget{
            .id = "screen",
            .kind = RecordingTargetKind::Screen,
            .label = "Full screen",
            .detail = "Capture the visible desktop with the native recorder.",
            .is_available = true,
            .capabilities = capabilities,
            .limitations = {"Linux full-screen recording uses the native frame capture backend.",
                            "Target anchors and explicit markers are captured; microphone audio, transcripts, and "
                            "semantic accessibility traces are pending."}},
        RecordingTarget{
            .id = "window",
            .kind = RecordingTargetKind::Window,
            .label = "App window",
            .detail = "Capture one app window with the native recorder.",
            .is_available = true,
            .capabilities = capabilities,
            .limitations = {"Linux app-window recording uses the native frame capture backend.",
                            "Selected-window context anchors and explicit markers are captured; microphone audio, "
                            "transcripts, and semantic accessibility traces are pending."}},
        RecordingTarget{
            .id = "browser",
            .kind = RecordingTargetKind::Browser,
            .label = "Browser",
            .detail = "Capture browser workflows with native desktop recording.",
            .is_available = true,
            .capabilities = capabilities,
            .limitations = {"Records one selected browser window with native video, cursor, microphone when "
                            "available, and explicit markers.",
                            "Use Full screen for browser workflows that span windows."}},
    };
}

// The message is derived from key and status, so a caller cannot pair a status with a text that
// contradicts it. can_request is false for every row, in step with permission_request_unavailable.
RecordingPermissionCheck permission_check(RecordingPermissionKey key, RecordingPermissionStatus status,
                                          std::string label, std::vector<RecordingTargetKind> required_for) {
    return RecordingPermissionCheck{.key = key,
                                    .status = status,
                                    .label = std::move(label),
                                    .message = permission_message(key, status),
                                    .can_request = false,
                                    .required_for = std::move(required_for)};
}

// Fixed rows, with no query to the system: Unknown leaves the check to the backend, as the
// messages say. An empty required_for means that no target depends on the permission, as for the
// camera and accessibility rows.
RecordingPermissionPreflight recording_permission_preflight() {
    std::vector<RecordingTargetKind> const all{RecordingTargetKind::Screen, RecordingTargetKind::Window,
                                               RecordingTargetKind::Browser};
    return RecordingPermissionPreflight{
        .platform = "linux",
        .checks = {
            permission_check(RecordingPermissionKey::ScreenRecording, RecordingPermissionStatus::Unknown,
                             "Screen recording", all),
            permission_check(RecordingPermissionKey::Microphone, RecordingPermissionStatus::Unknown, "Microphone", all),
            permission_check(RecordingPermissionKey::Camera, RecordingPermissionStatus::Unsupported, "Camera", {}),
            permission_check(RecordingPermissionKey::Accessibility, RecordingPermissionStatus::Unknown, "Accessibility",
                             {}),
        }};
}

Error permission_request_unavailable() {
    return Error{"Native permission requests are not available on this platform.", ErrorKind::Unavailable, {}};
}
Error permission_settings_unavailable() {
    return Error{"Opening capture permission settings is only supported on macOS.", ErrorKind::Unavailable, {}};
}

Result<std::vector<RecordingCaptureWindow>> list_capture_windows(CaptureFacility& facility) {
    auto windows = facility.windows();
    // The facility's error kind is passed on unchanged and only the message gets a prefix. An
    // empty window list is a success, not an error.
    if (!windows)
        return fail(fmt::format("Failed to list capture windows: {}", windows.error().message), windows.error().kind);
    std::vector<RecordingCaptureWindow> listed;
    listed.reserve(windows->size());
    // Windows without a summary drop out silently and the rest keep the facility's order, so the
    // result may be shorter than the reserved size.
    for (auto const& window : *windows) {
        if (auto summary = capture_window_summary(window)) listed.push_back(std::move(*summary));
    }
    return listed;
}

std::optional<RecordingCaptureWindow> capture_window_summary(CaptureWindowInfo const& window) {
    if (!window.pid || !window.app_name) return std::nullopt;
    std::string app_name = unicode::trim(*window.app_name);
    // An unreadable title does not drop the window: it becomes an empty string.
    std::string title = window.title ? unicode::trim(*window.title) : std::string();
    if (!window.x || !window.y || !window.width || !window.height) return std::nullopt;
    // Unreadable flags count as false, so a window whose minimized state is unknown is offered as
    // recordable.
    bool const minimized = window.minimized.value_or(false);
    bool const focused = window.focused.value_or(false);
    // The name is tested after trimming, so one made of spaces counts as blank. The test must come
    // before app_name is moved into the result.
    if (*window.width == 0 || *window.height == 0 || app_name.empty()) return std::nullopt;
    // The id is the decimal text of platform_id, which validate_capture_window_id parses back:
    // 4194311 goes out as "4194311" and returns as 4194311. A minimized window is still listed,
    // but marked as not recordable.
    return RecordingCaptureWindow{
        .id = std::to_string(window.id),
        .platform_id = window.id,
        .pid = *window.pid,
        .app_name = std::move(app_name),
        .title = std::move(title),
        .bounds = {.x = *window.x, .y = *window.y, .width = *window.width, .height = *window.height},
        .is_focused = focused,
        .is_minimized = minimized,
        .is_recordable = !minimized,
    };
}

// Accepts decimal digits whose value fits in 32 bits and refuses everything else with one message:
// "42" gives 42 and "007" gives 7, while " 42", "+42" and "0x2a" are refused.
Result<std::uint32_t> validate_capture_window_id(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("Invalid capture window id: {}", text), ErrorKind::InvalidInput); };
    if (text.empty() || unicode::trim(text) != text) return invalid();
    // The largest 64-bit unsigned value has 20 digits, so longer text is refused before the digit
    // loop.
    if (text.size() > 20) return invalid();
    for (char c : text) {
        if (c < '0' || c > '9') return invalid();
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A text of 20 digits can still overflow 64 bits, which from_chars reports as an error. The
    // last test narrows the range to 32 bits: 4294967295 passes, while 4294967296 parses but is
    // refused, since the cast below would wrap it to 0.
    if (error != std::errc() || end != text.data() + text.size() || value > 0xffff'ffffu) return invalid();
    return static_cast<std::uint32_t>(value);
}

// Three results must be kept apart: an empty optional stands for the screen, a number names the
// window, and an error means that a window or browser request came without a usable id.
Result<std::optional<std::uint32_t>> request_capture_window_platform_id(
    RecordingRequestTargetKind kind, std::optional<std::string> const& capture_window_id,
    std::optional<RecordingCaptureWindowSelection> const& capture_window) {
    // A screen request ignores any window id sent with it, even a malformed one.
    if (kind == RecordingRequestTargetKind::Screen) return std::optional<std::uint32_t>();
    std::optional<std::string> chosen = capture_window_id;
    // The separate id takes precedence, and the selection's id is read only when the first is
    // absent. A separate id that is present but blank is refused below, without falling back to
    // the selection.
    if (!chosen && capture_window) chosen = capture_window->id;
    if (!chosen || unicode::is_blank(*chosen)) {
        return fail(kind == RecordingRequestTargetKind::Browser ? "Select a browser window before recording."
                                                                : "Select an app window before recording.",
                    ErrorKind::InvalidInput);
    }
    auto const id = TRY(validate_capture_window_id(*chosen));
    return std::optional<std::uint32_t>(id);
}

// Keeps digits and ASCII letters, lowered, and drops every other byte, including spaces,
// punctuation and all bytes of non-ASCII characters: "My App-2" becomes "myapp2". The explicit
// ranges make the result independent of the locale.
std::string normalized_capture_app_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        }
    }
    return out;
}

bool is_browser_capture_app(std::string_view name) {
    // Entries must be in normalized form, lower case without spaces or punctuation, or the
    // comparison below can never match them.
    static constexpr std::array<std::string_view, 11> kBrowsers{
        "arc",     "dia",          "opera",        "safari",        "firefox",           "operagx",
        "vivaldi", "bravebrowser", "googlechrome", "microsoftedge", "googlechromecanary"};
    auto const normalized = normalized_capture_app_name(name);
    // A name without any ASCII letter or digit normalizes to nothing and is not taken for a
    // browser.
    if (normalized.empty()) return false;
    // Whole names are compared, so that a short entry such as "arc" does not match a longer name
    // such as "archiver".
    for (auto browser : kBrowsers) {
        if (normalized == browser) return true;
    }
    if (normalized.find("chromium") != std::string::npos) return true;
    // Catches names outside the list by their ending: "My Browser" becomes "mybrowser" and passes,
    // while "Browser Sync" becomes "browsersync" and does not. The bare word, 7 characters long,
    // passes too.
    return normalized.size() >= 7 && normalized.ends_with("browser");
}

// ordered_json keeps keys in the order of insertion, so the order of these statements is the order
// in the output. The same holds for every writer below.
ordered_json to_ordered_json(RecordingTarget const& target) {
    ordered_json capabilities = ordered_json::array();
    for (auto capability : target.capabilities)
        capabilities.push_back(capability_tag(capability));
    ordered_json out;
    out["id"] = target.id;
    out["kind"] = target_kind_tag(target.kind);
    out["label"] = target.label;
    out["detail"] = target.detail;
    out["isAvailable"] = target.is_available;
    out["capabilities"] = std::move(capabilities);
    out["limitations"] = target.limitations;
    return out;
}

ordered_json to_ordered_json(RecordingPermissionPreflight const& preflight) {
    ordered_json checks = ordered_json::array();
    for (auto const& check : preflight.checks) {
        ordered_json required = ordered_json::array();
        for (auto kind : check.required_for)
            required.push_back(target_kind_tag(kind));
        ordered_json row;
        row["key"] = json_tag(check.key);
        row["status"] = status_tag(check.status);
        row["label"] = check.label;
        row["message"] = check.message;
        row["canRequest"] = check.can_request;
        row["requiredFor"] = std::move(required);
        checks.push_back(std::move(row));
    }
    ordered_json out;
    out["platform"] = preflight.platform;
    out["checks"] = std::move(checks);
    return out;
}

ordered_json to_ordered_json(RecordingCaptureWindowBounds const& bounds) {
    ordered_json out;
    out["x"] = bounds.x;
    out["y"] = bounds.y;
    out["width"] = bounds.width;
    out["height"] = bounds.height;
    return out;
}

ordered_json to_ordered_json(RecordingCaptureWindow const& window) {
    ordered_json out;
    // id and platformId carry the same number, first as text and then as a number; a selection
    // sends back the text form.
    out["id"] = window.id;
    out["platformId"] = window.platform_id;
    out["pid"] = window.pid;
    out["appName"] = window.app_name;
    out["title"] = window.title;
    out["bounds"] = to_ordered_json(window.bounds);
    out["isFocused"] = window.is_focused;
    out["isMinimized"] = window.is_minimized;
    out["isRecordable"] = window.is_recordable;
    return out;
}

// Writes the same four keys that the selection's JsonRead requires, so a selection written here
// can be read back.
ordered_json to_ordered_json(RecordingCaptureWindowSelection const& selection) {
    ordered_json out;
    out["id"] = selection.id;
    out["appName"] = selection.app_name;
    out["title"] = selection.title;
    out["bounds"] = to_ordered_json(selection.bounds);
    return out;
}

}  // namespace tavro::recording

namespace tavro {

Result<recording::RecordingCaptureWindowBounds> JsonRead<recording::RecordingCaptureWindowBounds>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct RecordingCaptureWindowBounds");
    // Braced initializers run left to right, so the members are read in the order written. x and y
    // are signed because a window may lie left of or above the desktop's origin.
    recording::RecordingCaptureWindowBounds bounds{.x = object.required<std::int32_t>("x"),
                                                   .y = object.required<std::int32_t>("y"),
                                                   .width = object.required<std::uint32_t>("width"),
                                                   .height = object.required<std::uint32_t>("height")};
    // The reads above are not checked one by one: what the caller gets, value or error, is the
    // Result of finish, so it must come last.
    return object.finish(bounds);
}

Result<recording::RecordingCaptureWindowSelection> JsonRead<recording::RecordingCaptureWindowSelection>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct RecordingCaptureWindowSelection");
    // The nested bounds go through the JsonRead above, so their four members are required here as
    // well.
    recording::RecordingCaptureWindowSelection selection{
        .id = object.required<std::string>("id"),
        .app_name = object.required<std::string>("appName"),
        .title = object.required<std::string>("title"),
        .bounds = object.required<recording::RecordingCaptureWindowBounds>("bounds")};
    return object.finish(std::move(selection));
}

}  // namespace tavro
