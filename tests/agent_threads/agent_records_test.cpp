// Agent thread records through the page's commands on a real "chat.db": the derived kind, the
// re-spawn merge, the owner match, archive with and without the bridge's origin.
#include <filesystem>
#include <string>
#include <vector>

#include "agent_threads/agent_records.hpp"
#include "agent_threads/agent_thread_fixture.hpp"
#include "agent_threads/operations.hpp"

namespace tavro::agent_threads::test {
namespace {

class AgentRecordsTest : public AgentThreadTest {};

TEST_F(AgentRecordsTest, AThreadForAnUnregisteredProfileIsRefusedAndNothingIsWritten) {
    // The page's placeholder before its profiles load, and an id removed since.
    for (auto const* owner : {"profile-inaugural-migration", "gone"}) {
        EXPECT_EQ(reject("create_agent_conversation",
                         json{{"profileId", owner}, {"id", "t1"}, {"title", "Thread"}, {"agentType", "claude-code"}}),
                  "Profile not found");
    }
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM conversations"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
    create_agent("t1", "claude-code");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM conversations WHERE profile_id = 'p1'"), 1);
}

// Stored kind x runtime provider: what get, archive and the record's agent type make of it.
TEST_F(AgentRecordsTest, DerivedKindDecidesWhatCountsAsAnAgentThread) {
    struct Case {
        char const* kind;
        char const* provider;  // null: no runtime row
        bool agent;
        char const* agent_type;  // the record's, when it is one
    };
    std::vector<Case> const cases = {
        {"agent", nullptr, true, "claude-code"}, {"agent", "gemini", true, "gemini"},
        {"agent", "openai", false, ""},          {"chat", nullptr, false, ""},
        {"chat", "codex", true, "codex"},        {"chat", "lmstudio", true, "lmstudio"},
        {"chat", "anthropic", false, ""},
    };
    int n = 0;
    for (auto const& c : cases) {
        std::string const id = std::to_string(++n);
        // A NULL agent type: the runtime's provider fills the record's, except for kind agent without a runtime row.
        std::string const agent_type = c.provider == nullptr ? "'claude-code'" : "NULL";
        exec("INSERT INTO conversations (id, profile_id, title, created_at, kind, agent_type) VALUES ('" + id +
             "', 'p1', 't', 1, '" + c.kind + "', " + agent_type + ")");
        if (c.provider != nullptr) {
            exec("INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES ('" + id +
                 "', '" + c.provider + "', 'idle', 1)");
        }
        SCOPED_TRACE(std::string(c.kind) + " / " + (c.provider ? c.provider : "none"));
        json const got = resolve("get_agent_conversation", {{"profileId", "p1"}, {"id", id}});
        EXPECT_EQ(!got.is_null(), c.agent);
        if (c.agent) {
            EXPECT_EQ(got["agent_type"], c.agent_type);
            EXPECT_EQ(resolve("archive_agent_conversation", {{"id", id}}), nullptr);
        } else {
            EXPECT_EQ(reject("archive_agent_conversation", {{"id", id}}), "agent conversation was not found");
            EXPECT_EQ(scalar<std::int64_t>("SELECT is_archived FROM conversations WHERE id = '" + id + "'"), 0);
        }
    }
}

TEST_F(AgentRecordsTest, RecordKeysComeInTheirOrderWithNullsWritten) {
    auto const answer = call("create_agent_conversation",
                             {{"profileId", nullptr}, {"id", kThreadA}, {"title", "T"}, {"agentType", "codex"}});
    ASSERT_TRUE(answer.resolved());
    EXPECT_EQ(
        answer.json,
        std::string(R"({"id":")") + kThreadA +
            R"(","title":"T","created_at":1700000000000,"agent_type":"codex","agent_session_id":null,)"
            R"("agent_cwd":null,"agent_model_id":null,"agent_permission_mode":null,"agent_metadata":null,)"
            R"("project_id":null,"project_root":null,"is_archived":false,"privileged":false,"bound_here":false})");
}

TEST_F(AgentRecordsTest, RespawnKeepsTheStoredIdentityAndAnswersTheRequest) {
    auto const folder_one = home.root() / "one";
    auto const folder_two = home.root() / "two";
    std::filesystem::create_directories(folder_one);
    std::filesystem::create_directories(folder_two);
    create_agent(kThreadA, "claude-code",
                 {{"agentCwd", folder_one.string()}, {"agentSessionId", "s1"}, {"agentMetadata", R"({"a":1})"}});
    std::int64_t const first_bound = scalar<std::int64_t>(
        std::string("SELECT agent_bound_here_at FROM conversations WHERE id = '") + kThreadA + "'");

    clock.advance_ms(5'000);
    json const second = resolve("create_agent_conversation", {{"profileId", "p2"},
                                                              {"id", kThreadA},
                                                              {"title", "Second"},
                                                              {"agentType", "codex"},
                                                              {"agentCwd", folder_two.string()}});
    // The answer is the second request with the stored archived flag, not the merged row.
    EXPECT_EQ(second["title"], "Second");
    EXPECT_EQ(second["agent_type"], "codex");
    EXPECT_EQ(second["created_at"], kStartMs + 5'000);
    EXPECT_EQ(second["agent_session_id"], nullptr);
    EXPECT_EQ(second["project_root"], std::filesystem::canonical(folder_two).string());

    json const stored = resolve("get_agent_conversation", {{"profileId", "p1"}, {"id", kThreadA}});
    EXPECT_EQ(stored["title"], std::string("Thread ") + kThreadA);
    EXPECT_EQ(stored["agent_type"], "claude-code");
    EXPECT_EQ(stored["created_at"], kStartMs);
    EXPECT_EQ(stored["agent_cwd"], folder_one.string());
    EXPECT_EQ(stored["project_root"], std::filesystem::canonical(folder_one).string());
    EXPECT_EQ(stored["project_id"], stored["project_root"]);
    EXPECT_EQ(stored["agent_session_id"], "s1");  // none given: the stored one stays
    EXPECT_EQ(stored["agent_metadata"], R"({"a":1})");
    EXPECT_TRUE(stored["bound_here"].get<bool>());
    EXPECT_TRUE(resolve("get_agent_conversation", {{"profileId", "p2"}, {"id", kThreadA}}).is_null());

    resolve("create_agent_conversation", {{"profileId", "p1"},
                                          {"id", kThreadA},
                                          {"title", "Third"},
                                          {"agentType", "codex"},
                                          {"agentSessionId", "s2"},
                                          {"agentMetadata", R"({"b":2})"}});
    json const third = resolve("get_agent_conversation", {{"profileId", "p1"}, {"id", kThreadA}});
    EXPECT_EQ(third["agent_session_id"], "s2");
    EXPECT_EQ(third["agent_metadata"], R"({"b":2})");
    EXPECT_EQ(scalar<std::int64_t>(std::string("SELECT agent_bound_here_at FROM conversations WHERE id = '") +
                                   kThreadA + "'"),
              first_bound);
}

TEST_F(AgentRecordsTest, ProjectRootComesFromTheRootOrElseTheWorkingFolder) {
    auto const folder = home.root() / "work";
    std::filesystem::create_directories(folder);
    json const from_cwd =
        create_agent(kThreadA, "codex", {{"projectRoot", "   "}, {"agentCwd", folder.string() + "/"}});
    EXPECT_EQ(from_cwd["project_root"], std::filesystem::canonical(folder).string());
    EXPECT_EQ(from_cwd["project_id"], from_cwd["project_root"]);
    EXPECT_EQ(from_cwd["agent_cwd"], folder.string() + "/");  // as sent

    json const neither = create_agent(kThreadB, "codex");
    EXPECT_TRUE(neither["project_root"].is_null());
    EXPECT_TRUE(neither["project_id"].is_null());

    json const relative = create_agent(kSessionP, "codex", {{"projectRoot", "some/where"}});
    EXPECT_EQ(relative["project_root"], (std::filesystem::current_path() / "some/where").string());
}

TEST_F(AgentRecordsTest, CreateTakesTheFenceOfAnOwnerlessArchivedSessionWithTheSameId) {
    exec(std::string("INSERT INTO dadod_provider_session_lifecycle (provider_session_id, conversation_id, "
                     "is_archived, updated_at) VALUES ('") +
         kThreadA + "', NULL, 1, 0)");
    json const created = create_agent(kThreadA);
    EXPECT_TRUE(created["is_archived"].get<bool>());
    EXPECT_EQ(scalar<std::string>("SELECT conversation_id FROM dadod_provider_session_lifecycle"), kThreadA);
    EXPECT_EQ(scalar<std::int64_t>("SELECT updated_at % 1000 FROM dadod_provider_session_lifecycle"), 0);
    EXPECT_GT(scalar<std::int64_t>("SELECT updated_at FROM dadod_provider_session_lifecycle"), 0);
}

TEST_F(AgentRecordsTest, CreateOverAChatKeepsItAChat) {
    create_chat(kThreadA);
    create_agent(kThreadA);
    EXPECT_EQ(scalar<std::string>("SELECT kind FROM conversations"), "chat");
    EXPECT_TRUE(resolve("get_agent_conversation", {{"profileId", "p1"}, {"id", kThreadA}}).is_null());
}

// profile_id IS ?: an absent profile matches only ownerless rows.
TEST_F(AgentRecordsTest, GetMatchesTheOwnerExactly) {
    create_agent(kThreadA);
    resolve("create_agent_conversation", {{"id", kThreadB}, {"title", "T"}, {"agentType", "codex"}});
    struct Case {
        json profile;
        char const* id;
        bool found;
    };
    for (auto const& c : std::vector<Case>{{"p1", kThreadA, true},
                                           {"p2", kThreadA, false},
                                           {nullptr, kThreadA, false},
                                           {nullptr, kThreadB, true},
                                           {"p1", kThreadB, false},
                                           {"p1", "no-such-id", false}}) {
        SCOPED_TRACE(c.profile.dump() + " " + c.id);
        json const got = resolve("get_agent_conversation", {{"profileId", c.profile}, {"id", c.id}});
        EXPECT_EQ(!got.is_null(), c.found);
    }
}

TEST_F(AgentRecordsTest, ArchiveFromThePageEmitsNothingAndFromTheBridgeNamesTheTarget) {
    create_agent(kThreadA);
    std::string const before = sync_state(kThreadA);
    EXPECT_EQ(resolve("archive_agent_conversation", {{"id", kThreadA}}), nullptr);
    EXPECT_TRUE(events.events_named(kConversationArchivedEvent).empty());
    std::string const after_first = sync_state(kThreadA);
    EXPECT_NE(after_first, before);

    // Again: still archived, marked again, the index told again.
    must(run(archive_agent_conversation_with_origin(*app, kThreadA, true, std::string(kSessionP))));
    EXPECT_NE(sync_state(kThreadA), after_first);
    auto const emitted = events.events_named(kConversationArchivedEvent);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].payload, std::string(R"({"conversationId":")") + kThreadA +
                                      R"(","targetProviderSessionId":")" + kSessionP + "\"}");
    std::string const meta = std::string("meta ") + kThreadA + " title=- archived=1";
    EXPECT_EQ(indexer->calls(), (std::vector<std::string>{meta, meta}));

    // The bridge's origin without a target tells nobody.
    must(run(archive_agent_conversation_with_origin(*app, kThreadA, true, std::nullopt)));
    EXPECT_EQ(events.events_named(kConversationArchivedEvent).size(), 1u);
}

TEST_F(AgentRecordsTest, ArchiveOfNoAgentThreadChangesNothing) {
    create_chat(kThreadA);
    std::string const before = sync_state(kThreadA);
    for (char const* id : {kThreadA, kThreadB}) {
        auto const failed = run(archive_agent_conversation_with_origin(*app, id, true, std::string(kSessionP)));
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error().message, "agent conversation was not found");
    }
    EXPECT_EQ(sync_state(kThreadA), before);
    EXPECT_TRUE(indexer->calls().empty());
    EXPECT_TRUE(events.events().empty());
}

