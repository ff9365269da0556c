#pragma once
// The local recording library: the recording folders directly in the recordings root, listed with
// what their own video and metadata files say, deleted on request. The file system is the only record.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "recording/capture_stats.hpp"

namespace tavro::recording {

struct LocalRecordingSummary {
    std::string id;
    std::string output_dir;
    std::optional<std::string> video_url;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::int64_t> started_at_ms;
    std::optional<std::string> target_kind;
    std::optional<std::string> target_label;
    std::optional<std::uint64_t> keyframe_count;
    std::optional<RecordingCaptureStats> capture_stats;
    bool has_metadata = false;
};
nlohmann::ordered_json to_ordered_json(LocalRecordingSummary const& summary);

// "recording-" and at least one more ASCII letter, digit or '-'. "Invalid recording id: {}".
Result<void> validate_local_recording_id(std::string_view id);
// The child's parent, component by component, is `parent`; false for a child without a parent.
bool path_is_direct_child_of(std::filesystem::path const& parent, std::filesystem::path const& child);

// Newest first, then by id descending; never fails. A metadata file larger than this is not read.
inline constexpr std::uintmax_t kMetadataReadLimit = 4 * 1024 * 1024;
std::vector<LocalRecordingSummary> list_local_recordings_in(std::filesystem::path const& root);

// Steps after the active-recording check: the folder must be a real directory directly in the root.
Result<std::filesystem::path> existing_local_recording(std::filesystem::path const& root, std::string_view id);
Result<void> delete_local_recording_in(std::filesystem::path const& root, std::string_view id);
// Always refuses once the folder is found: no file manager is opened on this platform.
Result<void> reveal_local_recording_in(std::filesystem::path const& root, std::string_view id);

}  // namespace tavro::recording
