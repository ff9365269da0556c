#include "orchestrator/orchestrate.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/source_checkout.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "orchestrator/multi_task.hpp"
#include "orchestrator/rlm.hpp"
#include "orchestrator/services.hpp"
#include "orchestrator/single_task.hpp"
#include "orchestrator/vendor_run_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/scripted_worker.hpp"

namespace tavro::orchestrator {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using support::VendorStandIn;
using tavro::test::ScriptedWorker;
using testing::ElementsAre;
using testing::HasSubstr;
using ChatAnswer = VendorStandIn::ChatAnswer;
using Script = ScriptedWorker::Script;

// The text names c1, the conversation the helpers use by default, so it matches a refusal in that
// conversation alone.
constexpr char kOrchestrateInProgress[] =
    "A response is already in progress for conversation c1. Stop it or wait for it to finish before sending another "
    "message.";

// The defaults give a worker that plays its steps and ends in success. Tests of failing workers
// pass FailureText together with the text the run should receive.
Script orchestrate_script(std::vector<ScriptedWorker::Step> steps,
                          ScriptedWorker::Ending end = ScriptedWorker::Ending::Success, std::string failure = {}) {
    Script script;
    script.steps = std::move(steps);
    script.ending = end;
    script.failure_text = std::move(failure);
    return script;
}
WorkerEvent said(std::string text) { return ContentEvent{std::move(text)}; }
WorkerEvent finished(std::string text) {
    return CompleteEvent{std::move(text), std::nullopt, std::nullopt, std::nullopt};
}

// Counts what the end of a run purges, as the workers' bridge would.
class CountingToolResultPurge final : public ToolResultPurge {
public:
    boost::asio::awaitable<std::size_t> remove_for_conversation(std::string conversation_id) override {
        // Nothing is awaited while the lock is held, so it never spans a suspension. The answer is
        // the preset `pending` count, which the run puts in its log line.
        std::lock_guard lock(mutex);
        purged.push_back(conversation_id);
        co_return pending;
    }
    std::mutex mutex;
    std::size_t pending = 0;
    std::vector<std::string> purged;
};

// Puts scripted workers behind the real command path. `workers` keeps them in build order, so
// index 0 is the first worker any run received. Runs build workers away from the test's thread, so
// m_mutex guards both the list and the script queue; tests look at `workers` without the lock only
// after the run has ended.
class OrchestrateTest : public vendor_run::VendorRunTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the state registered next uses the app and client it
        // provides. The "[kept] " prefix marks text that went through this function, which sets it
        // apart from a worker's raw text.
        VendorRunTest::SetUp();
        tavro::test::must(app.handle().states().put(std::make_shared<OrchestratorState>(
            client, [](std::string_view text) { return "[kept] " + std::string(text); })));
        set_worker_constructor_for_testing([this](WorkerSetup const&, AppHandle&) -> Result<std::shared_ptr<Worker>> {
            std::lock_guard lock(m_mutex);
            // An empty queue gives a worker that finishes at once with "spare", so a test that
            // does not care about the answer needs no script. A queued nullopt means something
            // else, a constructor failure, which is why the default has to be a full script.
            std::optional<Script> next = orchestrate_script({finished("spare")});
            if (!m_scripts.empty()) {
                next = m_scripts.front();
                m_scripts.pop_front();
            }
            if (!next) return fail("worker `chat_model` is not available yet");
            // The id serves as a marker for the path where construction throws. The script has
            // already left the queue by now, so the next run gets the one after it.
            if (next->id == "throw on create") throw std::runtime_error("constructor blew up");
            auto worker = std::make_shared<ScriptedWorker>(std::move(*next));
            workers.push_back(worker);
            return std::shared_ptr<Worker>(worker);
        });
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), app.handle());
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    void TearDown() override {
        // The caller was built on the dispatcher, so it goes first. The constructor hook captures
        // this fixture and has to be cleared before the fixture is destroyed, or a later worker
        // would be built through a dangling pointer.
        caller.reset();
        dispatcher.reset();
        set_worker_constructor_for_testing(nullptr);
    }

    // nullopt: create_worker fails for that worker.
    void script(std::vector<std::optional<Script>> scripts) {
        // Scripts are appended, so a second call queues behind whatever has not been taken yet.
        std::lock_guard lock(m_mutex);
        for (auto& s : scripts)
            m_scripts.push_back(std::move(s));
    }
    // Waits until `count` workers were built (a transition goes out before its worker is made).
    void wait_for_workers(std::size_t count) {
        auto const deadline = std::chrono::steady_clock::now() + 20s;
        // Indexes start at zero: a count of 2 waits for index 1. The count has to be at least 1,
        // since 0 would wrap to the largest index and use up the whole 20 seconds.
        while (worker(count - 1) == nullptr) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "gave up waiting for " << count << " workers";
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    // Gives null while the worker at that index has not been built. The shared pointer is copied
    // under the lock, so the caller's worker stays valid when the vector grows.
    std::shared_ptr<ScriptedWorker> worker(std::size_t index) {
        std::lock_guard lock(m_mutex);
        return index < workers.size() ? workers[index] : nullptr;
    }
    static json capabilities(json extra = json::object()) {
        json caps{{"has_local_agent", false},
                  {"available_models", json::array({"anthropic/claude-sonnet-4.5"})},
                  {"available_tools", json::array()},
                  {"installed_skills", json::array()}};
        // update() replaces or adds top-level keys, so passing {"force_private_chat", true} adds
        // that flag and leaves the four defaults as they are.
        caps.update(extra);
        return caps;
    }
    // Returns a future so that a test can act while the run is still open. The assistant message
    // id is m1 for each run started here, and tests use it to find the stored answer.
    std::future<CommandAnswer> orchestrate(std::string prompt, json caps = capabilities(),
                                           std::string conversation = "c1") {
        return caller->start("orchestrate", json{{"conversationId", conversation},
                                                 {"assistantMessageId", "m1"},
                                                 {"prompt", std::move(prompt)},
                                                 {"history", json::array()},
                                                 {"capabilities", std::move(caps)},
                                                 {"images", json::array()}});
    }
    CommandAnswer cancel(std::string conversation = "c1") {
        return caller->call("cancel_orchestration", json{{"conversationId", conversation}});
    }
    static CommandAnswer finish(std::future<CommandAnswer>& answer) {
        // The wait is bounded, so a run that hangs becomes a recorded failure and does not block
        // the whole test program. get() uses up the future, so a run can be finished once.
        if (answer.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end";
            return {};
        }
        return answer.get();
    }
    template <class T>
    T scalar(std::string const& sql) {
        return tavro::test::must(pool_->with_connection([&](database::Db& db) { return db.query_one<T>(sql); }));
    }
    // "transition", or the worker event's type with ":{subtask}" when it carries one.
    std::vector<std::string> page() {
        // Entries keep the order in which the events were emitted, and other event names are left
        // out. A worker event adds its type alone, so events of two sub-tasks look the same in
        // this list.
        std::vector<std::string> out;
        for (auto const& event : app.events().events()) {
            if (event.name == kTransitionEventName) out.emplace_back("transition");
            if (event.name != kOrchestratorEventName) continue;
            auto const payload = event.payload_json();
            out.push_back(payload.at("worker_event").at("type").get<std::string>());
        }
        return out;
    }
    std::size_t page_event_count() { return app.events().events_named(kOrchestratorEventName).size(); }

    tavro::test::LogCapture logs;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
    std::vector<std::shared_ptr<ScriptedWorker>> workers;

private:
    std::mutex m_mutex;
    std::deque<std::optional<Script>> m_scripts;
};

