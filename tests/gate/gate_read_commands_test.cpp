// The task-state, resolution-summary and audit commands through the dispatcher, with approvals and
// audit rows set up (and time moved) from a second connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/gate_command_fixture.hpp"
#include "gate/gate_records.hpp"

namespace tavro::gate {
namespace {

using nlohmann::json;
using test_support::GateCommands;

// Checks the commands that report a conversation's task state, its approval counts and its audit
// log. Fixtures write approval and audit rows straight into the gate's database from a second
// connection, and the tests then send commands through the dispatcher and read the same rows back.
// Tables have to exist before rows can be inserted, so the helpers first make one harmless call on
// the state. Reading is not passive here: asking for the task state or the audit list also expires
// overdue rows and logs that, and several tests depend on this side effect.
constexpr std::string_view kLater = "2999-01-01T00:00:00.000Z";
constexpr std::string_view kPast = "2000-01-01T00:00:00.000Z";

// Built with designated initialisers, so a case names just the fields it cares about. A row left
// at the defaults belongs to "c1" and is not overdue on whatever day the tests run.
struct ApprovalRow {
    std::string id;
    std::string scope;  // "linear" or "branch"
    std::string state;
    std::string created_at;
    std::string_view expires_at = kLater;
    std::string conversation = "c1";
};

// Each helper leaves its rows in the database, so calls add up within a test: TaskStateCommands
// calls add_approvals twice to mix two conversations.
class GateReadCommands : public GateCommands {
protected:
    // The ASSERT lines in here and in side_sql return from the helper that holds them, not from
    // the test, so a failed insert is reported while the test goes on and may fail again later.
    void add_approvals(std::vector<ApprovalRow> const& rows) {
        ASSERT_TRUE(state->list_leases("c0"));  // creates the file and its tables
        // All rows share this one stored request. Its route, publisher and tool are what the audit
        // entry shows when such an approval expires, so changing them here breaks
        // AnOverdueApprovalIsExpiredAndListedNewest.
        RequestedCapability requested;
        requested.route = "mcp";
        requested.publisher_slug = "srv";
        requested.tool_name = "tool";
        requested.operation_class = "unclassified";
        requested.description = "d";
        for (auto const& row : rows) {
            // Values are pasted into the SQL without escaping, so no field may hold a single
            // quote. The fingerprint is built from the id, which keeps it distinct for distinct
            // rows: id 'l' gives 'f-l'.
            side_sql(
                "INSERT INTO approval_continuations (approval_id, conversation_id, fingerprint, resume_token, "
                "scope, state, requested_json, created_at, expires_at) VALUES ('" +
                row.id + "', '" + row.conversation + "', 'f-" + row.id + "', 't', '" + row.scope + "', '" + row.state +
                "', '" + requested_text(requested) + "', '" + row.created_at + "', '" + std::string(row.expires_at) +
                "')");
        }
    }
    json summary(std::string const& conversation = "c1") {
        return resolved("approval_resolution_summary", {{"conversationId", conversation}});
    }
};

// counts is a plain array read by position, so its five numbers must stay in the order given
// below: {0, 1, 1, 1, 0} means one approved, one denied and one skipped.
struct TaskStateCase {
    std::string_view label;
    std::vector<ApprovalRow> rows;
    std::string_view state;
    json counts;  // unresolved, approved, denied, skipped, expired
};

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class TaskStateCommands : public GateReadCommands, public testing::WithParamInterface<TaskStateCase> {};

TEST_P(TaskStateCommands, FollowFromTheConversationsApprovals) {
    auto const& c = GetParam();
    add_approvals(c.rows);
    // Another conversation's waiting approval never counts.
    add_approvals({{.id = "other", .scope = "linear", .state = "pending", .created_at = "1", .conversation = "c2"}});
    // The state is asked before the summary. In the overdue case this call has already expired the
    // row, so the summary then counts it as expired and not as unresolved.
    EXPECT_EQ(resolved("task_execution_state", {{"conversationId", "c1"}}), json(c.state));
    auto const counts = summary();
    // The whole object is compared, so a missing, renamed or additional member fails as well as a
    // wrong number.
    EXPECT_EQ(counts, (json{{"unresolved", c.counts[0]},
                            {"approved", c.counts[1]},
                            {"denied", c.counts[2]},
                            {"skipped", c.counts[3]},
                            {"expired", c.counts[4]}}));
    auto const snapshot = state->task_state_snapshot("c1");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    // Comparing dumped text makes member order count, since ordered_json keeps insertion order.
    // The summary inside comes from the snapshot itself, so its numbers are not tested by this
    // check.
    EXPECT_EQ(to_ordered_json(*snapshot).dump(),
              (nlohmann::ordered_json{
                   {"conversationId", "c1"}, {"state", c.state}, {"summary", to_ordered_json(snapshot->summary)}})
                  .dump());
    // Parsing into plain json drops the order again and ties the snapshot's numbers to those the
    // dispatcher returned.
    EXPECT_EQ(json::parse(to_ordered_json(snapshot->summary).dump()), counts);
}

// One pending linear approval is enough to wait, even next to an older branch approval, while
// pending branch approvals alone give running_with_blocked_actions. Both scopes count as
// unresolved, hence 2 in each of those cases. Labels become part of the test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskStateCommands,
    testing::Values(
        TaskStateCase{"no_approvals", {}, "running", json{0, 0, 0, 0, 0}},
        TaskStateCase{"linear_after_branch_waits",
                      {{.id = "b", .scope = "branch", .state = "pending", .created_at = "2025-01-01"},
                       {.id = "l", .scope = "linear", .state = "pending", .created_at = "2025-01-02"}},
                      "waiting_for_approval",
                      json{2, 0, 0, 0, 0}},
        TaskStateCase{"branch_only_blocks_actions",
                      {{.id = "b1", .scope = "branch", .state = "pending", .created_at = "2025-01-01"},
                       {.id = "b2", .scope = "branch", .state = "pending", .created_at = "2025-01-02"}},
                      "running_with_blocked_actions",
                      json{2, 0, 0, 0, 0}},
        TaskStateCase{
            "overdue_linear_is_expired_first",
            {{.id = "l", .scope = "linear", .state = "pending", .created_at = "2025-01-01", .expires_at = kPast}},
            "running",
            json{0, 0, 0, 0, 1}},
        TaskStateCase{"settled_rows_never_block",
                      {{.id = "d", .scope = "linear", .state = "denied", .created_at = "2025-01-01"},
                       {.id = "s", .scope = "linear", .state = "skipped", .created_at = "2025-01-02"},
                       {.id = "a", .scope = "linear", .state = "approved", .created_at = "2025-01-03"}},
                      "running",
                      json{0, 1, 1, 1, 0}}),
    [](auto const& info) { return std::string(info.param.label); });

// The scope "sideways" is neither linear nor branch. That pending row must not turn the state into
// a waiting one, nor stop the sweep from expiring the valid row beside it.
TEST_F(GateReadCommands, TheSweepAuditsTheExpiryAndSkipsUnreadableRows) {
    add_approvals({{.id = "l", .scope = "linear", .state = "pending", .created_at = "2025-01-01", .expires_at = kPast},
                   {.id = "bad", .scope = "sideways", .state = "pending", .created_at = "2025-01-02"}});
    EXPECT_EQ(resolved("task_execution_state", {{"conversationId", "c1"}}), json("running"));
    EXPECT_EQ(side_text("SELECT state FROM approval_continuations WHERE approval_id = 'l'"), "expired");
    // The query joins the entries of the whole audit table, so an additional expiry logged for
    // 'bad' would show up in the text.
    EXPECT_EQ(side_text("SELECT group_concat(event || ':' || subject_id) FROM authorization_audit"),
              "approval_expired:l");
}

TEST_F(GateReadCommands, MistypedArgumentsAreRefusedBeforeAnyWork) {
    for (auto const* command : {"task_execution_state", "approval_resolution_summary", "list_authorization_audit"}) {
        EXPECT_FALSE(call(command, json::object()).resolved()) << command;
        EXPECT_FALSE(call(command, {{"conversationId", 5}}).resolved()) << command;
    }
    // The fixture has built its state object by now, so the missing file shows that construction
    // does not create it and that the refused calls never got as far as opening it.
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

class AuditCommands : public GateReadCommands {
protected:
    // `count` entries of "c1", numbered in writing order, and one of "c2".
    void add_entries(int count) {
        ASSERT_TRUE(state->list_leases("c0"));
        // The recursion starts from row 1, so count must be at least 1; 0 would still write one
        // entry. The "c2" entry goes in last and is the newest in the table, so a limit of 1
        // returns "c1"'s entry only if the conversation is filtered before the limit is applied.
        side_sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                 ") INSERT INTO authorization_audit (conversation_id, event, route, created_at) SELECT 'c1', "
                 "'decision_granted', 'mcp', 'e' || i FROM n;"
                 "INSERT INTO authorization_audit (conversation_id, event, created_at) VALUES ('c2', "
                 "'lease_granted', 'x');");
    }
    json listed(json arguments) { return resolved("list_authorization_audit", arguments); }
};

struct AuditLimitCase {
    std::string_view label;
    json arguments;
    std::size_t size;
};

class AuditLimits : public AuditCommands, public testing::WithParamInterface<AuditLimitCase> {};

// 1200 entries are more than both the default of 200 and the cap of 1000, so each size shows which
// limit was used.
TEST_P(AuditLimits, AreAppliedNewestFirst) {
    add_entries(1200);
    auto const entries = listed(GetParam().arguments);
    ASSERT_EQ(entries.size(), GetParam().size);
    // With limit 0 the list is empty, and indexing a const empty array below would be undefined
    // behaviour.
    if (entries.empty()) return;
    // Newest goes by writing order, not by the createdAt text: as text "e999" sorts after "e1200".
    EXPECT_EQ(entries[0]["createdAt"], "e1200");
    for (auto const& entry : entries)
        EXPECT_EQ(entry["conversationId"], "c1");
}

// A missing limit and a null one both mean 200. Too large a limit is lowered to 1000 rather than
// refused, and 0 is taken literally instead of falling back to the default.
INSTANTIATE_TEST_SUITE_P(Limits, AuditLimits,
                         testing::Values(AuditLimitCase{"none", {{"conversationId", "c1"}}, 200},
                                         AuditLimitCase{"null", {{"conversationId", "c1"}, {"limit", nullptr}}, 200},
                                         AuditLimitCase{
                                             "above_the_cap", {{"conversationId", "c1"}, {"limit", 5000}}, 1000},
                                         AuditLimitCase{"one", {{"conversationId", "c1"}, {"limit", 1}}, 1},
                                         AuditLimitCase{"zero", {{"conversationId", "c1"}, {"limit", 0}}, 0}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(AuditCommands, ANegativeOrFractionalLimitIsAnArgumentError) {
    add_entries(1);
    EXPECT_FALSE(call("list_authorization_audit", {{"conversationId", "c1"}, {"limit", -1}}).resolved());
    EXPECT_FALSE(call("list_authorization_audit", {{"conversationId", "c1"}, {"limit", 1.5}}).resolved());
}

TEST_F(AuditCommands, AnExpiredLeaseIsLoggedOnceAndARevokedOneNever) {
    auto expiring = state->grant_lease("c1", "Task", 60, {}, {});
    auto revoked = state->grant_lease("c1", "Gone", 60, {}, {});
    ASSERT_TRUE(expiring && revoked);
    ASSERT_TRUE(state->revoke_lease(revoked->id));
    // There is no WHERE, so the revoked lease becomes overdue too. That is what lets the test show
    // that revoked leases get no expiry entry.
    side_sql("UPDATE capability_leases SET expires_at = '" + std::string(kPast) + "'");
    // This first listing logs the expiry; the second one would show a repeat if the sweep logged
    // it again.
    listed({{"conversationId", "c1"}});
    auto const entries = listed({{"conversationId", "c1"}});
    // Two grants, one revocation and one expiry make 4. A repeated expiry or one for the revoked
    // lease would make 5.
    ASSERT_EQ(entries.size(), 4u);
    // An entry without route, publisher, tool and detail has only its five members.
    EXPECT_EQ(entries[0].size(), 5u) << entries[0];
    EXPECT_EQ(entries[0]["event"], "lease_expired");
    EXPECT_EQ(entries[0]["subjectId"], expiring->id);
    EXPECT_FALSE(entries[0].contains("route"));
    EXPECT_EQ(entries[1]["event"], "lease_revoked");
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit WHERE event = 'lease_expired'"), 1);
}

TEST_F(AuditCommands, AnOverdueApprovalIsExpiredAndListedNewest) {
    add_entries(2);
    add_approvals({{.id = "l", .scope = "linear", .state = "pending", .created_at = "2025", .expires_at = kPast}});
    auto const entries = listed({{"conversationId", "c1"}});
    // Two entries of "c1" plus the expiry that this listing itself writes; the "c2" entry is left
    // out.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["event"], "approval_expired");
    EXPECT_EQ(entries[0]["route"], "mcp");
    EXPECT_EQ(entries[0]["toolName"], "tool");
    EXPECT_EQ(side_text("SELECT state FROM approval_continuations WHERE approval_id = 'l'"), "expired");
    // Declared member order, all members present.
    auto const text = call("list_authorization_audit", {{"conversationId", "c1"}, {"limit", 1}}).json;
    // rfind with position 0 is a prefix test. The values of id and createdAt vary between runs, so
    // the text is checked in two pieces around them.
    EXPECT_EQ(text.rfind(R"([{"id":)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("conversationId":"c1","event":"approval_expired","subjectId":"l","route":"mcp",)"
                        R"("publisherSlug":"srv","toolName":"tool","createdAt":)"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace tavro::gate
