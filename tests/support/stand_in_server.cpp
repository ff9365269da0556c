/*
 * An HTTP server on loopback for tests, with one thread running all its connections as coroutines.
 * For each request a session finds a handler, records the request, calls the handler and plays the
 * Reply it returns, be it whole, streamed, held back or no answer at all. Tests work from their
 * own threads: they set routes and read the records under Impl's mutex, and steer replies under
 * way through a ChunkFeed, a queue with its own lock and a wake callback. Handlers run on the
 * server's thread, so one that blocks stops every connection.
 */
#include "support/stand_in_server.hpp"
#include "core/ascii.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavro::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Bounds the waits offered to tests: when it passes they return false instead of hanging.
constexpr auto kWaitLimit = std::chrono::seconds(10);
constexpr std::uint64_t kBodyLimit = 64ULL * 1024 * 1024;

}  // namespace

// Nothing when the header is absent or has another scheme. "Bearer " is 7 characters long, so
// "Bearer abc" gives "abc".
std::optional<std::string> RecordedRequest::bearer() const {
    auto value = header("authorization");
    if (!value || !value->starts_with("Bearer ")) return std::nullopt;
    return value->substr(7);
}

// Header names compare without regard to case; of several with the same name the first one counts.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (auto const& [key, value] : headers) {
        if (ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
}

// These only queue steps. A test may fill the feed before the request arrives, and the session
// plays the steps in order once it gets there.
void ChunkFeed::send(std::string bytes) { push(Step{Step::Kind::Bytes, std::move(bytes), {}}); }
void ChunkFeed::pause(std::chrono::milliseconds gap) { push(Step{Step::Kind::Pause, {}, gap}); }
void ChunkFeed::end() { push(Step{Step::Kind::End, {}, {}}); }
void ChunkFeed::abort() { push(Step{Step::Kind::Abort, {}, {}}); }

// The step is in the queue before the callback runs, so the woken session finds it. The callback
// is copied under the lock but called outside it, so it never runs with the feed's mutex held.
void ChunkFeed::push(Step step) {
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        m_steps.push_back(std::move(step));
        wake = m_wake;
    }
    if (wake) wake();
}

std::optional<ChunkFeed::Step> ChunkFeed::take() {
    std::lock_guard lock(m_mutex);
    if (m_steps.empty()) return std::nullopt;
    auto step = std::move(m_steps.front());
    m_steps.pop_front();
    return step;
}

