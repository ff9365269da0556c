// The phone's list of shared chats and its message feed: order, filters and every limit.
#include <string>
#include <vector>

#include "agent_threads/agent_thread_fixture.hpp"
#include "agent_threads/operations.hpp"
#include "agent_threads/phone_feed.hpp"

namespace tavro::agent_threads::test {
namespace {

class PhoneFeedTest : public AgentThreadTest {
protected:
    void chat(std::string const& id, std::int64_t updated_at, std::string const& profile = "p1") {
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at) VALUES "
                           "(?1, ?2, ?3, 1, ?4)",
                           id, profile, "Chat " + id, updated_at));
            return {};
        }));
    }
    void message(std::string const& conversation, std::string const& id, std::string const& role,
                 std::string const& content, std::int64_t timestamp,
                 std::optional<std::string> const& metadata = std::nullopt) {
        must(pool->with_connection([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp, metadata) VALUES "
                           "(?1, ?2, ?3, ?4, ?5, ?6)",
                           id, conversation, role, content, timestamp, metadata));
            return {};
        }));
    }
    std::vector<std::string> chat_ids(std::string const& profile = "p1") {
        std::vector<std::string> out;
        for (auto const& c : must(run(dadod_shared_chats(*app, profile))))
            out.push_back(c.id);
        return out;
    }
    std::vector<DadodChatMessage> feed(std::string const& conversation, std::int64_t since = 0) {
        return must(run(dadod_chat_messages(*app, conversation, since)));
    }
    static std::vector<std::string> ids(std::vector<DadodChatMessage> const& messages) {
        std::vector<std::string> out;
        for (auto const& m : messages)
            out.push_back(m.id);
        return out;
    }
};

