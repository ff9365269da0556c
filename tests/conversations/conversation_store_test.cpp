/*
 * Runs conversation commands by name with JSON arguments against a test database and checks what
 * they answer, what they leave in the rows and what they tell the search index. Table-driven cases
 * cover single commands and list filters. Each lifecycle case seeds rows, issues one command, then
 * compares the answer, an SQL probe and the index calls made since seeding. Plain fixture tests
 * cover what needs several steps, such as repeated privacy switches, a failing index or a project
 * folder on disk. The last test calls normalize_project_root directly, the path rule that the
 * listing and creation cases meet through commands.
 */
#include "conversations/conversation_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "conversations/conversation_fixture.hpp"

namespace tavro::conversations::test {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// ---- Lifecycle: one command on a seeded database; its answer, a look at the rows afterwards,
// and the index calls it made ----

struct LifecycleCase {
    // Also becomes the generated test name, so it has to be unique within the suite and made of
    // letters, digits and underscores. A view is enough because the labels are string literals,
    // which live for the whole run.
    std::string_view label;
    std::string command;
    std::string arguments;  // JSON text
    std::string answer;     // exact JSON text when the command resolves ("": not looked at)
    // This field decides which way the case goes: empty means the command must resolve, anything
    // else means it must reject with exactly this text, and then answer is not read.
    std::string error;      // the page's text when it rejects
    // Several columns are packed into one json_array text, so a single string comparison covers
    // them all and SQL NULL shows up as null instead of an absent value. The probe runs after
    // rejected commands too, which is how a case shows that a refusal left the rows alone.
    std::string probe;      // SQL giving one text, "" for none
    std::string probe_value;
    // Compared as a whole and in order. An empty list is therefore a claim of its own: the command
    // must not touch the index.
    std::vector<std::string> index_calls;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// LifecycleCase. Failure reports then name the case by its label instead of dumping the whole
// struct.
void PrintTo(LifecycleCase const& c, std::ostream* out) { *out << c.label; }

// Joins the shared conversation fixture with a case parameter. GoogleTest builds a new fixture
// object and runs SetUp for every case, so a command that changes rows does not affect the next
// case.
class LifecycleTest : public ConversationTest, public testing::WithParamInterface<LifecycleCase> {
protected:
    void SetUp() override {
        // Goes through the create command path, so c1 starts at row_version 2, while the rows
        // inserted by plain SQL below start at 1. Expected versions in the cases count up from
        // there: one write to c1 gives 3.
        create_chat("c1", "p1", 1'000);
        // m1 carries metadata of its own, passed as JSON text, while m2 below has none. The
        // privacy cases need both kinds, since the stamp must reach a message whether or not it
        // already had metadata.
        resolve("save_message", {{"id", "m1"},
                                 {"conversationId", "c1"},
                                 {"role", "user"},
                                 {"content", "one"},
                                 {"timestamp", 1},
                                 {"metadata", R"({"v":1})"}});
        resolve("save_message",
                {{"id", "m2"}, {"conversationId", "c1"}, {"role", "assistant"}, {"content", "two"}, {"timestamp", 2}});
        // Plain SQL can store states directly: a NULL archive flag, a deleted row, and kinds that
        // disagree with the runtime row. codex-bound is stored as a chat but runs on codex, so
        // get_conversation answers null; agent-routed is stored as an agent but runs on openai, so
        // it is answered as a chat. The two bridge rows differ in conversation: unarchiving
        // 'archived' must clear bridge-1 and leave bridge-2, giving [0,0,1] for the conversation,
        // bridge-1 and bridge-2.
        exec(R"sql(
            INSERT INTO conversations (id, profile_id, title, created_at, kind) VALUES
                ('agent-1', 'p1', 'Agent', 2000, 'agent'),
                ('routed', 'p1', 'Routed', 3000, 'chat'),
                ('codex-bound', 'p1', 'Codex', 4000, 'chat'),
                ('agent-routed', 'p1', 'Agent routed', 5000, 'agent');
            INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES
                ('routed', 'openai', 'ready', 1), ('codex-bound', 'codex', 'ready', 1),
                ('agent-routed', 'openai', 'ready', 1);
            INSERT INTO conversations (id, profile_id, title, created_at, is_archived) VALUES
                ('null-flag', 'p1', 'Null flag', 6000, NULL),
                ('archived', 'p1', 'Archived', 7000, 1);
            INSERT INTO conversations (id, profile_id, title, created_at, is_archived, deleted_at) VALUES
                ('deleted', 'p1', 'Deleted', 8000, 1, 9000);
            INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, is_archived, updated_at)
                VALUES ('bridge-1', 'archived', 1, 5), ('bridge-2', 'other', 1, 5);
        )sql");
        // Has to be the last step of the seeding. An index call made by a seed step after this
        // point would be counted as the tested command's own.
        m_seed_calls = indexer->calls().size();
    }
    // Returns only the calls recorded after seeding. The list is held in one local variable so
    // that both iterators come from the same container, and the cast is there because iterator
    // arithmetic takes a signed offset.
    std::vector<std::string> new_index_calls() const {
        auto calls = indexer->calls();
        return {calls.begin() + static_cast<std::ptrdiff_t>(m_seed_calls), calls.end()};
    }

private:
    // Length of the indexer's call list when SetUp ended, used as the starting offset for the
    // calls that belong to the case.
    std::size_t m_seed_calls = 0;
};

// The checks are EXPECT rather than ASSERT, so a wrong answer does not hide what happened to the
// rows or the index; one failing run reports all three.
TEST_P(LifecycleTest, AnswersAndLeavesTheRowsAsExpected) {
    auto const& c = GetParam();
    auto const answer = call(c.command, json::parse(c.arguments));
    if (c.error.empty()) {
        EXPECT_TRUE(answer.resolved()) << answer.json;
        // Successful cases with an empty answer rely on the probe instead, as the create cases do
        // when only the stored columns matter.
        if (!c.answer.empty()) {
            // Compares the raw JSON text, not parsed values, so key order and number formatting
            // are part of what is checked.
            EXPECT_EQ(answer.json, c.answer);
        }
    } else {
        EXPECT_FALSE(answer.resolved()) << answer.json;
        // A rejection carries its message as a JSON string, which compares directly with the
        // expected text.
        EXPECT_EQ(answer.value(), c.error);
    }
    if (!c.probe.empty()) {
        EXPECT_EQ(scalar<std::string>(c.probe), c.probe_value);
    }
    EXPECT_THAT(new_index_calls(), ElementsAreArray(c.index_calls));
}

// The full record of the seeded c1 in the exact key order that answers use. is_archived is the
// seventh key, index 6 when counted from zero, which is the index named in the error expected for
// the null-flag row.
std::string const kC1 =
    R"({"id":"c1","title":"Chat c1","created_at":1000,"selected_model":null,"selected_provider":null,)"
    R"("project_root":null,"is_archived":false,"employee_id":null,"privileged":false,"routing_preference":null})";
// created_at, the row version one above its default, and the queued sync entry.
std::string const kNewRowProbe =
    "SELECT json_array(c.created_at, c.row_version, c.updated_at, "
    "(SELECT op FROM sync_outbox WHERE table_name = 'conversations' AND row_id = c.id)) "
    "FROM conversations c WHERE c.id = 'new'";
// The four fields update_conversation can change, plus the version. Each field given is a separate
// marked write: from version 2, the model alone gives 3, all four give 6, and null fields leave it
// at 2. An empty title is a value and not an absent one, so it is written and gives 3.
std::string const kC1Fields =
    "SELECT json_array(title, selected_model, selected_provider, routing_preference, row_version) "
    "FROM conversations WHERE id = 'c1'";
// Reads as flag, version, number of stamped messages. Switching on gives [1,3,2], as both seeded
// messages are stamped; switching off on a chat that was never privileged gives [0,3,0], so the
// conversation row is still written once.
std::string const kPrivacyProbe =
    "SELECT json_array(privileged, row_version, (SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1' "
    "AND json_extract(metadata, '$.privileged_matter_stamp') IS NOT NULL)) FROM conversations WHERE id = 'c1'";

// Create cases show the clock rule: createdAt 0 or -5 is replaced by 1700000000000, while 42 is
// kept and only updated_at gets the clock value. Index calls do not depend on a row being found:
// updating or archiving the unknown id nope answers null and still sends a meta call. Unarchiving
// is stricter and rejects unknown and deleted ids without any index call, and the deleted row
// stays at [1,1], so neither flag nor version moved. A \t in the arguments is a JSON escape and
// reaches the command as a real tab.
INSTANTIATE_TEST_SUITE_P(
    Commands, LifecycleTest,
    testing::Values(
        // create_conversation
        LifecycleCase{"create_answers_the_record_built_from_its_arguments",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new","title":"Hello","selectedModel":"m","employeeId":"e",)"
                      R"("routingPreference":"fast","selectedProvider":null})",
                      R"({"id":"new","title":"Hello","created_at":1700000000000,"selected_model":"m",)"
                      R"("selected_provider":null,"project_root":null,"is_archived":false,"employee_id":"e",)"
                      R"("privileged":false,"routing_preference":"fast"})",
                      "",
                      kNewRowProbe,
                      R"([1700000000000,2,1700000000000,"upsert"])",
                      {}},
        LifecycleCase{"create_with_zero_created_at_stores_now",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new","title":"t","createdAt":0})",
                      "",
                      "",
                      kNewRowProbe,
                      R"([1700000000000,2,1700000000000,"upsert"])",
                      {}},
        LifecycleCase{"create_with_negative_created_at_stores_now",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new","title":"t","createdAt":-5})",
                      "",
                      "",
                      kNewRowProbe,
                      R"([1700000000000,2,1700000000000,"upsert"])",
                      {}},
        LifecycleCase{"create_with_positive_created_at_keeps_it",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new","title":"t","createdAt":42})",
                      "",
                      "",
                      kNewRowProbe,
                      R"([42,2,1700000000000,"upsert"])",
                      {}},
        LifecycleCase{"create_over_an_existing_chat_is_refused",
                      "create_conversation",
                      R"({"profileId":"p2","id":"c1","title":"Other"})",
                      "",
                      "UNIQUE constraint failed: conversations.id",
                      "SELECT json_array(profile_id, title, row_version) FROM conversations WHERE id = 'c1'",
                      R"(["p1","Chat c1",2])",
                      {}},
        LifecycleCase{"create_over_an_agent_thread_is_refused",
                      "create_conversation",
                      R"({"profileId":"p1","id":"agent-1","title":"t"})",
                      "",
                      "UNIQUE constraint failed: conversations.id",
                      "",
                      "",
                      {}},
        LifecycleCase{"create_with_a_blank_root_stores_none",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new","title":"t","projectRoot":" \t "})",
                      "",
                      "",
                      "SELECT json_array(project_root) FROM conversations WHERE id = 'new'",
                      "[null]",
                      {}},
        LifecycleCase{"create_with_a_missing_absolute_root_keeps_it_trimmed",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new","title":"t","projectRoot":"  /no/such/folder  "})",
                      "",
                      "",
                      "SELECT json_array(project_root) FROM conversations WHERE id = 'new'",
                      R"(["/no/such/folder"])",
                      {}},
        LifecycleCase{"create_without_a_title_is_refused_before_any_work",
                      "create_conversation",
                      R"({"profileId":"p1","id":"new"})",
                      "",
                      "invalid args `title` for command `create_conversation`: command create_conversation missing "
                      "required key title",
                      "SELECT json_array(COUNT(*)) FROM conversations WHERE id = 'new'",
                      "[0]",
                      {}},
        // get_conversation
        LifecycleCase{"get_answers_the_profiles_chat",
                      "get_conversation",
                      R"({"profileId":"p1","id":"c1"})",
                      kC1,
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_with_another_profile_answers_null",
                      "get_conversation",
                      R"({"profileId":"p2","id":"c1"})",
                      "null",
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_of_an_agent_thread_answers_null",
                      "get_conversation",
                      R"({"profileId":"p1","id":"agent-1"})",
                      "null",
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_of_a_chat_bound_to_a_local_agent_answers_null",
                      "get_conversation",
                      R"({"profileId":"p1","id":"codex-bound"})",
                      "null",
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_reports_the_runtime_provider_of_a_chat_without_one",
                      "get_conversation",
                      R"({"profileId":"p1","id":"routed"})",
                      R"({"id":"routed","title":"Routed","created_at":3000,"selected_model":null,)"
                      R"("selected_provider":"openai","project_root":null,"is_archived":false,"employee_id":null,)"
                      R"("privileged":false,"routing_preference":null})",
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_treats_an_agent_bound_to_a_model_provider_as_a_chat",
                      "get_conversation",
                      R"({"profileId":"p1","id":"agent-routed"})",
                      R"({"id":"agent-routed","title":"Agent routed","created_at":5000,"selected_model":null,)"
                      R"("selected_provider":"openai","project_root":null,"is_archived":false,"employee_id":null,)"
                      R"("privileged":false,"routing_preference":null})",
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_answers_archived_conversations_too",
                      "get_conversation",
                      R"({"profileId":"p1","id":"archived"})",
                      R"({"id":"archived","title":"Archived","created_at":7000,"selected_model":null,)"
                      R"("selected_provider":null,"project_root":null,"is_archived":true,"employee_id":null,)"
                      R"("privileged":false,"routing_preference":null})",
                      "",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_of_a_null_archive_flag_is_a_read_error",
                      "get_conversation",
                      R"({"profileId":"p1","id":"null-flag"})",
                      "",
                      "Invalid column type Null at index: 6, name: is_archived",
                      "",
                      "",
                      {}},
        LifecycleCase{"get_without_an_id_is_refused",
                      "get_conversation",
                      R"({"profileId":"p1"})",
                      "",
                      "invalid args `id` for command `get_conversation`: command get_conversation missing required "
                      "key id",
                      "",
                      "",
                      {}},
        // update_conversation
        LifecycleCase{"update_of_the_model_alone_changes_that_column",
                      "update_conversation",
                      R"({"id":"c1","selectedModel":"m2"})",
                      "null",
                      "",
                      kC1Fields,
                      R"(["Chat c1","m2",null,null,3])",
                      {"meta c1 title=- archived=-"}},
        LifecycleCase{"update_of_all_four_writes_and_marks_four_times",
                      "update_conversation",
                      R"({"id":"c1","title":"T2","selectedModel":"m","selectedProvider":"p","routingPreference":"r"})",
                      "null",
                      "",
                      kC1Fields,
                      R"(["T2","m","p","r",6])",
                      {"meta c1 title=T2 archived=-"}},
        LifecycleCase{"update_with_null_fields_changes_nothing",
                      "update_conversation",
                      R"({"id":"c1","title":null,"selectedModel":null})",
                      "null",
                      "",
                      kC1Fields,
                      R"(["Chat c1",null,null,null,2])",
                      {"meta c1 title=- archived=-"}},
        LifecycleCase{"update_stores_an_empty_title_as_empty",
                      "update_conversation",
                      R"({"id":"c1","title":""})",
                      "null",
                      "",
                      kC1Fields,
                      R"(["",null,null,null,3])",
                      {"meta c1 title= archived=-"}},
        LifecycleCase{"update_of_an_unknown_id_changes_and_queues_nothing",
                      "update_conversation",
                      R"({"id":"nope","title":"x"})",
                      "null",
                      "",
                      "SELECT json_array(COUNT(*)) FROM sync_outbox WHERE row_id = 'nope'",
                      "[0]",
                      {"meta nope title=x archived=-"}},
        // set_conversation_privileged
        LifecycleCase{"privileged_on_stamps_the_messages_and_drops_the_index",
                      "set_conversation_privileged",
                      R"({"id":"c1","privileged":true})",
                      "null",
                      "",
                      kPrivacyProbe,
                      "[1,3,2]",
                      {"delete c1"}},
        LifecycleCase{"privileged_off_leaves_the_index_alone",
                      "set_conversation_privileged",
                      R"({"id":"c1","privileged":false})",
                      "null",
                      "",
                      kPrivacyProbe,
                      "[0,3,0]",
                      {}},
        LifecycleCase{"privileged_of_an_unknown_id_finds_no_row",
                      "set_conversation_privileged",
                      R"({"id":"nope","privileged":true})",
                      "",
                      "Query returned no rows",
                      "",
                      "",
                      {}},
        LifecycleCase{"privileged_as_text_is_refused",
                      "set_conversation_privileged",
                      R"({"id":"c1","privileged":"yes"})",
                      "",
                      "invalid args `privileged` for command `set_conversation_privileged`: invalid type: string "
                      "\"yes\", expected a boolean",
                      "",
                      "",
                      {}},
        // archive_conversation / unarchive_conversation
        LifecycleCase{"archive_marks_the_row_and_the_index",
                      "archive_conversation",
                      R"({"id":"c1"})",
                      "null",
                      "",
                      "SELECT json_array(is_archived, row_version) FROM conversations WHERE id = 'c1'",
                      "[1,3]",
                      {"meta c1 title=- archived=1"}},
        LifecycleCase{"archive_of_an_unknown_id_answers_null",
                      "archive_conversation",
                      R"({"id":"nope"})",
                      "null",
                      "",
                      "",
                      "",
                      {"meta nope title=- archived=1"}},
        LifecycleCase{"unarchive_lifts_the_bridge_fences_of_its_sessions_only",
                      "unarchive_conversation",
                      R"({"id":"archived"})",
                      "null",
                      "",
                      "SELECT json_group_array(is_archived) FROM (SELECT is_archived FROM conversations WHERE id = "
                      "'archived' UNION ALL SELECT is_archived FROM (SELECT is_archived FROM "
                      "dadod_provider_session_lifecycle ORDER BY provider_session_id))",
                      "[0,0,1]",
                      {"meta archived title=- archived=0"}},
        LifecycleCase{"unarchive_of_an_unarchived_chat_still_succeeds",
                      "unarchive_conversation",
                      R"({"id":"c1"})",
                      "null",
                      "",
                      "SELECT json_array(is_archived, row_version) FROM conversations WHERE id = 'c1'",
                      "[0,3]",
                      {"meta c1 title=- archived=0"}},
        LifecycleCase{"unarchive_of_an_unknown_id_is_not_found",
                      "unarchive_conversation",
                      R"({"id":"nope"})",
                      "",
                      "conversation was not found",
                      "",
                      "",
                      {}},
        LifecycleCase{"unarchive_of_a_deleted_row_is_not_found_and_rolls_back",
                      "unarchive_conversation",
                      R"({"id":"deleted"})",
                      "",
                      "conversation was not found",
                      "SELECT json_array(is_archived, row_version) FROM conversations WHERE id = 'deleted'",
                      "[1,1]",
                      {}}),
    [](auto const& info) { return std::string(info.param.label); });

// Both refused attempts and the accepted one use the id c1, so the last create would fail on the
// unique id if a refusal had left a row behind.
TEST_F(ConversationTest, AChatForAnUnregisteredProfileIsRefusedAndNothingIsWritten) {
    // The page's placeholder before its profiles load, and an id removed since.
    for (auto const* owner : {"profile-inaugural-migration", "gone"}) {
        EXPECT_EQ(reject("create_conversation", json{{"profileId", owner}, {"id", "c1"}, {"title", "Chat"}}),
                  "Profile not found");
    }
    // Counts the whole table, which works only while the shared fixture itself adds no
    // conversations. The outbox count below leans on the same condition, so seeding either table
    // in the fixture would break this test.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM conversations"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
    // No profile is named here; the count below shows that create_chat files the chat under p1 by
    // default.
    create_chat("c1");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM conversations WHERE profile_id = 'p1'"), 1);
}

// Separates two effects of the command: stamping skips messages that already have the stamp, while
// the conversation row is written on every call even when the flag does not change.
TEST_F(ConversationTest, SwitchingPrivacyOnTwiceStampsOnceButMarksTheConversationEachTime) {
    create_chat("c1");
    resolve("save_message",
            {{"id", "m1"}, {"conversationId", "c1"}, {"role", "user"}, {"content", "x"}, {"timestamp", 1}});
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});
    // Taken after the first switch, so it already includes the stamping write. Comparing against
    // it later isolates what the second switch does to the message.
    auto const message_version = scalar<std::int64_t>("SELECT row_version FROM messages WHERE id = 'm1'");
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});

    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM messages WHERE id = 'm1'"), message_version);
    // Default 1, plus one for the create and one for each of the two switches. Saving the message
    // in between does not raise the conversation's version.
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM conversations WHERE id = 'c1'"), 4);
    // m1 was saved without metadata, so the stamp creates the object and is its only key. The text
    // is compared exactly, including the wording of the stamp.
    EXPECT_EQ(scalar<std::string>("SELECT metadata FROM messages WHERE id = 'm1'"),
              R"({"privileged_matter_stamp":"Privileged & Confidential. Prepared at the Direction of Counsel."})");
}

