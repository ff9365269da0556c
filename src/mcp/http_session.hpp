#pragma once
// Our client of the MCP streamable HTTP transport: every message a POST to the endpoint, answered
// by one JSON body or by an event stream in which the reply with the request's id is picked out
// (notifications and server requests are skipped). The session id the server hands out with the
// initialize reply goes with every later message, and the session is ended with an HTTP DELETE
// when the last holder of the shared handle lets go, so a call in flight keeps it alive.
//
// Every exchange has the session's time limit (the stdio requests', McpLimits::request): past it the
// call fails with "MCP '{method}' request to server '{name}' timed out after {n}s" and the session
// stays usable. end_calls() answers the calls in flight at once, and every later one, with the
// text it is given; their late replies are dropped.
//
// Threading: any thread; calls may run concurrently on one session. No retries of its own. Errors
// are values; their texts are what the commands put after their prefixes, except the time-out
// (ErrorKind::Timeout) and the end (ErrorKind::Cancelled), which stand on their own.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"

namespace tavro::mcp {

// What we ask for and who we say we are; the server may answer an older version.
inline constexpr std::string_view kHttpProtocolVersion = "2025-06-18";

// A session's HTTP client: default headers for every message (Authorization when given).
struct HttpSessionClient {
    std::shared_ptr<http::HttpClient> client;
    http::Headers headers;
};

// The checked "Bearer {token}" value; fails with the reason ("control byte 0x0a").
Result<std::string> bearer_header_value(std::string_view token);

class HttpMcpSession {
public:
    // Runs the initialize exchange and the initialized notification. The error texts are ours:
    // transport failures as the HTTP client words them, "HTTP {status} {reason}: {body}",
    // "MCP error {code}: {message}", and the stream and body faults.
    // `server_name` is only for the time-out's text; `limit` bounds each exchange.
    static boost::asio::awaitable<Result<std::shared_ptr<HttpMcpSession>>> open(boost::asio::any_io_executor executor,
                                                                                HttpSessionClient client,
                                                                                std::string url,
                                                                                std::string server_name,
                                                                                std::chrono::milliseconds limit);
    // Sends DELETE with the session id, in the background, when there is one; within the session's
    // limit, past which the transfer is dropped with a debug line.
    ~HttpMcpSession();
    HttpMcpSession(HttpMcpSession const&) = delete;
    HttpMcpSession& operator=(HttpMcpSession const&) = delete;

    // The initialize result as the server sent it (an object).
    nlohmann::json const& server_description() const { return *m_description; }
    std::optional<std::string> const& session_id() const { return m_session_id; }

    // One request; its "result".
    boost::asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params);

    // Fails every call in flight and every later one with `message` (the first message stays).
    void end_calls(std::string message);

private:
    HttpMcpSession(boost::asio::any_io_executor executor, HttpSessionClient client, std::string url,
                   std::string server_name, std::chrono::milliseconds limit);
    struct Answer;
    // post_request within the limit and until end_calls.
    boost::asio::awaitable<Result<Answer>> bounded_request(std::uint64_t id, std::string method, nlohmann::json params);
    http::Request message(std::string method, std::string body) const;
    // The reply to request `id`: the response head and the JSON-RPC response object.
    // Coroutines: every argument by value, so none refers to a caller's temporary.
    boost::asio::awaitable<Result<Answer>> post_request(std::uint64_t id, std::string method, nlohmann::json params);
    boost::asio::awaitable<Result<void>> notify(std::string method);

    boost::asio::any_io_executor m_executor;
    HttpSessionClient m_client;
    std::string m_url;
    std::string m_server_name;
    std::chrono::milliseconds m_limit;
    std::mutex m_calls_mutex;
    std::optional<std::string> m_ended;             // guarded by m_calls_mutex
    std::map<std::uint64_t, Sender<bool>> m_calls;  // closed by end_calls; guarded by m_calls_mutex
    std::optional<std::string> m_session_id;
    std::string m_protocol_version;
    std::unique_ptr<nlohmann::json> m_description;
    std::atomic<std::uint64_t> m_next_id{1};
};

}  // namespace tavro::mcp
