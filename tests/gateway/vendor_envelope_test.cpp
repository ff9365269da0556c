/*
 * Checks how a parsed vendor reply is reduced to the value a caller wants, and which status and
 * cost can be read from it. Three value-parameterized suites pair tables of JSON texts with
 * expected answers; their bodies parse a text, call the envelope functions and compare. Two plain
 * tests cover what such a table cannot show: that results refer into the caller's own value, and
 * cost numbers that are infinite or NaN. The steps build on each other: a data wrapper is peeled
 * first, and body, status and cost are then looked up in what remains.
 */
#include "gateway/vendor_envelope.hpp"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace envelope = tavro::gateway_envelope;
using nlohmann::json;

// The members are views, which holds because the rows are built from string literals that live as
// long as the program. The expected values are JSON texts too and are parsed before comparing, so
// spacing and key order in a row do not matter.
struct UnwrapCase {
    std::string_view label;
    std::string_view reply;
    std::string_view data;  // what unwrap_data_response gives
    std::string_view body;  // what unwrap_publisher_body gives
};

// The empty fixture only ties a suite name to its row type; GetParam then returns the current row.
class VendorEnvelopeUnwrap : public testing::TestWithParam<UnwrapCase> {};

// Both functions get the same reply, so one row shows where they part. For
// {"data":{"status":200,"body":{"x":1},"cost":0.002}} the first stops at the inner object, while
// the second goes on to {"x":1}.
TEST_P(VendorEnvelopeUnwrap, FindsThePayloadInsideTheWrappers) {
    auto const& c = GetParam();
    json const reply = json::parse(c.reply);
    EXPECT_EQ(envelope::unwrap_data_response(reply), json::parse(c.data));
    EXPECT_EQ(envelope::unwrap_publisher_body(reply), json::parse(c.body));
}

// A data key is peeled when it stands alone or beside pagination; with meta beside it the reply
// stays whole, so nothing the vendor added is lost. Null data still counts as data and gives null,
// not the wrapper. A body is taken only when a status stands beside it. The labels become test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Shapes, VendorEnvelopeUnwrap,
    testing::Values(
        UnwrapCase{"data_only", R"({"data":{"a":1}})", R"({"a":1})", R"({"a":1})"},
        UnwrapCase{"data_with_pagination", R"({"data":[1,2],"pagination":{"next":null}})", "[1,2]", "[1,2]"},
        UnwrapCase{"data_null", R"({"data":null})", "null", "null"},
        UnwrapCase{"data_beside_meta_stays_whole", R"({"data":{"a":1},"meta":{}})", R"({"data":{"a":1},"meta":{}})",
                   R"({"data":{"a":1},"meta":{}})"},
        UnwrapCase{"pagination_without_data", R"({"pagination":{}})", R"({"pagination":{}})", R"({"pagination":{}})"},
        UnwrapCase{"empty_object", "{}", "{}", "{}"}, UnwrapCase{"array", "[1]", "[1]", "[1]"},
        UnwrapCase{"string", R"("x")", R"("x")", R"("x")"},
        UnwrapCase{"publisher_reply_in_envelope", R"({"data":{"status":200,"body":{"x":1},"cost":0.002}})",
                   R"({"status":200,"body":{"x":1},"cost":0.002})", R"({"x":1})"},
        UnwrapCase{"bare_publisher_reply_string_body", R"({"status":502,"body":"down"})",
                   R"({"status":502,"body":"down"})", R"("down")"},
        UnwrapCase{"body_without_status_is_no_publisher_reply", R"({"body":{"x":1}})", R"({"body":{"x":1}})",
                   R"({"body":{"x":1}})"}),
    [](auto const& info) { return std::string(info.param.label); });

// Addresses are compared, not values, because a copy would be equal and still pass. Callers may
// therefore use a result only as long as the reply it came from lives.
TEST(VendorEnvelope, ReturnsViewsIntoTheCallersValue) {
    json const reply = json::parse(R"({"data":{"status":200,"body":{"x":1}}})");
    EXPECT_EQ(&envelope::unwrap_data_response(reply), &reply.at("data"));
    EXPECT_EQ(&envelope::unwrap_publisher_body(reply), &reply.at("data").at("body"));
}

struct StatusCase {
    std::string_view label;
    std::string_view reply;
    // An empty optional means there is no usable status, which differs from a status of 0.
    std::optional<std::uint64_t> status;
};

class VendorEnvelopeStatus : public testing::TestWithParam<StatusCase> {};

// The JSON type decides, not the numeric value: 404.0 is parsed as a floating-point number and
// refused although it is whole, and "404" is a string. The largest accepted value is 2^64-1, which
// would be lost if the status passed through a signed integer or a double.
TEST_P(VendorEnvelopeStatus, AcceptsOnlyNonNegativeJsonIntegers) {
    auto const& c = GetParam();
    EXPECT_EQ(envelope::publisher_status(json::parse(c.reply)), c.status);
}

