/*
 * Turns stored continuation rows and resolution outcomes into JSON objects and one closing note. A
 * private mapping from state and scope picks the task state, and the view, the registration and
 * the outcome take their "taskState" from it, so the three cannot disagree. The registration also
 * embeds the model's result, built by the same function that serves it alone. Expiry times are
 * copied and not compared with a clock: a row still stored as pending is shown as pending.
 */
#include "gate/continuation_results.hpp"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "gate/task_state.hpp"

namespace tavro::gate {

namespace {

TaskExecutionState continuation_task_state(ContinuationState state, ContinuationScope scope) {
    switch (state) {
        case ContinuationState::Pending:
            return scope == ContinuationScope::Linear ? TaskExecutionState::WaitingForApproval
                                                      : TaskExecutionState::RunningWithBlockedActions;
        // From here down the scope no longer counts: a denied branch and a denied linear
        // continuation both read ApprovalDenied.
        case ContinuationState::Approved:
            return TaskExecutionState::Running;
        case ContinuationState::Denied:
            return TaskExecutionState::ApprovalDenied;
        case ContinuationState::Skipped:
            return TaskExecutionState::ActionSkipped;
        case ContinuationState::Expired:
            return TaskExecutionState::ApprovalExpired;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state lacks its case.
    return TaskExecutionState::Running;
}

}  // namespace

std::string_view continuation_task_state_name(ContinuationState state, ContinuationScope scope) {
    return task_state_name(continuation_task_state(state, scope));
}

nlohmann::ordered_json continuation_view(ContinuationRow const& row) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["approvalId"] = row.approval_id;
    out["taskId"] = row.conversation_id;
    out["blockedScope"] = scope_name(row.scope);
    out["state"] = state_name(row.state);
    out["taskState"] = continuation_task_state_name(row.state, row.scope);
    out["requestedCapability"] = to_ordered_json(row.requested);
    out["createdAt"] = row.created_at;
    out["expiresAt"] = row.expires_at;
    // Both tests are needed: a pending row never shows a time even if one is stored, and a settled
    // row without a time leaves the member out.
    if (row.state != ContinuationState::Pending && row.resolved_at) out["resolvedAt"] = *row.resolved_at;
    return out;
}

nlohmann::json continuation_model_result(ContinuationRow const& row) {
    // The plain json type keeps its object members sorted; the capability is re-read into it.
    nlohmann::json requested = nlohmann::json::object();
    // Kept in a named variable because items() only refers to the object; a temporary would be
    // gone before the loop reads it.
    auto const declared = to_ordered_json(row.requested);
    for (auto const& [key, value] : declared.items()) {
        // Going through text rebuilds nested objects in the sorted type too, not just this top
        // level.
        requested[key] = nlohmann::json::parse(value.dump());
    }
    nlohmann::json out = nlohmann::json::object();
    out["status"] = "approval_pending";
    out["approvalId"] = row.approval_id;
    out["taskId"] = row.conversation_id;
    out["blockedScope"] = scope_name(row.scope);
    out["requestedCapability"] = std::move(requested);
    out["expiresAt"] = row.expires_at;
    return out;
}

nlohmann::ordered_json to_ordered_json(RegisteredContinuation const& registered) {
    ContinuationRow const& row = registered.row;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["approvalId"] = row.approval_id;
    out["resumeToken"] = row.resume_token;
    out["blockedScope"] = scope_name(row.scope);
    out["taskState"] = continuation_task_state_name(row.state, row.scope);
    out["deduplicated"] = registered.deduplicated;
    // The ordered type keeps members as they arrive, so parsing the sorted text preserves the
    // model's key order inside an object that has its own order.
    out["modelResult"] = nlohmann::ordered_json::parse(continuation_model_result(row).dump());
    return out;
}

nlohmann::ordered_json to_ordered_json(ResolveOutcome const& outcome) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["changed"] = outcome.changed;
    out["state"] = state_name(outcome.state);
    out["taskState"] = continuation_task_state_name(outcome.state, outcome.scope);
    if (outcome.dispatch_handle) out["dispatchHandle"] = *outcome.dispatch_handle;
    return out;
}

// With 2 denied, 0 skipped and 1 expired the total is 3, and the sentence reads "This task
// finished with 3 actions that were not performed: 2 denied, 1 expired."
std::optional<std::string> completion_notice(std::uint64_t denied, std::uint64_t skipped, std::uint64_t expired) {
    std::uint64_t const total = denied + skipped + expired;
    if (total == 0) return std::nullopt;
    std::vector<std::string> parts;
    if (denied > 0) parts.push_back(fmt::format("{} denied", denied));
    if (skipped > 0) parts.push_back(fmt::format("{} skipped", skipped));
    if (expired > 0) parts.push_back(fmt::format("{} expired", expired));
    // The wording follows the total and not the single counts: one denied and one skipped still
    // read "2 actions that were".
    bool const one = total == 1;
    return fmt::format("\n\n_This task finished with {} {} that {} not performed: {}._", total,
                       one ? "action" : "actions", one ? "was" : "were", fmt::join(parts, ", "));
}

}  // namespace tavro::gate
