// Stored answers and the conversation-to-profile binding, on the gate's real file.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "gate/gate_fixture.hpp"
#include "gate/tool_authorization.hpp"
#include "support/log_capture.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;

using StoredDecisions = GateTest;

// Checks when a yes or no answer is kept for a conversation, how it is read back, and how
// authorizing ties a conversation to a profile. Answers go in through record_decision, which
// writes the answer row and then an audit entry, and come out through stored_decision, which looks
// them up by conversation, publisher and tool. Triggers added over side SQL make one chosen insert
// fail, which shows what each step leaves behind. They need existing tables, so a harmless
// list_leases call comes first in those tests.
struct DecisionRouteCase {
    std::string_view label;
    ToolRoute route;
    std::string_view publisher;
    std::string_view tool;
    bool stored;
};

// Gives every row of the table its own fixture, so the audit count below starts from zero.
class DecisionRoutes : public GateTest, public testing::WithParamInterface<DecisionRouteCase> {};

TEST_P(DecisionRoutes, StoresOnlyWhatALaterDecisionReads) {
    auto const& c = GetParam();
    // The call reports success even when it stores nothing, so the return value doesn't tell
    // whether the answer was kept; that has to be read back.
    ASSERT_TRUE(state->record_decision(c.route, c.publisher, c.tool, "c1", true));
    auto read = state->stored_decision("c1", c.publisher, c.tool);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, c.stored ? StoredDecision::Granted : StoredDecision::None);
    // An answer that isn't stored isn't audited either, so the audit never mentions a decision
    // that has no row.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit"), c.stored ? 1 : 0);
}

// The route matters as much as the names: tavro/frobnicate is stored on the Tavro route but not on
// Shell or Skill. On Gateway and Tavro the trusted reads are not stored, while list_files on Mcp
// is, despite its read-like name. High-risk names such as delete_files and send are never stored
// in these cases, whatever the route.
INSTANTIATE_TEST_SUITE_P(
    Routes, DecisionRoutes,
    testing::Values(DecisionRouteCase{"gateway_unclassified", ToolRoute::Gateway, "acme", "frobnicate", true},
                    DecisionRouteCase{"gateway_trusted_read", ToolRoute::Gateway, "gmail", "list_messages", false},
                    DecisionRouteCase{"gateway_high_risk", ToolRoute::Gateway, "acme", "send_invoice", false},
                    DecisionRouteCase{"tavro_unclassified", ToolRoute::Tavro, "tavro", "frobnicate", true},
                    DecisionRouteCase{"tavro_trusted_read", ToolRoute::Tavro, "tavro", "list_projects", false},
                    DecisionRouteCase{"shell", ToolRoute::Shell, "tavro", "frobnicate", false},
                    DecisionRouteCase{"skill", ToolRoute::Skill, "tavro", "frobnicate", false},
                    DecisionRouteCase{"mcp_plain", ToolRoute::Mcp, "files", "list_files", true},
                    DecisionRouteCase{"mcp_high_risk", ToolRoute::Mcp, "files", "delete_files", false},
                    DecisionRouteCase{"web_plain", ToolRoute::Web, "tavro", "web_fetch", true},
                    DecisionRouteCase{"web_high_risk", ToolRoute::Web, "tavro", "send", false}),
    [](auto const& info) { return std::string(info.param.label); });

// A conversation has one row per publisher and tool, which a later answer overwrites, while the
// audit keeps growing. Here that means 1 answer row and 2 audit entries.
TEST_F(StoredDecisions, ANewerAnswerReplacesTheRowAndBothAreAudited) {
    ASSERT_TRUE(state->record_decision(ToolRoute::Mcp, "srv", "frobnicate", "c1", false));
    EXPECT_EQ(state->stored_decision("c1", "srv", "frobnicate"), Result<StoredDecision>(StoredDecision::Denied));
    // Backdates the row so that the next write visibly has to refresh updated_at; otherwise both
    // writes might share a millisecond.
    side_sql("UPDATE tool_decisions SET updated_at = '2000-01-01T00:00:00.000Z'");
    ASSERT_TRUE(state->record_decision(ToolRoute::Mcp, "srv", "frobnicate", "c1", true));
    EXPECT_EQ(state->stored_decision("c1", "srv", "frobnicate"), Result<StoredDecision>(StoredDecision::Granted));
    // A text comparison: a row still at '2000-01-01...' sorts before '2001' and isn't counted,
    // while a current timestamp sorts after it.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM tool_decisions WHERE decision = 'granted' AND updated_at > '2001'"), 1);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM tool_decisions"), 1);
    // The two IS NULL tests give 1 each, so "11" means that neither subject nor detail was set.
    // They need their parentheses because || binds tighter than IS.
    EXPECT_EQ(side_text("SELECT group_concat(event || '|' || route || '|' || publisher_slug || '|' || tool_name || '|' "
                        "|| (subject_id IS NULL) || (detail IS NULL), ',') FROM (SELECT * FROM authorization_audit "
                        "ORDER BY id)"),
              "decision_denied|mcp|srv|frobnicate|11,decision_granted|mcp|srv|frobnicate|11");
}

