/*
 * Turns a reply's headers into a receipt id and a charge. Both readers fetch their text through
 * settlement_header_value, which drops values with unexpected bytes, and then apply their own
 * format rules.
 */
#include "gateway/settlement_headers.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace tavro::gateway_http {
namespace {

// The view points into the map's own entry, so it must not outlive `headers` or a change to that
// entry.
std::optional<std::string_view> settlement_header_value(HeaderMap const& headers, std::string_view name) {
    auto const found = headers.find(std::string(name));
    if (found == headers.end() || !visible_ascii_or_tab(found->second)) return std::nullopt;
    return std::string_view(found->second);
}

std::optional<std::uint64_t> settlement_header_micros(std::string_view text) {
    // Only one "+" is taken off: "+25" reads as 25, while "++25" fails the digit check and "+"
    // alone is empty.
    if (text.starts_with('+')) text.remove_prefix(1);
    // from_chars would take a "-" and stops at the first non-digit: every byte is checked first.
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With digits assured, overflow is what can still fail: 18446744073709551616 is one more than
    // 64 bits hold.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> settlement_receipt_id(HeaderMap const& headers) {
    auto const value = settlement_header_value(headers, kSettlementReceiptHeader);
    if (!value) return std::nullopt;
    auto canonical = canonical_uuid(unicode::trim(*value));
    if (!canonical) return std::nullopt;
    return std::move(*canonical);
}

std::optional<gate::GatewayCharge> settled_gateway_charge(HeaderMap const& headers) {
    auto const micros_text = settlement_header_value(headers, kChargedCostMicrosHeader);
    auto const asset_text = settlement_header_value(headers, kChargedCostAssetHeader);
    // An amount without its asset, or the reverse, is no charge.
    if (!micros_text || !asset_text) return std::nullopt;
    auto const micros = settlement_header_micros(*micros_text);
    auto asset = unicode::trim(*asset_text);
    if (!micros || asset.empty()) return std::nullopt;
    return gate::GatewayCharge{.micros = *micros, .asset = std::move(asset)};
}

}  // namespace tavro::gateway_http
