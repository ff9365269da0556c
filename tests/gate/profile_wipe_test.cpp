// Wiping a profile's rows from the gate's file and giving the rows from before profiles to one,
// with every table filled from a second connection.
#include <gtest/gtest.h>

#include <string>

#include "gate/gate_fixture.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;

// Counts every row of the nine tables, table by table, so that any change shows.
constexpr char kEveryRow[] =
    "SELECT (SELECT COUNT(*) FROM tool_decisions) || ',' || (SELECT COUNT(*) FROM capability_leases) || ',' || "
    "(SELECT COUNT(*) FROM approval_continuations) || ',' || (SELECT COUNT(*) FROM authorization_audit) || ',' || "
    "(SELECT COUNT(*) FROM dispatch_handles) || ',' || (SELECT COUNT(*) FROM spend_reservations) || ',' || "
    "(SELECT COUNT(*) FROM standing_policies) || ',' || (SELECT COUNT(*) FROM gateway_settlement_receipts) || ',' || "
    "(SELECT COUNT(*) FROM authorization_conversation_profiles)";

class ProfileWipe : public GateTest {
protected:
    // The side connection inserts into existing tables, so a gate call has to open the store
    // first. "c0" is a conversation that no test fills.
    void SetUp() override { ASSERT_TRUE(state->list_leases("c0")); }

    // One row of each conversation-keyed table for `conversation`.
    void add_conversation_rows(std::string const& conversation) {
        auto const c = "'" + conversation + "'";
        // Most of these inserts name no columns, so they depend on the number and order of columns
        // in the schema and must follow a change to it. Ids carry the conversation's name, which
        // keeps them distinct across the four conversations. None of the six rows names a profile;
        // bind supplies that link.
        side_sql("INSERT INTO tool_decisions VALUES (" + c +
                 ", 'p', 't', 'granted', 'x');"
                 "INSERT INTO capability_leases VALUES ('l-" +
                 conversation + "', " + c +
                 ", 'x', 0, '{}', 'x');"
                 "INSERT INTO approval_continuations (approval_id, conversation_id, fingerprint, resume_token, scope, "
                 "state, requested_json, created_at, expires_at) VALUES ('a-" +
                 conversation + "', " + c +
                 ", 'f', 't', 'linear', 'denied', '{}', 'x', 'y');"
                 "INSERT INTO authorization_audit (conversation_id, event, created_at) VALUES (" +
                 c +
                 ", 'e', 'x');"
                 "INSERT INTO dispatch_handles VALUES ('h-" +
                 conversation + "', " + c +
                 ", 'mcp', 'p', 't', 'b', NULL, 1, '2999', 'x');"
                 "INSERT INTO spend_reservations VALUES ('r-" +
                 conversation + "', 'rc-" + conversation + "', " + c + ", 'l', 1, NULL, 'x');");
    }
    void add_profile_rows(std::string const& key, std::string const& profile) {
        // `profile` goes into the statement as a SQL expression, so callers pass "'p1'" with its
        // quotes, or a bare NULL for a row without an owner. `key` is plain text and only makes
        // the ids distinct.
        side_sql("INSERT INTO standing_policies VALUES ('sp-" + key + "', " + profile +
                 ", 1, '{}', 'x', 'x');"
                 "INSERT INTO gateway_settlement_receipts (receipt_id, profile_id, initial_handle_id, state, "
                 "created_at, updated_at) VALUES ('g-" +
                 key + "', " + profile + ", 'h', 'pending', 'x', 'x');");
    }
    void bind(std::string const& conversation, std::string const& profile) {
        side_sql("INSERT INTO authorization_conversation_profiles VALUES ('" + conversation + "', '" + profile + "')");
    }
    void fill() {
        // Four conversations give 4 rows in each of the six conversation tables. Three bindings
        // and three calls of add_profile_rows give 3 in each of the others, so kEveryRow reads
        // "4,4,4,4,4,4,3,3,3". "free" stays unbound, and "old" has neither a profile nor a
        // conversation.
        for (auto const* conversation : {"c1", "c2", "c3", "free"})
            add_conversation_rows(conversation);
        bind("c1", "p1");
        bind("c2", "p1");
        bind("c3", "p2");
        add_profile_rows("p1", "'p1'");
        add_profile_rows("p2", "'p2'");
        add_profile_rows("old", "NULL");
    }
};

