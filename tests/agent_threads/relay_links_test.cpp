// Session-id forms, paired session ids, and the older relay link: the restoration lookup, the
// migration into the lifecycle table, the legacy list and the restored claim.
#include <string>
#include <tuple>
#include <vector>

#include "agent_threads/agent_thread_fixture.hpp"
#include "agent_threads/operations.hpp"
#include "agent_threads/relay_links.hpp"

namespace tavro::agent_threads::test {
namespace {

// An id counts as local if it is 1 to 20 digits, or "conv_ref_" with 32 lowercase hex digits, or a
// UUID in one of its common spellings.
TEST(LocalSessionIdTest, AcceptsExactlyTheThreeForms) {
    std::string const hex32(32, 'a');
    struct Case {
        std::string text;
        bool local;
    };
    // The cases sit on the borders. Twenty nines pass although they exceed an unsigned 64-bit
    // integer, so the number of digits decides and not the value. Upper case is accepted in a UUID
    // but not in a reference, and a space before or after the id refuses it.
    std::vector<Case> const cases = {
        {"7", true},
        {std::string(20, '9'), true},
        {"", false},
        {std::string(21, '9'), false},
        {"12a", false},
        {"conv_ref_" + hex32, true},
        {"conv_ref_0123456789abcdef0123456789abcdef", true},
        {"conv_ref_0123456789abcdef0123456789abcdeF", false},
        {"conv_ref_" + std::string(31, 'a'), false},
        {"conv_ref_" + std::string(33, 'a'), false},
        {"conv_ref_" + std::string(31, 'a') + "g", false},
        {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
        {"6ba7b8109dad11d180b400c04fd430c8", true},
        {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
        {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
        {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8", false},
        {" 7", false},
        {"7 ", false},
        {" conv_ref_" + hex32, false},
        {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_dadod_local_session_id(c.text), c.local) << '"' << c.text << '"';
}

// Session ids are sorted by the agent that ran each role, with the planner going to claude_code
// and the executor to codex unless "agents" says otherwise.
TEST(PairedSessionIdsTest, SplitsByRoleAndAgent) {
    struct Case {
        char const* agent_type;
        char const* text;
        // The order counts as well: when both roles belong to one agent, the planner's id comes
        // before the executor's.
        std::vector<std::string> claude;
        std::vector<std::string> codex;
    };
    // A null agent falls back to the default for its role, while an agent that is neither of the
    // two, such as gemini, drops the id. Empty ids are dropped but " e " keeps its spaces. A
    // repeated key, a number as id or text after the object discards the whole input, whereas an
    // additional unknown member does no harm. For an agent type that is not paired, such as codex,
    // both lists stay empty.
    std::vector<Case> const cases = {
        {"planner-runner", R"({"planner":"p","executor":"e"})", {"p"}, {"e"}},
        {"planner-runner",
         R"({"planner":"p","executor":"e","agents":{"planner":"codex","executor":"codex"}})",
         {},
         {"p", "e"}},
        {"planner-runner",
         R"({"planner":"p","executor":"e","agents":{"planner":"gemini","executor":null}})",
         {},
         {"e"}},
        {"planner-runner", R"({"planner":"p","executor":"e","agents":null})", {"p"}, {"e"}},
        {"planner-runner", R"({"planner":"","executor":" e "})", {}, {" e "}},
        {"planner-runner", R"({"planner":"p","planner":"q"})", {}, {}},
        {"planner-runner", R"({"planner":"p","extra":[1,2]})", {"p"}, {}},
        {"planner-runner", R"({"planner":7})", {}, {}},
        {"planner-runner", R"({"planner":"p"} x)", {}, {}},
        {"planner-runner", "not json", {}, {}},
        {"claude-codex",
         R"({"planner":"p","executor":"e","agents":{"planner":"codex","executor":"claude-code"}})",
         {"p"},
         {"e"}},
        {"claude-codex", R"({})", {}, {}},
        {"codex", R"({"planner":"p","executor":"e"})", {}, {}},
    };
    for (auto const& c : cases) {
        auto const split = split_paired_session_ids(c.agent_type, c.text);
        EXPECT_EQ(split.claude_code, c.claude) << c.agent_type << " " << c.text;
        EXPECT_EQ(split.codex, c.codex) << c.agent_type << " " << c.text;
    }
}

// Helpers that create linked threads and turn lookup results and lifecycle rows into short
// strings, so that outcomes of different types can be listed in tables.
class RelayLinksTest : public AgentThreadTest {
protected:
    // A thread created by the phone bridge, carrying the relay link in its metadata.
    void linked(std::string const& id, std::string const& metadata, std::string const& cwd = "/w",
                std::string const& agent_type = "claude-code") {
        // The metadata is passed on as text and not parsed here, so a test can also store
        // something that is not valid JSON.
        create_agent(id, agent_type, {{"agentCwd", cwd}, {"projectRoot", "/w"}, {"agentMetadata", metadata}});
    }
    DadodRestorationLookup lookup(std::string const& id, std::string const& relay) {
        return must(run(lookup_dadod_restoration_candidate(*app, id, relay)));
    }
    // The archived flag is part of two outcomes only; a thread that is not linked has none to
    // report.
    static std::string describe(DadodRestorationLookup const& found) {
        if (std::holds_alternative<restoration::NotLinked>(found)) return "not linked";
        if (auto const* refused = std::get_if<restoration::Refused>(&found)) {
            return refused->archived ? "refused archived" : "refused";
        }
        // std::get throws if the variant holds something else, so an outcome not handled above
        // would fail the test instead of passing as a candidate.
        return std::get<DadodRestorationCandidate>(found).is_archived ? "candidate archived" : "candidate";
    }
    // Prints each row as "session>owner:archived;" in order of session id, which keeps the text
    // stable. An empty table gives an empty string.
    std::string lifecycle() {
        return must(pool->with_connection([&](database::Db& db) -> Result<std::string> {
            auto const rows = TRY(db.query_all<std::tuple<std::string, std::optional<std::string>, std::int64_t>>(
                "SELECT provider_session_id, conversation_id, is_archived FROM dadod_provider_session_lifecycle "
                "ORDER BY provider_session_id"));
            std::string out;
            for (auto const& [p, c, a] : rows)
                out += p + ">" + c.value_or("-") + ":" + std::to_string(a) + ";";
            return out;
        }));
    }
};

// Separates threads that have no link from threads whose link cannot be used, because the two lead
// to different outcomes.
TEST_F(RelayLinksTest, LookupOutcomes) {
    std::string const a(kThreadA);
    struct Case {
        char const* name;
        std::string metadata;  // of thread A
        char const* relay;
        char const* expected;
        bool archived = false;
    };
    // Metadata that is no JSON object, or an object without the key, means "not linked". Once the
    // key is present, a value that does not fit means "refused": the number 5 does not match the
    // relay id "5", and " h1" does not match "h1", since nothing is converted or trimmed. A blank
    // stored id is refused too. Archiving does not change the outcome, it is only reported with
    // it.
    std::vector<Case> const cases = {
        {"no metadata", "", "h1", "not linked"},
        {"not JSON", "{oops", "h1", "not linked"},
        {"an array", R"(["dadod_session_id"])", "h1", "not linked"},
        {"an empty object", "{}", "h1", "not linked"},
        {"a number", R"({"dadod_session_id":5})", "5", "refused"},
        {"only spaces", R"({"dadod_session_id":"   "})", "", "refused"},
        {"spaces around the stored id", R"({"dadod_session_id":" h1"})", "h1", "refused"},
        {"another relay id", R"({"dadod_session_id":"h2"})", "h1", "refused"},
        {"a match", R"({"dadod_session_id":"h1"})", "h1", "candidate"},
        {"an archived match", R"({"dadod_session_id":"h1"})", "h1", "candidate archived", true},
        {"archived and refused", R"({"dadod_session_id":"h2"})", "h1", "refused archived", true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM conversations");
        // An empty text stands for a thread created without metadata, so the member is left out
        // instead of being stored as an empty string.
        if (c.metadata.empty()) {
            create_agent(a, "codex", {{"agentCwd", "/w"}});
        } else {
            linked(a, c.metadata);
        }
        if (c.archived) exec("UPDATE conversations SET is_archived = 1");
        EXPECT_EQ(describe(lookup(a, c.relay)), c.expected);
    }
    EXPECT_EQ(describe(lookup("no-such-thread", "h1")), "not linked");
}

TEST_F(RelayLinksTest, LookupRefusesSharedIdsChatsAndBlankFieldsAndSurvivesAMalformedRow) {
    linked(kThreadA, R"({"dadod_session_id":"h1"})");
    // One malformed metadata row elsewhere must not fail the reverse check.
    create_agent("9", "codex", {{"agentMetadata", "{broken"}});
    // The lookup also has to search the other threads for the same relay id, and so it comes
    // across the broken metadata of thread 9.
    auto const found = lookup(kThreadA, "h1");
    ASSERT_EQ(describe(found), "candidate");
    auto const& candidate = std::get<DadodRestorationCandidate>(found);
    EXPECT_EQ(candidate.agent_cwd, "/w");
    EXPECT_EQ(candidate.agent_type, "claude-code");
    // A thread without an agent session reports nullopt, not an empty string; the restored claim
    // treats those two as different.
    EXPECT_EQ(candidate.agent_session_id, std::nullopt);

    // As soon as a second thread carries the same relay id, neither can be identified by it. Both
    // are refused, including the one that was a candidate a moment ago.
    linked(kThreadB, R"({"dadod_session_id":"h1"})");
    EXPECT_EQ(describe(lookup(kThreadA, "h1")), "refused");
    EXPECT_EQ(describe(lookup(kThreadB, "h1")), "refused");

    exec("DELETE FROM conversations");
    // The chat gets the same link, agent type and folders as a valid agent thread, so its kind is
    // what makes the lookup refuse it.
    create_chat(kThreadA);
    exec(R"(UPDATE conversations SET agent_metadata = '{"dadod_session_id":"h1"}', agent_type = 'codex', )"
         "agent_cwd = '/w', project_root = '/w'");
    EXPECT_EQ(describe(lookup(kThreadA, "h1")), "refused");

    // One field is blanked per round while the others stay valid, which shows that each of the
    // three is required. A single space counts as blank.
    for (char const* blank : {"agent_type", "agent_cwd", "project_root"}) {
        exec("DELETE FROM conversations");
        linked(kThreadA, R"({"dadod_session_id":"h1"})");
        exec(std::string("UPDATE conversations SET ") + blank + " = ' '");
        EXPECT_EQ(describe(lookup(kThreadA, "h1")), "refused") << blank;
    }
}

// Returns the stored id as it stands, spaces and empty string included. A value that is no string
// gives nullopt, the same as an unknown thread, so the caller cannot tell these two apart.
TEST_F(RelayLinksTest, StoredRelayIdByConversation) {
    linked(kThreadA, R"({"dadod_session_id":" raw "})");
    linked(kThreadB, R"({"dadod_session_id":""})");
    create_agent(kSessionP, "codex", {{"agentMetadata", R"({"dadod_session_id":1})"}});
    EXPECT_EQ(must(run(lookup_dadod_session_id_by_conversation(*app, kThreadA))), " raw ");
    EXPECT_EQ(must(run(lookup_dadod_session_id_by_conversation(*app, kThreadB))), "");
    EXPECT_EQ(must(run(lookup_dadod_session_id_by_conversation(*app, kSessionP))), std::nullopt);
    EXPECT_EQ(must(run(lookup_dadod_session_id_by_conversation(*app, "none"))), std::nullopt);
}

TEST_F(RelayLinksTest, MigrationRewritesTheRelayIdWithSortedKeysAndRecordsTheOwner) {
    // The keys are out of order on both levels, and there is a non-ASCII character, so that
    // rewriting the text leaves visible traces.
    linked(kThreadA, R"({"zeta":{"y":1,"x":2},"dadod_session_id":"h1","alpha":"é"})");
    std::string const before = sync_state(kThreadA);
    EXPECT_TRUE(must(run(migrate_dadod_restoration_relay(*app, kThreadA, "h1", " h2"))));
    // The keys are sorted inside "zeta" as well, the other members survive, "é" is not escaped,
    // and the new id keeps its leading space.
    EXPECT_EQ(scalar<std::string>("SELECT agent_metadata FROM conversations"),
              R"({"alpha":"é","dadod_session_id":" h2","zeta":{"x":2,"y":1}})");
    // The migration records the thread as the owner of a session that carries the thread's own id,
    // not the relay id.
    EXPECT_EQ(lifecycle(), std::string(kThreadA) + ">" + kThreadA + ":0;");
    EXPECT_NE(sync_state(kThreadA), before);
    EXPECT_NE(sync_state(kThreadA).find("upsert"), std::string::npos);
    // Now migrated: another replacement is refused.
    EXPECT_FALSE(must(run(migrate_dadod_restoration_relay(*app, kThreadA, " h2", "h3"))));
}

// With the same id on both sides there is nothing to rewrite. Repeating the call succeeds, because
// a live row owned by this thread is already the wanted result.
TEST_F(RelayLinksTest, MigrationKeepingTheIdOnlyRecordsTheOwner) {
    linked(kThreadA, R"({"dadod_session_id":"h1"})");
    std::string const before = sync_state(kThreadA);
    EXPECT_TRUE(must(run(migrate_dadod_restoration_relay(*app, kThreadA, "h1", "h1"))));
    EXPECT_TRUE(must(run(migrate_dadod_restoration_relay(*app, kThreadA, "h1", "h1"))));
    EXPECT_EQ(lifecycle(), std::string(kThreadA) + ">" + kThreadA + ":0;");
    EXPECT_EQ(scalar<std::string>("SELECT agent_metadata FROM conversations"), R"({"dadod_session_id":"h1"})");
    // The conversation row is not written in this case, so there is no new version to sync.
    EXPECT_EQ(sync_state(kThreadA), before);
}

// Every refusal leaves the metadata, the lifecycle table, the row version and the outbox alone.
TEST_F(RelayLinksTest, RefusedMigrationsWriteNothing) {
    struct Case {
        char const* name;
        char const* setup;  // SQL run after thread A (relay id "h1") exists
        char const* expected;
        char const* replacement;
    };
    std::string const a(kThreadA);
    // Each case breaks one condition. Keeping the id tolerates an existing row only if it is live
    // and owned by the thread; changing the id tolerates no row, not even one without owner or
    // fence. The last case shows that an archived thread still holds its relay id, so h2 counts as
    // taken.
    std::vector<Case> const cases = {
        {"blank replacement", "", "h1", "  "},
        {"archived thread", "UPDATE conversations SET is_archived = 1", "h1", "h2"},
        {"wrong expected id", "", "h9", "h2"},
        {"same id, fenced row", "INSERT INTO dadod_provider_session_lifecycle VALUES ('ID', NULL, 1, 1000, 0)", "h1",
         "h1"},
        {"same id, another owner", "INSERT INTO dadod_provider_session_lifecycle VALUES ('ID', 'x', 0, 1000, 0)", "h1",
         "h1"},
        {"new id, a row exists", "INSERT INTO dadod_provider_session_lifecycle VALUES ('ID', NULL, 0, 1000, 0)", "h1",
         "h2"},
        {"new id taken by an archived thread",
         R"(INSERT INTO conversations (id, title, created_at, kind, agent_type, agent_metadata, is_archived) )"
         R"(VALUES ('77', 't', 1, 'agent', 'codex', '{"dadod_session_id":"h2"}', 1))",
         "h1", "h2"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM conversations; DELETE FROM dadod_provider_session_lifecycle; DELETE FROM sync_outbox");
        linked(a, R"({"dadod_session_id":"h1"})");
        std::string setup = c.setup;
        // Replaces the four characters 'ID', quotes included, by the quoted id of thread A. The
        // table can then use plain literals, and setups without the mark pass through unchanged.
        if (auto at = setup.find("'ID'"); at != std::string::npos) setup.replace(at, 4, "'" + a + "'");
        if (!setup.empty()) exec(setup);
        // Taken after the setup, so the rows it inserts belong to the expected state and only
        // changes made by the migration are noticed.
        std::string const rows_before = lifecycle();
        std::string const sync_before = sync_state(a);
        EXPECT_FALSE(must(run(migrate_dadod_restoration_relay(*app, a, c.expected, c.replacement))));
        EXPECT_EQ(lifecycle(), rows_before);
        EXPECT_EQ(sync_state(a), sync_before);
        // The condition on the id is needed because the last case adds a second conversation.
        EXPECT_EQ(scalar<std::string>("SELECT agent_metadata FROM conversations WHERE id = '" + a + "'"),
                  R"({"dadod_session_id":"h1"})");
    }
}

// The list leaves out archived thread 4, thread 5, which already has a lifecycle row, and thread 6
// with its broken metadata, which must not make the whole query fail.
TEST_F(RelayLinksTest, LegacyListHoldsUnmovedLiveLinksOldestFirst) {
    linked("3", R"({"dadod_session_id":"h3"})");
    linked("1", R"({"dadod_session_id":"h1"})");
    linked("2", R"({"dadod_session_id":"h2"})");
    linked("4", R"({"dadod_session_id":"h4"})");
    linked("5", R"({"dadod_session_id":"h5"})");
    create_agent("6", "codex", {{"agentMetadata", "{broken"}});
    exec(
        "UPDATE conversations SET created_at = 10 WHERE id IN ('1', '2'); "
        "UPDATE conversations SET created_at = 5 WHERE id = '3'; "
        "UPDATE conversations SET is_archived = 1 WHERE id = '4'; "
        "INSERT INTO dadod_provider_session_lifecycle VALUES ('5', '5', 0, 1000, 0)");
    auto const listed = must(run(list_legacy_dadod_restoration_candidates(*app)));
    std::vector<std::string> got;
    for (auto const& entry : listed)
        got.push_back(entry.candidate.id + "=" + entry.dadod_session_id);
    // Thread 3 comes first with a creation time of 5, although its id is the highest of the three.
    // Threads 1 and 2 share the time 10 and follow in order of their ids.
    EXPECT_EQ(got, (std::vector<std::string>{"3=h3", "1=h1", "2=h2"}));
}

TEST_F(RelayLinksTest, RestoredClaimMatchesTheProvenanceByteForByte) {
    linked(kThreadA, R"({"dadod_session_id":"h1"})", "/w");
    // Describes the thread exactly as stored. The two nullopt fields are expectations as well:
    // they require the thread to have no agent session and no permission mode.
    DadodRestorationProvenance const good{.dadod_session_id = "h1",
                                          .expected_agent_type = "claude-code",
                                          .expected_cwd = "/w",
                                          .expected_project_root = "/w",
                                          .expected_agent_session_id = std::nullopt,
                                          .expected_agent_permission_mode = std::nullopt};
    std::string const before = sync_state(kThreadA);
    // Starts from five copies of the valid description and changes one field in each, so every
    // refusal has a single cause. "/w/" is not taken as "/w", and an empty session id is not taken
    // as a missing one.
    std::vector<DadodRestorationProvenance> refused(5, good);
    refused[0].expected_cwd = "/w/";
    refused[1].expected_agent_session_id = "";
    refused[2].expected_agent_permission_mode = "default";
    refused[3].dadod_session_id = "h2";
    refused[4].expected_agent_type = "codex";
    // A mismatch is answered with nullopt instead of an error, which keeps it apart from false,
    // the answer for a successful live claim.
    for (auto const& provenance : refused) {
        EXPECT_EQ(must(run(claim_restored_dadod_provider_session_owner(*app, kThreadA, kThreadA, std::string("s"),
                                                                       provenance))),
                  std::nullopt);
    }
    // The session must be the thread's own id.
    EXPECT_EQ(must(run(claim_restored_dadod_provider_session_owner(*app, kThreadA, kSessionP, std::nullopt, good))),
              std::nullopt);
    // Checked before the valid claim below, which does write a row and would hide one left by a
    // refusal.
    EXPECT_EQ(lifecycle(), "");
    EXPECT_EQ(sync_state(kThreadA), before);

    // The same call succeeds with the unchanged description, so the refusals above were due to the
    // altered fields and not to the setup.
    EXPECT_EQ(must(run(claim_restored_dadod_provider_session_owner(*app, kThreadA, kThreadA, std::string("s"), good))),
              std::optional<bool>(false));
    EXPECT_EQ(lifecycle(), std::string(kThreadA) + ">" + kThreadA + ":0;");
    EXPECT_EQ(scalar<std::string>("SELECT agent_session_id FROM conversations"), "s");
    // The session was not fenced, so nothing was archived and there is nothing to report to the
    // page.
    EXPECT_TRUE(events.events().empty());
}

TEST_F(RelayLinksTest, RestoredClaimOfAFencedSessionArchivesAndTellsThePage) {
    linked(kThreadA, R"({"dadod_session_id":"h1"})", "/w");
    // A fence without an owner, under the thread's own id: the state that remains when a session
    // is archived before anyone has claimed it.
    exec(std::string("INSERT INTO dadod_provider_session_lifecycle VALUES ('") + kThreadA + "', NULL, 1, 1000, 0)");
    DadodRestorationProvenance const good{.dadod_session_id = "h1",
                                          .expected_agent_type = "claude-code",
                                          .expected_cwd = "/w",
                                          .expected_project_root = "/w",
                                          .expected_agent_session_id = std::nullopt,
                                          .expected_agent_permission_mode = std::nullopt};
    // The fence does not refuse the claim. The thread becomes its owner and is archived in turn,
    // which the answer true reports.
    EXPECT_EQ(must(run(claim_restored_dadod_provider_session_owner(*app, kThreadA, kThreadA, std::nullopt, good))),
              std::optional<bool>(true));
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_archived FROM conversations"), 1);
    auto const emitted = events.events_named(kConversationArchivedEvent);
    // Stops the test if the count is wrong, because the next check reads the first element.
    ASSERT_EQ(emitted.size(), 1u);
    // Both members name the same id, since a restored session carries the id of its thread.
    EXPECT_EQ(emitted[0].payload,
              std::string(R"({"conversationId":")") + kThreadA + R"(","targetProviderSessionId":")" + kThreadA + "\"}");
    // The indexer is told exactly once that the thread is now archived, so it is updated along
    // with the page.
    EXPECT_EQ(indexer->calls(), (std::vector<std::string>{std::string("meta ") + kThreadA + " title=- archived=1"}));
}

}  // namespace
}  // namespace tavro::agent_threads::test
