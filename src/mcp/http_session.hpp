#pragma once
// Our client of the MCP streamable HTTP transport: every message a POST to the endpoint, answered
// by one JSON body or by an event stream in which the reply with the request's id is picked out
// (notifications and server requests are skipped). The session id the server hands out with the
// initialize reply goes with every later message, and the session is ended with an HTTP DELETE
// when the last holder of the shared handle lets go, so a call in flight keeps it alive.
//
// Threading: any thread; calls may run concurrently on one session. No time limits and no
// retries of its own. Errors are values; their texts are what the commands put after their prefixes.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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
    static boost::asio::awaitable<Result<std::shared_ptr<HttpMcpSession>>> open(boost::asio::any_io_executor executor,
                                                                                HttpSessionClient client,
                                                                                std::string url);
    // Sends DELETE with the session id, in the background, when there is one.
    ~HttpMcpSession();
    HttpMcpSession(HttpMcpSession const&) = delete;
    HttpMcpSession& operator=(HttpMcpSession const&) = delete;

    // The initialize result as the server sent it (an object).
    nlohmann::json const& server_description() const { return *m_description; }
    std::optional<std::string> const& session_id() const { return m_session_id; }

    // One request; its "result".
    boost::asio::awaitable<Result<nlohmann::json>> request(std::string method, nlohmann::json params);

private:
    HttpMcpSession(boost::asio::any_io_executor executor, HttpSessionClient client, std::string url);
    struct Answer;
    http::Request message(std::string method, std::string body) const;
    // The reply to request `id`: the response head and the JSON-RPC response object.
    // Coroutines: every argument by value, so none refers to a caller's temporary.
    boost::asio::awaitable<Result<Answer>> post_request(std::uint64_t id, std::string method, nlohmann::json params);
    boost::asio::awaitable<Result<void>> notify(std::string method);

    boost::asio::any_io_executor m_executor;
    HttpSessionClient m_client;
    std::string m_url;
    std::optional<std::string> m_session_id;
    std::string m_protocol_version;
    std::unique_ptr<nlohmann::json> m_description;
    std::atomic<std::uint64_t> m_next_id{1};
};

}  // namespace tavro::mcp
