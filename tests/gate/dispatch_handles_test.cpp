// Dispatch handles on the gate's real file: one use, exact matching, the lease check, expiry moved
// by editing rows from a second connection, and the decision record's JSON forms.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/dispatch_handles.hpp"
#include "gate/gate_fixture.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

using test_support::GateTest;

// Mints dispatch handles, consumes them, and then looks at the same database over a second
// connection to see what each call left behind. A handle is minted for a conversation, route,
// publisher, tool and binding, sometimes with a lease, and consuming presents those values again.
// The helpers use matching values, so a test that passes one different argument changes just that
// one. The store tests expect one refusal text for every cause, so the remaining use count helps
// tell what a refusal did. The later tests need no store: they cover the decision's JSON, the
// inputs a route's binding is built from, and the reading of an operation context.
class DispatchHandles : public GateTest {
protected:
    // The result has two layers: an error, or a success that may still hold no handle. Either
    // failure is recorded here and an empty id returned, because a fatal assertion cannot be used
    // in a function that returns a value.
    std::string mint(ToolRoute route, std::optional<std::string_view> lease_id = std::nullopt) {
        auto minted = state->mint_handle("c1", route, "pub", "tool", std::string_view("bind"), lease_id);
        EXPECT_TRUE(minted && minted->has_value()) << (minted ? "no handle" : minted.error().message);
        return minted && minted->has_value() ? **minted : std::string();
    }
    // The defaults match what mint stores for the Mcp route, so consume(id) is a full match there.
    // A handle minted for another route needs that route passed again.
    Result<DispatchRedemption> consume(std::string const& id, ToolRoute route = ToolRoute::Mcp,
                                       std::string_view publisher = "pub", std::string_view tool = "tool",
                                       std::string_view binding = "bind", std::string_view conversation = "c1") {
        return state->consume_dispatch_handle(id, route, publisher, tool, binding, conversation);
    }
    // A failed ASSERT here leaves only this helper, and the calling test carries on with its next
    // line.
    static void expect_refused(Result<DispatchRedemption> const& consumed) {
        ASSERT_FALSE(consumed);
        EXPECT_EQ(consumed.error().message, kDispatchRefused);
    }
    // A missing row reads as -1, which keeps "deleted" apart from "kept with 0 uses left".
    std::int64_t uses(std::string const& id) {
        return side_count("SELECT COALESCE((SELECT uses_remaining FROM dispatch_handles WHERE id = '" + id + "'), -1)");
    }
};

TEST_F(DispatchHandles, AHandleServesOneUseAndIsGoneAfterIt) {
    auto const id = mint(ToolRoute::Mcp);
    // Subtracting julianday values gives days, so 86400 turns them into seconds, and rounding
    // removes the floating-point error before the cast. The query has no WHERE clause and relies
    // on this test having minted a single handle.
    EXPECT_EQ(side_count("SELECT CAST(ROUND((julianday(expires_at) - julianday(created_at)) * 86400) AS INTEGER) "
                         "FROM dispatch_handles"),
              300);
    auto first = consume(id);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, (DispatchRedemption{.conversation_id = "c1", .lease_id = std::nullopt}));
    expect_refused(consume(id));
    // On the Mcp route the last use deletes the row, so the second refusal above is for an id the
    // store no longer holds.
    EXPECT_EQ(uses(id), -1);
}

// Unlike an Mcp handle, a Gateway one keeps its row at 0 uses after it is spent. The row must go
// on refusing until its expiry passes, and only then may a sweep remove it.
TEST_F(DispatchHandles, AUsedGatewayHandleStaysWithNoUseUntilItExpires) {
    auto const id = mint(ToolRoute::Gateway);
    ASSERT_TRUE(consume(id, ToolRoute::Gateway));
    expect_refused(consume(id, ToolRoute::Gateway));
    EXPECT_EQ(uses(id), 0);
    // Another handle's successful use sweeps only what is expired.
    auto const other = mint(ToolRoute::Web);
    ASSERT_TRUE(consume(other, ToolRoute::Web));
    EXPECT_EQ(uses(id), 0);
    // Moving the expiry into the past makes the spent row eligible for removal. The mint that
    // follows does the sweeping, so no further consume is needed.
    side_sql("UPDATE dispatch_handles SET expires_at = '2000-01-01T00:00:00.000Z' WHERE id = '" + id + "'");
    mint(ToolRoute::Mcp);
    EXPECT_EQ(uses(id), -1);
}

