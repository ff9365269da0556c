// A publisher call's path and the settlement headers of its reply. The input's first line is the
// path; the next two are the receipt and the charged cost's micros, the rest the asset.
//  - A router's reading has no empty, "." or ".." segment, no upper-case letter and no "/" inside
//    a segment.
//  - A path the router reads into a publisher's "_mcp" tree is a tool call or refused, never sent
//    unchecked, unless it is the tool listing both as sent and as the router reads it.
//  - A tool call's target is what the router reaches: exactly the five segments, its decoded
//    slug and tool, so a decoded dot segment in a name never escapes the tool it was checked for.
//  - The settlement headers are taken exactly when well-formed, with their values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "fuzz_check.hpp"
#include "gateway/publisher_path.hpp"
#include "gateway/settlement_headers.hpp"

namespace {

namespace gw = tavro::gateway_http;

std::vector<std::string_view> lines_of(std::string_view text, std::size_t count) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        auto feed = text.find('\n');
        if (feed == std::string_view::npos) break;
        out.push_back(text.substr(0, feed));
        text.remove_prefix(feed + 1);
    }
    out.push_back(text);
    out.resize(count);
    return out;
}

std::vector<std::string_view> raw_segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        path.remove_prefix(slash + 1);
    }
}

void check_path(std::string_view path) {
    auto const loose = gw::router_segments(path);
    auto const raw = raw_segments(path);
    for (auto const& segment : loose) {
        FUZZ_CHECK(!segment.empty() && segment != "." && segment != "..", path);
        FUZZ_CHECK(segment.find('/') == std::string::npos && tavro::ascii_lower(segment) == segment, path);
    }
    auto const read = gw::classify_publisher_path(path);
    FUZZ_CHECK(read.target.has_value() == (read.kind == gw::PublisherPathKind::Tool), path);
    if (read.kind == gw::PublisherPathKind::Tool) {
        auto const& target = *read.target;
        std::vector<std::string> const reached{"publishers", tavro::ascii_lower(target.publisher_slug), "_mcp", "tools",
                                               tavro::ascii_lower(target.tool_name)};
        FUZZ_CHECK(loose == reached, path);
        FUZZ_CHECK(
            tavro::unicode::is_valid_utf8(target.publisher_slug) && tavro::unicode::is_valid_utf8(target.tool_name),
            path);
        return;
    }
    // A URL's path begins with "/"; anything else is no path of ours at all.
    if (!path.starts_with('/')) {
        FUZZ_CHECK(read.kind == gw::PublisherPathKind::NotPublisherTool, path);
        return;
    }
    bool into_tree = false;
    for (std::size_t i = 1; i < loose.size(); ++i)
        into_tree = into_tree || (loose[0] == "publishers" && loose[i] == "_mcp");
    if (!into_tree || read.kind == gw::PublisherPathKind::NearMiss) return;
    bool const listing = raw.size() == 4 && path.starts_with("/publishers/") && raw[2] == "_mcp" && raw[3] == "tools" &&
                         loose.size() == 4 && loose[2] == "_mcp" && loose[3] == "tools";
    FUZZ_CHECK(listing, path);
}

void check_headers(std::string_view receipt, std::string_view micros, std::string_view asset) {
    gw::HeaderMap headers{{std::string(gw::kSettlementReceiptHeader), std::string(receipt)},
                          {std::string(gw::kChargedCostMicrosHeader), std::string(micros)},
                          {std::string(gw::kChargedCostAssetHeader), std::string(asset)}};
    auto visible = [](std::string_view text) { return tavro::visible_ascii_or_tab(text); };

    auto const id = gw::settlement_receipt_id(headers);
    auto const canonical = tavro::canonical_uuid(tavro::unicode::trim(receipt));
    FUZZ_CHECK(id.has_value() == (visible(receipt) && canonical.has_value()), receipt);
    if (id) FUZZ_CHECK(*id == *canonical && tavro::canonical_uuid(*id).value_or("") == *id, receipt);

    auto const charge = gw::settled_gateway_charge(headers);
    auto digits = micros.starts_with('+') ? micros.substr(1) : micros;
    bool all_digits = !digits.empty();
    for (char c : digits)
        all_digits = all_digits && c >= '0' && c <= '9';
    // Fits 64 bits: written back without its leading zeros and sign, it is the same number.
    std::string significant(digits.substr(std::min(digits.find_first_not_of('0'), digits.size())));
    bool const fits =
        all_digits && (significant.size() < 20 || (significant.size() == 20 && significant <= "18446744073709551615"));
    bool const named = !tavro::unicode::trim(asset).empty();
    FUZZ_CHECK(charge.has_value() == (visible(micros) && visible(asset) && fits && named),
               std::string(micros) + "|" + std::string(asset));
    if (charge) {
        FUZZ_CHECK(std::to_string(charge->micros) == (significant.empty() ? "0" : significant), micros);
        FUZZ_CHECK(charge->asset == tavro::unicode::trim(asset), asset);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size > 4096) return 0;
    auto const parts = lines_of(tavro::fuzz::bytes(data, size), 4);
    check_path(parts[0]);
    check_headers(parts[1], parts[2], parts[3]);
    return 0;
}
