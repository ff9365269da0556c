/*
 * Carries JSON-RPC requests to the local agent runtime over a WebSocket. Connecting resolves the
 * address, opens the TCP connection, performs the handshake, and then sends the token and waits
 * for its reply before the socket is handed out. A request writes one text frame and reads frames
 * until reply_outcome recognises the reply or a failure. Socket errors are returned as Result
 * values or frame kinds instead of thrown. The read buffer belongs to the socket, so reads must
 * not overlap, and neither may writes.
 */
#include "agents/runtime_socket.hpp"

#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "agents/runtime_launch.hpp"

namespace tavro::agents {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Keeps the Beast types out of the header. It lives on the heap, so moving a RuntimeSocket moves
// only a pointer, and the stream and buffer keep their address.
struct RuntimeSocket::Impl {
    explicit Impl(asio::any_io_executor executor) : stream(std::move(executor)) {}
    websocket::stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
};

namespace {

struct RuntimeSocketUrl {
    std::string host;
    std::string port;
    std::string target;
};

Result<RuntimeSocketUrl> parse_runtime_socket_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return fail(ErrorKind::InvalidInput, fmt::format("not a ws:// URL: {}", url));
    url.remove_prefix(scheme.size());
    auto const slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    auto const colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == authority.size())
        return fail(ErrorKind::InvalidInput, fmt::format("no port in {}", url));
    return RuntimeSocketUrl{.host = std::string(authority.substr(0, colon)),
                            .port = std::string(authority.substr(colon + 1)),
                            .target = std::move(target)};
}

std::string socket_failure_text(beast::error_code const& error) { return error.message(); }

// For frames without a value only, since value is left null; frames of kind Value come from
// read_text_frame.
IncomingFrame incoming_frame(IncomingFrame::Kind kind, std::string error = {}) {
    return IncomingFrame{.kind = kind, .value = nullptr, .error = std::move(error)};
}

// An aborted operation is kept apart from network trouble, so that a caller can tell its own
// cancellation from a broken connection.
ErrorKind socket_failure_kind(beast::error_code const& error) {
    return error == asio::error::operation_aborted ? ErrorKind::Cancelled : ErrorKind::Network;
}

}  // namespace

