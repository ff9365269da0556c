/*
 * Answers a prompt too large for one model call by cutting its document into sections and putting
 * the question to each. Model calls run as detached tasks that own copies of what they need and
 * post their answers to the run's inbox. The coroutine started by process is the inbox's one
 * reader, through SectionWaiter, so the waiter's bookkeeping needs no lock. The order is fixed:
 * find the profile, classify the task, split, run one of two strategies, then send the final
 * events. A stop travels as a shared flag plus a wake message and ends the run with a Cancelled
 * error.
 */
#include "orchestrator/rlm_process.hpp"

#include <fmt/format.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "orchestrator/rlm.hpp"
#include "orchestrator/rlm_call.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::orchestrator::rlm {
namespace {

log::Logger& rlm_process_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

std::unexpected<Error> stopped_error() { return fail(ErrorKind::Cancelled, "sectioned run stopped"); }

// What every call of one run shares; the call tasks take copies.
struct CallContext {
    AppHandle app;
    // Shared ownership, because a detached call can still be in flight after process has returned
    // on a stop or a failure.
    std::shared_ptr<http::HttpClient> client;
    std::string profile;
    std::string model;
    std::vector<nlohmann::json> tools;
    Sender<SectionMessage> post;
};

// The index is the only link between an answer and its call: 0 to total - 1 for the sections,
// total for the merge, kClassification for the strategy.
void post_answer(Sender<SectionMessage> const& post, std::size_t index, Result<std::string> answer) {
    // A run that has ended no longer listens; the answer is let go.
    [[maybe_unused]] auto posted = post.try_send(SectionMessage{false, index, std::move(answer)});
}

// Each path ends in post_answer, since the waiter would wait without end for a call that posted
// nothing. An exception therefore becomes an ordinary failed answer. The parameters are taken by
// value because the task is detached and outlives the caller's locals.
boost::asio::awaitable<void> section_call_task(CallContext context, std::size_t index, std::string prompt,
                                               std::vector<nlohmann::json> history) {
    Result<std::string> answer = fail("RLM chunk task panicked: no answer");
    try {
        auto called = co_await call_simple(context.app, *context.client, context.profile, std::move(prompt),
                                           context.model, std::move(history), context.tools);
        answer = std::move(called);
    } catch (...) {
        answer = fail("RLM chunk task panicked: " + tavro::detail::current_exception_error().message);
    }
    post_answer(context.post, index, std::move(answer));
}

boost::asio::awaitable<void> classification_task(CallContext context, std::string question) {
    Result<std::string> answer = fail("classification task ended without an answer");
    try {
        auto classified =
            co_await classify_task(context.app, *context.client, context.profile, context.model, std::move(question));
        if (classified) {
            // The inbox carries strings, so the strategy travels as its name and process turns it
            // back.
            answer = std::string(strategy_name(*classified));
        } else {
            answer = std::unexpected(std::move(classified).error());
        }
    } catch (...) {
        answer = fail(tavro::detail::current_exception_error().message);
    }
    post_answer(context.post, SectionMessage::kClassification, std::move(answer));
}

// Reads the inbox and holds answers that come before they are asked for. It keeps a reference to
// the run, which must outlive it, and has to be used from one coroutine at a time.
class SectionWaiter {
public:
    explicit SectionWaiter(SectionedRun& run) : m_run(run) {}

    // The answer of call `index`, or nothing once the run was stopped.
    boost::asio::awaitable<std::optional<Result<std::string>>> wait(std::size_t index) {
        for (;;) {
            // The map is searched before the inbox, so an answer that came early is handed out
            // without waiting, even after a stop. Taking it erases it: each index can be waited
            // for once. In the result, an empty optional means a stop, while a failed call is a
            // Result holding its error.
            if (auto found = m_arrived.find(index); found != m_arrived.end()) {
                auto answer = std::move(found->second);
                m_arrived.erase(found);
                co_return std::optional<Result<std::string>>(std::move(answer));
            }
            if (!co_await receive_one()) co_return std::nullopt;
        }
    }

