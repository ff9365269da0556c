/*
 * Runs execute_single_task from start to end against scripted workers, a recording emitter and
 * hand-advanced timers, and checks retries, reroutes, cancellation and what is stored and
 * announced at completion. A test queues its scripts and sets capabilities first, then start()
 * launches the coroutine on the runtime while the test thread moves virtual time with
 * expect_wait(). finish() collects the result, after which the assertions read the page's events,
 * the message row, the logs and the workers that were built. One test drives run_event_pump
 * directly instead.
 */
#include "orchestrator/single_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conversations/conversation_fixture.hpp"
#include "core/timeout.hpp"
#include "core/watch.hpp"
#include "orchestrator/completion.hpp"
#include "orchestrator/services.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/scripted_worker.hpp"

namespace tavro::orchestrator {
namespace {

using namespace std::chrono_literals;
using conversations::test::ConversationTest;
using conversations::test::kStartMs;
using nlohmann::json;
using tavro::test::must;
using tavro::test::ScriptedWorker;
using testing::ElementsAre;
using testing::HasSubstr;
using Script = ScriptedWorker::Script;

// The wording matters: the run picks its network back-off from this text, and a test expects it
// back unchanged as the final error.
constexpr char kNetworkError[] = "error sending request for url (https://x): connection refused";

// Says which approvals settling found, and counts the task-state announcements.
class ScriptedGate final : public CompletionGate {
public:
    // Hands out the queued settlements in order. With the queue empty it reports a default
    // settlement, so a test queues just the completions it cares about.
    Result<CompletionSettlement> settle_conversation_on_completion(std::string_view) override {
        std::lock_guard lock(mutex);
        ++settles;
        if (settlements.empty()) return CompletionSettlement{};
        auto next = settlements.front();
        settlements.pop_front();
        return next;
    }
    void emit_task_execution_state(AppHandle&, std::string_view conversation_id) override {
        std::lock_guard lock(mutex);
        announced.emplace_back(conversation_id);
    }
    // The run calls the gate from the runtime's side, so both overrides lock. A test may read the
    // fields without the lock once finish() has returned.
    std::mutex mutex;
    std::deque<CompletionSettlement> settlements;
    int settles = 0;
    std::vector<std::string> announced;
};

WorkerEvent content_event(std::string text) { return ContentEvent{std::move(text)}; }
WorkerEvent complete_event(std::string text, std::optional<double> cost = std::nullopt) {
    return CompleteEvent{std::move(text), std::nullopt, cost, std::nullopt};
}
// Sets no available balance; a test that needs one builds the FailureEvent itself.
WorkerEvent failure_event(std::string message, bool retryable, std::optional<double> cost = std::nullopt) {
    return FailureEvent{std::move(message), retryable, cost};
}
WorkerEvent error_event(std::string message) { return ErrorEvent{std::move(message)}; }

// Leaves the ending and the cancel answer at the Script defaults; ending() and never_cancels()
// start from this and change one of them.
Script answers(std::vector<ScriptedWorker::Step> steps) {
    Script script;
    script.steps = std::move(steps);
    return script;
}
// `text` becomes the script's failure text, for example the message of the exception when `end` is
// Throw.
Script ending(std::vector<ScriptedWorker::Step> steps, ScriptedWorker::Ending end, std::string text = {}) {
    Script script = answers(std::move(steps));
    script.ending = end;
    script.failure_text = std::move(text);
    return script;
}
Script never_cancels(std::vector<ScriptedWorker::Step> steps) {
    Script script = answers(std::move(steps));
    script.cancel_answer = ScriptedWorker::CancelAnswer::Never;
    return script;
}

// The worker hook gives out the queued scripts first in, first out, one per worker built, so
// workers.size() tells how many attempts a run made.
class SingleTaskRunTest : public ConversationTest {
protected:
    SingleTaskRunTest() {
        // The services hold plain pointers into this fixture, which therefore has to outlive the
        // run. Back-off sleeps go through `timers`, so a test waits for no real seconds.
        must(states.put(
            std::make_shared<OrchestratorServices>(OrchestratorServices{.timers = &timers, .clock = &clock})));
        run_app = std::make_unique<AppHandle>(AppHandle::Services{
            .paths = &paths, .stores = &stores, .states = &states, .events = &emitter, .runtime = runtime.get()});
        create_chat("c1");
        set_worker_constructor_for_testing([this](WorkerSetup const&, AppHandle&) -> Result<std::shared_ptr<Worker>> {
            // The hook is called by the run while the test thread may be queueing scripts, hence
            // the lock around both the queue and `workers`.
            std::lock_guard lock(m_mutex);
            // An attempt beyond the queued scripts completes with "spare" instead of failing, so
            // an unexpected retry shows up in the worker count or in the result.
            Script script = m_scripts.empty() ? answers({complete_event("spare")}) : m_scripts.front();
            if (!m_scripts.empty()) m_scripts.pop_front();
            auto worker = std::make_shared<ScriptedWorker>(std::move(script));
            workers.push_back(worker);
            return std::shared_ptr<Worker>(worker);
        });
        // No model is selected here, which leaves routing automatic. The list needs at least three
        // entries, because the automatic rerouting test expects three different models.
        capabilities.available_models = {"anthropic/claude-sonnet-4.5", "google/gemini-2.5-flash",
                                         "anthropic/claude-haiku-4.5", "openai/gpt-5.3"};
        task.id = "t1";
        task.prompt = "hello";
        task.classification.task_type = "general_chat";
    }
    // The hook captures `this`, so it must be removed before the fixture goes away, or a later
    // worker would be built through a dangling pointer.
    ~SingleTaskRunTest() override { set_worker_constructor_for_testing(nullptr); }

