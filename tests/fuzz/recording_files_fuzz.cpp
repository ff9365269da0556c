// The files a recording folder holds that anything may have written: the crash marker and the
// metadata. A marker is taken only whole, with each of its members as the strict reader reads it,
// and written back reads the same; a refusal is one reading error. The metadata is read only when
// it is JSON, and then each member is what the file says or absent, never a guess.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "fuzz_check.hpp"
#include "recording/active_recorder.hpp"
#include "recording/capture_stats.hpp"
#include "recording/recording_library.hpp"

namespace {

using namespace tavro;
using namespace tavro::recording;
namespace fs = std::filesystem;

// In memory where the system has it: a disk's writes and directory reads are most of a run's time.
// Made for each input and removed after it, since libFuzzer ends the process without running exit
// handlers.
fs::path const& scratch() {
    static fs::path const root = [] {
        std::error_code error;
        fs::path const base = fs::is_directory("/dev/shm", error) ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("recording-files-fuzz-" + std::to_string(::getpid()));
    }();
    return root;
}

void write_file(fs::path const& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

nlohmann::json const* member(nlohmann::json const& object, char const* key) {
    if (!object.is_object()) return nullptr;
    auto const found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool same(ActiveRecorderMarker const& a, ActiveRecorderMarker const& b) {
    return a.pid == b.pid && a.recording_id == b.recording_id && a.output_dir == b.output_dir &&
           a.video_path == b.video_path && a.started_at_ms == b.started_at_ms;
}

void check_marker(std::string_view input) {
    auto const& root = scratch();
    write_file(root / kActiveRecorderFile, input);
    auto const marker = read_active_recorder_marker(root);
    auto const parsed = parse_strict(input);
    if (!marker) {
        FUZZ_CHECK(marker.error().kind == ErrorKind::InvalidInput, marker.error().message);
        FUZZ_CHECK(marker.error().message.find(" at line ") != std::string::npos, marker.error().message);
        return;
    }
    // Accepted means the strict reader takes the text and every member is there with its type. Other
    // members are passed over (a later version may add some); the members by position, in an array
    // of exactly five, are the record's other form.
    FUZZ_CHECK(parsed.has_value(), input);
    auto const& document = parsed->root();
    constexpr char const* kKeys[] = {"pid", "recordingId", "outputDir", "videoPath", "startedAtMs"};
    auto const field = [&](std::size_t index) -> nlohmann::json const* {
        if (document.is_array()) return index < document.size() ? &document[index] : nullptr;
        return member(document, kKeys[index]);
    };
    if (document.is_array()) FUZZ_CHECK(document.size() == 5, input);
    for (std::size_t index = 0; index < 5; ++index)
        FUZZ_CHECK(field(index) != nullptr, input);
    FUZZ_CHECK(field(0)->get<std::uint64_t>() == marker->pid, input);
    FUZZ_CHECK(*field(1) == marker->recording_id, input);
    FUZZ_CHECK(*field(2) == marker->output_dir && *field(3) == marker->video_path, input);
    FUZZ_CHECK(field(4)->get<std::int64_t>() == marker->started_at_ms, input);

    FUZZ_CHECK(write_active_recorder_marker(root, *marker).has_value(), input);
    auto const again = read_active_recorder_marker(root);
    FUZZ_CHECK(again && same(*again, *marker), input);
}

void check_metadata(std::string_view input) {
    auto const& root = scratch();
    write_file(root / "recording-a" / "workflow-metadata.json", input);
    auto const listed = list_local_recordings_in(root);
    FUZZ_CHECK(listed.size() == 1 && listed[0].id == "recording-a", input);
    auto const& summary = listed[0];
    auto const parsed = parse_strict(input);
    FUZZ_CHECK(summary.has_metadata == parsed.has_value(), input);
    // The summary the page gets is JSON whatever the file held.
    FUZZ_CHECK(parse_strict(write_json(to_ordered_json(summary))).has_value(), input);
    if (!parsed) {
        FUZZ_CHECK(!summary.started_at_ms && !summary.target_kind && !summary.target_label && !summary.keyframe_count &&
                       !summary.capture_stats,
                   input);
        return;
    }
    auto const& object = parsed->root();
    auto const* session = member(object, "session");
    auto const* capture = member(object, "capture");
    auto const* started = session ? member(*session, "startedAtMs") : nullptr;
    bool const started_fits =
        started && started->is_number_integer() &&
        (started->is_number_unsigned() ? started->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX) : true);
    FUZZ_CHECK(summary.started_at_ms.has_value() == started_fits, input);
    if (started_fits) FUZZ_CHECK(*summary.started_at_ms == started->get<std::int64_t>(), input);
    for (auto [key, value] :
         {std::pair{"targetKind", &summary.target_kind}, std::pair{"targetLabel", &summary.target_label}}) {
        auto const* given = session ? member(*session, key) : nullptr;
        bool const is_text = given && given->is_string();
        FUZZ_CHECK(value->has_value() == is_text, input);
        if (is_text) FUZZ_CHECK(**value == given->get<std::string>(), input);
    }
    auto const* count = capture ? member(*capture, "keyframeCount") : nullptr;
    bool const count_fits =
        count && (count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0));
    FUZZ_CHECK(summary.keyframe_count.has_value() == count_fits, input);
    if (count_fits) FUZZ_CHECK(*summary.keyframe_count == count->get<std::uint64_t>(), input);
    auto const* stats = capture ? member(*capture, "stats") : nullptr;
    auto const read = stats ? read_value<RecordingCaptureStats>(*stats)
                            : Result<RecordingCaptureStats>(fail("", ErrorKind::InvalidInput));
    FUZZ_CHECK(summary.capture_stats.has_value() == read.has_value(), input);
    if (read) FUZZ_CHECK(*summary.capture_stats == *read, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const input = fuzz::bytes(data, size);
    std::error_code error;
    fs::create_directories(scratch() / "recording-a", error);
    if (error) std::abort();
    check_marker(input);
    check_metadata(input);
    fs::remove_all(scratch(), error);
    return 0;
}
