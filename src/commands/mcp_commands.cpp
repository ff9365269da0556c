// MCP client and gateway bridge: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "gateway/gateway_http.hpp"
#include "mcp/http_commands.hpp"
#include "mcp/mcp_commands.hpp"

namespace tavro::commands {

void register_mcp_commands(CommandRegistrar& reg) {
    reg.direct("resolve_playwright_mcp_script_path", &mcp::resolve_playwright_mcp_script_path_command);
    reg.direct("mcp_list_connected", &mcp::mcp_list_connected_command, "state");
    reg.direct("mcp_is_connected", &mcp::mcp_is_connected_command, "state server_name");
    reg.async("mcp_list_connected_http", &mcp::mcp_list_connected_http, "state");
    reg.async("mcp_is_connected_http", &mcp::mcp_is_connected_http, "state server_name");
    reg.async("mcp_call_tool_http", &mcp::mcp_call_tool_http,
              "state gate server_name tool_name arguments auth_handle conversation_id");
    reg.async("mcp_list_tools_http", &mcp::mcp_list_tools_http, "state server_name");
    reg.async("mcp_disconnect_http", &mcp::mcp_disconnect_http, "state server_name");
    reg.async("mcp_connect_http", &mcp::mcp_connect_http, "state server_name url auth_token");
    reg.async("mcp_read_resource", &mcp::mcp_read_resource, "state server_name uri");
    reg.async("mcp_call_tool", &mcp::mcp_call_tool,
              "state gate server_name tool_name arguments auth_handle conversation_id");
    reg.async("mcp_list_resources", &mcp::mcp_list_resources, "state server_name");
    reg.async("mcp_list_tools", &mcp::mcp_list_tools, "state server_name");
    reg.async("mcp_disconnect", &mcp::mcp_disconnect_command, "state server_name");
    reg.async("mcp_connect", &mcp::mcp_connect_command, "state server_name command args env");
    reg.async("gateway_http_cancel", &gateway_http::gateway_http_cancel, "state request_id");
    reg.async("gateway_http_start", &gateway_http::gateway_http_start, "state request");
#ifdef TAVRO_TEST_BUILD
    reg.async("e2e_gateway_http_in_flight_count", &gateway_http::e2e_gateway_http_in_flight_count, "state");
#endif
}

}  // namespace tavro::commands