TEST_F(OrchestrateTest, ASecondRequestDuringARunIsRefusedWithoutAnEventAndTheFirstGoesOn) {
    // The pause holds the run open after its first content event. With the worker waiting, no new
    // event can come from the first run while the second request is being refused, so comparing
    // event counts is reliable.
    script({orchestrate_script({said("one"), ScriptedWorker::Pause{}, finished("one")})});
    auto first = orchestrate("hello");
    // Seeing the content event proves that the first run has been admitted, so the next request
    // really meets a run in progress.
    ASSERT_TRUE(app.events().wait_for(std::string(kOrchestratorEventName), 1));
    std::size_t const before = app.events().events().size();
    auto second = orchestrate("hello again");
    auto refused = finish(second);
    EXPECT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(), kOrchestrateInProgress);
    EXPECT_EQ(app.events().events().size(), before);
    EXPECT_EQ(tavro::test::must(app.handle().states().get<OrchestratorState>())->active_conversation_ids(),
              std::set<std::string>{"c1"});

    worker(0)->resume();
    auto answered = finish(first);
    EXPECT_TRUE(answered.resolved()) << answered.json;
    EXPECT_EQ(answered.json, "null");
    // There is one transition for two requests, because the refused one never got as far as
    // choosing a worker.
    EXPECT_THAT(page(), ElementsAre("transition", "content", "complete"));
    EXPECT_EQ(scalar<std::string>("SELECT content FROM messages WHERE id = 'm1'"), "one");
    EXPECT_TRUE(tavro::test::must(app.handle().states().get<OrchestratorState>())->active_conversation_ids().empty());
}

