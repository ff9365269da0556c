#pragma once
// What a capture's start and stop leave on the meeting row: the diagnostics records (compact
// JSON, keys ascending at every depth, absent texts as null, for support only), the stop's
// verdict and the outcome the page receives.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "meetings/capture_registry.hpp"

namespace tavro::meetings {

inline constexpr char kCaptureDiagnosticsSchema[] = "meeting_capture_v2";
// The capture back end: the sound server, through libpulse.
inline constexpr char kCaptureBackend[] = "pulseaudio";

std::string capture_start_diagnostics_json(bool started, std::optional<std::string> const& error,
                                           Clock const& clock = system_clock());
std::string capture_stop_diagnostics_json(CaptureStopSummary const& summary, std::uint64_t persisted_segments,
                                          std::uint64_t persisted_text_segments,
                                          std::optional<std::string> const& failure_reason,
                                          Clock const& clock = system_clock());

// The first matching row of the stop's verdict table; none when text was stored.
std::optional<std::string> stop_capture_failure_reason(CaptureStopSummary const& summary,
                                                       std::uint64_t persisted_segments,
                                                       std::uint64_t persisted_text_segments);

// The 25 keys of the stop's answer, in their order.
nlohmann::ordered_json stop_meeting_capture_outcome(CaptureStopSummary const& summary, std::uint64_t persisted_segments,
                                                    std::uint64_t persisted_text_segments,
                                                    std::string const& diagnostics_json,
                                                    std::optional<std::string> const& failure_reason);

}  // namespace tavro::meetings
