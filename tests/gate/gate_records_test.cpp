// The records' one JSON form: strict reading with its texts, and writing that round-trips.
#include <gtest/gtest.h>

#include <string>

#include "gate/gate_records.hpp"

namespace tavro::gate {
namespace {

// Checks how leases, policies and requested capabilities are read from JSON text and written back.
// The readers return either a record or an error whose message is compared in full, and the
// writers must give back the exact bytes of a text already in their own form. This lease is that
// reference text: it has the writer's member order and no whitespace, and other tests swap one
// part of it to try variants.
constexpr std::string_view kLease =
    R"({"id":"l1","conversationId":"c1","label":"","createdAt":"2025-03-01T09:15:42.517Z",)"
    R"("expiresAt":"2025-03-01T10:15:42.517Z","revoked":false,"sourcePolicyId":null,)"
    R"("predicates":{"commandRules":[{"program":"git"}],"networkHosts":["example.com"],)"
    R"("publisherOps":[{"publisherSlug":"*","allowHighRisk":true,"target":"acct"}],)"
    R"("exclusions":[{"route":"shell","publisherSlug":null,"toolName":null,"host":null,"program":"rm"}]},)"
    R"("budgets":{"maxCalls":18446744073709551615,"callsUsed":3,"maxSpendMicros":null,"spendUsedMicros":0,)"
    R"("asset":"USDC","maxCallsPerWindow":2,"windowSecs":-1,"windowEndsAt":null,"callsInWindow":0}})";

TEST(GateRecords, ALeaseRoundTripsByteForByte) {
    auto lease = read_lease_text(kLease);
    ASSERT_TRUE(lease) << lease.error().message;
    // Compared as bytes, so member order matters, and so does writing empty members as null:
    // sourcePolicyId and maxSpendMicros must reappear although they hold nothing.
    EXPECT_EQ(lease_text(*lease), kLease);
    // 18446744073709551615 is the largest 64-bit unsigned value. Going through a double would
    // round it, so this checks that counters stay integers all the way.
    EXPECT_EQ(lease->budgets.max_calls, UINT64_MAX);
    // windowSecs is signed, and the reader passes a negative value through instead of refusing it.
    EXPECT_EQ(lease->budgets.window_secs, -1);
}

TEST(GateRecords, ASkillScopedRuleKeepsItsSlugAndAnUnscopedOneWritesNone) {
    // Swaps the command rules of kLease for others and leaves the rest untouched. The searched
    // text must stay in kLease exactly as spelled here; otherwise find returns npos and replace
    // throws std::out_of_range.
    auto lease_with_rules = [](std::string_view rules) {
        std::string text(kLease);
        text.replace(text.find(R"([{"program":"git"}])"), std::string_view(R"([{"program":"git"}])").size(), rules);
        return text;
    };
    auto const scoped = lease_with_rules(R"([{"program":"sh","skillSlug":"demo"},{"program":"git"}])");
    auto lease = read_lease_text(scoped);
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_EQ(lease->predicates.command_rules[0], (CommandRule{.program = "sh", .skill_slug = "demo"}));
    EXPECT_EQ(lease->predicates.command_rules[1], (CommandRule{.program = "git"}));
    // One list holds both kinds of rule, so the slug must be written for the first and left out
    // for the second, decided rule by rule.
    EXPECT_EQ(lease_text(*lease), scoped);
    // null reads as no skill, and is then not written.
    auto nulled = read_lease_text(lease_with_rules(R"([{"program":"git","skillSlug":null}])"));
    ASSERT_TRUE(nulled) << nulled.error().message;
    // Starting from an explicit null, the output equals kLease, which has no skillSlug at all.
    // Null and absent are thus the same to the reader, unlike sourcePolicyId, which is written as
    // null.
    EXPECT_EQ(lease_text(*nulled), kLease);
    auto mistyped = read_lease_text(lease_with_rules(R"([{"program":"git","skillSlug":7}])"));
    // Null is accepted for the slug, but a value of another type fails the whole lease rather than
    // being dropped.
    EXPECT_FALSE(mistyped);
}

TEST(GateRecords, APolicyAndARequestedCapabilityRoundTrip) {
    constexpr std::string_view policy_text_in =
        R"({"id":"p","label":" x ","enabled":true,"maxDurationSecs":60,"predicates":{"commandRules":[],)"
        R"("networkHosts":[],"publisherOps":[],"exclusions":[]},"budgets":{"maxCalls":null,"callsUsed":0,)"
        R"("maxSpendMicros":null,"spendUsedMicros":0,"asset":null,"maxCallsPerWindow":null,"windowSecs":null,)"
        R"("windowEndsAt":null,"callsInWindow":0},"createdAt":"a","updatedAt":"b"})";
    auto policy = read_policy_text(policy_text_in);
    ASSERT_TRUE(policy) << policy.error().message;
    // Empty lists and unset budget members are written out in full, so a policy text always has
    // the same members. The label keeps its surrounding spaces.
    EXPECT_EQ(policy_text(*policy), policy_text_in);

    constexpr std::string_view bare =
        R"({"route":"gateway","publisherSlug":"p","toolName":"t","operationClass":"high-risk","description":"d"})";
    auto requested = read_requested_text(bare);
    ASSERT_TRUE(requested) << requested.error().message;
    // Absent texts are left out, never written as null; isDestructive is always written.
    EXPECT_EQ(requested_text(*requested),
              R"({"route":"gateway","publisherSlug":"p","toolName":"t","operationClass":"high-risk","description":"d",)"
              R"("isDestructive":false})");
    // The bare text had no binding, so this covers an optional text that is present. The records
    // are compared rather than the texts, which leaves the position of the member open.
    requested->binding = "b";
    auto again = read_requested_text(requested_text(*requested));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *requested);
}

// text is the JSON handed to the reader and error the complete message expected, position
// included.
struct ReaderCase {
    std::string_view label, text, error;
};
class LeaseReader : public testing::TestWithParam<ReaderCase> {};
// Reading must fail outright; no partly filled lease is returned with the error.
TEST_P(LeaseReader, FailsWithTheReadersText) {
    auto read = read_lease_text(GetParam().text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, GetParam().error);
}
// The column tells where reading stopped. A missing field is reported at the closing brace of its
// object: {"id":"l"} is 10 characters long, so column 10, and the field named is the first one
// missing. A duplicate is reported at the end of the second key: in {"id":"l","id":"m"} that key
// fills columns 11 to 14. A value of the wrong type is reported at its last character, so the 5
// after "predicates": stands at column 88. Reformatting an input therefore changes its expected
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeaseReader,
    testing::Values(
        ReaderCase{"missing_required", R"({"id":"l"})", "missing field `conversationId` at line 1 column 10"},
        ReaderCase{"duplicate", R"({"id":"l","id":"m"})", "duplicate field `id` at line 1 column 14"},
        ReaderCase{"not_an_object", R"(5)",
                   "invalid type: integer `5`, expected struct CapabilityLease at line 1 column 1"},
        ReaderCase{
            "predicates_type",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":5,"budgets":{}})",
            "invalid type: integer `5`, expected struct LeasePredicates at line 1 column 88"},
        ReaderCase{
            "null_list",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{"commandRules":null},"budgets":{}})",
            "invalid type: null, expected a sequence at line 1 column 107"},
        ReaderCase{
            "null_counter",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{},"budgets":{"callsUsed":null}})",
            "invalid type: null, expected u64 at line 1 column 117"},
        ReaderCase{
            "rule_without_slug",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{"publisherOps":[{}]},"budgets":{}})",
            "missing field `publisherSlug` at line 1 column 106"},
        ReaderCase{
            "budgets_type",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{},"budgets":"x"})",
            "invalid type: string \"x\", expected struct LeaseBudgets at line 1 column 103"},
        ReaderCase{
            "exclusion_type",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{"exclusions":[true]},"budgets":{}})",
            "invalid type: boolean `true`, expected struct Exclusion at line 1 column 106"},
        ReaderCase{
            "command_rule_type",
            R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{"commandRules":["git"]},"budgets":{}})",
            "invalid type: string \"git\", expected struct CommandRule at line 1 column 109"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(GateRecords, DefaultsAndUnknownKeys) {
    // The unknown key "extra" is skipped without an error, and revoked, sourcePolicyId and the
    // contents of budgets are all left out.
    auto lease = read_lease_text(
        R"({"id":"l","conversationId":"c","label":"","createdAt":"a","expiresAt":"b","predicates":{"publisherOps":[{"publisherSlug":"p"}]},"budgets":{},"extra":1})");
    ASSERT_TRUE(lease) << lease.error().message;
    EXPECT_FALSE(lease->revoked);
    EXPECT_FALSE(lease->source_policy_id);
    EXPECT_FALSE(lease->predicates.publisher_ops.at(0).allow_high_risk);
    EXPECT_FALSE(lease->predicates.publisher_ops.at(0).target);
    // An empty budgets object must read the same as a default-built one, so a default changed on
    // one side alone fails here.
    EXPECT_EQ(lease->budgets, LeaseBudgets{});
    auto requested = read_requested_text(R"({"route":"r","publisherSlug":"p","toolName":"t","operationClass":"x"})");
    ASSERT_FALSE(requested);
    // The text is 69 characters long and the gap is noticed at its closing brace. Unlike the
    // optional texts, description has no default.
    EXPECT_EQ(requested.error().message, "missing field `description` at line 1 column 69");
}

}  // namespace
}  // namespace tavro::gate
