/*
 * Runs the last steps of an agent turn: guard_completion lets the gate settle a conversation's
 * approvals and adds its notice to the final text, completion_message_record turns the guarded
 * event into a database record, and persist_completion_message stores it.
 * release_unsettled_approvals goes through the same settle helper once the run is over, differing
 * in the log wording and in dropping the notice. Gate calls that read its file run on the blocking
 * pool while the coroutine is suspended. Apart from the pure record builder, the steps log their
 * failures or drop them, so a reply is not held back by a failed settle or save.
 */
#include "orchestrator/completion.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "database/migrations.hpp"
#include "orchestrator/services.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& completion_log() {
    // The reference is looked up on the first call and kept for the life of the process.
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

}  // namespace

CompletionGate::~CompletionGate() = default;

CompletionGate* completion_gate(AppHandle& app) {
    // Null covers both an app without a state registry and a registry without a gate, so callers
    // need a single check.
    if (!app.has_states()) return nullptr;
    auto found = app.states().get<CompletionGate>();
    return found ? *found : nullptr;
}

namespace {

// Settles the conversation's approvals and, when some were still pending, announces its task
// state. Reads the gate's file: blocking-pool threads only.
enum class CompletionSettlePoint { Completion, EndOfRun };

Result<CompletionSettlement> completion_settle_blocking(AppHandle& app, CompletionGate& gate,
                                                        std::string const& conversation_id,
                                                        CompletionSettlePoint point) {
    auto settled = gate.settle_conversation_on_completion(conversation_id);
    // With nothing expired the task state is not announced, even if refused approvals were
    // disclosed in this settlement; a failed settle is passed on for the caller to log.
    if (!settled || settled->expired_pending == 0) return settled;
    if (point == CompletionSettlePoint::Completion) {
        completion_log().warn(
            "[Orchestrator] Task {} reached completion with {} approval(s) still pending; expired and disclosed",
            conversation_id, settled->expired_pending);
    } else {
        completion_log().warn("[Orchestrator] Turn for {} ended with {} approval(s) still waiting; expired",
                              conversation_id, settled->expired_pending);
    }
    // The announcement follows the settling, so the page hears a state in which the expired
    // approvals no longer wait.
    gate.emit_task_execution_state(app, conversation_id);
    return settled;
}

}  // namespace

boost::asio::awaitable<WorkerEvent> guard_completion(AppHandle& app, std::string conversation_id, WorkerEvent event) {
    // This pointer reaches into `event`, so the notice added through it below is part of the event
    // that is returned.
    auto* complete = std::get_if<CompleteEvent>(&event);
    if (complete == nullptr) co_return event;
    CompletionGate* gate = completion_gate(app);
    if (gate == nullptr) co_return event;
    // The job borrows conversation_id from this coroutine's frame. That works because it is a
    // by-value parameter and the frame stays suspended at the co_await until the job has finished.
    auto settling = run_blocking(app.runtime(), [&app, gate, &conversation_id] {
        return completion_settle_blocking(app, *gate, conversation_id, CompletionSettlePoint::Completion);
    });
    auto settled = co_await std::move(settling);
    if (!settled) {
        completion_log().warn("[Orchestrator] Completion-integrity settle failed for {}: {}", conversation_id,
                              settled.error().message);
        co_return event;
    }
    if (auto notice = gate::completion_notice(*settled)) complete->final_content += *notice;
    co_return event;
}

