#pragma once
// The image codec of recordings: JPEG frames at quality 82 (TurboJPEG) and PNG stills (libpng).
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "recording/capture_facility.hpp"

namespace tavro::recording {

inline constexpr int kJpegQuality = 82;

// A JPEG of the RGB samples of `rgba` (alpha dropped), quality 82. "MJPEG frame dimensions are too
// large.", "MJPEG frame buffer length does not match its dimensions.", "Failed to encode MJPEG frame: {}".
Result<std::vector<std::uint8_t>> encode_mjpeg_rgba_frame(std::uint32_t width, std::uint32_t height,
                                                          std::span<std::uint8_t const> rgba);
// The same for a frame in either pixel order, read as it is: no copy, no rearranging.
Result<std::vector<std::uint8_t>> encode_mjpeg_frame(Frame const& frame);

// An 8-bit RGBA PNG of the frame (a Bgrx frame gets alpha 255), compressed for speed.
Result<std::vector<std::uint8_t>> encode_png(Frame const& frame);
// encode_png, then the bytes to `path` (created or truncated).
Result<void> write_png(std::filesystem::path const& path, Frame const& frame);

}  // namespace tavro::recording