    // Takes one message into the arrived answers; false on a stop.
    boost::asio::awaitable<bool> receive_one() {
        auto message = co_await m_run.inbox.receive();
        // The flag is read as well as the message, so a stop takes effect at the next message even
        // when answers are queued ahead of the wake. The answer just received is then dropped.
        if (!message || message->stop || m_run.stopped->load()) co_return false;
        // The classification was never counted by started(). Subtracting it would wrap the
        // unsigned count from 0 to its maximum, and start_more would then see no free slot.
        if (message->index != SectionMessage::kClassification) {
            --m_running;
            if (!message->answer) m_failed_early = true;
        }
        m_arrived.emplace(message->index, std::move(message->answer));
        co_return true;
    }

    bool has_arrived(std::size_t index) const { return m_arrived.contains(index); }
    bool stopped() const { return m_run.stopped->load(); }
    // Whether any call already failed: the answers after it will not be used.
    bool failed_early() const { return m_failed_early; }
    std::size_t running() const { return m_running; }
    // Must run once for each spawned call, before its answer is received. m_running falls again on
    // arrival, while calls_started only grows and is also read through SectionedStop.
    void started() {
        ++m_running;
        ++*m_run.calls_started;
    }

private:
    SectionedRun& m_run;
    std::map<std::size_t, Result<std::string>> m_arrived;
    std::size_t m_running = 0;
    bool m_failed_early = false;
};

void start_call(CallContext const& context, SectionWaiter& waiter, std::size_t index, std::string prompt,
                std::vector<nlohmann::json> history) {
    waiter.started();
    spawn_detached(context.app.runtime().executor(),
                   section_call_task(context, index, std::move(prompt), std::move(history)), "section call");
}

// Events are made in a statement of their own: GCC 12 destroys a temporary written inside a
// co_await expression twice.
boost::asio::awaitable<void> send_event(Sender<WorkerEvent>& events, WorkerEvent event) {
    // The result of the send is dropped, so an event that could not be delivered does not end the
    // run.
    [[maybe_unused]] auto sent = co_await events.send(std::move(event));
}

struct StrategyOutcome {
    std::string final_answer;
    std::vector<ChunkResult> results;
};

// Runs one call at a time, because each prompt carries the answer before it. With three sections,
// the second prompt holds answer 1, the third holds answer 2, and answer 3 is the final one. Only
// the latest answer is kept as progress, so earlier findings survive only if the model repeats
// them.
boost::asio::awaitable<Result<StrategyOutcome>> process_sequential(CallContext const& context, SectionWaiter& waiter,
                                                                   std::string const& question,
                                                                   std::vector<std::string> const& sections,
                                                                   std::vector<nlohmann::json> const& history,
                                                                   Sender<WorkerEvent>& events) {
    StrategyOutcome outcome;
    std::string progress;
    std::size_t const total = sections.size();
    for (std::size_t index = 0; index < total; ++index) {
        if (waiter.stopped()) co_return stopped_error();
        // call_simple never succeeds with an empty text, so progress is empty for the first
        // section only.
        std::string prompt = progress.empty()
                                 ? fmt::format("Question: {}\n\nDocument section {}/{} :\n\n{}", question, index + 1,
                                               total, sections[index])
                                 : fmt::format("Question: {}\n\nProgress so far:\n{}\n\nDocument section {}/{} :\n\n{}",
                                               question, progress, index + 1, total, sections[index]);
        start_call(context, waiter, index, std::move(prompt), history);
        auto waited = co_await waiter.wait(index);
        if (!waited) co_return stopped_error();
        // The first failed section ends the run; chunk events already sent stay sent.
        auto answer = CO_TRY(std::move(*waited));
        WorkerEvent chunk_done = RlmChunkCompleteEvent{index, total, answer};
        co_await send_event(events, std::move(chunk_done));
        progress = answer;
        outcome.final_answer = answer;
        outcome.results.push_back({index, total, std::move(answer)});
    }
    co_return outcome;
}

// Asks about the sections independently, several at once, then merges the answers with one more
// call. Four sections make five counted calls, with the classification on top as a sixth that is
// not counted.
boost::asio::awaitable<Result<StrategyOutcome>> process_map_reduce(CallContext const& context, SectionWaiter& waiter,
                                                                   std::string const& question,
                                                                   std::vector<std::string> const& sections,
                                                                   std::vector<nlohmann::json> const& history,
                                                                   Sender<WorkerEvent>& events) {
    std::size_t const total = sections.size();
    std::size_t next_to_start = 0;
    auto start_more = [&] {
        // Sections start in index order, and none starts after a failure has been received. So a
        // failed section comes before those never started, and the loop below returns its error
        // before it could wait for an answer that will not come.
        while (next_to_start < total && waiter.running() < kMaxSectionCallsAtOnce && !waiter.failed_early() &&
               !waiter.stopped()) {
            std::size_t const index = next_to_start++;
            // Section calls get an empty history; only the merge call sees the conversation.
            start_call(context, waiter, index,
                       fmt::format("Question: {}\n\nDocument section {}/{} :\n\n{}\n\nAnswer the question based only "
                                   "on the content in this section. If the section does not contain relevant "
                                   "information, say so briefly.",
                                   question, index + 1, total, sections[index]),
                       {});
        }
    };
    StrategyOutcome outcome;
    std::vector<std::string> answers(total);
    start_more();
    for (std::size_t index = 0; index < total; ++index) {
        // Answers are taken in section order, whichever call finishes first.
        while (!waiter.has_arrived(index)) {
            if (!co_await waiter.receive_one()) co_return stopped_error();
            // Refills the slot at once, even if the answer was for a later section. Were the limit
            // 3, an answer for section 2 would start section 3 while section 0 is still awaited.
            start_more();
        }
        auto waited = co_await waiter.wait(index);
        if (!waited) co_return stopped_error();
        auto answer = CO_TRY(std::move(*waited));
        WorkerEvent chunk_done = RlmChunkCompleteEvent{index, total, answer};
        co_await send_event(events, std::move(chunk_done));
        answers[index] = answer;
        outcome.results.push_back({index, total, std::move(answer)});
        start_more();
    }
    // wait() hands out stored answers even after a stop, so the flag is checked again before the
    // merge is paid for.
    if (waiter.stopped()) co_return stopped_error();
    // The index total is one past the last section, so the merge cannot collide with a section's
    // answer. This point is reached only when all sections succeeded, which leaves no gap in
    // answers.
    start_call(context, waiter, total, build_merge_prompt(question, answers), history);
    auto merged = co_await waiter.wait(total);
    if (!merged) co_return stopped_error();
    outcome.final_answer = CO_TRY(std::move(*merged));
    co_return outcome;
}

}  // namespace

