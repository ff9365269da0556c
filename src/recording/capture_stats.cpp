/*
 * Converts recording capture statistics to JSON and back. Both directions use the same camelCase
 * keys, so a key renamed in one must be renamed in the other. Only the backend is required; each
 * other field may be absent, and the writer then leaves its key out.
 */
#include "recording/capture_stats.hpp"

#include <nlohmann/json.hpp>

namespace tavro::recording {

nlohmann::ordered_json to_ordered_json(RecordingCaptureStats const& stats) {
    nlohmann::ordered_json out;
    out["backend"] = stats.backend;
    // Tests whether a value is present, not whether it is nonzero, so a count of 0 is still
    // written. ordered_json keeps insertion order, so the order of these lines is the order of the
    // keys in the output.
    if (stats.frame_width) out["frameWidth"] = *stats.frame_width;
    if (stats.frame_height) out["frameHeight"] = *stats.frame_height;
    if (stats.target_fps) out["targetFps"] = *stats.target_fps;
    if (stats.effective_fps) out["effectiveFps"] = *stats.effective_fps;
    if (stats.frames_received) out["framesReceived"] = *stats.frames_received;
    if (stats.frames_encoded) out["framesEncoded"] = *stats.frames_encoded;
    if (stats.frames_skipped) out["framesSkipped"] = *stats.frames_skipped;
    if (stats.encode_error_count) out["encodeErrorCount"] = *stats.encode_error_count;
    if (stats.duration_ms) out["durationMs"] = *stats.duration_ms;
    if (stats.time_to_first_frame_ms) out["timeToFirstFrameMs"] = *stats.time_to_first_frame_ms;
    return out;
}

}  // namespace tavro::recording

namespace tavro {

Result<recording::RecordingCaptureStats> JsonRead<recording::RecordingCaptureStats>::read(nlohmann::json const& value,
                                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct RecordingCaptureStats");
    // The braces evaluate their initializers from top to bottom, so the fields are read in the
    // order listed.
    recording::RecordingCaptureStats stats{
        .backend = object.required<std::string>("backend"),
        .frame_width = object.optional<std::uint32_t>("frameWidth"),
        .frame_height = object.optional<std::uint32_t>("frameHeight"),
        .target_fps = object.optional<std::uint32_t>("targetFps"),
        .effective_fps = object.optional<double>("effectiveFps"),
        .frames_received = object.optional<std::uint64_t>("framesReceived"),
        .frames_encoded = object.optional<std::uint64_t>("framesEncoded"),
        .frames_skipped = object.optional<std::uint64_t>("framesSkipped"),
        .encode_error_count = object.optional<std::uint64_t>("encodeErrorCount"),
        .duration_ms = object.optional<std::uint64_t>("durationMs"),
        .time_to_first_frame_ms = object.optional<std::uint64_t>("timeToFirstFrameMs")};
    // The reader produces the final Result, so this method makes no check of its own between
    // reading the fields and returning.
    return object.finish(std::move(stats));
}

}  // namespace tavro
