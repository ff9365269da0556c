// Standing policies: the profile's operations with their validation, and the step that turns a
// policy into a lease of a conversation.
#include <gtest/gtest.h>

#include <string>

#include "gate/gate_fixture.hpp"
#include "gate/tool_authorization.hpp"
#include "support/log_capture.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;
using test_support::shell_request;

// Runs the standing-policy operations and the lease-granting step against a gate store, checking
// both the returned results and the raw rows behind them. Calls through state create the store, so
// a test makes one before side SQL touches a table; the SQL then backdates, expires or damages
// rows in ways the operations would not. For a conversation, the step tries the policies of the
// profile in its owner row, newest first. A successful result holding an empty optional means
// nothing was found or granted. The baseline policy built here is enabled, lasts one hour and
// covers git commands, so tests change just the fields they probe.
StandingPolicyInput git_policy(std::string label = "git work") {
    StandingPolicyInput input;
    input.label = std::move(label);
    input.enabled = true;
    input.max_duration_secs = 3600;
    // The rule names only the leading word, so "git status", "git log" and "git pull" are all
    // covered, while a web request is not.
    input.predicates.command_rules.push_back({"git"});
    return input;
}

// One invalid input and the exact message both create and update must give for it. The views point
// at string literals, which outlive the parameter list.
struct ValidationCase {
    std::string_view label;
    std::string policy_label;
    std::int64_t duration;
    std::string_view error;
};
class PolicyValidation : public GateTest, public testing::WithParamInterface<ValidationCase> {};
// Checks that validation is finished before any database work: both calls must fail with the same
// text and leave no file on disk.
TEST_P(PolicyValidation, RefusesBeforeTheStoreIsOpened) {
    auto const& c = GetParam();
    auto input = git_policy(c.policy_label);
    input.max_duration_secs = c.duration;
    auto created = state->create_standing_policy_for_profile("p", input);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message, c.error);
    // No policy with this id exists, so getting the validation message rather than an empty result
    // shows that the input is checked before the lookup.
    auto updated = state->update_standing_policy_for_profile("p", "id", input);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, c.error);
    // Holds only while nothing earlier in this test opens the store; a successful create here
    // would make the file appear.
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}
// The blank case includes a no-break space, so trimming plain ASCII whitespace would let it pass.
// The case with an empty label and duration 0 breaks both rules and expects the label message,
// which fixes the order of the checks. The labels become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyValidation,
    testing::Values(ValidationCase{"blank_label", " \t\u00a0", 60, "A standing policy needs a label."},
                    ValidationCase{"label_before_duration", "", 0, "A standing policy needs a label."},
                    ValidationCase{"zero_duration", "x", 0, "A standing policy needs a positive lease duration."},
                    ValidationCase{"negative_duration", "x", -5, "A standing policy needs a positive lease duration."}),
    [](auto const& info) { return std::string(info.param.label); });

using StandingPolicies = GateTest;

// Blankness is judged on a trimmed view, but the stored label keeps its outer spaces. The update
// half checks which fields come from the stored policy (id, creation time, owner) and which from
// the input (label, enabled).
TEST_F(StandingPolicies, CreateKeepsTheLabelAsEnteredAndUpdateKeepsIdentityAndOwner) {
    auto created = state->create_standing_policy_for_profile("p", git_policy("  spaced  "));
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(created->label, "  spaced  ");
    // Both fields must come from one clock reading; two readings could differ by a millisecond and
    // make this fail now and then.
    EXPECT_EQ(created->created_at, created->updated_at);
    // Moves only the creation time inside the JSON, not the created_at column. When the update
    // returns the year 2000 it must have read the stored JSON, rather than taken a new time or the
    // column's value.
    side_sql(
        "UPDATE standing_policies SET policy_json = json_set(policy_json, '$.createdAt', "
        "'2000-01-01T00:00:00.000Z')");
    auto input = git_policy("renamed");
    input.enabled = false;
    auto updated = state->update_standing_policy_for_profile("p", created->id, input);
    ASSERT_TRUE(updated) << updated.error().message;
    ASSERT_TRUE(updated->has_value());
    EXPECT_EQ((*updated)->id, created->id);
    EXPECT_EQ((*updated)->created_at, "2000-01-01T00:00:00.000Z");
    // Compared as text, which works because these timestamps have a fixed width and run from year
    // to millisecond. Equality is allowed since create and update can fall in the same
    // millisecond.
    EXPECT_GE((*updated)->updated_at, created->updated_at);
    EXPECT_FALSE((*updated)->enabled);
    // The enabled flag exists both as a column and inside the JSON, and an update has to change
    // the two together. The owner column must still say p.
    EXPECT_EQ(side_text("SELECT profile_id || '|' || enabled FROM standing_policies"), "p|0");
    EXPECT_EQ(side_text("SELECT policy_json FROM standing_policies"), policy_text(**updated));
}

