/*
 * Keeps a small JSON marker in the recordings root while a recording runs, and at start-up uses a
 * leftover one to settle what a dead process left behind. The sweep prunes previews, reads the
 * marker under the shared lock, compares its pid and start time with the current process, and then
 * either repairs the video or deletes the folder before dropping the marker. Clearing after a
 * normal stop takes the same lock. Writing takes no lock itself, so the caller has to hold it.
 */
#include "recording/active_recorder.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fault_point.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/store_file.hpp"
#include "recording/avi_repair.hpp"
#include "recording/recording_files.hpp"
#include "recording/recording_library.hpp"
#include "recording/recording_paths.hpp"
#include "recording/window_previews.hpp"

namespace tavro {
template <>
struct JsonRead<recording::ActiveRecorderMarker> {
    static Result<recording::ActiveRecorderMarker> read(nlohmann::json const& value, ReadContext& context) {
        ObjectReader object(value, context, "struct ActiveRecorderMarker");
        recording::ActiveRecorderMarker marker{
            .pid = object.required<std::uint32_t>("pid"),
            .recording_id = object.required<std::string>("recordingId"),
            .output_dir = object.required<std::string>("outputDir"),
            .video_path = object.required<std::string>("videoPath"),
            .started_at_ms = object.required<std::int64_t>("startedAtMs"),
            // Not one of the five keys: only an object names it, so the array form stays five long.
            .process_start = value.is_array() ? std::nullopt : object.optional<std::uint64_t>("processStart")};
        return object.finish(std::move(marker));
    }
};
}  // namespace tavro

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a failed removal does not throw; a file that is already missing
// is no error either.
void remove_marker_file(fs::path const& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Same path, component by component: doubled or trailing separators do not matter.
bool same_path(fs::path const& a, fs::path const& b) {
    // A trailing separator gives an empty last component, which is dropped: /r/a/ equals /r//a.
    // The comparison is purely textual; symlinks are not resolved and ".." stays a component.
    auto parts = [](fs::path const& path) {
        std::vector<fs::path> out;
        for (auto const& part : path)
            if (!part.empty()) out.push_back(part);
        return out;
    };
    return parts(a) == parts(b);
}

// Decides about a folder named by text read from disk, and may delete it recursively. So the id
// must be valid, the folder must be exactly root/id and the video must be the expected file inside
// it. If one check fails, the folder is left untouched, though the caller still removes the
// marker.
void judge_orphan(fs::path const& root, ActiveRecorderMarker const& marker) {
    if (!validate_local_recording_id(marker.recording_id)) return;
    fs::path const output_dir(marker.output_dir);
    if (!same_path(output_dir, root / marker.recording_id) || !path_is_direct_child_of(root, output_dir)) return;
    if (!same_path(fs::path(marker.video_path), output_dir / kVideoFile)) return;
    std::error_code error;
    auto const size = fs::file_size(output_dir / kVideoFile, error);
    // A missing video sets error, so it is handled like an empty one.
    if (error || size == 0) {
        fs::remove_all(output_dir, error);
        return;
    }
    // The killed recorder left no index: finish the file from its whole frames, so players take it.
    // One without a single whole frame is as unusable as an empty one.
    auto finished = finish_partial_avi(output_dir / kVideoFile);
    // Only a definite NoFrames deletes the folder. When the repair itself fails, finished holds an
    // error and the recording is kept.
    if (finished && *finished == PartialAviOutcome::NoFrames) fs::remove_all(output_dir, error);
}

}  // namespace

std::mutex& active_recorder_marker_lock() {
    // A function-local static is built on first use, and that initialization is thread-safe. The
    // mutex is not recursive, so code holding it must not call the clearing or sweeping functions
    // below.
    static std::mutex lock;
    return lock;
}