// The ruling on soft-deleted rows: a late write must not undo the deletion through history sync.
TEST_F(AgentRecordsTest, SyncMarksLeaveSoftDeletedRowsDeleted) {
    create_agent(kThreadA);
    exec("DELETE FROM sync_outbox");
    exec(std::string("UPDATE conversations SET deleted_at = 5 WHERE id = '") + kThreadA + "'");
    std::string const before = sync_state(kThreadA);
    resolve("set_agent_conversation_title", {{"id", kThreadA}, {"title", "Late"}});
    resolve("set_agent_conversation_cwd", {{"id", kThreadA}, {"agentCwd", "/late"}});
    resolve("archive_agent_conversation", {{"id", kThreadA}});
    EXPECT_EQ(sync_state(kThreadA), before);
    EXPECT_EQ(scalar<std::int64_t>("SELECT deleted_at FROM conversations"), 5);
}

TEST_F(AgentRecordsTest, ARowWithoutAnyAgentTypeCannotBeRead) {
    exec("INSERT INTO conversations (id, profile_id, title, created_at, kind) VALUES ('x', 'p1', 't', 1, 'agent')");
    std::string const error = reject("get_agent_conversation", {{"profileId", "p1"}, {"id", "x"}});
    EXPECT_NE(error.find("Invalid column type"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavro::agent_threads::test