// A policy of another profile behaves exactly like a missing one: update succeeds with an empty
// optional and delete succeeds with false. Callers therefore can't tell from the result that the
// id exists elsewhere.
TEST_F(StandingPolicies, AnotherProfilesPolicyIsNeitherChangedNorDeletedNorListed) {
    auto created = state->create_standing_policy_for_profile("p", git_policy());
    ASSERT_TRUE(created);
    auto updated = state->update_standing_policy_for_profile("q", created->id, git_policy("stolen"));
    ASSERT_TRUE(updated);
    EXPECT_FALSE(updated->has_value());
    EXPECT_EQ(state->delete_standing_policy_for_profile("q", created->id), Result<bool>(false));
    auto listed = state->list_standing_policies_for_profile("q");
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(state->delete_standing_policy_for_profile("p", created->id), Result<bool>(true));
    // The second delete finds nothing and reports false, so repeating a delete is not an error.
    EXPECT_EQ(state->delete_standing_policy_for_profile("p", created->id), Result<bool>(false));
}

TEST_F(StandingPolicies, ListsNewestFirstThenByIdAndSkipsUnreadableRows) {
    // An empty listing is enough to create the store, so the table exists for the raw inserts that
    // follow.
    ASSERT_TRUE(state->list_standing_policies_for_profile("p"));
    // Both rows hold '{}', which is valid JSON but not a readable policy. Row a belongs to p and
    // shares its time with b and c, so it would show up in the listing if it were not skipped.
    side_sql(
        "INSERT INTO standing_policies VALUES ('a', 'p', 1, '{}', '2025-01-01T00:00:00.000Z', 'x');"
        "INSERT INTO standing_policies VALUES ('none', NULL, 1, '{}', '2025-01-02T00:00:00.000Z', 'x');");
    auto const same_time = "2025-01-01T00:00:00.000Z";
    // Both policies get the same creation time, which leaves the id to decide their order. It
    // sorts descending, so the listing must be c, then b.
    for (std::string id : {"b", "c"}) {
        StandingPolicy policy;
        policy.id = id;
        policy.label = id;
        policy.max_duration_secs = 1;
        policy.created_at = same_time;
        policy.updated_at = same_time;
        // The lock lives for one iteration only, so it is gone before the listing below needs the
        // connection.
        auto locked = state->lock_connection();
        ASSERT_TRUE(locked);
        ASSERT_TRUE(write_standing_policy(*locked->db, std::string_view("p"), policy));
    }
    auto listed = state->list_standing_policies_for_profile("p");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "c");
    EXPECT_EQ((*listed)[1].id, "b");
    auto locked = state->lock_connection();
    ASSERT_TRUE(locked);
    // A null owner selects ownerless policies. The connection comes from the lock, which must stay
    // in scope for the read.
    auto ownerless = read_standing_policy(*locked->db, std::nullopt, "none");
    ASSERT_TRUE(ownerless);
    EXPECT_FALSE(ownerless->has_value());  // unreadable JSON reads as absent
}

// ---- The standing-policy step ----

using PolicyStep = GateTest;