Result<void> write_active_recorder_marker(fs::path const& root, ActiveRecorderMarker const& marker) {
    nlohmann::ordered_json out;
    out["pid"] = marker.pid;
    out["recordingId"] = marker.recording_id;
    out["outputDir"] = marker.output_dir;
    out["videoPath"] = marker.video_path;
    out["startedAtMs"] = marker.started_at_ms;
    // Left out entirely when unknown, rather than written as null.
    if (marker.process_start) out["processStart"] = *marker.process_start;
    auto const text = write_json(out, JsonLayout::Pretty);
    // A crash test dies here, before the new marker is in place.
    TRY(fault_point("recording.marker_writing"));
    if (auto written = replace_file(root / kActiveRecorderFile, text); !written)
        return fail(fmt::format("Failed to write active recorder marker: {}", written.error().message), ErrorKind::Io);
    return {};
}

std::optional<std::uint64_t> own_process_start_time() {
    std::ifstream in("/proc/self/stat");
    std::string text;
    if (!std::getline(in, text) || text.size() > 4096) return std::nullopt;
    // The command name (field 2) may hold spaces and parentheses: count fields after its last ')'.
    auto const close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    // The first token after the ')' is field 3, so field 22 is the twentieth token. A line with
    // fewer fields ends the loop and gives nothing.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index != 22) continue;
        std::uint64_t value = 0;
        auto const [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
        // The whole token must be digits; a partly parsed number counts as unknown.
        if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

Result<ActiveRecorderMarker> read_active_recorder_marker(fs::path const& root) {
    auto const path = root / kActiveRecorderFile;
    std::error_code error;
    auto const size = fs::file_size(path, error);
    if (error) return fail(error.message(), ErrorKind::NotFound);
    // Checked before the buffer is allocated, so an oversized file costs no memory. Exactly 65536
    // bytes still pass.
    if (size > kMarkerReadLimit) return fail("marker file too large", ErrorKind::InvalidInput);
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // The file may have shrunk since its size was taken, or failed to open; keep just the bytes
    // that were read, so no padding zeros reach the JSON reader.
    text.resize(static_cast<std::size_t>(in.gcount()));
    return read_text<ActiveRecorderMarker>(text);
}

void clear_active_recorder_marker_for_output_dir(std::optional<std::string> const& output_dir,
                                                 std::string_view recording_id) {
    if (!output_dir) return;
    fs::path const folder(*output_dir);
    // A bare relative name has no parent, and the filesystem root is its own parent; neither tells
    // where a marker would lie.
    if (!folder.has_parent_path() || folder.parent_path() == folder) return;
    auto const root = folder.parent_path();
    // Held across both the read and the removal, so no new marker can be written between the
    // comparison and the delete.
    std::lock_guard lock(active_recorder_marker_lock());
    auto marker = read_active_recorder_marker(root);
    if (!marker || marker->recording_id != recording_id) return;
    remove_marker_file(root / kActiveRecorderFile);
}

void reap_orphaned_recordings_in(fs::path const& root, pid_t self, std::optional<std::uint64_t> self_start) {
    std::error_code error;
    // Needs neither the marker nor the lock, so previews are pruned even when no recording was
    // left behind.
    if (fs::is_directory(root / ".previews", error)) prune_recording_previews(root / ".previews");
    std::lock_guard lock(active_recorder_marker_lock());
    auto marker = read_active_recorder_marker(root);
    // An absent or unreadable marker ends the sweep; nothing is deleted without a marker that
    // could be read.
    if (!marker) return;
    // Without a start time in the marker the pid alone tells, as older markers were written.
    bool const ours = marker->pid == static_cast<std::uint32_t>(self) &&
                      (!marker->process_start || !self_start || *marker->process_start == *self_start);
    if (ours) return;
    judge_orphan(root, *marker);
    // Comes after the judgement: if the process dies during the repair, the marker is still there
    // and the next launch tries again.
    remove_marker_file(root / kActiveRecorderFile);
}

void reap_orphaned_recordings(AppHandle const& app) {
    auto root = recording_output_root(app);
    if (!root) return;
    // The default argument supplies this process's own start time.
    reap_orphaned_recordings_in(*root, ::getpid());
}

}  // namespace tavro::recording
