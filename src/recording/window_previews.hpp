#pragma once
// Still pictures of the window the user is about to record: one PNG in "recordings/.previews", the
// newest only, granted to the web view.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "recording/capture_facility.hpp"

namespace tavro::recording {

struct RecordingCaptureWindowPreview {
    std::string window_id;
    std::int64_t captured_at_ms = 0;
    std::string artifact_url;
    std::string artifact_path;
    std::string mime_type = "image/png";
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size_bytes = 0;
};
nlohmann::ordered_json to_ordered_json(RecordingCaptureWindowPreview const& preview);

// The whole body of the capture command. `now_ms` reads the clock (unix_time_ms unless a test says).
Result<RecordingCaptureWindowPreview> capture_window_preview(AppHandle const& app, CaptureFacility& facility,
                                                             std::string_view window_id,
                                                             std::int64_t (*now_ms)() = nullptr);

Result<std::filesystem::path> recording_preview_root(AppHandle const& app);
Result<std::optional<std::filesystem::path>> recording_preview_root_if_exists(AppHandle const& app);
// Deletes every "window-preview-*.png" file in `folder`; never fails.
void prune_recording_previews(std::filesystem::path const& folder);
// The clear command: prunes the folder when it exists, creates nothing.
Result<void> clear_window_previews(AppHandle const& app);
// Adds exactly this file to the web view's asset grants.
Result<void> allow_recording_preview_asset(AppHandle const& app, std::filesystem::path const& file);

}  // namespace tavro::recording