// Walks one conversation through both policies. A policy may grant one lease per conversation, and
// revoking that lease does not give the grant back, so the sequence is newer, older, nothing.
TEST_F(PolicyStep, TheNewerPolicyGrantsThenTheOlderOnceTheNewerLeaseStopsCovering) {
    auto older = state->create_standing_policy_for_profile("p", git_policy("older"));
    ASSERT_TRUE(older);
    // Runs while only the older policy exists, so it needs no WHERE clause. Without it both
    // policies could carry the same millisecond and their order would not be settled by age. Only
    // the column changes, so the step must order by the column and not by the JSON.
    side_sql("UPDATE standing_policies SET created_at = '2000-01-01T00:00:00.000Z'");
    auto newer = state->create_standing_policy_for_profile("p", git_policy("newer"));
    ASSERT_TRUE(newer);
    // The step takes no profile argument and finds the owner through this row. In normal use
    // authorize_for_profile writes it before deciding.
    side_sql("INSERT INTO authorization_conversation_profiles VALUES ('c1', 'p')");

    auto first = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->source_policy_id, newer->id);
    EXPECT_EQ((*first)->label, "newer");
    // The detail starts with the policy's label and ends with its id, so the audit entry still
    // identifies the policy after a rename.
    EXPECT_EQ(side_text("SELECT detail FROM authorization_audit WHERE event = 'lease_auto_granted'"),
              "newer \u2014 auto-granted from standing policy " + newer->id);
    ASSERT_TRUE(state->revoke_lease((*first)->id));

    auto second = state->try_materialize_standing_policy("c1", shell_request("git log"));
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->source_policy_id, older->id);
    ASSERT_TRUE(state->revoke_lease((*second)->id));

    // Each policy has granted its one lease in this conversation.
    auto third = state->try_materialize_standing_policy("c1", shell_request("git log"));
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value());
    auto elsewhere = state->try_materialize_standing_policy("c2", shell_request("git log"));
    ASSERT_TRUE(elsewhere);
    EXPECT_FALSE(elsewhere->has_value()) << "c2 has no owner row, so only ownerless policies apply";
}

// The decision's second evaluation reads what its policy step just wrote: the auto-granted lease
// covers and is charged in the same call, and the next call is covered by it without a new grant.
TEST_F(PolicyStep, ADecisionIsCoveredAtOnceByTheLeaseItsPolicyGranted) {
    auto policy = state->create_standing_policy_for_profile("p", git_policy());
    ASSERT_TRUE(policy);
    OperationContext context;
    context.command = "git status";
    // The first pass has no lease to start with and must grant one; the second finds it. Both must
    // allow the call and return a handle.
    for (int call = 0; call < 2; ++call) {
        auto decided = state->authorize_for_profile("p", ToolRoute::Shell, "shell", "run", "c1", context, std::nullopt);
        ASSERT_TRUE(decided) << decided.error().message;
        EXPECT_EQ(decided->decision, DecisionKind::Allow) << "call " << call;
        EXPECT_TRUE(decided->handle) << "call " << call;
    }
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM capability_leases"), 1);
    // One lease with two uses: each decision charges one call, including the one that granted the
    // lease. A second grant would show up as a lease count of 2.
    EXPECT_EQ(side_count("SELECT json_extract(lease_json, '$.budgets.callsUsed') FROM capability_leases"), 2);
    // The inner query sorts by id so that the events are joined in the order they were written.
    EXPECT_EQ(side_text("SELECT group_concat(event, ',') FROM (SELECT event FROM authorization_audit ORDER BY id)"),
              "lease_auto_granted,lease_used,lease_used");
}

// A failed last step undoes nothing the decision wrote before it: the owner row, the lease the
// policy granted and its charge stay.
TEST_F(PolicyStep, AFailedMintKeepsTheOwnerRowTheGrantedLeaseAndItsCharge) {
    ASSERT_TRUE(state->create_standing_policy_for_profile("p", git_policy()));
    // Blocks only the insert of the dispatch handle, the final write of an allowed decision.
    // SQLite passes the RAISE text through, which is why it returns as the error message.
    side_sql(
        "CREATE TRIGGER no_handles BEFORE INSERT ON dispatch_handles BEGIN SELECT RAISE(ABORT, 'no handles'); END;");
    OperationContext context;
    context.command = "git status";
    auto decided = state->authorize_for_profile("p", ToolRoute::Shell, "shell", "run", "c1", context, std::nullopt);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().message, "no handles");
    EXPECT_EQ(side_text("SELECT profile_id FROM authorization_conversation_profiles WHERE conversation_id = 'c1'"),
              "p");
    // The failed call still costs one use of the lease, so a caller that retries is charged again.
    EXPECT_EQ(side_count("SELECT json_extract(lease_json, '$.budgets.callsUsed') FROM capability_leases"), 1);
    EXPECT_EQ(side_text("SELECT group_concat(event, ',') FROM (SELECT event FROM authorization_audit ORDER BY id)"),
              "lease_auto_granted,lease_used");
}

