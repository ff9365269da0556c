// The settlement facts of a paid call's reply headers: which values count and which count as absent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "gateway/settlement_headers.hpp"

namespace tavro::gateway_http {
namespace {

// Feeds tables of raw header values to settlement_receipt_id() and settled_gateway_charge() and
// compares the optional each returns. A row's fields decide which headers go into the map, so
// nullopt leaves a header out while an empty string sends it without content; both end as nullopt.
// The two readers take the same HeaderMap but judge their own headers, which the last test checks
// by pairing a bad receipt id with a good charge.
struct ReceiptCase {
    // Returned as the gtest parameter name, so it has to be unique in its table, not empty, and
    // made of ASCII letters, digits and underscores.
    std::string_view label;
    std::optional<std::string> header;  // absent: no such header
    std::optional<std::string> expected;
};

class SettlementReceiptHeader : public testing::TestWithParam<ReceiptCase> {};

TEST_P(SettlementReceiptHeader, IsReadAsACanonicalUuidOrCountsAsAbsent) {
    auto const& c = GetParam();
    // The map is never empty here: in the "missing" row another header is present and only the
    // receipt's is not.
    HeaderMap headers{{"content-type", "application/json"}};
    if (c.header) headers[std::string(kSettlementReceiptHeader)] = *c.header;
    EXPECT_EQ(settlement_receipt_id(headers), c.expected);
}

// The one form in which accepted spellings come back: lower case, with hyphens and no wrapping.
constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Spaces and tabs around the id are dropped and its spelling is normalised, so two spaces,
// 0F8FAD5B-... and a tab give kId. A trailing newline or the bytes C2 A0 (a no-break space in
// UTF-8) do not count as blanks to trim; they make the whole value absent.
INSTANTIATE_TEST_SUITE_P(
    Values, SettlementReceiptHeader,
    testing::Values(ReceiptCase{"hyphenated", std::string(kId), std::string(kId)},
                    ReceiptCase{"upper_case_with_blanks", "  0F8FAD5B-D9CB-469F-A165-70867728950E\t", std::string(kId)},
                    ReceiptCase{"plain_hex", "0f8fad5bd9cb469fa16570867728950e", std::string(kId)},
                    ReceiptCase{"braced", "{0f8fad5b-d9cb-469f-a165-70867728950e}", std::string(kId)},
                    ReceiptCase{"urn", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", std::string(kId)},
                    ReceiptCase{"not_a_uuid", "receipt-1", std::nullopt}, ReceiptCase{"empty", "", std::nullopt},
                    ReceiptCase{"non_ascii_byte", "0f8fad5b-d9cb-469f-a165-70867728950e\xC2\xA0", std::nullopt},
                    ReceiptCase{"control_byte", "0f8fad5b-d9cb-469f-a165-70867728950e\n", std::nullopt},
                    ReceiptCase{"missing", std::nullopt, std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

// A bad or missing half gives nullopt for the whole charge, never a charge with one field filled
// in.
struct ChargeCase {
    std::string_view label;
    std::optional<std::string> micros;
    std::optional<std::string> asset;
    std::optional<gate::GatewayCharge> expected;
};

class SettledChargeHeaders : public testing::TestWithParam<ChargeCase> {};

TEST_P(SettledChargeHeaders, NeedBothAValidAmountAndAnAsset) {
    auto const& c = GetParam();
    HeaderMap headers;
    if (c.micros) headers[std::string(kChargedCostMicrosHeader)] = *c.micros;
    if (c.asset) headers[std::string(kChargedCostAssetHeader)] = *c.asset;
    EXPECT_EQ(settled_gateway_charge(headers), c.expected);
}

using gate::GatewayCharge;

// The amount allows one leading plus and is not trimmed, while the asset is: " 1500" is refused,
// but "  USDC\t" becomes "USDC". 18446744073709551615 is the largest 64-bit unsigned value, and
// one more is refused instead of wrapping to 0. Zero is a real charge, and the asset keeps its
// case, as "usdc" shows. The non-ASCII literal is split in two because the hex escape would
// otherwise take the following C as another digit.
INSTANTIATE_TEST_SUITE_P(Values, SettledChargeHeaders,
                         testing::Values(ChargeCase{"plain", "1500", "USDC", GatewayCharge{1500, "USDC"}},
                                         ChargeCase{"leading_plus", "+1500", "USDC", GatewayCharge{1500, "USDC"}},
                                         ChargeCase{"zero", "0", "usdc", GatewayCharge{0, "usdc"}},
                                         ChargeCase{"u64_max", "18446744073709551615", "USDC",
                                                    GatewayCharge{18446744073709551615ULL, "USDC"}},
                                         ChargeCase{"asset_trimmed", "7", "  USDC\t", GatewayCharge{7, "USDC"}},
                                         ChargeCase{"above_u64", "18446744073709551616", "USDC", std::nullopt},
                                         ChargeCase{"leading_blank", " 1500", "USDC", std::nullopt},
                                         ChargeCase{"trailing_blank", "1500 ", "USDC", std::nullopt},
                                         ChargeCase{"minus", "-1500", "USDC", std::nullopt},
                                         ChargeCase{"fraction", "15.5", "USDC", std::nullopt},
                                         ChargeCase{"plus_alone", "+", "USDC", std::nullopt},
                                         ChargeCase{"two_plus", "++1", "USDC", std::nullopt},
                                         ChargeCase{"empty_micros", "", "USDC", std::nullopt},
                                         ChargeCase{"asset_of_blanks", "1500", "  \t", std::nullopt},
                                         ChargeCase{"asset_not_ascii", "1500",
                                                    "US\xC3\x90"
                                                    "C",
                                                    std::nullopt},
                                         ChargeCase{"no_asset", "1500", std::nullopt, std::nullopt},
                                         ChargeCase{"no_micros", std::nullopt, "USDC", std::nullopt}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(SettlementHeaders, AnInvalidReceiptLeavesTheChargeReadable) {
    HeaderMap const headers{{std::string(kSettlementReceiptHeader), "nope"},
                            {std::string(kChargedCostMicrosHeader), "900"},
                            {std::string(kChargedCostAssetHeader), "USDC"}};
    EXPECT_EQ(settlement_receipt_id(headers), std::nullopt);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(settled_gateway_charge(headers), (gate::GatewayCharge{900, "USDC"}));
}

}  // namespace
}  // namespace tavro::gateway_http
