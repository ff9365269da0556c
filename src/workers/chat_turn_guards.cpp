/*
 * Supplies the chat turn's small decisions as stateless functions: whether running totals call for
 * a pause notice, what failure event a broken round becomes, and how an accumulated tool call is
 * written as a JSON entry.
 */
#include "workers/chat_turn_guards.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "orchestrator/router.hpp"
#include "workers/chat_stream_outcome.hpp"

namespace tavro::chat_model_worker {

std::optional<std::string> turn_guard_recap(std::uint64_t tool_calls_fired, std::uint64_t tool_calls_failed,
                                            double turn_cost) {
    std::string reason;
    // Caps are inclusive and the first match names the reason: 60 calls costing $2.50 give the
    // cost text, 60 calls costing $1.00 give the tool-call text, and 59 calls with 11 failures at
    // $1.99 give nothing.
    if (turn_cost >= kMaxReportedCostPerTurn) {
        reason = fmt::format("reported turn cost reached ${:.2f} (cap ${:.2f})", turn_cost, kMaxReportedCostPerTurn);
    } else if (tool_calls_fired >= kMaxToolCallsPerTurn) {
        reason = fmt::format("tool-call count reached {} (cap {})", tool_calls_fired, kMaxToolCallsPerTurn);
    } else if (tool_calls_failed >= kMaxFailedToolCallsPerTurn) {
        reason =
            fmt::format("failed tool-call count reached {} (cap {})", tool_calls_failed, kMaxFailedToolCallsPerTurn);
    } else {
        return std::nullopt;
    }
    return fmt::format(
        "(Paused: {}. {} tool calls fired this turn, {} failed. Ask me to continue if you want another diagnostic "
        "pass.)",
        reason, tool_calls_fired, tool_calls_failed);
}

orchestrator::FailureEvent stream_failure_event(std::string error, bool round_retryable, std::optional<double> cost,
                                                std::uint64_t tool_calls_fired) {
    // A fired tool call may have changed something; running the turn again could repeat it.
    bool const retryable = tool_calls_fired == 0 && (round_retryable || orchestrator::is_context_overflow_error(error));
    // The overflow check above reads the error text, so the move has to come after it.
    return orchestrator::FailureEvent{std::move(error), retryable, cost};
}

nlohmann::json assistant_tool_call_entry(AccumulatedToolCall const& call) {
    // Two-element lists that start with a string become object members, so the nested braces build
    // objects, not arrays.
    return nlohmann::json{
        {"id", call.id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
}

}  // namespace tavro::chat_model_worker
