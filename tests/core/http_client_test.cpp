#include "core/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/http_status.hpp"
#include "support/stand_in_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tavro::ErrorKind;
using tavro::Result;
using tavro::http::BodySource;
using tavro::http::Header;
using tavro::http::HttpClient;
using tavro::http::kBodySourceChunk;
using tavro::http::kDefaultMaxBodyBytes;
using tavro::http::Redirects;
using tavro::http::Request;
using tavro::http::Response;
using tavro::http::ResponseStream;
using tavro::http::Sensitive;
using tavro::support::ChunkFeed;
using tavro::support::RecordedRequest;
using tavro::support::Reply;
using tavro::support::StandInServer;
using testing::HasSubstr;
using testing::StartsWith;

// The client runs on the test thread's io_context; the stand-in serves from its own thread.
class HttpClientTest : public testing::Test {
protected:
    void SetUp() override {
        server = StandInServer::start();
        auto created = HttpClient::create(io.get_executor());
        ASSERT_TRUE(created) << created.error().message;
        client = std::move(*created);
    }

    void TearDown() override {
        client.reset();
        io.restart();
        io.run();  // lets the client's shut-down finish, so nothing outlives the test
    }

    // Runs `body` on the io_context until it finishes.
    void run(std::function<asio::awaitable<void>()> const& body) {
        bool done = false;
        asio::co_spawn(io, body(), [&](std::exception_ptr error) {
            done = true;
            if (error) std::rethrow_exception(error);
        });
        while (!done && io.run_one() > 0) {
        }
        io.restart();
        ASSERT_TRUE(done) << "the io_context ran out of work before the coroutine finished";
    }

    Result<Response> send(Request request) {
        Result<Response> result;
        run([&]() -> asio::awaitable<void> { result = co_await client->send(std::move(request)); });
        return result;
    }

    Request get(std::string_view path) {
        Request request;
        request.url = server->url(path);
        request.timeout_ms = 10'000;  // a broken client fails the test instead of hanging it
        return request;
    }

    asio::io_context io;
    std::unique_ptr<StandInServer> server;
    std::unique_ptr<HttpClient> client;
};

// Echoes what arrived, so a test sees both ends of one exchange.
Reply echo(RecordedRequest const& request) { return Reply::text(200, request.body, {{"X-Method", request.method}}); }

TEST_F(HttpClientTest, DeliversStatusBodyAndHeadersBothWays) {
    server->on("POST", "/things", [](RecordedRequest const&) {
        return Reply::json(201, R"({"id":7})", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Request-Id", "r-1"}});
    });
    auto request = get("/things?page=2");
    request.method = "POST";
    request.body = R"({"name":"x"})";
    request.headers = {
        {"Content-Type", "application/json"}, {"Authorization", "Bearer token-1", Sensitive::Yes}, {"X-Empty", ""}};

    auto response = send(request);

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->reason, "Created");
    EXPECT_EQ(response->body, R"({"id":7})");
    EXPECT_EQ(response->header("x-request-id"), "r-1");
    std::vector<std::string> cookies;
    for (auto const& header : response->headers) {
        if (header.name == "Set-Cookie") cookies.push_back(header.value);
    }
    EXPECT_THAT(cookies, testing::ElementsAre("a=1", "b=2"));

    auto recorded = server->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, "POST");
    EXPECT_EQ(recorded[0].target, "/things?page=2");
    EXPECT_EQ(recorded[0].body, R"({"name":"x"})");
    EXPECT_EQ(recorded[0].header("authorization"), "Bearer token-1");
    EXPECT_EQ(recorded[0].header("content-type"), "application/json");
    EXPECT_EQ(recorded[0].header("x-empty"), "");
}

// Past libcurl's threshold for "Expect: 100-continue".
std::string const kLargeBody(200'000, 'x');

struct MethodCase {
    std::string_view label, method, body;
};
class HttpMethodTest : public HttpClientTest, public testing::WithParamInterface<MethodCase> {};

// Each method must reach the server as itself, with exactly the body given and nothing libcurl adds
// on its own (a form Content-Type, "Expect: 100-continue").
TEST_P(HttpMethodTest, ArrivesWithExactlyTheGivenBody) {
    auto const& c = GetParam();
    server->on("*", "/echo", echo);
    auto request = get("/echo");
    request.method = std::string(c.method);
    request.body = std::string(c.body);

    auto response = send(request);

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : c.body);
    auto recorded = server->requests();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].method, c.method);
    EXPECT_EQ(recorded[0].body, c.body);
    EXPECT_EQ(recorded[0].header("content-type"), std::nullopt);
    EXPECT_EQ(recorded[0].header("expect"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Methods, HttpMethodTest,
                         testing::Values(MethodCase{"get", "GET", ""}, MethodCase{"head", "HEAD", ""},
                                         MethodCase{"post_empty", "POST", ""}, MethodCase{"post", "POST", "a=1"},
                                         MethodCase{"post_large", "POST", kLargeBody}, MethodCase{"put", "PUT", "{}"},
                                         MethodCase{"patch", "PATCH", "{\"a\":1}"}, MethodCase{"delete", "DELETE", ""},
                                         MethodCase{"delete_with_body", "DELETE", "[1]"},
                                         MethodCase{"options", "OPTIONS", ""}),
                         [](auto const& info) { return std::string(info.param.label); });

struct StatusCase {
    std::string_view label;
    int status;
    std::string_view reason;  // the phrase in Response::reason
    std::string_view text;    // status_text, as messages write it
};
class HttpStatusTest : public HttpClientTest, public testing::WithParamInterface<StatusCase> {};

// An error status is an answer for the caller to judge, and its phrase is ours whatever the server says.
TEST_P(HttpStatusTest, IsAnAnswerWithTheCanonicalPhrase) {
    auto const& c = GetParam();
    server->on("GET", "/status", Reply::text(c.status, "body"));

    auto response = send(get("/status"));

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->reason, c.reason);
    EXPECT_EQ(tavro::http::reason_phrase(c.status), c.reason);
    EXPECT_EQ(tavro::http::status_text(c.status), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpStatusTest,
    testing::Values(StatusCase{"ok", 200, "OK", "200 OK"}, StatusCase{"not_found", 404, "Not Found", "404 Not Found"},
                    StatusCase{"teapot", 418, "I'm a teapot", "418 I'm a teapot"},
                    StatusCase{"too_many", 429, "Too Many Requests", "429 Too Many Requests"},
                    StatusCase{"legal", 451, "Unavailable For Legal Reasons", "451 Unavailable For Legal Reasons"},
                    StatusCase{"bad_gateway", 502, "Bad Gateway", "502 Bad Gateway"},
                    StatusCase{"unknown", 599, "", "599 <unknown status code>"}),
    [](auto const& info) { return std::string(info.param.label); });

struct RedirectCase {
    std::string_view label;
    Redirects redirects;
    int status;
    std::string_view body;
    std::size_t requests;
};
class HttpRedirectTest : public HttpClientTest, public testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpRedirectTest, FollowsOnlyWhenAsked) {
    auto const& c = GetParam();
    server->on("GET", "/old", Reply::text(302, "moved", {{"Location", "/new"}}));
    server->on("GET", "/new", Reply::text(200, "landed"));
    auto request = get("/old");
    request.redirects = c.redirects;

