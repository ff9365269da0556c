/*
 * Works out from a conversation's approval continuations whether its task runs, runs with some
 * actions blocked or waits for an approval, and turns the result into JSON. The functions in the
 * middle are pure: they take rows already read and touch no store. The ToolAuthorizationState
 * methods at the end take the gate's lock, get the rows through one shared helper that sweeps
 * overdue approvals first, and pass them to those functions. Because of that sweep, asking for the
 * state can itself change stored approvals.
 */
#include "gate/task_state.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "gate/approval_continuation.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

// Indexed by the enumerator's value, so the order must match TaskExecutionState; a new enumerator
// needs its name at the same position.
constexpr std::array<std::string_view, 6> kTaskStateNames{
    "running",       "running_with_blocked_actions", "waiting_for_approval", "approval_denied", "approval_expired",
    "action_skipped"};

// Under the gate's lock: the overdue sweep (its failure only logged), then the rows oldest first.
Result<std::vector<ContinuationRow>> task_state_swept_rows(database::Db& db, std::string_view conversation_id) {
    auto const now = TRY(current_timestamp(db));
    // Must come before the read, or an approval past its time could still be returned as pending
    // and hold the task up.
    expire_overdue_audited(db, conversation_id, now);
    return approval_continuation::rows_for_conversation(db, conversation_id);
}

}  // namespace

std::string_view task_state_name(TaskExecutionState state) { return kTaskStateNames[static_cast<std::size_t>(state)]; }

// For rows denied, pending branch, pending linear the answer is WaitingForApproval, found at the
// third row. Without that row it is RunningWithBlockedActions, and with the denied row alone, or
// no rows, Running.
TaskExecutionState conversation_task_state(std::vector<ContinuationRow> const& rows) {
    bool blocked = false;
    for (auto const& row : rows) {
        if (row.state != ContinuationState::Pending) continue;
        if (row.scope == ContinuationScope::Linear) return TaskExecutionState::WaitingForApproval;
        // Does not return yet, because a later row may be pending and linear, which outranks a
        // blocked branch.
        blocked = true;
    }
    return blocked ? TaskExecutionState::RunningWithBlockedActions : TaskExecutionState::Running;
}

// Each row adds to one counter, so the five counts together equal the number of rows.
ResolutionSummary summarize_continuations(std::vector<ContinuationRow> const& rows) {
    ResolutionSummary summary;
    for (auto const& row : rows) {
        switch (row.state) {
            case ContinuationState::Pending:
                ++summary.unresolved;
                break;
            case ContinuationState::Approved:
                ++summary.approved;
                break;
            case ContinuationState::Denied:
                ++summary.denied;
                break;
            case ContinuationState::Skipped:
                ++summary.skipped;
                break;
            case ContinuationState::Expired:
                ++summary.expired;
                break;
        }
    }
    return summary;
}

nlohmann::ordered_json to_ordered_json(ResolutionSummary const& summary) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["unresolved"] = summary.unresolved;
    out["approved"] = summary.approved;
    out["denied"] = summary.denied;
    out["skipped"] = summary.skipped;
    out["expired"] = summary.expired;
    return out;
}

// The ordered type writes keys in the order they are added here, so moving these lines changes the
// JSON text.
nlohmann::ordered_json to_ordered_json(TaskStateSnapshot const& snapshot) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["conversationId"] = snapshot.conversation_id;
    out["state"] = task_state_name(snapshot.state);
    out["summary"] = to_ordered_json(snapshot.summary);
    return out;
}

// State and summary come from one read under one lock, so they agree with each other. Calling the
// two methods below in turn gives no such promise, as rows may change between the calls.
Result<TaskStateSnapshot> ToolAuthorizationState::task_state_snapshot(std::string_view conversation_id) {
    auto locked = TRY(lock_connection());
    auto const rows = TRY(task_state_swept_rows(*locked.db, conversation_id));
    return TaskStateSnapshot{.conversation_id = std::string(conversation_id),
                             .state = conversation_task_state(rows),
                             .summary = summarize_continuations(rows)};
}

Result<TaskExecutionState> ToolAuthorizationState::task_execution_state(std::string_view conversation_id) {
    auto locked = TRY(lock_connection());
    auto const rows = TRY(task_state_swept_rows(*locked.db, conversation_id));
    return conversation_task_state(rows);
}

Result<ResolutionSummary> ToolAuthorizationState::resolution_summary(std::string_view conversation_id) {
    auto locked = TRY(lock_connection());
    auto const rows = TRY(task_state_swept_rows(*locked.db, conversation_id));
    return summarize_continuations(rows);
}

}  // namespace tavro::gate
