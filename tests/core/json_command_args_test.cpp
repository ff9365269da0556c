#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>

#include "core/command_args.hpp"

namespace {

using nlohmann::json;
using tavro::read_arg;

constexpr std::string_view kCommand = "cancel_oauth_browser_flow";

template <class T>
std::string outcome(tavro::Result<T> const& result) {
    return result ? "ok" : result.error().message;
}

struct ArgCase {
    std::string_view label;
    json payload;
    std::function<std::string(json const&)> read;
    std::string expected;
};

template <class T>
std::function<std::string(json const&)> reads(std::string_view key) {
    return [key](json const& payload) { return outcome(read_arg<T>(payload, kCommand, key)); };
}

class CommandArgTest : public testing::TestWithParam<ArgCase> {};

TEST_P(CommandArgTest, ReadsOrExplains) {
    auto const& c = GetParam();
    EXPECT_EQ(c.read(c.payload), c.expected);
}

std::string const kPrefix = "invalid args `port` for command `cancel_oauth_browser_flow`: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandArgTest,
    testing::Values(ArgCase{"required_present", json{{"port", 8787}}, reads<std::uint16_t>("port"), "ok"},
                    ArgCase{"required_absent", json::object(), reads<std::uint16_t>("port"),
                            kPrefix + "command cancel_oauth_browser_flow missing required key port"},
                    ArgCase{"payload_not_an_object", json(), reads<std::uint16_t>("port"),
                            kPrefix + "command cancel_oauth_browser_flow missing required key port"},
                    ArgCase{"required_null", json{{"port", nullptr}}, reads<std::uint16_t>("port"),
                            kPrefix + "invalid type: null, expected u16"},
                    ArgCase{"out_of_width", json{{"port", 70000}}, reads<std::uint16_t>("port"),
                            kPrefix + "invalid value: integer `70000`, expected u16"},
                    ArgCase{"number_as_string", json{{"port", "8787"}}, reads<std::uint16_t>("port"),
                            kPrefix + "invalid type: string \"8787\", expected u16"},
                    ArgCase{"fraction", json{{"port", 1.5}}, reads<std::uint32_t>("port"),
                            kPrefix + "invalid type: floating point `1.5`, expected u32"},
                    ArgCase{"f64_takes_an_integer", json{{"port", 3}}, reads<double>("port"), "ok"},
                    ArgCase{"any_json_takes_null", json{{"port", nullptr}}, reads<json>("port"), "ok"},
                    ArgCase{"any_json_still_required", json::object(), reads<json>("port"),
                            kPrefix + "command cancel_oauth_browser_flow missing required key port"},
                    ArgCase{"optional_absent", json::object(), reads<std::optional<std::string>>("port"), "ok"},
                    ArgCase{"optional_null", json{{"port", nullptr}}, reads<std::optional<std::string>>("port"), "ok"},
                    ArgCase{"optional_wrong_type", json{{"port", 5}}, reads<std::optional<std::string>>("port"),
                            kPrefix + "invalid type: integer `5`, expected a string"},
                    ArgCase{"key_is_case_sensitive", json{{"Port", 1}}, reads<std::uint16_t>("port"),
                            kPrefix + "command cancel_oauth_browser_flow missing required key port"},
                    ArgCase{"extra_keys_ignored", json{{"port", 1}, {"other", "x"}}, reads<std::uint16_t>("port"),
                            "ok"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(CommandArgs, OptionalNullAndAbsentGiveTheSameValue) {
    auto absent = read_arg<std::optional<std::string>>(json::object(), "get_token", "profileId");
    auto null = read_arg<std::optional<std::string>>(json{{"profileId", nullptr}}, "get_token", "profileId");
    ASSERT_TRUE(absent && null);
    EXPECT_EQ(*absent, std::nullopt);
    EXPECT_EQ(*null, std::nullopt);
}

TEST(CommandArgs, AnyJsonKeepsNullAsNull) {
    auto request = read_arg<json>(json{{"request", nullptr}}, "read_tool_result", "request");
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->is_null());
}

struct CamelCase {
    std::string_view snake;
    std::string_view camel;
};

class CamelCaseTest : public testing::TestWithParam<CamelCase> {};

TEST_P(CamelCaseTest, DerivesTheKey) { EXPECT_EQ(tavro::camel_case(GetParam().snake).view(), GetParam().camel); }

INSTANTIATE_TEST_SUITE_P(Names, CamelCaseTest,
                         testing::Values(CamelCase{"port", "port"}, CamelCase{"profile_id", "profileId"},
                                         CamelCase{"agent_session_id", "agentSessionId"},
                                         CamelCase{"inject_tavro_credentials", "injectTavroCredentials"},
                                         CamelCase{"item_2_id", "item2Id"}, CamelCase{"_leading", "leading"},
                                         CamelCase{"double__underscore", "doubleUnderscore"}));

// The dispatcher makes its keys at compile time.
static_assert(tavro::camel_case("timeout_secs").view() == "timeoutSecs");

}  // namespace
