/*
 * Serves the page's commands for MCP servers reached over HTTP and keeps the table of open
 * sessions, keyed by server name. Connecting opens a session and then stores it; listing and
 * calling look the name up, get their own copy of the entry and talk to the server with the table
 * lock released. A tool call must first redeem its authorization handle, and a successful gateway
 * call is reported back to the gate afterwards with the receipt and charge found in the reply.
 * Replaced and removed entries are handed out of the table, so sessions end outside its lock.
 */
#include "mcp/http_commands.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "gate/classification.hpp"
#include "mcp/http_settlement.hpp"
#include "mcp/records.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::mcp {

namespace {

namespace asio = boost::asio;

log::Logger& http_log() {
    static auto& instance = log::get("mcp");
    return instance;
}

// A member that is absent or not a string gives the same fallback as a value that is not an
// object, so a sloppy server description does not fail a connect.
std::string text_or_unknown(nlohmann::json const& object, char const* name) {
    if (!object.is_object()) return "unknown";
    auto const found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string("unknown");
}

// Has no failure path: gaps are filled in. {"serverInfo":{"name":"files"}} gives protocol version
// "unknown", empty capabilities, name "files" and version "unknown". Capabilities that are present
// pass through as they are, whatever their kind.
McpInitializeResult initialize_reply(nlohmann::json const& description) {
    McpInitializeResult reply;
    reply.protocol_version = text_or_unknown(description, "protocolVersion");
    auto const capabilities = description.find("capabilities");
    reply.capabilities = std::make_shared<nlohmann::json const>(
        capabilities != description.end() ? *capabilities : nlohmann::json::object());
    auto const info = description.find("serverInfo");
    // The conditional yields a temporary in both cases, a copy of the member or a null value, and
    // binding it to the reference keeps it alive to the end of the function.
    auto const& server = info != description.end() ? *info : nlohmann::json();
    reply.server_info = {text_or_unknown(server, "name"), text_or_unknown(server, "version")};
    return reply;
}

// All or nothing: a single entry without a string name fails the whole list. The other members are
// lenient; a description that is not a string is left unset and an absent schema becomes null.
Result<nlohmann::ordered_json> tools_reply(nlohmann::json const& result) {
    auto const tools = result.is_object() ? result.find("tools") : result.end();
    if (!result.is_object() || tools == result.end() || !tools->is_array()) {
        return fail(ErrorKind::InvalidInput, "the tools/list result has no tools array");
    }
    auto out = nlohmann::ordered_json::array();
    for (auto const& tool : *tools) {
        if (!tool.is_object() || !tool.contains("name") || !tool.at("name").is_string()) {
            return fail(ErrorKind::InvalidInput, "a listed tool has no name");
        }
        McpTool record;
        record.name = tool.at("name").get<std::string>();
        auto const description = tool.find("description");
        if (description != tool.end() && description->is_string()) record.description = description->get<std::string>();
        auto const schema = tool.find("inputSchema");
        record.input_schema = std::make_shared<nlohmann::json const>(schema != tool.end() ? *schema : nlohmann::json());
        out.push_back(to_page_json(record));
    }
    return out;
}

// A time-out and a disconnect say all there is to say; other failures get the command's prefix.
std::unexpected<Error> prefixed(std::string_view prefix, Error const& error) {
    if (error.kind == ErrorKind::Timeout || error.kind == ErrorKind::Cancelled) return std::unexpected(error);
    return fail(error.kind, fmt::format("{}: {}", prefix, error.message));
}

// What a reply says about payment. Both members stay empty unless the connection was made to a
// hosted origin.
struct Completion {
    std::optional<std::string> receipt_id;
    std::optional<gate::GatewayCharge> charge;
};

}  // namespace

// ---- The table ----

HttpMcpState::HttpMcpState(asio::any_io_executor executor, McpLimits limits)
    : m_executor(std::move(executor)), m_limits(limits) {}
HttpMcpState::~HttpMcpState() = default;

// The old entry is returned instead of being overwritten in place, so that the caller destroys it
// after the lock is released and a session's teardown does not hold up other commands.
asio::awaitable<std::optional<HttpMcpConnection>> HttpMcpState::insert(std::string name, HttpMcpConnection connection) {
    auto guard = co_await m_lock.lock();
    std::optional<HttpMcpConnection> replaced;
    if (auto found = m_connections.find(name); found != m_connections.end()) {
        replaced = std::move(found->second);
        found->second = std::move(connection);
    } else {
        m_connections.emplace(std::move(name), std::move(connection));
    }
    co_return replaced;
}

asio::awaitable<std::optional<HttpMcpConnection>> HttpMcpState::remove(std::string name) {
    auto guard = co_await m_lock.lock();
    auto found = m_connections.find(name);
    if (found == m_connections.end()) co_return std::nullopt;
    // Moved out before the erase, so the session outlives its table entry and the caller decides
    // when to let go of it.
    std::optional<HttpMcpConnection> removed = std::move(found->second);
    m_connections.erase(found);
    co_return removed;
}

