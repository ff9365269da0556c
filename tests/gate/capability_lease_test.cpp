// The pure lease matchers, the spend choice, policy candidates and bundle proposals.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "gate/capability_lease.hpp"

namespace tavro::gate {
namespace {

// The instant passed as "now" to the evaluation and spend tests. It falls between the created_at
// and expires_at that lease_with sets, 09:00 and 10:00 the same day, so such a lease is live
// unless a test moves its expiry. The expiry and window tests copy this exact text to hit the case
// where a time equals now.
constexpr std::string_view kNow = "2025-03-01T09:15:42.517Z";

// Builds a lease bound to conversation "c1", which is why asking for "c2" finds nothing.
// Predicates and budgets are taken by value, so a test can go on changing its own LeasePredicates
// without altering a lease it has already built.
CapabilityLease lease_with(std::string id, LeasePredicates predicates, LeaseBudgets budgets = {}) {
    CapabilityLease lease;
    lease.id = std::move(id);
    lease.conversation_id = "c1";
    lease.created_at = "2025-03-01T09:00:00.000Z";
    lease.expires_at = "2025-03-01T10:00:00.000Z";
    lease.predicates = std::move(predicates);
    lease.budgets = std::move(budgets);
    return lease;
}

// Builds a gateway call whose operation class is handed in and not worked out from the tool name,
// so a test picks the risk level directly. With the defaults there is no target and the cost is
// zero.
OperationRequest publisher_request(std::string slug, OperationClass operation_class,
                                   std::optional<std::string> target = std::nullopt, std::uint64_t cost = 0) {
    OperationRequest request;
    request.route = ToolRoute::Gateway;
    request.publisher_slug = std::move(slug);
    request.tool_name = "tool";
    request.operation_class = operation_class;
    request.target = std::move(target);
    request.cost_micros = cost;
    return request;
}

TEST(CommandProgram, TakesTheFirstWordsLastPathPieceLowerCased) {
    EXPECT_EQ(command_program("/usr/bin/GIT status"), "git");
    // Whitespace means Unicode whitespace: the no-break and ideographic spaces are skipped at the
    // front, and the line separator U+2028 ends the word just as a space would.
    EXPECT_EQ(command_program("\u00a0\u3000git\u2028status"), "git");
    // A backslash separates path pieces too, and the extension stays: the result is "node.exe",
    // not "node".
    EXPECT_EQ(command_program("C:\\tools\\Node.exe x"), "node.exe");
    // A leading assignment is not skipped, so the program reads as "foo=1" and not as git.
    EXPECT_EQ(command_program("FOO=1 git"), "foo=1");
    EXPECT_EQ(command_program(" \t\u2003"), std::nullopt);
    // The first word ends in a slash, so its last piece is empty. That yields no program at all;
    // the search does not move on to "x".
    EXPECT_EQ(command_program("/usr/bin/ x"), std::nullopt);
}

struct HostCase {
    std::string_view pattern, host;
    bool matches;
};
class HostMatch : public testing::TestWithParam<HostCase> {};
// The pattern is a plain domain name that also covers names below it, with the match required to
// start at a dot.
TEST_P(HostMatch, CoversTheHostAndNamesBelowIt) {
    EXPECT_EQ(host_matches(GetParam().pattern, GetParam().host), GetParam().matches)
        << GetParam().pattern << " / " << GetParam().host;
}
// "..Example.COM " is reduced to "example.com" by dropping the leading dots, the outer space and
// the capitals, and "api.v2.example.com" then ends in ".example.com". "badexample.com" ends in the
// same letters but has no dot before them. A "*." prefix is no wildcard, and a port or a trailing
// dot on the host is not removed. Patterns that reduce to nothing, "..." and a lone no-break
// space, match no host, not even the empty one.
INSTANTIATE_TEST_SUITE_P(Cases, HostMatch,
                         testing::Values(HostCase{"example.com", "example.com", true},
                                         HostCase{"..Example.COM ", " api.v2.example.com", true},
                                         HostCase{"example.com", "badexample.com", false},
                                         HostCase{"*.example.com", "api.example.com", false},
                                         HostCase{"example.com", "example.com:443", false},
                                         HostCase{"example.com", "example.com.", false},
                                         HostCase{"...", "example.com", false}, HostCase{"\u00a0", "", false}));

TEST(PredicatesCover, PublisherRulesCheckSlugRiskAndTarget) {
    LeasePredicates predicates;
    // "*" stands for every publisher, but it does not widen the risk: with allow_high_risk false,
    // the same publisher passes as Unclassified and fails as HighRisk.
    predicates.publisher_ops.push_back(PublisherRule{.publisher_slug = "*", .allow_high_risk = false});
    auto const any = lease_with("l", predicates);
    EXPECT_TRUE(predicates_cover(any, publisher_request("acme", OperationClass::Unclassified)));
    EXPECT_FALSE(predicates_cover(any, publisher_request("acme", OperationClass::HighRisk)));
    // A rule without a target puts no condition on the request's target.
    EXPECT_TRUE(predicates_cover(any, publisher_request("acme", OperationClass::Unclassified, "t")));
    // Replacing the rule here leaves the lease in "any" as it was, since that lease holds its own
    // copy.
    predicates.publisher_ops[0] = PublisherRule{.publisher_slug = "acme", .allow_high_risk = true, .target = "t"};
    auto const targeted = lease_with("l", predicates);
    EXPECT_TRUE(predicates_cover(targeted, publisher_request("acme", OperationClass::HighRisk, "t")));
    // Once a rule names a target, a request that carries none is refused, not treated as a match.
    EXPECT_FALSE(predicates_cover(targeted, publisher_request("acme", OperationClass::HighRisk)));
    // Publisher slugs are compared case by case, unlike programs and hosts, which are lower-cased
    // first.
    EXPECT_FALSE(predicates_cover(targeted, publisher_request("Acme", OperationClass::HighRisk, "t")));
    OperationRequest web;
    web.route = ToolRoute::Web;
    web.host = "api.example.com";
    predicates.network_hosts.push_back(".example.com");
    EXPECT_TRUE(predicates_cover(lease_with("l", predicates), web));
    // The host is still api.example.com; only the route changes. A network host rule that covers
    // the Web request does not cover the same host on the Mcp route.
    web.route = ToolRoute::Mcp;
    EXPECT_FALSE(predicates_cover(lease_with("l", predicates), web));
}

TEST(PredicatesCover, ARuleScopedToASkillCoversOnlyThatSkillsRuns) {
    LeasePredicates predicates;
    // The capital in "Python3" does not matter because programs are lower-cased, but the skill
    // slug below has to match exactly.
    predicates.command_rules.push_back(CommandRule{.program = "Python3", .skill_slug = "demo"});
    auto const lease = lease_with("l", predicates);
    auto run = [](ToolRoute route, std::optional<std::string> slug) {
        OperationRequest request;
        request.route = route;
        request.command = "python3 run.py";
        request.skill_slug = std::move(slug);
        // Each request is HighRisk, and the first one is still covered: a command rule has no risk
        // check of the kind publisher rules have.
        request.operation_class = OperationClass::HighRisk;
        return request;
    };
    EXPECT_TRUE(predicates_cover(lease, run(ToolRoute::Skill, "demo")));
    EXPECT_FALSE(predicates_cover(lease, run(ToolRoute::Skill, "Demo")));
    EXPECT_FALSE(predicates_cover(lease, run(ToolRoute::Skill, "other")));
    EXPECT_FALSE(predicates_cover(lease, run(ToolRoute::Skill, std::nullopt)));
    // The slug alone is not enough. A Shell request that carries "demo" is refused, so a scoped
    // rule needs both the Skill route and the matching slug.
    EXPECT_FALSE(predicates_cover(lease, run(ToolRoute::Shell, "demo")));
    EXPECT_FALSE(predicates_cover(lease, run(ToolRoute::Shell, std::nullopt)));
}

// A rule's program is compared lower-cased whatever its script; the command's program too.
struct RuleNameCase {
    std::string_view rule, command;
    bool covers;
};
class RuleNames : public testing::TestWithParam<RuleNameCase> {};
TEST_P(RuleNames, MatchLowerCasedOnBothSides) {
    auto const& c = GetParam();
    LeasePredicates predicates;
    predicates.command_rules.push_back(CommandRule{std::string(c.rule)});
    OperationRequest request;
    request.route = ToolRoute::Shell;
    request.command = std::string(c.command);
    EXPECT_EQ(predicates_cover(lease_with("l", predicates), request), c.covers) << c.rule << " / " << c.command;
    LeasePredicates excluding;
    // The same text now serves as an exclusion, so both uses of a program name must agree on what
    // matches. This lease grants nothing, so a name that does not match ends as NotCovered and not
    // as Covered.
    excluding.exclusions.push_back(Exclusion{.program = std::string(c.rule)});
    EXPECT_EQ(evaluate_for_conversation({lease_with("x", excluding)}, request, "c1", kNow),
              c.covers ? LeaseEvaluation(Excluded{}) : LeaseEvaluation(NotCovered{}))
        << c.rule << " / " << c.command;
}
INSTANTIATE_TEST_SUITE_P(Cases, RuleNames,
                         testing::Values(RuleNameCase{"GIT", "git status", true}, RuleNameCase{"Git", "GIT log", true},
                                         RuleNameCase{"git", "gitk", false},
                                         RuleNameCase{"\u00c4RGER", "\u00e4rger run", true},
                                         RuleNameCase{"\u00e4rger", "\u00c4RGER run", true},
                                         RuleNameCase{"ARGER", "\u00e4rger run", false},
                                         RuleNameCase{"\u0130", "i\u0307 x", true}));

// Lines that hand their program code or a code-running setting are never covered by the program's
// rule; their plain neighbours are.
struct InlineCodeCase {
    std::string_view command;
    bool covers;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the command line as the
// parameter, in place of its default dump of the struct.
void PrintTo(InlineCodeCase const& c, std::ostream* os) { *os << c.command; }
class InlineCode : public testing::TestWithParam<InlineCodeCase> {};
TEST_P(InlineCode, OnlyPlainRunsAreCovered) {
    auto const& c = GetParam();
    // Every program used in the table gets an unscoped rule, so a refusal below comes from the
    // rest of the line and not from a missing rule.
    LeasePredicates predicates;
    for (auto const* program : {"git", "node", "bash", "sh", "zsh"})
        predicates.command_rules.push_back(CommandRule{program});
    OperationRequest request;
    request.route = ToolRoute::Shell;
    request.command = std::string(c.command);
    EXPECT_EQ(predicates_cover(lease_with("l", predicates), request), c.covers) << c.command;
    // Because each program has its rule, coverage and passes_inline_code must be exact opposites
    // here. Checking both keeps the matcher and the standalone test from drifting apart.
    EXPECT_EQ(passes_inline_code(c.command), !c.covers) << c.command;
}
// Position matters: "git log -c" passes, while "-c" before the subcommand sets configuration and
// is refused. "git x" and "git lfs" are refused because git may resolve an unknown name to an
// alias or an external program. A harmless option does not rescue a line, as "--get x --edit"
// shows, and flags count inside clusters such as "-ix" and "-ex". Bash tracing expands PS4,
// command substitutions included, so "-x" and "-o xtrace" are refused while "-e" passes. After the
// script name, "xtrace" is only an argument of the script.
INSTANTIATE_TEST_SUITE_P(
    Cases, InlineCode,
    testing::Values(
        // git's own commands that only read or write the repository.
        InlineCodeCase{"git status", true}, InlineCodeCase{"git log -c", true},
        InlineCodeCase{"git config --get user.name", true}, InlineCodeCase{"git config --get-regexp ^user", true},
        InlineCodeCase{"git config -l", true}, InlineCodeCase{"git config list", true},
        InlineCodeCase{"git config get user.email", true}, InlineCodeCase{"git -C repo status", true},
        InlineCodeCase{"git rebase -i HEAD~2", true}, InlineCodeCase{"git submodule update --init", true},
        InlineCodeCase{"git bisect start", true}, InlineCodeCase{"git clone --depth 1 repo copy", true},
        InlineCodeCase{"git fetch origin", true}, InlineCodeCase{"git commit -m \"fix it\"", true},
        InlineCodeCase{"git --version", true}, InlineCodeCase{"git grep -n needle", true},
        // Configuration that runs a program later, and the commands that run one now.
        InlineCodeCase{"git config alias.x !id", false}, InlineCodeCase{"git config core.sshCommand id", false},
        InlineCodeCase{"git config set core.fsmonitor id", false}, InlineCodeCase{"git config --edit", false},
        InlineCodeCase{"git config --get x --edit", false}, InlineCodeCase{"git x", false},
        InlineCodeCase{"git lfs status", false}, InlineCodeCase{"git submodule foreach id", false},
        InlineCodeCase{"git bisect run id", false}, InlineCodeCase{"git rebase -x id HEAD~1", false},
        InlineCodeCase{"git rebase --exec=id HEAD~1", false}, InlineCodeCase{"git rebase -ix id HEAD~1", false},
        InlineCodeCase{"git difftool HEAD", false}, InlineCodeCase{"git mergetool", false},
        InlineCodeCase{"git filter-branch HEAD", false}, InlineCodeCase{"git fetch --upload-pack=id .", false},
        InlineCodeCase{"git fetch --upload-pack id .", false}, InlineCodeCase{"git push --receive-pack=id .", false},
        InlineCodeCase{"git archive --exec=id --remote=. HEAD", false}, InlineCodeCase{"git clone -u id . c", false},
        InlineCodeCase{"git clone -c core.sshCommand=id host:r", false}, InlineCodeCase{"git grep -Oid needle", false},
        InlineCodeCase{"git -C 'x status' config a.b c", false}, InlineCodeCase{"git \"status\"", false},
        InlineCodeCase{"git log *", false}, InlineCodeCase{"git -c core.pager=x log", false},
        InlineCodeCase{"git help config", false},
        // Modules and start-up files loaded before the program's own code.
        InlineCodeCase{"node app.js", true}, InlineCodeCase{"node --trace-warnings app.js", true},
        InlineCodeCase{"node -r ./hook app.js", false}, InlineCodeCase{"node --require ./hook app.js", false},
        InlineCodeCase{"node --require=./hook app.js", false},
        InlineCodeCase{"node --import=data:text/javascript,%69%6d app.js", false},
        InlineCodeCase{"node --import ./hook.mjs app.js", false}, InlineCodeCase{"node --loader ./l.mjs app.js", false},
        InlineCodeCase{"node --experimental-loader=./l.mjs app.js", false}, InlineCodeCase{"bash build.sh", true},
        InlineCodeCase{"bash --rcfile ./rc -i", false}, InlineCodeCase{"bash --rcfile=./rc -i", false},
        InlineCodeCase{"bash --init-file ./rc -i", false}, InlineCodeCase{"sh --init-file=./rc", false},
        InlineCodeCase{"bash -x run.sh", false}, InlineCodeCase{"sh -ex run.sh", false},
        InlineCodeCase{"bash -o xtrace run.sh", false}, InlineCodeCase{"bash -eo xtrace run.sh", false},
        InlineCodeCase{"bash -e run.sh", true}, InlineCodeCase{"bash -o errexit run.sh", true},
        InlineCodeCase{"bash run.sh xtrace", true}, InlineCodeCase{"zsh --rcfile ./rc", false}));

TEST(GitOptionsBeforeSubcommand, AreTheWordsGitReadsBeforeItsCommand) {
    using Start = GitLineStart;
    // Reading stops at "status", so the later "-s" is left out. "planted" is listed although it
    // has no dash, because it is the value of "-C". The flag is true because a subcommand follows.
    EXPECT_EQ(git_options_before_subcommand("git -C planted --no-pager status -s"),
              (Start{{"-C", "planted", "--no-pager"}, true}));
    EXPECT_EQ(git_options_before_subcommand("/usr/bin/git status"), (Start{{}, true}));
    // Here the line ends before any subcommand, which the false flag records. An empty list with
    // true, as in the case above, means that git was called with no options of its own.
    EXPECT_EQ(git_options_before_subcommand("git --version"), (Start{{"--version"}, false}));
    // No result, as opposed to an empty list, means the start could not be given: a quoted value,
    // a "-c" setting, or a program that is not git.
    EXPECT_EQ(git_options_before_subcommand("git -C 'a b' status"), std::nullopt);
    EXPECT_EQ(git_options_before_subcommand("git -c a=b status"), std::nullopt);
    EXPECT_EQ(git_options_before_subcommand("gitk --all"), std::nullopt);
}

TEST(ExclusionMatches, NeedsOneKeyAndEverySetKey) {
    OperationRequest shell;
    shell.route = ToolRoute::Shell;
    shell.publisher_slug = "p";
    shell.tool_name = "t";
    shell.command = "rm -rf /";
    // An exclusion with no key set matches nothing. If it matched, one blank entry would shut out
    // every request.
    EXPECT_FALSE(exclusion_matches(Exclusion{}, shell));
    EXPECT_TRUE(exclusion_matches(Exclusion{.route = "SHELL"}, shell));
    EXPECT_TRUE(exclusion_matches(Exclusion{.route = "shell", .program = "RM"}, shell));
    // The program matches, but the route does not, and all keys that are set have to agree.
    EXPECT_FALSE(exclusion_matches(Exclusion{.route = "skill", .program = "rm"}, shell));
    // "*" is taken literally in an exclusion, although in a PublisherRule it covers every
    // publisher.
    EXPECT_FALSE(exclusion_matches(Exclusion{.publisher_slug = "*"}, shell));
    EXPECT_TRUE(exclusion_matches(Exclusion{.publisher_slug = "p", .tool_name = "t"}, shell));
    // The shell request has no host, so a host key cannot be met.
    EXPECT_FALSE(exclusion_matches(Exclusion{.host = "example.com"}, shell));
}

TEST(EvaluateForConversation, BudgetsDecideAndAnOlderLeaseWithRoomWins) {
    LeasePredicates any;
    any.publisher_ops.push_back(PublisherRule{.publisher_slug = "*", .allow_high_risk = true});
    LeaseBudgets none;
    // Zero is a real limit and not "unlimited". This lease covers the request by its rule but has
    // no room, so evaluation passes over it to the next one.
    none.max_calls = 0;
    LeaseBudgets spend;
    spend.max_spend_micros = 1'000'000;
    // One micro is left under the cap: a cost of 1 brings the total to exactly 1,000,000 and fits,
    // while a cost of 2 would make 1,000,001 and does not.
    spend.spend_used_micros = 999'999;
    std::vector<CapabilityLease> leases{lease_with("zero-calls", any, none), lease_with("spend", any, spend)};
    // Leases are captured by reference, so the expiry changed at the end of the test is seen by
    // the last call.
    auto const costs = [&](std::uint64_t cost) {
        return evaluate_for_conversation(leases, publisher_request("a", OperationClass::HighRisk, {}, cost), "c1",
                                         kNow);
    };
    EXPECT_EQ(costs(0), LeaseEvaluation(Covered{"spend"}));
    EXPECT_EQ(costs(1), LeaseEvaluation(Covered{"spend"}));
    EXPECT_EQ(costs(2), LeaseEvaluation(NotCovered{}));
    // Another conversation's leases and an expiry equal to now do not count.
    EXPECT_EQ(evaluate_for_conversation(leases, publisher_request("a", OperationClass::HighRisk), "c2", kNow),
              LeaseEvaluation(NotCovered{}));
    leases[1].expires_at = std::string(kNow);
    EXPECT_EQ(costs(0), LeaseEvaluation(NotCovered{}));
}

TEST(EvaluateForConversation, AZeroWindowLimitAdmitsOnlyTheCallThatOpensAWindow) {
    LeasePredicates any;
    any.publisher_ops.push_back(PublisherRule{.publisher_slug = "*"});
    LeaseBudgets budgets;
    // No window is open yet, so the first call opens one and is admitted even though the limit is
    // zero.
    budgets.max_calls_per_window = 0;
    budgets.window_secs = 60;
    std::vector<CapabilityLease> leases{lease_with("l", any, budgets)};
    auto const request = publisher_request("a", OperationClass::Unclassified);
    EXPECT_EQ(evaluate_for_conversation(leases, request, "c1", kNow), LeaseEvaluation(Covered{"l"}));
    // Now is 09:15:42.517, so a window ending at 09:16:00 is still open, and a limit of zero
    // leaves no room inside it.
    leases[0].budgets.window_ends_at = "2025-03-01T09:16:00.000Z";
    EXPECT_EQ(evaluate_for_conversation(leases, request, "c1", kNow), LeaseEvaluation(NotCovered{}));
    // The end is exclusive: a window that ends exactly now is over, and the call opens a new one.
    leases[0].budgets.window_ends_at = std::string(kNow);
    EXPECT_EQ(evaluate_for_conversation(leases, request, "c1", kNow), LeaseEvaluation(Covered{"l"}));
}

TEST(SpendForConversation, ChoosesThePayingLeaseOrEscalatesOrIsUncovered) {
    LeasePredicates any;
    any.publisher_ops.push_back(PublisherRule{.publisher_slug = "*", .allow_high_risk = true});
    LeaseBudgets usdc;
    usdc.max_spend_micros = 100;
    usdc.asset = "USDC";
    LeaseBudgets no_cap;
    auto const request = publisher_request("a", OperationClass::HighRisk);
    std::vector<CapabilityLease> leases{lease_with("no-cap", any, no_cap), lease_with("usdc", any, usdc)};
    // The first lease covers the request but has no spend cap, so it cannot pay, and the choice
    // falls on the second. Spending exactly the cap of 100 is allowed, and the asset is compared
    // without regard to case.
    EXPECT_EQ(spend_for_conversation(leases, request, "usdc", 100, "c1", kNow), LeaseSpendMatch(SpendLease{"usdc"}));
    // Escalate means that a lease covers the operation but none can pay, here because of the asset
    // and next because 101 exceeds 100. Uncovered means that no lease covers the operation at all.
    EXPECT_EQ(spend_for_conversation(leases, request, "EURC", 100, "c1", kNow), LeaseSpendMatch(Escalate{}));
    EXPECT_EQ(spend_for_conversation(leases, request, "USDC", 101, "c1", kNow), LeaseSpendMatch(Escalate{}));
    EXPECT_EQ(spend_for_conversation({}, request, "USDC", 1, "c1", kNow), LeaseSpendMatch(Uncovered{}));
    LeasePredicates other;
    other.publisher_ops.push_back(PublisherRule{.publisher_slug = "b"});
    EXPECT_EQ(spend_for_conversation({lease_with("o", other, usdc)}, request, "USDC", 1, "c1", kNow),
              LeaseSpendMatch(Uncovered{}));
    // The exclusion outweighs the second lease, which could pay by itself: the outcome is Escalate
    // and not SpendLease.
    other.exclusions.push_back(Exclusion{.publisher_slug = "a"});
    EXPECT_EQ(spend_for_conversation({lease_with("o", other, usdc), leases[1]}, request, "USDC", 1, "c1", kNow),
              LeaseSpendMatch(Escalate{}));
    LeaseBudgets any_asset;
    any_asset.max_spend_micros = 5;
    // With no asset named, the cap applies to whatever asset is asked for.
    EXPECT_TRUE(any_asset.admits_spend(5, "WHATEVER"));
    EXPECT_FALSE(any_asset.admits_spend(6, "WHATEVER"));
    // Without a cap a spend of zero is still admitted, whereas the no-cap lease above did not pay
    // 100.
    EXPECT_TRUE(LeaseBudgets{}.admits_spend(0, "X"));
}

TEST(CandidateLease, CopiesPredicatesAndLimitsButNoUsage) {
    StandingPolicy policy;
    policy.id = "p1";
    policy.label = "Nightly";
    policy.predicates.command_rules.push_back({"git"});
    policy.budgets.max_calls = 5;
    // Usage is set above the limit of 5 on purpose: a lease that inherited it would be used up
    // from the start.
    policy.budgets.calls_used = 7;
    policy.budgets.max_spend_micros = 9;
    policy.budgets.spend_used_micros = 3;
    policy.budgets.asset = "USDC";
    policy.budgets.max_calls_per_window = 2;
    policy.budgets.window_secs = 60;
    // This is not a valid time, and it must not reach the lease in any form.
    policy.budgets.window_ends_at = "x";
    policy.budgets.calls_in_window = 1;
    auto const lease = candidate_lease(policy, "c1", "l1", "t0", "t1");
    EXPECT_EQ(lease.source_policy_id, "p1");
    EXPECT_EQ(lease.label, "Nightly");
    EXPECT_EQ(lease.predicates, policy.predicates);
    // The usage fields are left at their defaults, so comparing the whole struct also catches a
    // single counter or window end that was copied over.
    LeaseBudgets expected;
    expected.max_calls = 5;
    expected.max_spend_micros = 9;
    expected.asset = "USDC";
    expected.max_calls_per_window = 2;
    expected.window_secs = 60;
    EXPECT_EQ(lease.budgets, expected);
    EXPECT_EQ(lease.created_at, "t0");
    EXPECT_EQ(lease.expires_at, "t1");
}

TEST(DeriveBundle, MergesTheProfilesProgramsWithTheExtrasAndDefaultsTheCallLimit) {
    auto const empty = derive_bundle(BundleRequest{});
    EXPECT_EQ(empty.label, "Task capability lease");
    EXPECT_EQ(empty.duration_secs, 0);
    EXPECT_EQ(empty.predicates, LeasePredicates{});
    LeaseBudgets defaults;
    // The 500 calls apply only when the request sets no limit of its own; an explicit zero further
    // down is kept.
    defaults.max_calls = 500;
    EXPECT_EQ(empty.budgets, defaults);

    BundleRequest coding;
    coding.profile = "coding";
    // Extras are trimmed and lower-cased before duplicates are dropped, so " Git " appears once as
    // "git", and "make" and "MAKE" become one rule. The empty entry disappears. "./run tests"
    // stays whole, with its path and inner space, and is not cut down to a program name.
    coding.extra_commands = {" Git ", "make", "MAKE", "", "./run tests"};
    coding.network_hosts = {" Example.COM"};
    coding.max_calls = 0;
    auto const bundle = derive_bundle(coding);
    EXPECT_EQ(bundle.label, "Coding task capability lease");
    std::vector<std::string> programs;
    for (auto const& rule : bundle.predicates.command_rules)
        programs.push_back(rule.program);
    EXPECT_EQ(programs, (std::vector<std::string>{"cargo", "pnpm", "npm", "node", "git", "make", "./run tests"}));
    // Hosts are copied untouched, space and capitals included. The clean-up happens at matching
    // time, in host_matches.
    EXPECT_EQ(bundle.predicates.network_hosts, std::vector<std::string>{" Example.COM"});
    EXPECT_EQ(bundle.budgets.max_calls, 0u);

    BundleRequest capital;
    // Profile names are case-sensitive. "Coding" is not recognised and gives the general label
    // with no commands, without an error.
    capital.profile = "Coding";
    EXPECT_EQ(derive_bundle(capital).label, "Task capability lease");
    EXPECT_TRUE(derive_bundle(capital).predicates.command_rules.empty());
}

}  // namespace
}  // namespace tavro::gate
