/*
 * Runs an accept loop on one background thread and gives a connection that is not stalled its own
 * coroutine, which answers the handshake and then stores incoming text messages. The test's calls
 * cross over in two ways: the stall setting, the counts and the recorded strings sit behind one
 * mutex, while sends are posted to the background thread, where the connections and their queues
 * are used. A condition variable wakes a waiting test after a recorded handshake or text. Sends
 * need a finished handshake, so a test waits for that first.
 */
#include "support/websocket_stand_in.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tavro::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct Outgoing {
    enum class Kind { Text, Binary, Ping, Close } kind;
    std::string bytes;
    std::uint16_t code = 0;
};

// Held by shared_ptr because the serve coroutine, a running drain and Impl::latest can all need
// it, and any of them may let go first.
struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    websocket::stream<beast::tcp_stream> stream;
    std::deque<Outgoing> queue;
    bool writing = false;
    bool open = true;
};

}  // namespace

struct WebSocketStandIn::Impl {
    // Declared first, so it is destroyed after the acceptor and the sockets that are built on it.
    asio::io_context context{1};
    tcp::acceptor acceptor{context};
    std::thread thread;

    // Guards stall, handshakes, targets and received, which the test's thread and the context's
    // thread both use.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stall = false;
    int handshakes = 0;
    std::vector<std::string> targets;
    std::vector<std::string> received;
    std::shared_ptr<Connection> latest;  // on the context's thread only
    // Keeps the sockets open: dropping one would close it, and the client would see a lost
    // connection instead of silence.
    std::vector<tcp::socket> stalled;    // on the context's thread only

    asio::awaitable<void> accept_loop() {
        while (true) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            bool stalling = false;
            {
                // Read anew for each accepted connection, so a change made by the test counts from
                // the next accept and leaves running connections alone.
                std::lock_guard lock(mutex);
                stalling = stall;
            }
            if (stalling) {
                stalled.push_back(std::move(socket));
                continue;
            }
            asio::co_spawn(context, serve(std::make_shared<Connection>(std::move(socket))), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The HTTP request is read here, below the WebSocket layer, so that its target can be
        // recorded; async_accept then answers that same request.
        auto [read_error, read_size] = co_await http::async_read(beast::get_lowest_layer(connection->stream), buffer,
                                                                 request, asio::as_tuple(asio::use_awaitable));
        if (read_error) co_return;
        auto [accept_error] = co_await connection->stream.async_accept(request, asio::as_tuple(asio::use_awaitable));
        if (accept_error) co_return;
        // Set before the count goes up, so a test that wakes from wait_for_handshakes can send at
        // once and reach this connection.
        latest = connection;
        {
            std::lock_guard lock(mutex);
            ++handshakes;
            // The target as the client sent it, query included: a request for /ws?key=1 is stored
            // as "/ws?key=1".
            targets.emplace_back(request.target());
        }
        changed.notify_all();
        buffer.clear();
        while (true) {
            // async_read appends to the buffer: without the clear, "a" followed by "b" would be
            // recorded as "a" and "ab".
            buffer.clear();
            // Completes once per whole message, however many frames it came in. Beast also handles
            // pings and close frames inside this read, so it must stay pending even when a test
            // expects no text.
            auto [error, size] = co_await connection->stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error) break;
            if (!connection->stream.got_text()) continue;
            {
                std::lock_guard lock(mutex);
                received.push_back(beast::buffers_to_string(buffer.cdata()));
            }
            changed.notify_all();
        }
        connection->open = false;
    }

