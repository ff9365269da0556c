/*
 * Exercises the store of context window sizes, keyed by provider and model, through the get and
 * record commands and through the coroutine that takes a clock. Tests that need a chosen time
 * write through record_at and read back through the get command. Where the number of rows or the
 * stored time matters, they query model_context_cache directly.
 */
#include "orchestrator/model_context_cache.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "conversations/conversation_fixture.hpp"

namespace tavro::orchestrator {
namespace {

using tavro::test::must;

using conversations::test::ConversationTest;
using conversations::test::SharedPool;
using nlohmann::json;

class ContextWindowTest : public ConversationTest {
protected:
    explicit ContextWindowTest(SharedPool shared = SharedPool::Registered) : ConversationTest(shared) {}

    json read(std::string const& provider, std::string const& model) {
        return resolve("get_model_context_window", {{"provider", provider}, {"modelId", model}});
    }
    // The coroutine runs on the runtime's executor while this thread blocks in get(), so the write
    // has ended when the helper returns and a following read sees it.
    void record_at(ManualClock const& at, std::string const& provider, std::string const& model, std::int64_t size) {
        auto task = record_model_context_window_at(*app, at, provider, model, size);
        must(boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get());
    }
};

TEST_F(ContextWindowTest, UnrecordedPairIsNullAndARecordReadsBack) {
    EXPECT_TRUE(read("claude-code", "opus").is_null());
    EXPECT_TRUE(resolve("record_model_context_window",
                        {{"provider", "claude-code"}, {"modelId", "opus"}, {"contextWindow", 200000}})
                    .is_null());
    EXPECT_EQ(read("claude-code", "opus"), json(200000));
}

TEST_F(ContextWindowTest, NonPositiveSizesAreRefusedAndKeepTheOldValue) {
    record_at(clock, "codex", "gpt", 4096);
    // Zero is the nearest refused size and INT64_MIN the far end. The 4096 recorded before the
    // loop has to survive each refusal, which shows that the check comes before the write.
    for (std::int64_t size : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(
            reject("record_model_context_window", {{"provider", "codex"}, {"modelId", "gpt"}, {"contextWindow", size}}),
            "context_window must be positive");
        EXPECT_EQ(read("codex", "gpt"), json(4096));
    }
}

TEST_F(ContextWindowTest, ARepeatReplacesValueAndTimeInOneRow) {
    record_at(clock, "codex", "gpt", 1000);
    // Five seconds separate the two writes, so the stored time tells which of them it came from.
    ManualClock later{clock.now_ms() + 5'000};
    record_at(later, "codex", "gpt", 2000);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM model_context_cache"), 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT context_window FROM model_context_cache"), 2000);
    // The queries need no WHERE clause because the count above has shown a single row.
    EXPECT_EQ(scalar<std::int64_t>("SELECT updated_at FROM model_context_cache"), later.now_ms());
}

TEST_F(ContextWindowTest, KeysAreExactCaseAndSpaces) {
    record_at(clock, "codex", "gpt", 1000);
    EXPECT_TRUE(read("Codex", "gpt").is_null());
    EXPECT_TRUE(read("codex", " gpt").is_null());
    EXPECT_TRUE(read("codex", "GPT").is_null());
    record_at(clock, "", "", 7);  // empty keys are keys like any other
    EXPECT_EQ(read("", ""), json(7));
}

TEST_F(ContextWindowTest, AClockBefore1970WritesNothing) {
    // One millisecond before the epoch is the closest time that has to be refused.
    ManualClock before{-1};
    auto task = record_model_context_window_at(*app, before, "codex", "gpt", 10);
    // The outcome is kept here and not passed through record_at, because the failure itself is
    // what the test checks.
    auto const outcome = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM model_context_cache"), 0);
}

// Before start-up has registered the shared connection, each command opens its own.
class ContextWindowOwnConnectionTest : public ContextWindowTest {
protected:
    ContextWindowOwnConnectionTest() : ContextWindowTest(SharedPool::Absent) {}
};

TEST_F(ContextWindowOwnConnectionTest, RecordsAndReadsOnAConnectionOfItsOwn) {
    // The brackets belong to the model id and have to match again as the same key on the read.
    resolve("record_model_context_window", {{"provider", "claude-code"}, {"modelId", "m[1m]"}, {"contextWindow", 5}});
    EXPECT_EQ(read("claude-code", "m[1m]"), json(5));
}

}  // namespace
}  // namespace tavro::orchestrator