SectionedStop::SectionedStop(std::shared_ptr<std::atomic<bool>> stopped,
                             std::shared_ptr<std::atomic<std::size_t>> calls, Sender<SectionMessage> wake)
    : m_stopped(std::move(stopped)), m_calls(std::move(calls)), m_wake(std::move(wake)) {}

// The flag is set before the wake is posted, so a reader woken by it finds the flag set. The wake
// is needed because process may be suspended on an empty inbox. exchange() lets only the first
// stop post it. Calls in flight are not cancelled; their answers go unused.
void SectionedStop::stop() const {
    if (!m_stopped || m_stopped->exchange(true)) return;
    [[maybe_unused]] auto woken = m_wake.try_send(SectionMessage{true, 0, std::string()});
}

bool SectionedStop::stopped() const { return m_stopped && m_stopped->load(); }

// A handle without a run reports 0 calls, just as stopped() reports false.
std::size_t SectionedStop::calls_started() const { return m_calls ? m_calls->load() : 0; }

// The handle and the run share one flag and one counter, so a stop or a count made on one side
// shows on the other.
SectionedRun make_sectioned_run() {
    auto [post, inbox] = make_unbounded_channel<SectionMessage>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    return SectionedRun{SectionedStop(stopped, calls, post), stopped, calls, post, std::move(inbox)};
}

nlohmann::ordered_json to_ordered_json(ChunkResult const& result) {
    nlohmann::ordered_json out;
    // Counted from 0 here, while the prompts number sections from 1.
    out["index"] = result.index;
    out["total"] = result.total;
    out["summary"] = result.summary;
    return out;
}