asio::awaitable<std::optional<HttpMcpConnection>> HttpMcpState::find(std::string name) {
    auto guard = co_await m_lock.lock_shared();
    auto found = m_connections.find(name);
    if (found == m_connections.end()) co_return std::nullopt;
    // Returns a copy taken under the shared lock. A call that holds it keeps the session alive
    // even if the name is removed or replaced meanwhile.
    co_return found->second;
}

asio::awaitable<std::vector<std::string>> HttpMcpState::names() {
    auto guard = co_await m_lock.lock_shared();
    std::vector<std::string> out;
    out.reserve(m_connections.size());
    for (auto const& [name, connection] : m_connections)
        out.push_back(name);
    co_return out;
}

// ---- Commands ----

asio::awaitable<Result<nlohmann::ordered_json>> mcp_connect_http(State<HttpMcpState> state, std::string server_name,
                                                                 std::string url,
                                                                 std::optional<std::string> auth_token) {
    HttpSessionClient client;
    if (auth_token) {
        // A token that cannot be made into a header value ends the command here, before a client
        // is built or the server contacted.
        auto value = bearer_header_value(*auth_token);
        if (!value)
            co_return fail(ErrorKind::InvalidInput, fmt::format("Invalid auth token: {}", value.error().message));
        client.headers.push_back({"authorization", std::move(*value), http::Sensitive::Yes});
    }
    auto built = http::HttpClient::create(state->executor());
    if (!built)
        co_return fail(ErrorKind::Internal, fmt::format("Failed to build HTTP client: {}", built.error().message));
    client.client = std::move(*built);
    // Worked out before the next statement moves `url` away. The answer is stored with the
    // connection and decides later whether payment details in its replies are read.
    bool const hosted_origin = is_hosted_mcp_settlement_origin(url);
    auto opening = HttpMcpSession::open(state->executor(), std::move(client), std::move(url), server_name,
                                        state->limits().request);
    auto opened = co_await std::move(opening);
    // Nothing has touched the table yet, so a failed reconnect leaves an earlier connection under
    // the same name in place.
    if (!opened) co_return prefixed("Failed to connect to MCP server", opened.error());
    // The reply has to be built before the session is moved into the table entry.
    auto reply = to_page_json(initialize_reply((*opened)->server_description()));
    auto inserting = state->insert(std::move(server_name), HttpMcpConnection{std::move(*opened), hosted_origin});
    // The replaced session ends here, unless a call in flight still holds it.
    auto replaced = co_await std::move(inserting);
    replaced.reset();
    co_return reply;
}

asio::awaitable<Result<nlohmann::ordered_json>> mcp_list_tools_http(State<HttpMcpState> state,
                                                                    std::string server_name) {
    auto finding = state->find(server_name);
    auto connection = co_await std::move(finding);
    // The lookup has finished and released the lock by now, so a slow server does not block
    // commands for other servers.
    if (!connection) co_return fail(ErrorKind::NotFound, fmt::format("Server '{}' not connected", server_name));
    auto requesting = connection->session->request("tools/list", nlohmann::json::object());
    auto listed = co_await std::move(requesting);
    if (!listed) co_return prefixed("Failed to list tools", listed.error());
    auto reply = tools_reply(*listed);
    // Errors from tools_reply() are about the shape of the result, so they get the prefix directly
    // and need no exception for time-outs or disconnects.
    if (!reply) co_return fail(reply.error().kind, fmt::format("Failed to list tools: {}", reply.error().message));
    co_return std::move(*reply);
}

