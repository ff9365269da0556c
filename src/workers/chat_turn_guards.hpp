#pragma once
// The limits that stop a runaway chat turn, and the rule for whether a failed round may be retried.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::chat_model_worker {

inline constexpr std::uint64_t kMaxToolCallsPerTurn = 60;
inline constexpr std::uint64_t kMaxFailedToolCallsPerTurn = 12;
inline constexpr double kMaxReportedCostPerTurn = 2.00;

// The pause notice when the turn must stop (cost first, then calls, then failed calls), else nothing.
std::optional<std::string> turn_guard_recap(std::uint64_t tool_calls_fired, std::uint64_t tool_calls_failed,
                                            double turn_cost);

}  // namespace tavro::chat_model_worker