    // Appends to the queue. Call it before start(), or the first attempt may already have taken
    // the spare script.
    void script(std::vector<Script> scripts) {
        std::lock_guard lock(m_mutex);
        for (auto& s : scripts)
            m_scripts.push_back(std::move(s));
    }
    // Task and capabilities are handed over here, so a test changes them before this call. The
    // start time lies 40 ms before the clock's start, which makes a recorded duration 40 ms plus
    // the virtual time waited.
    void start() {
        run = boost::asio::co_spawn(
            runtime->executor(),
            execute_single_task(*run_app, task, "c1", {}, {}, cancel_rx, "m1", kStartMs - 40, capabilities),
            boost::asio::use_future);
    }
    // Call once per run, since get() empties the future; it also rethrows an exception that
    // escaped the coroutine. On a hang the test is marked failed separately, so even a test that
    // expects an error result cannot pass by receiving "hung". The cancel is sent to give the
    // stuck run a chance to end.
    Result<void> finish() {
        if (run.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end";
            cancel_tx.send(true);
            return fail("hung");
        }
        return run.get();
    }
    // Polls until `done`; the deadline only stops a hung test.
    static void wait_until(std::function<bool()> const& done) {
        // Real time on purpose: the manual timers stand still unless the test advances them, so
        // they could not end this loop.
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "gave up waiting";
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    // Waits for the run to sleep, checks it sleeps exactly `expected`, and lets it go on.
    void expect_wait(std::chrono::milliseconds expected) {
        // The run reaches its sleep on another thread. Advancing before that would spend the time
        // without shortening the wait.
        wait_until([&] { return timers.sleeper_count() > 0; });
        // For an expected 2 s this advances 1,999 ms, where the sleeper must still be there, and
        // then the last millisecond. A wait that is too short fails the check here; one that is
        // too long leaves the run asleep and is caught by the next wait or by finish().
        timers.advance(expected - 1ms);
        EXPECT_EQ(timers.sleeper_count(), 1U) << "woke before " << expected.count() << " ms";
        timers.advance(1ms);
    }
    // The page's view: "transition" and each orchestrator event's type.
    std::vector<std::string> page() const {
        // Walks the full event list rather than one name at a time, which keeps transitions and
        // orchestrator events in the order they were emitted.
        std::vector<std::string> out;
        for (auto const& event : emitter.events()) {
            if (event.name == kTransitionEventName) out.emplace_back("transition");
            if (event.name == kOrchestratorEventName) {
                out.push_back(event.payload_json().at("worker_event").at("type").get<std::string>());
            }
        }
        return out;
    }
    // Returns the inner worker events, without their envelope, in emission order.
    std::vector<json> page_events(std::string const& type) const {
        std::vector<json> out;
        for (auto const& event : emitter.events_named(kOrchestratorEventName)) {
            auto worker_event = event.payload_json().at("worker_event");
            if (worker_event.at("type") == type) out.push_back(worker_event);
        }
        return out;
    }
    // Lists the models in the order the workers were built. A worker that was never given a task
    // adds nothing.
    std::vector<std::string> models_run() const {
        std::vector<std::string> out;
        for (auto const& worker : workers) {
            for (auto const& t : worker->tasks())
                out.push_back(t.routing.model_id);
        }
        return out;
    }

    tavro::test::LogCapture logs;
    ManualTimers timers{&clock};
    tavro::test::RecordingEmitter emitter;
    std::unique_ptr<AppHandle> run_app;
    WatchSender<bool> cancel_tx = make_watch(false).first;
    // Must stay below cancel_tx, because members are initialised in declaration order and this one
    // subscribes to it.
    WatchReceiver<bool> cancel_rx = cancel_tx.subscribe();
    UserCapabilities capabilities;
    SubTask task;
    std::future<Result<void>> run;
    std::vector<std::shared_ptr<ScriptedWorker>> workers;

private:
    // Guards m_scripts and the hook's additions to `workers`. Tests read `workers` without it,
    // after finish().
    std::mutex m_mutex;
    std::deque<Script> m_scripts;
};

TEST_F(SingleTaskRunTest, CompleteReachesThePageOnlyAfterItsRowExists) {
    std::vector<std::int64_t> rows_when_complete;
    auto subscription = emitter.listen(std::string(kOrchestratorEventName), [&](nlohmann::json const& payload) {
        if (payload.at("worker_event").at("type") != "complete") return;
        // Counted while the event is being delivered, so a 1 proves the row was written before the
        // page heard of it. A count taken after the run could not show the order.
        rows_when_complete.push_back(scalar<std::int64_t>("SELECT COUNT(*) FROM messages WHERE id = 'm1'"));
    });
    script({answers({content_event("Hel"), content_event("lo"), complete_event("ignored final")})});
    start();
    ASSERT_TRUE(finish());
    EXPECT_THAT(rows_when_complete, ElementsAre(1));
    EXPECT_THAT(page(), ElementsAre("transition", "content", "content", "complete"));
    // The streamed pieces "Hel" and "lo" make up the stored reply; the differing final text is not
    // used once content has been streamed.
    EXPECT_EQ(scalar<std::string>("SELECT content FROM messages WHERE id = 'm1'"), "Hello");
    EXPECT_EQ(scalar<std::string>("SELECT role FROM messages WHERE id = 'm1'"), "assistant");
}

// An error inside an attempt is held back until the worker ends, and a later completion replaces
// it. The single worker shows that even the retryable 502 started no second attempt.
TEST_F(SingleTaskRunTest, AnErrorFollowedByCompleteSucceedsAndTheErrorNeverReachesThePage) {
    script({answers({error_event("HTTP 503"), failure_event("HTTP 502", true), complete_event("done")})});
    start();
    ASSERT_TRUE(finish());
    EXPECT_THAT(page(), ElementsAre("transition", "complete"));
    EXPECT_EQ(workers.size(), 1U);
}

// The exception's own text stays out of the result and the page, which get a fixed message; the
// details go to one log line.
TEST_F(SingleTaskRunTest, AThrowingWorkerGivesOneNonRetryableInternalFailure) {
    script({ending({content_event("partial")}, ScriptedWorker::Ending::Throw, "bad")});
    start();
    auto const result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Internal error: worker task failed");
    auto const failures = page_events("failure");
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].at("message"), "Internal error: worker task failed");
    EXPECT_EQ(failures[0].at("retryable"), false);
    EXPECT_EQ(logs.lines_containing("[Orchestrator] Worker task panicked:").size(), 1U);
}

TEST_F(SingleTaskRunTest, TheCostOfAFailedAttemptIsCarriedIntoTheEventAndTheRow) {
    capabilities.selected_model = "openai/gpt-5.3";  // explicit: one same-model retry
    // The first attempt costs 0.25 and the second 0.5, so the event and the row must both show
    // 0.75. Reporting just the last attempt would lose money already spent.
    script({answers({failure_event("upstream said 503", true, 0.25)}), answers({complete_event("ok", 0.5)})});
    start();
    expect_wait(2s);
    ASSERT_TRUE(finish());
    auto const completes = page_events("complete");
    ASSERT_EQ(completes.size(), 1U);
    EXPECT_DOUBLE_EQ(completes[0].at("cost").get<double>(), 0.75);
    auto const metadata = json::parse(scalar<std::string>("SELECT metadata FROM messages WHERE id = 'm1'"));
    EXPECT_DOUBLE_EQ(metadata.at("cost").get<double>(), 0.75);
    EXPECT_EQ(metadata.at("model_id"), "openai/gpt-5.3");
    EXPECT_EQ(metadata.at("task_type"), "general_chat");
    EXPECT_EQ(metadata.at("duration"), 2'040);  // started 40 ms before, plus the 2 s wait
}

TEST_F(SingleTaskRunTest, ARefusedPaymentsBalanceReachesThePageWithTheFailure) {
    // Built by hand to fill the balance field. The amount travels as a string and must arrive
    // digit for digit.
    WorkerEvent refused = FailureEvent{"Gateway returned HTTP 402 Payment Required: insufficient balance", false,
                                       std::nullopt, "4560000"};
    script({answers({refused})});
    start();
    ASSERT_FALSE(finish());
    auto const failures = page_events("failure");
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].at("available_balance_atomic"), "4560000");
    EXPECT_EQ(failures[0].at("retryable"), false);
}