// Repeats the one-grant rule with expiry in place of revocation: a lease that ran out still counts
// as its policy's grant in that conversation.
TEST_F(PolicyStep, APolicyWhoseLeaseExpiredGrantsNoSecondOneInThatConversation) {
    auto older = state->create_standing_policy_for_profile("p", git_policy("older"));
    ASSERT_TRUE(older);
    side_sql("UPDATE standing_policies SET created_at = '2000-01-01T00:00:00.000Z'");
    auto newer = state->create_standing_policy_for_profile("p", git_policy("newer"));
    ASSERT_TRUE(newer);
    side_sql("INSERT INTO authorization_conversation_profiles VALUES ('c1', 'p')");
    auto first = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ((*first)->source_policy_id, newer->id);
    // The expiry is kept in a column and in the JSON, so both are moved into the past; changing
    // one would leave a row that disagrees with itself.
    side_sql(
        "UPDATE capability_leases SET expires_at = '2000-01-01T00:00:00.000Z', lease_json = json_set(lease_json, "
        "'$.expiresAt', '2000-01-01T00:00:00.000Z')");
    auto second = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(second && second->has_value());
    EXPECT_EQ((*second)->source_policy_id, older->id);
    // Without a WHERE clause this touches both leases. The first had already expired, so only the
    // second changes state.
    side_sql(
        "UPDATE capability_leases SET expires_at = '2000-01-01T00:00:00.000Z', lease_json = json_set(lease_json, "
        "'$.expiresAt', '2000-01-01T00:00:00.000Z')");
    auto third = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(third);
    EXPECT_FALSE(third->has_value());
    // Expired leases stay in the table, and the third attempt added none: 2 rows for 2 policies.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM capability_leases"), 2);
}

// A policy that doesn't match is not used up. The web request fails the git rule and writes no
// lease, so the same policy can still grant on the next matching command.
TEST_F(PolicyStep, AnUncoveredOperationGrantsNothingAndLeavesThePolicyForLater) {
    ASSERT_TRUE(state->create_standing_policy_for_profile("p", git_policy()));
    side_sql("INSERT INTO authorization_conversation_profiles VALUES ('c1', 'p')");
    OperationRequest web;
    web.route = ToolRoute::Web;
    web.host = "example.com";
    auto none = state->try_materialize_standing_policy("c1", web);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM capability_leases"), 0);
    auto later = state->try_materialize_standing_policy("c1", shell_request("git pull"));
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->has_value());
}

TEST_F(PolicyStep, ZeroCallsNeverGrantAndAStoredZeroDurationGivesOneSecondWithoutUsage) {
    auto no_calls = git_policy("no calls");
    // A limit of zero calls is accepted by create, unlike a zero duration, but the step passes
    // over such a policy because its lease could never cover a call.
    no_calls.budgets.max_calls = 0;
    ASSERT_TRUE(state->create_standing_policy_for_profile("p", no_calls));
    side_sql("INSERT INTO authorization_conversation_profiles VALUES ('c1', 'p')");
    auto none = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    auto used = git_policy("used");
    // Usage recorded in the policy itself must not reach the lease: 7 here, yet the lease starts
    // at 0.
    used.budgets.calls_used = 7;
    auto created = state->create_standing_policy_for_profile("p", used);
    ASSERT_TRUE(created);
    // Create refuses a duration of 0, so it can only be put there by SQL. The step raises it to
    // one second instead of granting a lease that has expired from the start.
    side_sql("UPDATE standing_policies SET policy_json = json_set(policy_json, '$.maxDurationSecs', 0) WHERE id = '" +
             created->id + "'");
    auto granted = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(granted) << granted.error().message;
    ASSERT_TRUE(granted->has_value());
    EXPECT_EQ((*granted)->budgets.calls_used, 0u);
    // julianday gives days as a floating-point number, so the difference is multiplied by 86400
    // and rounded to absorb the error. ROUND returns a real, hence the text "1.0" and not "1".
    auto const gap = side_text("SELECT CAST(ROUND((julianday('" + (*granted)->expires_at + "') - julianday('" +
                               (*granted)->created_at + "')) * 86400.0) AS TEXT)");
    EXPECT_EQ(gap, "1.0");
}

