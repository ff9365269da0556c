/*
 * Takes one still picture of a chosen window, writes it as a PNG into the preview folder and
 * describes it for the page, which reads the file through an asset grant. A capture validates the
 * id, looks the window up and grabs its pixels, and only then empties the folder and writes the
 * new file, so a capture refused earlier leaves the last preview in place. Pruning picks files by
 * name pattern and revokes the grant of each one it removes. What lasts between calls lives in the
 * folder and in asset_grants().
 */
#include "recording/window_previews.hpp"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/asset_grants.hpp"
#include "core/file_url.hpp"
#include "core/unicode.hpp"
#include "recording/capture_targets.hpp"
#include "recording/image_codec.hpp"
#include "recording/recording_paths.hpp"

namespace tavro::recording {
namespace {

constexpr std::string_view kPrefix = "window-preview-";
constexpr std::string_view kSuffix = ".png";

std::int64_t wall_ms() { return unix_time_ms(); }

bool is_preview_file_name(std::string_view name) {
    // The length test keeps prefix and suffix from sharing characters: 15 + 4 makes 19 the
    // shortest match, "window-preview-.png" with nothing in between.
    return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
           unicode::is_valid_utf8(name);
}

// Bytes that are not UTF-8 become U+FFFD, as the page reads the path.
std::string lossy_text(std::filesystem::path const& path) { return unicode::to_valid_utf8(path.native()); }

}  // namespace

nlohmann::ordered_json to_ordered_json(RecordingCaptureWindowPreview const& preview) {
    nlohmann::ordered_json out;
    // ordered_json keeps keys in insertion order, so the order of these lines is the order in the
    // output.
    out["windowId"] = preview.window_id;
    out["capturedAtMs"] = preview.captured_at_ms;
    out["artifactUrl"] = preview.artifact_url;
    out["artifactPath"] = preview.artifact_path;
    out["mimeType"] = preview.mime_type;
    out["width"] = preview.width;
    out["height"] = preview.height;
    out["sizeBytes"] = preview.size_bytes;
    return out;
}

Result<std::filesystem::path> recording_preview_root(AppHandle const& app) {
    auto folder = TRY(recording_output_root(app)) / ".previews";
    std::error_code error;
    // A folder that is already there is no error, so repeated captures can all pass through here.
    std::filesystem::create_directories(folder, error);
    if (error)
        return fail(fmt::format("Failed to create recording preview directory: {}", error.message()), ErrorKind::Io);
    return folder;
}

Result<std::optional<std::filesystem::path>> recording_preview_root_if_exists(AppHandle const& app) {
    auto const folder = TRY(recording_output_root(app)) / ".previews";
    std::error_code error;
    // An error while looking, such as a parent that cannot be read, counts as no folder: clearing
    // then has nothing to do and still succeeds.
    if (std::filesystem::is_directory(folder, error)) return std::optional(folder);
    return std::optional<std::filesystem::path>();
}

void prune_recording_previews(std::filesystem::path const& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return;
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) return;
        // filename() returns a temporary, so the name must be a copy and not a reference into it.
        auto const name = it->path().filename().native();
        if (!is_preview_file_name(name)) continue;
        std::error_code ignored;
        // remove() would take an empty folder too: a folder of this name stays.
        if (it->symlink_status(ignored).type() == std::filesystem::file_type::directory) continue;
        // A file that could not be removed keeps its grant, and the loop moves on to the next
        // entry. For a symbolic link, the link goes and its target stays.
        if (std::filesystem::remove(it->path(), ignored))
            asset_grants().revoke(std::filesystem::absolute(it->path(), ignored));
    }
}

Result<void> clear_window_previews(AppHandle const& app) {
    auto const folder = TRY(recording_preview_root_if_exists(app));
    if (folder) prune_recording_previews(*folder);
    return {};
}

Result<void> allow_recording_preview_asset(AppHandle const&, std::filesystem::path const& file) {
    auto allowed = asset_grants().allow(file);
    if (!allowed) {
        return fail(fmt::format("Failed to allow recording preview asset: {}", allowed.error().message),
                    allowed.error().kind);
    }
    return {};
}

Result<RecordingCaptureWindowPreview> capture_window_preview(AppHandle const& app, CaptureFacility& facility,
                                                             std::string_view window_id, std::int64_t (*now_ms)()) {
    auto const id = TRY(validate_capture_window_id(window_id));
    auto windows = facility.windows();
    if (!windows)
        return fail(fmt::format("Failed to list capture windows: {}", windows.error().message), windows.error().kind);
    CaptureWindowInfo const* found = nullptr;
    for (auto const& window : *windows) {
        if (window.id == id) {
            found = &window;
            break;
        }
    }
    if (found == nullptr) return fail(fmt::format("Capture window not found: {}", window_id), ErrorKind::NotFound);
    auto const summary = capture_window_summary(*found);
    if (!summary) return fail("Capture window is not visible.", ErrorKind::Unavailable);
    if (summary->is_minimized) return fail("Capture window is minimized.", ErrorKind::Unavailable);
    auto image = facility.capture_window(id);
    if (!image)
        return fail(fmt::format("Failed to capture window preview: {}", image.error().message), image.error().kind);
    auto const folder = TRY(recording_preview_root(app));
    // Has to come before the write: the new file's name matches the pattern too and would be
    // deleted with the old ones.
    prune_recording_previews(folder);
    std::int64_t const captured_at = (now_ms != nullptr ? now_ms : &wall_ms)();
    // Id 77 taken at 5000 gives "window-preview-77-5000.png". The text must go on matching kPrefix
    // and kSuffix, or later prunes would pass the file by.
    auto const path = folder / fmt::format("window-preview-{}-{}.png", id, captured_at);
    if (auto written = write_png(path, *image); !written)
        return fail(fmt::format("Failed to write window preview: {}", written.error().message), written.error().kind);
    // Granted only once the file is written; a failed write returns before this and adds no grant.
    TRY(allow_recording_preview_asset(app, path));
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    if (error) return fail(fmt::format("Failed to stat window preview: {}", error.message()), ErrorKind::Io);
    return RecordingCaptureWindowPreview{.window_id = std::to_string(id),
                                         .captured_at_ms = captured_at,
                                         .artifact_url = TRY(file_url(path)),
                                         .artifact_path = lossy_text(path),
                                         .mime_type = "image/png",
                                         .width = summary->bounds.width,
                                         .height = summary->bounds.height,
                                         .size_bytes = size};
}

}  // namespace tavro::recording