    auto response = send(request);

    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_EQ(server->requests().size(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(Redirects, HttpRedirectTest,
                         testing::Values(RedirectCase{"not_followed", Redirects::DoNotFollow, 302, "moved", 1},
                                         RedirectCase{"followed", Redirects::Follow, 200, "landed", 2}),
                         [](auto const& info) { return std::string(info.param.label); });

enum class Target { Route, ClosedPort, TlsToPlainServer };
enum class Match { Exact, Prefix };

struct FailureCase {
    std::string_view label;
    Target target;
    std::function<Reply(std::shared_ptr<ChunkFeed> const&)> reply;
    std::optional<std::int64_t> timeout_ms, read_timeout_ms;
    ErrorKind kind;
    std::string_view message;  // "{}" is the request URL
    Match match = Match::Exact;
};
class HttpFailureTest : public HttpClientTest, public testing::WithParamInterface<FailureCase> {};

// Transport failures are errors, worded so retry rules can tell the causes apart.
TEST_P(HttpFailureTest, NamesItsCause) {
    auto const& c = GetParam();
    auto feed = std::make_shared<ChunkFeed>();
    if (c.reply) server->on("GET", "/fail", [&](RecordedRequest const&) { return c.reply(feed); });
    auto request = get("/fail");
    if (c.target == Target::ClosedPort) {
        request.url = fmt::format("http://127.0.0.1:{}/fail", tavro::support::closed_loopback_port());
    } else if (c.target == Target::TlsToPlainServer) {
        request.url = fmt::format("https://127.0.0.1:{}/fail", server->port());
    }
    if (c.timeout_ms) request.timeout_ms = c.timeout_ms;
    request.read_timeout_ms = c.read_timeout_ms;

    auto response = send(request);

    ASSERT_FALSE(response) << "status " << response->status;
    EXPECT_EQ(response.error().kind, c.kind);
    auto expected = fmt::format(fmt::runtime(c.message), request.url);
    if (c.match == Match::Exact) {
        EXPECT_EQ(response.error().message, expected);
    } else {
        EXPECT_THAT(response.error().message, StartsWith(expected));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HttpFailureTest,
    testing::Values(FailureCase{"refused",
                                Target::ClosedPort,
                                nullptr,
                                {},
                                {},
                                ErrorKind::Network,
                                "error sending request for url ({}): connection refused"},
                    FailureCase{"closed_before_answer",
                                Target::Route,
                                [](auto const&) { return Reply::close(); },
                                {},
                                {},
                                ErrorKind::Network,
                                "error sending request for url ({}): connection closed before message completed"},
                    FailureCase{"cut_mid_body",
                                Target::Route,
                                [](auto const& feed) {
                                    feed->send("part");
                                    feed->abort();
                                    return Reply::stream(feed);
                                },
                                {},
                                {},
                                ErrorKind::Network,
                                "error reading response body for url ({}): connection closed before message completed"},
                    FailureCase{"held_past_timeout",
                                Target::Route,
                                [](auto const&) { return Reply::hold(); },
                                150,
                                {},
                                ErrorKind::Timeout,
                                "error sending request for url ({}): operation timed out"},
                    FailureCase{"silent_past_read_timeout",
                                Target::Route,
                                [](auto const& feed) {
                                    feed->send("first");
                                    return Reply::stream(feed);
                                },
                                {},
                                150,
                                ErrorKind::Timeout,
                                "error reading response body for url ({}): operation timed out"},
                    // A read limit at or above the total one: the total limit ends the request,
                    // before or after its head, with the same words.
                    FailureCase{"held_past_both_limits", Target::Route, [](auto const&) { return Reply::hold(); }, 150,
                                150, ErrorKind::Timeout, "error sending request for url ({}): operation timed out"},
                    FailureCase{"silent_past_both_limits", Target::Route,
                                [](auto const& feed) {
                                    feed->send("first");
                                    return Reply::stream(feed);
                                },
                                300, 400, ErrorKind::Timeout,
                                "error reading response body for url ({}): operation timed out"},
                    FailureCase{"tls_to_plain_server",
                                Target::TlsToPlainServer,
                                [](auto const&) { return Reply::text(200, ""); },
                                {},
                                {},
                                ErrorKind::Network,
                                "error sending request for url ({}): tls handshake failed: ",
                                Match::Prefix}),
    [](auto const& info) { return std::string(info.param.label); });

struct InvalidCase {
    std::string_view label, method, url, header_value, message;
};
class HttpInvalidRequestTest : public HttpClientTest, public testing::WithParamInterface<InvalidCase> {};

TEST_P(HttpInvalidRequestTest, FailsWithoutSending) {
    auto const& c = GetParam();
    Request request;
    request.method = std::string(c.method);
    request.url = c.url.empty() ? server->url("/x") : std::string(c.url);
    request.headers = {{"X-Test", std::string(c.header_value)}};

    auto response = send(request);

    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidInput);
    EXPECT_THAT(response.error().message, StartsWith(c.message));
    EXPECT_TRUE(server->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Invalid, HttpInvalidRequestTest,
    testing::Values(InvalidCase{"method_with_space", "GE T", "", "v", "invalid HTTP method 'GE T'"},
                    InvalidCase{"header_injection", "GET", "", "v\r\nX-Evil: 1", "invalid header 'X-Test'"},
                    InvalidCase{"other_scheme", "GET", "ftp://127.0.0.1/x", "v", "invalid url (ftp://127.0.0.1/x)"},
                    InvalidCase{"credentials_hidden", "GET", "gopher://user:pw@127.0.0.1/x", "v",
                                "invalid url (gopher://127.0.0.1/x)"}),
    [](auto const& info) { return std::string(info.param.label); });

// The test hands over the next piece only after the client has shown the previous one, so a client
// that buffered the body, or held the head back until body bytes came, would never finish.
TEST_F(HttpClientTest, StreamsTheBodyPieceByPieceAsItArrives) {
    auto feed = std::make_shared<ChunkFeed>();
    server->on("GET", "/events", Reply::stream(feed));
    int status = 0;
    std::optional<std::string> content_type;
    std::vector<std::string> pieces;
    std::optional<tavro::Error> failure;

    run([&]() -> asio::awaitable<void> {
        auto opened = co_await client->open(get("/events"));
        if (!opened) {
            failure = opened.error();
            co_return;
        }
        status = opened->head().status;
        if (auto value = opened->head().header("content-type")) content_type = std::string(*value);
        feed->send("data: one\n\n");
        for (std::string_view next : {"data: two\n\n", ""}) {
            auto chunk = co_await opened->next_chunk();
            if (!chunk || !*chunk) {
                if (!chunk) failure = chunk.error();
                co_return;
            }
            pieces.push_back(**chunk);
            if (next.empty()) {
                feed->end();
            } else {
                feed->send(std::string(next));
            }
        }
        auto last = co_await opened->next_chunk();
        if (!last) failure = last.error();
        if (last && *last) pieces.push_back("unexpected: " + **last);
    });

    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(content_type, "text/event-stream");
    EXPECT_THAT(pieces, testing::ElementsAre("data: one\n\n", "data: two\n\n"));
}

struct AnnouncedBodyCase {
    std::string_view label;
    std::size_t size;
    friend void PrintTo(AnnouncedBodyCase const& c, std::ostream* out) { *out << c.label; }
};
class HttpAnnouncedBodyTest : public HttpClientTest, public testing::WithParamInterface<AnnouncedBodyCase> {};

// A body with a Content-Length is read into room made for it up front, and a fast one arrives in few
// large pieces: every byte must still come once, in order, with nothing of the room's own showing.
TEST_P(HttpAnnouncedBodyTest, ArrivesWholeAndInOrder) {
    std::string body(GetParam().size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    server->on("GET", "/announced", [&body](RecordedRequest const&) { return Reply::text(200, body); });
    std::string read;
    std::size_t empty_pieces = 0;
    std::optional<tavro::Error> failure;

    run([&]() -> asio::awaitable<void> {
        auto opened = co_await client->open(get("/announced"));
        if (!opened) {
            failure = opened.error();
            co_return;
        }
        for (;;) {
            auto chunk = co_await opened->next_chunk();
            if (!chunk) failure = chunk.error();
            if (!chunk || !*chunk) co_return;
            if ((*chunk)->empty()) ++empty_pieces;
            read.append(**chunk);
        }
    });

    ASSERT_FALSE(failure) << failure->message;
    EXPECT_EQ(empty_pieces, 0u);
    ASSERT_EQ(read.size(), body.size());
    EXPECT_TRUE(read == body) << "the bytes differ from the body sent";
}

INSTANTIATE_TEST_SUITE_P(Sizes, HttpAnnouncedBodyTest,
                         testing::Values(AnnouncedBodyCase{"Empty", 0}, AnnouncedBodyCase{"Small", 13},
                                         AnnouncedBodyCase{"AtTheRoomLimit", 4 * 1024 * 1024},
                                         AnnouncedBodyCase{"PastTheRoomLimit", 4 * 1024 * 1024 + 12'345},
                                         AnnouncedBodyCase{"SeveralRoomsLong", 9 * 1024 * 1024 + 7}),
                         [](auto const& info) { return std::string(info.param.label); });

// Answers one request with a Content-Length head, then sends the body's parts one at a time, each
// only once the reader has taken the one before: the pieces then reach the client one by one.
class PacedServer {
public:
    explicit PacedServer(std::vector<std::string> parts) : m_parts(std::move(parts)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 1);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~PacedServer() {
        {
            std::lock_guard lock(m_mutex);
            m_released = m_parts.size();
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/paced", m_port); }
    void release_next() {
        {
            std::lock_guard lock(m_mutex);
            ++m_released;
        }
        m_changed.notify_all();
    }

private:
    void serve() {
        int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = ::read(client, buffer, sizeof(buffer));
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::size_t total = 0;
        for (auto const& part : m_parts)
            total += part.size();
        write_all(client, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", total));
        for (std::size_t i = 0; i < m_parts.size(); ++i) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_released > i; });
            lock.unlock();
            write_all(client, m_parts[i]);
        }
        ::close(client);
    }
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    std::vector<std::string> m_parts;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_released = 0;
    std::thread m_thread;
};

struct PacedBodyCase {
    std::string_view label;
    std::vector<std::size_t> parts;
    friend void PrintTo(PacedBodyCase const& c, std::ostream* out) { *out << c.label; }
};
class HttpPacedBodyTest : public HttpClientTest, public testing::WithParamInterface<PacedBodyCase> {};

// The room made for what is still to come must hold nothing of its own and nothing of an earlier
// piece, and a piece already handed out must stay as it was while the next one is filled.
TEST_P(HttpPacedBodyTest, EachPieceIsExactlyItsPart) {
    std::vector<std::string> parts;
    std::size_t offset = 0;
    for (auto size : GetParam().parts) {
        std::string part(size, '\0');
        for (std::size_t i = 0; i < size; ++i, ++offset)
            part[i] = static_cast<char>('a' + (offset * 7 + offset / 4093) % 26);
        parts.push_back(std::move(part));
    }
    PacedServer paced(parts);
    std::deque<std::string> pieces;       // never moves what it holds
    std::vector<std::string_view> views;  // the pieces' own bytes, checked after all have arrived
    std::optional<tavro::Error> failure;

    run([&]() -> asio::awaitable<void> {
        Request request;
        request.url = paced.url();
        request.timeout_ms = 10'000;
        auto opened = co_await client->open(std::move(request));
        if (!opened) {
            failure = opened.error();
            co_return;
        }
        std::size_t released = 1;
        std::size_t due = parts.front().size();  // bytes sent so far
        std::size_t received = 0;
        paced.release_next();
        for (;;) {
            auto chunk = co_await opened->next_chunk();
            if (!chunk) failure = chunk.error();
            if (!chunk || !*chunk) co_return;
            received += (*chunk)->size();
            pieces.push_back(std::move(**chunk));
            views.emplace_back(pieces.back());
            // A part may come in more than one piece; the next is sent once this one is whole.
            if (received >= due && released < parts.size()) {
                due += parts[released++].size();
                paced.release_next();
            }
        }
    });

    ASSERT_FALSE(failure) << failure->message;
    std::string whole;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        EXPECT_FALSE(pieces[i].empty()) << "piece " << i;
        EXPECT_EQ(views[i].data(), pieces[i].data()) << "piece " << i << " moved";
        whole.append(pieces[i]);
    }
    std::string sent;
    for (auto const& part : parts)
        sent.append(part);
    ASSERT_EQ(whole.size(), sent.size());
    EXPECT_TRUE(whole == sent) << "the bytes read differ from the bytes sent";
}

INSTANTIATE_TEST_SUITE_P(Parts, HttpPacedBodyTest,
                         testing::Values(PacedBodyCase{"OnePart", {13}},
                                         PacedBodyCase{"SmallParts", {100'000, 200'000, 50}},
                                         PacedBodyCase{"PastTheRoomLimit", {1 << 20, 5 << 20, 12'345}},
                                         PacedBodyCase{"EndingAtTheRoom", {2 << 20, 2 << 20}}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(HttpClientTest, CancellingAReadStopsTheStreamAndDropsTheConnection) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send("first");
    server->on("GET", "/events", Reply::stream(feed));
    std::optional<std::string> first;
    std::optional<tavro::Error> cancelled;

    run([&]() -> asio::awaitable<void> {
        auto opened = co_await client->open(get("/events"));
        if (!opened) co_return;
        auto chunk = co_await opened->next_chunk();
        if (chunk && *chunk) first = **chunk;
        // The other branch finishes at once; `||` then cancels the pending read through its slot.
        auto read_and_keep = [&]() -> asio::awaitable<void> {
            auto read = co_await opened->next_chunk();
            if (!read) cancelled = read.error();
        };
        asio::steady_timer now(io, std::chrono::milliseconds(0));
        co_await (read_and_keep() || now.async_wait(asio::as_tuple(asio::use_awaitable)));
    });

    EXPECT_EQ(first, "first");
    ASSERT_TRUE(cancelled) << "the read was not cancelled";
    EXPECT_EQ(cancelled->kind, ErrorKind::Cancelled);
    EXPECT_TRUE(server->wait_for_disconnects(1)) << "the connection stayed open";
}

TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineStopsAPlainSend) {
    server->on("GET", "/held", Reply::hold());
    std::optional<std::size_t> winner;

    run([&]() -> asio::awaitable<void> {
        asio::steady_timer poll(io);
        // Finishes once the request has reached the server, so the cancel hits a transfer in flight.
        auto arrived = [&]() -> asio::awaitable<void> {
            while (server->requests().empty()) {
                poll.expires_after(std::chrono::milliseconds(5));
                co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        };
        auto raced = co_await (client->send(get("/held")) || arrived());
        winner = raced.index();
    });

    EXPECT_EQ(winner, 1u) << "send finished before it was cancelled";
    EXPECT_TRUE(server->wait_for_disconnects(1)) << "the held connection stayed open";
}

TEST_F(HttpClientTest, DestroyingTheClientFailsItsPendingCallsAsCancelled) {
    server->on("GET", "/held", Reply::hold());
    std::optional<Result<Response>> result;
    asio::co_spawn(io, client->send(get("/held")), [&](std::exception_ptr, Result<Response> r) { result = r; });
    while (server->requests().empty())
        io.run_one_for(std::chrono::milliseconds(5));

    client.reset();
    io.restart();
    io.run();

    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, ErrorKind::Cancelled);
}

// A run-time that ends while a coroutine awaits a transfer must let that coroutine go: the engine's
// table holds the waiter that owns the coroutine, and the coroutine holds the engine, or the client
// itself, so nothing else ever frees either.
enum class HeldAt { Send, StreamRead, SendHoldingTheClient };

class HttpClientStoppedRuntimeTest : public testing::TestWithParam<HeldAt> {};

asio::awaitable<void> await_held_transfer(std::shared_ptr<HttpClient> client, Request request,
                                          std::shared_ptr<int> sentinel) {
    if (auto opened = co_await client->open(std::move(request)); opened) {
        auto chunk = co_await opened->next_chunk();  // the feed never sends one
    }
    ++*sentinel;
}

TEST_P(HttpClientStoppedRuntimeTest, LetsTheAwaitingCoroutineGoWhenTheRunTimeEnds) {
    auto server = StandInServer::start();
    auto feed = std::make_shared<ChunkFeed>();
    server->on("GET", "/held", Reply::hold());
    server->on("GET", "/events", Reply::stream(feed));
    auto io = std::make_unique<asio::io_context>();
    auto created = HttpClient::create(io->get_executor());
    ASSERT_TRUE(created) << created.error().message;
    std::shared_ptr<HttpClient> client = std::move(*created);

    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watched = sentinel;
    Request request;
    request.url = server->url(GetParam() == HeldAt::StreamRead ? "/events" : "/held");
    request.timeout_ms = 10'000;
    // The coroutine keeps its own reference to the client only where the case says so.
    auto const keeps_client = GetParam() == HeldAt::SendHoldingTheClient;
    std::shared_ptr<HttpClient> borrowed(client.get(), [](HttpClient*) {});
    asio::co_spawn(*io, await_held_transfer(keeps_client ? client : borrowed, std::move(request), std::move(sentinel)),
                   asio::detached);
    while (server->requests().empty())
        io->run_one_for(std::chrono::milliseconds(5));
    if (GetParam() == HeldAt::StreamRead) io->run_for(std::chrono::milliseconds(50));  // into next_chunk

    // Stopped first, so the client's own shut-down (posted by its destructor) never runs.
    io->stop();
    client.reset();
    borrowed.reset();
    io.reset();

    EXPECT_TRUE(watched.expired()) << "the awaiting coroutine outlived its run-time";
    feed->end();
}

INSTANTIATE_TEST_SUITE_P(AwaitPoints, HttpClientStoppedRuntimeTest,
                         testing::Values(HeldAt::Send, HeldAt::StreamRead, HeldAt::SendHoldingTheClient),
                         [](auto const& info) {
                             switch (info.param) {
                                 case HeldAt::Send:
                                     return "Send";
                                 case HeldAt::StreamRead:
                                     return "StreamRead";
                                 case HeldAt::SendHoldingTheClient:
                                     return "SendHoldingTheClient";
                             }
                             return "";
                         });

// A small answer reaches the client in one read: its body and end come over with the head, and the
// stream gives them out on the caller's side. The client's own thread is stopped before the reads,
// so a read that still needed a turn of the client would never complete.
TEST(HttpClientHandOff, ASmallAnswerIsReadWithoutAnotherTurnOfTheClient) {
    auto server = StandInServer::start();
    server->on("GET", "/small", Reply::text(200, "the whole body"));
    asio::io_context engine_io;
    auto keep_running = asio::make_work_guard(engine_io);
    std::thread engine_thread([&engine_io] { engine_io.run(); });
    auto client = std::move(*HttpClient::create(engine_io.get_executor()));
    asio::io_context caller;
    std::optional<Result<ResponseStream>> opened;
    Request request;
    request.url = server->url("/small");
    request.timeout_ms = 10'000;
    asio::co_spawn(
        caller, [&]() -> asio::awaitable<void> { opened = co_await client->open(std::move(request)); }, asio::detached);
    caller.run();
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().message : "open never finished");
    engine_io.stop();
    engine_thread.join();

    std::vector<std::string> pieces;
    std::optional<bool> ended_cleanly;
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto chunk = co_await (*opened)->next_chunk();
                if (!chunk || !*chunk) {
                    ended_cleanly = chunk.has_value();
                    co_return;
                }
                pieces.push_back(**chunk);
            }
        },
        asio::detached);
    caller.restart();
    caller.poll();
    bool const finished_without_the_client = ended_cleanly.has_value();

    // Whatever the outcome, let everything finish before the contexts go.
    engine_io.restart();
    keep_running.reset();
    std::thread finishing([&engine_io] { engine_io.run(); });
    caller.restart();
    caller.run();
    opened.reset();
    client.reset();
    finishing.join();
    engine_io.restart();
    engine_io.run();

    EXPECT_TRUE(finished_without_the_client) << "a read waited for the client's thread";
    EXPECT_EQ(ended_cleanly, true);
    EXPECT_THAT(pieces, testing::ElementsAre("the whole body"));
}

// The server answers none until all of them are in, so they only finish if they really run at once.
TEST_F(HttpClientTest, RunsManyRequestsAtOnceOnOneThread) {
    constexpr std::size_t kRequests = 40;
    std::mutex mutex;
    std::vector<std::shared_ptr<ChunkFeed>> waiting;
    server->on("GET", "/gather", [&](RecordedRequest const& request) {
        auto feed = std::make_shared<ChunkFeed>();
        std::lock_guard lock(mutex);
        waiting.push_back(feed);
        if (waiting.size() == kRequests) {
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                waiting[i]->send(request.target);
                waiting[i]->end();
            }
        }
        return Reply::stream(feed);
    });
    std::vector<Result<Response>> results;

    run([&]() -> asio::awaitable<void> {
        std::size_t finished = 0;
        asio::steady_timer all_done(io, asio::steady_timer::time_point::max());
        for (std::size_t i = 0; i < kRequests; ++i) {
            asio::co_spawn(io, client->send(get(fmt::format("/gather?n={}", i))),
                           [&](std::exception_ptr, Result<Response> result) {
                               results.push_back(std::move(result));
                               if (++finished == kRequests) all_done.cancel();
                           });
        }
        co_await all_done.async_wait(asio::as_tuple(asio::use_awaitable));
    });

    ASSERT_EQ(results.size(), kRequests);
    for (auto const& result : results) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200);
        EXPECT_THAT(result->body, StartsWith("/gather?n="));
    }
}

