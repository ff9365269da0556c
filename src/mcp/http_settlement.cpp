/*
 * Works out which tool a call is for and what its result says was settled.
 * http_dispatch_identity() maps a tool name and its arguments to a route, publisher, tool and
 * arguments. is_settlement_origin() compares a server's URL with the hosted one. The two readers
 * of result metadata return nothing for missing or malformed data instead of an error, so a caller
 * cannot tell the two apart.
 */
#include "mcp/http_settlement.hpp"

#include <nlohmann/json.hpp>

#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "gateway/gateway_url.hpp"

namespace tavro::mcp {

namespace {

nlohmann::json const kEmptyArgs = nlohmann::json::object();

std::string string_member(nlohmann::json const& object, char const* name) {
    if (!object.is_object()) return {};
    auto const found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Passes nullptr through, so a result without metadata needs no check in the callers.
nlohmann::json const* object_member(nlohmann::json const* object, char const* name) {
    if (object == nullptr || !object->is_object()) return nullptr;
    auto const found = object->find(name);
    return found != object->end() && found->is_object() ? &*found : nullptr;
}

}  // namespace

// The returned arguments pointer refers into the caller's arguments or to kEmptyArgs, so arguments
// must outlive the identity.
HttpDispatchIdentity http_dispatch_identity(std::string_view tool_name, nlohmann::json const& arguments) {
    if (tool_name == "call_publisher") {
        nlohmann::json const* args = &kEmptyArgs;
        if (arguments.is_object()) {
            if (auto const found = arguments.find("tool_args"); found != arguments.end()) args = &*found;
        }
        return {gate::ToolRoute::Gateway, string_member(arguments, "publisher"), string_member(arguments, "tool"),
                args};
    }
    constexpr std::string_view kNativePrefix = "mcp__";
    if (tool_name.starts_with(kNativePrefix)) {
        auto const rest = tool_name.substr(kNativePrefix.size());
        // The first "__" after the prefix splits: "mcp__acme__get__x" gives publisher "acme" and
        // tool "get__x". Without a second separator, as in "mcp__acme", the call falls through to
        // the Tavro route under its full name.
        if (auto const split = rest.find("__"); split != std::string_view::npos) {
            return {gate::ToolRoute::Gateway, std::string(rest.substr(0, split)), std::string(rest.substr(split + 2)),
                    &arguments};
        }
    }
    return {gate::ToolRoute::Tavro, "tavro", std::string(tool_name), &arguments};
}

bool is_settlement_origin(std::string_view url, std::string_view hosted_base) {
    auto const given = gateway_http::ParsedUrl::parse(url);
    auto const base = gateway_http::ParsedUrl::parse(hosted_base);
    if (!given || !base) return false;
    // Compares parsed parts, so the path does not matter and a host that merely begins with the
    // base's is refused.
    return given->scheme() == base->scheme() && given->host() == base->host() && given->port() == base->port();
}

bool is_hosted_mcp_settlement_origin(std::string_view url) { return is_settlement_origin(url, hosted_mcp_origin()); }

std::optional<std::string> settlement_receipt_from_meta(nlohmann::json const* meta) {
    auto const* receipt = object_member(meta, "tavro/settlementReceipt");
    if (receipt == nullptr) return std::nullopt;
    auto const found = receipt->find("receiptId");
    if (found == receipt->end() || !found->is_string()) return std::nullopt;
    // No trimming: an id with blanks around it is not one.
    auto canonical = canonical_uuid(found->get_ref<std::string const&>());
    if (!canonical) return std::nullopt;
    return std::move(*canonical);
}

std::optional<gate::GatewayCharge> settled_gateway_charge_from_meta(nlohmann::json const* meta) {
    auto const* charge = object_member(meta, "tavro/settledCharge");
    if (charge == nullptr) return std::nullopt;
    auto const micros = charge->find("micros");
    auto const asset = charge->find("asset");
    if (micros == charge->end() || asset == charge->end() || !asset->is_string()) return std::nullopt;
    // A float (1500.0) or a negative number is no amount, whatever its value.
    std::uint64_t amount = 0;
    // Parsed JSON text holds 1500 as unsigned, while a value built in code from a signed int holds
    // it as signed; the next branch accepts that one.
    if (micros->is_number_unsigned()) {
        amount = micros->get<std::uint64_t>();
    } else if (micros->is_number_integer() && micros->get<std::int64_t>() >= 0) {
        amount = static_cast<std::uint64_t>(micros->get<std::int64_t>());
    } else {
        return std::nullopt;
    }
    auto trimmed = unicode::trim(asset->get_ref<std::string const&>());
    // An asset of " USD " becomes "USD"; a blank one makes the whole charge absent, even with a
    // valid amount.
    if (trimmed.empty()) return std::nullopt;
    return gate::GatewayCharge{amount, std::move(trimmed)};
}

}  // namespace tavro::mcp
