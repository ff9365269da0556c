// Page tool calls end to end on a real run-time: the worker's side waits on injected timers, the
// page answers through the real `submit_tool_result` command, reloads go through the page-load task.
#include "workers/tool_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "database/tool_results.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"
#include "workers/frontend_tool.hpp"

namespace tavro::chat_model_worker {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::must;

// Compared for exact equality, so any change to the worker's timeout wording, even in punctuation,
// must be repeated here.
constexpr std::string_view kTimedOut =
    "Tool execution was interrupted: no result returned before the wait elapsed (the app view may have reloaded). "
    "The action did not complete; ask again to retry.";

// Bounds a hung test only; the conditions it waits for are reached without any time passing.
template <class Predicate>
bool eventually(Predicate predicate) {
    // Up to 10,000 checks with a sleep of at least 1 ms between them give a condition ten seconds
    // or more before the helper gives up.
    for (int spins = 0; spins < 10'000; ++spins) {
        if (predicate()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last check, because the condition may have become true during the final sleep.
    return predicate();
}

// Joins both ends of a tool call around one bridge. The worker's side gets it through services,
// while the page's commands and the page-load task reach it through app and states. Members
// initialise in declaration order, so home must precede paths, paths must precede stores, and the
// objects app points to must precede the dispatcher that uses it.
class ToolBridgeTest : public testing::Test {
protected:
    void SetUp() override {
        auto path = must(database::get_db_path(paths.data_dir()));
        database::DbOpenOptions options;
        options.path = path;
        pool = std::shared_ptr<database::DbPool>(must(database::DbPool::open(options)));
        // Three owners cover the profile cases: c1 and c2 belong to different profiles, and
        // c-unowned is inserted without one.
        must(pool->with_connection([](database::Db& db) -> Result<void> {
            database::test::insert_conversation(db, "c1", "profile-a");
            database::test::insert_conversation(db, "c2", "profile-b");
            database::test::insert_conversation(db, "c-unowned");
            return {};
        }));
        must(states.put(pool));
        must(states.put(bridge));
        // The registry is looked up by type, so the same object is stored again under its base
        // type. The cast shares ownership with bridge, so both entries see the same pending calls.
        must(states.put(std::static_pointer_cast<database::PendingToolCalls>(bridge)));
        services.bridge = bridge.get();
        services.events = &events;
        services.pool = pool.get();
        services.blocking = runtime->blocking_executor();
        services.timers = &timers;
        services.unresolved_approvals =
            [this](std::string conversation) -> boost::asio::awaitable<Result<std::uint64_t>> {
            // Recorded before the answer is chosen, so a failed lookup still shows up in
            // asked_for.
            asked_for.push_back(conversation);
            if (unresolved_answers.empty()) co_return fail(ErrorKind::Unavailable, "no store");
            auto const next = unresolved_answers.front();
            unresolved_answers.erase(unresolved_answers.begin());
            co_return next;
        };
    }

    // Runs the worker's side on the run-time and returns at once; the future becomes ready when
    // the call is answered, cancelled, failed or timed out. The 480s wait is measured by the
    // manual timers, so it passes only when a test advances them.
    std::future<ToolExecutionResult> start_call(std::string conversation, std::string id, std::string name = "search",
                                                std::string arguments = R"({"q":"x"})") {
        return boost::asio::co_spawn(
            runtime->executor(),
            execute_frontend_tool_with_timeout(services, std::move(conversation), std::move(id), std::move(name),
                                               std::move(arguments), 480s),
            boost::asio::use_future);
    }
    // The page's answer, through the dispatcher as the page sends it.
    void page_answers(std::string const& id, std::string const& content, bool is_error = false) {
        auto answer =
            caller.call("submit_tool_result", json{{"toolCallId", id}, {"content", content}, {"isError", is_error}});
        // A failed ASSERT leaves only this helper, not the test that called it. The command is
        // expected to resolve with null even when no call is waiting for the id.
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.json, "null");
    }
    // Waits for an exact number of sleeping calls. Tests need this before advancing the timers,
    // because a call started on the run-time may not have begun its sleep yet.
    bool waiting(std::size_t sleepers) {
        return eventually([&] { return timers.sleeper_count() == sleepers; });
    }

    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    StateRegistry states;
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{2, 2}));
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<ToolResultBridge> bridge = std::make_shared<ToolResultBridge>();
    ManualTimers timers;
    std::vector<std::uint64_t> unresolved_answers;
    std::vector<std::string> asked_for;
    FrontendToolServices services;
};