RuntimeSocket::RuntimeSocket(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// delete it, and the header only declares that type. A moved-from socket holds no Impl and must
// not be read or written.
RuntimeSocket::RuntimeSocket(RuntimeSocket&&) noexcept = default;
RuntimeSocket& RuntimeSocket::operator=(RuntimeSocket&&) noexcept = default;
RuntimeSocket::~RuntimeSocket() = default;

asio::awaitable<Result<RuntimeSocket>> RuntimeSocket::open(std::string ws_url) {
    auto url = parse_runtime_socket_url(ws_url);
    if (!url) co_return std::unexpected(std::move(url).error());
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(executor);
    auto resolving = resolver.async_resolve(url->host, url->port, asio::as_tuple(asio::use_awaitable));
    auto resolved = co_await std::move(resolving);
    if (auto const& error = std::get<0>(resolved)) co_return fail(ErrorKind::Network, socket_failure_text(error));
    auto impl = std::make_unique<Impl>(executor);
    // Tries the resolved addresses in turn until one accepts the connection.
    auto connecting =
        beast::get_lowest_layer(impl->stream).async_connect(std::get<1>(resolved), asio::as_tuple(asio::use_awaitable));
    auto connected = co_await std::move(connecting);
    if (auto const& error = std::get<0>(connected)) co_return fail(ErrorKind::Network, socket_failure_text(error));
    // Set before the handshake so that the handshake is bounded too. The suggested client settings
    // have no idle limit, so a later read can wait for as long as the runtime is silent.
    impl->stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // The Host header has to name the port as well, because it is not the default one for the
    // scheme.
    auto const host_header = fmt::format("{}:{}", url->host, url->port);
    auto handshaking = impl->stream.async_handshake(host_header, url->target, asio::as_tuple(asio::use_awaitable));
    auto handshake = co_await std::move(handshaking);
    if (auto const& error = std::get<0>(handshake)) co_return fail(ErrorKind::Network, socket_failure_text(error));
    // Makes outgoing messages text frames; the limit on the next line applies to incoming
    // messages.
    impl->stream.text(true);
    impl->stream.read_message_max(kMaxRuntimeFrameBytes);
    co_return RuntimeSocket(std::move(impl));
}

// The text is taken by value because the write buffer only points at it; the coroutine keeps it
// alive until the write has finished.
asio::awaitable<Result<void>> RuntimeSocket::send_text(std::string text) {
    auto writing = m_impl->stream.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    auto written = co_await std::move(writing);
    if (auto const& error = std::get<0>(written))
        co_return fail(socket_failure_kind(error), socket_failure_text(error));
    co_return Result<void>{};
}

asio::awaitable<IncomingFrame> RuntimeSocket::read() {
    while (true) {
        // A read appends to the buffer, so without this the bytes of the previous message would
        // stand in front of the new one.
        m_impl->buffer.clear();
        auto reading = m_impl->stream.async_read(m_impl->buffer, asio::as_tuple(asio::use_awaitable));
        auto read = co_await std::move(reading);
        if (auto const& error = std::get<0>(read)) {
            // Only a proper WebSocket close becomes Ended. A connection that drops without a close
            // frame arrives as ReadError with the client's text.
            if (error == websocket::error::closed) co_return incoming_frame(IncomingFrame::Kind::Ended);
            if (error == asio::error::operation_aborted) co_return incoming_frame(IncomingFrame::Kind::Cancelled);
            co_return incoming_frame(IncomingFrame::Kind::ReadError, socket_failure_text(error));
        }
        // Binary messages are dropped and the wait goes on. Pings and pongs do not get this far,
        // since Beast handles them inside the read.
        if (!m_impl->stream.got_text()) continue;
        // The flat buffer holds the message in one block, so a view covers it without a copy. The
        // view is valid only until the buffer is cleared or read into again.
        auto const data = m_impl->buffer.cdata();
        std::string_view text(static_cast<char const*>(data.data()), data.size());
        co_return read_text_frame(text);
    }
}

// A failure to open gets a prefix here, while an authentication error is passed on with its own
// text. In that case the opened socket is dropped with this coroutine.
asio::awaitable<Result<RuntimeSocket>> connect_provider_socket(ProviderRuntimeConfig config) {
    auto opening = RuntimeSocket::open(config.ws_base_url);
    auto opened = co_await std::move(opening);
    if (!opened) {
        co_return fail(ErrorKind::Network,
                       fmt::format("Failed to connect to provider runtime: {}", opened.error().message));
    }
    auto authenticating = authenticate_provider_socket(*opened, config.token);
    auto authenticated = co_await std::move(authenticating);
    if (!authenticated) co_return std::unexpected(std::move(authenticated).error());
    co_return std::move(*opened);
}

// Both references are used across suspensions, so app and state must outlive the awaited
// operation.
asio::awaitable<Result<RuntimeSocket>> connect_authenticated_provider_socket(AppHandle& app,
                                                                             ProviderRuntimeState& state) {
    auto starting = state.ensure_started(app);
    auto config = co_await std::move(starting);
    if (!config) co_return std::unexpected(std::move(config).error());
    auto connecting = connect_provider_socket(std::move(*config));
    auto connected = co_await std::move(connecting);
    co_return connected;
}

asio::awaitable<Result<void>> authenticate_provider_socket(RuntimeSocket& socket, std::string token) {
    // The double braces matter: a list of name and value pairs becomes an object, while {"token",
    // value} alone would become an array of two strings.
    nlohmann::json frame{
        {"jsonrpc", "2.0"}, {"id", kAuthRequestId}, {"method", "auth"}, {"params", {{"token", std::move(token)}}}};
    auto sending = socket.send_text(frame.dump());
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return fail(sent.error().kind,
                       fmt::format("Failed to authenticate provider runtime socket: {}", sent.error().message));
    }
    auto waiting = wait_for_response(socket, kAuthRequestId);
    auto reply = co_await std::move(waiting);
    // Only failure matters here: a reply with this id that reply_outcome does not turn into an
    // error counts as accepted, and its result is not looked at.
    if (!reply) co_return std::unexpected(std::move(reply).error());
    co_return Result<void>{};
}

asio::awaitable<Result<nlohmann::json>> provider_request(RuntimeSocket& socket, std::int64_t id, std::string method,
                                                         nlohmann::json params) {
    // The method is copied, not moved, because the error text below still needs it. Strings in
    // params must be valid UTF-8, since dump throws on others.
    nlohmann::json frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    auto sending = socket.send_text(frame.dump());
    auto sent = co_await std::move(sending);
    if (!sent) {
        co_return fail(sent.error().kind,
                       fmt::format("Failed to send provider runtime request {}: {}", method, sent.error().message));
    }
    auto waiting = wait_for_response(socket, id);
    auto reply = co_await std::move(waiting);
    if (!reply) co_return std::unexpected(std::move(reply).error());
    auto const result = reply->find("result");
    // A reply {"id":5,"result":{"a":1}} yields {"a":1}. An absent result and an explicit null look
    // the same to the caller.
    co_return result == reply->end() ? nlohmann::json() : *result;
}

// Frames that do not settle the wait are discarded, so a notification that arrives meanwhile is
// not seen by a later read. A frame that is not valid JSON ends the wait with an error instead of
// being skipped.
asio::awaitable<Result<nlohmann::json>> wait_for_response(RuntimeSocket& socket, std::int64_t id) {
    while (true) {
        auto reading = socket.read();
        auto frame = co_await std::move(reading);
        if (auto outcome = reply_outcome(frame, id, "Provider runtime socket closed before response."))
            co_return std::move(*outcome);
    }
}

}  // namespace tavro::agents
