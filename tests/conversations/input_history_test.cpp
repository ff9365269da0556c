/*
 * Drives the input-history and thread-draft commands through the fixture and checks both their
 * answers and the rows they leave behind. History tests append through a helper that moves the
 * test clock, then read the list back per conversation. Draft tests create a chat first, because a
 * draft lives in a column of its conversation's row. They then look at that row and at the sync
 * outbox to see what a save wrote.
 */
#include "conversations/input_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "conversations/conversation_fixture.hpp"

namespace tavro::conversations::test {
namespace {

using testing::ElementsAre;

class InputHistoryTest : public ConversationTest {
protected:
    void append(std::string const& conversation, std::string const& content) {
        // Each append gets a millisecond of its own, so the expected order never hangs on two
        // entries sharing a timestamp.
        clock.advance_ms(1);
        resolve("append_input_history", {{"conversationId", conversation}, {"content", content}});
    }
    std::vector<std::string> history(std::string const& conversation) {
        return resolve("get_input_history", {{"conversationId", conversation}}).get<std::vector<std::string>>();
    }
};

TEST_F(InputHistoryTest, StoresTrimmedTextsOldestFirstAndKeepsRepeats) {
    append("c1", "  first\t");
    append("c1", "again");
    append("c1", "again");
    append("c1", "\u3000 \n");  // Unicode white space only: nothing to remember
    EXPECT_THAT(history("c1"), ElementsAre("first", "again", "again"));
    EXPECT_THAT(history("never-used"), ElementsAre());
}

TEST_F(InputHistoryTest, KeepsTheNewestTwoHundredPerConversation) {
    append("other", "keep me");
    // One append past the cap of 200: entry 1 drops out and the list runs from entry 2 to entry
    // 201. The entry in "other" is older than all of these and still survives, so the cap is
    // counted per conversation.
    for (int n = 1; n <= 201; ++n)
        append("c1", "entry " + std::to_string(n));
    auto const kept = history("c1");
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front(), "entry 2");
    EXPECT_EQ(kept.back(), "entry 201");
    EXPECT_THAT(history("other"), ElementsAre("keep me"));
}

TEST_F(InputHistoryTest, ABlankAppendRunsNoDatabaseJob) {
    // A failed holder poisons the shared connection: any job would now be refused.
    EXPECT_FALSE(pool->with_connection([](database::Db&) -> Result<void> { throw std::runtime_error("boom"); }));
    // This answers null although the pool refuses every job, so blank text is turned away before a
    // connection is asked for. The append of "x" that follows shows the pool really is refusing.
    EXPECT_EQ(call("append_input_history", {{"conversationId", "c1"}, {"content", "   "}}).json, "null");
    EXPECT_EQ(reject("append_input_history", {{"conversationId", "c1"}, {"content", "x"}}),
              "DB mutex poisoned: poisoned lock: another task failed inside");
}

TEST_F(InputHistoryTest, DraftsReadBackByteForByteAndEmptyWhenAbsent) {
    create_chat("c1");
    create_chat("c2");
    resolve("set_thread_draft", {{"threadId", "c2"}, {"draft", ""}});
    struct Case {
        std::string_view label;
        std::string thread;
        std::string expected;
    };
    resolve("set_thread_draft", {{"threadId", "c1"}, {"draft", "  half a thought\n"}});
    std::vector<Case> const cases = {
        {"saved_with_its_white_space", "c1", "  half a thought\n"},
        {"saved_empty", "c2", ""},
        {"unknown_thread", "nope", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(resolve("get_thread_draft", {{"threadId", c.thread}}), c.expected) << c.label;
    // Both a missing draft and an empty one read back as "", so the command cannot tell them
    // apart. quote() can: it gives NULL for a missing value and '' for a stored empty string.
    EXPECT_EQ(scalar<std::string>("SELECT quote(draft) FROM conversations WHERE id = 'c2'"), "''");
}

TEST_F(InputHistoryTest, ANeverSavedDraftIsEmpty) {
    create_chat("c1");
    EXPECT_EQ(resolve("get_thread_draft", {{"threadId", "c1"}}), "");
}

TEST_F(InputHistoryTest, EverySavedDraftRaisesTheRowButQueuesOneSyncEntry) {
    create_chat("c1");
    // Read as a baseline, so the check does not depend on what creating the chat did to the
    // version.
    auto const version = scalar<std::int64_t>("SELECT row_version FROM conversations WHERE id = 'c1'");
    for (auto const* draft : {"a", "ab", "abc"}) {
        clock.advance_ms(5);
        resolve("set_thread_draft", {{"threadId", "c1"}, {"draft", draft}});
    }
    // Three saves add one each to the version, and the last stamps the row at 3 x 5 = 15 ms after
    // the start. The outbox still holds a single upsert, because later saves share the entry
    // already queued for the thread.
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM conversations WHERE id = 'c1'"), version + 3);
    EXPECT_EQ(scalar<std::int64_t>("SELECT updated_at FROM conversations WHERE id = 'c1'"), kStartMs + 15);
    EXPECT_EQ(scalar<std::string>("SELECT json_group_array(json_array(profile_id, op)) FROM sync_outbox "
                                  "WHERE table_name = 'thread_drafts' AND row_id = 'c1'"),
              R"([["p1","upsert"]])");
}

TEST_F(InputHistoryTest, ADraftForAnUnknownThreadWritesAndQueuesNothing) {
    // A missing thread is not an error. The null answer looks like that of a successful save, so
    // the empty outbox is what shows that nothing happened.
    EXPECT_EQ(call("set_thread_draft", {{"threadId", "nope"}, {"draft", "x"}}).json, "null");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
}

}  // namespace
}  // namespace tavro::conversations::test
