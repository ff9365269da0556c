/*
 * Carries JSON-RPC calls to one MCP endpoint over HTTP POST and ends the server's session with a
 * DELETE. open() sends initialize, stores the session id and protocol version from the answer,
 * then sends the initialized notification. Later calls go through request(), which assigns the id,
 * bounded_request(), which adds the time limit and the early end, and post_request(), which does
 * the transfer. m_session_id and m_protocol_version are written only in open(), before the handle
 * is returned, so message() reads them without a lock; m_ended and m_calls are shared between
 * concurrent calls and need m_calls_mutex.
 */
#include "mcp/http_session.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "core/race.hpp"
#include "core/timeout.hpp"
#include "core/unicode.hpp"
#include "mcp/http_reply.hpp"

namespace tavro::mcp {

namespace {

namespace asio = boost::asio;

log::Logger& session_log() {
    static auto& instance = log::get("mcp");
    return instance;
}

// Of an error status's body, the start is enough to say what went wrong.
constexpr std::size_t kErrorBodyBytes = 2048;

enum class ContentKind { Json, EventStream, Other };

ContentKind content_kind(http::ResponseHead const& head) {
    // Lower-cased and matched by prefix, so "Application/JSON; charset=utf-8" is Json; a missing
    // header gives an empty type and Other.
    auto const type = ascii_lower(std::string(head.header("content-type").value_or("")));
    if (type.starts_with("text/event-stream")) return ContentKind::EventStream;
    if (type.starts_with("application/json")) return ContentKind::Json;
    return ContentKind::Other;
}

// Up to `limit` bytes of the rest of the body; a transport failure ends it early.
asio::awaitable<std::string> body_start(http::ResponseStream& stream, std::size_t limit) {
    std::string body;
    while (body.size() < limit) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk || !*chunk) break;
        body.append(**chunk);
    }
    // The last chunk may overshoot: with a limit of 2048, chunks of 1500 and 1000 bytes make 2500,
    // cut back to 2048.
    if (body.size() > limit) body.resize(limit);
    co_return body;
}

std::unexpected<Error> status_error(http::ResponseHead const& head, std::string_view body) {
    auto const text = unicode::trim(body);
    if (text.empty()) return fail(ErrorKind::Http, fmt::format("HTTP {} {}", head.status, head.reason));
    return fail(ErrorKind::Http, fmt::format("HTTP {} {}: {}", head.status, head.reason, text));
}

// Within the session's request limit: a stalled server must not keep a transfer per disconnect.
asio::awaitable<void> delete_session(std::shared_ptr<http::HttpClient> client, http::Request request,
                                     std::chrono::milliseconds limit) {
    // The session is already being destroyed, so this works on its own client reference and
    // request and touches no member.
    auto sending = with_timeout(client->send(std::move(request)), limit);
    auto sent = co_await std::move(sending);
    if (!sent && sent.error().kind == ErrorKind::Timeout) {
        session_log().debug("[mcp] Ending the session dropped after {} ms without an answer", limit.count());
    } else if (!sent) {
        session_log().debug("[mcp] Ending the session failed: {}", sent.error().message);
    } else if (sent->status >= 400 && sent->status != 405) {
        session_log().debug("[mcp] Ending the session answered HTTP {}", sent->status);
    }
}

template <class T>
asio::awaitable<void> keep_outcome(asio::awaitable<Result<T>> task, std::shared_ptr<std::optional<Result<T>>> out) {
    // Moves the result to shared storage so that the task itself returns void and can be raced;
    // out stays empty when the task is cut short before this finishes.
    auto outcome = co_await std::move(task);
    out->emplace(std::move(outcome));
}

// Nothing is sent on this channel; receive() returns when end_calls() closes the sender.
asio::awaitable<void> until_closed(std::shared_ptr<Receiver<bool>> ended) { (void)co_await ended->receive(); }

// The exchange, cut short when the session's calls are ended.
asio::awaitable<void> exchange_or_end(asio::awaitable<void> exchange, std::shared_ptr<Receiver<bool>> ended) {
    (void)co_await first_of(std::move(exchange), until_closed(std::move(ended)));
}