TEST_F(SingleTaskRunTest, AWorkerIgnoringCancelEndsFiveSecondsLaterWithOneWarn) {
    script({never_cancels({content_event("a"), ScriptedWorker::Pause{}})});
    start();
    // Two entries are the transition and the content "a", so the cancel arrives while the worker
    // is paused in mid-stream rather than before it began.
    wait_until([&] { return page().size() == 2; });
    cancel_tx.send(true);
    // This sleep is the grace period given to the worker. Once it runs out the run ends as a
    // normal cancel: success, and no failure on the page.
    expect_wait(5s);
    ASSERT_TRUE(finish());
    EXPECT_EQ(logs.lines_containing("cancel did not resolve within 5s; proceeding to abort").size(), 1U);
    EXPECT_EQ(workers.at(0)->cancel_calls(), 1U);
    EXPECT_TRUE(page_events("failure").empty());
}

TEST_F(SingleTaskRunTest, SixNetworkFailuresRetryFiveTimesWithDoublingWaitsThenFailOnce) {
    // One first attempt plus five retries. The waits add up to 62 virtual seconds, and the sixth
    // failure ends the run without another wait.
    std::vector<Script> six(6, answers({error_event(kNetworkError)}));
    script(six);
    start();
    for (auto wait : {2s, 4s, 8s, 16s, 32s})
        expect_wait(wait);
    auto const result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, kNetworkError);
    EXPECT_EQ(workers.size(), 6U);
    EXPECT_EQ(page_events("failure").size(), 1U);
    EXPECT_EQ(logs.lines_containing("Network error persists after 5 retries, giving up").size(), 1U);
}