TEST_F(DispatchHandles, AnExpiredHandleIsRefusedAndSweptByTheNextSuccess) {
    auto const stale = mint(ToolRoute::Mcp);
    auto const live = mint(ToolRoute::Mcp);
    // In strftime, %f writes seconds with three decimals, so the edited text has the same shape as
    // the full timestamps used elsewhere, such as 2000-01-01T00:00:00.000Z.
    side_sql(
        "UPDATE dispatch_handles SET expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 seconds') WHERE id = '" +
        stale + "'");
    expect_refused(consume(stale));
    // The count is still 1, so the refusal came from the expiry and not from a lack of uses. The
    // sweep waits for the successful use of the live handle.
    EXPECT_EQ(uses(stale), 1) << "a refusal deletes nothing";
    ASSERT_TRUE(consume(live));
    EXPECT_EQ(uses(stale), -1);
}

// Each case differs from the minted values Mcp, "pub", "tool" and "bind" in exactly one field, so
// a refusal points to that field's comparison.
struct DispatchMismatchCase {
    std::string_view label;
    ToolRoute route;
    std::string_view publisher;
    std::string_view tool;
    std::string_view binding;
};

class DispatchMismatch : public DispatchHandles, public testing::WithParamInterface<DispatchMismatchCase> {};

TEST_P(DispatchMismatch, IsRefusedAndKeepsTheUse) {
    auto const& c = GetParam();
    auto const id = mint(ToolRoute::Mcp);
    expect_refused(consume(id, c.route, c.publisher, c.tool, c.binding));
    EXPECT_EQ(uses(id), 1);
    // Presenting the right values afterwards succeeds, which shows that the mismatch caused the
    // refusal and that it cost the handle nothing.
    EXPECT_TRUE(consume(id));
}

// "Pub" differs only in case and "tool " only by a trailing space, so the comparison may neither
// fold case nor trim.
INSTANTIATE_TEST_SUITE_P(Fields, DispatchMismatch,
                         testing::Values(DispatchMismatchCase{"route", ToolRoute::Gateway, "pub", "tool", "bind"},
                                         DispatchMismatchCase{"publisher", ToolRoute::Mcp, "Pub", "tool", "bind"},
                                         DispatchMismatchCase{"tool", ToolRoute::Mcp, "pub", "tool ", "bind"},
                                         DispatchMismatchCase{"binding", ToolRoute::Mcp, "pub", "tool", "bind2"}),
                         [](auto const& info) { return std::string(info.param.label); });

struct DispatchLeaseCase {
    std::string_view label;
    // The text must contain {id}, because the test replaces the result of find without checking
    // it.
    std::string sql;  // applied to the lease row; {id} is the lease id
};

class DispatchLease : public DispatchHandles, public testing::WithParamInterface<DispatchLeaseCase> {};

// The lease is live when the handle is minted and is changed afterwards, so the refusal has to
// come from looking at the lease again when the handle is consumed.
TEST_P(DispatchLease, RefusesAHandleWhoseLeaseNoLongerHolds) {
    auto lease = state->grant_lease("c1", "Task", 60, {}, {});
    ASSERT_TRUE(lease) << lease.error().message;
    auto const id = mint(ToolRoute::Mcp, lease->id);
    std::string sql = GetParam().sql;
    // The 4 is the length of "{id}". Searching for the whole marker matters in the "unreadable"
    // case, whose SQL has a lone brace earlier on.
    sql.replace(sql.find("{id}"), 4, lease->id);
    side_sql(sql);
    expect_refused(consume(id));
    // A refusal over the lease leaves the use in place, just as a field mismatch does.
    EXPECT_EQ(uses(id), 1);
}

