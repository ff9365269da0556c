/*
 * Runs one sub-task from routing to its final result, with as many attempts as the failure
 * handling allows. Each attempt gets its own worker and channel; the worker runs as a separate
 * task while the pump here guards, stores and emits what it sends. Failures are held back from the
 * listener and handed to decide_after_failure, which ends the run or lets the loop go round. The
 * retry state and the routing carry over between attempts. A cancelled run returns success, so the
 * result alone does not tell a stop from a finished answer.
 */
#include "orchestrator/single_task.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/joinable_task.hpp"
#include "core/logging.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "orchestrator/completion.hpp"
#include "orchestrator/rankings.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/services.hpp"
#include "orchestrator/trust.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& single_task_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// Whole seconds are shortened: 2000 ms gives "2s", 1500 ms gives "1500ms".
std::string duration_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
    return fmt::format("{}ms", limit.count());
}

// Holds the worker for as long as its execute runs, so an aborted task owns what it uses.
boost::asio::awaitable<Result<void>> run_worker(std::shared_ptr<Worker> worker, WorkerTask task) {
    auto outcome = co_await worker->execute(std::move(task));
    co_return outcome;
}

// Holds its own reference to the worker, so a cancel that outlasts the caller's wait still has a
// live object to work on.
boost::asio::awaitable<Result<void>> cancel_worker(std::shared_ptr<Worker> worker) {
    auto outcome = co_await worker->cancel();
    co_return outcome;
}

// Writes through a reference so that two waits with different results can race as plain void
// awaitables. The optional must outlive the race.
boost::asio::awaitable<void> receive_into(Receiver<WorkerEvent>& events, std::optional<Result<WorkerEvent>>& out) {
    out = co_await events.receive();
}

boost::asio::awaitable<void> cancel_change_into(WatchReceiver<bool>& cancel, std::optional<Result<void>>& out) {
    out = co_await cancel.changed();
}

// Forwards one event the pump keeps: guarded, stored when it completes, then emitted.
boost::asio::awaitable<void> forward_event(AppHandle& app, PumpContext const& context, std::string const& streamed,
                                           WorkerEvent event) {
    // The guard may replace the event, so it runs first: the stored record and the emitted event
    // then come from the same guarded version.
    auto guarding = guard_completion(app, context.conversation_id, std::move(event));
    WorkerEvent guarded = co_await std::move(guarding);
    if (std::holds_alternative<CompleteEvent>(guarded)) {
        auto record =
            completion_message_record(context.conversation_id, context.assistant_message_id, streamed, guarded,
                                      context.model_id, context.task_type, context.started_at_ms,
                                      database::database_now_ms(*orchestrator_services(app).clock), std::nullopt);
        // Without a record nothing is stored, yet the event is still emitted. Storing is awaited
        // first, so the attempt to store is over before a listener hears of the completion.
        if (record) {
            auto storing = persist_completion_message(app, std::move(*record));
            co_await std::move(storing);
        }
    }
    // Moves the guarded event away, so the record above has to be built before this. A failed emit
    // is only logged and the pump goes on.
    auto emitted = emit_orchestrator_event(
        app.events(), OrchestratorEvent{context.conversation_id, std::move(guarded), std::nullopt});
    if (!emitted) single_task_log().error("[Orchestrator] Failed to emit event: {}", emitted.error().message);
}

}  // namespace

// Failing to open or read the database counts as not trusted, so an error can never grant trust.
boost::asio::awaitable<bool> check_model_trust(AppHandle& app, std::string const& task_type,
                                               std::string const& model_id) {
    auto options = database::job_detail::own_connection_options(app);
    if (!options) co_return false;
    // The query blocks, so it runs on the blocking executor. The lambda captures by reference,
    // which holds because this coroutine stays suspended, with its arguments alive, until the
    // query is done.
    auto trusted = co_await database::run_db_on_own_connection(
        app.runtime().blocking_executor(), *options,
        [&](database::Db& db) -> Result<bool> { return is_trusted(db, task_type, model_id); });
    co_return trusted && *trusted;
}

// Returns false only when the time limit ran out. A cancel that fails in another way still counts
// as an answer.
boost::asio::awaitable<bool> cancel_worker_or_timeout(std::shared_ptr<Worker> worker, std::chrono::milliseconds limit,
                                                      TimerSource& timers) {
    // Copied now because the worker pointer is moved away on the next line and the warning still
    // needs the id.
    std::string const id(worker->id());
    auto answered = co_await race_timer_detached(cancel_worker(std::move(worker)), limit, timers);
    if (!answered && answered.error().kind == ErrorKind::Timeout) {
        single_task_log().warn("[Orchestrator] Worker '{}' cancel did not resolve within {}; proceeding to abort", id,
                               duration_text(limit));
        co_return false;
    }
    co_return true;
}