// The error text outweighs the worker's own retryable flag: a refused connection is tried again
// after 2 s although the event says false.
TEST_F(SingleTaskRunTest, ANetworkFailureMarkedNotRetryableIsRetried) {
    script({answers({failure_event(kNetworkError, false)}), answers({complete_event("ok")})});
    start();
    expect_wait(2s);
    ASSERT_TRUE(finish());
    EXPECT_TRUE(page_events("failure").empty());
}

TEST_F(SingleTaskRunTest, TimeoutsOfAnExplicitOpusStepDownToFasterModelsThenRetryOnceAndGiveUp) {
    capabilities.selected_model = "anthropic/claude-opus-4.6";
    // The default list lacks this model, so it is added to make the explicit choice available.
    capabilities.available_models.push_back("anthropic/claude-opus-4.6");
    std::vector<Script> timeouts(4, answers({error_event("HTTP 408 Request Timeout")}));
    script(timeouts);
    start();
    // Two waits precede the steps down to a faster model and the third precedes the retry on the
    // last one. That retry keeps its model, so the page sees two reroutes for four attempts.
    for (auto wait : {2s, 2s, 2s})
        expect_wait(wait);
    ASSERT_FALSE(finish());
    EXPECT_THAT(models_run(), ElementsAre("anthropic/claude-opus-4.6", "anthropic/claude-sonnet-4.5",
                                          "anthropic/claude-haiku-4.5", "anthropic/claude-haiku-4.5"));
    EXPECT_THAT(page(), ElementsAre("transition", "reroute", "reroute", "failure"));
    EXPECT_EQ(logs.lines_containing("Transient error on explicitly-selected model anthropic/claude-haiku-4.5").size(),
              1U);
}