TEST_F(OrchestrateTest, AFailedOrThrowingRunReleasesItsConversation) {
    // The three runs take these scripts in order: a constructor that fails, one that throws, and a
    // normal worker. If either of the first two left its conversation registered, the following
    // request would be refused as already in progress and the third run could not resolve.
    Script throwing;
    throwing.id = "throw on create";
    script({std::nullopt, throwing, orchestrate_script({finished("ok")})});
    auto failed = orchestrate("hello");
    auto answer = finish(failed);
    EXPECT_FALSE(answer.resolved());
    EXPECT_EQ(answer.value(), "worker `chat_model` is not available yet");
    auto thrown = orchestrate("hello");
    auto thrown_answer = finish(thrown);
    EXPECT_FALSE(thrown_answer.resolved());
    auto next = orchestrate("hello");
    auto next_answer = finish(next);
    EXPECT_TRUE(next_answer.resolved()) << next_answer.json;
}

TEST_F(OrchestrateTest, CancelWithoutARunWarnsASecondCancelOnlyLogsAtDebug) {
    EXPECT_EQ(cancel().json, "null");
    EXPECT_THAT(logs.lines(), testing::Contains("WARN [Orchestrator] No active session for conversation c1"));

    // A cancel before admission does not reach the run admitted afterwards. The worker never answers
    // its cancel, so the run keeps its entry until the 5 s limit passes on manual time.
    ManualTimers timers;
    // The services hold only the address of `timers`, a local variable, so the run has to be
    // finished before this test returns.
    tavro::test::must(
        app.handle().states().put(std::make_shared<OrchestratorServices>(OrchestratorServices{.timers = &timers})));
    Script stubborn = orchestrate_script({ScriptedWorker::Pause{}, finished("done")});
    stubborn.cancel_answer = ScriptedWorker::CancelAnswer::Never;
    script({stubborn});
    auto run = orchestrate("hello");
    ASSERT_TRUE(app.events().wait_for(std::string(kTransitionEventName), 1));
    // The transition alone does not prove that the worker exists, and the next line dereferences
    // it.
    wait_for_workers(1);
    EXPECT_EQ(worker(0)->cancel_calls(), 0U);

    // The first of these cancels signals the run. The second finds it already cancelling, so it
    // adds a debug line and does not call the worker again.
    EXPECT_EQ(cancel().json, "null");
    EXPECT_EQ(cancel().json, "null");
    auto const deadline = std::chrono::steady_clock::now() + 20s;
    // Manual time moves only through advance(), so the run must already be asleep on its limit. An
    // advance made before that would not count towards the wait, and the run would never end.
    while (timers.sleeper_count() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    timers.advance(kCancelWorkerLimit);
    auto answer = finish(run);
    EXPECT_EQ(answer.json, "null");
    EXPECT_EQ(logs.lines_containing("Sent cancel signal for conversation c1").size(), 1U);
    // The single line is the one from the cancel made before the run existed. Two would mean that
    // a later cancel had missed the active run.
    EXPECT_EQ(logs.lines_containing("No active session for conversation c1").size(), 1U);
    EXPECT_THAT(logs.lines(), testing::Contains("DEBUG [Orchestrator] Cancel re-requested for conversation c1 (already "
                                                "cancelling)"));
    EXPECT_EQ(worker(0)->cancel_calls(), 1U);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(OrchestrateTest, TheEndOfARunPurgesThePagesToolCallsOfItsConversation) {
    auto purge = std::make_shared<CountingToolResultPurge>();
    purge->pending = 2;
    // The explicit type argument registers the object under the interface, because the code that
    // ends a run cannot know the test's own class.
    tavro::test::must(app.handle().states().put<ToolResultPurge>(purge));
    script({orchestrate_script({finished("done")})});
    auto run = orchestrate("hello");
    EXPECT_EQ(finish(run).json, "null");
    // ElementsAre with one entry also proves that the purge ran exactly once.
    EXPECT_THAT(purge->purged, ElementsAre("c1"));
    EXPECT_THAT(logs.lines(),
                testing::Contains("INFO [Orchestrator] Purged 2 pending frontend tool call(s) for conversation c1"));
}

TEST_F(OrchestrateTest, OversizedPrivateChatGivesOneErrorStoresNothingAndAnswersNull) {
    // 680,000 bytes fit the default model; one more does not.
    std::uint64_t const limit = rlm::oversize_threshold(kDefaultOrchestrationModel);
    EXPECT_FALSE(rlm::needs_rlm(std::string(limit, 'a'), {}, {}, kDefaultOrchestrationModel));
    EXPECT_TRUE(rlm::needs_rlm(std::string(limit + 1, 'a'), {}, {}, kDefaultOrchestrationModel));
    EXPECT_EQ(limit, 680'000U);

    // At 680,001 bytes the prompt would normally go out in sections, but the private chat flag
    // rules that out. The command still resolves with null, because the error event is what tells
    // the page.
    auto run = orchestrate(std::string(limit + 1, 'a'), capabilities({{"force_private_chat", true}}));
    EXPECT_EQ(finish(run).json, "null");
    auto const events = app.events().events_named(kOrchestratorEventName);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload_json(),
              (json{{"conversation_id", "c1"},
                    {"worker_event", {{"type", "error"}, {"message", kPrivateChatTooLargeText}}}}));
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM messages"), 0);
    // The size is judged before any worker is built. The default "spare" worker would have shown
    // up here otherwise.
    EXPECT_TRUE(workers.empty());
}

TEST_F(OrchestrateTest, ASectionedRunIsStoredBeforeItsCompleteAndDoesNotBlockTheConversation) {
    // The queued answer serves the classification call and selects sequential sections. Chat calls
    // after it are held until the test releases them by index.
    vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::completion_body("sequential")));
    vendor->hold_chat_answers();
    // A million bytes are well over the 680,000 that fit the default model, so this prompt takes
    // the sectioned path.
    auto sectioned = orchestrate(std::string(1'000'000, 'd') + "\n\nWhat is it?");
    ASSERT_TRUE(vendor->wait_for_held_chats(1));

    script({orchestrate_script({finished("meanwhile")})});
    auto other = orchestrate("hello");
    // Both runs belong to c1. An ordinary run would have caused this request to be refused, while
    // the sectioned one, still waiting for its first section, lets it through.
    EXPECT_EQ(finish(other).json, "null");

    // Calls are sequential: each release lets the run send its next request, which the following
    // wait observes. The third answer, A3, becomes the stored message.
    vendor->release_held_chat(0, VendorStandIn::completion_body("A1"));
    ASSERT_TRUE(vendor->wait_for_held_chats(2));
    vendor->release_held_chat(1, VendorStandIn::completion_body("A2"));
    ASSERT_TRUE(vendor->wait_for_held_chats(3));
    vendor->release_held_chat(2, VendorStandIn::completion_body("A3"));
    EXPECT_EQ(finish(sectioned).json, "null");
    // Both runs were given the message id m1, so the content is part of the query to pick the
    // answer of the sectioned run.
    auto const row = scalar<std::string>("SELECT metadata FROM messages WHERE id = 'm1' AND content = 'A3'");
    EXPECT_TRUE(json::parse(row).contains("rlm_steps"));
    EXPECT_EQ(scalar<std::string>("SELECT model FROM messages WHERE content = 'A3'"), kDefaultOrchestrationModel);
}