TEST_F(ToolBridgeTest, PageAnswerThroughTheCommandIsReturned) {
    auto call = start_call("c1", "t-1", "search", R"({"q":"weather"})");
    auto request = events.wait_for(std::string(kToolRequestEvent));
    ASSERT_TRUE(request);
    // Compared as text, which also fixes that arguments travels as a JSON string with escaped
    // quotes, not as a nested object.
    EXPECT_EQ(request->payload,
              R"({"arguments":"{\"q\":\"weather\"}","conversation_id":"c1","name":"search","profile_id":"profile-a",)"
              R"("tool_call_id":"t-1"})");
    ASSERT_TRUE(waiting(1));
    page_answers("t-1", "sunny", true);
    EXPECT_EQ(call.get(), (ToolExecutionResult{"sunny", true}));
}

TEST_F(ToolBridgeTest, UnownedConversationSendsNullProfile) {
    auto call = start_call("c-unowned", "t-1");
    auto request = events.wait_for(std::string(kToolRequestEvent));
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->payload_json()["profile_id"].is_null());
    // No wait for a sleeper here: the answer may follow the event at once, which requires the call
    // to be registered before the event is emitted.
    page_answers("t-1", "done");
    EXPECT_EQ(call.get().content, "done");
}

TEST_F(ToolBridgeTest, NoAnswerAndNoOpenApprovalTimesOutAndALateAnswerOnlyLogs) {
    test::LogCapture logs;
    auto call = start_call("c1", "t-1");
    ASSERT_TRUE(waiting(1));
    // One second short of 480s leaves the call pending; the next advance reaches the limit exactly
    // and ends it.
    timers.advance(479s);
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
    timers.advance(1s);
    EXPECT_EQ(call.get(), (ToolExecutionResult{std::string(kTimedOut), true}));
    // unresolved_answers is empty here, so the lookup was made once and failed, and that failure
    // ended the wait instead of renewing it.
    EXPECT_EQ(asked_for, std::vector<std::string>{"c1"});
    page_answers("t-1", "late");
    EXPECT_EQ(logs.lines_containing("No pending request for tool_call_id: t-1").size(), 2u);
}

TEST_F(ToolBridgeTest, OpenApprovalRenewsTheWaitAndALaterAnswerIsReturned) {
    unresolved_answers = {1, 2};
    auto call = start_call("c1", "t-1");
    // Any count above zero buys another full wait. Round 0 takes the 1 and round 1 takes the 2, so
    // 960s pass in total and the call is in its third wait when the page answers.
    for (int renewal = 0; renewal < 2; ++renewal) {
        ASSERT_TRUE(waiting(1));
        timers.advance(480s);
        // The lookup runs on another thread after the advance, so it is polled for; this ties each
        // advance to exactly one lookup.
        ASSERT_TRUE(eventually([&] { return asked_for.size() == static_cast<std::size_t>(renewal + 1); }));
    }
    ASSERT_TRUE(waiting(1));
    page_answers("t-1", "approved and done");
    EXPECT_EQ(call.get(), (ToolExecutionResult{"approved and done", false}));
}

TEST_F(ToolBridgeTest, ApprovalCountOfZeroEndsTheWait) {
    // A lookup that succeeds with zero, as distinct from one that fails, must also end the wait.
    unresolved_answers = {0};
    auto call = start_call("c1", "t-1");
    ASSERT_TRUE(waiting(1));
    timers.advance(480s);
    EXPECT_EQ(call.get().content, kTimedOut);
}

TEST_F(ToolBridgeTest, SecondRegistrationCancelsTheFirstWaiter) {
    auto first = start_call("c1", "call_0");
    ASSERT_TRUE(waiting(1));
    // The same id from another conversation replaces the first entry, so pending calls are keyed
    // by tool call id alone.
    auto second = start_call("c2", "call_0");
    EXPECT_EQ(first.get(), (ToolExecutionResult{"Tool execution was cancelled", true}));
    ASSERT_TRUE(events.wait_for(std::string(kToolRequestEvent), 2));
    // Exactly one sleeper shows that the cancelled call has left its timer and only the second is
    // waiting.
    ASSERT_TRUE(waiting(1));
    page_answers("call_0", "second's");
    EXPECT_EQ(second.get().content, "second's");
}

