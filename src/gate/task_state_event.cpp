/*
 * Sends a conversation's task state out as an event, settles its approvals when the conversation
 * completes, and expires pending approvals after the main view reloads. The two paths that emit
 * return nothing and only log a failure, while completion passes errors back to its caller. The
 * reload path expires approvals first and then emits one state per affected conversation. Settling
 * on completion emits nothing itself; it returns the counts from which the notice is made.
 */
#include "gate/task_state_event.hpp"

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "gate/approval_continuation.hpp"
#include "gate/approval_gate.hpp"
#include "gate/continuation_results.hpp"

namespace tavro::gate {
namespace {

auto& task_state_event_log() {
    static auto& log = log::get("tool_authorization");
    return log;
}

}  // namespace

// Passes on the three disclosed counts only; expired_pending and the summary have no part in the
// notice.
std::optional<std::string> completion_notice(CompletionSettlement const& settlement) {
    return completion_notice(settlement.denied, settlement.skipped, settlement.expired);
}

namespace approval_gate {

// The snapshot takes the gate's lock and gives it back before returning, so the event is emitted
// without this function holding it.
void emit_task_execution_state(EventEmitter& events, ToolAuthorizationState& gate, std::string_view conversation_id) {
    auto snapshot = gate.task_state_snapshot(conversation_id);
    if (!snapshot) {
        task_state_event_log().warn("[tool-authorization] Failed to snapshot task state for {}: {}", conversation_id,
                                    snapshot.error().message);
        return;
    }
    if (auto sent = events.emit(kTaskExecutionStateEvent, to_ordered_json(*snapshot)); !sent) {
        task_state_event_log().warn("[tool-authorization] Failed to emit task state for {}: {}", conversation_id,
                                    sent.error().message);
    }
}

Result<CompletionSettlement> settle_conversation_on_completion(ToolAuthorizationState& gate,
                                                               std::string_view conversation_id) {
    auto locked = TRY(gate.lock_connection());
    database::Db& db = *locked.db;
    auto const now = TRY(current_timestamp(db));
    // Expiring comes before disclose_settled, so approvals still pending at completion are already
    // expired when the settled ones are disclosed.
    auto const expired = TRY(approval_continuation::expire_pending_for_conversation(db, conversation_id, now));
    for (auto const& row : expired) {
        audit(db, row.conversation_id, AuditEvent::ApprovalExpired,
              AuditContext::for_approval(row.approval_id, row.requested.route, row.requested.publisher_slug,
                                         row.requested.tool_name),
              now);
    }
    auto const disclosed = TRY(approval_continuation::disclose_settled(db, conversation_id, now));
    // Read after both steps above, so the summary shows the approvals as those steps left them.
    auto const rows = TRY(approval_continuation::rows_for_conversation(db, conversation_id));
    return CompletionSettlement{
        .expired_pending = expired.size(),
        .denied = static_cast<std::uint64_t>(disclosed.denied),
        .skipped = static_cast<std::uint64_t>(disclosed.skipped),
        .expired = static_cast<std::uint64_t>(disclosed.expired),
        .summary = summarize_continuations(rows),
    };
}

// Expires the pending approvals of all conversations, then reports the new state of the ones
// affected. If expiring fails, no event is sent.
void release_approvals_after_main_view_reload(EventEmitter& events, ToolAuthorizationState& gate) {
    auto conversations = expire_all_pending_continuations(gate);
    if (!conversations) {
        task_state_event_log().warn("[ToolAuthorization] Failed to expire orphaned continuations on reload: {}",
                                    conversations.error().message);
        return;
    }
    if (conversations->empty()) return;
    task_state_event_log().info(
        "[ToolAuthorization] Expired orphaned approval continuation(s) across {} conversation(s) on main view reload",
        conversations->size());
    // A failure for one conversation is logged inside the call, so the rest still get their event.
    for (auto const& conversation : *conversations)
        emit_task_execution_state(events, gate, conversation);
}

}  // namespace approval_gate
}  // namespace tavro::gate