TEST_F(OrchestrateTest, AFailedSectionReachesThePageWithTheFirstKibOfItsBody) {
    vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::completion_body("sequential")));
    // 1,023 bytes, then a two-byte character that would end past the cut.
    std::string const body = std::string(1023, 'b') + "\xC3\xA9" + std::string(10'000, 'z');
    vendor->queue_chat_answer(ChatAnswer::whole(502, body, "text/plain"));
    auto sectioned = orchestrate(std::string(1'000'000, 'd') + "\n\nWhat is it?");
    EXPECT_EQ(finish(sectioned).json, "null");
    std::optional<json> error;
    for (auto const& event : app.events().events_named(kOrchestratorEventName)) {
        auto const payload = event.payload_json();
        // The remaining worker events of the run are passed over, since this test is about the
        // error alone.
        if (payload.at("worker_event").at("type") == "error") error = payload.at("worker_event");
    }
    ASSERT_TRUE(error) << testing::PrintToString(page());
    // A cut at 1,024 bytes would keep the first byte of the two-byte character and lose the
    // second. The whole character is dropped instead, which leaves 1,023 bytes of valid UTF-8.
    EXPECT_EQ(error->at("message"), "RLM sub-call HTTP 502 Bad Gateway: " + std::string(1023, 'b'));
    // The run of z lies past the cut, so finding it in a log line would mean that the full body
    // had been logged.
    EXPECT_THAT(logs.lines(), testing::Each(testing::Not(testing::HasSubstr("zzz"))));
}