// When the request with the sooner limit is answered, libcurl moves its one timer later; the wait
// armed for the sooner limit then fires early and must be armed again for the later one, or the
// held request would wait for ever.
TEST_F(HttpClientTest, AHeldRequestTimesOutAfterASoonerLimitWentWithItsAnswer) {
    server->on("GET", "/quick", Reply::text(200, "quick"));
    server->on("GET", "/held", Reply::hold());
    std::optional<Result<Response>> quick;
    std::optional<Result<Response>> held;
    bool gave_up = false;

    run([&]() -> asio::awaitable<void> {
        auto held_request = get("/held");
        held_request.timeout_ms = 1'500;
        auto quick_request = get("/quick");
        quick_request.timeout_ms = 1'000;
        auto both = [&]() -> asio::awaitable<void> {
            auto send_held = [&]() -> asio::awaitable<void> { held = co_await client->send(held_request); };
            auto send_quick = [&]() -> asio::awaitable<void> { quick = co_await client->send(quick_request); };
            co_await (send_held() && send_quick());
        };
        // Only against a hang: the held request's own limit is far sooner.
        asio::steady_timer guard(io, std::chrono::seconds(30));
        auto raced = co_await (both() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
        gave_up = raced.index() == 1;
    });

    ASSERT_FALSE(gave_up) << "the held request outlived its limit";
    ASSERT_TRUE(quick && *quick) << (quick ? quick->error().message : "no answer");
    EXPECT_EQ((*quick)->body, "quick");
    ASSERT_TRUE(held);
    ASSERT_FALSE(*held) << "status " << (*held)->status;
    EXPECT_EQ(held->error().kind, ErrorKind::Timeout);
}

// A read limit under the total one ends a silent body by itself, long before the total limit would.
TEST_F(HttpClientTest, AReadLimitUnderTheTotalOneEndsASilentBodyByItself) {
    auto feed = std::make_shared<ChunkFeed>();
    feed->send("first");
    server->on("GET", "/quiet", Reply::stream(feed));
    std::optional<Result<Response>> result;
    bool gave_up = false;

    run([&]() -> asio::awaitable<void> {
        auto request = get("/quiet");
        request.timeout_ms = 120'000;
        request.read_timeout_ms = 150;
        auto sent = [&]() -> asio::awaitable<void> { result = co_await client->send(request); };
        // Only against a hang: the total limit is far past it.
        asio::steady_timer guard(io, std::chrono::seconds(30));
        auto raced = co_await (sent() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
        gave_up = raced.index() == 1;
    });
    feed->end();

    ASSERT_FALSE(gave_up) << "the read limit did not end the silent body";
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << "status " << (*result)->status;
    EXPECT_EQ(result->error().kind, ErrorKind::Timeout);
    EXPECT_THAT(result->error().message, StartsWith("error reading response body for url"));
}

// A listener whose backlog is full drops every new SYN, so a connection to it never comes up: the
// connect limit alone must end the request, long before the total one.
TEST_F(HttpClientTest, AConnectLimitUnderTheTotalOneEndsAConnectionThatNeverComesUp) {
    int const listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Never accepted: it fills the queue (Linux keeps one past a backlog of 0).
    std::vector<int> fillers;
    for (int i = 0; i < 1; ++i) {
        int const filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(filler, 0);
        ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        fillers.push_back(filler);
    }
    std::optional<Result<Response>> result;
    bool gave_up = false;

    run([&]() -> asio::awaitable<void> {
        Request request;
        request.url = fmt::format("http://127.0.0.1:{}/never", ntohs(address.sin_port));
        request.timeout_ms = 120'000;
        request.connect_timeout_ms = 200;
        auto sent = [&]() -> asio::awaitable<void> { result = co_await client->send(request); };
        // Only against a hang: the total limit is far past it.
        asio::steady_timer guard(io, std::chrono::seconds(30));
        auto raced = co_await (sent() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
        gave_up = raced.index() == 1;
    });
    for (int filler : fillers)
        ::close(filler);
    ::close(listener);

    ASSERT_FALSE(gave_up) << "the connect limit did not end the request";
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << "status " << (*result)->status;
    EXPECT_EQ(result->error().kind, ErrorKind::Timeout);
    EXPECT_THAT(result->error().message, StartsWith("error sending request for url"));
}

// A client whose last request is over leaves its context nothing to wait for, even while the wait
// armed for that request's limit is still far off: the context's run() ends once its work is done.
TEST(HttpClientIdle, TheContextRunsOutOfWorkWithTheLastAnswer) {
    auto server = StandInServer::start();
    // Closed after the answer, as the runtime's health answer is: no kept connection is left to watch.
    auto gate = std::make_shared<tavro::support::ReplyGate>();
    server->on("GET", "/slow", Reply::held(Reply::text(200, "slow", {{"Connection", "close"}}), gate));
    asio::io_context io;
    auto client = std::move(*HttpClient::create(io.get_executor()));
    Request request;
    request.url = server->url("/slow");
    request.timeout_ms = 3'600'000;
    std::optional<Result<Response>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await client->send(std::move(request)); }, asio::detached);
    // Answered once libcurl's own short waits of a connection's start (about 200 ms) are over, so that
    // the wait left armed is the one for the request's hour.
    std::thread answer([gate] {
        if (gate->wait_until_held()) std::this_thread::sleep_for(std::chrono::milliseconds(600));
        gate->release();
    });

    auto ran = std::async(std::launch::async, [&io] { io.run(); });
    bool const ran_out = ran.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ran_out) io.stop();
    ran.wait();
    answer.join();
    client.reset();
    io.restart();
    io.run();

    EXPECT_TRUE(ran_out) << "the finished request kept its context running";
    ASSERT_TRUE(result && *result) << (result ? result->error().message : "no answer");
    EXPECT_EQ((*result)->body, "slow");
}

