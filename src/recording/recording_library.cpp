/*
 * Lists, looks up and deletes the recording folders directly under a root, working from the disk
 * on every call and keeping no state between calls. Listing filters the entries by type and name,
 * then summarise combines what chosen_video finds with what read_metadata can take from the
 * metadata file, and the result is sorted. Damaged or missing metadata costs a summary its details
 * but not its place in the list. Delete and reveal take an id instead and go through
 * existing_local_recording, so they report errors where the listing skips.
 */
#include "recording/recording_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/file_url.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kIdPrefix = "recording-";

// What one stat of a path tells: a regular file (links followed) and its size.
std::optional<std::uintmax_t> regular_file_size(fs::path const& path) {
    // A missing path, a dangling link and a directory all give nothing, so callers can't tell
    // these cases apart. An empty regular file gives 0, which is still a size.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_size);
}

struct ChosenVideo {
    fs::path path;
    std::optional<std::uintmax_t> size;  // none unless a regular file
};

// The first candidate that is a regular file, else the .mov name whatever is there; one stat each.
ChosenVideo chosen_video(fs::path const& folder) {
    // The order is the preference: with both an .m4v and an .avi present, the .m4v is taken and
    // the .avi is not even looked at. Size and path are returned together so that summarise needs
    // no second stat, which could see a changed file.
    for (char const* name : {"workflow-recording-720p.m4v", "workflow-recording.avi"}) {
        auto path = folder / name;
        if (auto size = regular_file_size(path)) return {.path = std::move(path), .size = size};
    }
    auto mov = folder / "workflow-recording.mov";
    auto size = regular_file_size(mov);
    return {.path = std::move(mov), .size = size};
}