TEST_F(OrchestrateTest, ACancelDuringASectionedRunStartsNoFurtherCallAndStoresNothing) {
    vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::completion_body("sequential")));
    vendor->hold_chat_answers();
    auto sectioned = orchestrate(std::string(1'000'000, 'd') + "\n\nWhat is it?");
    ASSERT_TRUE(vendor->wait_for_held_chats(1));
    EXPECT_EQ(cancel().json, "null");
    EXPECT_THAT(logs.lines(), testing::Contains("INFO [Orchestrator] Sent cancel signal for conversation c1"));
    // The run ends while the vendor still holds the first section's answer, so a cancel does not
    // wait for the call in flight. The answer is released only afterwards and must change nothing.
    EXPECT_EQ(finish(sectioned).json, "null");
    vendor->release_held_chat(0, VendorStandIn::completion_body("A1"));
    EXPECT_EQ(vendor->chat_requests().size(), 2U);  // the classification and the first section
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM messages"), 0);
    // A cancelled run ends quietly for the page, with neither a result nor an error.
    EXPECT_THAT(page(), testing::Not(testing::Contains("complete")));
    EXPECT_THAT(page(), testing::Not(testing::Contains("error")));
}

// ---- Plans ----

class PlanTest : public OrchestrateTest {
protected:
    static SubTask subtask(std::string id, std::vector<std::string> depends_on = {}) {
        SubTask task;
        task.id = std::move(id);
        // The prompt is built from task.id because `id` has been moved from. For "a" it becomes
        // "do a".
        task.prompt = "do " + task.id;
        task.classification.task_type = "general_chat";
        task.depends_on = std::move(depends_on);
        return task;
    }
    // Calls the plan runner directly, without the command that would split a prompt and create
    // ids. The test therefore chooses the ids and dependencies itself, and cancels through
    // cancel_tx instead of the cancel command.
    void start_plan(std::vector<SubTask> subtasks) {
        UserCapabilities caps;
        caps.available_models = {"anthropic/claude-sonnet-4.5"};
        plan = start(execute_multi_task(std::move(subtasks), app.handle(), "c1", "the whole prompt", {}, caps, {},
                                        cancel_rx, "m1", 1'000,
                                        [](std::string_view text) { return "[kept] " + std::string(text); }));
    }
    Result<void> finish_plan() {
        if (plan.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the plan did not end";
            // A plan that hangs is told to stop, so it gets a chance to end before the fixture
            // members it uses are destroyed.
            cancel_tx.send(true);
            return fail("hung");
        }
        return plan.get();
    }
    // There is no WHERE clause, so this relies on the test having stored a single plan.
    std::string plan_status() { return scalar<std::string>("SELECT status FROM orchestration_plans"); }
    std::map<std::string, std::string> row_statuses() {
        auto rows = tavro::test::must(pool_->with_connection([](database::Db& db) {
            return db.query_all<std::tuple<std::string, std::string>>("SELECT id, status FROM plan_subtasks");
        }));
        // A map orders the rows by id, so tests can compare the whole set without depending on the
        // order the database returns.
        std::map<std::string, std::string> out;
        for (auto& [id, status] : rows)
            out[id] = status;
        return out;
    }
    // The history the worker of `index` was given: its last entry's content.
    std::string last_history_entry(std::size_t index) {
        // The index follows build order across the whole plan, and the worker must already exist.
        // An empty string means that it was given no task or no history.
        auto tasks = worker(index)->tasks();
        if (tasks.empty() || tasks[0].history.empty()) return "";
        return tasks[0].history.back().at("content").get<std::string>();
    }