// A limit that comes due before the one the wait is armed for (another request's, far off) has the
// wait armed again for it: the shorter request ends on time while the longer one still waits.
TEST_F(HttpClientTest, ASoonerLimitEndsItsRequestWhileALongerOneWaits) {
    server->on("GET", "/held", Reply::hold());
    std::optional<Result<Response>> shorter;
    std::optional<std::size_t> first_done;

    run([&]() -> asio::awaitable<void> {
        auto longer_request = get("/held");
        longer_request.timeout_ms = 120'000;
        auto shorter_request = get("/held");
        shorter_request.timeout_ms = 300;
        auto send_longer = [&]() -> asio::awaitable<void> { (void)co_await client->send(longer_request); };
        auto send_shorter_later = [&]() -> asio::awaitable<void> {
            // Sent once libcurl's own short waits of the longer one's connection (about 200 ms) are
            // over, so that the wait is armed for the longer one's two minutes when this one comes.
            asio::steady_timer settled(io, std::chrono::milliseconds(600));
            co_await settled.async_wait(asio::as_tuple(asio::use_awaitable));
            shorter = co_await client->send(shorter_request);
        };
        // Only against a hang: the shorter limit is far sooner.
        asio::steady_timer guard(io, std::chrono::seconds(30));
        auto raced =
            co_await (send_longer() || send_shorter_later() || guard.async_wait(asio::as_tuple(asio::use_awaitable)));
        first_done = raced.index();
    });

    EXPECT_EQ(first_done, 1u) << "0: the longer one ended first, 2: the shorter one outlived its limit";
    ASSERT_TRUE(shorter);
    ASSERT_FALSE(*shorter) << "status " << (*shorter)->status;
    EXPECT_EQ(shorter->error().kind, ErrorKind::Timeout);
}

