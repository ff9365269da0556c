/*
 * Decides from an environment variable whether test audio may be injected, and generates that
 * audio as three fixed sine tones.
 */
#include "meetings/e2e_capture_injection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavro::meetings {

bool e2e_capture_injection_value_enabled(std::optional<std::string_view> value) {
    if (!value) return false;
    if (*value == "1") return true;
    // The length check keeps the index below in range and rules out longer values: "TRUE" passes,
    // "true " does not.
    if (value->size() != 4) return false;
    static constexpr std::string_view kTrue = "true";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = (*value)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kTrue[i]) return false;
    }
    return true;
}

bool e2e_capture_injection_enabled() {
    char const* value = std::getenv(kE2eInjectionVariable);
    // An unset variable must be caught first, because a string_view cannot be built from a null
    // pointer.
    if (value == nullptr) return false;
    return e2e_capture_injection_value_enabled(std::string_view(value));
}

std::array<PcmFrame, 3> e2e_capture_probe_frames() {
    constexpr std::array<float, 3> kFrequencies{440.0F, 660.0F, 550.0F};
    std::array<PcmFrame, 3> out;
    for (std::size_t f = 0; f < kFrequencies.size(); ++f) {
        out[f].samples.resize(8'000);
        for (std::size_t i = 0; i < 8'000; ++i) {
            // At 16,000 samples a second, 8,000 samples last half a second. For 440 Hz, sample 100
            // lies 2.75 cycles in, where the sine is -1, so it becomes -10000.
            float const phase = static_cast<float>(i) * kFrequencies[f] * 6.2831855F / 16'000.0F;
            float const value = std::sin(phase) * 10'000.0F;
            out[f].samples[i] = static_cast<std::int16_t>(std::clamp(std::round(value), -32768.0F, 32767.0F));
        }
    }
    return out;
}

}  // namespace tavro::meetings