    WatchSender<bool> cancel_tx = make_watch(false).first;
    // Subscribes to cancel_tx, so it has to be declared after it: members are initialised in order
    // of declaration.
    WatchReceiver<bool> cancel_rx = cancel_tx.subscribe();
    std::future<Result<void>> plan;
};

TEST_F(PlanTest, TwoIndependentSubtasksAnnounceBothBeforeEitherResultAndStoreTwoMessages) {
    // Both workers pause before their first event, so any worker event seen before they are
    // resumed would come from the plan itself.
    script({orchestrate_script({ScriptedWorker::Pause{}, said("first"), finished("first")}),
            orchestrate_script({ScriptedWorker::Pause{}, said("second"), finished("second")})});
    // The command splits this prompt into two sub-tasks without a dependency, so they share one
    // layer and run side by side.
    auto run = orchestrate("Find the bug and fix the tests");
    ASSERT_TRUE(app.events().wait_for(std::string(kTransitionEventName), 2));
    wait_for_workers(2);
    EXPECT_EQ(page_event_count(), 0U);
    // Resumed in the reverse of build order, so the second sub-task may finish first. The checks
    // below must hold either way.
    worker(1)->resume();
    worker(0)->resume();
    EXPECT_EQ(finish(run).json, "null");
    auto const view = page();
    EXPECT_EQ(view[0], "transition");
    EXPECT_EQ(view[1], "transition");
    auto ids = tavro::test::must(pool_->with_connection(
        [](database::Db& db) { return db.query_all<std::string>("SELECT id FROM messages ORDER BY content"); }));
    auto subtask_ids = tavro::test::must(pool_->with_connection(
        [](database::Db& db) { return db.query_all<std::string>("SELECT id FROM plan_subtasks ORDER BY prompt"); }));
    ASSERT_EQ(ids.size(), 2U);
    ASSERT_EQ(subtask_ids.size(), 2U);
    // Messages are sorted by content and sub-tasks by prompt, so the two lists need not line up.
    // Each message id only has to be m1, a colon and one of the two sub-task ids, and the
    // inequality below rules out both using the same one.
    for (auto const& id : ids)
        EXPECT_TRUE(id == "m1:" + subtask_ids[0] || id == "m1:" + subtask_ids[1]) << id;
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(plan_status(), "completed");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM plan_subtasks WHERE completed_at IS NOT NULL"), 2);
    for (auto const& event : app.events().events_named(kOrchestratorEventName))
        EXPECT_TRUE(event.payload_json().contains("subtask_id"));
}

TEST_F(PlanTest, AFailedSubtaskWithTextStillPassesItToItsDependant) {
    // The first worker emits text and then fails. That text is still worth passing on, so b runs
    // and finds it, marked as kept, at the end of its history.
    script({orchestrate_script({said("partial work")}, ScriptedWorker::Ending::FailureText, "upstream broke"),
            orchestrate_script({finished("done")})});
    start_plan({subtask("a"), subtask("b", {"a"})});
    EXPECT_TRUE(finish_plan());
    EXPECT_THAT(last_history_entry(1), HasSubstr("[kept] partial work"));
    // One sub-task failed and one completed, which makes the plan partial. The call itself still
    // succeeds, since a failed sub-task is an outcome of the plan and not an error of the runner.
    EXPECT_EQ(plan_status(), "partial");
    EXPECT_EQ(row_statuses(), (std::map<std::string, std::string>{{"a", "failed"}, {"b", "completed"}}));
    EXPECT_EQ(scalar<std::string>("SELECT depends_on FROM plan_subtasks WHERE id = 'b'"), R"(["a"])");
    // A sub-task without dependencies stores NULL and not an empty JSON array.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM plan_subtasks WHERE id = 'a' AND depends_on IS NULL"), 1);
}

TEST_F(PlanTest, APaymentFailureFinishesItsLayerAndStopsThePlan) {
    script({orchestrate_script({}, ScriptedWorker::Ending::FailureText, "HTTP 402 Payment Required"),
            orchestrate_script({finished("ok")})});
    // The layers are a with a2, then b, then c. The 402 comes from a, yet a2 is allowed to
    // complete, and b and c never get a worker, which is why two were built.
    start_plan({subtask("a"), subtask("a2"), subtask("b", {"a"}), subtask("c", {"b"})});
    EXPECT_TRUE(finish_plan());
    EXPECT_EQ(workers.size(), 2U);
    EXPECT_EQ(plan_status(), "partial");
    // c is cancelled although it depends only on b: the stop covers all remaining layers, not just
    // the direct dependants.
    EXPECT_EQ(row_statuses(), (std::map<std::string, std::string>{
                                  {"a", "failed"}, {"a2", "completed"}, {"b", "cancelled"}, {"c", "cancelled"}}));
}

