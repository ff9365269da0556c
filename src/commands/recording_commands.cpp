// Workflow recording: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/run_blocking.hpp"
#include "recording/capture_facility.hpp"
#include "recording/capture_targets.hpp"
#include "recording/window_previews.hpp"

namespace tavro::commands {

namespace {

using recording::CaptureService;
using recording::RecordingPermissionKey;

boost::asio::awaitable<Result<nlohmann::ordered_json>> recording_list_targets() {
    nlohmann::ordered_json targets = nlohmann::ordered_json::array();
    for (auto const& target : recording::recording_targets())
        targets.push_back(recording::to_ordered_json(target));
    co_return targets;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> recording_check_permissions() {
    co_return recording::to_ordered_json(recording::recording_permission_preflight());
}

boost::asio::awaitable<Result<void>> recording_request_permission(RecordingPermissionKey key) {
    static_cast<void>(key);
    co_return fail(recording::permission_request_unavailable());
}

boost::asio::awaitable<Result<void>> recording_open_permission_settings(RecordingPermissionKey key) {
    static_cast<void>(key);
    co_return fail(recording::permission_settings_unavailable());
}

// The X server's answers come over a socket: on the blocking pool, so a slow server holds no worker.
boost::asio::awaitable<Result<nlohmann::ordered_json>> recording_list_capture_windows(AppHandle& app,
                                                                                      State<CaptureService> capture) {
    auto facility = capture->facility;
    auto listing = run_blocking(app.runtime(), [facility]() -> Result<nlohmann::ordered_json> {
        auto windows = TRY(recording::list_capture_windows(*facility));
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (auto const& window : windows)
            out.push_back(recording::to_ordered_json(window));
        return out;
    });
    auto listed = co_await std::move(listing);
    co_return listed;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> recording_capture_window_preview(AppHandle& app,
                                                                                        State<CaptureService> capture,
                                                                                        std::string window_id) {
    auto facility = capture->facility;
    AppHandle* handle = &app;
    auto capturing = run_blocking(
        app.runtime(), [handle, facility, window_id = std::move(window_id)]() -> Result<nlohmann::ordered_json> {
            auto preview = TRY(recording::capture_window_preview(*handle, *facility, window_id));
            return recording::to_ordered_json(preview);
        });
    auto captured = co_await std::move(capturing);
    co_return captured;
}

boost::asio::awaitable<Result<void>> recording_clear_window_previews(AppHandle& app) {
    AppHandle* handle = &app;
    auto clearing = run_blocking(app.runtime(), [handle] { return recording::clear_window_previews(*handle); });
    auto cleared = co_await std::move(clearing);
    co_return cleared;
}

}  // namespace

void register_recording_commands(CommandRegistrar& reg) {
    reg.async("recording_reveal_local", not_available_yet);
    reg.async("recording_delete_local", not_available_yet);
    reg.async("recording_list_local", not_available_yet);
    reg.async("recording_add_marker", not_available_yet);
    reg.async("recording_stop", not_available_yet);
    reg.async("recording_start", not_available_yet);
    reg.async("recording_open_permission_settings", &recording_open_permission_settings, "key");
    reg.async("recording_request_permission", &recording_request_permission, "key");
    reg.async("recording_check_permissions", &recording_check_permissions);
    reg.async("recording_clear_window_previews", &recording_clear_window_previews);
    reg.async("recording_capture_window_preview", &recording_capture_window_preview, "capture window_id");
    reg.async("recording_list_capture_windows", &recording_list_capture_windows, "capture");
    reg.async("recording_list_targets", &recording_list_targets);
}

}  // namespace tavro::commands
