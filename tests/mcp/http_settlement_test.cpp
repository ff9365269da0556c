// The pure rules of HTTP MCP calls: the gate identity a call's handle must match, which servers
// count as the hosted origin, and how settlement metadata is read.
#include "mcp/http_settlement.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavro::mcp::http_settlement_test {
namespace {

using json = nlohmann::json;

// One row of the identity table: a tool name and its raw arguments go into http_dispatch_identity,
// and route, publisher, tool and args are what must come out. The label becomes the gtest case
// name, so it has to be unique within the suite and made of letters, digits and underscores.
struct IdentityCase {
    std::string_view label;
    std::string_view tool_name;
    json arguments;
    gate::ToolRoute route;
    std::string_view publisher;
    std::string_view tool;
    json args;
};

class HttpDispatchIdentityTest : public testing::TestWithParam<IdentityCase> {};

// The name and arguments go in as a server call would carry them, and the four parts of the result
// are compared one by one, so a failing row tells which part is wrong.
TEST_P(HttpDispatchIdentityTest, NamesTheRoutePublisherToolAndBoundArguments) {
    auto const& c = GetParam();
    auto const identity = http_dispatch_identity(c.tool_name, c.arguments);
    EXPECT_EQ(identity.route, c.route);
    EXPECT_EQ(identity.publisher_slug, c.publisher);
    EXPECT_EQ(identity.tool_name, c.tool);
    // The arguments come back through a pointer; the assert ends the case before the next line
    // would dereference a null one.
    ASSERT_NE(identity.args, nullptr);
    EXPECT_EQ(*identity.args, c.args);
}

json const kQuery = {{"q", 1}};
// Copies kQuery while the globals are being initialized, so it must stay below kQuery; above it,
// it would copy an object that is not constructed yet.
json const kPublisherCall = {{"publisher", "p"}, {"tool", "s"}, {"tool_args", kQuery}};

// Two spellings lead to the Gateway route. For call_publisher the names come from the arguments: a
// publisher of 7 is no string and reads as "", and absent tool_args read as {}. A native name is
// cut at the first "__" after "mcp__": "mcp__p__a__b" gives publisher "p" and tool "a__b", and
// "mcp____t" gives "" and "t". Without that second separator, as in "mcp__p", the whole name is
// the tool and the route is Tavro.
INSTANTIATE_TEST_SUITE_P(Cases, HttpDispatchIdentityTest,
                         testing::Values(IdentityCase{"call_publisher", "call_publisher", kPublisherCall,
                                                      gate::ToolRoute::Gateway, "p", "s", kQuery},
                                         IdentityCase{"call_publisher_without_tool_args",
                                                      "call_publisher",
                                                      {{"publisher", "p"}, {"tool", "s"}},
                                                      gate::ToolRoute::Gateway,
                                                      "p",
                                                      "s",
                                                      json::object()},
                                         IdentityCase{"call_publisher_numeric_publisher",
                                                      "call_publisher",
                                                      {{"publisher", 7}, {"tool", "s"}},
                                                      gate::ToolRoute::Gateway,
                                                      "",
                                                      "s",
                                                      json::object()},
                                         IdentityCase{"call_publisher_array_tool_args",
                                                      "call_publisher",
                                                      {{"tool_args", json::array({1})}},
                                                      gate::ToolRoute::Gateway,
                                                      "",
                                                      "",
                                                      json::array({1})},
                                         IdentityCase{"native", "mcp__p__s", kQuery, gate::ToolRoute::Gateway, "p", "s",
                                                      kQuery},
                                         IdentityCase{"native_tool_with_double_underscore", "mcp__p__a__b", kQuery,
                                                      gate::ToolRoute::Gateway, "p", "a__b", kQuery},
                                         IdentityCase{"native_empty_publisher", "mcp____t", kQuery,
                                                      gate::ToolRoute::Gateway, "", "t", kQuery},
                                         IdentityCase{"native_without_second_separator", "mcp__p", kQuery,
                                                      gate::ToolRoute::Tavro, "tavro", "mcp__p", kQuery},
                                         IdentityCase{"single_underscore_prefix", "mcp_p__s", kQuery,
                                                      gate::ToolRoute::Tavro, "tavro", "mcp_p__s", kQuery},
                                         IdentityCase{"vendor_tool", "whoami", json::array({1, 2}),
                                                      gate::ToolRoute::Tavro, "tavro", "whoami", json::array({1, 2})}),
                         [](auto const& info) { return std::string(info.param.label); });

// hosted is the verdict expected when url is compared with kHostedBase.
struct OriginCase {
    std::string_view label;
    std::string_view url;
    bool hosted;
};

// Written without a port, so https makes it 443: a URL with ":443" matches this base and one with
// ":8443" does not.
constexpr std::string_view kHostedBase = "https://mcp.tavro.example";

class SettlementOriginTest : public testing::TestWithParam<OriginCase> {};

// The server's URL is the first argument and the hosted base the second. Path, query, fragment and
// user name have no say in the verdict.
TEST_P(SettlementOriginTest, ComparesSchemeHostAndEffectivePort) {
    EXPECT_EQ(is_settlement_origin(GetParam().url, kHostedBase), GetParam().hosted);
}

// The rows "other_host" and "host_as_user_info" both begin with the full text of the base, so a
// plain prefix comparison would accept them; in the second, everything before the "@" is user
// information and the real host is evil.example. "http_on_443" agrees in host and port and still
// fails on the scheme. Text that does not parse as a URL, the empty one included, is simply not
// hosted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettlementOriginTest,
    testing::Values(OriginCase{"endpoint", "https://mcp.tavro.example/mcp", true},
                    OriginCase{"explicit_default_port", "https://mcp.tavro.example:443/mcp", true},
                    OriginCase{"upper_case_host", "https://MCP.Tavro.EXAMPLE/mcp", true},
                    OriginCase{"query_fragment_and_user", "https://user@mcp.tavro.example/other?x=1#f", true},
                    OriginCase{"plain_http", "http://mcp.tavro.example/mcp", false},
                    OriginCase{"http_on_443", "http://mcp.tavro.example:443/mcp", false},
                    OriginCase{"other_port", "https://mcp.tavro.example:8443/mcp", false},
                    OriginCase{"other_host", "https://mcp.tavro.example.evil/mcp", false},
                    OriginCase{"host_as_user_info", "https://mcp.tavro.example@evil.example/mcp", false},
                    OriginCase{"not_a_url", "mcp.tavro.example/mcp", false}, OriginCase{"empty", "", false}),
    [](auto const& info) { return std::string(info.param.label); });

