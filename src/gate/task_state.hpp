#pragma once
// Whether a conversation's task can go on, follows from its approval continuations: the state, the
// counts by outcome, and the snapshot the page is sent when they change. Pure values and the pure
// computation; the reads that sweep overdue approvals first live on ToolAuthorizationState.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::gate {

struct ContinuationRow;

// A conversation is only ever in one of the first three; the last three describe one approval.
enum class TaskExecutionState {
    Running,
    RunningWithBlockedActions,
    WaitingForApproval,
    ApprovalDenied,
    ApprovalExpired,
    ActionSkipped,
};
// "running", "running_with_blocked_actions", "waiting_for_approval", "approval_denied",
// "approval_expired", "action_skipped".
std::string_view task_state_name(TaskExecutionState state);

struct ResolutionSummary {
    std::uint64_t unresolved = 0;  // pending
    std::uint64_t approved = 0;
    std::uint64_t denied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t expired = 0;
    bool operator==(ResolutionSummary const&) const = default;
};

struct TaskStateSnapshot {
    std::string conversation_id;
    TaskExecutionState state = TaskExecutionState::Running;
    ResolutionSummary summary;
    bool operator==(TaskStateSnapshot const&) const = default;
};

// Rows oldest first: the first pending linear row waits for approval; pending branch rows alone
// leave the task running with those actions blocked; settled rows never block.
TaskExecutionState conversation_task_state(std::vector<ContinuationRow> const& rows);
ResolutionSummary summarize_continuations(std::vector<ContinuationRow> const& rows);

nlohmann::ordered_json to_ordered_json(ResolutionSummary const& summary);
// {"conversationId", "state", "summary"}
nlohmann::ordered_json to_ordered_json(TaskStateSnapshot const& snapshot);

}  // namespace tavro::gate
