#pragma once
// What a recorder reports about its capture, written into the recording's metadata and read back by
// the library: "backend" always, every other key only when it has a value.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tavro::recording {

struct RecordingCaptureStats {
    std::string backend;
    std::optional<std::uint32_t> frame_width;
    std::optional<std::uint32_t> frame_height;
    std::optional<std::uint32_t> target_fps;
    std::optional<double> effective_fps;
    std::optional<std::uint64_t> frames_received;
    std::optional<std::uint64_t> frames_encoded;
    std::optional<std::uint64_t> frames_skipped;
    std::optional<std::uint64_t> encode_error_count;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> time_to_first_frame_ms;
    bool operator==(RecordingCaptureStats const&) const = default;
};
nlohmann::ordered_json to_ordered_json(RecordingCaptureStats const& stats);

}  // namespace tavro::recording

namespace tavro {
// "backend" required, the rest may be missing; unknown keys ignored, a repeated key refused.
template <>
struct JsonRead<recording::RecordingCaptureStats> {
    static Result<recording::RecordingCaptureStats> read(nlohmann::json const& value, ReadContext& context);
};
}  // namespace tavro
