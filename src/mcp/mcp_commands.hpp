#pragma once
// The page's commands over local MCP servers. Every handler fails with the plain message the page
// shows.
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "gate/tool_authorization.hpp"
#include "mcp/servers.hpp"

namespace tavro::mcp {

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_connect_command(
    State<McpState> state, std::string server_name, std::string command, std::vector<std::string> args,
    std::optional<std::map<std::string, std::string>> env);
boost::asio::awaitable<Result<void>> mcp_disconnect_command(State<McpState> state, std::string server_name);
bool mcp_is_connected_command(State<McpState> state, std::string const& server_name);
Result<std::vector<std::string>> mcp_list_connected_command(State<McpState> state);

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_list_tools(State<McpState> state, std::string server_name);
boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_list_resources(State<McpState> state,
                                                                          std::string server_name);
boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_read_resource(State<McpState> state, std::string server_name,
                                                                         std::string uri);
// Spends the dispatch handle (route mcp, the server as publisher) for the call's conversation
// before the server is looked up, so nothing reaches a server without it and a failed call has
// still used it.
boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_call_tool(AppHandle& app, State<McpState> state,
                                                                     State<gate::ToolAuthorizationState> gate_state,
                                                                     std::string server_name, std::string tool_name,
                                                                     nlohmann::json arguments,
                                                                     std::optional<std::string> auth_handle,
                                                                     std::optional<std::string> conversation_id);

// The found script, or null when no copy qualifies.
std::optional<std::string> resolve_playwright_mcp_script_path_command();

}  // namespace tavro::mcp
