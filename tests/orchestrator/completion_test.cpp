/*
 * Checks what happens when a task ends: the notice about actions not performed, the message record
 * to be stored, the failure event, and the guard that settles open approvals first. The notice,
 * record and failure tests call plain functions with fixed values. The guard tests run coroutines
 * on a real runtime, with a gate found through the state registry. That gate notes the kind of
 * thread it was called on, which lets the tests prove that settling and announcing stay off the
 * worker threads.
 */
#include "orchestrator/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <string>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_handle.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"

namespace tavro::orchestrator {
namespace {

using tavro::test::must;

using nlohmann::json;

struct NoticeCase {
    CompletionSettlement settlement;
    // Empty means that no notice is expected at all, which differs from an empty text.
    std::optional<std::string> notice;
};

TEST(CompletionNoticeTest, NamesTheNonZeroCountsInOrder) {
    // The total is the sum of denied, skipped and expired, so 1 + 0 + 2 gives "3 actions that
    // were", and 1 alone gives "1 action that was". Zero counts are left out of the list.
    // `expired_pending` adds nothing: with 3 of those and no other count there is no notice.
    NoticeCase const cases[] = {
        {{.expired_pending = 3}, std::nullopt},
        {{.denied = 1}, "\n\n_This task finished with 1 action that was not performed: 1 denied._"},
        {{.skipped = 2}, "\n\n_This task finished with 2 actions that were not performed: 2 skipped._"},
        {{.denied = 1, .skipped = 0, .expired = 2},
         "\n\n_This task finished with 3 actions that were not performed: 1 denied, 2 expired._"},
        {{.denied = 1, .skipped = 1, .expired = 1},
         "\n\n_This task finished with 3 actions that were not performed: 1 denied, 1 skipped, 1 expired._"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(gate::completion_notice(c.settlement), c.notice);
    }
}

// The second field of the event stays empty; the record tests vary just the text, the cost and the
// steps.
CompleteEvent notice_complete(std::string final_content, std::optional<double> cost = std::nullopt,
                              std::optional<std::string> rlm_steps = std::nullopt) {
    return CompleteEvent{std::move(final_content), std::nullopt, cost, std::move(rlm_steps)};
}

TEST(CompletionRecordTest, StreamedTextWinsUnlessBlank) {
    struct Case {
        std::string streamed;
        std::string final_content;
        // Empty when both texts are blank, in which case no record may be made.
        std::optional<std::string> stored;
    };
    // Whitespace alone counts as blank, so " \n\t" gives way to the final text. In the first row
    // the streamed text wins, and the notice at the end of the final text is not stored with it.
    Case const cases[] = {
        {"streamed", "final\n\n_notice_", "streamed"},
        {"", "final\n\n_notice_", "final\n\n_notice_"},
        {" \n\t", "final", "final"},
        {" \n", "", std::nullopt},
        {"", "  ", std::nullopt},
        {"  padded  ", "", "  padded  "},  // stored untrimmed
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.streamed + "|" + c.final_content);
        auto record = completion_message_record("c1", "m1", c.streamed, notice_complete(c.final_content), "mod", "chat",
                                                100, 200, std::nullopt);
        // Must stop the test on a mismatch, because the comparison below reads `c.stored` whenever
        // there is a record.
        ASSERT_EQ(record.has_value(), c.stored.has_value());
        if (record) {
            EXPECT_EQ(record->content, *c.stored);
        }
    }
    // An event other than a completion gives no record, even though there is streamed text to
    // store.
    EXPECT_FALSE(completion_message_record("c1", "m1", "text", ContentEvent{"x"}, "mod", "chat", 1, 2, std::nullopt));
}

TEST(CompletionRecordTest, MetadataIsSortedCompactJsonWithItsRules) {
    auto full = completion_message_record("c1", "m1", "x", notice_complete("x", 0.125, "[1]"), "anthropic/a",
                                          "code_generation", 1'000, 1'250, "prov");
    ASSERT_TRUE(full);
    // The metadata is compared as text, so key order and spacing are part of the contract. The
    // duration is end minus start, 1250 - 1000 = 250, and the steps stay a JSON string, not a
    // nested array.
    EXPECT_EQ(
        full->metadata,
        R"({"cost":0.125,"duration":250,"model_id":"anthropic/a","rlm_steps":"[1]","task_type":"code_generation",)"
        R"("v":1,"worker_type":"orchestrator"})");
    EXPECT_EQ(full->id, "m1");
    EXPECT_EQ(full->conversation_id, "c1");
    EXPECT_EQ(full->role, "assistant");
    EXPECT_EQ(full->model, "anthropic/a");
    EXPECT_EQ(full->provider, "prov");
    // The record carries the end time, not the start.
    EXPECT_EQ(full->timestamp, 1'250);

    // Start after the end, no cost, an empty rlm_steps, no model or task type.
    auto bare = completion_message_record("c1", "m1", "x", notice_complete("x", std::nullopt, ""), std::nullopt,
                                          std::nullopt, 2'000, 1'000, std::nullopt);
    ASSERT_TRUE(bare);
    // The raw difference is 1000 - 2000 = -1000, and the duration is held at 0. Cost, model and
    // task type stay in the object as null, whereas empty steps drop their key altogether.
    EXPECT_EQ(bare->metadata,
              R"({"cost":null,"duration":0,"model_id":null,"task_type":null,"v":1,"worker_type":"orchestrator"})");
    EXPECT_FALSE(bare->model);

    auto infinite =
        completion_message_record("c1", "m1", "x", notice_complete("x", std::numeric_limits<double>::infinity()),
                                  std::nullopt, std::nullopt, 0, 0, std::nullopt);
    // JSON has no way to write infinity, so such a cost has to end up as null for the metadata to
    // remain readable.
    EXPECT_TRUE(json::parse(*infinite->metadata).at("cost").is_null());
}

TEST(TerminalFailureTest, NeverRetryableAndCarriesOnlyAPositiveCost) {
    tavro::test::RecordingEmitter emitter;
    AppHandle app(AppHandle::Services{.events = &emitter});
    emit_terminal_failure(app, "c1", "gave up", 0.0);
    emit_terminal_failure(app, "c1", "gave up", -1.0);
    emit_terminal_failure(app, "c1", "gave up", 0.5);
    auto const events = emitter.events_named(kOrchestratorEventName);
    // Stops here on a wrong count, since the lines below index the three events.
    ASSERT_EQ(events.size(), 3U);
    // The whole payload is compared, which also proves that a cost of 0.0 adds no key. The
    // negative cost is checked the same way through the parsed object.
    EXPECT_EQ(events[0].payload, R"({"conversation_id":"c1","worker_event":{"type":"failure","message":"gave up",)"
                                 R"("retryable":false}})");
    EXPECT_FALSE(events[1].payload_json().at("worker_event").contains("cost"));
    EXPECT_EQ(events[2].payload_json().at("worker_event").at("cost"), 0.5);
}

// Fails or settles as told, and remembers whether each call came on a blocking-pool thread.
class ThreadRecordingGate final : public CompletionGate {
public:
    explicit ThreadRecordingGate(Runtime& runtime) : m_runtime(runtime) {}
    Result<CompletionSettlement> settle_conversation_on_completion(std::string_view) override {
        // The calls come in on other threads than the test's, so both lists are written under the
        // lock.
        std::lock_guard lock(mutex);
        // Noted before the failure return, so a settlement that fails still leaves an entry.
        settled_on_blocking_pool.push_back(m_runtime.running_in_blocking_thread());
        if (failing) return fail("gate file unreadable");
        // The one denied action is what the notice reports; the two pending ones must not show up
        // in it.
        return CompletionSettlement{.expired_pending = 2, .denied = 1, .skipped = 0, .expired = 0, .summary = {}};
    }
    void emit_task_execution_state(AppHandle&, std::string_view) override {
        std::lock_guard lock(mutex);
        announced_on_blocking_pool.push_back(m_runtime.running_in_blocking_thread());
    }
    std::mutex mutex;
    // Set before the gate is registered, so no call can be reading it at the same time.
    bool failing = false;
    std::vector<bool> settled_on_blocking_pool;
    std::vector<bool> announced_on_blocking_pool;

private:
    Runtime& m_runtime;
};

class GuardCompletionTest : public testing::Test {
protected:
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // Starts the coroutine on the runtime and blocks the test thread until it ends; `get`
        // rethrows whatever the coroutine threw.
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    // Declared first and so destroyed last: `app` holds plain pointers to the runtime and to
    // `states`, and both must outlive it.
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}));
    StateRegistry states;
    AppHandle app{AppHandle::Services{.states = &states, .runtime = runtime.get()}};
};