// The table varies the URL against one base; here the default port stands in the base instead, so
// both sides need their effective port worked out before they are compared.
TEST(SettlementOrigin, ABaseWithItsDefaultPortWrittenOutMatchesAUrlWithout) {
    EXPECT_TRUE(is_settlement_origin("https://mcp.tavro.example/mcp", "https://mcp.tavro.example:443"));
    // A base that cannot be parsed matches nothing: the answer is false, not an error.
    EXPECT_FALSE(is_settlement_origin("https://mcp.tavro.example/mcp", "not a url"));
}

// One metadata object and what the two readers must make of it. Receipt and charge are read
// independently, so a row may expect one, both or neither.
struct MetaCase {
    std::string_view label;
    json meta;
    std::optional<std::string> receipt;
    std::optional<gate::GatewayCharge> charge;
};

// The lower-case form with hyphens is what the reader returns: the upper-case row and the row of
// 32 bare digits both come back as this text. It is a plain C string because it must convert
// implicitly to an optional std::string, which a string_view would not do.
constexpr char const* kReceipt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A null argument leaves its key out altogether, so the rows that pass nullptr test an absent
// entry and not an entry holding null.
json meta_with(json receipt, json charge) {
    // Starting from an empty object keeps the result an object even when both entries are left
    // out.
    json meta = json::object();
    if (!receipt.is_null()) meta["tavro/settlementReceipt"] = std::move(receipt);
    if (!charge.is_null()) meta["tavro/settledCharge"] = std::move(charge);
    return meta;
}

class SettlementMetaTest : public testing::TestWithParam<MetaCase> {};

// Both readers run on every row, so a row about the charge also shows that no receipt is made up,
// and the other way round.
TEST_P(SettlementMetaTest, ReadsTheReceiptAndTheCharge) {
    auto const& c = GetParam();
    EXPECT_EQ(settlement_receipt_from_meta(&c.meta), c.receipt);
    EXPECT_EQ(settled_gateway_charge_from_meta(&c.meta), c.charge);
}

