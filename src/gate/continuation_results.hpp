#pragma once
// What the approval continuations show outside the store: the page's view of one continuation
// (never its token), the registration with the result the model is told, the outcome of a
// resolution, and the note a finished task carries when some of its actions never ran. Pure
// functions of stored rows; safe from any thread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gate/approval_continuation.hpp"

namespace tavro::gate {

// The task state one continuation stands for: a pending one waits (linear) or blocks only itself
// (branch); a settled one names how it ended.
std::string_view continuation_task_state_name(ContinuationState state, ContinuationScope scope);

// {approvalId, taskId, blockedScope, state, taskState, requestedCapability, createdAt, expiresAt,
// resolvedAt (left out while pending)}
nlohmann::ordered_json continuation_view(ContinuationRow const& row);

// Members in ascending key order at every level, as the model reads them.
nlohmann::json continuation_model_result(ContinuationRow const& row);

struct RegisteredContinuation {
    ContinuationRow row;
    bool deduplicated = false;
};
// {approvalId, resumeToken, blockedScope, taskState, deduplicated, modelResult}
nlohmann::ordered_json to_ordered_json(RegisteredContinuation const& registered);

struct ResolveOutcome {
    bool changed = false;
    ContinuationState state = ContinuationState::Pending;
    ContinuationScope scope = ContinuationScope::Linear;
    std::optional<std::string> dispatch_handle = std::nullopt;
    bool operator==(ResolveOutcome const&) const = default;
};
// {changed, state, taskState, dispatchHandle (left out without a handle)}
nlohmann::ordered_json to_ordered_json(ResolveOutcome const& outcome);

// Two line breaks and one italic sentence naming the refusals; none when there were none.
std::optional<std::string> completion_notice(std::uint64_t denied, std::uint64_t skipped, std::uint64_t expired);

}  // namespace tavro::gate