// There is room for one callback, so a feed serves one session at a time; an empty function
// unhooks it.
void ChunkFeed::set_wake(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

Reply Reply::text(int status, std::string body, HeaderPairs headers) {
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    return Reply{Kind::Whole, status, std::move(headers), std::move(body), nullptr};
}

Reply Reply::json(int status, std::string body, HeaderPairs headers) {
    headers.emplace_back("Content-Type", "application/json");
    return Reply{Kind::Whole, status, std::move(headers), std::move(body), nullptr};
}

// Adds no Content-Type, unlike text() and json(): the caller passes the one the stream needs.
Reply Reply::stream(std::shared_ptr<ChunkFeed> feed, int status, HeaderPairs headers) {
    return Reply{Kind::Stream, status, std::move(headers), {}, std::move(feed)};
}

// The flag is never cleared, so a wait that begins after the session got here returns at once.
void ChunkFeed::mark_waiting() {
    {
        std::lock_guard lock(m_mutex);
        m_waiting = true;
    }
    m_waiting_changed.notify_all();
}

bool ChunkFeed::wait_until_waiting() const {
    std::unique_lock lock(m_mutex);
    return m_waiting_changed.wait_for(lock, kWaitLimit, [&] { return m_waiting; });
}

// Keeps the status, headers and body of `whole` to be sent after the release, and uses the `feed`
// field to carry the gate.
Reply Reply::held(Reply whole, std::shared_ptr<ReplyGate> gate) {
    whole.kind = Kind::Held;
    whole.feed = std::move(gate);
    return whole;
}

// The status of 0 is not sent: for both kinds the session ends before it builds a response.
Reply Reply::hold() { return Reply{Kind::Hold, 0, {}, {}, nullptr}; }
Reply Reply::close() { return Reply{Kind::Close, 0, {}, {}, nullptr}; }

// With `prefix` set, the route takes any path that starts with `path`; the method "*" stands for
// all methods.
struct Route {
    std::string method;
    std::string path;
    bool prefix = false;
    Handler handler;
};

struct StandInServer::Impl {
    // Declared first so it goes last: its destruction ends the sessions, which use the members below.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // Guards the routes, the requests and the disconnect count, which the server's thread shares
    // with the tests. `changed` is signalled when one of the latter two grows.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Route> routes;
    std::vector<RecordedRequest> requests;
    std::size_t disconnects = 0;

    // An exact route wins over any prefix, whatever the order they were added in; among prefixes
    // the longest wins, so "/a/b/c" goes to "/a/b" and not to "/a". The handler is returned as a
    // copy, so it runs without the lock and may itself call on().
    Handler find_handler(std::string const& method, std::string const& path) {
        std::lock_guard lock(mutex);
        Route const* best = nullptr;
        for (auto const& route : routes) {
            if (route.method != "*" && route.method != method) continue;
            if (!route.prefix && route.path == path) return route.handler;
            if (route.prefix && path.starts_with(route.path) && (!best || route.path.size() > best->path.size())) {
                best = &route;
            }
        }
        if (best) return best->handler;
        // Naming the request in the 404 shows a test which route it forgot.
        return [](RecordedRequest const& request) {
            return Reply::text(404, fmt::format("no stand-in route for {} {}", request.method, request.path));
        };
    }

    void record(RecordedRequest request) {
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
        }
        changed.notify_all();
    }

    void count_disconnect() {
        {
            std::lock_guard lock(mutex);
            ++disconnects;
        }
        changed.notify_all();
    }

    // Each connection gets a coroutine of its own, so one that is held or streaming does not keep
    // others from being accepted. An error from the acceptor ends the loop.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }

    // True when the client closed its side (a readable socket while we are the ones to speak).
    static asio::awaitable<void> peer_gone(tcp::socket& socket) {
        // Only waits and reads nothing. Incoming bytes end the wait just like a close, so a client
        // must not send its next request while a reply is still pending.
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    }

    enum class After { KeepOpen, Close };

    asio::awaitable<After> play_feed(tcp::socket& socket, ChunkFeed& feed) {
        // A timer that never expires by itself, used as a signal: cancelling it ends the wait.
        auto bell = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        auto executor = io.get_executor();
        // push() runs on the test's thread while the timer belongs to the server's, so the cancel
        // is posted there. The weak pointer makes a ring that comes after the session has ended do
        // nothing.
        feed.set_wake([weak = std::weak_ptr(bell), executor] {
            asio::post(executor, [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            });
        });
        // Unhooks the feed however the session ends, also when the io_context drops it mid-wait.
        struct Unhook {
            ChunkFeed& feed;
            ~Unhook() { feed.set_wake(nullptr); }
        } unhook{feed};

        for (;;) {
            auto step = feed.take();
            if (!step) {
                // Whichever finishes first ends the wait and cancels the other; index 1 means the
                // client went away. After a ring the loop looks at the queue again.
                auto woke = co_await (bell->async_wait(asio::as_tuple(asio::use_awaitable)) || peer_gone(socket));
                if (woke.index() == 1) {
                    count_disconnect();
                    co_return After::Close;
                }
                continue;
            }
            switch (step->kind) {
                case ChunkFeed::Step::Kind::Bytes: {
                    // Each Bytes step goes out as one HTTP chunk, so the test decides where the
                    // chunks are split.
                    auto [error, written] = co_await asio::async_write(
                        socket, http::make_chunk(asio::buffer(step->bytes)), asio::as_tuple(asio::use_awaitable));
                    if (error) {
                        count_disconnect();
                        co_return After::Close;
                    }
                    break;
                }
                case ChunkFeed::Step::Kind::Pause: {
                    // The client is not watched during a pause; its leaving is noticed at a later
                    // wait or write.
                    asio::steady_timer gap(io, step->pause);
                    co_await gap.async_wait(asio::as_tuple(asio::use_awaitable));
                    break;
                }
                case ChunkFeed::Step::Kind::End: {
                    // The last chunk completes the body, which is what allows the connection to
                    // take another request.
                    auto [error, written] = co_await asio::async_write(socket, http::make_chunk_last(),
                                                                       asio::as_tuple(asio::use_awaitable));
                    co_return error ? After::Close : After::KeepOpen;
                }
                // Leaves without the last chunk, so the client sees a body cut short. The server
                // ended this one, so it does not count as a disconnect.
                case ChunkFeed::Step::Kind::Abort:
                    co_return After::Close;
            }
        }
    }

    // Until the test releases the gate (its feed's end), or the client goes away.
    asio::awaitable<After> wait_for_release(tcp::socket& socket, ChunkFeed& gate) {
        auto bell = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        auto executor = io.get_executor();
        gate.set_wake([weak = std::weak_ptr(bell), executor] {
            asio::post(executor, [weak] {
                if (auto timer = weak.lock()) timer->cancel();
            });
        });
        struct Unhook {
            ChunkFeed& gate;
            ~Unhook() { gate.set_wake(nullptr); }
        } unhook{gate};
        // Comes after the callback is set, so a test that has seen wait_until_waiting() succeed
        // can release the gate and wake this session.
        gate.mark_waiting();
        for (;;) {
            // The queue is looked at before the first wait, so a gate released ahead of the
            // request lets it through at once.
            if (auto step = gate.take(); step && step->kind == ChunkFeed::Step::Kind::End) co_return After::KeepOpen;
            auto woke = co_await (bell->async_wait(asio::as_tuple(asio::use_awaitable)) || peer_gone(socket));
            if (woke.index() == 1) {
                count_disconnect();
                co_return After::Close;
            }
        }
    }

    // Serves the requests of one connection in turn, until an error, a reply that closes, or a
    // client that does not want keep-alive.
    asio::awaitable<void> session(tcp::socket socket) {
        // Lives outside the loop because a read may already take in bytes of the next request.
        beast::flat_buffer buffer;
        for (;;) {
            // Beast's 1 MiB default is below a long speech-to-text upload.
            http::request_parser<http::string_body> parser;
            // Beast's parser handles a single message, so a new one is made, and given its limit,
            // for each request.
            parser.body_limit(kBodyLimit);
            auto [read_error, read] =
                co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (read_error) break;
            http::request<http::string_body> request = parser.release();

            RecordedRequest recorded;
            recorded.method = std::string(request.method_string());
            recorded.target = std::string(request.target());
            // Routes match without the query: "/skills?limit=2" becomes "/skills". With no '?',
            // find() gives npos and the whole target is kept.
            recorded.path = recorded.target.substr(0, recorded.target.find('?'));
            for (auto const& field : request) {
                recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            recorded.body = request.body();
            auto handler = find_handler(recorded.method, recorded.path);
            // Recorded before the handler runs, so a wait_for_requests() that succeeds does not
            // mean that the reply has been sent.
            record(recorded);
            Reply reply = handler(recorded);

            if (reply.kind == Reply::Kind::Close) break;
            if (reply.kind == Reply::Kind::Hold) {
                // Says nothing until the client gives up, which then counts as a disconnect.
                co_await peer_gone(socket);
                count_disconnect();
                break;
            }
            if (reply.kind == Reply::Kind::Held) {
                // Once released, a held reply goes on to the code for whole replies below.
                if (co_await wait_for_release(socket, *reply.feed) == After::Close) break;
            }
            if (reply.kind == Reply::Kind::Stream) {
                // Only the header is written through Beast; play_feed() then writes the chunks
                // itself, so the response has an empty body type and is marked as chunked.
                http::response<http::empty_body> head;
                head.version(request.version());
                head.result(static_cast<unsigned>(reply.status));
                for (auto const& [name, value] : reply.headers)
                    head.insert(name, value);
                head.chunked(true);
                head.keep_alive(request.keep_alive());
                http::response_serializer<http::empty_body> serializer(head);
                auto [error, written] =
                    co_await http::async_write_header(socket, serializer, asio::as_tuple(asio::use_awaitable));
                // A stream without a feed sends its header and then closes the connection.
                if (error || !reply.feed) break;
                if (co_await play_feed(socket, *reply.feed) == After::Close || !request.keep_alive()) break;
                continue;
            }

            http::response<http::string_body> response;
            response.version(request.version());
            response.result(static_cast<unsigned>(reply.status));
            for (auto const& [name, value] : reply.headers)
                response.insert(name, value);
            response.keep_alive(request.keep_alive());
            response.body() = std::move(reply.body);
            response.prepare_payload();
            // A HEAD answer tells the length the body would have but must not carry it, so the
            // length is set again after the body is cleared.
            if (request.method() == http::verb::head) {
                auto length = response.body().size();
                response.body().clear();
                response.content_length(length);
            }
            auto [error, written] = co_await http::async_write(socket, response, asio::as_tuple(asio::use_awaitable));
            if (error || !request.keep_alive()) break;
        }
        // The client may have closed already, so errors from shutting down do not matter.
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // `done` is called with the mutex held, so it reads the fields directly and must not lock
    // again.
    bool wait_until(std::function<bool()> const& done) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWaitLimit, done);
    }
};

