/*
 * Checks what conversation commands promise around their database jobs: the exact JSON of their
 * records, the text of failures, where index calls run and how a repeated message is stored. Most
 * tests send commands through the fixture's caller, while JobFailureTest hands its own jobs
 * straight to run_db on the run-time. The shared pool matters to the outcome: a throw inside it
 * spoils it for later jobs, whereas jobs without one do not affect each other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/command_table.hpp"
#include "conversations/conversation_fixture.hpp"
#include "database/db_jobs.hpp"

namespace tavro::conversations::test {
namespace {

using database::Db;
using database::JobFailureText;

using testing::Each;
using testing::ElementsAre;
using testing::SizeIs;

// The page's view of the five records: every key, in its fixed order, absent values as null.
TEST_F(ConversationTest, RecordsCarryEveryKeyInTheirFixedOrder) {
    auto const keys_of = [](std::string const& text) {
        // ordered_json keeps the keys as they stand in the text; plain json would sort them and
        // hide a change of order. For a list the first record stands for the rest, and an empty
        // list throws here.
        auto const parsed = nlohmann::ordered_json::parse(text);
        auto const& record = parsed.is_array() ? parsed.at(0) : parsed;
        std::vector<std::string> keys;
        for (auto const& [key, value] : record.items())
            keys.push_back(key);
        return keys;
    };
    // Uses call, not resolve, because the raw answer text is needed to see the key order.
    auto const conversation = call("create_conversation", {{"profileId", "p1"}, {"id", "c1"}, {"title", "t"}});
    auto const row = call("list_conversations", {{"profileId", "p1"}});
    // Gives get_messages a record to return; in the same way session s1 is created before the
    // event that refers to it.
    resolve("save_message",
            {{"id", "m1"}, {"conversationId", "c1"}, {"role", "user"}, {"content", "x"}, {"timestamp", 1}});
    auto const message = call("get_messages", {{"conversationId", "c1"}, {"limit", 1}});
    auto const session =
        call("create_runtime_session", {{"profileId", "p1"}, {"id", "s1"}, {"title", "t"}, {"environment", "file"}});
    auto const event =
        call("add_session_event",
             {{"profileId", "p1"}, {"id", "e1"}, {"sessionId", "s1"}, {"eventType", "content"}, {"title", "t"}});

    EXPECT_THAT(keys_of(conversation.json),
                ElementsAre("id", "title", "created_at", "selected_model", "selected_provider", "project_root",
                            "is_archived", "employee_id", "privileged", "routing_preference"));
    // A listed row is not the created record with more keys: it has 18 instead of 10, and puts
    // selected_provider before selected_model where the other has them reversed.
    EXPECT_THAT(
        keys_of(row.json),
        ElementsAre("id", "title", "created_at", "kind", "project_root", "is_archived", "selected_provider",
                    "selected_model", "employee_id", "agent_type", "agent_session_id", "agent_cwd", "agent_model_id",
                    "agent_permission_mode", "agent_metadata", "project_id", "privileged", "routing_preference"));
    EXPECT_THAT(keys_of(message.json),
                ElementsAre("id", "conversation_id", "role", "content", "model", "timestamp", "metadata", "provider"));
    EXPECT_THAT(keys_of(session.json),
                ElementsAre("id", "profile_id", "title", "status", "environment", "context", "policy", "thread_id",
                            "project_root", "created_at", "updated_at", "resumed_at"));
    EXPECT_THAT(keys_of(event.json),
                ElementsAre("id", "session_id", "event_type", "title", "content", "metadata", "status", "created_at"));
    // Compares the whole text, so spacing, nulls and booleans count as well. No createdAt was
    // passed, so created_at is the manual clock's start, kStartMs.
    EXPECT_EQ(row.json, R"([{"id":"c1","title":"t","created_at":1700000000000,"kind":"chat","project_root":null,)"
                        R"("is_archived":false,"selected_provider":null,"selected_model":null,"employee_id":null,)"
                        R"("agent_type":null,"agent_session_id":null,"agent_cwd":null,"agent_model_id":null,)"
                        R"("agent_permission_mode":null,"agent_metadata":null,"project_id":null,"privileged":false,)"
                        R"("routing_preference":null}])");
}

// After a holder failed inside the shared connection, every command of every family is refused
// with the poisoned lock's text.
struct PoisonedCase {
    // Becomes the last part of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    std::string_view label;
    std::string command;
    std::string arguments;
};
// Found by GoogleTest through argument-dependent lookup, so a failing case prints its label
// instead of the struct's raw bytes.
void PrintTo(PoisonedCase const& c, std::ostream* out) { *out << c.label; }

class PoisonedPoolTest : public ConversationTest, public testing::WithParamInterface<PoisonedCase> {};

TEST_P(PoisonedPoolTest, RefusesEveryLaterJob) {
    // Has to come before the throw, since creating a chat uses the same pool and would be refused
    // afterwards.
    create_chat("c1");
    // with_connection turns the exception into a failed result, hence EXPECT_FALSE and not
    // EXPECT_THROW; the lock stays poisoned from here on.
    EXPECT_FALSE(pool->with_connection([](database::Db&) -> Result<void> { throw std::runtime_error("boom"); }));
    EXPECT_EQ(reject(GetParam().command, json::parse(GetParam().arguments)),
              "DB mutex poisoned: poisoned lock: another task failed inside");
}

// Session "s" is never created: the poisoned lock is met before a lookup could report it missing.
// A case runs under a name such as
// Commands/PoisonedPoolTest.RefusesEveryLaterJob/get_conversation.
INSTANTIATE_TEST_SUITE_P(
    Commands, PoisonedPoolTest,
    testing::Values(PoisonedCase{"get_conversation", "get_conversation", R"({"profileId":"p1","id":"c1"})"},
                    PoisonedCase{"list_conversations", "list_conversations", R"({"profileId":"p1"})"},
                    PoisonedCase{"save_message", "save_message",
                                 R"({"id":"m","conversationId":"c1","role":"user","content":"x","timestamp":1})"},
                    PoisonedCase{"get_thread_draft", "get_thread_draft", R"({"threadId":"c1"})"},
                    PoisonedCase{"get_runtime_session", "get_runtime_session", R"({"profileId":"p1","id":"s"})"},
                    PoisonedCase{"get_session_events", "get_session_events", R"({"profileId":"p1","sessionId":"s"})"}),
    [](auto const& info) { return std::string(info.param.label); });

// run_db itself, with jobs no command would write.
class JobFailureTest : public ConversationTest {
protected:
    explicit JobFailureTest(SharedPool shared = SharedPool::Registered) : ConversationTest(shared) {}
    template <class F>
    Result<void> run_job(JobFailureText form, F op) {
        // The closure needs a name: a lambda coroutine reads its captures from the closure object,
        // not from its own frame. As a local it lives until get() returns, while a temporary would
        // be gone once the coroutine was first suspended.
        auto task = [this, form, op]() -> boost::asio::awaitable<Result<void>> {
            auto outcome = co_await run_db(*app, form, op);
            co_return outcome;
        };
        // Blocks the test's thread until the job has finished on the run-time, so callers get a
        // plain result; calling it from a run-time thread could wait on itself.
        return boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future).get();
    }
};

TEST_F(JobFailureTest, AJobThatThrowsIsReportedInEachFamilysFormAndPoisonsTheLock) {
    auto const throwing = [](Db&) -> Result<void> { throw std::runtime_error("bad row"); };
    auto const chat = run_job(JobFailureText::TaskFailure, throwing);
    ASSERT_FALSE(chat);
    EXPECT_EQ(chat.error().message, "internal error: bad row");

    // This job would succeed on a working pool. It asks for the JoinError form, yet the expected
    // text has no "Join error: " in front: the poisoned lock's message comes through as it is.
    auto const later = run_job(JobFailureText::JoinError, [](Db&) -> Result<void> { return {}; });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "DB mutex poisoned: poisoned lock: another task failed inside");
}

class NoPoolTest : public JobFailureTest {
protected:
    NoPoolTest() : JobFailureTest(SharedPool::Absent) {}
};

TEST_F(NoPoolTest, AJobThatThrowsOnItsOwnConnectionLeavesLaterJobsAlone) {
    // Here the JoinError form does add its prefix, so "bad" becomes "Join error: internal error:
    // bad".
    auto const failed =
        run_job(JobFailureText::JoinError, [](Db&) -> Result<void> { throw std::runtime_error("bad"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Join error: internal error: bad");
    // With no shared pool this job gets a connection of its own and meets no lock poisoned by the
    // first.
    EXPECT_TRUE(run_job(JobFailureText::JoinError, [](Db&) -> Result<void> { return {}; }));
}

TEST_F(NoPoolTest, JobsOpenTheirOwnConnectionInTheDataFolderBeforeStartUpHasOne) {
    // Profile p1 is accepted because the constructor seeded it into this same file before letting
    // go of its pool.
    create_chat("c1");
    EXPECT_TRUE(std::filesystem::exists(paths.data_dir() / "chat.db"));
    // Reads back in one command what another wrote, so the rows must have reached the file and not
    // just one job's connection.
    EXPECT_EQ(resolve("get_conversation", {{"profileId", "p1"}, {"id", "c1"}}).at("title"), "Chat c1");
    resolve("create_runtime_session", {{"profileId", "p1"}, {"id", "s1"}, {"title", "t"}, {"environment", "file"}});
    EXPECT_EQ(resolve("get_runtime_session", {{"profileId", "p1"}, {"id", "s1"}}).at("status"), "idle");
}

TEST_F(ConversationTest, IndexFollowUpsRunOffTheRunTimesThreads) {
    // Set before the first command, because only calls made after this are noted.
    indexer->watch_threads_of(*runtime);
    create_chat("c1");
    resolve("save_message",
            {{"id", "m1"}, {"conversationId", "c1"}, {"role", "user"}, {"content", "x"}, {"timestamp", 1}});
    resolve("update_conversation", {{"id", "c1"}, {"title", "New"}});
    resolve("archive_conversation", {{"id", "c1"}});
    resolve("set_conversation_privileged", {{"id", "c1"}, {"privileged", true}});
    // The size is checked as well because Each also holds for an empty list. Nothing waits here,
    // so the test relies on the index calls being done by the time the commands answer.
    EXPECT_THAT(indexer->calls_on_runtime_threads(), SizeIs(4));
    EXPECT_THAT(indexer->calls_on_runtime_threads(), Each(false));
}

TEST_F(ConversationTest, WithoutRegisteredServicesTheCommandsIndexNothingAndStillAnswer) {
    // A registry without ConversationServices: the defaults apply.
    StateRegistry bare;
    must(bare.put(pool));
    // Built beside the fixture's own stack on the same pool and run-time; only the registry
    // differs. The locals are declared in order of dependence, so they are destroyed caller first
    // and registry last.
    AppHandle bare_app(
        AppHandle::Services{.paths = &paths, .stores = &stores, .states = &bare, .runtime = runtime.get()});
    CommandDispatcher bare_dispatcher(command_table(), bare_app);
    HeadlessCaller bare_caller(bare_dispatcher);
    EXPECT_TRUE(
        bare_caller.call("create_conversation", json{{"profileId", "p1"}, {"id", "c1"}, {"title", "t"}}).resolved());
    EXPECT_EQ(bare_caller.call("archive_conversation", json{{"id", "c1"}}).json, "null");
    // The fixture's indexer is still registered in states, so an empty log shows that the bare
    // stack does not reach it.
    EXPECT_THAT(indexer->calls(), testing::IsEmpty());
}

// A cloud chat's message mirrored into the local history twice, as the employees' chat sync may apply it:
// the sync takes a refusal whose text names a unique constraint as "already stored" and reports any other,
// so a repeat must be taken or refused with that text, and never leaves two rows.
json mirrored_cloud_message(std::string const& content) {
    // The id is fixed and only the content varies, so two calls describe the same message. The
    // metadata is a string holding JSON text, not a nested object.
    return json{{"id", "cloud-employee-1:m1"}, {"conversationId", "c-cloud"}, {"role", "assistant"},
                {"content", content},          {"timestamp", 2'000},          {"metadata", R"({"source":"cloud"})"}};
}

TEST_F(ConversationTest, AMirroredMessageAppliedTwiceIsStoredOnceAndAnyRefusalNamesTheUniqueRule) {
    create_chat("c-cloud");
    resolve("save_message", mirrored_cloud_message("Drafted."));
    // Covers both kinds of repeat: first the identical message, then the same id with changed
    // content.
    for (auto const* content : {"Drafted.", "Drafted, then edited."}) {
        // Uses call because either answer is allowed; resolve would fail the test on a refusal.
        auto const again = call("save_message", mirrored_cloud_message(content));
        if (!again.resolved()) {
            std::regex const unique("unique", std::regex::icase);
            EXPECT_TRUE(std::regex_search(again.json, unique)) << again.json;
        }
        // The limit leaves room for a duplicate to show; with a limit of 1 a second row would go
        // unseen.
        auto const rows = resolve("get_messages", {{"conversationId", "c-cloud"}, {"limit", 100}});
        ASSERT_EQ(rows.size(), 1u) << rows.dump();
        // Only the id is compared, which leaves open whether the first or the edited content is
        // kept.
        EXPECT_EQ(rows[0]["id"], "cloud-employee-1:m1");
    }
}

}  // namespace
}  // namespace tavro::conversations::test
