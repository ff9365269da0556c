// The lease, standing-policy and bundle commands as the page calls them: through the dispatcher,
// with camelCase arguments, against the gate's real file.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "gate/gate_command_fixture.hpp"

namespace tavro::gate {
namespace {

using nlohmann::json;
using test_support::GateCommands;

// Calls the lease, standing-policy and bundle commands by name and compares their JSON answers and
// exact error texts. The fixture's resolved and rejected helpers record a failure when the answer
// is of the other kind, then return its value for comparison. The refusal table makes one bad call
// per case and then reads the lists back, so a refusal that still stored something is caught. The
// remaining tests follow one lease or one policy through its life, or check a proposal that stores
// nothing. This builder supplies an otherwise valid 60-second grant, leaving a case to set just
// budgets and predicates.
json grant_args(json budgets, json predicates = json::object()) {
    return json{{"conversationId", "c1"},
                {"label", "Task"},
                {"durationSecs", 60},
                {"predicates", std::move(predicates)},
                {"budgets", std::move(budgets)}};
}

TEST_F(GateCommands, GrantListAndRevokeALease) {
    auto lease = resolved("grant_capability_lease", grant_args(json::object()));
    // The answer must be an object before its members are read by name below.
    ASSERT_TRUE(lease.is_object());
    // Declared order: the list's text starts with the lease's id member.
    EXPECT_EQ(call("list_capability_leases", {{"conversationId", "c1"}}).json.rfind("[{\"id\":", 0), 0u);
    // An empty budgets object comes back with every member present: the limits, the asset and the
    // window's end are null, and the counters start at 0.
    EXPECT_EQ(lease["budgets"], json::parse(R"({"maxCalls":null,"callsUsed":0,"maxSpendMicros":null,
        "spendUsedMicros":0,"asset":null,"maxCallsPerWindow":null,"windowSecs":null,"windowEndsAt":null,
        "callsInWindow":0})"));
    EXPECT_EQ(resolved("list_capability_leases", {{"conversationId", "c1"}}).size(), 1u);
    // The answer tells whether this call changed anything, so revoking the same lease again
    // resolves to false and is not an error.
    EXPECT_EQ(resolved("revoke_capability_lease", {{"leaseId", lease["id"]}}), true);
    EXPECT_EQ(resolved("revoke_capability_lease", {{"leaseId", lease["id"]}}), false);
}

// The expected error is compared in full, so a change to one word of a message breaks its case.
struct RefusalCase {
    std::string_view label;
    std::string command;
    json arguments;
    std::string_view error;
};
class GateCommandRefusals : public GateCommands, public testing::WithParamInterface<RefusalCase> {};
TEST_P(GateCommandRefusals, AnswerThePagesText) {
    EXPECT_EQ(rejected(GetParam().command, GetParam().arguments), GetParam().error);
    // These lists use the same ids as the cases, conversation "c1" and profile "p". A case written
    // with other ids would pass here without its leftovers being looked at.
    EXPECT_EQ(resolved("list_capability_leases", {{"conversationId", "c1"}}), json::array());
    EXPECT_EQ(resolved("list_standing_policies", {{"profileId", "p"}}), json::array());
}
// Errors found while reading arguments name the argument and the command; the gate's own refusals
// are plain sentences. 300000000000 seconds is about 9,500 years, and it is refused for a rate
// window even when the lease itself lasts 60 seconds. In policy_rate_check_first the duration is
// missing too, yet the rate limit's text must win. Leaving maxDurationSecs out gives the "positive
// lease duration" refusal, while an explicit null already fails as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateCommandRefusals,
    testing::Values(
        RefusalCase{"half_rate_limit", "grant_capability_lease", grant_args({{"maxCallsPerWindow", 10}}),
                    "a rate limit needs both max_calls_per_window and window_secs, or neither"},
        RefusalCase{"rule_without_slug", "grant_capability_lease",
                    grant_args(json::object(), {{"publisherOps", {json::object()}}}),
                    "invalid args `predicates` for command `grant_capability_lease`: missing field `publisherSlug`"},
        RefusalCase{"zero_duration", "grant_capability_lease",
                    json{{"conversationId", "c1"},
                         {"label", ""},
                         {"durationSecs", 0},
                         {"predicates", json::object()},
                         {"budgets", json::object()}},
                    "A capability lease needs a positive duration."},
        RefusalCase{"endless_duration", "grant_capability_lease",
                    json{{"conversationId", "c1"},
                         {"label", "x"},
                         {"durationSecs", 300'000'000'000},
                         {"predicates", json::object()},
                         {"budgets", json::object()}},
                    "The time 300000000000 seconds from now is out of range."},
        RefusalCase{"endless_window", "grant_capability_lease",
                    grant_args({{"maxCallsPerWindow", 2}, {"windowSecs", 300'000'000'000}}),
                    "The time 300000000000 seconds from now is out of range."},
        RefusalCase{"policy_endless_duration", "create_standing_policy",
                    json{{"profileId", "p"}, {"input", {{"label", "x"}, {"maxDurationSecs", 300'000'000'000}}}},
                    "The time 300000000000 seconds from now is out of range."},
        RefusalCase{"policy_endless_window", "create_standing_policy",
                    json{{"profileId", "p"},
                         {"input",
                          {{"label", "x"},
                           {"maxDurationSecs", 60},
                           {"budgets", {{"maxCallsPerWindow", 1}, {"windowSecs", 300'000'000'000}}}}}},
                    "The time 300000000000 seconds from now is out of range."},
        RefusalCase{"policy_rate_check_first", "create_standing_policy",
                    json{{"profileId", "p"}, {"input", {{"label", ""}, {"budgets", {{"maxCallsPerWindow", 5}}}}}},
                    "a rate limit needs both max_calls_per_window and window_secs, or neither"},
        RefusalCase{"policy_without_duration", "create_standing_policy",
                    json{{"profileId", "p"}, {"input", {{"label", "x"}}}},
                    "A standing policy needs a positive lease duration."},
        RefusalCase{"policy_null_duration", "create_standing_policy",
                    json{{"profileId", "p"}, {"input", {{"label", "x"}, {"maxDurationSecs", nullptr}}}},
                    "invalid args `input` for command `create_standing_policy`: invalid type: null, expected i64"},
        RefusalCase{
            "bundle_null_duration", "propose_capability_bundle", json{{"request", {{"durationSecs", nullptr}}}},
            "invalid args `request` for command `propose_capability_bundle`: invalid type: null, expected i64"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(GateCommands, PoliciesAreCreatedDisabledByDefaultUpdatedListedAndDeleted) {
    auto created =
        resolved("create_standing_policy", {{"profileId", "p"}, {"input", {{"label", "x"}, {"maxDurationSecs", 60}}}});
    // The input does not mention enabled, so a policy grants nothing on its own account until
    // someone turns it on.
    EXPECT_EQ(created["enabled"], false);
    // An update stores a half rate limit unchanged.
    auto updated = resolved("update_standing_policy",
                            {{"profileId", "p"},
                             {"policyId", created["id"]},
                             {"input", {{"label", "y"}, {"maxDurationSecs", 60}, {"budgets", {{"windowSecs", 5}}}}}});
    // Half a rate limit is accepted here, whereas create_standing_policy refuses one, as the
    // policy_rate_check_first case shows.
    EXPECT_EQ(updated["budgets"]["windowSecs"], 5);
    // The policy belongs to profile "p", so an update under "q" finds nothing and resolves to null
    // instead of being rejected.
    EXPECT_EQ(resolved("update_standing_policy", {{"profileId", "q"},
                                                  {"policyId", created["id"]},
                                                  {"input", {{"label", "z"}, {"maxDurationSecs", 60}}}}),
              nullptr);
    auto listed = resolved("list_standing_policies", {{"profileId", "p"}});
    // A single entry shows that the update replaced the policy in place and did not add a second
    // one.
    ASSERT_EQ(listed.size(), 1u);
    // The label is "y" and not "z", so the update under the other profile left the policy as it
    // was.
    EXPECT_EQ(listed[0]["label"], "y");
    EXPECT_EQ(resolved("delete_standing_policy", {{"profileId", "p"}, {"policyId", created["id"]}}), true);
    EXPECT_EQ(resolved("list_standing_policies", {{"profileId", "p"}}), json::array());
}

// This must stay the test's only command, because any earlier one that opened the store would
// create the file whose absence is checked at the end.
TEST_F(GateCommands, ProposesABundleWithoutTouchingTheStore) {
    auto answer = call("propose_capability_bundle", {{"request", {{"profile", "coding"}}}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The raw text is compared, not the parsed value, so the declared member order is fixed too.
    // The proposed duration is 0, which grant_capability_lease refuses, so a caller has to choose
    // a positive one before turning the proposal into a lease.
    EXPECT_EQ(answer.json,
              R"({"label":"Coding task capability lease","durationSecs":0,"predicates":{"commandRules":[)"
              R"({"program":"cargo"},{"program":"pnpm"},{"program":"npm"},{"program":"node"},{"program":"git"}],)"
              R"("networkHosts":[],"publisherOps":[],"exclusions":[]},"budgets":{"maxCalls":500,"callsUsed":0,)"
              R"("maxSpendMicros":null,"spendUsedMicros":0,"asset":null,"maxCallsPerWindow":null,"windowSecs":null,)"
              R"("windowEndsAt":null,"callsInWindow":0}})");
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

}  // namespace
}  // namespace tavro::gate