// Ends when a cancel is seen or when the sender is gone. Failure and error events are not
// forwarded; the last one is returned for the retry decision, unless a completion follows it.
boost::asio::awaitable<PumpOutcome> run_event_pump(AppHandle& app, PumpContext context, WatchReceiver<bool> cancel,
                                                   Receiver<WorkerEvent> events) {
    PumpOutcome outcome;
    // A cancel set before the pump starts skips the loop, and no event is read.
    outcome.cancelled = cancel.current_and_mark_seen();
    bool watching = true;
    std::string streamed;
    while (!outcome.cancelled) {
        std::optional<Result<WorkerEvent>> received;
        std::optional<Result<void>> changed;
        if (watching) {
            co_await first_of(receive_into(events, received), cancel_change_into(cancel, changed));
        } else {
            received = co_await events.receive();
        }
        if (changed && changed->has_value()) {
            // The value is read again because a change need not be a cancel: the signal may have
            // been set to false.
            if (cancel.current()) {
                single_task_log().info("[Orchestrator] Cancellation received for conversation {}",
                                       context.conversation_id);
                outcome.cancelled = true;
            }
        } else if (changed && changed->error().kind != ErrorKind::Cancelled) {
            // Reached only for errors other than Cancelled, which is merely how the losing side of
            // the race ends. Watching a dead signal further would keep waking the loop for
            // nothing.
            watching = false;  // the signal is gone: only the events are left to wait for
        }
        // No event this round, because the signal won the race; the loop condition then decides.
        // An event that arrived together with a cancel is still handled below before the loop
        // ends.
        if (!received || (!*received && received->error().kind == ErrorKind::Cancelled)) continue;
        if (!*received) break;  // the worker task dropped its sender
        WorkerEvent event = std::move(**received);
        if (auto* failure = std::get_if<FailureEvent>(&event)) {
            // A missing cost counts as 0, so the attempt can still be added up.
            outcome.failure = AttemptFailure{failure->message, failure->cost.value_or(0.0), failure->retryable,
                                             failure->available_balance_atomic};
            continue;
        }
        if (auto* error = std::get_if<ErrorEvent>(&event)) {
            outcome.failure = AttemptFailure{error->message, 0.0, std::nullopt};
            continue;
        }
        // Collects the text as the worker sent it, since the stored record needs the whole reply
        // and each event brings only a piece.
        if (auto* content = std::get_if<ContentEvent>(&event)) streamed += content->text;
        if (auto* complete = std::get_if<CompleteEvent>(&event)) {
            // A completion outweighs a failure reported earlier in the same attempt, so no retry
            // follows.
            outcome.failure.reset();
            // The listener sees the cost of all attempts: 0.03 from earlier ones and 0.02 now give
            // 0.05. On a first attempt a missing cost stays missing.
            if (context.prior_cost > 0) complete->cost = complete->cost.value_or(0.0) + context.prior_cost;
        }
        // Made in its own statement: GCC 12 mishandles temporaries inside a co_await.
        auto forwarding = forward_event(app, context, streamed, std::move(event));
        co_await std::move(forwarding);
    }
    co_return outcome;
}