// By the time the index is called, the command's result must no longer depend on it: each of the
// three commands still answers null, its normal success value, while the indexer is failing.
TEST_F(ConversationTest, IndexFailuresAreLoggedAndNeverChangeTheAnswer) {
    create_chat("c1");
    // Set after create_chat so that only the commands below run against the failing index. The
    // fake still records calls while it fails, which is what lets the last check see all three.
    indexer->fail_with("index is locked");
    EXPECT_EQ(call("update_conversation", {{"id", "c1"}, {"title", "New"}}).json, "null");
    EXPECT_EQ(call("archive_conversation", {{"id", "c1"}}).json, "null");
    EXPECT_EQ(call("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}}).json, "null");
    // Matches the full call list without skipping any seed calls, because creating a chat makes
    // none. It also shows that one failure does not stop later commands from trying the index
    // again.
    EXPECT_THAT(indexer->calls(),
                ElementsAre("meta c1 title=New archived=-", "meta c1 title=- archived=1", "delete c1"));
}

// ---- Listing ----

struct ListCase {
    std::string_view label;
    // JSON text, parsed before the call. This lets a case tell an explicit null profile from a
    // profile id that merely matches nothing.
    std::string arguments;
    std::vector<std::string> ids;  // newest first
    // When set, the command must reject with this text and ids is ignored; when empty, ids must
    // match in full, so an empty ids then means an empty list and not an unchecked one.
    std::string error;
};
void PrintTo(ListCase const& c, std::ostream* out) { *out << c.label; }

// Chats, agent threads by every project column, kinds overridden by runtime rows, and rows
// that must never show: archived, another profile's, ownerless.
class ListFixture : public ConversationTest {
protected:
    // created_at rises from 100 to 1100 in insertion order, so each expected list reads these rows
    // from the bottom up. The three newest are archived, owned by p2 and ownerless, which makes
    // the limit case meaningful: for p1 a limit of 2 gives agent-openai (800) and chat-codex
    // (700), so hidden rows must be dropped before the limit counts.
    void SetUp() override {
        exec(R"sql(
            INSERT INTO conversations (id, profile_id, title, created_at, kind, project_root, project_id, agent_cwd,
                                       agent_type, is_archived) VALUES
                ('chat-free', 'p1', 't', 100, 'chat', NULL, NULL, NULL, NULL, 0),
                ('chat-a', 'p1', 't', 200, 'chat', '/proj/a', NULL, NULL, NULL, 0),
                ('chat-b', 'p1', 't', 300, 'chat', '/proj/b', NULL, NULL, NULL, 0),
                ('agent-cwd-a', 'p1', 't', 400, 'agent', NULL, NULL, '/proj/a', 'claude-code', 0),
                ('agent-id-a', 'p1', 't', 500, 'agent', NULL, '/proj/a', NULL, 'codex', 0),
                ('agent-elsewhere', 'p1', 't', 600, 'agent', NULL, NULL, '/proj/b', 'codex', 0),
                ('chat-codex', 'p1', 't', 700, 'chat', '/proj/b', NULL, NULL, NULL, 0),
                ('agent-openai', 'p1', 't', 800, 'agent', NULL, NULL, NULL, NULL, 0),
                ('chat-archived', 'p1', 't', 900, 'chat', NULL, NULL, NULL, NULL, 1),
                ('chat-p2', 'p2', 't', 1000, 'chat', NULL, NULL, NULL, NULL, 0),
                ('chat-ownerless', NULL, 't', 1100, 'chat', NULL, NULL, NULL, NULL, 0);
            INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES
                ('chat-codex', 'codex', 'ready', 1), ('agent-openai', 'openai', 'ready', 1);
        )sql");
    }
};

// The parameter is added here and not in ListFixture, so a plain TEST_F can use the same rows
// without needing a case.
class ListTest : public ListFixture, public testing::WithParamInterface<ListCase> {};

TEST_P(ListTest, ListsTheMatchingConversationsNewestFirst) {
    auto const& c = GetParam();
    auto const answer = call("list_conversations", json::parse(c.arguments));
    if (!c.error.empty()) {
        EXPECT_FALSE(answer.resolved());
        EXPECT_EQ(answer.value(), c.error);
        // A rejection holds a message and no rows, so the loop below has nothing to read.
        return;
    }
    // ASSERT rather than EXPECT, because reading ids out of something that is not a list of rows
    // would throw and bury the real answer.
    ASSERT_TRUE(answer.resolved()) << answer.json;
    std::vector<std::string> ids;
    for (auto const& row : answer.value())
        ids.push_back(row.at("id").get<std::string>());
    // Compares the sequence, not a set, so a wrong order fails just like a missing or extra row.
    EXPECT_EQ(ids, c.ids);
}

// The derived kind decides, not the stored one: chat-codex counts as an agent and agent-openai as
// a chat. A project filter keeps a row if project_root, project_id or agent_cwd equals the trimmed
// text, and also keeps chats that have no project. So /proj/a gives agent-openai, agent-id-a,
// agent-cwd-a, chat-a and chat-free, while /proj/a/ matches no column and leaves just the
// projectless agent-openai and chat-free. Adding kind agent removes those two, since both derive
// to chat. A blank root counts as no filter, but an empty kind is an error.
INSTANTIATE_TEST_SUITE_P(
    Filters, ListTest,
    testing::Values(
        ListCase{"no_filter_lists_both_kinds_unarchived",
                 R"({"profileId":"p1"})",
                 {"agent-openai", "chat-codex", "agent-elsewhere", "agent-id-a", "agent-cwd-a", "chat-b", "chat-a",
                  "chat-free"},
                 ""},
        ListCase{"kind_chat_goes_by_the_derived_kind",
                 R"({"profileId":"p1","kind":"chat"})",
                 {"agent-openai", "chat-b", "chat-a", "chat-free"},
                 ""},
        ListCase{"kind_agent_includes_chats_bound_to_local_agents",
                 R"({"profileId":"p1","kind":"agent"})",
                 {"chat-codex", "agent-elsewhere", "agent-id-a", "agent-cwd-a"},
                 ""},
        ListCase{"kind_is_case_sensitive", R"({"profileId":"p1","kind":"Chat"})", {}, "invalid kind filter: Chat"},
        ListCase{"empty_kind_is_refused", R"({"profileId":"p1","kind":""})", {}, "invalid kind filter: "},
        ListCase{"project_keeps_rootless_chats_and_any_column_naming_it",
                 R"({"profileId":"p1","projectRoot":"/proj/a"})",
                 {"agent-openai", "agent-id-a", "agent-cwd-a", "chat-a", "chat-free"},
                 ""},
        ListCase{"project_root_is_trimmed_first",
                 R"({"profileId":"p1","projectRoot":"  /proj/a\t"})",
                 {"agent-openai", "agent-id-a", "agent-cwd-a", "chat-a", "chat-free"},
                 ""},
        ListCase{"project_match_is_exact_text",
                 R"({"profileId":"p1","projectRoot":"/proj/a/"})",
                 {"agent-openai", "chat-free"},
                 ""},
        ListCase{"blank_project_root_is_no_filter",
                 R"({"profileId":"p1","kind":"chat","projectRoot":"   "})",
                 {"agent-openai", "chat-b", "chat-a", "chat-free"},
                 ""},
        ListCase{"project_and_kind_agent_drop_the_rootless_chats",
                 R"({"profileId":"p1","kind":"agent","projectRoot":"/proj/a"})",
                 {"agent-id-a", "agent-cwd-a"},
                 ""},
        ListCase{"limit_takes_the_newest", R"({"profileId":"p1","limit":2})", {"agent-openai", "chat-codex"}, ""},
        ListCase{"limit_zero_lists_nothing", R"({"profileId":"p1","limit":0})", {}, ""},
        ListCase{"null_profile_lists_only_ownerless_rows", R"({"profileId":null})", {"chat-ownerless"}, ""},
        ListCase{"another_profile_sees_only_its_own", R"({"profileId":"p2"})", {"chat-p2"}, ""},
        ListCase{"unknown_profile_lists_nothing", R"({"profileId":"p3"})", {}, ""}),
    [](auto const& info) { return std::string(info.param.label); });

// The listing cases compare ids only; this checks the derived fields within the rows, with and
// without a runtime row.
TEST_F(ListFixture, ResolvesProviderAndAgentTypeAgainstTheRuntimeRow) {
    auto const rows = resolve("list_conversations", {{"profileId", "p1"}});
    // Looks a row up by id, so the checks do not depend on list order. A missing id gives a null
    // value, on which at() throws, so an absent row fails the test instead of passing unnoticed.
    auto const row = [&](std::string const& id) {
        for (auto const& r : rows) {
            if (r.at("id") == id) return r;
        }
        return json();
    };
    EXPECT_EQ(row("chat-codex").at("kind"), "agent");
    // The seed leaves this row's agent_type NULL, so codex can only come from the runtime row's
    // provider.
    EXPECT_EQ(row("chat-codex").at("agent_type"), "codex");
    EXPECT_EQ(row("agent-openai").at("kind"), "chat");
    EXPECT_EQ(row("agent-openai").at("selected_provider"), "openai");
    // With no runtime row there is nothing to fill the provider from, so the key is present and
    // null, and the stored agent_type below is passed through unchanged.
    EXPECT_EQ(row("agent-cwd-a").at("selected_provider"), nullptr);
    EXPECT_EQ(row("agent-cwd-a").at("agent_type"), "claude-code");
}

// The stored agent_cwd is an absolute canonical path while the filter is written relative to the
// working folder, so the row can be found only if the command resolves the filter first.
TEST_F(ConversationTest, ARelativeProjectRootAlsoMatchesItsCanonicalForm) {
    // The temporary folder may itself sit behind a symbolic link. Resolving it here makes the
    // stored text equal to what canonicalising the relative path yields, and the listing compares
    // text exactly.
    auto const folder = std::filesystem::canonical(home.root()) / "proj";
    std::filesystem::create_directories(folder);
    auto const relative = std::filesystem::relative(folder, std::filesystem::current_path());
    exec(
        "INSERT INTO conversations (id, profile_id, title, created_at, kind, agent_cwd) VALUES "
        "('agent-1', 'p1', 't', 1, 'agent', '" +
        folder.string() + "')");
    auto const rows =
        resolve("list_conversations", {{"profileId", "p1"}, {"kind", "agent"}, {"projectRoot", relative.string()}});
    // Has to stop the test on a mismatch: indexing a const JSON array past its end is undefined
    // behaviour.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("id"), "agent-1");
}

// ---- normalize_project_root ----

class ProjectRootTest : public testing::Test {
protected:
    tavro::test::TempAppData home;
    // Declared after home because members are initialised in declaration order and this reads
    // home.root(). It is canonical so that expected paths built from it contain no links of their
    // own.
    std::filesystem::path const root = std::filesystem::canonical(home.root());
};

TEST_F(ProjectRootTest, NormalizesAsTheListingAndCreationExpect) {
    std::filesystem::create_directories(root / "real");
    // The target folder is created first, since resolving the link to its target needs the target
    // to exist.
    std::filesystem::create_directory_symlink(root / "real", root / "link");
    auto const working = std::filesystem::current_path();
    // Built from the working folder at run time, so the relative case holds wherever the test
    // program is started.
    auto const to_real = std::filesystem::relative(root / "real", working).string();

    struct Case {
        std::string_view label;
        std::string input;
        // nullopt stands for no project at all, which is why blank input does not come back as an
        // empty string.
        std::optional<std::string> expected;
    };
    // Trimming comes first and covers Unicode spaces such as U+3000 and U+00A0. What follows
    // depends on whether the path exists: existing ones are resolved through links and dot
    // segments, so link and real/../real both become real. Missing ones cannot be resolved and
    // keep their text: /no/such/dir stays as it is, and not-there/x is joined to the working
    // folder. That last case needs a working folder without such an entry.
    std::vector<Case> const cases = {
        {"blank", " \t\n ", std::nullopt},
        {"unicode_blank", "\u3000\u00a0", std::nullopt},
        {"absolute_missing_trimmed", "\u3000/no/such/dir ", "/no/such/dir"},
        {"symlink_to_its_target", (root / "link").string(), (root / "real").string()},
        {"dot_segments_resolved", (root / "real" / ".." / "real").string(), (root / "real").string()},
        {"relative_existing_made_canonical", to_real, (root / "real").string()},
        {"relative_missing_joined_to_the_working_folder", "not-there/x", (working / "not-there/x").string()},
    };
    for (auto const& c : cases) {
        // The label is printed with a failure because all inputs share this one check, and EXPECT
        // lets the remaining inputs run.
        EXPECT_EQ(normalize_project_root(c.input), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace tavro::conversations::test