TEST_F(PhoneFeedTest, ListsTheTwentyFiveMostRecentChatsWithLocalIds) {
    for (int i = 1; i <= 30; ++i)
        chat(std::to_string(i), 1'000 + i);
    chat("not-a-local-id", 5'000);  // the newest, but skipped
    auto const got = chat_ids();
    ASSERT_EQ(got.size(), 25u);
    EXPECT_EQ(got.front(), "30");
    EXPECT_EQ(got.back(), "6");
}

TEST_F(PhoneFeedTest, OrdersByTheLaterOfTheRowAndItsNewestLiveMessage) {
    chat("1", 100);
    chat("2", 300);
    chat("3", 200);
    message("1", "m1", "user", "hi", 400);
    message("3", "m3", "user", "hi", 900);
    exec("UPDATE messages SET deleted_at = 1 WHERE id = 'm3'");
    exec("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('4', 'p1', 't', 250)");
    exec("UPDATE conversations SET updated_at = NULL WHERE id = '4'");
    EXPECT_EQ(chat_ids(), (std::vector<std::string>{"1", "2", "4", "3"}));
}

TEST_F(PhoneFeedTest, AConversationsNewestLiveMessageCountsNotItsFirstNorADeletedLaterOne) {
    chat("1", 100);
    chat("2", 400);
    // Conversation 1's newest live message is at 500; its first, at 150, would put it last, and
    // its deleted one, at 950, would put it first.
    message("1", "m1-first", "user", "hi", 150);
    message("1", "m1-newest", "assistant", "hello", 500);
    message("1", "m1-deleted", "user", "gone", 950);
    exec("UPDATE messages SET deleted_at = 1 WHERE id = 'm1-deleted'");
    chat("3", 700);
    EXPECT_EQ(chat_ids(), (std::vector<std::string>{"3", "1", "2"}));
}

TEST_F(PhoneFeedTest, LeavesOutArchivedDeletedAgentAndOtherProfilesChats) {
    chat("1", 1);
    chat("2", 2);
    chat("3", 3);
    chat("4", 4, "p2");
    chat("5", 5);
    chat("6", 6);
    exec(
        "UPDATE conversations SET is_archived = 1 WHERE id = '2'; UPDATE conversations SET deleted_at = 1 WHERE id "
        "= '3'; UPDATE conversations SET kind = 'agent' WHERE id IN ('5', '6'); "
        "INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES ('6', 'openai', "
        "'idle', 1); INSERT INTO conversations (id, title, created_at) VALUES ('7', 't', 1)");
    EXPECT_EQ(chat_ids(), (std::vector<std::string>{"6", "1"}));
}

TEST_F(PhoneFeedTest, ProviderFallsBackToTheRuntimeRow) {
    chat("1", 1);
    chat("2", 2);
    chat("3", 3);
    exec(
        "UPDATE conversations SET selected_provider = 'chosen', selected_model = 'm' WHERE id = '1'; "
        "INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES ('2', 'runtime', "
        "'idle', 1)");
    auto const chats = must(run(dadod_shared_chats(*app, "p1")));
    ASSERT_EQ(chats.size(), 3u);
    EXPECT_EQ(chats[2], (DadodSharedChat{.id = "1", .title = "Chat 1", .provider = "chosen", .model = "m"}));
    EXPECT_EQ(chats[1].provider, "runtime");
    EXPECT_EQ(chats[0].provider, std::nullopt);
}

TEST_F(PhoneFeedTest, FiltersRolesBlankTextAndToolTraffic) {
    chat("1", 1);
    struct Row {
        char const* id;
        char const* role;
        char const* content;
        std::optional<std::string> metadata;
        bool shown;
    };
    std::vector<Row> const rows = {
        {"a", "user", "hello", std::nullopt, true},
        {"b", "user", "  \n ", std::nullopt, false},
        {"c", "assistant", "plain", std::nullopt, true},
        {"d", "assistant", "null tool call", R"({"tool_call":null})", true},
        {"e", "assistant", "tool call", R"({"tool_call":{"name":"x"}})", false},
        {"f", "assistant", "typed", R"({"message_type":"thinking"})", false},
        {"g", "assistant", "null type", R"({"message_type":null,"x":1})", true},
        {"h", "assistant", "bad metadata", "{not json", true},
        {"i", "system", "sys", std::nullopt, false},
        {"j", "tool", "tool", std::nullopt, false},
        {"k", "User", "case", std::nullopt, false},
    };
    std::vector<std::string> shown;
    std::int64_t t = 10;
    for (auto const& r : rows) {
        message("1", r.id, r.role, r.content, ++t, r.metadata);
        if (r.shown) shown.push_back(r.id);
    }
    EXPECT_EQ(ids(feed("1")), shown);
    auto const first = feed("1").front();
    EXPECT_EQ(to_json(first).dump(), R"({"id":"a","role":"user","text":"hello","timestamp":11})");
}

TEST_F(PhoneFeedTest, ReturnsTheNewestFortySinceTheGivenTimeOldestFirst) {
    chat("1", 1);
    for (int i = 0; i < 50; ++i)
        message("1", "m" + std::to_string(100 + i), "user", "x", 1'000 + i);
    auto const got = feed("1", 0);
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got.front().id, "m110");
    EXPECT_EQ(got.back().id, "m149");
    auto const since = feed("1", 1'045);  // inclusive
    EXPECT_EQ(ids(since), (std::vector<std::string>{"m145", "m146", "m147", "m148", "m149"}));
    EXPECT_TRUE(feed("1", 2'000).empty());
    EXPECT_TRUE(feed("no-such-chat").empty());
}

TEST_F(PhoneFeedTest, ReadsAtMostFourHundredRows) {
    chat("1", 1);
    for (int i = 0; i < 10; ++i)
        message("1", "old" + std::to_string(i), "user", "x", 100 + i);
    for (int i = 0; i < 400; ++i)
        message("1", "tool" + std::to_string(1000 + i), "tool", "x", 1'000 + i);
    EXPECT_TRUE(feed("1").empty());
}

TEST_F(PhoneFeedTest, CutsLongTextsByScalarsAndBoundsTheTotalInBytes) {
    chat("1", 1);
    std::string const eight_thousand(8'000, 'a');
    std::string const multi_byte = [] {
        std::string text;
        for (int i = 0; i < 8'001; ++i)
            text += "\u00e9";  // two bytes each
        return text;
    }();
    message("1", "a", "user", eight_thousand, 1);
    message("1", "b", "user", eight_thousand + "b", 2);
    message("1", "c", "user", multi_byte, 3);
    auto const got = feed("1");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, eight_thousand);
    EXPECT_EQ(got[1].text, eight_thousand + "\n\u2026 [truncated]");
    EXPECT_EQ(kFeedTruncatedSuffix.size(), 16u);
    EXPECT_EQ(got[2].text.size(), 16'000u + 16u);
    EXPECT_EQ(got[2].text.substr(0, 16'000), multi_byte.substr(0, 16'000));
}

TEST_F(PhoneFeedTest, StopsAtTheLastMessageThatFitsInHalfAMebibyte) {
    chat("1", 1);
    // Each text is 8,000 scalars of three bytes: 24,000 bytes. 21 fit (504,000), the 22nd does not.
    std::string text;
    for (int i = 0; i < 8'000; ++i)
        text += "\u20ac";
    for (int i = 0; i < 30; ++i)
        message("1", "m" + std::to_string(100 + i), "user", text, 1'000 + i);
    auto const got = feed("1");
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got.front().id, "m109");
    EXPECT_EQ(got.back().id, "m129");

    // A total of exactly 524,288 bytes still fits; one byte more does not.
    exec("DELETE FROM messages");
    auto const four_byte = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += "\U0001F600";
        return out;
    };
    message("1", "over", "user", "x", 1);
    message("1", "last", "user", four_byte(3'072), 2);  // 12,288 bytes
    for (int i = 0; i < 16; ++i)
        message("1", "n" + std::to_string(100 + i), "user", four_byte(8'000), 10 + i);
    auto const exact = feed("1");
    ASSERT_EQ(exact.size(), 17u);
    EXPECT_EQ(exact.front().id, "last");
}

TEST_F(PhoneFeedTest, InvalidUtf8IsReadWithReplacementCharacters) {
    chat("1", 1);
    exec(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
        "('bad', '1', 'user', CAST(X'6869FF21' AS TEXT), 5), ('good', '1', 'user', 'ok', 6)");
    auto const got = feed("1");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "hi\xEF\xBF\xBD!");
    EXPECT_EQ(got[1].text, "ok");
}

}  // namespace
}  // namespace tavro::agent_threads::test
