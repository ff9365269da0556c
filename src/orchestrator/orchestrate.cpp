#include "orchestrator/orchestrate.hpp"

#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/watch.hpp"
#include "database/connection.hpp"
#include "orchestrator/classifier.hpp"
#include "orchestrator/completion.hpp"
#include "orchestrator/decomposer.hpp"
#include "orchestrator/multi_task.hpp"
#include "orchestrator/rlm.hpp"
#include "orchestrator/rlm_process.hpp"
#include "orchestrator/services.hpp"
#include "orchestrator/single_task.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& orchestrate_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// The run's cancel signal as the table of active runs holds it.
class WatchCancelSender final : public CancelSender {
public:
    explicit WatchCancelSender(WatchSender<bool> sender) : m_sender(std::move(sender)) {}
    bool is_cancelled() const override { return m_sender.subscribe().current(); }
    void cancel() override { m_sender.send(true); }

private:
    WatchSender<bool> m_sender;
};

// Takes the sectioned run out of the cancel table however the forwarding ends.
class SectionedRunEntry {
public:
    SectionedRunEntry(std::shared_ptr<ActiveRuns> runs, std::string conversation_id, rlm::SectionedStop stop)
        : m_runs(std::move(runs)),
          m_conversation_id(std::move(conversation_id)),
          m_token(m_runs->add_sectioned_run(m_conversation_id, std::move(stop))) {}
    SectionedRunEntry(SectionedRunEntry const&) = delete;
    SectionedRunEntry& operator=(SectionedRunEntry const&) = delete;
    ~SectionedRunEntry() { m_runs->remove_sectioned_run(m_conversation_id, m_token); }

private:
    std::shared_ptr<ActiveRuns> m_runs;
    std::string m_conversation_id;
    std::uint64_t m_token;
};

void emit_run_event(AppHandle& app, std::string const& conversation_id, WorkerEvent event) {
    (void)emit_orchestrator_event(app.events(), OrchestratorEvent{conversation_id, std::move(event), std::nullopt});
}

// Detached: holds only copies and shared pointers. A stopped run sends nothing more; any other
// failure reaches the page as one `error`.
boost::asio::awaitable<void> run_sectioned(AppHandle app, std::shared_ptr<http::HttpClient> client,
                                           std::string conversation_id, std::string prompt,
                                           std::vector<nlohmann::json> history, std::string model,
                                           std::vector<nlohmann::json> tools, Sender<WorkerEvent> events,
                                           rlm::SectionedRun run) {
    Sender<WorkerEvent> failure_events = events;
    auto processing =
        rlm::process(app, std::move(client), std::move(conversation_id), std::move(prompt), std::move(history),
                     std::move(model), std::move(tools), std::move(events), std::move(run));
    auto processed = co_await std::move(processing);
    if (!processed && processed.error().kind != ErrorKind::Cancelled) {
        auto sending = failure_events.send(ErrorEvent{processed.error().message});
        (void)co_await std::move(sending);
    }
}

boost::asio::awaitable<void> answer_in_sections(AppHandle& app, OrchestratorState& state, std::string conversation_id,
                                                std::string assistant_message_id, std::string prompt,
                                                std::vector<nlohmann::json> history, std::string model,
                                                std::vector<nlohmann::json> tools, std::int64_t started_at_ms) {
    orchestrate_log().info("[Orchestrator] Input exceeds context threshold — activating RLM");
    auto [sender, receiver] = make_channel<WorkerEvent>(kSectionedEventCapacity);
    auto run = rlm::make_sectioned_run();
    SectionedRunEntry entry(state.shared_runs(), conversation_id, run.stop);
    boost::asio::co_spawn(app.runtime().executor(),
                          run_sectioned(app, state.client(), conversation_id, std::move(prompt), std::move(history),
                                        model, std::move(tools), std::move(sender), std::move(run)),
                          boost::asio::detached);
    std::string streamed;
    for (;;) {
        auto received = co_await receiver.receive();
        if (!received) break;
        if (auto const* content = std::get_if<ContentEvent>(&*received)) streamed += content->text;
        auto guarding = guard_completion(app, conversation_id, std::move(*received));
        WorkerEvent guarded = co_await std::move(guarding);
        if (std::holds_alternative<CompleteEvent>(guarded)) {
            auto record = completion_message_record(
                conversation_id, assistant_message_id, streamed, guarded, model, std::nullopt, started_at_ms,
                database::database_now_ms(*orchestrator_services(app).clock), std::nullopt);
            if (record) {
                auto storing = persist_completion_message(app, std::move(*record));
                co_await std::move(storing);
            }
        }
        emit_run_event(app, conversation_id, std::move(guarded));
    }
}