// The status is read after a data wrapper is peeled, as in inside_envelope, but it is not searched
// for deeper: a status found only within body gives nothing.
INSTANTIATE_TEST_SUITE_P(Statuses, VendorEnvelopeStatus,
                         testing::Values(StatusCase{"integer", R"({"status":404,"body":1})", 404},
                                         StatusCase{"zero", R"({"status":0,"body":1})", 0},
                                         StatusCase{"largest_u64", R"({"status":18446744073709551615,"body":1})",
                                                    18446744073709551615u},
                                         StatusCase{"inside_envelope", R"({"data":{"status":200,"body":{}}})", 200},
                                         StatusCase{"fraction", R"({"status":404.0,"body":1})", std::nullopt},
                                         StatusCase{"negative", R"({"status":-1,"body":1})", std::nullopt},
                                         StatusCase{"string", R"({"status":"404","body":1})", std::nullopt},
                                         StatusCase{"null", R"({"status":null,"body":1})", std::nullopt},
                                         StatusCase{"only_inside_body", R"({"body":{"status":500}})", std::nullopt},
                                         StatusCase{"not_an_object", "[200]", std::nullopt}),
                         [](auto const& info) { return std::string(info.param.label); });

struct CostCase {
    std::string_view label;
    std::string_view reply;
    // Zero is a real cost and must stay distinct from an empty optional, as the zero and absent
    // rows show.
    std::optional<double> cost;
};

class VendorEnvelopeCost : public testing::TestWithParam<CostCase> {};

// The doubles are compared exactly, so the text "0.0125" has to become the very double that the
// C++ literal gives.
TEST_P(VendorEnvelopeCost, ReadsNumbersAndDecimalTexts) {
    auto const& c = GetParam();
    EXPECT_EQ(envelope::publisher_cost(json::parse(c.reply)), c.cost);
}

// A text must be a number from its first character to its last: " 1" fails at the front and "1usd"
// at the end. One leading plus is allowed, but not a second sign after it. "1e400" is well formed
// yet beyond the largest double, about 1.8e308, and gives no cost instead of infinity.
INSTANTIATE_TEST_SUITE_P(
    Costs, VendorEnvelopeCost,
    testing::Values(CostCase{"fraction", R"({"status":200,"body":1,"cost":0.002})", 0.002},
                    CostCase{"zero", R"({"status":200,"body":1,"cost":0})", 0.0},
                    CostCase{"decimal_text", R"({"status":200,"body":1,"cost":"0.0125"})", 0.0125},
                    CostCase{"text_with_plus", R"({"status":200,"body":1,"cost":"+2.5"})", 2.5},
                    CostCase{"text_with_exponent", R"({"status":200,"body":1,"cost":"1e-3"})", 0.001},
                    CostCase{"leading_blank", R"({"status":200,"body":1,"cost":" 1"})", std::nullopt},
                    CostCase{"letters", R"({"status":200,"body":1,"cost":"1usd"})", std::nullopt},
                    CostCase{"hex_float", R"({"status":200,"body":1,"cost":"0x1p3"})", std::nullopt},
                    CostCase{"double_sign", R"({"status":200,"body":1,"cost":"+-1"})", std::nullopt},
                    CostCase{"boolean", R"({"status":200,"body":1,"cost":true})", std::nullopt},
                    CostCase{"absent", R"({"status":200,"body":1})", std::nullopt},
                    // Not a cost at all: each would break the turn's running total.
                    CostCase{"negative_integer", R"({"status":200,"body":1,"cost":-3})", std::nullopt},
                    CostCase{"negative_text", R"({"status":200,"body":1,"cost":"-5"})", std::nullopt},
                    CostCase{"nan_text", R"({"status":200,"body":1,"cost":"nan"})", std::nullopt},
                    CostCase{"nan_text_in_capitals", R"({"status":200,"body":1,"cost":"NaN"})", std::nullopt},
                    CostCase{"inf_text", R"({"status":200,"body":1,"cost":"inf"})", std::nullopt},
                    CostCase{"infinity_text", R"({"status":200,"body":1,"cost":"+infinity"})", std::nullopt},
                    CostCase{"text_too_large", R"({"status":200,"body":1,"cost":"1e400"})", std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

// The JSON reader refuses 1e400 outright; a number that overflows a double reaches the envelope
// only as an infinity, and NaN only as a double already made.
TEST(VendorEnvelope, InfiniteAndNotANumberCostNumbersAreNoCost) {
    // The plain -5.0 runs along to show that a finite negative number is refused in the same way.
    for (double const cost : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(), -5.0}) {
        json reply{{"status", 200}, {"body", 1}};
        // Assigning the double directly keeps infinity or NaN as a JSON number in memory, without
        // a trip through text.
        reply["cost"] = cost;
        EXPECT_EQ(envelope::publisher_cost(reply), std::nullopt) << cost;
        // The same reply inside a data wrapper must give the same answer, so the check has to
        // apply after peeling as well.
        EXPECT_EQ(envelope::publisher_cost(json{{"data", reply}}), std::nullopt) << cost;
    }
}

}  // namespace
