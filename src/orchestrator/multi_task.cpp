#include "orchestrator/multi_task.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "core/event_emitter.hpp"
#include "core/joinable_task.hpp"
#include "core/logging.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "orchestrator/completion.hpp"
#include "orchestrator/decomposer.hpp"
#include "orchestrator/plan_records.hpp"
#include "orchestrator/rankings.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/services.hpp"
#include "orchestrator/single_task.hpp"
#include "orchestrator/subtask_context.hpp"
#include "orchestrator/worker.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& multi_task_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// A worker's event tagged with its sub-task, or a marker that asks the forwarder to report
// back once everything queued before it is out (so a layer's events precede the next transition).
struct PlanEvent {
    std::string subtask_id;
    WorkerEvent event;
    std::optional<Sender<bool>> drained;
};

// The sub-tasks' result texts for their dependants; the lock is held only to copy or insert.
struct DependencyResults {
    std::mutex mutex;
    std::map<std::string, std::string> results;
};

// How one sub-task task ended: the worker's own result, or why its task did not give one.
struct SubtaskEnd {
    Result<void> worker = {};
    std::optional<std::string> worker_task_error;
};

boost::asio::awaitable<Result<void>> run_plan_worker(std::shared_ptr<Worker> worker, WorkerTask task) {
    auto outcome = co_await worker->execute(std::move(task));
    co_return outcome;
}

boost::asio::awaitable<void> receive_plan_event_into(Receiver<PlanEvent>& events,
                                                     std::optional<Result<PlanEvent>>& out) {
    out = co_await events.receive();
}

boost::asio::awaitable<void> plan_cancel_change_into(WatchReceiver<bool>& cancel, std::optional<Result<void>>& out) {
    out = co_await cancel.changed();
}

boost::asio::awaitable<void> join_subtask_into(JoinableTask<SubtaskEnd>& task, std::optional<Result<SubtaskEnd>>& out) {
    out = co_await task.join();
}

// The page's side of the plan: each event guarded, a sub-task's reply stored before its
// `complete` goes out, then emitted with the sub-task's id. Ends when the channel closes or at
// the cancel signal (what is still queued is dropped).
boost::asio::awaitable<Result<void>> forward_plan_events(AppHandle app, std::string conversation_id,
                                                         std::string assistant_message_id, Receiver<PlanEvent> events,
                                                         WatchReceiver<bool> cancel, std::int64_t started_at_ms) {
    std::map<std::string, std::string> streamed;
    bool watching = !cancel.current_and_mark_seen();
    if (!watching) {
        multi_task_log().info("[Orchestrator] Cancellation received for multi-task conversation {}", conversation_id);
        co_return Result<void>{};
    }
    for (;;) {
        std::optional<Result<PlanEvent>> received;
        std::optional<Result<void>> changed;
        if (watching) {
            co_await first_of(receive_plan_event_into(events, received), plan_cancel_change_into(cancel, changed));
        } else {
            received = co_await events.receive();
        }
        if (changed && changed->has_value() && cancel.current()) {
            multi_task_log().info("[Orchestrator] Cancellation received for multi-task conversation {}",
                                  conversation_id);
            co_return Result<void>{};
        }
        if (changed && !changed->has_value() && changed->error().kind != ErrorKind::Cancelled) watching = false;
        if (!received || (!*received && received->error().kind == ErrorKind::Cancelled)) continue;
        if (!*received) co_return Result<void>{};  // the run and every sub-task have let go of their senders
        PlanEvent item = std::move(**received);
        if (item.drained) {
            auto acknowledging = item.drained->send(true);
            (void)co_await std::move(acknowledging);
            continue;
        }
        std::string& text = streamed[item.subtask_id];
        if (auto const* content = std::get_if<ContentEvent>(&item.event)) text += content->text;
        auto guarding = guard_completion(app, conversation_id, std::move(item.event));
        WorkerEvent guarded = co_await std::move(guarding);
        if (std::holds_alternative<CompleteEvent>(guarded)) {
            auto record =
                completion_message_record(conversation_id, assistant_message_id + ":" + item.subtask_id, text, guarded,
                                          std::nullopt, std::nullopt, started_at_ms,
                                          database::database_now_ms(*orchestrator_services(app).clock), std::nullopt);
            if (record) {
                auto storing = persist_completion_message(app, std::move(*record));
                co_await std::move(storing);
            }
        }
        auto emitted = emit_orchestrator_event(
            app.events(), OrchestratorEvent{conversation_id, std::move(guarded), std::move(item.subtask_id)});
        if (!emitted) multi_task_log().error("[Orchestrator] Failed to emit event: {}", emitted.error().message);
    }
}