// Whole seconds, rounded down: a limit of 1500 ms reads "1s".
std::unexpected<Error> timed_out(std::string_view method, std::string_view server, std::chrono::milliseconds limit) {
    return fail(ErrorKind::Timeout, fmt::format("MCP '{}' request to server '{}' timed out after {}s", method, server,
                                                std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace

struct HttpMcpSession::Answer {
    http::ResponseHead head;
    nlohmann::json response;
};

Result<std::string> bearer_header_value(std::string_view token) {
    auto value = fmt::format("Bearer {}", token);
    // Read as unsigned char so that bytes from 0x80 up are not negative and pass the check. Tab is
    // allowed; a token ending in a newline fails with 0x0a, and the message names only the byte,
    // not the token.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("header value contains control byte 0x{:02x}", static_cast<unsigned>(c)));
        }
    }
    return value;
}

HttpMcpSession::HttpMcpSession(asio::any_io_executor executor, HttpSessionClient client, std::string url,
                               std::string server_name, std::chrono::milliseconds limit)
    : m_executor(std::move(executor)),
      m_client(std::move(client)),
      m_url(std::move(url)),
      m_server_name(std::move(server_name)),
      m_limit(limit),
      m_description(std::make_unique<nlohmann::json>(nlohmann::json::object())) {}

HttpMcpSession::~HttpMcpSession() {
    // No id means initialize failed or the server handed none out, so there is nothing to end.
    if (!m_session_id) return;
    // message() must run while the members still exist; the spawned coroutine then owns the
    // request and shares the client, and the destructor does not wait for it.
    auto request = message("DELETE", {});
    request.body_presence = http::BodyPresence::Absent;
    asio::co_spawn(m_executor, delete_session(m_client.client, std::move(request), m_limit), asio::detached);
}

http::Request HttpMcpSession::message(std::string method, std::string body) const {
    http::Request request;
    request.method = std::move(method);
    request.url = m_url;
    request.body = std::move(body);
    request.headers = m_client.headers;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    // Both headers depend on the initialize answer, so the initialize request itself goes out
    // without them.
    if (m_session_id) request.headers.push_back({"Mcp-Session-Id", *m_session_id});
    if (!m_protocol_version.empty()) request.headers.push_back({"MCP-Protocol-Version", m_protocol_version});
    return request;
}

asio::awaitable<Result<HttpMcpSession::Answer>> HttpMcpSession::post_request(std::uint64_t id, std::string method,
                                                                             nlohmann::json params) {
    nlohmann::json body = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    // open() gives the head first and the body in chunks, so a response in an event stream can be
    // returned while the stream is still running; send() in notify() takes the answer whole.
    auto opening = m_client.client->open(message("POST", body.dump()));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
    auto stream = std::move(*opened);
    Answer answer{stream.head(), nullptr};
    if (answer.head.status < 200 || answer.head.status > 299) {
        auto text = co_await body_start(stream, kErrorBodyBytes);
        co_return status_error(answer.head, text);
    }
    auto const kind = content_kind(answer.head);
    if (kind == ContentKind::Other) {
        co_return fail(ErrorKind::InvalidInput, fmt::format("unexpected content type '{}' in the reply to '{}'",
                                                            answer.head.header("content-type").value_or(""), method));
    }
    HttpReplyReader reader(kind == ContentKind::Json ? HttpReplyKind::Json : HttpReplyKind::EventStream, id, method);
    for (;;) {
        auto chunk = co_await stream.next_chunk();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) break;
        // Nothing means keep reading. A value is either the reader's error or the response;
        // returning then leaves the rest of the stream unread.
        if (auto response = reader.feed(**chunk)) {
            if (!*response) co_return std::unexpected(std::move(*response).error());
            answer.response = std::move(**response);
            co_return answer;
        }
    }
    auto response = reader.finish();
    if (!response) co_return std::unexpected(std::move(response).error());
    answer.response = std::move(*response);
    co_return answer;
}

asio::awaitable<Result<HttpMcpSession::Answer>> HttpMcpSession::bounded_request(std::uint64_t id, std::string method,
                                                                                nlohmann::json params) {
    auto [ender, ended] = make_channel<bool>(1);
    {
        // The test of m_ended and the registration share one lock. end_calls() therefore either
        // finds this sender in m_calls or has already set m_ended; with two locks a call could
        // slip between and run on until its limit.
        std::lock_guard lock(m_calls_mutex);
        if (m_ended) co_return fail(ErrorKind::Cancelled, *m_ended);
        m_calls.emplace(id, std::move(ender));
    }
    // Shared with the coroutine, so the storage lasts until the later of the two lets go.
    auto out = std::make_shared<std::optional<Result<Answer>>>();
    auto receiver = std::make_shared<Receiver<bool>>(std::move(ended));
    auto racing = with_timeout(
        exchange_or_end(keep_outcome(post_request(id, method, std::move(params)), out), receiver), m_limit);
    auto raced = co_await std::move(racing);
    std::optional<std::string> ended_text;
    {
        std::lock_guard lock(m_calls_mutex);
        // Removed however the race went. After end_calls() has swapped the map out, this erases
        // nothing.
        m_calls.erase(id);
        ended_text = m_ended;
    }
    if (!raced) {
        if (raced.error().kind == ErrorKind::Timeout) co_return timed_out(method, m_server_name, m_limit);
        co_return std::unexpected(raced.error());
    }
    // An exchange cut short by the end fails with the end's text, not the transfer's.
    if (*out && (**out || !ended_text)) co_return std::move(**out);
    // Reached when no outcome was stored, or when a failure was stored and the session has ended.
    // A success that arrived just as the calls were ended is still returned above.
    if (ended_text) co_return fail(ErrorKind::Cancelled, *ended_text);
    co_return detail::cancelled_error();
}

