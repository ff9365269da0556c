// Classification, prompt texts and bindings. Golden digests were made outside the code with
// printf '...' | sha256sum.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gate/classification.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::gate {
namespace {

using nlohmann::json;

// The whole name is lower-cased before it is split, so a capital letter never marks a word
// boundary and "listOrders" stays one token. Runs of separators give no empty tokens.
TEST(OperationTokens, SplitsFullyLowerCasedNamesAtEverythingButAsciiLettersAndDigits) {
    EXPECT_EQ(operation_tokens("get_Messages-All"), (std::vector<std::string>{"get", "messages", "all"}));
    EXPECT_TRUE(operation_tokens("__--").empty());
    EXPECT_EQ(operation_tokens("listOrders"), (std::vector<std::string>{"listorders"}));
    // Letters outside ASCII separate words...
    EXPECT_EQ(operation_tokens("caf\u00e9_list"), (std::vector<std::string>{"caf", "list"}));
    // ...except the two that lower-case to ASCII letters: KELVIN SIGN and I WITH DOT ABOVE.
    EXPECT_EQ(operation_tokens("\u212Aill_all"), (std::vector<std::string>{"kill", "all"}));
    // U+0130 lower-cases to "i" plus the combining dot U+0307. The "i" joins the "s" before it,
    // and the dot, not being ASCII, ends the word, which gives "si" and "gn" instead of "sign".
    EXPECT_EQ(operation_tokens("S\u0130GN_now"), (std::vector<std::string>{"si", "gn", "now"}));
}

struct ClassCase {
    // The label becomes part of the test's name, so it has to be unique within the suite and hold
    // only letters, digits and underscores; GoogleTest rejects anything else.
    std::string_view label, publisher, tool;
    OperationClass expected;
};
class ClassifyOperation : public testing::TestWithParam<ClassCase> {};
TEST_P(ClassifyOperation, FollowsTheTableThenTheWordLists) {
    auto const& c = GetParam();
    EXPECT_EQ(classify_operation(c.publisher, c.tool), c.expected);
}
// A read word in first place wins over a risky word later: "get_payment" is Unclassified,
// "payment_get" HighRisk. Risky words match as whole tokens, so "deletion" and "ordering" do not
// count, while "sign_in" does because of "sign". The same kind of read is TrustedRead for gmail
// but only Unclassified for "x". For tavro a read word is not enough: "list_things" is
// Unclassified, and the listed name "get_status" must match in its exact case. Table entries apply
// only together with their own publisher.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyOperation,
    testing::Values(ClassCase{"camel_case_is_one_token", "x", "listOrders", OperationClass::Unclassified},
                    ClassCase{"read_first", "x", "list_orders", OperationClass::Unclassified},
                    ClassCase{"cancel_order", "x", "cancel_order", OperationClass::HighRisk},
                    ClassCase{"plural", "x", "orders", OperationClass::HighRisk},
                    ClassCase{"sign_in", "x", "sign_in", OperationClass::HighRisk},
                    ClassCase{"read_beats_words", "x", "get_payment", OperationClass::Unclassified},
                    ClassCase{"payment_get", "x", "payment_get", OperationClass::HighRisk},
                    ClassCase{"whole_tokens_only", "x", "deletion_ordering_resend", OperationClass::Unclassified},
                    ClassCase{"kelvin_makes_a_word", "x", "\u212Aill_burn", OperationClass::HighRisk},
                    ClassCase{"gmail_read", "gmail", "list_messages", OperationClass::TrustedRead},
                    ClassCase{"is_deleted", "gmail", "is_deleted", OperationClass::TrustedRead},
                    ClassCase{"gmail_send_table", "gmail", "post_send", OperationClass::HighRisk},
                    ClassCase{"gmail_delete_table", "gmail", "delete_messages_by_message_id", OperationClass::HighRisk},
                    ClassCase{"gmail_other", "gmail", "modify_labels", OperationClass::Unclassified},
                    ClassCase{"tavro_exact", "tavro", "get_status", OperationClass::TrustedRead},
                    ClassCase{"tavro_case_sensitive", "tavro", "GET_STATUS", OperationClass::Unclassified},
                    ClassCase{"tavro_reads_only_listed", "tavro", "list_things", OperationClass::Unclassified},
                    ClassCase{"tavro_table", "tavro", "update_publisher_pricing", OperationClass::HighRisk},
                    ClassCase{"table_needs_its_publisher", "other", "update_publisher_pricing",
                              OperationClass::Unclassified}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(IsReadOperation, LooksAtTheFirstTokenOnly) {
    EXPECT_TRUE(is_read_operation("is_deleted"));
    EXPECT_TRUE(is_read_operation("list_orders"));
    // "list" is present but not first, so this does not count as a read.
    EXPECT_FALSE(is_read_operation("orders_list"));
    // An empty name has no first token and must come out as false.
    EXPECT_FALSE(is_read_operation(""));
    // The high-risk check gives way to the read check by itself, so "payment" does not count after
    // a leading "get".
    EXPECT_FALSE(is_high_risk_operation("get_payment_status"));
}

TEST(PromptMetadata, UsesTheTableForEveryClassThenTheClassText) {
    // The pair holds the prompt text and a flag, which among these cases is true only for the
    // permanent deletion.
    EXPECT_EQ(prompt_metadata(OperationClass::HighRisk, "gmail", "post_send"),
              std::make_pair(std::string("Send email"), false));
    EXPECT_EQ(prompt_metadata(OperationClass::HighRisk, "gmail", "delete_messages_by_message_id"),
              std::make_pair(std::string("Permanently delete email"), true));
    // The class passed in is Unclassified although classify_operation rates this tool HighRisk.
    // The table text is used all the same, so the lookup does not depend on the class.
    EXPECT_EQ(prompt_metadata(OperationClass::Unclassified, "tavro", "update_publisher_pricing"),
              std::make_pair(std::string("Update publisher pricing"), false));
    EXPECT_EQ(prompt_metadata(OperationClass::HighRisk, "acme", "wipe_disk"),
              std::make_pair(std::string("High-risk operation on acme/wipe_disk"), false));
    // The general text for an unclassified call names only the publisher, whereas the high-risk
    // text above also names the tool.
    EXPECT_EQ(prompt_metadata(OperationClass::Unclassified, "acme", "frob"),
              std::make_pair(std::string("Unclassified operation on acme \u2014 first use this session"), false));
}

TEST(ToolRoute, ParsesExactlyTheSixLowerCaseNames) {
    for (auto route :
         {ToolRoute::Gateway, ToolRoute::Tavro, ToolRoute::Mcp, ToolRoute::Shell, ToolRoute::Skill, ToolRoute::Web}) {
        // Going from route to name and back ties the two functions together: a spelling changed in
        // only one of them fails here.
        auto parsed = parse_route(route_name(route));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, route);
    }
    // Input is neither trimmed nor lower-cased, and the error repeats it as received, leading
    // space included.
    for (std::string_view bad : {"Shell", " shell", "", "http"}) {
        auto parsed = parse_route(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error().message, "Unknown tool route: " + std::string(bad));
    }
}

struct DigestCase {
    std::string_view label;
    // The digest is computed when the suite's values are built, not in the test body, which only
    // compares the two strings.
    std::string actual;
    std::string_view golden;
};
class BindingDigest : public testing::TestWithParam<DigestCase> {};
TEST_P(BindingDigest, MatchesTheDigestMadeOutsideTheCode) { EXPECT_EQ(GetParam().actual, GetParam().golden); }
// The digests pin the exact bytes that are hashed, so any change to key order, escaping or layout
// shows up here. The second and third cases share a digest because both reduce to
// {"a":{"x":1,"y":2},"b":1}: keys are sorted at each depth, and the payment and connection members
// are removed. No directory and an empty directory give different digests, and so do the single
// argument "a b" and the two arguments "a" and "b".
INSTANTIATE_TEST_SUITE_P(
    Golden, BindingDigest,
    testing::Values(DigestCase{"empty_object", binding_for_publisher_args(json::object()),
                               "825be02a4b7731f7c6c01c78cec50ec72de5f12d28a8a08c37b6a0e1546a197d"},
                    DigestCase{"sorted_at_every_depth",
                               binding_for_publisher_args(json::parse(R"({"b":1,"a":{"y":2,"x":1}})")),
                               "10dc9cde410f093f393558ac1218db4f58c016163a526826ae40bc7f4ba436ee"},
                    DigestCase{"payment_and_connection_dropped",
                               binding_for_publisher_args(json::parse(
                                   R"({"a":{"x":1,"y":2},"b":1,"connection_id":"c","_x402_payment":{"p":1}})")),
                               "10dc9cde410f093f393558ac1218db4f58c016163a526826ae40bc7f4ba436ee"},
                    DigestCase{"array_as_is", binding_for_publisher_args(json::parse(R"([1,"x",null])")),
                               "5103705255d4b83ea92e96b5b3ec7dbf5bc18cbb949ed8721e22f0c59aeacf78"},
                    DigestCase{"minimal_escaping", binding_for_publisher_args(json{{"k", "\u00e9\n"}}),
                               "d9bb684393abdc893263d8619365243ca7826d301e48eef7a58076f2c08a3642"},
                    DigestCase{"url", binding_for_url("https://example.com/a"),
                               "578f46f81842f4bea07e92ed42e4b9290e50050744b12e2c1df5c28da342f36a"},
                    DigestCase{"shell_without_cwd", binding_for_shell("git status", std::nullopt),
                               "7913ba88b70b5a86f92853d28f5be64e6d8549622fd1f1a299d8ce95e2fa0bf3"},
                    DigestCase{"shell_with_empty_cwd", binding_for_shell("git status", ""),
                               "b4302c787033a8ffbc53b7a913705df921d975c3b8654e6ce33270acc5bcf8fe"},
                    DigestCase{"skill_one_argument", binding_for_skill("s", {"a b"}),
                               "a06f169595f5666a6562d1f3dd879136f1a18a603760c4ad1642fa8d45b6b5f4"},
                    DigestCase{"skill_two_arguments", binding_for_skill("s", {"a", "b"}),
                               "3ef7374e15ce7ce2e7cb918b04c6e8e7d7e99a575a6a454150918b7d45382aa7"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(PublisherBinding, KeepsNestedPaymentAndConnectionMembers) {
    auto const base = json::parse(R"({"a":{"x":1},"b":1})");
    auto nested = base;
    // Only top-level members are left out of the binding. One level down, the same name is an
    // ordinary argument, and ignoring it would let two different calls share a binding.
    nested["a"]["connection_id"] = "c";
    EXPECT_NE(binding_for_publisher_args(nested), binding_for_publisher_args(base));
    // Starting again from the base keeps the two members apart, so each has to change the digest
    // by itself.
    nested = base;
    nested["a"]["_x402_payment"] = "p";
    EXPECT_NE(binding_for_publisher_args(nested), binding_for_publisher_args(base));
}

TEST(ShellBinding, BindsTheResolvedDirectory) {
    test::TempAppData home;
    auto const real = home.root() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_symlink(real, home.root() / "link");
    // The expected path is made canonical because the temporary root may itself lie behind a
    // symbolic link, which the binding would resolve as well.
    auto const resolved = std::filesystem::canonical(real).string();
    EXPECT_EQ(binding_for_shell("ls", (home.root() / "link").string()), binding_for_shell("ls", resolved));
    EXPECT_EQ(binding_for_shell("ls", (home.root() / "real" / ".." / "real").string()),
              binding_for_shell("ls", resolved));
    // A folder that does not exist binds its text as given.
    auto const missing = (home.root() / "missing" / "..").string();
    EXPECT_NE(binding_for_shell("ls", missing), binding_for_shell("ls", home.root().string()));
    EXPECT_NE(binding_for_shell("ls", ""), binding_for_shell("ls", std::nullopt));
}

TEST(SkillBinding, BindsTheResolvedFolderAndTheSortedEnvironment) {
    test::TempAppData home;
    // Both folders end in the same name and differ only in their parent, so a binding made from
    // the skill name and arguments alone could not tell them apart.
    auto const one = home.root() / "one" / "my-skill";
    auto const two = home.root() / "two" / "my-skill";
    std::filesystem::create_directories(one);
    std::filesystem::create_directories(two);
    std::filesystem::create_symlink(one, home.root() / "alias");
    std::vector<std::string> const argv{"run"};
    auto const in_one = binding_for_skill("my-skill", argv, one.string());
    // Another folder of the same name, or the same arguments without a folder, is another run.
    EXPECT_NE(in_one, binding_for_skill("my-skill", argv, two.string()));
    EXPECT_NE(in_one, binding_for_skill("my-skill", argv));
    // The link is resolved to its folder first, so both spellings of one location give the same
    // binding.
    EXPECT_EQ(in_one, binding_for_skill("my-skill", argv, (home.root() / "alias").string()));
    // The environment is part of the binding: adding it changes the digest, and so does changing
    // one value from "2" to "3".
    auto const with_env = binding_for_skill("my-skill", argv, one.string(), {{"A", "1"}, {"B", "2"}});
    EXPECT_NE(with_env, in_one);
    EXPECT_NE(with_env, binding_for_skill("my-skill", argv, one.string(), {{"A", "1"}, {"B", "3"}}));
    // The same pairs in the opposite order must agree, so the order in which a caller lists
    // variables does not turn one run into another.
    EXPECT_EQ(with_env, binding_for_skill("my-skill", argv, one.string(), {{"B", "2"}, {"A", "1"}}));
}

}  // namespace
}  // namespace tavro::gate