TEST_F(ToolBridgeTest, PageLoadAnswersEveryWaiterWithTheReloadText) {
    test::LogCapture logs;
    auto a = start_call("c1", "t-1");
    auto b = start_call("c1", "t-2");
    auto c = start_call("c2", "t-3");
    // All three calls must be registered before the drain, or a late one would miss it and hang in
    // get().
    ASSERT_TRUE(waiting(3));
    boost::asio::co_spawn(runtime->executor(), run_main_view_load_started(app), boost::asio::use_future).get();
    for (auto* call : {&a, &b, &c})
        EXPECT_EQ(call->get(), (ToolExecutionResult{std::string(kReloadInterruptedText), true}));
    EXPECT_EQ(logs.lines_containing("Drained 3 pending frontend tool call(s) on main view reload").size(), 1u);
    boost::asio::co_spawn(runtime->executor(), run_main_view_load_started(app), boost::asio::use_future).get();
    // Still one line in total: the first load wrote it, and the second found nothing to drain.
    EXPECT_EQ(logs.lines_containing("on main view reload").size(), 1u) << "an empty bridge logs nothing";
}

TEST_F(ToolBridgeTest, PurgeSparesOtherConversations) {
    auto mine = start_call("c1", "t-1");
    auto other = start_call("c2", "t-2");
    ASSERT_TRUE(waiting(2));
    auto removed =
        boost::asio::co_spawn(runtime->executor(), bridge->remove_for_conversation("c1"), boost::asio::use_future)
            .get();
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(mine.get().content, "Tool execution was cancelled");
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
    page_answers("t-2", "kept");
    EXPECT_EQ(other.get().content, "kept");
}

TEST_F(ToolBridgeTest, EmitFailureIsTheToolsError) {
    events.fail_window_delivery(Error{"no window", ErrorKind::Unavailable, std::nullopt});
    auto call = start_call("c1", "t-1");
    EXPECT_EQ(call.get(), (ToolExecutionResult{"Failed to request tool execution: no window", true}));
    // The failed emit must also withdraw the registration, otherwise the id would stay pending
    // with nobody waiting on it.
    auto pending =
        boost::asio::co_spawn(runtime->executor(), bridge->has_pending_call("t-1", "c1"), boost::asio::use_future)
            .get();
    EXPECT_FALSE(pending);
}

TEST_F(ToolBridgeTest, PendingCallLetsThePageCaptureForANonActiveOwner) {
    auto call = start_call("c2", "t-9");
    ASSERT_TRUE(waiting(1));
    auto captured = caller.call("capture_tool_result",
                                json{{"conversationId", "c2"}, {"toolCallId", "t-9"}, {"content", "big output"}});
    EXPECT_TRUE(captured.resolved()) << captured.json;
    // The same id under c1 is refused, so the pending check matches id and conversation together.
    auto other = caller.call("capture_tool_result",
                             json{{"conversationId", "c1"}, {"toolCallId", "t-9"}, {"content", "big output"}});
    EXPECT_FALSE(other.resolved()) << "the call is pending for another conversation";
    // Capturing output does not complete the call; it stays pending until submit_tool_result
    // arrives.
    page_answers("t-9", "ok");
    EXPECT_EQ(call.get().content, "ok");
}

TEST(ToolBridgeStartup, StartUpRegistersOneBridgeUnderBothNames) {
    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    ListenerOnlyEmitter events;
    // The run-time outlives the shared state, whose HTTP clients hold timers of its context.
    auto runtime = must(Runtime::start(RuntimeOptions{1, 1}));
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    must(register_startup_state(app));
    auto bridge = must(states.get<ToolResultBridge>());
    auto pending = must(states.get<database::PendingToolCalls>());
    // The upcast comes first because a base subobject may sit at a different address; equal
    // pointers then prove that both entries are one object, as SetUp arranges by hand.
    EXPECT_EQ(static_cast<database::PendingToolCalls*>(bridge), pending);
}

}  // namespace
}  // namespace tavro::chat_model_worker
