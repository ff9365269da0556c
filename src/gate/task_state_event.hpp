#pragma once
// Telling the page how a conversation's task stands whenever its approvals change, and settling
// a conversation's approvals when its task ends. Blocking (SQLite under the gate's lock); callers
// are the dispatcher's direct-command thread and the blocking pool, never the GTK thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/event_emitter.hpp"
#include "core/result.hpp"
#include "gate/task_state.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {

inline constexpr std::string_view kTaskExecutionStateEvent = "orchestrator://task-execution-state";

struct CompletionSettlement {
    std::uint64_t expired_pending = 0;
    std::uint64_t denied = 0;
    std::uint64_t skipped = 0;
    std::uint64_t expired = 0;
    ResolutionSummary summary{};
    bool operator==(CompletionSettlement const&) const = default;
};

// The note for the task's final answer, from the refusals this settlement disclosed.
std::optional<std::string> completion_notice(CompletionSettlement const& settlement);

namespace approval_gate {

// Sends the conversation's snapshot to every window; failures are logged, never returned.
void emit_task_execution_state(EventEmitter& events, ToolAuthorizationState& gate, std::string_view conversation_id);

// Expires every pending approval of the conversation whatever its deadline and discloses its
// refusals once. Called when a task completes and at the end of every run.
Result<CompletionSettlement> settle_conversation_on_completion(ToolAuthorizationState& gate,
                                                               std::string_view conversation_id);

// After the main view reloads nobody waits for the approvals it showed: expire them all and send
// each affected conversation's task state, in byte order of the conversation ids.
void release_approvals_after_main_view_reload(EventEmitter& events, ToolAuthorizationState& gate);

}  // namespace approval_gate
}  // namespace tavro::gate