TEST(HttpHeaders, LogTextHidesAuthorizationAndSensitiveValues) {
    tavro::http::Headers headers = {
        {"authorization", "Bearer abc"}, {"X-Api-Key", "k-123", Sensitive::Yes}, {"Accept", "text/event-stream"}};

    auto text = tavro::http::headers_for_log(headers);

    EXPECT_EQ(text, "authorization: <redacted>, X-Api-Key: <redacted>, Accept: text/event-stream");
}

// How the answer's head speaks of the body that follows it.
enum class BodyAnnounce {
    Length,      // a true Content-Length
    None,        // no length: the body ends when the connection closes
    Chunked,     // chunked, no length
    LyingTen,    // "Content-Length: 10", then the whole body anyway
    LengthOnly,  // a Content-Length of the given body size, and then nothing: the connection waits
};

// One connection on 127.0.0.1, answered exactly as told, counting the body bytes it got out. The
// connection stays open (unless the body ends with it) until the client drops it or the test ends.
class CappedBodyServer {
public:
    CappedBodyServer(BodyAnnounce announce, std::uint64_t body_size) : m_announce(announce), m_body_size(body_size) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener, 1);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~CappedBodyServer() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        if (int fd = m_client.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/body", m_port); }
    std::uint64_t body_written() const { return m_written.load(); }

private:
    void serve() {
        int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0) return;
        m_client = client;
        if (m_stopping) ::shutdown(client, SHUT_RDWR);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            auto got = ::read(client, buffer, sizeof(buffer));
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        bool const head_only = request.starts_with("HEAD ");
        std::string head = "HTTP/1.1 200 OK\r\n";
        switch (m_announce) {
            case BodyAnnounce::Length:
            case BodyAnnounce::LengthOnly:
                head += fmt::format("Content-Length: {}\r\n", m_body_size);
                break;
            case BodyAnnounce::None:
                head += "Connection: close\r\n";
                break;
            case BodyAnnounce::Chunked:
                head += "Transfer-Encoding: chunked\r\n";
                break;
            case BodyAnnounce::LyingTen:
                head += "Content-Length: 10\r\n";
                break;
        }
        bool open = write_all(client, head + "\r\n");
        if (!head_only && m_announce != BodyAnnounce::LengthOnly) {
            std::string const piece(64 * 1024, 'b');
            for (std::uint64_t left = m_body_size; open && left > 0;) {
                auto const size = std::min<std::uint64_t>(left, piece.size());
                std::string_view part(piece.data(), size);
                open = m_announce == BodyAnnounce::Chunked
                           ? write_all(client, fmt::format("{:x}\r\n{}\r\n", size, part))
                           : write_all(client, part);
                if (open) m_written += size;
                left -= size;
            }
            if (open && m_announce == BodyAnnounce::Chunked) open = write_all(client, "0\r\n\r\n");
        }
        // Wait for the client to go, unless the body's end is the connection's.
        if (open && m_announce != BodyAnnounce::None) {
            while (::read(client, buffer, sizeof(buffer)) > 0) {
            }
        }
        m_client = -1;
        ::close(client);
    }

    static bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    BodyAnnounce m_announce;
    std::uint64_t m_body_size;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_client{-1};
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint64_t> m_written{0};
    std::thread m_thread;
};