TEST_F(SingleTaskRunTest, AutomaticRoutingReroutesTwiceThenGivesUp) {
    std::vector<Script> busy(3, answers({error_event("HTTP 429 Too Many Requests")}));
    script(busy);
    start();
    // No timer is advanced, so this also shows that automatic reroutes do not back off; a sleeping
    // run would hang here.
    ASSERT_FALSE(finish());
    EXPECT_EQ(workers.size(), 3U);
    EXPECT_THAT(page(), ElementsAre("transition", "reroute", "reroute", "failure"));
    EXPECT_EQ(logs.lines_containing("Giving up after 2 reroute attempts").size(), 1U);
    auto const models = models_run();
    EXPECT_EQ(std::set<std::string>(models.begin(), models.end()).size(), 3U);  // three different models
}

TEST_F(SingleTaskRunTest, AContextOverflowFallbackKeepsBothReroutes) {
    // The overflow moves the run to a larger model after 1 s without using up one of the two
    // ordinary reroutes. The next two 429s take those, and the third ends the run: four workers
    // and three reroutes.
    script({answers({error_event("prompt is too long: 300000 tokens")}), answers({error_event("HTTP 429")}),
            answers({error_event("HTTP 429")}), answers({error_event("HTTP 429")})});
    start();
    expect_wait(1s);
    ASSERT_FALSE(finish());
    EXPECT_EQ(workers.size(), 4U);
    EXPECT_THAT(page(), ElementsAre("transition", "reroute", "reroute", "reroute", "failure"));
    // This model is not in the fixture's available list; the overflow fallback picks it all the
    // same.
    EXPECT_EQ(models_run().at(1), "google/gemini-3.1-pro-preview");
    EXPECT_EQ(page_events("reroute").at(0).at("reason"),
              "Switched to larger context model — conversation exceeded model limit");
}

TEST_F(SingleTaskRunTest, ACancelDuringABackOffEndsTheRunWithSuccess) {
    script({answers({error_event(kNetworkError)})});
    start();
    wait_until([&] { return timers.sleeper_count() > 0; });
    // The timers are not advanced, so it is the cancel itself that has to wake the sleeping run.
    cancel_tx.send(true);
    ASSERT_TRUE(finish());
    EXPECT_TRUE(page_events("failure").empty());
    EXPECT_EQ(workers.size(), 1U);
    EXPECT_EQ(logs.lines_containing("Cancellation received during network backoff for c1").size(), 1U);
}

