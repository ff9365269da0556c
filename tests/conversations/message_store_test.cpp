/*
 * Saves and reads messages through the commands and follows a save to the places it reaches: the
 * messages table, the message events, the sync outbox and the fixture's indexer, which records
 * what it is handed. Two chats are seeded before each test, since a message needs an existing
 * conversation. What the index receives depends on the conversation's state at the time of the
 * save, so tests on indexing change the rows first, save next and inspect the recorded messages
 * last.
 */
#include "conversations/message_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "conversations/conversation_fixture.hpp"
#include "support/database_fixtures.hpp"

namespace tavro::conversations::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Leaves out the optional model, metadata and provider keys. A test that needs one sets it on the
// returned object before saving.
json message(std::string const& id, std::string const& conversation, std::int64_t timestamp,
             std::string const& content = "text") {
    return {
        {"id", id}, {"conversationId", conversation}, {"role", "user"}, {"content", content}, {"timestamp", timestamp}};
}

// Keeps the order of the answer, so comparing the result checks sorting as well as membership. A
// record without an id makes at() throw, which fails the test.
std::vector<std::string> ids_of(json const& messages) {
    std::vector<std::string> ids;
    for (auto const& m : messages)
        ids.push_back(m.at("id").get<std::string>());
    return ids;
}

class MessageTest : public ConversationTest {
protected:
    // Both chats belong to p1, so when they behave differently the conversation is the cause and
    // not the profile.
    void SetUp() override {
        create_chat("c1", "p1");
        create_chat("c2", "p1");
    }
};

TEST_F(MessageTest, ReadsBackWhatWasSavedWithAbsentValuesAsNull) {
    resolve("save_message", message("m1", "c1", 10, "hello"));
    resolve("save_message", {{"id", "m2"},
                             {"conversationId", "c1"},
                             {"role", "assistant"},
                             {"content", "hi"},
                             {"model", "m"},
                             {"timestamp", 20},
                             {"metadata", R"({"v":1})"},
                             {"provider", "openai"}});
    // Compares the raw text, which pins the key order and the explicit nulls. Metadata comes back
    // as the string that was saved, with its quotes escaped, and not as a nested object. A limit
    // of -1 means no limit.
    EXPECT_EQ(call("get_messages", {{"conversationId", "c1"}, {"limit", -1}}).json,
              R"([{"id":"m1","conversation_id":"c1","role":"user","content":"hello","model":null,"timestamp":10,)"
              R"("metadata":null,"provider":null},{"id":"m2","conversation_id":"c1","role":"assistant",)"
              R"("content":"hi","model":"m","timestamp":20,"metadata":"{\"v\":1}","provider":"openai"}])");
}

TEST_F(MessageTest, SavingAnIdAgainReplacesTheRowAndMayMoveIt) {
    resolve("save_message", message("m1", "c1", 10, "old"));
    // The second save updates the row in place: one message is left, with the new text and time,
    // and its version is 2 after two saves.
    resolve("save_message", message("m1", "c1", 30, "new"));
    auto const c1 = resolve("get_messages", {{"conversationId", "c1"}, {"limit", 10}});
    ASSERT_EQ(c1.size(), 1u);
    EXPECT_EQ(c1[0].at("content"), "new");
    EXPECT_EQ(c1[0].at("timestamp"), 30);
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM messages WHERE id = 'm1'"), 2);

    // The conversation is replaced like the other fields, so the message leaves c1 and turns up in
    // c2 under the same id.
    resolve("save_message", message("m1", "c2", 40, "moved"));
    EXPECT_EQ(resolve("get_messages", {{"conversationId", "c1"}, {"limit", 10}}), json::array());
    EXPECT_THAT(ids_of(resolve("get_messages", {{"conversationId", "c2"}, {"limit", 10}})), ElementsAre("m1"));
}

TEST_F(MessageTest, SavingIntoAMissingConversationIsRefusedByTheForeignKey) {
    // Has to exist before the save, or the error line would be logged before anything captures it.
    database::test::LogCapture log;
    EXPECT_EQ(reject("save_message", message("m1", "nope", 10)), "FOREIGN KEY constraint failed");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM messages"), 0);
    // The refused save must leave no queued sync work for a message that does not exist. The
    // filter on table names keeps entries that creating the chats may have queued out of the
    // count.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox WHERE table_name IN ('messages', "
                                   "'message_events')"),
              0);
    // Indexing comes after a successful write, so a refused message never reaches the index.
    EXPECT_THAT(indexer->calls(), IsEmpty());
    EXPECT_THAT(log.lines_containing("Failed to persist message m1"),
                ElementsAre("ERROR [Database] Failed to persist message m1 for conversation nope: FOREIGN KEY "
                            "constraint failed"));
}