TEST_F(GuardCompletionTest, WithoutAGateOrOnASettleFailureTheEventPassesUnchanged) {
    WorkerEvent const event = notice_complete("done");
    // No gate is registered yet, so this first call covers the case of its absence.
    auto passed = run(guard_completion(app, "c1", event));
    EXPECT_EQ(std::get<CompleteEvent>(passed).final_content, "done");

    auto gate = std::make_shared<ThreadRecordingGate>(*runtime);
    gate->failing = true;
    must(states.put<CompletionGate>(gate));
    passed = run(guard_completion(app, "c1", event));
    EXPECT_EQ(std::get<CompleteEvent>(passed).final_content, "done");
    run(release_unsettled_approvals(app, "c1"));
    // A failed settlement must not be announced, neither by the guard nor by the release.
    EXPECT_TRUE(gate->announced_on_blocking_pool.empty());
}

// The gate reads its file: settling and the announcement never hold a run-time thread.
TEST_F(GuardCompletionTest, SettlesAndAnnouncesOnTheBlockingPool) {
    auto gate = std::make_shared<ThreadRecordingGate>(*runtime);
    must(states.put<CompletionGate>(gate));
    auto passed = run(guard_completion(app, "c1", notice_complete("done")));
    EXPECT_EQ(std::get<CompleteEvent>(passed).final_content,
              "done\n\n_This task finished with 1 action that was not performed: 1 denied._");
    run(release_unsettled_approvals(app, "c1"));
    auto content = run(guard_completion(app, "c1", WorkerEvent{ContentEvent{"text"}}));
    EXPECT_EQ(std::get<ContentEvent>(content).text, "text");
    // Two settlements are expected: one from guarding the completion, one from the release. The
    // content event in between passes through without reaching the gate, or there would be a third
    // entry.
    EXPECT_EQ(gate->settled_on_blocking_pool, (std::vector<bool>{true, true}));
    EXPECT_EQ(gate->announced_on_blocking_pool, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace tavro::orchestrator