    asio::awaitable<void> drain(std::shared_ptr<Connection> connection) {
        connection->writing = true;
        while (!connection->queue.empty() && connection->open) {
            // Moved into the coroutine's frame, because the bytes must stay alive until the write
            // completes and the queue may grow in the meantime.
            Outgoing next = std::move(connection->queue.front());
            connection->queue.pop_front();
            auto& stream = connection->stream;
            switch (next.kind) {
                case Outgoing::Kind::Text:
                case Outgoing::Kind::Binary: {
                    // The text flag stays on the stream from one message to the next, so it is set
                    // each time; otherwise a binary message after a text one would go out as text.
                    stream.text(next.kind == Outgoing::Kind::Text);
                    auto [error, size] =
                        co_await stream.async_write(asio::buffer(next.bytes), asio::as_tuple(asio::use_awaitable));
                    (void)error;
                    break;
                }
                case Outgoing::Kind::Ping: {
                    // A control frame carries at most 125 bytes, so the payload has to fit in
                    // that.
                    auto [error] = co_await stream.async_ping(websocket::ping_data(next.bytes.c_str()),
                                                              asio::as_tuple(asio::use_awaitable));
                    (void)error;
                    break;
                }
                case Outgoing::Kind::Close: {
                    // The two-byte code shares the 125 bytes of the control frame, which leaves
                    // 123 for the reason.
                    auto [error] = co_await stream.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(next.code), next.bytes),
                        asio::as_tuple(asio::use_awaitable));
                    (void)error;
                    break;
                }
            }
        }
        connection->writing = false;
    }

    // Posting keeps the queue on the context's thread, so it needs no lock, and sends made from
    // one thread keep their order. The connection is picked when the handler runs, not when the
    // test calls; before the first handshake the item is dropped.
    void enqueue(Outgoing outgoing) {
        asio::post(context, [this, outgoing = std::move(outgoing)]() mutable {
            if (!latest) return;
            latest->queue.push_back(std::move(outgoing));
            if (!latest->writing) asio::co_spawn(context, drain(latest), asio::detached);
        });
    }
};

WebSocketStandIn::WebSocketStandIn() : m_impl(std::make_unique<Impl>()) {}

// Port 0 lets the system pick a free port. Listening begins before the thread starts, so port() is
// valid and clients can connect as soon as this returns.
std::unique_ptr<WebSocketStandIn> WebSocketStandIn::start() {
    std::unique_ptr<WebSocketStandIn> server(new WebSocketStandIn());
    auto& impl = *server->m_impl;
    boost::system::error_code error;
    tcp::endpoint const endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol(), error);
    if (!error) impl.acceptor.bind(endpoint, error);
    if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        std::fprintf(stderr, "WebSocketStandIn: cannot listen: %s\n", error.message().c_str());
        std::abort();
    }
    asio::co_spawn(impl.context, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.context.run(); });
    return server;
}

WebSocketStandIn::~WebSocketStandIn() {
    // Makes run() return even though accepts and reads are still pending. The join must come
    // before Impl goes, since the thread uses its members.
    m_impl->context.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::uint16_t WebSocketStandIn::port() const { return m_impl->acceptor.local_endpoint().port(); }

void WebSocketStandIn::stall_handshakes(bool stall) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stall = stall;
}

void WebSocketStandIn::send_text(std::string text) { m_impl->enqueue({Outgoing::Kind::Text, std::move(text)}); }
void WebSocketStandIn::send_binary(std::string bytes) { m_impl->enqueue({Outgoing::Kind::Binary, std::move(bytes)}); }
void WebSocketStandIn::send_ping(std::string payload) { m_impl->enqueue({Outgoing::Kind::Ping, std::move(payload)}); }
void WebSocketStandIn::send_close(std::uint16_t code, std::string reason) {
    m_impl->enqueue({Outgoing::Kind::Close, std::move(reason), code});
}

int WebSocketStandIn::handshakes() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->handshakes;
}

std::vector<std::string> WebSocketStandIn::targets() const {
    // Returns a copy made under the lock, because the context's thread may append while the test
    // looks at the result.
    std::lock_guard lock(m_impl->mutex);
    return m_impl->targets;
}

std::vector<std::string> WebSocketStandIn::received() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

// Counts run from the start of the server: to wait for a second handshake after one has happened,
// ask for 2. A count already reached returns true without waiting.
bool WebSocketStandIn::wait_for_handshakes(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->handshakes >= count; });
}

bool WebSocketStandIn::wait_for_received(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->received.size() >= count; });
}

}  // namespace tavro::support
