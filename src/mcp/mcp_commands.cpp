#include "mcp/mcp_commands.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/resource_dir.hpp"
#include "core/run_blocking.hpp"
#include "gate/classification.hpp"
#include "mcp/playwright_command.hpp"

namespace tavro::mcp {

namespace {

template <class List, class Member>
Result<nlohmann::ordered_json> mcp_list_to_page(nlohmann::json const& value, Member List::* member) {
    auto list = TRY(read_value<List>(value));
    auto out = nlohmann::ordered_json::array();
    for (auto const& item : list.*member)
        out.push_back(to_page_json(item));
    return out;
}

Result<nlohmann::ordered_json> mcp_tools_to_page(nlohmann::json const& value) {
    return mcp_list_to_page(value, &ToolsListResponse::tools);
}

Result<nlohmann::ordered_json> mcp_resources_to_page(nlohmann::json const& value) {
    return mcp_list_to_page(value, &ResourcesListResponse::resources);
}

Result<nlohmann::ordered_json> mcp_tool_result_to_page(nlohmann::json const& value) {
    auto result = TRY(read_value<McpToolResult>(value));
    return to_page_json(result);
}

Result<nlohmann::ordered_json> mcp_raw_to_page(nlohmann::json const& value) { return nlohmann::ordered_json(value); }

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_connect_command(
    State<McpState> state, std::string server_name, std::string command, std::vector<std::string> args,
    std::optional<std::map<std::string, std::string>> env) {
    auto connecting = mcp_connect(*state, std::move(server_name), std::move(command), std::move(args), std::move(env));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(connected.error());
    co_return to_page_json(*connected);
}

boost::asio::awaitable<Result<void>> mcp_disconnect_command(State<McpState> state, std::string server_name) {
    auto disconnecting = mcp_disconnect(*state, std::move(server_name));
    co_return co_await std::move(disconnecting);
}

bool mcp_is_connected_command(State<McpState> state, std::string const& server_name) {
    return mcp_is_connected(*state, server_name);
}

Result<std::vector<std::string>> mcp_list_connected_command(State<McpState> state) {
    return mcp_list_connected(*state);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_list_tools(State<McpState> state, std::string server_name) {
    auto requesting =
        run_request_with_timeout(*state, std::move(server_name), "tools/list", std::nullopt, &mcp_tools_to_page);
    co_return co_await std::move(requesting);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_list_resources(State<McpState> state,
                                                                          std::string server_name) {
    auto requesting = run_request_with_timeout(*state, std::move(server_name), "resources/list", std::nullopt,
                                               &mcp_resources_to_page);
    co_return co_await std::move(requesting);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_read_resource(State<McpState> state, std::string server_name,
                                                                         std::string uri) {
    nlohmann::json params = {{"uri", std::move(uri)}};
    auto requesting =
        run_request_with_timeout(*state, std::move(server_name), "resources/read", std::move(params), &mcp_raw_to_page);
    co_return co_await std::move(requesting);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_call_tool(AppHandle& app, State<McpState> state,
                                                                     State<gate::ToolAuthorizationState> gate_state,
                                                                     std::string server_name, std::string tool_name,
                                                                     nlohmann::json arguments,
                                                                     std::optional<std::string> auth_handle,
                                                                     std::optional<std::string> conversation_id) {
    auto binding = gate::binding_for_publisher_args(arguments);
    gate::ToolAuthorizationState* gate_ptr = &*gate_state;
    std::string handle = auth_handle.value_or("");
    std::string conversation = conversation_id.value_or("");
    auto spending = run_blocking(app.runtime(), [gate_ptr, handle, server_name, tool_name, binding, conversation] {
        return gate_ptr->consume_dispatch_handle(handle, gate::ToolRoute::Mcp, server_name, tool_name, binding,
                                                 conversation);
    });
    auto spent = co_await std::move(spending);
    if (!spent) co_return std::unexpected(spent.error());
    // The protocol's member order here is a sorted object: "arguments" before "name".
    nlohmann::json params = {{"arguments", std::move(arguments)}, {"name", std::move(tool_name)}};
    auto requesting = run_request_with_timeout(*state, std::move(server_name), "tools/call", std::move(params),
                                               &mcp_tool_result_to_page);
    co_return co_await std::move(requesting);
}

std::optional<std::string> resolve_playwright_mcp_script_path_command() {
    return resolve_playwright_mcp_script_path(resource_dir());
}

}  // namespace tavro::mcp
