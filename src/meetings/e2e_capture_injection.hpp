#pragma once
// The end-to-end tests' way into a running capture: three tones pushed as remote audio and one
// fixed transcript segment, refused unless TAVRO_E2E_CAPTURE_INJECTION switches it on.
#include <array>
#include <optional>
#include <string_view>

#include "meetings/segment_emission.hpp"

namespace tavro::meetings {

inline constexpr char kE2eInjectionVariable[] = "TAVRO_E2E_CAPTURE_INJECTION";
inline constexpr char kE2eInjectedText[] = "Tavro Windows e2e injected Meeting capture audio.";
inline constexpr std::int64_t kE2eMarkerSeq = 10'000;

// "1", or "true" in any letter case; read on every call.
bool e2e_capture_injection_enabled();
// The same rule over a value (none: unset).
bool e2e_capture_injection_value_enabled(std::optional<std::string_view> value);

// 440, 660 and 550 Hz, 8000 samples each, peak 10000.
std::array<PcmFrame, 3> e2e_capture_probe_frames();

}  // namespace tavro::meetings