std::optional<database::PersistedMessage> completion_message_record(
    std::string_view conversation_id, std::string_view message_id, std::string_view streamed_text,
    WorkerEvent const& event, std::optional<std::string> model_id, std::optional<std::string> task_type,
    std::int64_t started_at_ms, std::int64_t completed_at_ms, std::optional<std::string> provider) {
    auto const* complete = std::get_if<CompleteEvent>(&event);
    if (complete == nullptr) return std::nullopt;
    // A view into either streamed_text or the event, without a copy; both must outlive the point
    // where record.content is built.
    std::string_view const content =
        unicode::is_blank(streamed_text) ? std::string_view(complete->final_content) : streamed_text;
    if (unicode::is_blank(content)) return std::nullopt;

    nlohmann::json metadata = nlohmann::json::object();  // sorted keys
    // submit_eval later reads task_type, model_id, worker_type and cost from a message's metadata
    // by these exact key names, so a renamed key would make ratings fall back to defaults there.
    metadata["v"] = 1;
    metadata["worker_type"] = "orchestrator";
    metadata["model_id"] = model_id ? nlohmann::json(*model_id) : nlohmann::json(nullptr);
    metadata["task_type"] = task_type ? nlohmann::json(*task_type) : nlohmann::json(nullptr);
    // Milliseconds, held at 0 if the clock went backwards: 5000 to 6250 gives 1250, while 5000 to
    // 4200 gives 0 instead of -800.
    metadata["duration"] = std::max<std::int64_t>(0, completed_at_ms - started_at_ms);
    // JSON has no NaN or infinity, so a cost that is not finite is written as null, like a missing
    // one.
    metadata["cost"] =
        complete->cost && std::isfinite(*complete->cost) ? nlohmann::json(*complete->cost) : nlohmann::json(nullptr);
    // Unlike the nullable keys above, this one is left out altogether when there are no steps.
    if (complete->rlm_steps && !complete->rlm_steps->empty()) metadata["rlm_steps"] = *complete->rlm_steps;

    database::PersistedMessage record;
    record.id = std::string(message_id);
    record.conversation_id = std::string(conversation_id);
    record.role = "assistant";
    record.content = std::string(content);
    // model_id is moved from here, so the metadata above has to be built first.
    record.model = std::move(model_id);
    record.metadata = metadata.dump();
    record.provider = std::move(provider);
    record.timestamp = completed_at_ms;
    return record;
}

boost::asio::awaitable<void> persist_completion_message(AppHandle& app, database::PersistedMessage record) {
    std::string const message_id = record.id;
    std::string const conversation_id = record.conversation_id;
    Clock const& clock = *orchestrator_services(app).clock;
    auto stored =
        co_await database::run_db(app, database::JobFailureText::TaskFailure, [&](database::Db& db) -> Result<void> {
            // The lookup shares the job with the save. If it fails, TRY leaves the job with that
            // error and the message is not stored.
            if (!record.provider) {
                record.provider = TRY(database::resolve_conversation_provider(db, record.conversation_id));
            }
            return database::save_message_record(db, record, clock);
        });
    if (!stored) {
        completion_log().error("[Orchestrator] Failed to persist completion message {} for conversation {}: {}",
                               message_id, conversation_id, stored.error().message);
    }
}

boost::asio::awaitable<void> release_unsettled_approvals(AppHandle& app, std::string conversation_id) {
    CompletionGate* gate = completion_gate(app);
    if (gate == nullptr) co_return;
    // The settlement's notice is unused here, since the reply has already gone out; what counts is
    // the expiry and the announcement made by the helper.
    auto settling = run_blocking(app.runtime(), [&app, gate, &conversation_id] {
        return completion_settle_blocking(app, *gate, conversation_id, CompletionSettlePoint::EndOfRun);
    });
    auto settled = co_await std::move(settling);
    if (!settled) {
        completion_log().warn("[Orchestrator] Failed to release unsettled approvals for {}: {}", conversation_id,
                              settled.error().message);
    }
}

void emit_terminal_failure(AppHandle& app, std::string_view conversation_id, std::string_view message, double cost,
                           std::optional<std::string> available_balance_atomic) {
    FailureEvent failure{.message = std::string(message),
                         .retryable = false,
                         .cost = cost > 0 ? std::optional<double>(cost) : std::nullopt,
                         .available_balance_atomic = std::move(available_balance_atomic)};
    // A failed emit is dropped on purpose of the signature: this function returns nothing, and its
    // callers get no sign of it.
    [[maybe_unused]] auto emitted =
        emit_orchestrator_event(app.events(), OrchestratorEvent{std::string(conversation_id), failure, std::nullopt});
}

}  // namespace tavro::orchestrator
