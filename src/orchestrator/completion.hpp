#pragma once
// The end of a worker's reply: approvals settled when a task completes, the reply stored before
// the page hears `complete`, and the one failure the page gets when a run gives up.
//
// In every event loop, each worker event goes through guard_completion first; a `complete` then
// becomes a record (completion_message_record) that is stored (persist_completion_message, awaited)
// before the guarded event is emitted.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "database/sync_outbox.hpp"
#include "gate/task_state_event.hpp"
#include "orchestrator/types.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

// What settling a conversation's approvals did: the gate's own record and its notice.
using gate::CompletionSettlement;

// The tool-authorization gate as the orchestrator needs it. The gate registers an implementation
// in the state registry (as CompletionGate); none registered means the gate is not managed, and
// then completions pass untouched.
class CompletionGate {
public:
    virtual ~CompletionGate();
    // Expires the conversation's pending approvals and discloses its refused ones, once each.
    virtual Result<CompletionSettlement> settle_conversation_on_completion(std::string_view conversation_id) = 0;
    // Announces the conversation's task state to the page; failures are the gate's to log.
    virtual void emit_task_execution_state(AppHandle& app, std::string_view conversation_id) = 0;
};

// The registered gate, or null.
CompletionGate* completion_gate(AppHandle& app);

// A `complete` event with the conversation's approvals settled (on the blocking pool: the gate reads
// its file) and the notice appended; every other event unchanged. Settle failures are logged and
// leave the event as it was.
boost::asio::awaitable<WorkerEvent> guard_completion(AppHandle& app, std::string conversation_id, WorkerEvent event);

// The assistant message a `complete` event leaves: the streamed text when it is not blank, else
// the final content; none for any other event or when both are blank. Pure.
std::optional<database::PersistedMessage> completion_message_record(
    std::string_view conversation_id, std::string_view message_id, std::string_view streamed_text,
    WorkerEvent const& event, std::optional<std::string> model_id, std::optional<std::string> task_type,
    std::int64_t started_at_ms, std::int64_t completed_at_ms, std::optional<std::string> provider);

// Stores the record (the conversation's provider filled in when it has none); a failure is logged
// and not reported.
boost::asio::awaitable<void> persist_completion_message(AppHandle& app, database::PersistedMessage record);

// At the end of every admitted run: expires the conversation's approvals still waiting (on the
// blocking pool).
boost::asio::awaitable<void> release_unsettled_approvals(AppHandle& app, std::string conversation_id);

// The page's `failure` event of a run that gave up: never retryable, the cost only when above 0.
void emit_terminal_failure(AppHandle& app, std::string_view conversation_id, std::string_view message, double cost,
                           std::optional<std::string> available_balance_atomic = std::nullopt);

}  // namespace tavro::orchestrator