// A regular file of at most kMetadataReadLimit bytes; opened without blocking, so a FIFO put in
// its place cannot hold the listing.
std::optional<std::string> read_bounded(fs::path const& path) {
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat info{};
    // The checks use the open descriptor, not the path, so type and size belong to the very file
    // that is read even if the path is replaced meanwhile. A file of exactly kMetadataReadLimit
    // bytes (4,194,304) is still read.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::uintmax_t>(info.st_size) <= kMetadataReadLimit) {
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        // One read may return fewer bytes than asked for, hence the loop; a signal only repeats
        // the call. End of file or another error stops it, and the text keeps the bytes read so
        // far. Bytes appended after fstat are not read, as the buffer is already sized.
        while (done < text.size()) {
            ssize_t const got = ::read(fd, text.data() + done, text.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        // Without this cut, a file that shrank during the read would leave trailing NUL characters
        // in the text.
        text.resize(done);
        out = std::move(text);
    }
    ::close(fd);
    return out;
}

// Finds a member without throwing: null for a value that is not an object as well as for an absent
// key. A member holding JSON null gives a non-null pointer, so callers still check the type. The
// pointer refers into `object` and lasts only as long as it does.
json const* json_member(json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Fills in what the metadata file offers and leaves the rest of the summary as it was. The fields
// are independent: a targetKind of the wrong type is skipped while targetLabel is still taken.
void read_metadata(fs::path const& folder, LocalRecordingSummary& summary) {
    auto text = read_bounded(folder / "workflow-metadata.json");
    if (!text) return;
    auto parsed = parse_strict(*text);
    if (!parsed) return;
    json const& root = parsed->root();
    // Set as soon as the text parses, before any key is looked up, so a file holding just {}
    // counts as metadata too.
    summary.has_metadata = true;
    json const* session = json_member(root, "session");
    json const* capture = json_member(root, "capture");
    if (session != nullptr) {
        if (auto const* started = json_member(*session, "startedAtMs"); started != nullptr) {
            // is_number_integer is also true for unsigned values, which can exceed the signed
            // field. 9223372036854775808, one above INT64_MAX, would turn negative in the
            // conversion, so it is left out; negative values are accepted.
            if (started->is_number_integer() &&
                !(started->is_number_unsigned() &&
                  started->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
                summary.started_at_ms = started->get<std::int64_t>();
        }
        if (auto const* kind = json_member(*session, "targetKind"); kind != nullptr && kind->is_string())
            summary.target_kind = kind->get<std::string>();
        if (auto const* label = json_member(*session, "targetLabel"); label != nullptr && label->is_string())
            summary.target_label = label->get<std::string>();
    }
    if (capture != nullptr) {
        if (auto const* count = json_member(*capture, "keyframeCount"); count != nullptr) {
            // A signed value must be checked before the unsigned read: -1 would otherwise become
            // 18446744073709551615 keyframes.
            if (count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0))
                summary.keyframe_count = count->get<std::uint64_t>();
        }
        if (auto const* stats = json_member(*capture, "stats"); stats != nullptr) {
            if (auto read = read_value<RecordingCaptureStats>(*stats)) summary.capture_stats = std::move(*read);
        }
    }
}

LocalRecordingSummary summarise(fs::path const& folder, std::string id) {
    LocalRecordingSummary summary{.id = std::move(id),
                                  .output_dir = unicode::to_valid_utf8(folder.native()),
                                  .video_url = std::nullopt,
                                  .size_bytes = std::nullopt,
                                  .started_at_ms = std::nullopt,
                                  .target_kind = std::nullopt,
                                  .target_label = std::nullopt,
                                  .keyframe_count = std::nullopt,
                                  .capture_stats = std::nullopt,
                                  .has_metadata = false};
    auto const video = chosen_video(folder);
    if (video.size) {
        // Size and link are set separately: when file_url gives nothing, the size is still
        // reported with no link beside it.
        summary.size_bytes = video.size;
        if (auto url = file_url(video.path)) summary.video_url = std::move(*url);
    }
    read_metadata(folder, summary);
    return summary;
}

// Keeps the key in the output with a null value. The explicit ordered_json on both sides gives the
// conditional one common type.
template <class T>
ordered_json summary_or_null(std::optional<T> const& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_ordered_json(LocalRecordingSummary const& summary) {
    ordered_json out;
    out["id"] = summary.id;
    out["outputDir"] = summary.output_dir;
    out["videoUrl"] = summary_or_null(summary.video_url);
    out["sizeBytes"] = summary_or_null(summary.size_bytes);
    out["startedAtMs"] = summary_or_null(summary.started_at_ms);
    out["targetKind"] = summary_or_null(summary.target_kind);
    out["targetLabel"] = summary_or_null(summary.target_label);
    out["keyframeCount"] = summary_or_null(summary.keyframe_count);
    out["captureStats"] = summary.capture_stats ? to_ordered_json(*summary.capture_stats) : ordered_json(nullptr);
    out["hasMetadata"] = summary.has_metadata;
    return out;
}

Result<void> validate_local_recording_id(std::string_view id) {
    // The prefix is 10 characters long, so "recording-" alone fails and "recording-1" passes. The
    // size test also runs before substr, which would throw if the start lay beyond the end.
    bool ok = id.size() > kIdPrefix.size() && id.starts_with(kIdPrefix);
    if (ok) {
        ok = std::ranges::all_of(id.substr(kIdPrefix.size()), [](char c) {
            // Plain ASCII ranges keep the answer independent of the locale, unlike isalnum. Dots
            // and slashes are refused, which the listing relies on for its entries.
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
    }
    if (!ok) return fail(fmt::format("Invalid recording id: {}", id), ErrorKind::InvalidInput);
    return {};
}

bool path_is_direct_child_of(fs::path const& parent, fs::path const& child) {
    // Component-wise: "a//b/" and "a/b" name the same folder. A trailing separator leaves an empty
    // last component, which does not count as one.
    auto components = [](fs::path const& path) {
        std::vector<fs::path> parts;
        for (auto const& part : path)
            if (!part.empty()) parts.push_back(part);
        return parts;
    };
    auto const child_parts = components(child);
    if (child_parts.empty()) return false;
    // The root directory "/" is a single component with no parent. A lone relative name such as
    // "a" does go on, and is a child of the empty path.
    if (child_parts.size() == 1 && child.has_root_directory()) return false;
    auto const parent_parts = components(parent);
    // For parent "a/b" and child "a/b/c" the counts are 2 and 3, and the first two components
    // match. This test must precede std::equal, which takes no end for the child and would read
    // past it if the child were shorter.
    if (child_parts.size() != parent_parts.size() + 1) return false;
    return std::equal(parent_parts.begin(), parent_parts.end(), child_parts.begin());
}

std::vector<LocalRecordingSummary> list_local_recordings_in(fs::path const& root) {
    std::vector<LocalRecordingSummary> out;
    std::error_code error;
    fs::directory_iterator it(root, error);
    // A root that does not exist yet gives an empty list, not an error.
    if (error) return out;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        std::error_code entry_error;
        // symlink_status does not follow links, so a link to a folder is not listed. An error here
        // drops this entry alone, while a failed increment ends the walk and keeps what was
        // gathered.
        if (it->symlink_status(entry_error).type() != fs::file_type::directory || entry_error) continue;
        std::string const name = it->path().filename().native();
        // A valid id has no separator and is neither "." nor "..", so the entry is a direct child
        // of `root` as path_is_direct_child_of means it.
        if (!unicode::is_valid_utf8(name) || !validate_local_recording_id(name)) continue;
        out.push_back(summarise(it->path(), name));
    }
    // Recordings without a start time come last: starts of none, 100 and 200 are listed as 200,
    // 100, none. After the first test both sides have a time or neither has, so reading b's value
    // behind a check of a alone is valid. Equal times fall through to the id.
    std::ranges::stable_sort(out, [](LocalRecordingSummary const& a, LocalRecordingSummary const& b) {
        if (a.started_at_ms.has_value() != b.started_at_ms.has_value()) return a.started_at_ms.has_value();
        if (a.started_at_ms && *a.started_at_ms != *b.started_at_ms) return *a.started_at_ms > *b.started_at_ms;
        return a.id > b.id;
    });
    return out;
}

Result<fs::path> existing_local_recording(fs::path const& root, std::string_view id) {
    auto folder = root / std::string(id);
    if (!path_is_direct_child_of(root, folder))
        return fail("Recording is outside the recordings directory.", ErrorKind::InvalidInput);
    std::error_code error;
    // The link itself is examined, so a symbolic link in the root is reported as not found even if
    // it leads to a directory.
    auto const status = fs::symlink_status(folder, error);
    if (error || status.type() != fs::file_type::directory)
        return fail(fmt::format("Recording not found: {}", id), ErrorKind::NotFound);
    return folder;
}

Result<void> delete_local_recording_in(fs::path const& root, std::string_view id) {
    auto const folder = TRY(existing_local_recording(root, id));
    std::error_code error;
    // remove_all does not report a missing path as an error, so a folder that vanishes after the
    // lookup counts as deleted. On failure part of the contents may already be gone.
    fs::remove_all(folder, error);
    if (error) return fail(fmt::format("Failed to delete recording: {}", error.message()), ErrorKind::Io);
    return {};
}

Result<void> reveal_local_recording_in(fs::path const& root, std::string_view id) {
    // The order decides which error the caller sees: a malformed id gives InvalidInput, a
    // well-formed one without a folder NotFound, and an existing recording Unavailable.
    TRY(validate_local_recording_id(id));
    TRY(existing_local_recording(root, id));
    return fail("Revealing recordings in the file manager is only supported on macOS.", ErrorKind::Unavailable);
}

}  // namespace tavro::recording
