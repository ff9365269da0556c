#pragma once
// Audio into the one shape everything downstream takes: 16 kHz mono signed 16-bit PCM. An
// averaging downmix, then a plain linear-interpolation resampler (no filter before decimation).
// Also the error kinds of audio sources. Pure; never fails.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavro::meetings {

inline constexpr std::uint32_t kPipelineSampleRate = 16'000;

// Interleaved samples of `channels` channels at `sample_rate` Hz to 16 kHz mono. 0 or 1 channel
// skips the downmix; a rate of 0 counts as 16 kHz.
std::vector<std::int16_t> to_mono_16k(std::span<std::int16_t const> samples, std::uint16_t channels,
                                      std::uint32_t sample_rate);
// One sample per frame of `channels` (at least 2): the frame's sum divided by its length,
// truncating toward zero; a short last frame is divided by its own length.
std::vector<std::int16_t> downmix_to_mono(std::span<std::int16_t const> samples, std::uint16_t channels);
// Output sample i interpolates the input at i × rate / 16000, rounded half away from zero.
std::vector<std::int16_t> resample_to_16k(std::span<std::int16_t const> samples, std::uint32_t sample_rate);

struct CaptureError {
    enum class Kind { DeviceUnavailable, PermissionDenied, Unsupported, NoSoundServer };
    Kind kind = Kind::Unsupported;
    std::string message;

    // "audio device unavailable: {}", "audio capture permission denied: {}",
    // "audio capture unsupported on this platform/build: {}", "no sound server answered: {}".
    std::string text() const;
    bool operator==(CaptureError const&) const = default;
};

}  // namespace tavro::meetings