// One sub-task: its worker run in a task of its own, the worker's events passed on tagged with
// the sub-task id, and its result text left for its dependants (also when the worker failed).
boost::asio::awaitable<SubtaskEnd> run_subtask(WorkerTask work, std::string subtask_id, std::shared_ptr<Worker> worker,
                                               Sender<PlanEvent> plan_events,
                                               std::shared_ptr<DependencyResults> results,
                                               std::shared_ptr<ResultTextFilter const> result_filter) {
    auto [sender, receiver] = make_channel<WorkerEvent>(kSubtaskEventCapacity);
    work.events = std::move(sender);
    auto executor = work.app.runtime().executor();
    auto worker_task =
        JoinableTask<Result<void>>::spawn(executor, run_plan_worker(std::move(worker), std::move(work)), "worker task");
    std::string accumulated;
    std::optional<std::string> final_text;
    for (;;) {
        auto event = co_await receiver.receive();
        if (!event && event.error().kind == ErrorKind::Cancelled) co_return SubtaskEnd{};  // aborted
        if (!event) break;
        if (auto const* content = std::get_if<ContentEvent>(&*event)) accumulated += content->text;
        if (auto const* complete = std::get_if<CompleteEvent>(&*event); complete && !complete->final_content.empty()) {
            final_text = complete->final_content;
        }
        auto sending = plan_events.send(PlanEvent{subtask_id, std::move(*event), std::nullopt});
        auto sent = co_await std::move(sending);
        if (!sent) {
            receiver.close();  // the forwarder has ended: a worker still sending sees the channel closed
            break;
        }
    }
    std::string const text = (*result_filter)(final_text ? *final_text : accumulated);
    if (!unicode::is_blank(text)) {
        std::lock_guard lock(results->mutex);
        results->results[subtask_id] = text;
    }
    auto joined = co_await worker_task.join();
    if (!joined) co_return SubtaskEnd{.worker = {}, .worker_task_error = joined.error().message};
    co_return SubtaskEnd{.worker = std::move(*joined), .worker_task_error = std::nullopt};
}

std::string plan_status(bool cancelled, std::size_t completed, std::size_t total) {
    if (cancelled) return "cancelled";
    if (completed == total) return "completed";
    if (completed == 0) return "failed";
    return "partial";
}

struct StartedSubtask {
    std::string id;
    std::shared_ptr<Worker> worker;
    JoinableTask<SubtaskEnd> task;
};

boost::asio::awaitable<void> cancel_layer_workers(std::vector<StartedSubtask> const& started, TimerSource& timers) {
    for (auto const& subtask : started) {
        auto cancelling = cancel_worker_or_timeout(subtask.worker, kCancelWorkerLimit, timers);
        co_await std::move(cancelling);
    }
}

}  // namespace

// Returns once the forwarder has passed on every event sent before this call, or has stopped.
boost::asio::awaitable<void> wait_until_forwarded(Sender<PlanEvent>& plan_events) {
    auto [ack, acked] = make_channel<bool>(1);
    auto sending = plan_events.send(PlanEvent{{}, WorkerEvent{}, std::move(ack)});
    if (!co_await std::move(sending)) co_return;
    (void)co_await acked.receive();  // fails when the forwarder dropped the marker at a cancel
}

bool is_payment_failure(std::string_view text) {
    return text.find("402 Payment Required") != std::string_view::npos ||
           text.find("Insufficient prepaid balance") != std::string_view::npos;
}

