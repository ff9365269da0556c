// MCP client and gateway bridge: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "gateway/gateway_http.hpp"

namespace tavro::commands {

void register_mcp_commands(CommandRegistrar& reg) {
    reg.direct("resolve_playwright_mcp_script_path", not_available_yet);
    reg.direct("mcp_list_connected", not_available_yet);
    reg.direct("mcp_is_connected", not_available_yet);
    reg.async("mcp_list_connected_http", not_available_yet);
    reg.async("mcp_is_connected_http", not_available_yet);
    reg.async("mcp_call_tool_http", not_available_yet);
    reg.async("mcp_list_tools_http", not_available_yet);
    reg.async("mcp_disconnect_http", not_available_yet);
    reg.async("mcp_connect_http", not_available_yet);
    reg.async("mcp_read_resource", not_available_yet);
    reg.async("mcp_call_tool", not_available_yet);
    reg.async("mcp_list_resources", not_available_yet);
    reg.async("mcp_list_tools", not_available_yet);
    reg.async("mcp_disconnect", not_available_yet);
    reg.async("mcp_connect", not_available_yet);
    reg.async("gateway_http_cancel", &gateway_http::gateway_http_cancel, "state request_id");
    reg.async("gateway_http_start", &gateway_http::gateway_http_start, "state request");
}

}  // namespace tavro::commands
