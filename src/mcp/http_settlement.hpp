#pragma once
// What an HTTP MCP tool call needs besides the session: the gate identity a call's dispatch handle
// must match, whether a server lies on the hosted MCP origin, and the settlement facts the hosted
// service attaches to a paid call's result. Pure functions; any thread.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "gate/classification.hpp"
#include "gate/gateway_settlement.hpp"

namespace tavro::mcp {

// The route, publisher, tool and arguments a call's handle was issued for.
struct HttpDispatchIdentity {
    gate::ToolRoute route = gate::ToolRoute::Tavro;
    std::string publisher_slug;
    std::string tool_name;
    nlohmann::json const* args = nullptr;  // into the call's arguments, or kEmptyArgs
};

// "call_publisher": gateway, its "publisher" and "tool" strings (else ""), its "tool_args" (else
// {}); "mcp__{p}__{t}": gateway, p, t, the whole arguments; anything else: tavro, "tavro", the
// name, the whole arguments. `arguments` must outlive the identity.
HttpDispatchIdentity http_dispatch_identity(std::string_view tool_name, nlohmann::json const& arguments);

// True when `url` and `hosted_base` both parse and share scheme, lower-cased host and effective
// port (a missing port is the scheme's default). Path, query and user information do not count.
bool is_settlement_origin(std::string_view url, std::string_view hosted_base);
// The same against the build's hosted MCP origin.
bool is_hosted_mcp_settlement_origin(std::string_view url);

// "tavro/settlementReceipt".receiptId when it parses as a UUID, lower-case hyphenated; else none.
std::optional<std::string> settlement_receipt_from_meta(nlohmann::json const* meta);
// "tavro/settledCharge" when "micros" is a JSON integer in 0..2^64-1 and "asset" a string not
// blank after trimming (trimmed); else none.
std::optional<gate::GatewayCharge> settled_gateway_charge_from_meta(nlohmann::json const* meta);

}  // namespace tavro::mcp