asio::awaitable<Result<nlohmann::ordered_json>> mcp_call_tool_http(AppHandle& app, State<HttpMcpState> state,
                                                                   State<gate::ToolAuthorizationState> gate_state,
                                                                   std::string server_name, std::string tool_name,
                                                                   nlohmann::json arguments,
                                                                   std::optional<std::string> auth_handle,
                                                                   std::optional<std::string> conversation_id) {
    // The gate checks the route, publisher and tool derived here, and the binding is computed from
    // the identity's arguments and not from the raw ones. A change to how the identity is derived
    // therefore changes which handles match a call.
    auto const identity = http_dispatch_identity(tool_name, arguments);
    auto const binding = gate::binding_for_publisher_args(*identity.args);
    gate::ToolAuthorizationState* gate_ptr = &*gate_state;
    // A missing handle does not skip the gate: the fallback value goes to
    // consume_dispatch_handle() just like a given one.
    std::string const handle = auth_handle.value_or("");
    std::string const conversation = conversation_id.value_or("");
    // The handle is spent from here on, whatever happens to the call.
    auto spending =
        run_blocking(app.runtime(), [gate_ptr, handle, route = identity.route, publisher = identity.publisher_slug,
                                     tool = identity.tool_name, binding, conversation] {
            return gate_ptr->consume_dispatch_handle(handle, route, publisher, tool, binding, conversation);
        });
    auto spent = co_await std::move(spending);
    // A refusal ends the command before the connection is looked up, so nothing is sent to the
    // server without a redeemed handle.
    if (!spent) co_return std::unexpected(spent.error());
    auto const route = identity.route;

    auto finding = state->find(server_name);
    auto connection = co_await std::move(finding);
    // The handle is already spent at this point, so trying again after connecting needs a new one.
    if (!connection) co_return fail(ErrorKind::NotFound, fmt::format("Server '{}' not connected", server_name));

    // The server gets the name as given and the whole arguments object, whatever the identity took.
    nlohmann::json params = {{"name", tool_name},
                             {"arguments", arguments.is_object() ? arguments : nlohmann::json::object()}};
    auto calling = connection->session->request("tools/call", std::move(params));
    auto called = co_await std::move(calling);
    if (!called) co_return prefixed("Failed to call tool", called.error());
    // The code below looks up members by name, so any other kind of value is turned away first.
    if (!called->is_object())
        co_return fail(ErrorKind::InvalidInput, "Failed to call tool: the result is not an object");

    auto const& result = *called;
    // Only a JSON true counts; an absent member or the string "true" means no error. A tool that
    // reports an error still gives a successful command, with the flag set in its reply.
    bool const is_error =
        result.contains("isError") && result.at("isError").is_boolean() && result.at("isError").get<bool>();
    Completion completion;
    // For other servers `_meta` is ignored, so a receipt or charge they put there does not reach
    // the gate.
    if (connection->hosted_origin) {
        auto const meta = result.find("_meta");
        nlohmann::json const* meta_object = meta != result.end() && meta->is_object() ? &*meta : nullptr;
        completion.receipt_id = settlement_receipt_from_meta(meta_object);
        completion.charge = settled_gateway_charge_from_meta(meta_object);
    }
    // A reported tool error leaves the dispatch uncompleted. A gateway call through a connection
    // that is not hosted is completed all the same, with no receipt and no charge.
    if (route == gate::ToolRoute::Gateway && !is_error) {
        AppHandle* app_ptr = &app;
        auto completing =
            run_blocking(app.runtime(), [app_ptr, gate_ptr, handle, completion, redemption = *spent]() -> Result<void> {
                std::optional<std::string> profile;
                // The profile is looked up only when there is a receipt to assign; otherwise the
                // gate gets none.
                if (completion.receipt_id) profile = gateway_dispatch_profile_id(*app_ptr, redemption);
                // Both views point into strings that live until the gate call returns: the local
                // `profile` and the captured `completion`.
                auto const profile_view = profile ? std::optional<std::string_view>(*profile) : std::nullopt;
                auto const receipt_view =
                    completion.receipt_id ? std::optional<std::string_view>(*completion.receipt_id) : std::nullopt;
                return gate_ptr->complete_gateway_dispatch_for_profile(profile_view, handle, receipt_view,
                                                                       completion.charge, redemption);
            });
        auto completed = co_await std::move(completing);
        // Only logged, because the tool has already run: failing the command would hide its result
        // from the page and invite a second run.
        if (!completed) http_log().error("[mcp] Failed to complete gateway dispatch: {}", completed.error().message);
    }

    McpToolResult reply;
    auto const content = result.find("content");
    // Content that is absent or not an array becomes an empty array, so the page can iterate it
    // without a check.
    reply.content = std::make_shared<nlohmann::json const>(
        content != result.end() && content->is_array() ? *content : nlohmann::json::array());
    reply.is_error = is_error;
    co_return to_page_json(reply);
}

asio::awaitable<Result<std::vector<std::string>>> mcp_list_connected_http(State<HttpMcpState> state) {
    auto listing = state->names();
    co_return co_await std::move(listing);
}

asio::awaitable<Result<bool>> mcp_is_connected_http(State<HttpMcpState> state, std::string server_name) {
    auto finding = state->find(server_name);
    auto found = co_await std::move(finding);
    // Tells whether the table has an entry. No request is sent, so a server that has since stopped
    // answering still counts as connected.
    co_return found.has_value();
}

asio::awaitable<Result<void>> mcp_disconnect_http(State<HttpMcpState> state, std::string server_name) {
    // The entry goes first, so a new call cannot find the session while its running calls are
    // being ended. A name that is not in the table is no failure; the command succeeds without
    // doing anything.
    auto removing = state->remove(server_name);
    auto removed = co_await std::move(removing);
    // The calls in flight end now; once they let go the session ends (after the lock).
    if (removed) removed->session->end_calls(fmt::format("Server '{}' was disconnected", server_name));
    removed.reset();
    co_return Result<void>{};
}

// The conversation's owner comes first, since the active profile may have changed while the call
// ran. If neither can be found the result is nullopt, and the caller completes the dispatch
// without a profile instead of dropping it.
std::optional<std::string> gateway_dispatch_profile_id(AppHandle const& app,
                                                       gate::DispatchRedemption const& redemption) {
    auto owner = profiles::profile_id_for_conversation(app, redemption.conversation_id);
    if (owner) return std::move(*owner);
    http_log().warn("[mcp] Falling back to the active profile for a gateway settlement: {}", owner.error().message);
    auto active = profiles::active_profile_id(app);
    if (!active) return std::nullopt;
    return std::move(*active);
}

}  // namespace tavro::mcp
