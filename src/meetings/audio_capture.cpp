#include "meetings/audio_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tavro::meetings {

std::vector<std::int16_t> to_mono_16k(std::span<std::int16_t const> samples, std::uint16_t channels,
                                      std::uint32_t sample_rate) {
    if (channels <= 1) return resample_to_16k(samples, sample_rate);
    auto const mono = downmix_to_mono(samples, channels);
    return resample_to_16k(mono, sample_rate);
}

std::vector<std::int16_t> downmix_to_mono(std::span<std::int16_t const> samples, std::uint16_t channels) {
    std::size_t const width = std::max<std::size_t>(channels, 1);
    std::vector<std::int16_t> mono;
    mono.reserve((samples.size() + width - 1) / width);
    for (std::size_t start = 0; start < samples.size(); start += width) {
        std::size_t const end = std::min(start + width, samples.size());
        std::int32_t sum = 0;
        for (std::size_t i = start; i < end; ++i)
            sum += samples[i];
        // Integer division truncates toward zero, as the downmix wants.
        mono.push_back(static_cast<std::int16_t>(sum / static_cast<std::int32_t>(end - start)));
    }
    return mono;
}

std::vector<std::int16_t> resample_to_16k(std::span<std::int16_t const> samples, std::uint32_t sample_rate) {
    std::size_t const n = samples.size();
    if (n == 0) return {};
    if (sample_rate == kPipelineSampleRate || sample_rate == 0) return {samples.begin(), samples.end()};
    std::uint64_t const m = static_cast<std::uint64_t>(n) * kPipelineSampleRate / sample_rate;
    if (m == 0) return {};
    double const ratio = static_cast<double>(sample_rate) / static_cast<double>(kPipelineSampleRate);
    std::vector<std::int16_t> out;
    out.reserve(m);
    for (std::uint64_t i = 0; i < m; ++i) {
        double const pos = static_cast<double>(i) * ratio;
        auto const k = static_cast<std::size_t>(std::floor(pos));
        std::size_t const lo = std::min(k, n - 1);
        std::size_t const hi = std::min(k + 1, n - 1);
        double const value =
            samples[lo] + (static_cast<double>(samples[hi]) - samples[lo]) * (pos - static_cast<double>(k));
        out.push_back(static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0, 32767.0)));
    }
    return out;
}

std::string CaptureError::text() const {
    switch (kind) {
        case Kind::DeviceUnavailable:
            return "audio device unavailable: " + message;
        case Kind::PermissionDenied:
            return "audio capture permission denied: " + message;
        case Kind::NoSoundServer:
            return "no sound server answered: " + message;
        case Kind::Unsupported:
            break;
    }
    return "audio capture unsupported on this platform/build: " + message;
}

}  // namespace tavro::meetings