TEST_F(StoredDecisions, AnAnswerServesTheSameNamesOnEveryRoute) {
    ASSERT_TRUE(state->record_decision(ToolRoute::Mcp, "acme", "frobnicate", "c1", true));
    // The read knows no route; the other conversation and other names stay unanswered.
    EXPECT_EQ(state->stored_decision("c1", "acme", "frobnicate"), Result<StoredDecision>(StoredDecision::Granted));
    EXPECT_EQ(state->stored_decision("c2", "acme", "frobnicate"), Result<StoredDecision>(StoredDecision::None));
    // Names are compared with case, so a capital F makes this a different tool without an answer.
    EXPECT_EQ(state->stored_decision("c1", "acme", "Frobnicate"), Result<StoredDecision>(StoredDecision::None));
}

// A word other than the known ones means "not answered". It neither fails the read nor counts as a
// grant, so the user can be asked again.
TEST_F(StoredDecisions, AnUnknownStoredWordReadsAsNoAnswer) {
    ASSERT_TRUE(state->record_decision(ToolRoute::Web, "tavro", "web_fetch", "c1", true));
    side_sql("UPDATE tool_decisions SET decision = 'maybe'");
    EXPECT_EQ(state->stored_decision("c1", "tavro", "web_fetch"), Result<StoredDecision>(StoredDecision::None));
}

// The audit is best effort: its failure is logged with the event name and SQLite's message, but
// the call succeeds and the answer remains readable.
TEST_F(StoredDecisions, AFailedAuditEntryIsLoggedAndTheAnswerStays) {
    ASSERT_TRUE(state->list_leases("c0"));
    side_sql(
        "CREATE TRIGGER no_audit BEFORE INSERT ON authorization_audit BEGIN SELECT RAISE(ABORT, 'audit full'); END;");
    test::LogCapture logs;
    ASSERT_TRUE(state->record_decision(ToolRoute::Web, "tavro", "web_fetch", "c1", true));
    EXPECT_EQ(state->stored_decision("c1", "tavro", "web_fetch"), Result<StoredDecision>(StoredDecision::Granted));
    EXPECT_EQ(
        logs.lines_containing("[tool-authorization] Failed to record audit event decision_granted: audit full").size(),
        1u);
}

// The opposite case to a failed audit entry: when the answer itself can't be written, the caller
// gets the error. The answer is written first, so no audit entry claims a decision that was never
// stored.
TEST_F(StoredDecisions, AFailedUpsertFailsTheCallAndAuditsNothing) {
    ASSERT_TRUE(state->list_leases("c0"));
    side_sql("CREATE TRIGGER no_answer BEFORE INSERT ON tool_decisions BEGIN SELECT RAISE(ABORT, 'read only'); END;");
    auto recorded = state->record_decision(ToolRoute::Web, "tavro", "web_fetch", "c1", true);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().message, "read only");
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit"), 0);
}

using ProfileBinding = GateTest;

// The binding is written whatever the decision turns out to be; here it is Prompt, and the row
// exists all the same.
TEST_F(ProfileBinding, EveryAuthorizationBindsTheConversationToTheLatestProfile) {
    auto first = state->authorize_for_profile("p1", ToolRoute::Mcp, "srv", "tool", "c1", {}, std::nullopt);
    // The decision procedure's own answer comes back unchanged, and the binding stays.
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->decision, DecisionKind::Prompt);
    EXPECT_EQ(side_text("SELECT profile_id FROM authorization_conversation_profiles WHERE conversation_id = 'c1'"),
              "p1");
    (void)state->authorize_for_profile("p2", ToolRoute::Mcp, "srv", "tool", "c1", {}, nlohmann::json::object());
    // Joins all rows, so a second binding would show as "c1=p1,c1=p2". Getting only "c1=p2" proves
    // that the later profile replaced the earlier one.
    EXPECT_EQ(side_text("SELECT group_concat(conversation_id || '=' || profile_id) FROM "
                        "authorization_conversation_profiles"),
              "c1=p2");
}

// Binding comes before the decision, so its failure ends the call. Without the trigger the same
// arguments give Prompt; with it the caller gets the error and no decision.
TEST_F(ProfileBinding, AFailedBindingReturnsItsErrorWithoutDeciding) {
    ASSERT_TRUE(state->list_leases("c0"));
    side_sql(
        "CREATE TRIGGER no_binding BEFORE INSERT ON authorization_conversation_profiles BEGIN SELECT RAISE(ABORT, "
        "'binding refused'); END;");
    auto decided = state->authorize_for_profile("p1", ToolRoute::Mcp, "srv", "tool", "c1", {}, std::nullopt);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().message, "binding refused");
}

}  // namespace
}  // namespace tavro::gate