// Numbers the answers from 1, to match the section prompts, and parts them with blank lines. The
// answers go in as format arguments, so braces inside them are kept as text.
std::string build_merge_prompt(std::string const& question, std::vector<std::string> const& answers) {
    std::string joined;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) joined += "\n\n";
        joined += fmt::format("Section {} answer:\n{}", i + 1, answers[i]);
    }
    return fmt::format(
        "Question: {}\n\nI processed a large document in {} sections. Here are the answers from each section:\n\n{}"
        "\n\nSynthesize these section answers into a single, coherent final answer to the question.",
        question, answers.size(), joined);
}

boost::asio::awaitable<Result<void>> process(AppHandle& app, std::shared_ptr<http::HttpClient> client,
                                             std::string conversation_id, std::string prompt,
                                             std::vector<nlohmann::json> history, std::string model,
                                             std::vector<nlohmann::json> tools, Sender<WorkerEvent> events,
                                             SectionedRun run) {
    rlm_process_log().info("[RLM] Starting RLM processing for model={}", model);
    // Captures by reference: process stays suspended until run_blocking is done, so app and
    // conversation_id outlive the lookup.
    auto lookup = [&app, &conversation_id] { return profiles::profile_id_for_conversation(app, conversation_id); };
    auto looked_up = co_await run_blocking(app.runtime().blocking_executor(), lookup);
    auto profile = CO_TRY(std::move(looked_up));

    // For a limit of 800,000 bytes this is 360,000, which leaves 440,000 for the question, the
    // history, the previous answer and the tools.
    std::uint64_t const budget = section_budget(model);
    // No structured binding: GCC 12 mishandles them across a coroutine's suspension points.
    std::pair<std::string, std::string> const parts = split_content_and_question(prompt);
    std::string const& content = parts.first;
    std::string const& question = parts.second;
    CallContext const context{app, std::move(client), std::move(profile), model, std::move(tools), run.post};
    SectionWaiter waiter(run);

    // A stop may have come during the lookup; this check keeps the first request from being sent.
    if (waiter.stopped()) co_return stopped_error();
    spawn_detached(app.runtime().executor(), classification_task(context, question), "section classification");
    auto classified = co_await waiter.wait(SectionMessage::kClassification);
    if (!classified) co_return stopped_error();
    // A failed classification does not fail the run: it is logged and this default stays.
    RlmStrategy strategy = RlmStrategy::Sequential;
    if (*classified) {
        strategy = **classified == "Synthesis" ? RlmStrategy::Synthesis : RlmStrategy::Sequential;
    } else {
        rlm_process_log().warn("[RLM] Classification failed ({}), defaulting to sequential",
                               classified->error().message);
    }
    rlm_process_log().info("[RLM] Strategy: {}", strategy_name(strategy));

    // With a budget of 360,000 and each cut at the full budget, 900,000 bytes give three sections,
    // starting at 0, 359,200 and 718,400.
    auto const sections = split_at_budget(content, budget);
    rlm_process_log().info("[RLM] Split into {} chunks", sections.size());
    WorkerEvent started = RlmStartEvent{sections.size()};
    co_await send_event(events, std::move(started));

    Result<StrategyOutcome> processed = fail("no strategy ran");
    if (strategy == RlmStrategy::Sequential) {
        processed = co_await process_sequential(context, waiter, question, sections, history, events);
    } else {
        processed = co_await process_map_reduce(context, waiter, question, sections, history, events);
    }
    // On a failure or a stop the run ends here, so neither the content event nor the complete
    // event is sent.
    auto outcome = CO_TRY(std::move(processed));

    nlohmann::ordered_json steps = nlohmann::ordered_json::array();
    for (auto const& result : outcome.results)
        steps.push_back(to_ordered_json(result));
    std::string steps_text;
    // dump() throws on invalid UTF-8. The steps only accompany the answer, so the run still
    // completes without them.
    try {
        steps_text = steps.dump();
    } catch (nlohmann::json::exception const&) {
        steps_text.clear();  // an answer that is not valid UTF-8
    }
    WorkerEvent content_event = ContentEvent{outcome.final_answer};
    co_await send_event(events, std::move(content_event));
    WorkerEvent complete_event = CompleteEvent{outcome.final_answer, std::nullopt, std::nullopt, std::move(steps_text)};
    co_await send_event(events, std::move(complete_event));
    co_return Result<void>{};
}

}  // namespace tavro::orchestrator::rlm