// Besides being positive, a duration must give an end time that can be represented.
// 300,000,000,000 seconds is about 9,500 years, and the same limit holds for the lease lifetime
// and the budget window.
TEST_F(StandingPolicies, CreateAndUpdateRefuseALifetimeOrWindowPastTheClocksRange) {
    auto huge_life = git_policy();
    huge_life.max_duration_secs = 300'000'000'000;
    // Keeps the valid one-hour lifetime, so the refusal can only come from the window length.
    auto huge_window = git_policy();
    huge_window.budgets.max_calls_per_window = 1;
    huge_window.budgets.window_secs = 300'000'000'000;
    constexpr std::string_view kOutOfRange = "The time 300000000000 seconds from now is out of range.";
    for (auto const& input : {huge_life, huge_window}) {
        auto created = state->create_standing_policy_for_profile("p", input);
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message, kOutOfRange);
    }
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM standing_policies"), 0);
    auto kept = state->create_standing_policy_for_profile("p", git_policy());
    ASSERT_TRUE(kept);
    for (auto const& input : {huge_life, huge_window}) {
        auto updated = state->update_standing_policy_for_profile("p", kept->id, input);
        ASSERT_FALSE(updated);
        EXPECT_EQ(updated.error().message, kOutOfRange);
    }
    auto listed = state->list_standing_policies_for_profile("p");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    // Compares the policy as a whole, so a refused update must not even have moved updated_at.
    EXPECT_EQ(listed->front(), *kept);
}

// A bad policy must not block the ones behind it. The two unusable policies are newer and are
// tried first; each is logged and passed over, and the older one still grants.
TEST_F(PolicyStep, APolicyStoredWithAnEndlessLifetimeOrWindowIsSkippedNotFatal) {
    auto older = state->create_standing_policy_for_profile("p", git_policy("older"));
    ASSERT_TRUE(older);
    side_sql("UPDATE standing_policies SET created_at = '2000-01-01T00:00:00.000Z'");
    auto endless = state->create_standing_policy_for_profile("p", git_policy("endless"));
    ASSERT_TRUE(endless);
    // Created with a valid 60-second window, because create would refuse the large value; the SQL
    // below then widens it in the stored JSON.
    auto windowed = git_policy("windowed");
    windowed.budgets.max_calls_per_window = 5;
    windowed.budgets.window_secs = 60;
    auto wide = state->create_standing_policy_for_profile("p", windowed);
    ASSERT_TRUE(wide);
    // Written before such values were refused.
    side_sql(
        "UPDATE standing_policies SET policy_json = json_set(policy_json, '$.maxDurationSecs', 300000000000) "
        "WHERE id = '" +
        endless->id +
        "';"
        "UPDATE standing_policies SET policy_json = json_set(policy_json, '$.budgets.windowSecs', 300000000000) "
        "WHERE id = '" +
        wide->id +
        "';"
        "INSERT INTO authorization_conversation_profiles VALUES ('c1', 'p')");
    // Starts after the setup, so the two expected lines can come only from the step itself.
    test::LogCapture logs;
    auto granted = state->try_materialize_standing_policy("c1", shell_request("git status"));
    ASSERT_TRUE(granted) << granted.error().message;
    ASSERT_TRUE(granted->has_value());
    EXPECT_EQ((*granted)->source_policy_id, older->id);
    EXPECT_EQ(logs.lines_containing("[tool-authorization] Skipping standing policy ").size(), 2u);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM capability_leases"), 1);
}

TEST_F(PolicyStep, ConversationsWithoutAnOwnerUseOnlyOwnerlessPoliciesAndSharedIdsGetNone) {
    ASSERT_TRUE(state->create_standing_policy_for_profile("p", git_policy()));
    // Copies p's policy into an ownerless row. The id inside the JSON is rewritten too, so that it
    // agrees with the row's id and the two policies stay distinct.
    side_sql(
        "INSERT INTO standing_policies (id, profile_id, enabled, policy_json, created_at, updated_at) SELECT 'old', "
        "NULL, 1, json_set(policy_json, '$.id', 'old'), created_at, updated_at FROM standing_policies");
    auto granted = state->try_materialize_standing_policy("c9", shell_request("git status"));
    ASSERT_TRUE(granted);
    ASSERT_TRUE(granted->has_value());
    // Policy p's grant would show a different id here; the owned policy must not serve a
    // conversation that has no owner row.
    EXPECT_EQ((*granted)->source_policy_id, "old");
    // These two ids do not stand for a single conversation, so a lease under them would be shared.
    // They get nothing even though the ownerless policy matches the command, and the result is an
    // empty success, not an error.
    for (auto const* shared : {"session-without-conversation", "gateway-catalog"}) {
        auto refused = state->try_materialize_standing_policy(shared, shell_request("git status"));
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->has_value()) << shared;
    }
}

}  // namespace
}  // namespace tavro::gate