StandInServer::StandInServer() : m_impl(std::make_unique<Impl>()) {}

std::unique_ptr<StandInServer> StandInServer::start() {
    std::unique_ptr<StandInServer> server(new StandInServer());
    auto& impl = *server->m_impl;
    try {
        // Port 0 lets the system pick a free one, so servers running side by side do not clash;
        // the real number is read back once bound.
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        impl.acceptor.open(endpoint.protocol());
        impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl.acceptor.bind(endpoint);
        impl.acceptor.listen();
        impl.port = impl.acceptor.local_endpoint().port();
    } catch (std::exception const& error) {
        std::fprintf(stderr, "stand-in server could not listen on 127.0.0.1: %s\n", error.what());
        std::abort();
    }
    // Spawned before the thread starts, because run() returns at once when the io_context has no
    // work. The thread's reference to `impl` stays good since the object lives on the heap and the
    // destructor joins the thread.
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
    return server;
}

StandInServer::~StandInServer() {
    // stop() makes run() return even while sessions are held open; the join must follow before
    // Impl and its members are destroyed.
    m_impl->io.stop();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::uint16_t StandInServer::port() const { return m_impl->port; }
std::string StandInServer::origin() const { return fmt::format("http://127.0.0.1:{}", m_impl->port); }
std::string StandInServer::url(std::string_view path) const { return origin() + std::string(path); }

void StandInServer::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    // Setting a route again replaces it, so a test can change an answer midway. The strings are
    // moved only after this comparison has used them.
    std::erase_if(m_impl->routes, [&](Route const& r) { return !r.prefix && r.method == method && r.path == path; });
    m_impl->routes.push_back(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void StandInServer::on(std::string method, std::string path, Reply reply) {
    // Each request gets a copy of the reply, but copies of a streamed or held one share the same
    // feed, whose steps are used up by the first session to take them.
    on(std::move(method), std::move(path), [reply = std::move(reply)](RecordedRequest const&) { return reply; });
}

void StandInServer::on_prefix(std::string method, std::string prefix, Handler handler) {
    std::lock_guard lock(m_impl->mutex);
    // Replaces only another prefix route; an exact one for the same path stays and goes on
    // winning.
    std::erase_if(m_impl->routes, [&](Route const& r) { return r.prefix && r.method == method && r.path == prefix; });
    m_impl->routes.push_back(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

std::vector<RecordedRequest> StandInServer::requests() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->requests;
}

std::size_t StandInServer::disconnects() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->disconnects;
}

// Counts from the server's start, not from this call: after waiting for 1, the next request is
// awaited with 2.
bool StandInServer::wait_for_requests(std::size_t count) const {
    return m_impl->wait_until([&] { return m_impl->requests.size() >= count; });
}

bool StandInServer::wait_for_disconnects(std::size_t count) const {
    return m_impl->wait_until([&] { return m_impl->disconnects >= count; });
}

// Binds to a port the system picks and closes it again, which leaves a number that was free a
// moment ago for tests that need a refused connection. Nothing reserves it afterwards.
std::uint16_t closed_loopback_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace tavro::support