boost::asio::awaitable<Result<void>> execute_multi_task(std::vector<SubTask> subtasks, AppHandle& app,
                                                        std::string conversation_id, std::string prompt,
                                                        std::vector<nlohmann::json> history,
                                                        UserCapabilities capabilities,
                                                        std::vector<ImageAttachment> images, WatchReceiver<bool> cancel,
                                                        std::string assistant_message_id, std::int64_t started_at_ms,
                                                        ResultTextFilter result_filter) {
    TimerSource& timers = *orchestrator_services(app).timers;
    auto const filter = std::make_shared<ResultTextFilter const>(
        result_filter ? std::move(result_filter)
                      : ResultTextFilter([](std::string_view text) { return std::string(text); }));

    PlanRecord plan;
    plan.plan_id = new_uuid_v4_string();
    plan.conversation_id = conversation_id;
    plan.prompt = prompt;
    plan.created_at = database::database_now_ms(*orchestrator_services(app).clock);
    for (auto const& subtask : subtasks) {
        RoutingDecision const first = route(subtask.classification, capabilities);
        plan.rows.push_back(PlanSubtaskRow{.id = subtask.id,
                                           .prompt = subtask.prompt,
                                           .task_type = subtask.classification.task_type,
                                           .worker_type = std::string(worker_type_text(first.worker_type)),
                                           .model_id = first.model_id,
                                           .depends_on = depends_on_json(subtask.depends_on)});
    }
    std::string const plan_id = plan.plan_id;
    auto recording = record_plan(app, std::move(plan));
    co_await std::move(recording);
    multi_task_log().info("[Orchestrator] Persisted plan {} with {} subtasks", plan_id, subtasks.size());

    auto [plan_sender, plan_receiver] = make_channel<PlanEvent>(kPlanEventCapacity);
    std::optional<Sender<PlanEvent>> run_sender(std::move(plan_sender));
    auto forwarder =
        JoinableTask<Result<void>>::spawn(app.runtime().executor(),
                                          forward_plan_events(app, conversation_id, assistant_message_id,
                                                              std::move(plan_receiver), cancel, started_at_ms),
                                          "plan forwarder");

    auto const layers = dependency_layers(subtasks);
    std::uint32_t failed_layers = 0;
    std::size_t completed = 0;
    std::map<std::string, std::string> statuses;
    std::map<std::string, SubTask> by_id;
    for (auto const& subtask : subtasks)
        by_id.insert_or_assign(subtask.id, subtask);
    auto results = std::make_shared<DependencyResults>();

    for (std::size_t layer_index = 0; layer_index < layers.size(); ++layer_index) {
        auto const& layer = layers[layer_index];
        if (layer_index > 0) {
            auto draining = wait_until_forwarded(*run_sender);
            co_await std::move(draining);
        }
        multi_task_log().info("[Orchestrator] Executing layer {} with {} subtask(s)", layer_index, layer.size());
        std::vector<StartedSubtask> started;
        std::optional<std::string> spawn_error;
        for (SubTask const* subtask : layer) {
            std::string const& task_type = subtask->classification.task_type;
            UserCapabilities ranked = capabilities;
            auto ranking = get_rankings_for_task(app, conversation_id, task_type, capabilities.available_models,
                                                 kRankingCostWeight);
            auto rankings = co_await std::move(ranking);
            ranked.model_rankings.clear();
            for (auto& entry : rankings)
                ranked.model_rankings.emplace_back(std::move(entry.model_id), entry.score);
            RoutingDecision decision = route(subtask->classification, ranked);
            auto trusting = check_model_trust(app, task_type, decision.model_id);
            if (co_await std::move(trusting)) {
                decision.trusted = true;
                decision.reason += " (trusted)";
            }
            auto loading = load_skill_content(app, decision.skills, decision.project_root);
            std::string skills = co_await std::move(loading);
            auto emitted = emit_transition_event(app.events(),
                                                 TransitionEvent{conversation_id, decision.model_id, decision.reason});
            if (!emitted) {
                spawn_error = "Failed to emit transition: " + emitted.error().message;
                break;
            }
            auto created = create_worker(decision, app, capabilities);
            if (!created) {
                spawn_error = created.error().message;
                break;
            }
            std::map<std::string, std::string> snapshot;
            {
                std::lock_guard lock(results->mutex);
                snapshot = results->results;
            }
            WorkerTask work;
            work.conversation_id = conversation_id;
            work.prompt = subtask->prompt;
            work.history = inject_dependency_results(history, *subtask, by_id, snapshot, kMaxDependencyResults,
                                                     kMaxDependencyResultBytes);
            work.routing = std::move(decision);
            work.skill_content = std::move(skills);
            work.app = app;
            work.images = images;
            auto task = JoinableTask<SubtaskEnd>::spawn(
                app.runtime().executor(),
                run_subtask(std::move(work), subtask->id, *created, *run_sender, results, filter), "sub-task");
            started.push_back(StartedSubtask{subtask->id, *created, std::move(task)});
        }

        if (spawn_error) {
            multi_task_log().error("[Orchestrator] Layer {} spawn failed after {} worker(s) started; cleaning up: {}",
                                   layer_index, started.size(), *spawn_error);
            auto cancelling = cancel_layer_workers(started, timers);
            co_await std::move(cancelling);
            for (auto const& subtask : started)
                subtask.task.abort();
            run_sender.reset();
            auto forwarded = co_await forwarder.join();
            (void)forwarded;
            auto finalizing = finalize_plan(app, plan_id, "failed", statuses);
            co_await std::move(finalizing);
            co_return fail(std::move(*spawn_error));
        }

        bool layer_succeeded = false;
        std::optional<std::string> fatal;
        bool workers_cancelled = false;
        for (auto& subtask : started) {
            if (cancel.current()) {
                // Once per layer: every worker of the layer has been asked already after that.
                if (!workers_cancelled) {
                    auto cancelling = cancel_layer_workers(started, timers);
                    co_await std::move(cancelling);
                    workers_cancelled = true;
                }
                subtask.task.abort();
                continue;
            }
            std::optional<Result<SubtaskEnd>> joined;
            std::optional<Result<void>> changed;
            if (cancel.is_closed()) {
                joined = co_await subtask.task.join();
            } else {
                co_await first_of(join_subtask_into(subtask.task, joined), plan_cancel_change_into(cancel, changed));
            }
            // The losing side of the race ends as cancelled: a join cut short is no end of the task.
            bool const task_ended = joined && (joined->has_value() || joined->error().kind != ErrorKind::Cancelled);
            if (!task_ended) {
                if (changed && changed->has_value() && cancel.current()) {
                    multi_task_log().info("[Orchestrator] Cancel arrived during layer {} handle await", layer_index);
                    if (!workers_cancelled) {
                        auto cancelling = cancel_layer_workers(started, timers);
                        co_await std::move(cancelling);
                        workers_cancelled = true;
                    }
                    break;  // this one and the rest are let go
                }
                joined = co_await subtask.task.join();  // the signal is gone: nothing can cancel any more
            }
            if (!*joined) {
                statuses[subtask.id] = "failed";
                multi_task_log().error("[Orchestrator] Join error in layer {}: {}", layer_index,
                                       joined->error().message);
            } else if ((*joined)->worker_task_error) {
                statuses[subtask.id] = "failed";
                multi_task_log().error("[Orchestrator] Worker panicked in layer {}: {}", layer_index,
                                       *(*joined)->worker_task_error);
            } else if (!(*joined)->worker) {
                statuses[subtask.id] = "failed";
                std::string const& text = (*joined)->worker.error().message;
                multi_task_log().error("[Orchestrator] Worker error in layer {}: {}", layer_index, text);
                if (is_payment_failure(text)) fatal = text;
            } else {
                statuses[subtask.id] = "completed";
                layer_succeeded = true;
                ++completed;
            }
        }

        if (cancel.current()) {
            multi_task_log().info("[Orchestrator] Cancellation detected — stopping layer execution");
            break;
        }
        if (fatal) {
            multi_task_log().error("[Orchestrator] Fatal error in layer {}, aborting plan: {}", layer_index, *fatal);
            break;
        }
        if (layer_succeeded) {
            failed_layers = 0;
            continue;
        }
        if (++failed_layers > kMaxConsecutiveFailedLayers) {
            multi_task_log().error("[Orchestrator] {} consecutive layer failures, aborting plan", failed_layers);
            break;
        }
    }

    run_sender.reset();
    auto forwarded = co_await forwarder.join();
    (void)forwarded;
    std::string const status = plan_status(cancel.current(), completed, subtasks.size());
    auto finalizing = finalize_plan(app, plan_id, status, statuses);
    co_await std::move(finalizing);
    multi_task_log().info("[Orchestrator] Completed multi-task orchestration for conversation {} (plan {}, status {})",
                          conversation_id, plan_id, status);
    co_return Result<void>{};
}

}  // namespace tavro::orchestrator