// The refused sub-task's failure reaches the page with the balance the gateway gave, tagged with that
// sub-task, and the plan stops there: the wallet hears of it as from a single turn.
TEST_F(PlanTest, ARefusedPaymentsBalanceReachesThePageWithTheSubtasksFailure) {
    std::string const refusal = "Gateway returned HTTP 402 Payment Required: insufficient balance";
    // The last field is the balance, kept as a string of digits so that it reaches the page
    // unchanged.
    WorkerEvent refused = FailureEvent{refusal, false, std::nullopt, "4560000"};
    script({orchestrate_script({refused}, ScriptedWorker::Ending::FailureText, refusal),
            orchestrate_script({finished("ok")})});
    start_plan({subtask("a"), subtask("b", {"a"})});
    EXPECT_TRUE(finish_plan());
    EXPECT_EQ(workers.size(), 1U);
    std::vector<json> failures;
    for (auto const& event : app.events().events_named(kOrchestratorEventName)) {
        auto const payload = event.payload_json();
        if (payload.at("worker_event").at("type") == "failure") failures.push_back(payload);
    }
    // The worker both emits the failure and ends with the same text, but the page must receive a
    // single failure event.
    ASSERT_EQ(failures.size(), 1U);
    EXPECT_EQ(failures[0].at("subtask_id"), "a");
    EXPECT_EQ(failures[0].at("worker_event").at("available_balance_atomic"), "4560000");
    EXPECT_EQ(failures[0].at("worker_event").at("message"), refusal);
    EXPECT_EQ(row_statuses(), (std::map<std::string, std::string>{{"a", "failed"}, {"b", "cancelled"}}));
}

TEST_F(PlanTest, ThreeFailedLayersInARowStopThePlan) {
    auto const failing = orchestrate_script({}, ScriptedWorker::Ending::FailureText, "no");
    script({failing, failing, failing});
    // Each sub-task depends on the one before, so each forms a layer of its own. A failure without
    // text does not stop its dependant: b and c still run and fail, and the third failure in a row
    // ends the plan before d gets a worker.
    start_plan({subtask("a"), subtask("b", {"a"}), subtask("c", {"b"}), subtask("d", {"c"})});
    EXPECT_TRUE(finish_plan());
    EXPECT_EQ(workers.size(), 3U);
    EXPECT_THAT(logs.lines(), testing::Contains("ERROR [Orchestrator] 3 consecutive layer failures, aborting plan"));
    // With no completed sub-task the plan is failed, where a mixed result would have been partial.
    EXPECT_EQ(plan_status(), "failed");
    EXPECT_EQ(row_statuses().at("d"), "cancelled");
}

TEST_F(PlanTest, ACycleRunsNothingAndEndsFailedWithEveryRowCancelled) {
    // Each sub-task waits for the other, so no first layer can be formed. The plan and its rows
    // are stored all the same, and the call succeeds with the outcome kept in the statuses.
    start_plan({subtask("a", {"b"}), subtask("b", {"a"})});
    EXPECT_TRUE(finish_plan());
    EXPECT_TRUE(workers.empty());
    EXPECT_EQ(plan_status(), "failed");
    EXPECT_EQ(row_statuses(), (std::map<std::string, std::string>{{"a", "cancelled"}, {"b", "cancelled"}}));
}

TEST_F(PlanTest, AWorkerThatCannotBeBuiltCancelsItsLayerAndFailsTheCall) {
    // The scripts go to a, b and c in that order. The worker of b is built and waits at its pause
    // when building the one for c fails, so b has to be cancelled for the layer to end.
    script({orchestrate_script({finished("ok")}), orchestrate_script({ScriptedWorker::Pause{}, finished("x")}),
            std::nullopt});
    start_plan({subtask("a"), subtask("b", {"a"}), subtask("c", {"a"})});
    auto const outcome = finish_plan();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "worker `chat_model` is not available yet");
    EXPECT_EQ(worker(1)->cancel_calls(), 1U);
    // The completed a does not make this plan partial, because the call itself failed.
    EXPECT_EQ(plan_status(), "failed");
    EXPECT_EQ(row_statuses(),
              (std::map<std::string, std::string>{{"a", "completed"}, {"b", "cancelled"}, {"c", "cancelled"}}));
}