TEST_F(SingleTaskRunTest, PendingApprovalsAtCompletionAreExpiredAnnouncedAndNoted) {
    auto gate = std::make_shared<ScriptedGate>();
    gate->settlements.push_back(CompletionSettlement{.expired_pending = 2, .denied = 0, .skipped = 0, .expired = 2});
    // Registered under the interface type rather than as ScriptedGate, and before start(), so that
    // the run finds it at completion.
    must(states.put<CompletionGate>(gate));
    script({answers({complete_event("All done.")})});
    start();
    ASSERT_TRUE(finish());
    auto const completes = page_events("complete");
    ASSERT_EQ(completes.size(), 1U);
    // The notice follows the final text after a blank line and names just the outcomes that
    // occurred: denied and skipped are zero and are left out.
    EXPECT_EQ(completes[0].at("final_content"),
              "All done.\n\n_This task finished with 2 actions that were not performed: 2 expired._");
    EXPECT_THAT(gate->announced, ElementsAre("c1"));
    EXPECT_EQ(logs.lines_containing("Task c1 reached completion with 2 approval(s) still pending").size(), 1U);
    // Nothing was streamed, so the stored reply carries the notice too.
    EXPECT_THAT(scalar<std::string>("SELECT content FROM messages WHERE id = 'm1'"), HasSubstr("2 expired._"));
}

TEST_F(SingleTaskRunTest, AFailingDatabaseLogsOneErrorAndCompleteStillArrives) {
    // A job that throws poisons the shared connection for good.
    try {
        (void)pool->with_connection([](database::Db&) -> Result<void> { throw std::runtime_error("x"); });
    } catch (...) {
    }
    // Without a poisoned connection the write would succeed and the test would prove nothing about
    // the failure path.
    ASSERT_TRUE(pool->poisoned());
    script({answers({content_event("hi"), complete_event("hi")})});
    start();
    ASSERT_TRUE(finish());
    EXPECT_THAT(page(), ElementsAre("transition", "content", "complete"));
    EXPECT_EQ(logs.lines_containing("Failed to persist completion message m1 for conversation c1").size(), 1U);
}

TEST_F(SingleTaskRunTest, APumpWhoseSignalIsGoneKeepsForwardingUntilTheWorkerEnds) {
    auto [events_in, events_out] = make_channel<WorkerEvent>(kSingleTaskEventCapacity);
    std::optional<WatchReceiver<bool>> orphan;
    {
        // The sender dies at the end of this block while its receiver lives on in `orphan`. A
        // signal that can no longer change must not be taken for a cancel.
        auto [gone, receiver] = make_watch(false);
        orphan = std::move(receiver);
    }
    auto pumped =
        boost::asio::co_spawn(runtime->executor(),
                              run_event_pump(*run_app, PumpContext{"c1", "m1", "model", "general_chat", 0.0, 0},
                                             *orphan, std::move(events_out)),
                              boost::asio::use_future);
    for (auto const& text : {"a", "b", "c"})
        ASSERT_TRUE(events_in.try_send(content_event(text)));
    // Waiting before the channel is closed shows that events are forwarded while it is open, not
    // merely drained at the end. There are three entries and no transition, as the pump runs
    // without execute_single_task.
    wait_until([&] { return page().size() == 3; });
    events_in = Sender<WorkerEvent>();  // the worker ends
    ASSERT_EQ(pumped.wait_for(20s), std::future_status::ready);
    auto const outcome = pumped.get();
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_FALSE(outcome.failure);
}

// The signal is already true when the run first looks at it, so it succeeds without a transition
// and without building a worker; the queued script stays unused.
TEST_F(SingleTaskRunTest, ACancelBeforeTheFirstAttemptSendsNothing) {
    cancel_tx.send(true);
    script({answers({complete_event("never")})});
    start();
    ASSERT_TRUE(finish());
    EXPECT_TRUE(page().empty());
    EXPECT_TRUE(workers.empty());
}

}  // namespace
}  // namespace tavro::orchestrator