TEST_F(MessageTest, KeepsTheNewestThousandOfAConversation) {
    // The number doubles as the timestamp, so m1 is the oldest of 1,001 and the one message beyond
    // the cap of 1,000.
    for (int n = 1; n <= 1'001; ++n)
        resolve("save_message", message("m" + std::to_string(n), "c1", n));
    resolve("save_message", message("other", "c2", 5));

    // The limit lies above the cap on purpose: getting 1,000 back then shows what is stored and
    // not what the read cut off.
    auto const kept = resolve("get_messages", {{"conversationId", "c1"}, {"limit", 2'000}});
    ASSERT_EQ(kept.size(), 1'000u);
    EXPECT_EQ(kept.front().at("id"), "m2");
    EXPECT_EQ(kept.back().at("id"), "m1001");
    // Removing a message also removes its events and leaves a tombstone in the outbox, so the
    // deletion is synced as well.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM message_events WHERE message_id = 'm1'"), 0);
    EXPECT_EQ(scalar<std::string>("SELECT op FROM sync_outbox WHERE table_name = 'messages' AND row_id = 'm1'"),
              "tombstone");

    // Older than all it keeps: stored and removed again within the same save.
    EXPECT_EQ(call("save_message", message("late", "c1", 0)).json, "null");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM messages WHERE id = 'late'"), 0);
    // With timestamp 5 this message is older than nearly everything kept in c1. It stays because
    // the cap applies to each conversation separately.
    EXPECT_EQ(resolve("get_messages", {{"conversationId", "c2"}, {"limit", -1}}).size(), 1u);
}

TEST_F(MessageTest, ReadsTheNewestUpToTheLimitOldestFirst) {
    for (int n = 1; n <= 5; ++n)
        resolve("save_message", message("m" + std::to_string(n), "c1", n * 10));
    struct Case {
        std::string_view label;
        std::string conversation;
        int limit;
        std::vector<std::string> ids;
    };
    // The limit counts from the newest end, yet the answer runs oldest first: with m1 to m5
    // stored, a limit of 2 gives m4, m5 and neither m5, m4 nor m1, m2. An unknown conversation
    // gives an empty list and no error.
    std::vector<Case> const cases = {
        {"newest_two", "c1", 2, {"m4", "m5"}},
        {"negative_is_all", "c1", -1, {"m1", "m2", "m3", "m4", "m5"}},
        {"zero_is_none", "c1", 0, {}},
        {"unknown_conversation", "nope", 10, {}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(ids_of(resolve("get_messages", {{"conversationId", c.conversation}, {"limit", c.limit}})), c.ids)
            << c.label;
    }
    // The limit has no default in this command, so leaving it out is an error and does not mean
    // "all".
    EXPECT_EQ(reject("get_messages", {{"conversationId", "c1"}}),
              "invalid args `limit` for command `get_messages`: command get_messages missing required key limit");
}

TEST_F(MessageTest, HandsTheSavedMessageToTheIndexWithItsConversationData) {
    // Sets up the choice of project root. c1 has no project_root but both an agent_cwd and a
    // project_id, and /work is expected, so agent_cwd goes before project_id. c2 has a
    // project_root as well as an agent_cwd, and /root is expected, so project_root goes first.
    exec(
        "UPDATE conversations SET title = 'Plans', project_root = NULL, agent_cwd = '/work', project_id = '/id', "
        "is_archived = 1 WHERE id = 'c1';"
        "UPDATE conversations SET project_root = '/root', agent_cwd = '/work' WHERE id = 'c2';"
        "INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) "
        "VALUES ('c2', 'codex', 'ready', 1)");
    // The blanks around the text are deliberate: the index must get the content exactly as it was
    // saved, untrimmed.
    resolve("save_message", message("m1", "c1", 10, "  the plan  "));
    resolve("save_message", message("m2", "c2", 20, "agent text"));
    IndexableMessage const chat{.message_id = "m1",
                                .conversation_id = "c1",
                                .kind = "chat",
                                .role = "user",
                                .content = "  the plan  ",
                                .title = "Plans",
                                .agent_type = std::nullopt,
                                .project_root = "/work",
                                .archived = true,
                                .is_private = false,
                                .profile_id = "p1",
                                .timestamp = 10};
    // Bound to a local agent: an agent thread, its agent type taken from the runtime row.
    IndexableMessage const agent{.message_id = "m2",
                                 .conversation_id = "c2",
                                 .kind = "agent",
                                 .role = "user",
                                 .content = "agent text",
                                 .title = "Chat c2",
                                 .agent_type = "codex",
                                 .project_root = "/root",
                                 .archived = false,
                                 .is_private = false,
                                 .profile_id = "p1",
                                 .timestamp = 20};
    EXPECT_THAT(indexer->messages(), ElementsAre(chat, agent));
}

TEST_F(MessageTest, IndexingFailuresAreLoggedAndTheSaveStillAnswersNull) {
    database::test::LogCapture log;
    // Set once, the failure holds for both saves, and each logs its own warning. The caller still
    // gets null, because a message counts as saved whether or not it could be indexed.
    indexer->fail_with("index file is unusable");
    EXPECT_EQ(call("save_message", message("m1", "c1", 10)).json, "null");
    EXPECT_EQ(call("save_message", message("m2", "c1", 20)).json, "null");
    EXPECT_THAT(log.lines_containing("[ConversationIndex]"),
                ElementsAre("WARN [ConversationIndex] Failed to index message m1: index file is unusable",
                            "WARN [ConversationIndex] Failed to index message m2: index file is unusable"));
}

TEST_F(MessageTest, APrivilegedConversationStoresTheStampAndIsPrivate) {
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});
    auto saved = message("m1", "c1", 10);
    // Text that is not JSON has no object to which the stamp could be added. The stored metadata
    // is therefore a new object that keeps the old text under legacy_metadata_raw beside the
    // stamp, so nothing the caller sent is lost.
    saved["metadata"] = "not json";
    resolve("save_message", saved);
    EXPECT_EQ(resolve("get_messages", {{"conversationId", "c1"}, {"limit", 1}})[0].at("metadata"),
              R"({"legacy_metadata_raw":"not json","privileged_matter_stamp":"Privileged & Confidential. )"
              R"(Prepared at the Direction of Counsel."})");
    ASSERT_EQ(indexer->messages().size(), 1u);
    EXPECT_TRUE(indexer->messages()[0].is_private);
}

// What makes a conversation private to the index, one cause per row.
struct PrivacyCase {
    std::string_view label;
    std::string setup;  // SQL run on the seeded c1 (and its earlier message m0) before the save
    bool is_private;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it, a failure would show the struct as raw bytes.
void PrintTo(PrivacyCase const& c, std::ostream* out) { *out << c.label; }

// Builds on MessageTest for its seeded chats, which the SQL in the cases refers to by id.
class PrivacyTest : public MessageTest, public testing::WithParamInterface<PrivacyCase> {};

TEST_P(PrivacyTest, MarksTheIndexedMessage) {
    // Saved ahead of the setup so that a case can alter it as the earlier message. It is also the
    // first message the indexer records, which is why the checks below look at index 1.
    resolve("save_message", message("m0", "c1", 1));
    exec(GetParam().setup);
    resolve("save_message", message("m1", "c1", 2));
    ASSERT_EQ(indexer->messages().size(), 2u);
    EXPECT_EQ(indexer->messages()[1].is_private, GetParam().is_private);
}

// The plain chat runs a statement that changes nothing and serves as the control. The last case
// puts its private message into c2, which must not make c1 private. Messages inserted by SQL
// bypass the command and so do not reach the indexer, which keeps the recorded count at two.
INSTANTIATE_TEST_SUITE_P(
    Causes, PrivacyTest,
    testing::Values(PrivacyCase{"plain_chat", "SELECT 1", false},
                    PrivacyCase{"privileged_column", "UPDATE conversations SET privileged = 1 WHERE id = 'c1'", true},
                    PrivacyCase{"private_selected_provider",
                                "UPDATE conversations SET selected_provider = 'tavro-private' WHERE id = 'c1'", true},
                    PrivacyCase{"private_runtime_provider",
                                "INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) "
                                "VALUES ('c1', 'tavro-private', 'ready', 1)",
                                true},
                    PrivacyCase{"an_earlier_private_message",
                                "UPDATE messages SET provider = 'tavro-private' WHERE id = 'm0'", true},
                    PrivacyCase{"another_conversations_private_message",
                                "INSERT INTO messages (id, conversation_id, role, content, timestamp, provider) "
                                "VALUES ('x', 'c2', 'user', 'x', 1, 'tavro-private')",
                                false}),
    [](auto const& info) { return std::string(info.param.label); });

// Nothing else in c1 is private here: no earlier message, no privileged flag, no provider set on
// the conversation. The message being saved must therefore count towards its own privacy.
TEST_F(MessageTest, APrivateMessageMakesItsOwnSavePrivate) {
    auto saved = message("m1", "c1", 10);
    saved["provider"] = "tavro-private";
    resolve("save_message", saved);
    ASSERT_EQ(indexer->messages().size(), 1u);
    EXPECT_TRUE(indexer->messages()[0].is_private);
}

}  // namespace
}  // namespace tavro::conversations::test
