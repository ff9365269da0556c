#pragma once
// The settlement facts of a paid publisher call, read from the reply's headers (the lower-cased map
// the bridge builds). A header that is missing, holds anything but visible ASCII or tabs, or is
// malformed counts as absent; nothing here fails the call that carried it. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

#include "gate/gateway_settlement.hpp"
#include "gateway/gateway_url.hpp"

namespace tavro::gateway_http {

inline constexpr std::string_view kSettlementReceiptHeader = "x-tavro-settlement-receipt";
inline constexpr std::string_view kChargedCostMicrosHeader = "x-tavro-charged-cost-micros";
inline constexpr std::string_view kChargedCostAssetHeader = "x-tavro-charged-cost-asset";

// "x-tavro-settlement-receipt", trimmed, a UUID in any usual form: lower-case hyphenated.
std::optional<std::string> settlement_receipt_id(HeaderMap const& headers);

// "x-tavro-charged-cost-micros" (decimal digits with an optional leading "+", untrimmed, fitting 64
// bits) together with "x-tavro-charged-cost-asset" (trimmed, not empty); absent unless both hold.
std::optional<gate::GatewayCharge> settled_gateway_charge(HeaderMap const& headers);

}  // namespace tavro::gateway_http
