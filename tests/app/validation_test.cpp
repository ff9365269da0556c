/*
 * Checks how an application identifier is recognised as a validation identity, and what the
 * validation commands answer through the dispatcher. The first part appends suffixes from a table
 * to the real application identifier. The command tests share a fixture that registers a
 * ValidationControlState before each test. A second table, run on that same fixture, sends control
 * requests that must all be rejected, some for their arguments and the others because control is
 * not available in the build.
 */
#include "app/validation.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/credential_store_fixture.hpp"

namespace tavro {
namespace {

struct IdentityCase {
    std::string name;
    std::string suffix;
    bool validation;
};

class ValidationIdentity : public testing::TestWithParam<IdentityCase> {};

TEST_P(ValidationIdentity, IsToldFromTheSuffixOfTheApplicationIdentifier) {
    auto const identifier = std::string(kAppIdentifier) + GetParam().suffix;
    EXPECT_EQ(is_validation_identifier(identifier), GetParam().validation);
}

// The accepted forms are ".validation" alone, or followed by ".slot" and one or more digits with
// nothing after them. Leading zeros pass, so ".validation.slot0042" is accepted, while
// ".validation.slot" has no digit and ".validation.slot7a" goes on after its digit. Letter case
// counts too.
INSTANTIATE_TEST_SUITE_P(
    Suffixes, ValidationIdentity,
    testing::Values(IdentityCase{"Plain", ".validation", true}, IdentityCase{"Slot", ".validation.slot7", true},
                    IdentityCase{"SlotWithLeadingZeros", ".validation.slot0042", true},
                    IdentityCase{"NormalIdentifier", "", false}, IdentityCase{"EmptySlot", ".validation.slot", false},
                    IdentityCase{"SlotThenLetter", ".validation.slot7a", false},
                    IdentityCase{"NegativeSlot", ".validation.slot-1", false},
                    IdentityCase{"OtherCase", ".Validation", false}, IdentityCase{"TrailingDot", ".validation.", false},
                    IdentityCase{"LongerWord", ".validations", false}),
    [](auto const& info) { return info.param.name; });

TEST(ValidationIdentity, NeedsTheApplicationIdentifierInFront) {
    // A right suffix is not enough: here another application's identifier stands in front of it,
    // and below nothing does.
    EXPECT_FALSE(is_validation_identifier("com.example.other.validation"));
    EXPECT_FALSE(is_validation_identifier(".validation"));
}

}  // namespace
}  // namespace tavro

// The three commands as the page calls them, through the dispatcher.
namespace tavro {
namespace {

using nlohmann::json;
using testing::HasSubstr;

class ValidationCommands : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // state.
    void SetUp() override { ASSERT_TRUE(harness.env.states().put(std::make_shared<ValidationControlState>())); }

    test::CommandHarness harness;
};

TEST_F(ValidationCommands, RuntimeInfoTellsTheIdentityAndThisProcessInItsKeyOrder) {
    auto const answer = harness.call("get_validation_runtime_info");
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // No listener is up in this process, so the port is the default one.
    EXPECT_EQ(answer.json, fmt::format(R"({{"isValidation":false,"controlEnabled":false,"identifier":"{}",)"
                                       R"("oauthCallbackPort":8787,"processId":{}}})",
                                       kAppIdentifier, ::getpid()));
}

TEST_F(ValidationCommands, RuntimeInfoNeedsNoState) {
    harness.env.drop_state();
    EXPECT_TRUE(harness.call("get_validation_runtime_info").resolved());
}

struct ControlCase {
    std::string name;
    std::string command;
    json arguments;
    std::string error;  // a part of the rejection
};

// ValidationCommands already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ValidationControl : public ValidationCommands, public testing::WithParamInterface<ControlCase> {};

TEST_P(ValidationControl, RefusesEveryRequest) {
    auto const& c = GetParam();
    auto const answer = harness.answer(c.command, c.arguments);
    // A rejection comes back as a JSON string. The check has to be fatal, because
    // get<std::string>() throws on any other type.
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_THAT(answer.get<std::string>(), HasSubstr(c.error));
}

// Arguments are checked before availability: well-formed replies, even one with an unknown extra
// field, get as far as the refusal, while a missing or mistyped field is reported as an argument
// error.
INSTANTIATE_TEST_SUITE_P(
    Commands, ValidationControl,
    testing::Values(
        ControlCase{"FrontendReady", "validation_control_frontend_ready", json::object(),
                    "error: validation control is not available in this build"},
        ControlCase{"WellFormedReply",
                    "validation_control_reply",
                    {{"reply", {{"id", "7"}, {"ok", true}, {"result", {{"any", "thing"}}}, {"extra", 1}}}},
                    "error: validation control is not available in this build"},
        ControlCase{"FailedReply",
                    "validation_control_reply",
                    {{"reply", {{"id", "7"}, {"ok", false}, {"error", "boom"}}}},
                    "error: validation control is not available in this build"},
        ControlCase{"ReplyWithoutOk",
                    "validation_control_reply",
                    {{"reply", {{"id", "7"}}}},
                    "invalid args `reply` for command `validation_control_reply`: missing field `ok`"},
        ControlCase{"ReplyWithoutId", "validation_control_reply", {{"reply", {{"ok", true}}}}, "missing field `id`"},
        ControlCase{"ReplyWithAnErrorThatIsNoText",
                    "validation_control_reply",
                    {{"reply", {{"id", "7"}, {"ok", false}, {"error", 3}}}},
                    "invalid args `reply`"}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace tavro