void HttpMcpSession::end_calls(std::string message) {
    std::map<std::uint64_t, Sender<bool>> calls;
    {
        std::lock_guard lock(m_calls_mutex);
        if (!m_ended) m_ended = std::move(message);
        // Taken out under the lock but closed after it, because the woken calls lock m_calls_mutex
        // themselves in bounded_request(). A second call finds an empty map.
        calls.swap(m_calls);
    }
    for (auto const& [id, ender] : calls)
        ender.close();
}

// The message has no id, so no JSON-RPC reply is awaited and the HTTP status alone decides. It is
// not registered in m_calls, so end_calls() does not cut it short.
asio::awaitable<Result<void>> HttpMcpSession::notify(std::string method) {
    nlohmann::json body = {{"jsonrpc", "2.0"}, {"method", method}};
    auto sending = m_client.client->send(message("POST", body.dump()));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(sent.error());
    if (sent->status < 200 || sent->status > 299) {
        co_return status_error(*sent, std::string_view(sent->body).substr(0, kErrorBodyBytes));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<HttpMcpSession>>> HttpMcpSession::open(asio::any_io_executor executor,
                                                                              HttpSessionClient client, std::string url,
                                                                              std::string server_name,
                                                                              std::chrono::milliseconds limit) {
    std::shared_ptr<HttpMcpSession> session(
        new HttpMcpSession(std::move(executor), std::move(client), std::move(url), std::move(server_name), limit));
    nlohmann::json params = {{"protocolVersion", kHttpProtocolVersion},
                             {"capabilities", nlohmann::json::object()},
                             {"clientInfo", {{"name", "tavro-desktop"}, {"version", "0.1.0"}}}};
    auto const id = session->m_next_id.fetch_add(1);
    auto posting = session->bounded_request(id, "initialize", std::move(params));
    auto posted = co_await std::move(posting);
    if (!posted) co_return std::unexpected(posted.error());
    // From here on the server holds a session, so dropping ours on a later failure ends it.
    if (auto const header = posted->head.header("mcp-session-id"); header && !header->empty()) {
        session->m_session_id = std::string(*header);
    }
    auto result = result_of(std::move(posted->response));
    if (!result) co_return std::unexpected(result.error());
    if (!result->is_object()) co_return fail(ErrorKind::InvalidInput, "the initialize result is not an object");
    if (auto const version = result->find("protocolVersion"); version != result->end() && version->is_string()) {
        // The server's choice, which may differ from what we asked for, goes with later messages;
        // when it is missing or no string, the header is left out.
        session->m_protocol_version = version->get<std::string>();
    }
    *session->m_description = std::move(*result);
    // Has its own full limit, so open() may take about twice limit in all.
    auto notifying = with_timeout(session->notify("notifications/initialized"), limit);
    auto notified = co_await std::move(notifying);
    if (!notified && notified.error().kind == ErrorKind::Timeout)
        co_return timed_out("notifications/initialized", session->m_server_name, limit);
    if (!notified) co_return std::unexpected(notified.error());
    co_return session;
}

asio::awaitable<Result<nlohmann::json>> HttpMcpSession::request(std::string method, nlohmann::json params) {
    // Taken atomically, so concurrent calls get distinct ids; the id both keys m_calls and picks
    // the response.
    auto const id = m_next_id.fetch_add(1);
    auto posting = bounded_request(id, std::move(method), std::move(params));
    auto posted = co_await std::move(posting);
    if (!posted) co_return std::unexpected(posted.error());
    co_return result_of(std::move(posted->response));
}

}  // namespace tavro::mcp