// json('true') makes json_set store a JSON boolean and not the text "true". A deleted lease and
// one whose JSON cannot be parsed are both refused: a handle that names a lease never falls back
// to working without one.
INSTANTIATE_TEST_SUITE_P(
    States, DispatchLease,
    testing::Values(
        DispatchLeaseCase{"revoked",
                          "UPDATE capability_leases SET lease_json = json_set(lease_json, '$.revoked', json('true')) "
                          "WHERE id = '{id}'"},
        DispatchLeaseCase{"deleted", "DELETE FROM capability_leases WHERE id = '{id}'"},
        DispatchLeaseCase{"unreadable", "UPDATE capability_leases SET lease_json = '{' WHERE id = '{id}'"},
        DispatchLeaseCase{"expired",
                          "UPDATE capability_leases SET lease_json = json_set(lease_json, '$.expiresAt', "
                          "'2000-01-01T00:00:00.000Z') WHERE id = '{id}'"}),
    [](auto const& info) { return std::string(info.param.label); });

// This is the counterpart of the DispatchLease cases, which would also pass if every handle with a
// lease were refused.
TEST_F(DispatchHandles, ALiveLeaseIsReturnedWithTheConversation) {
    auto lease = state->grant_lease("c1", "Task", 60, {}, {});
    ASSERT_TRUE(lease);
    auto const id = mint(ToolRoute::Mcp, lease->id);
    auto consumed = consume(id);
    ASSERT_TRUE(consumed) << consumed.error().message;
    EXPECT_EQ(consumed->lease_id, lease->id);
}

TEST_F(DispatchHandles, TheLookupIsNotTrimmedAndABlankTextNeverReachesTheStore) {
    auto const id = mint(ToolRoute::Mcp);
    expect_refused(consume(" " + id));
    EXPECT_EQ(uses(id), 1);

    // The fixture's own file already exists after the mint above, so a second state on an
    // untouched path is needed. Its file still being absent at the end shows that blank ids are
    // refused before the store is opened.
    ToolAuthorizationState fresh(home.root() / "other" / "tool_authorization.db");
    expect_refused(fresh.consume_dispatch_handle(" \t ", ToolRoute::Mcp, "pub", "tool", "bind", "c1"));
    expect_refused(fresh.consume_dispatch_handle("", ToolRoute::Mcp, "pub", "tool", "bind", "c1"));
    EXPECT_FALSE(std::filesystem::exists(fresh.db_path()));
}

// Having no binding is a success that holds no handle, not an error. The mint helper cannot be
// used here, since it passes a binding and expects a handle. Nothing earlier in the test opens the
// store, so the missing file shows that this call did not either.
TEST_F(DispatchHandles, MintingWithoutABindingGivesNoHandleAndLeavesTheStoreAlone) {
    auto minted = state->mint_handle("c1", ToolRoute::Skill, "tavro", "run", std::nullopt, std::nullopt);
    ASSERT_TRUE(minted);
    EXPECT_FALSE(minted->has_value());
    EXPECT_FALSE(std::filesystem::exists(db_path()));
}