TEST_F(PlanTest, ACancelMidLayerRecordsNoStatusForThatLayerAndEndsCancelled) {
    script({orchestrate_script({finished("ok")}), orchestrate_script({ScriptedWorker::Pause{}, finished("x")}),
            orchestrate_script({ScriptedWorker::Pause{}, finished("y")})});
    start_plan({subtask("a"), subtask("b", {"a"}), subtask("c", {"a"})});
    ASSERT_TRUE(app.events().wait_for(std::string(kTransitionEventName), 3));
    // Three transitions do not yet mean three workers. A cancel sent before the last one was built
    // would leave worker(2) null for the checks below.
    wait_for_workers(3);
    cancel_tx.send(true);
    EXPECT_TRUE(finish_plan());
    EXPECT_EQ(worker(1)->cancel_calls(), 1U);
    EXPECT_EQ(worker(2)->cancel_calls(), 1U);
    EXPECT_EQ(plan_status(), "cancelled");
    // The finished first layer keeps its status, while b and c, cut off at their pauses, end as
    // cancelled and not as failed.
    EXPECT_EQ(row_statuses(),
              (std::map<std::string, std::string>{{"a", "completed"}, {"b", "cancelled"}, {"c", "cancelled"}}));
}

// ---- The wire the page reads ----

// The page's tests read the same file (frontend/src/chat): a changed wire fails here until the file
// is written again (TAVRO_UPDATE_FIXTURES=1), and then there until the page follows.
std::filesystem::path const kOrchestrationEventFixture =
    tavro::source_checkout_dir() / "tests" / "support" / "orchestration_events.json";

nlohmann::ordered_json orchestration_wire_events(std::vector<tavro::test::RecordedEvent> const& events) {
    auto out = nlohmann::ordered_json::array();
    for (auto const& event : events) {
        if (event.name != kOrchestratorEventName && event.name != kTransitionEventName) continue;
        // The payload is parsed into ordered_json to keep the key order that was sent. Plain json
        // would sort the keys, and a changed order on the wire would go unnoticed in the text
        // comparison.
        out.push_back({{"event", event.name}, {"payload", nlohmann::ordered_json::parse(event.payload)}});
    }
    return out;
}

TEST_F(PlanTest, TheRecordedEventsOfATurnAndAPlanMatchThePagesFixture) {
    script({orchestrate_script(
        {said("Looking."), WorkerEvent{ToolCallEvent{"call-1", "read_file", R"({"path":"a.txt"})", "Read a.txt"}},
         WorkerEvent{ToolResultEvent{"call-1", "hello", false}}, finished("Looking. It says hello.")})});
    auto turn = orchestrate("hello");
    ASSERT_EQ(finish(turn).json, "null");
    // The turn's events are copied out before the recorder is cleared, so the plan's list below
    // starts empty and holds no event of the turn.
    auto const turn_events = orchestration_wire_events(app.events().events());
    app.events().clear();

    script({orchestrate_script({said("A done"), finished("A done")}),
            orchestrate_script({said("B done"), finished("B done")})});
    // Fixed ids and the dependency of sub-b on sub-a make the output repeatable. Independent
    // sub-tasks could interleave their events differently from run to run.
    start_plan({subtask("sub-a"), subtask("sub-b", {"sub-a"})});
    ASSERT_TRUE(finish_plan());
    nlohmann::ordered_json const produced{{"turn", turn_events},
                                          {"plan", orchestration_wire_events(app.events().events())}};

    std::string const text = produced.dump(2) + "\n";
    if (std::getenv("TAVRO_UPDATE_FIXTURES") != nullptr) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before it is opened for reading. In this mode the comparison reads back what
        // was just written.
        std::ofstream(kOrchestrationEventFixture, std::ios::binary) << text;
    }
    // Binary mode on both sides prevents newline translation, so the comparison is byte for byte
    // on any platform.
    std::ifstream in(kOrchestrationEventFixture, std::ios::binary);
    ASSERT_TRUE(in) << kOrchestrationEventFixture;
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::string const stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, text) << "the wire changed: write the fixture again with TAVRO_UPDATE_FIXTURES=1 and bring the "
                               "page's reader along";
}

}  // namespace
}  // namespace tavro::orchestrator