json const kCharge = {{"micros", 900}, {"asset", "USDC"}};
// What kCharge must read as; GatewayCharge is compared as a whole, amount and asset together.
gate::GatewayCharge const kUsdc900{900, "USDC"};

// Micros must be an integer from 0 to UINT64_MAX. 18446744073709551616 is one more than that, and
// the JSON parser turns it into a floating-point number, so it is refused just as 1500.0 is; no
// C++ integer literal could hold it, hence the parse from text. Blanks are treated differently by
// the two readers: " USDC " is trimmed to "USDC" and a blank asset voids the charge, while one
// leading blank voids the receipt.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettlementMetaTest,
    testing::Values(
        MetaCase{"both", meta_with({{"receiptId", kReceipt}}, kCharge), kReceipt, kUsdc900},
        MetaCase{"upper_case_receipt", meta_with({{"receiptId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}}, nullptr),
                 kReceipt, std::nullopt},
        MetaCase{"simple_receipt", meta_with({{"receiptId", "7c9e6679742540de944be07fc1f90ae7"}}, nullptr), kReceipt,
                 std::nullopt},
        MetaCase{"leading_blank_receipt", meta_with({{"receiptId", std::string(" ") + kReceipt}}, nullptr),
                 std::nullopt, std::nullopt},
        MetaCase{"receipt_not_a_uuid", meta_with({{"receiptId", "r-1"}}, nullptr), std::nullopt, std::nullopt},
        MetaCase{"receipt_not_a_string", meta_with({{"receiptId", 7}}, nullptr), std::nullopt, std::nullopt},
        MetaCase{"receipt_not_an_object", meta_with(kReceipt, nullptr), std::nullopt, std::nullopt},
        MetaCase{"largest_micros", meta_with(nullptr, {{"micros", UINT64_MAX}, {"asset", "USDC"}}), std::nullopt,
                 gate::GatewayCharge{UINT64_MAX, "USDC"}},
        MetaCase{"zero_micros", meta_with(nullptr, {{"micros", 0}, {"asset", "USDC"}}), std::nullopt,
                 gate::GatewayCharge{0, "USDC"}},
        MetaCase{"micros_beyond_64_bits",
                 meta_with(nullptr, json::parse(R"({"micros":18446744073709551616,"asset":"USDC"})")), std::nullopt,
                 std::nullopt},
        MetaCase{"negative_micros", meta_with(nullptr, {{"micros", -1}, {"asset", "USDC"}}), std::nullopt,
                 std::nullopt},
        MetaCase{"fractional_micros", meta_with(nullptr, json::parse(R"({"micros":1500.0,"asset":"USDC"})")),
                 std::nullopt, std::nullopt},
        MetaCase{"string_micros", meta_with(nullptr, {{"micros", "1500"}, {"asset", "USDC"}}), std::nullopt,
                 std::nullopt},
        MetaCase{"blank_asset", meta_with(nullptr, {{"micros", 1500}, {"asset", "  "}}), std::nullopt, std::nullopt},
        MetaCase{"asset_missing", meta_with(nullptr, {{"micros", 1500}}), std::nullopt, std::nullopt},
        MetaCase{"trimmed_asset", meta_with(nullptr, {{"micros", 1500}, {"asset", " USDC "}}), std::nullopt,
                 gate::GatewayCharge{1500, "USDC"}},
        MetaCase{"nothing", json::object(), std::nullopt, std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

// An answer may come without metadata, so a null pointer is a valid input of both readers and
// means that nothing was settled.
TEST(SettlementMeta, NoMetadataReadsAsNothing) {
    EXPECT_EQ(settlement_receipt_from_meta(nullptr), std::nullopt);
    EXPECT_EQ(settled_gateway_charge_from_meta(nullptr), std::nullopt);
    // Metadata of the wrong JSON type must read as nothing as well, rather than throw on the key
    // lookup.
    json const not_an_object = json::array();
    EXPECT_EQ(settlement_receipt_from_meta(&not_an_object), std::nullopt);
}

}  // namespace
}  // namespace tavro::mcp::http_settlement_test