TEST_F(ProfileWipe, DeletesEveryRowOfTheProfileAndNothingElse) {
    fill();
    auto wiped = state->wipe_profile("p1");
    ASSERT_TRUE(wiped) << wiped.error().message;
    // Two conversations of six rows, one policy, one receipt, two bindings.
    EXPECT_EQ(*wiped, 16u);
    // From 4 rows the two conversations of p1 take 2, from 3 policies and 3 receipts p1 takes 1
    // each, and of 3 bindings 1 is left.
    EXPECT_EQ(side_text(kEveryRow), "2,2,2,2,2,2,2,2,1");
    // Totals alone would not tell whose rows went, so the audit and policy rows are also checked
    // by owner.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit WHERE conversation_id IN ('c1', 'c2')"), 0);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM authorization_audit WHERE conversation_id IN ('c3', 'free')"), 2);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies WHERE profile_id IS NULL OR profile_id = 'p2'"), 2);
}

TEST_F(ProfileWipe, AProfileWithoutRowsWipesNothing) {
    fill();
    // An unknown profile is a success with a count of zero, not an error.
    EXPECT_EQ(state->wipe_profile("nobody"), Result<std::uint64_t>(0u));
    EXPECT_EQ(side_text(kEveryRow), "4,4,4,4,4,4,3,3,3");
}

TEST_F(ProfileWipe, UnboundConversationsAndOwnerlessRowsSurviveEveryWipe) {
    fill();
    ASSERT_TRUE(state->wipe_profile("p1"));
    ASSERT_TRUE(state->wipe_profile("p2"));
    // What is left is the one row of "free" in each conversation table plus the "old" policy and
    // receipt. No binding remains, since all three belonged to p1 or p2.
    EXPECT_EQ(side_text(kEveryRow), "1,1,1,1,1,1,1,1,0");
    EXPECT_EQ(side_text("SELECT conversation_id FROM capability_leases"), "free");
}

TEST_F(ProfileWipe, AFailingStatementLeavesEveryTableAsItWas) {
    fill();
    // The trigger makes one delete of the wipe fail, and RAISE supplies the message the gate must
    // hand on. Whatever the wipe deleted before that point has to come back.
    side_sql(
        "CREATE TRIGGER keep_reservations BEFORE DELETE ON spend_reservations BEGIN SELECT RAISE(ABORT, "
        "'reservations are kept'); END;");
    auto wiped = state->wipe_profile("p1");
    ASSERT_FALSE(wiped);
    EXPECT_EQ(wiped.error().message, "reservations are kept");
    EXPECT_EQ(side_text(kEveryRow), "4,4,4,4,4,4,3,3,3");
    // The gate's connection is usable again afterwards, outside any transaction.
    side_sql("DROP TRIGGER keep_reservations");
    // Getting the full 16 again shows that the failed attempt lost nothing and left no transaction
    // open.
    EXPECT_EQ(state->wipe_profile("p1"), Result<std::uint64_t>(16u));
}

TEST_F(ProfileWipe, OwnerlessPoliciesAndReceiptsJoinTheAssignedProfile) {
    fill();
    ASSERT_TRUE(state->assign_unowned_profile("p2"));
    // These are p2's own row and the former "old" row, in each of the two tables.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies WHERE profile_id = 'p2'"), 2);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM gateway_settlement_receipts WHERE profile_id = 'p2'"), 2);
    // Another profile's rows and the conversation-keyed rows are not moved.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies WHERE profile_id = 'p1'"), 1);
    // The first assignment left nothing ownerless, so a second one succeeds, and p1 still has just
    // its own policy.
    ASSERT_TRUE(state->assign_unowned_profile("p1"));
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies WHERE profile_id = 'p1'"), 1);
    // The 11 rows are six of c3, two policies, two receipts and one binding. The adopted rows now
    // go with the profile, which leaves p1's policy alone in its table.
    EXPECT_EQ(state->wipe_profile("p2"), Result<std::uint64_t>(6u + 2u + 2u + 1u));
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies"), 1);
}

TEST_F(ProfileWipe, AFailedAssignmentMovesNothing) {
    fill();
    // Only the receipts are blocked. The policy that still has no owner afterwards shows that both
    // updates stand or fall together.
    side_sql(
        "CREATE TRIGGER keep_receipts BEFORE UPDATE ON gateway_settlement_receipts BEGIN SELECT RAISE(ABORT, "
        "'receipts are kept'); END;");
    auto assigned = state->assign_unowned_profile("p2");
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().message, "receipts are kept");
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies WHERE profile_id IS NULL"), 1);
}

}  // namespace
}  // namespace tavro::gate