// The end of every admitted run: the page's pending tool calls of the conversation dropped, then
// its approvals still waiting released.
boost::asio::awaitable<void> finish_admitted_run(AppHandle& app, std::string conversation_id) {
    if (auto purge = app.states().get<ToolResultPurge>(); purge) {
        auto removing = (*purge)->remove_for_conversation(conversation_id);
        std::size_t const removed = co_await std::move(removing);
        if (removed > 0) {
            orchestrate_log().info("[Orchestrator] Purged {} pending frontend tool call(s) for conversation {}",
                                   removed, conversation_id);
        }
    }
    auto releasing = release_unsettled_approvals(app, conversation_id);
    co_await std::move(releasing);
}

}  // namespace

ToolResultPurge::~ToolResultPurge() = default;

OrchestratorState::OrchestratorState(std::shared_ptr<http::HttpClient> client, ResultTextFilter result_filter)
    : m_client(std::move(client)), m_result_filter(std::move(result_filter)) {}

std::string OrchestratorState::filter_result(std::string_view text) const {
    return m_result_filter ? m_result_filter(text) : std::string(text);
}

boost::asio::awaitable<Result<void>> orchestrate(AppHandle& app, std::string conversation_id,
                                                 std::string assistant_message_id, std::string prompt,
                                                 std::vector<nlohmann::json> history, UserCapabilities capabilities,
                                                 std::vector<ImageAttachment> images) {
    OrchestratorState* state = CO_TRY(app.states().get<OrchestratorState>());
    orchestrate_log().info("[Orchestrator] Starting orchestration for conversation {}", conversation_id);
    std::int64_t const started_at_ms = database::database_now_ms(*orchestrator_services(app).clock);
    std::string const model = capabilities.selected_model && !capabilities.selected_model->empty()
                                  ? *capabilities.selected_model
                                  : std::string(kDefaultOrchestrationModel);

    if (rlm::needs_rlm(prompt, history, images, model)) {
        if (capabilities.force_private_chat) {
            orchestrate_log().warn(
                "[Orchestrator] force_private_chat is enabled but message exceeds context limit — rejecting");
            emit_run_event(app, conversation_id, ErrorEvent{std::string(kPrivateChatTooLargeText)});
            co_return Result<void>{};
        }
        auto sectioned = answer_in_sections(app, *state, std::move(conversation_id), std::move(assistant_message_id),
                                            std::move(prompt), std::move(history), model,
                                            std::move(capabilities.tool_definitions), started_at_ms);
        co_await std::move(sectioned);
        co_return Result<void>{};
    }

    std::vector<nlohmann::json> trimmed = rlm::trim_history(history, prompt, images, model);
    TaskClassification const classification = classify(prompt, capabilities.installed_skills);
    orchestrate_log().info("[Orchestrator] Classification: type={}, complexity={}", classification.task_type,
                           complexity_text(classification.complexity));
    std::vector<SubTask> subtasks = decompose(prompt, classification, capabilities.installed_skills);
    orchestrate_log().info("[Orchestrator] Decomposed into {} subtask(s)", subtasks.size());

    auto [cancel_tx, cancel_rx] = make_watch(false);
    auto admitted = state->runs().register_session(conversation_id, std::make_shared<WatchCancelSender>(cancel_tx));
    if (!admitted) co_return fail(std::move(admitted).error());
    Result<void> outcome;
    {
        ActiveRunGuard guard(state->shared_runs(), conversation_id, *admitted);
        // The entry holds the only sender: a run whose entry is gone no longer watches for a cancel.
        {
            auto dropped = std::move(cancel_tx);
        }
        if (subtasks.size() == 1) {
            auto executing = execute_single_task(app, std::move(subtasks.front()), conversation_id, std::move(trimmed),
                                                 std::move(images), cancel_rx, assistant_message_id, started_at_ms,
                                                 std::move(capabilities));
            outcome = co_await std::move(executing);
        } else {
            auto executing = execute_multi_task(std::move(subtasks), app, conversation_id, std::move(prompt),
                                                std::move(trimmed), std::move(capabilities), std::move(images),
                                                cancel_rx, assistant_message_id, started_at_ms,
                                                [state](std::string_view text) { return state->filter_result(text); });
            outcome = co_await std::move(executing);
        }
    }
    auto finishing = finish_admitted_run(app, conversation_id);
    co_await std::move(finishing);
    co_return outcome;
}

boost::asio::awaitable<Result<void>> cancel_orchestration(AppHandle& app, std::string conversation_id) {
    OrchestratorState* state = CO_TRY(app.states().get<OrchestratorState>());
    state->runs().cancel_session(conversation_id);
    co_return Result<void>{};
}

}  // namespace tavro::orchestrator
