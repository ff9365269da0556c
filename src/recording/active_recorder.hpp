#pragma once
// The crash marker ".active-recorder.json": written when a recording's capture has started, removed
// when that recording ends. One still there at launch names a recording whose process died; the
// sweep keeps its folder when its video holds frames and removes it otherwise.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace tavro::recording {

inline constexpr std::string_view kActiveRecorderFile = ".active-recorder.json";
// A marker file is a few hundred bytes; anything larger is not one of ours.
inline constexpr std::uintmax_t kMarkerReadLimit = 64 * 1024;

struct ActiveRecorderMarker {
    std::uint32_t pid = 0;
    std::string recording_id;
    std::string output_dir;
    std::string video_path;
    std::int64_t started_at_ms = 0;
    // The writing process's start time (clock ticks since boot, /proc/self/stat field 22), so a later
    // process that got the same pid after a reboot does not take the marker for its own.
    std::optional<std::uint64_t> process_start;
};

// This process's start time as the marker holds it; nothing when /proc cannot tell.
std::optional<std::uint64_t> own_process_start_time();

// Writes and removals of the one marker, and the sweep, take this lock so a sweep never removes
// a marker written after it read the file.
std::mutex& active_recorder_marker_lock();

// "Failed to write active recorder marker: {}". Written to a temporary file and renamed over the marker,
// so a kill leaves the old marker, none or the whole new one.
Result<void> write_active_recorder_marker(std::filesystem::path const& root, ActiveRecorderMarker const& marker);
Result<ActiveRecorderMarker> read_active_recorder_marker(std::filesystem::path const& root);
// Removes the marker beside `output_dir` only while it names `recording_id`: a late stop leaves the
// next recording's marker alone. Failures are ignored.
void clear_active_recorder_marker_for_output_dir(std::optional<std::string> const& output_dir,
                                                 std::string_view recording_id);

// The start-up sweep over one recordings root; a marker written by `self` (its pid, and its start time
// when the marker has one) names a live recording and is left as it is.
void reap_orphaned_recordings_in(std::filesystem::path const& root, pid_t self,
                                 std::optional<std::uint64_t> self_start = own_process_start_time());
void reap_orphaned_recordings(AppHandle const& app);

}  // namespace tavro::recording