constexpr std::uint64_t kSmallBodyCap = 1000;

struct BodyCapCase {
    std::string_view label;
    BodyAnnounce announce;
    std::uint64_t body;                  // bytes the server sends (or announces, for LengthOnly)
    std::optional<std::uint64_t> given;  // the request's max_body_bytes
    std::optional<std::uint64_t> read;   // the body read; none: the send fails at the cap in force
    std::string_view method = "GET";
    bool stops_the_sender = false;  // the server could not get the whole body out
    friend void PrintTo(BodyCapCase const& c, std::ostream* out) { *out << c.label; }
};

class HttpBodyCapTest : public testing::TestWithParam<BodyCapCase> {
protected:
    void TearDown() override {
        io.restart();
        io.run();
    }
    Result<Response> send(Request request) {
        auto client = HttpClient::create(io.get_executor());
        EXPECT_TRUE(client) << client.error().message;
        if (!client) return tavro::fail(ErrorKind::Internal, "no client");
        std::optional<Result<Response>> result;
        asio::co_spawn(io, (*client)->send(std::move(request)),
                       [&](std::exception_ptr, Result<Response> answer) { result = std::move(answer); });
        while (!result && io.run_one() > 0) {
        }
        client->reset();
        io.restart();
        io.run();
        return result.value_or(tavro::fail(ErrorKind::Internal, "the send never finished"));
    }
    asio::io_context io;
};

