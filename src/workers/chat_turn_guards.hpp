#pragma once
// The limits that stop a runaway chat turn, and the rule for whether a failed round may be retried.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/types.hpp"

namespace tavro::chat_model_worker {

inline constexpr std::uint64_t kMaxToolCallsPerTurn = 60;
inline constexpr std::uint64_t kMaxFailedToolCallsPerTurn = 12;
inline constexpr double kMaxReportedCostPerTurn = 2.00;

// The pause notice when the turn must stop (cost first, then calls, then failed calls), else nothing.
std::optional<std::string> turn_guard_recap(std::uint64_t tool_calls_fired, std::uint64_t tool_calls_failed,
                                            double turn_cost);

// The failure event of a failed round: the text and cost unchanged; retryable never once a tool call
// was fired this turn, else when the round said so or the context overflowed.
orchestrator::FailureEvent stream_failure_event(std::string error, bool round_retryable, std::optional<double> cost,
                                                std::uint64_t tool_calls_fired);

}  // namespace tavro::chat_model_worker