// Arguments are taken by value because the coroutine outlives the call expression and reuses them
// for every attempt.
boost::asio::awaitable<Result<void>> execute_single_task(AppHandle& app, SubTask task, std::string conversation_id,
                                                         std::vector<nlohmann::json> history,
                                                         std::vector<ImageAttachment> images,
                                                         WatchReceiver<bool> cancel, std::string assistant_message_id,
                                                         std::int64_t started_at_ms, UserCapabilities capabilities) {
    TimerSource& timers = *orchestrator_services(app).timers;
    std::string const& task_type = task.classification.task_type;

    // Rankings go into a copy. They are stored in the order received, which choose_model relies on
    // to find the best one first.
    UserCapabilities ranked = capabilities;
    auto rankings = co_await get_rankings_for_task(app, conversation_id, task_type, capabilities.available_models,
                                                   kRankingCostWeight);
    ranked.model_rankings.clear();
    for (auto& ranking : rankings)
        ranked.model_rankings.emplace_back(std::move(ranking.model_id), ranking.score);
    // Read from the user's own capabilities, so the failure handling can tell a model the user
    // picked from one the router chose.
    bool const explicit_selection = capabilities.selected_model && !capabilities.selected_model->empty();
    RoutingDecision routing = route(task.classification, ranked);
    // Must run before the transition event, which carries the reason with its "(trusted)" suffix.
    if (co_await check_model_trust(app, task_type, routing.model_id)) {
        routing.trusted = true;
        routing.reason += " (trusted)";
    }
    RetryState state;
    // The first model counts as tried from the start, so a reroute does not offer it again.
    state.attempted_models.push_back(routing.model_id);
    bool transition_announced = false;

    for (;;) {
        // Catches a cancel that came between attempts, before another worker is started.
        if (cancel.current()) {
            single_task_log().info("[Orchestrator] Cancellation observed at top of retry loop for {}", conversation_id);
            co_return Result<void>{};
        }
        // Loaded afresh each round, because the text is moved into the worker's task and the
        // routing may differ by then.
        std::string skills = co_await load_skill_content(app, routing.skills, routing.project_root);
        if (!transition_announced) {
            auto emitted =
                emit_transition_event(app.events(), TransitionEvent{conversation_id, routing.model_id, routing.reason});
            // Unlike a lost worker event, a lost transition ends the run; no worker exists yet, so
            // nothing has to be stopped.
            if (!emitted) co_return fail("Failed to emit transition event: " + emitted.error().message);
            transition_announced = true;
        }
        auto [sender, receiver] = make_channel<WorkerEvent>(kSingleTaskEventCapacity);
        auto created = create_worker(routing, app, ranked);
        if (!created) co_return fail(std::move(created).error());
        std::shared_ptr<Worker> worker = std::move(*created);

        WorkerTask work;
        work.conversation_id = conversation_id;
        work.prompt = task.prompt;
        // Copied, not moved: a later attempt needs the same history, and the same goes for the
        // images.
        work.history = history;
        work.routing = routing;
        work.skill_content = std::move(skills);
        work.app = app;
        work.images = images;
        // The only sender goes to the worker. The pump ends when it is dropped, so a copy kept
        // here would leave the pump waiting for ever.
        work.events = std::move(sender);
        auto worker_task = JoinableTask<Result<void>>::spawn(app.runtime().executor(),
                                                             run_worker(worker, std::move(work)), "worker task");

        // The accumulated cost is captured per attempt and becomes the prior cost that the pump
        // adds to a completion.
        PumpContext context{conversation_id, assistant_message_id,   routing.model_id,
                            task_type,       state.accumulated_cost, started_at_ms};
        PumpOutcome pumped;
        try {
            // Made in its own statement: GCC 12 mishandles temporaries inside a co_await.
            auto pump = run_event_pump(app, std::move(context), cancel, std::move(receiver));
            pumped = co_await std::move(pump);
        } catch (...) {
            // An exception in the pump counts as neither cancel nor failure; the joined worker
            // result below then decides.
            pumped = PumpOutcome{};
        }

        if (pumped.cancelled) {
            single_task_log().info("[Orchestrator] Cancelling worker for conversation {}", conversation_id);
            // The worker is asked first and gets a limited time to wind down; the abort follows
            // whatever the answer, so a stuck worker cannot hold up the stop.
            co_await cancel_worker_or_timeout(worker, kCancelWorkerLimit, timers);
            worker_task.abort();
            co_return Result<void>{};
        }

        std::optional<AttemptFailure> failure = std::move(pumped.failure);
        auto joined = co_await worker_task.join();
        if (!joined) {
            single_task_log().error("[Orchestrator] Worker task panicked: {}", joined.error().message);
            // Replaces whatever failure the pump reported and is marked as not retryable.
            failure = AttemptFailure{"Internal error: worker task failed", 0.0, false};
        } else if (!*joined) {
            single_task_log().error("[Orchestrator] Worker error: {}", joined->error().message);
            // An event's failure is preferred because it may carry cost and retry details, which a
            // plain error lacks.
            if (!failure) failure = AttemptFailure{joined->error().message, 0.0, std::nullopt};
        } else {
            single_task_log().info("[Orchestrator] Completed single-task orchestration for conversation {}",
                                   conversation_id);
        }
        if (!failure) co_return Result<void>{};

        auto decision = co_await decide_after_failure(std::move(*failure), state, routing, explicit_selection,
                                                      task.classification, ranked, app, conversation_id, cancel);
        // Only these two decisions end the run. Otherwise the loop starts another attempt with the
        // state and routing as they now stand.
        if (std::holds_alternative<EndCancelled>(decision)) co_return Result<void>{};
        if (auto* given_up = std::get_if<EndGivenUp>(&decision)) co_return fail(std::move(given_up->message));
    }
}

}  // namespace tavro::orchestrator