// The cap counts bytes as they come, whatever the head says, and a head that announces more than the
// cap fails before any of the body is read (the LengthOnly server never sends it: a client waiting
// for it would end in its time-out instead).
TEST_P(HttpBodyCapTest, HoldsAtMostTheCap) {
    auto const& param = GetParam();
    CappedBodyServer server(param.announce, param.body);
    Request request;
    request.method = std::string(param.method);
    request.url = server.url();
    request.timeout_ms = 20'000;
    request.max_body_bytes = param.given;
    auto const in_force = param.given.value_or(kDefaultMaxBodyBytes);

    auto response = send(request);

    if (param.read) {
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body.size(), *param.read);
        EXPECT_EQ(response->body.find_first_not_of('b'), std::string::npos);
    } else {
        ASSERT_FALSE(response) << "read " << response->body.size() << " bytes";
        EXPECT_EQ(response.error().message, fmt::format("error reading response body for url ({}): the body passed "
                                                        "{} bytes",
                                                        server.url(), in_force));
        EXPECT_EQ(response.error().kind, ErrorKind::InvalidInput);
    }
    if (param.stops_the_sender) {
        EXPECT_LT(server.body_written(), param.body);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpBodyCapTest,
    testing::Values(
        BodyCapCase{"AnnouncedOneUnder", BodyAnnounce::Length, kSmallBodyCap - 1, kSmallBodyCap, kSmallBodyCap - 1},
        BodyCapCase{"AnnouncedAtTheCap", BodyAnnounce::Length, kSmallBodyCap, kSmallBodyCap, kSmallBodyCap},
        BodyCapCase{"AnnouncedOneOver", BodyAnnounce::Length, kSmallBodyCap + 1, kSmallBodyCap, std::nullopt},
        BodyCapCase{"UnannouncedAtTheCap", BodyAnnounce::None, kSmallBodyCap, kSmallBodyCap, kSmallBodyCap},
        BodyCapCase{"UnannouncedOneOver", BodyAnnounce::None, kSmallBodyCap + 1, kSmallBodyCap, std::nullopt},
        BodyCapCase{"ChunkedOneOver", BodyAnnounce::Chunked, kSmallBodyCap + 1, kSmallBodyCap, std::nullopt},
        BodyCapCase{"UnannouncedFarOverStopsTheTransfer", BodyAnnounce::None, 64 << 20, kSmallBodyCap, std::nullopt,
                    "GET", true},
        // Only the announced ten bytes are the body; the rest never joins it.
        BodyCapCase{"ASmallLengthThenMore", BodyAnnounce::LyingTen, 64 * kSmallBodyCap, kSmallBodyCap, 10},
        BodyCapCase{"ALengthOverTheCapFailsBeforeTheBody", BodyAnnounce::LengthOnly, kSmallBodyCap + 1, kSmallBodyCap,
                    std::nullopt},
        BodyCapCase{"AHeadAnswerAnnouncesWithoutABody", BodyAnnounce::LengthOnly, kSmallBodyCap + 1, kSmallBodyCap, 0,
                    "HEAD"},
        BodyCapCase{"TheDefaultCapOneOver", BodyAnnounce::None, kDefaultMaxBodyBytes + 1, std::nullopt, std::nullopt},
        BodyCapCase{"AnExplicitLargerCap", BodyAnnounce::Length, kDefaultMaxBodyBytes + 1, kDefaultMaxBodyBytes + 1,
                    kDefaultMaxBodyBytes + 1}),
    [](auto const& info) { return std::string(info.param.label); });