TEST_F(DispatchHandles, OfManyThreadsPresentingOneHandleExactlyOneSucceeds) {
    // Several rounds, so that a check and a decrement in separate holds of the lock show.
    for (int round = 0; round < 60; ++round) {
        auto const id = mint(ToolRoute::Shell);
        std::atomic<int> successes{0};
        // Refusals are counted apart from successes so that some other error, which adds to
        // neither counter, makes the totals fall short of 1 and 7.
        std::atomic<int> refusals{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // The lambda captures the id and the counters by reference, so the threads must be
            // joined before the round ends and those variables go away.
            threads.emplace_back([&] {
                auto consumed = consume(id, ToolRoute::Shell);
                if (consumed) {
                    ++successes;
                } else if (consumed.error().message == kDispatchRefused) {
                    ++refusals;
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
        ASSERT_EQ(successes.load(), 1) << "round " << round;
        ASSERT_EQ(refusals.load(), 7) << "round " << round;
    }
}

// promptKind is written as null when there is no prompt, while an absent binding or handle is left
// out altogether.
TEST(AuthorizationDecisionJson, EachAnswerHasItsOwnMembers) {
    EXPECT_EQ(to_ordered_json(AuthorizationDecision::prompt(OperationClass::HighRisk, PromptKind::OneShot, "Send mail",
                                                            true, std::string("b")))
                  .dump(),
              R"({"decision":"prompt","promptKind":"one-shot","operationClass":"high-risk","description":"Send mail",)"
              R"("isDestructive":true,"binding":"b"})");
    EXPECT_EQ(
        to_ordered_json(
            AuthorizationDecision::prompt(OperationClass::Unclassified, PromptKind::Session, "d", false, std::nullopt))
            .dump(),
        R"({"decision":"prompt","promptKind":"session","operationClass":"unclassified","description":"d","isDestructive":false})");
    EXPECT_EQ(to_ordered_json(AuthorizationDecision::allow(OperationClass::TrustedRead, std::string("h"))).dump(),
              R"({"decision":"allow","promptKind":null,"operationClass":"trusted-read","description":"",)"
              R"("isDestructive":false,"handle":"h"})");
    EXPECT_EQ(to_ordered_json(AuthorizationDecision::allow(OperationClass::Unclassified, std::nullopt)).dump(),
              R"({"decision":"allow","promptKind":null,"operationClass":"unclassified","description":"",)"
              R"("isDestructive":false})");
    // A refusal shows a trusted read as high-risk; only unclassified keeps its own text.
    EXPECT_EQ(to_ordered_json(AuthorizationDecision::deny(OperationClass::TrustedRead)).dump(),
              R"({"decision":"deny","promptKind":null,"operationClass":"high-risk","description":"",)"
              R"("isDestructive":false})");
    EXPECT_EQ(AuthorizationDecision::deny(OperationClass::Unclassified).operation_class, "unclassified");
    // A prompt raises a trusted read to high-risk just as a refusal does. Of the three answers,
    // allow is the one that shows "trusted-read".
    EXPECT_EQ(AuthorizationDecision::prompt(OperationClass::TrustedRead, PromptKind::Session, "", false, std::nullopt)
                  .operation_class,
              "high-risk");
}

// The expected value is built with the binding functions themselves, so these cases fix which
// inputs a route uses and not what the binding text looks like. An empty expected value means the
// operation has no binding.
struct DispatchBindingCase {
    std::string_view label;
    ToolRoute route;
    OperationContext context;
    std::optional<nlohmann::json> args;
    std::optional<std::string> expected;
};

class BindingForOperation : public testing::TestWithParam<DispatchBindingCase> {};

TEST_P(BindingForOperation, PicksTheInputsOfTheRoute) {
    auto const& c = GetParam();
    // Absent arguments are passed as a null pointer, which is a different case from an empty
    // object or array.
    EXPECT_EQ(binding_for_operation(c.route, c.context, c.args ? &*c.args : nullptr), c.expected);
}

nlohmann::json const kDispatchSkillArgs = {{"skill_slug", "deploy"},
                                           {"argv", {"--prod", "x"}},
                                           {"cwd", "/nonexistent/deploy"},
                                           {"env", {{"B", "2"}, {"A", "1"}}}};
// A null value removes the key, so a case built this way tests a missing member and cannot express
// a JSON null. The shared arguments are copied first and stay unchanged for the other cases.
nlohmann::json dispatch_skill_args_with(std::string const& key, nlohmann::json value) {
    auto args = kDispatchSkillArgs;
    if (value.is_null()) {
        args.erase(key);
    } else {
        args[key] = std::move(value);
    }
    return args;
}

// Shell takes its command and folder from the context. Gateway and Tavro use the arguments, so the
// "ls" in the Tavro case must not count. Skill ignores the context as well: "/elsewhere" loses to
// the cwd in its arguments. An env that is not an object is treated as no env, but an env object
// holding a value that is not text leaves the operation without a binding, as does a number in
// argv or a url that is not text.
INSTANTIATE_TEST_SUITE_P(
    Routes, BindingForOperation,
    testing::Values(
        DispatchBindingCase{
            "publisher_args", ToolRoute::Gateway, {}, nlohmann::json{{"q", 1}}, binding_for_publisher_args({{"q", 1}})},
        DispatchBindingCase{"mcp_without_args", ToolRoute::Mcp, {}, std::nullopt, std::nullopt},
        DispatchBindingCase{"tavro_args_not_the_context",
                            ToolRoute::Tavro,
                            {.command = "ls"},
                            nlohmann::json::array(),
                            binding_for_publisher_args(nlohmann::json::array())},
        DispatchBindingCase{"shell_command_and_cwd",
                            ToolRoute::Shell,
                            {.command = "ls", .cwd = "/nonexistent-dir"},
                            std::nullopt,
                            binding_for_shell("ls", std::string_view("/nonexistent-dir"))},
        DispatchBindingCase{
            "shell_without_command", ToolRoute::Shell, {.cwd = "/tmp"}, nlohmann::json::object(), std::nullopt},
        DispatchBindingCase{
            "skill_slug_argv_folder_and_env",
            ToolRoute::Skill,
            {.command = "other", .cwd = "/elsewhere"},
            kDispatchSkillArgs,
            binding_for_skill("deploy", {"--prod", "x"}, "/nonexistent/deploy", {{"A", "1"}, {"B", "2"}})},
        DispatchBindingCase{"skill_env_not_an_object_is_none",
                            ToolRoute::Skill,
                            {},
                            dispatch_skill_args_with("env", nlohmann::json::array({"A=1"})),
                            binding_for_skill("deploy", {"--prod", "x"}, "/nonexistent/deploy")},
        DispatchBindingCase{"skill_env_value_not_text",
                            ToolRoute::Skill,
                            {},
                            dispatch_skill_args_with("env", {{"A", 1}}),
                            std::nullopt},
        DispatchBindingCase{
            "skill_without_cwd", ToolRoute::Skill, {}, dispatch_skill_args_with("cwd", nullptr), std::nullopt},
        DispatchBindingCase{"skill_argv_holding_a_number",
                            ToolRoute::Skill,
                            {},
                            dispatch_skill_args_with("argv", {"a", 1}),
                            std::nullopt},
        DispatchBindingCase{"skill_without_slug", ToolRoute::Skill, {}, nlohmann::json{{"argv", {"a"}}}, std::nullopt},
        DispatchBindingCase{"web_url",
                            ToolRoute::Web,
                            {},
                            nlohmann::json{{"url", "https://a.test/"}},
                            binding_for_url("https://a.test/")},
        DispatchBindingCase{"web_url_not_text", ToolRoute::Web, {}, nlohmann::json{{"url", 5}}, std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(OperationContextReading, IgnoresUnknownMembersAndRefusesANegativeCost) {
    auto document = parse_strict(R"({"command":"ls","extra":1,"costMicros":7})");
    ASSERT_TRUE(document);
    // The read context is built from one parsed document, so the second text further down gets a
    // context of its own.
    ReadContext context(*document);
    auto read = JsonRead<OperationContext>::read(document->root(), context);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, (OperationContext{.command = "ls", .cost_micros = 7}));

    auto negative = parse_strict(R"({"costMicros":-1})");
    // The negative number parses as valid JSON, so the refusal below comes from reading it into
    // the cost field and not from the parser.
    ASSERT_TRUE(negative);
    ReadContext negative_context(*negative);
    EXPECT_FALSE(JsonRead<OperationContext>::read(negative->root(), negative_context));
}

}  // namespace
}  // namespace tavro::gate
