// The single-column writes of an agent thread: each command's guard and its sync-mark rule,
// checked against the stored column, the row version and the outbox.
#include <string>
#include <vector>

#include "agent_threads/agent_thread_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::agent_threads::test {
namespace {

class AgentFieldUpdatesTest : public AgentThreadTest {
protected:
    // The cast lets number columns be compared as text too, and NULL comes back as nullopt. Name
    // and id are pasted into the SQL unescaped, so pass only plain literals.
    std::optional<std::string> column(std::string const& name, std::string const& id) {
        return scalar<std::optional<std::string>>("SELECT CAST(" + name + " AS TEXT) FROM conversations WHERE id = '" +
                                                  id + "'");
    }
};

enum class Target { Agent, Chat, Missing };
// Always expects a new sync mark on any existing row, even when the guard stopped the write;
// OnWrite expects one only together with a stored value.
enum class Marks { Always, OnWrite, Never };

struct SetterCase {
    char const* command;
    char const* column;
    json extra;  // the arguments besides id
    // The column's expected value after a write; nullopt means it was set to NULL, not that
    // nothing was written.
    std::optional<std::string> written;
    Marks marks;
};

TEST_F(AgentFieldUpdatesTest, EachSetterWritesUnderItsGuardAndMarksByItsRule) {
    // The values are odd on purpose: an empty title, a path with outer spaces and "..", metadata
    // that is not JSON. Each must be stored exactly as given, without trimming, normalising or
    // parsing.
    std::vector<SetterCase> const cases = {
        {"set_agent_conversation_title", "title", {{"title", ""}}, "", Marks::Always},
        {"set_agent_conversation_cwd", "agent_cwd", {{"agentCwd", " rel/../x "}}, " rel/../x ", Marks::Always},
        {"set_agent_conversation_metadata",
         "agent_metadata",
         {{"agentMetadata", "not json"}},
         "not json",
         Marks::Always},
        {"set_agent_conversation_metadata",
         "agent_metadata",
         {{"agentMetadata", nullptr}},
         std::nullopt,
         Marks::Always},
        {"set_agent_conversation_model_id",
         "agent_model_id",
         {{"agentType", "codex"}, {"agentModelId", "m"}},
         "m",
         Marks::OnWrite},
        {"set_agent_conversation_permission_mode",
         "agent_permission_mode",
         {{"agentType", "codex"}, {"agentPermissionMode", "auto"}},
         "auto",
         Marks::OnWrite},
    };
    int n = 0;
    for (auto const& c : cases) {
        for (Target const target : {Target::Agent, Target::Chat, Target::Missing}) {
            // Every pair of case and target gets its own id, "1" to "18" for six cases and three
            // targets, so no row or outbox entry carries over from an earlier pair.
            std::string const id = std::to_string(++n);
            // The type matches the agentType argument of the guarded commands, and the metadata
            // starts as "{}" so that the null case has a value to clear.
            if (target == Target::Agent) create_agent(id, "codex", {{"agentMetadata", "{}"}});
            if (target == Target::Chat) create_chat(id);
            SCOPED_TRACE(std::string(c.command) + " on " + std::to_string(static_cast<int>(target)));
            std::string const before = target == Target::Missing ? "" : sync_state(id);
            auto const stored_before = target == Target::Missing ? std::nullopt : column(c.column, id);
            json arguments = c.extra;
            arguments["id"] = id;
            // The answer is null for all three targets, so a skipped write shows only in the
            // stored state checked below.
            EXPECT_EQ(resolve(c.command, arguments), nullptr);
            if (target == Target::Missing) {
                // A setter must neither create the missing row nor queue a change for it.
                EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM conversations WHERE id = '" + id + "'"), 0);
                EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox WHERE row_id = '" + id + "'"), 0);
                continue;
            }
            bool const written = target == Target::Agent;
            EXPECT_EQ(column(c.column, id), written ? c.written : stored_before);
            // For a chat row, the title setter leaves the column alone but still marks (written
            // false, marked true), while the model setter does neither.
            bool const marked = c.marks == Marks::Always || (c.marks == Marks::OnWrite && written);
            EXPECT_EQ(sync_state(id) != before, marked) << before << " -> " << sync_state(id);
        }
    }
}

// The thread belongs to claude-code while both writes claim codex, so the commands still resolve
// but leave the row and its sync state as they were, with one log line each.
TEST_F(AgentFieldUpdatesTest, AgentTypeGuardDropsAWriteForAnotherAgentAndSaysSo) {
    create_agent(kThreadA, "claude-code");
    std::string const before = sync_state(kThreadA);
    // Must exist before the two commands run, or their log lines would be missed.
    tavro::test::LogCapture logs;
    resolve("set_agent_conversation_model_id", {{"id", kThreadA}, {"agentType", "codex"}, {"agentModelId", "m"}});
    resolve("set_agent_conversation_permission_mode",
            {{"id", kThreadA}, {"agentType", "codex"}, {"agentPermissionMode", "plan"}});
    EXPECT_EQ(column("agent_model_id", kThreadA), std::nullopt);
    EXPECT_EQ(sync_state(kThreadA), before);
    std::string const id(kThreadA);
    EXPECT_EQ(logs.lines_containing("[Agent] model write skipped: thread " + id + " no longer belongs to codex (#4788)")
                  .size(),
              1u);
    EXPECT_EQ(logs.lines_containing("[Agent] permission-mode write skipped: thread " + id +
                                    " no longer belongs to codex (#4788)")
                  .size(),
              1u);
}

// A provider in the runtime table outweighs the stored kind: "chat" with claude-code accepts the
// session id, "agent" with anthropic refuses it. Without a runtime row the stored kind decides.
// agent_type is codex in all four rows, so it cannot be what makes the difference.
TEST_F(AgentFieldUpdatesTest, SessionIdFollowsTheDerivedKind) {
    struct Case {
        char const* kind;
        char const* provider;
        bool written;
    };
    int n = 0;
    for (auto const& c : std::vector<Case>{{"chat", "claude-code", true},
                                           {"agent", "anthropic", false},
                                           {"agent", nullptr, true},
                                           {"chat", nullptr, false}}) {
        std::string const id = std::to_string(++n);
        // Inserted directly, so that the stored kind can contradict the provider added next.
        exec("INSERT INTO conversations (id, profile_id, title, created_at, kind, agent_type) VALUES ('" + id +
             "', 'p1', 't', 1, '" + c.kind + "', 'codex')");
        if (c.provider != nullptr) {
            exec("INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES ('" + id +
                 "', '" + c.provider + "', 'idle', 1)");
        }
        std::string const before = sync_state(id);
        auto const answer = call("set_agent_conversation_session_id", {{"id", id}, {"agentSessionId", ""}});
        SCOPED_TRACE(id);
        EXPECT_EQ(answer.resolved(), c.written) << answer.json;
        if (!c.written) {
            // Unlike the setters above, a row the guard excludes is an error here, with the same
            // text as an id that does not exist.
            EXPECT_EQ(answer.value(), "Query returned no rows");
        }
        // The empty string is a real value: an accepted write stores "", a refused one leaves
        // NULL, and the comparison tells them apart.
        EXPECT_EQ(column("agent_session_id", id), c.written ? std::optional<std::string>("") : std::nullopt);
        EXPECT_EQ(sync_state(id) != before, c.written);
    }
    EXPECT_EQ(reject("set_agent_conversation_session_id", {{"id", "none"}, {"agentSessionId", "s"}}),
              "Query returned no rows");
}

TEST_F(AgentFieldUpdatesTest, BoundHereIsSetOnceAndNeverSynced) {
    create_chat(kThreadA);
    // Clears whatever the fixture stored, so the first call below has an unset column to fill.
    exec(std::string("UPDATE conversations SET agent_bound_here_at = NULL WHERE id = '") + kThreadA + "'");
    std::string const before = sync_state(kThreadA);
    resolve("mark_agent_conversation_bound_here", {{"id", kThreadA}});
    // With the clock moved on, a second write would store kStartMs + 1000; finding kStartMs proves
    // that the first time was kept.
    clock.advance_ms(1'000);
    resolve("mark_agent_conversation_bound_here", {{"id", kThreadA}});
    // An unknown id is accepted quietly, unlike in the session id command.
    resolve("mark_agent_conversation_bound_here", {{"id", "none"}});
    EXPECT_EQ(column("agent_bound_here_at", kThreadA), std::to_string(kStartMs));
    EXPECT_EQ(sync_state(kThreadA), before);
}

TEST_F(AgentFieldUpdatesTest, TitleTellsTheIndexAndAFailingIndexChangesNothing) {
    create_agent(kThreadA);
    // Set before the command, so its index update fails; the title must still be stored and the
    // command still resolve.
    indexer->fail_with("index is gone");
    EXPECT_EQ(resolve("set_agent_conversation_title", {{"id", kThreadA}, {"title", "New"}}), nullptr);
    EXPECT_EQ(column("title", kThreadA), "New");
    // The failing index is told once, with the new title; comparing the whole list also rules out
    // a retry.
    EXPECT_EQ(indexer->calls(), (std::vector<std::string>{std::string("meta ") + kThreadA + " title=New archived=-"}));
}

}  // namespace
}  // namespace tavro::agent_threads::test