// A stream's reader bounds what it reads itself: the cap is send's alone.
TEST(HttpBodyCap, AStreamIsNotCapped) {
    asio::io_context io;
    CappedBodyServer server(BodyAnnounce::Length, 5 * kSmallBodyCap);
    auto client = HttpClient::create(io.get_executor());
    ASSERT_TRUE(client) << client.error().message;
    std::optional<Result<std::uint64_t>> read;
    auto reading = [&]() -> asio::awaitable<void> {
        Request request;
        request.url = server.url();
        request.timeout_ms = 20'000;
        request.max_body_bytes = kSmallBodyCap;
        auto opened = co_await (*client)->open(std::move(request));
        if (!opened) {
            read = tavro::fail(opened.error());
            co_return;
        }
        std::uint64_t total = 0;
        for (;;) {
            auto chunk = co_await opened->next_chunk();
            if (!chunk) {
                read = tavro::fail(chunk.error());
                co_return;
            }
            if (!*chunk) break;
            total += (*chunk)->size();
        }
        read = total;
    };
    asio::co_spawn(io, reading(), asio::detached);
    while (!read && io.run_one() > 0) {
    }
    client->reset();
    io.restart();
    io.run();
    ASSERT_TRUE(read);
    ASSERT_TRUE(*read) << read->error().message;
    EXPECT_EQ(**read, 5 * kSmallBodyCap);
}

}  // namespace

// A streamed body: pieces of at most 4,096 bytes asked for, exactly the known length sent with
// Content-Length (never chunked, no Expect), and a failed read ending the request with its text.
TEST_F(HttpClientTest, StreamsABodyFromAReadCallback) {
    server->on("PUT", "/upload", echo);
    server->on("POST", "/upload", echo);
    std::string const source(20'000, 'v');
    for (auto const* method : {"PUT", "POST"}) {
        auto stream = std::make_shared<BodySource>();
        stream->length = source.size();
        std::size_t offset = 0;
        std::size_t largest = 0;
        stream->read = [&](std::span<char> into) -> tavro::Result<std::size_t> {
            largest = std::max(largest, into.size());
            auto const count = std::min(into.size(), source.size() - offset);
            std::copy_n(source.data() + offset, count, into.data());
            offset += count;
            return count;
        };
        auto request = get("/upload");
        request.method = method;
        request.body_source = stream;
        auto response = send(request);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, source) << method;
        EXPECT_LE(largest, kBodySourceChunk) << method;
        auto const recorded = server->requests();
        ASSERT_FALSE(recorded.empty());
        EXPECT_EQ(recorded.back().method, method);
        EXPECT_EQ(recorded.back().header("Content-Length"), "20000");
        EXPECT_FALSE(recorded.back().header("Transfer-Encoding").has_value());
        EXPECT_FALSE(recorded.back().header("Expect").has_value());
    }
}

TEST_F(HttpClientTest, AFailedBodyReadEndsTheRequestWithItsText) {
    server->on("PUT", "/upload", echo);
    auto stream = std::make_shared<BodySource>();
    stream->length = 10'000;
    int calls = 0;
    stream->read = [&](std::span<char> into) -> tavro::Result<std::size_t> {
        if (++calls > 1) return tavro::fail(tavro::ErrorKind::Io, "disk gone");
        std::fill_n(into.data(), into.size(), 'x');
        return into.size();
    };
    auto request = get("/upload");
    request.method = "PUT";
    request.body_source = stream;
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_THAT(response.error().message, HasSubstr("reading the request body failed: disk gone"));
}

namespace {

// Serves each connection on a thread of its own, kept alive: answers a GET with "ok", and closes the
// connection without a word after reading a POST, as a server that took the request and died would.
// Counts the POSTs that arrived, on any connection.
class PostDroppingServer {
public:
    PostDroppingServer() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_acceptor = std::thread([this] { accept_all(); });
    }
    ~PostDroppingServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_acceptor.join();
        {
            std::lock_guard lock(m_mutex);
            for (int connection : m_connections)
                ::shutdown(connection, SHUT_RDWR);
        }
        for (auto& thread : m_threads)
            thread.join();
        ::close(m_listener);
    }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    int posts() const { return m_posts.load(); }

private:
    void accept_all() {
        for (;;) {
            int const connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0) return;
            std::lock_guard lock(m_mutex);
            m_connections.push_back(connection);
            m_threads.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            auto const end = pending.find("\r\n\r\n");
            if (end == std::string::npos) {
                auto const got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            std::string const head = pending.substr(0, end);
            std::size_t length = 0;
            if (auto at = head.find("Content-Length: "); at != std::string::npos)
                length = std::stoul(head.substr(at + 16));
            while (pending.size() < end + 4 + length) {
                auto const got = ::recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(got));
            }
            pending.erase(0, end + 4 + length);
            if (head.starts_with("POST")) {
                m_posts += 1;
                // Closed unanswered; the socket itself is closed once the server ends.
                ::shutdown(connection, SHUT_RDWR);
                return;
            }
            constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(connection, kOk.data(), kOk.size(), MSG_NOSIGNAL);
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<int> m_posts{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
};

}  // namespace

// libcurl sends a request again on a fresh connection when a kept-alive one dies before any answer;
// for a POST the server may already have acted on, that would make the call twice.
TEST_F(HttpClientTest, APostWhoseConnectionDiesUnansweredIsNotSentAgain) {
    PostDroppingServer dropping;
    auto warm = get("/warm");
    warm.url = dropping.url("/warm");
    auto warmed = send(std::move(warm));
    ASSERT_TRUE(warmed) << warmed.error().message;
    ASSERT_EQ(warmed->body, "ok");

    Request post;
    post.method = "POST";
    post.url = dropping.url("/deploy");
    post.body = R"({"slug":"analyst"})";
    post.timeout_ms = 10'000;
    auto const answered = send(std::move(post));
    EXPECT_FALSE(answered);
    EXPECT_EQ(dropping.posts(), 1);
}
