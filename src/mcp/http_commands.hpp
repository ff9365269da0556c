#pragma once
// Remote MCP servers over streamable HTTP: the table of connected sessions by the page's server
// name, and the page's commands over it. A tool call spends its dispatch handle with the gate
// before anything is sent and, for a publisher call whose result is no error, completes the
// dispatch with the settlement the hosted MCP service attached (read only from a session on the
// hosted origin).
//
// Threading: the commands run on the run-time. The table's lock is held only for one map
// operation, never across network traffic: a call copies its connection out and finishes on its
// own reference, so a disconnect or a replacing connect never waits for calls in flight. A
// disconnect ends the calls in flight on that session at once ("Server '{}' was disconnected");
// after a replacing connect they finish on the old session, within the request limit.
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/async_rwlock.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "gate/tool_authorization.hpp"
#include "mcp/http_session.hpp"
#include "mcp/servers.hpp"

namespace tavro::mcp {

struct HttpMcpConnection {
    std::shared_ptr<HttpMcpSession> session;
    // Fixed at connect time: whether results may carry settlement data.
    bool hosted_origin = false;
};

// One per process, registered at start-up; nothing of it is stored.
class HttpMcpState {
public:
    // Sessions end (their DELETE) on `executor`; each exchange has `limits.request`.
    explicit HttpMcpState(boost::asio::any_io_executor executor, McpLimits limits = {});
    ~HttpMcpState();
    HttpMcpState(HttpMcpState const&) = delete;
    HttpMcpState& operator=(HttpMcpState const&) = delete;

    boost::asio::any_io_executor const& executor() const { return m_executor; }
    McpLimits const& limits() const { return m_limits; }

    // Replaces an entry of that name; the replaced connection is handed back, to be let go of
    // after the lock.
    boost::asio::awaitable<std::optional<HttpMcpConnection>> insert(std::string name, HttpMcpConnection connection);
    boost::asio::awaitable<std::optional<HttpMcpConnection>> remove(std::string name);
    boost::asio::awaitable<std::optional<HttpMcpConnection>> find(std::string name);
    boost::asio::awaitable<std::vector<std::string>> names();

private:
    boost::asio::any_io_executor m_executor;
    McpLimits m_limits;
    AsyncRwLock m_lock;
    std::map<std::string, HttpMcpConnection> m_connections;  // guarded by m_lock
};

boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_connect_http(State<HttpMcpState> state,
                                                                        std::string server_name, std::string url,
                                                                        std::optional<std::string> auth_token);
boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_list_tools_http(State<HttpMcpState> state,
                                                                           std::string server_name);
boost::asio::awaitable<Result<nlohmann::ordered_json>> mcp_call_tool_http(
    AppHandle& app, State<HttpMcpState> state, State<gate::ToolAuthorizationState> gate_state, std::string server_name,
    std::string tool_name, nlohmann::json arguments, std::optional<std::string> auth_handle,
    std::optional<std::string> conversation_id);
boost::asio::awaitable<Result<std::vector<std::string>>> mcp_list_connected_http(State<HttpMcpState> state);
boost::asio::awaitable<Result<bool>> mcp_is_connected_http(State<HttpMcpState> state, std::string server_name);
boost::asio::awaitable<Result<void>> mcp_disconnect_http(State<HttpMcpState> state, std::string server_name);

// The profile that owns the redemption's conversation; when that lookup fails (logged), the active
// profile, or none. Blocks: the blocking pool.
std::optional<std::string> gateway_dispatch_profile_id(AppHandle const& app,
                                                       gate::DispatchRedemption const& redemption);

}  // namespace tavro::mcp
