#include "leases/credential_broker.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timers_wait.hpp"
#include "support/must.hpp"
#include "support/stand_in_server.hpp"
#include "support/tls_front.hpp"

namespace tavro::leases {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::ChunkFeed;
using support::RecordedRequest;
using support::Reply;
using test::must;

// Far beyond the fixture's manual clock, so a route with this expiry stays valid for a whole test.
constexpr std::string_view kExpiry = "2099-01-01T00:00:00Z";

// One raw connection to the broker, driven from the test thread.
class AgentConnection {
public:
    // `receive_buffer`: a small socket buffer, for a holder that stops reading.
    explicit AgentConnection(std::uint16_t port, std::string_view local_address = "127.0.0.1",
                             std::optional<int> receive_buffer = std::nullopt)
        : m_socket(m_io) {
        m_socket.open(tcp::v4());
        // Set before connect(), because TCP settles window scaling in the handshake and a later
        // change could not fully shrink the window.
        if (receive_buffer) m_socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
        // Port 0 lets the kernel pick a free port; the explicit bind exists so that a test can
        // choose its source address.
        m_socket.bind(tcp::endpoint(asio::ip::make_address(local_address), 0));
        m_socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    // Writes all the bytes or throws boost::system::system_error, which is how a sender notices
    // that the broker has closed.
    void send(std::string_view bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    // Reads until `text` has arrived (or the connection ended); returns everything so far.
    std::string read_until(std::string_view text) {
        // Searches everything received so far, so text split over two reads is found, and text
        // that came earlier returns without reading again.
        while (m_received.find(text) == std::string::npos && read_some()) {
        }
        return m_received;
    }
    // Returns only when the connection ends, so it also waits for the broker to close. The result
    // includes bytes that read_until() took before.
    std::string read_to_end() {
        while (read_some()) {
        }
        return m_received;
    }
    void close() { m_socket.close(); }

private:
    bool read_some() {
        // Only guards a hung test: a read that waits this long fails it. (SO_RCVTIMEO cannot: asio
        // waits again, without a limit, once the socket says it would block.)
        pollfd waiting{.fd = m_socket.native_handle(), .events = POLLIN, .revents = 0};
        // poll() also returns 1 when the peer has closed, and the read below then reports the end.
        // A result of 0 is the timeout.
        if (::poll(&waiting, 1, 20'000) != 1) {
            ADD_FAILURE() << "the broker sent nothing for 20 s";
            return false;
        }
        std::array<char, 16384> buffer{};
        boost::system::error_code ec;
        // The error_code form turns an end of stream or a reset into a false return instead of an
        // exception, and bytes that did arrive are kept.
        auto const n = m_socket.read_some(asio::buffer(buffer), ec);
        m_received.append(buffer.data(), n);
        return !ec;
    }
    // Declared before the socket that uses it, so it is destroyed after it.
    asio::io_context m_io;
    tcp::socket m_socket;
    std::string m_received;
};

int status_of(std::string_view answer) {
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and 12 characters are the least
    // needed. An empty or cut answer gives 0, which matches no expected status.
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(std::string(answer.substr(9, 3)));
}

std::string body_of(std::string_view answer) {
    auto const at = answer.find("\r\n\r\n");
    return at == std::string_view::npos ? std::string() : std::string(answer.substr(at + 4));
}

// The bytes of a chunked body, and whether its last chunk arrived.
std::pair<std::string, bool> dechunk(std::string_view body) {
    // For "2\r\nok\r\n0\r\n\r\n" the first pass finds the line end at 1 and size 2, appends "ok"
    // and drops 7 bytes; the second pass reads size 0 and returns true.
    std::string bytes;
    for (;;) {
        auto const line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) return {bytes, false};
        // Chunk sizes are hexadecimal: "10" means sixteen bytes.
        auto const size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        // Exactly the closing blank line may follow the last chunk. Trailers or extra bytes make
        // the answer count as incomplete.
        if (size == 0) return {bytes, body.substr(line_end) == "\r\n\r\n"};
        // A chunk that arrived in part is left out altogether, so the returned bytes hold whole
        // chunks only.
        if (body.size() < line_end + 2 + size + 2) return {bytes, false};
        bytes.append(body.substr(line_end + 2, size));
        body.remove_prefix(line_end + 2 + size + 2);
    }
}

// Compares the line exactly, case included: tests look for "Content-Type" in the broker's own
// answers and "content-type" in relayed ones. The head is cut before the blank line, so its last
// header has no line end after it and needs the ends_with() check.
bool has_header_line(std::string_view answer, std::string_view line) {
    auto const head = answer.substr(0, answer.find("\r\n\r\n"));
    return head.find(fmt::format("\r\n{}\r\n", line)) != std::string_view::npos ||
           head.ends_with(fmt::format("\r\n{}", line));
}

class CredentialBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime = must(Runtime::start());
        upstream = support::StandInServer::start();
        front = support::TlsFront::start(upstream->port());
        start_broker();
    }
    void TearDown() override {
        // The broker works on the runtime's executor, so the fixture lets go of it before the
        // runtime stops.
        broker.reset();
        runtime->stop();
    }

    // The vendor behind the TLS front unless another origin is given.
    void start_broker(std::optional<std::string> origin = std::nullopt,
                      std::function<void(BrokerOptions&)> const& adjust = {}) {
        // Drops the old broker with its routes first. Its endpoints and route id are overwritten
        // below, so values copied from them earlier no longer lead anywhere.
        broker.reset();
        auto const base = origin.value_or(front->origin());
        BrokerOptions options;
        // Runs before the assignments below, so a test can change limits but not the origin, the
        // clock or the timers.
        if (adjust) adjust(options);
        options.api_base = base;
        options.mcp_endpoint = base + "/mcp";
        options.clock = &clock;
        options.timers = &timers;
        // Called by the broker while the test thread may change the value, which is why the
        // elapsed time is atomic.
        options.monotonic = [this] { return std::chrono::steady_clock::time_point(monotonic_elapsed.load()); };
        broker = must(PublisherCredentialBroker::start(runtime->executor(), std::move(options)));
        // The default route has a key but no OAuth token, and starts at generation 0, the number
        // later passed to rotate_session().
        endpoints = broker->register_route("p1", "s1", Secret("key-1"), std::nullopt, kExpiry);
        route_id = route_of(endpoints);
    }

    static std::string route_of(BrokeredEndpoints const& brokered) {
        // The port is chosen at run time, so its length is not fixed. From "4100/<id>/mcp" the
        // next steps drop "4100/" and keep the id.
        auto const prefix = std::string_view("http://127.0.0.1:");
        auto rest = std::string_view(brokered.mcp_url).substr(prefix.size());
        rest.remove_prefix(rest.find('/') + 1);
        return std::string(rest.substr(0, kRouteIdLength));
    }

    std::string request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                        std::optional<std::string> capability = std::nullopt, std::string_view body = "") {
        // Without an argument the default route's capability is presented. A request to another
        // route has to pass that route's own, or it is refused.
        auto const presented = capability.value_or(endpoints.capability);
        // Each extra header must bring its own "\r\n", since the blank line follows directly.
        // Content-Length is added only for a body given here, so a test can declare a length
        // itself and send fewer bytes or none.
        return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n{}{}\r\n{}", method,
                           target, broker->port(), presented, extra_headers,
                           body.empty() ? std::string() : fmt::format("Content-Length: {}\r\n", body.size()), body);
    }

    // Uses a new connection per request and relies on the broker closing it after the answer,
    // though the request does not ask for that.
    std::string exchange(std::string_view raw) {
        AgentConnection agent(broker->port());
        agent.send(raw);
        return agent.read_to_end();
    }

    std::unique_ptr<Runtime> runtime;
    // In milliseconds, a moment in January 2027: after the 2020 expiry of the expired route and
    // before kExpiry.
    ManualClock clock{1'800'000'000'000};
    // Moves only when a test advances it, so the check on an idle stream happens at a moment the
    // test chooses.
    ManualTimers timers{};
    std::atomic<std::chrono::steady_clock::duration> monotonic_elapsed{std::chrono::hours(1)};
    std::unique_ptr<support::StandInServer> upstream;
    std::unique_ptr<support::TlsFront> front;
    std::shared_ptr<PublisherCredentialBroker> broker;
    BrokeredEndpoints endpoints;
    std::string route_id;
};

TEST_F(CredentialBrokerTest, EveryRefusalAnswersItsStatusAndBody) {
    // Registered and then revoked, so its id is well formed but no longer in the table. It must
    // get the same answer as an id that never existed.
    auto const other = broker->register_route("p1", "s-revoked", Secret("key-2"), std::nullopt, kExpiry);
    broker->revoke_session("s-revoked");
    auto const expired =
        broker->register_route("p1", "s-expired", Secret("key-3"), std::nullopt, "2020-01-01T00:00:00Z");
    auto const port = broker->port();
    auto const r = route_id;
    std::string upper = r;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        std::string raw;
        int status;
        std::string body;
    };
    // Presents the default route's capability even on other routes. The revoked route still
    // answers capability_revoked, so the lookup comes before the comparison of capabilities.
    auto const plain = [&](std::string_view method, std::string_view target, std::string_view headers = "") {
        return request(method, target, headers);
    };
    // The first two rows carry no Authorization and still get 403, so the Host check comes before
    // the capability check. An id one character short is an unknown route (404), while a
    // full-length id not in the table is a revoked capability (401). In the long path,
    // "publishers/a/" is 13 characters and the filler brings it to 2049. The last row declares 8
    // MiB plus one byte and sends none of it, so the refusal has to come from the declared length.
    std::vector<Case> const cases{
        {fmt::format("GET /{}/mcp HTTP/1.1\r\nHost: LOCALHOST:{}\r\n\r\n", r, port), 403,
         R"({"error":"host_mismatch"})"},
        {fmt::format("GET /{}/mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", r), 403, R"({"error":"host_mismatch"})"},
        {plain("GET", "/" + r + "/mcp", "Origin: http://localhost:5173\r\n"), 403, R"({"error":"origin_rejected"})"},
        {plain("GET", "/" + r + "/mcp", "Origin: \r\n"), 403, R"({"error":"origin_rejected"})"},
        {plain("GET", "/" + r + "/mcp/extra"), 404, R"({"error":"unknown_route"})"},
        {plain("GET", "/" + r + "/other"), 404, R"({"error":"unknown_route"})"},
        {plain("GET", "/" + r.substr(1) + "/mcp"), 404, R"({"error":"unknown_route"})"},
        {plain("GET", "/" + r + "/api"), 400, R"({"error":"publisher_path_rejected","rule":"outside_publishers"})"},
        {plain("GET", "/" + r + "/api/"), 400, R"({"error":"publisher_path_rejected","rule":"outside_publishers"})"},
        {plain("GET", "/" + r + "/api/publishers/"), 400, R"({"error":"publisher_path_rejected","rule":"bad_slug"})"},
        {plain("GET", "/" + r + "/api/publishers/a/%2e%2e"), 400,
         R"({"error":"publisher_path_rejected","rule":"dot_segment"})"},
        {plain("GET", "/" + r + "/api/publishers/a%40b/x"), 400,
         R"({"error":"publisher_path_rejected","rule":"bad_slug"})"},
        {plain("GET", "/" + r + "/api/publishers/a/" + std::string(2049 - 13, 'x')), 400,
         R"({"error":"publisher_path_rejected","rule":"too_long"})"},
        {plain("GET", "/" + r + "/api/publishers/a/%FF"), 400,
         R"({"error":"publisher_path_rejected","rule":"bad_encoding"})"},
        {plain("GET", "/" + r + "/api/publishers/a/%4"), 400,
         R"({"error":"publisher_path_rejected","rule":"bad_encoding"})"},
        {plain("GET", "/" + upper + "/mcp"), 401, R"({"error":"capability_revoked"})"},
        {plain("GET", "/" + route_of(other) + "/mcp"), 401, R"({"error":"capability_revoked"})"},
        {fmt::format("GET /{}/mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: bearer {}\r\n\r\n", r, port,
                     endpoints.capability),
         401, R"({"error":"capability_rejected"})"},
        {fmt::format("GET /{}/mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", r, port), 401,
         R"({"error":"capability_rejected"})"},
        {request("GET", "/" + r + "/mcp", "", std::string(48, 'a')), 401, R"({"error":"capability_rejected"})"},
        {request("GET", "/" + route_of(expired) + "/mcp", "", expired.capability), 401,
         R"({"error":"capability_expired"})"},
        {plain("HEAD", "/" + r + "/mcp"), 405, R"({"error":"method_not_allowed"})"},
        {plain("PUT", "/" + r + "/mcp"), 405, R"({"error":"method_not_allowed"})"},
        {plain("POST", "/" + r + "/mcp", "Content-Length: 8388609\r\n"), 413, R"({"error":"body_too_large"})"},
    };
    for (auto const& row : cases) {
        auto const answer = exchange(row.raw);
        // The message is cut because the overlong row would otherwise print over two thousand
        // characters.
        EXPECT_EQ(status_of(answer), row.status) << row.raw.substr(0, 120);
        EXPECT_EQ(body_of(answer), row.body) << row.raw.substr(0, 120);
        EXPECT_TRUE(has_header_line(answer, "Content-Type: application/json")) << row.raw.substr(0, 120);
    }
    // Checked once after the loop: not one of the refused requests may have gone on to the vendor.
    EXPECT_TRUE(upstream->requests().empty());
}

TEST_F(CredentialBrokerTest, AdmittedTargetsReachTheVendorAsWritten) {
    upstream->on_prefix("*", "/", [](RecordedRequest const&) { return Reply::json(200, "{}"); });
    struct Case {
        std::string raw;
        std::string upstream_target;
    };
    auto const r = route_id;
    std::vector<Case> const cases{
        {request("GET", "/" + r + "/mcp?x=1"), "/mcp?x=1"},
        {request("POST", "//" + r + "/mcp/"), "/mcp"},
        {request("GET", "/" + r + "/mcp", "Origin: http://127.0.0.1:5173\r\n"), "/mcp"},
        {request("PATCH", "/" + r + "/api/publishers/a/b/"), "/publishers/a/b/"},
        {request("GET", "/" + r + "/api/publishers/acme/%7Eitems?page=2"), "/publishers/acme/%7Eitems?page=2"},
        {fmt::format("GET /{}/mcp HTTP/1.1\r\nAuthorization: Bearer {}\r\n\r\n", r, endpoints.capability), "/mcp"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const answer = exchange(cases[i].raw);
        EXPECT_EQ(status_of(answer), 200) << cases[i].raw;
        // Stops the test if a request did not arrive or arrived twice, because back() would then
        // belong to the wrong case.
        ASSERT_EQ(upstream->requests().size(), i + 1);
        EXPECT_EQ(upstream->requests().back().target, cases[i].upstream_target);
    }
}

// An answer the vendor sent whole leaves the broker in one write: head, body and last chunk.
TEST_F(CredentialBrokerTest, AnAnswerInHandGoesOutInOneWrite) {
    upstream->on("GET", "/publishers/a/ok", Reply::json(200, R"({"ok":true})"));
    upstream->on("GET", "/publishers/a/down", Reply::json(503, R"({"error":"down"})"));
    for (auto const& [path, status] : {std::pair{"ok", 200}, std::pair{"down", 503}}) {
        // The counter runs on over both passes, so each answer is measured as a difference.
        auto const before = broker->agent_writes_for_testing();
        auto const answer = exchange(request("GET", fmt::format("/{}/api/publishers/a/{}", route_id, path)));
        EXPECT_EQ(status_of(answer), status) << path;
        EXPECT_TRUE(dechunk(body_of(answer)).second) << path << ": the last chunk is missing";
        EXPECT_EQ(broker->agent_writes_for_testing() - before, 1u) << path;
    }
}

TEST_F(CredentialBrokerTest, AClientBoundToAnotherLoopbackAddressIsAdmitted) {
    upstream->on("GET", "/mcp", Reply::json(200, "{}"));
    // The source address differs from the one the broker is reached at, so the peer check has to
    // accept more of the loopback range than 127.0.0.1.
    AgentConnection agent(broker->port(), "127.0.0.2");
    agent.send(request("GET", "/" + route_id + "/mcp"));
    EXPECT_EQ(status_of(agent.read_to_end()), 200);
}

TEST_F(CredentialBrokerTest, TheSixtyFifthConcurrentRequestIsBusyUntilOneEnds) {
    std::vector<std::shared_ptr<ChunkFeed>> feeds;
    // Feeds 0 to 63 belong to the numbered agents, and feed 64 to the request that is let in after
    // one has ended.
    for (int i = 0; i < 65; ++i)
        feeds.push_back(std::make_shared<ChunkFeed>());
    // Each agent's stream is the feed of its number, carried in a forwarded header.
    upstream->on("POST", "/mcp", [&](RecordedRequest const& sent) {
        // A request without the session header falls back to "64", the spare feed.
        return Reply::stream(feeds.at(std::stoul(sent.header("mcp-session-id").value_or("64"))));
    });
    std::vector<std::unique_ptr<AgentConnection>> agents;
    for (int i = 0; i < 64; ++i) {
        agents.push_back(std::make_unique<AgentConnection>(broker->port()));
        agents.back()->send(request("POST", "/" + route_id + "/mcp", fmt::format("Mcp-Session-Id: {}\r\n", i)));
    }
    // First all 64 requests must be at the vendor, then each agent must have its response head.
    // Only then are the slots surely held by open streams, and the next request is the 65th.
    ASSERT_TRUE(upstream->wait_for_requests(64));
    for (auto& agent : agents)
        ASSERT_EQ(status_of(agent->read_until("\r\n\r\n")), 200);
    EXPECT_EQ(broker->in_flight(), 64u);

    auto const busy = exchange(request("POST", "/" + route_id + "/mcp"));
    EXPECT_EQ(status_of(busy), 503);
    EXPECT_EQ(body_of(busy), R"({"error":"broker_busy"})");
    // The refused request must not have taken a slot or released one.
    EXPECT_EQ(broker->in_flight(), 64u);

    // Ends one stream only. Reading that agent to its end makes the test wait for the broker to
    // finish with it before the next request asks for the slot.
    feeds[0]->end();
    EXPECT_TRUE(dechunk(body_of(agents[0]->read_to_end())).second);
    AgentConnection next_agent(broker->port());
    next_agent.send(request("POST", "/" + route_id + "/mcp"));
    EXPECT_EQ(status_of(next_agent.read_until("\r\n\r\n")), 200);
    // Streams left open would keep the reads below waiting until the 20 s guard fails them. Agent
    // 0 is already at its end, so reading it again returns at once.
    for (auto& feed : feeds)
        feed->end();
    for (auto& agent : agents)
        agent->read_to_end();
    next_agent.read_to_end();
}

// Any local process may hold connections open and send nothing: with every head slot taken,
// the one waiting longest goes once it has had a second, so a real request still gets in.
TEST_F(CredentialBrokerTest, ARequestIsAnsweredWhileFiveHundredSilentConnectionsAreHeld) {
    upstream->on("POST", "/mcp", Reply::json(200, R"({"ok":1})"));
    asio::io_context io;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 500; ++i) {
        silent.emplace_back(io);
        silent.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), broker->port()));
    }
    // The time is taken before connecting, so the wait for a head slot is part of what is
    // measured.
    auto const sent = std::chrono::steady_clock::now();
    AgentConnection agent(broker->port());
    agent.send(request("POST", "/" + route_id + "/mcp", "", std::nullopt, R"({"q":1})"));
    auto const answer = agent.read_to_end();
    auto const waited = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(dechunk(body_of(answer)).first, R"({"ok":1})");
    // Five seconds leaves room above the one second a silent connection is granted, yet still
    // fails if the request had to wait for the held connections to leave.
    EXPECT_LT(waited, std::chrono::seconds(5));
    // The oldest silent ones were the ones dropped.
    pollfd closing{.fd = silent.front().native_handle(), .events = POLLIN, .revents = 0};
    // A socket closed by its peer becomes readable, so this waits for the close itself; the read
    // then has to report an orderly end, not a reset.
    ASSERT_EQ(::poll(&closing, 1, 5'000), 1);
    std::array<char, 1> byte{};
    boost::system::error_code ended;
    silent.front().read_some(asio::buffer(byte), ended);
    EXPECT_EQ(ended, asio::error::eof);
}

// An agent that stops reading cannot hold the relay: a write that is not taken within the write
// timeout closes the connection, and the next request is served.
TEST_F(CredentialBrokerTest, AHolderThatStopsReadingIsClosedAtTheWriteDeadline) {
    // This limit runs in real time: the test never advances the manual timers.
    start_broker(std::nullopt, [](BrokerOptions& options) { options.write_timeout = std::chrono::milliseconds(300); });
    auto feed = std::make_shared<ChunkFeed>();
    upstream->on("GET", "/mcp", Reply::stream(feed));
    upstream->on("POST", "/mcp", Reply::json(200, "{}"));
    test::LogCapture logs;
    // The small receive buffer fills early, so the broker's writes stall after less data.
    AgentConnection holder(broker->port(), "127.0.0.1", 4096);
    holder.send(request("GET", "/" + route_id + "/mcp"));
    // The head is read so that the stream is known to be open. From here the holder reads nothing
    // until the broker has given up.
    ASSERT_EQ(status_of(holder.read_until("\r\n\r\n")), 200);
    std::string const piece(64 * 1024, 'x');
    // Far more than the sockets between them buffer, a piece at a time until the broker gives up.
    bool closed = false;
    // Sends at most 64 MiB in 64 KiB pieces and searches the log after each full MiB, which keeps
    // the number of searches low.
    for (int i = 0; i < 1024 && !closed; ++i) {
        feed->send(piece);
        if (i % 16 == 15) closed = !logs.lines_containing("Closed a connection that stopped reading").empty();
    }
    // The loop may run out before the line is written, so this waits for it instead of looking
    // once.
    EXPECT_TRUE(logs.wait_for("[credential-broker] Closed a connection that stopped reading"));
    feed->end();
    // The holder now drains what the sockets still had buffered. The missing last chunk tells it
    // that the answer is not whole.
    EXPECT_FALSE(dechunk(body_of(holder.read_to_end())).second) << "the answer should end cut";
    EXPECT_EQ(status_of(exchange(request("POST", "/" + route_id + "/mcp", "", std::nullopt, "{}"))), 200);
}

// A lease holder that trickles its body must not keep a request slot: the body has a minimum rate
// once a short grace is over, and the whole request a deadline.
class SlowBodyTest : public CredentialBrokerTest {
protected:
    void SetUp() override {
        // The base setup has already started a broker with default limits; the call below replaces
        // it with one whose limits a test can reach.
        CredentialBrokerTest::SetUp();
        start_broker(std::nullopt, [](BrokerOptions& options) {
            // Grace and deadline are far enough apart for a test to hit one limit without the
            // other: a slow body fails soon after 300 ms, a steady one at 2 s.
            options.request_read_deadline = std::chrono::milliseconds(2'000);
            options.body_rate_grace = std::chrono::milliseconds(300);
            options.min_body_bytes_per_second = 100;
        });
        upstream->on("POST", "/mcp", Reply::json(200, "{}"));
    }

    // Feeds `piece` every `every` until the broker closes the connection (or 60 pieces went).
    static void trickle(AgentConnection& agent, std::string_view piece, std::chrono::milliseconds every) {
        for (int i = 0; i < 60; ++i) {
            try {
                // The first write after the broker closed can still succeed, since it only
                // provokes the reset. A later one throws, so the loop goes on until an exception
                // comes.
                agent.send(piece);
            } catch (boost::system::system_error const&) {
                return;
            }
            std::this_thread::sleep_for(every);
        }
        // Reached only if sixty pieces went through without an error, which means that neither
        // limit was applied.
        ADD_FAILURE() << "the broker kept reading a trickling body";
    }

    void expect_next_request_served() {
        // The slot must already be free here, before the new request asks for one.
        EXPECT_EQ(broker->in_flight(), 0u);
        auto const answer = exchange(request("POST", "/" + route_id + "/mcp", "", std::nullopt, R"({"ok":1})"));
        EXPECT_EQ(status_of(answer), 200);
        // Exactly one request: the slow one never got as far as the vendor.
        ASSERT_EQ(upstream->requests().size(), 1u);
        EXPECT_EQ(upstream->requests().back().body, R"({"ok":1})");
    }
};

TEST_F(SlowBodyTest, ABodyBelowTheMinimumRateIsClosed) {
    test::LogCapture logs;
    AgentConnection agent(broker->port());
    agent.send(request("POST", "/" + route_id + "/mcp", "Content-Length: 1000\r\n") + "x");
    // One byte a second against a minimum of 100, so the rate limit has to act before the 2 s
    // deadline does.
    trickle(agent, "x", std::chrono::milliseconds(1'000));
    EXPECT_EQ(agent.read_to_end(), "");  // closed, nothing answered
    EXPECT_TRUE(logs.wait_for("[credential-broker] Closed a request whose body came too slowly"));
    EXPECT_TRUE(upstream->requests().empty());
    expect_next_request_served();
}

TEST_F(SlowBodyTest, ABodyPastTheRequestDeadlineIsClosed) {
    test::LogCapture logs;
    AgentConnection agent(broker->port());
    // At 100 bytes every 200 ms the rate is about 500 a second, so only the deadline can end this
    // request, after roughly ten pieces.
    agent.send(request("POST", "/" + route_id + "/mcp", "Content-Length: 100000\r\n"));
    // Five times the minimum rate, but the whole body would take 200 s.
    trickle(agent, std::string(100, 'x'), std::chrono::milliseconds(200));
    EXPECT_EQ(agent.read_to_end(), "");
    // The two limits log different lines, and this is how the test tells which one closed the
    // connection.
    EXPECT_TRUE(logs.wait_for("[credential-broker] Closed a request whose body missed the request deadline"));
    EXPECT_TRUE(upstream->requests().empty());
    expect_next_request_served();
}

TEST_F(CredentialBrokerTest, OnlyListedHeadersCrossEitherWay) {
    upstream->on("POST", "/mcp",
                 Reply::text(200, "ok",
                             {{"Content-Type", "text/plain"},
                              {"Set-Cookie", "a=b"},
                              {"X-Request-Id", "rq-1"},
                              {"Mcp-Session-Id", "m-1"}}));
    auto const answer = exchange(request("POST", "/" + route_id + "/mcp",
                                         "Accept: text/event-stream\r\nCookie: c=d\r\nMcp-Session-Id: m-1\r\n"
                                         "X-Forwarded-For: 10.0.0.1\r\nUser-Agent: agent/1\r\n",
                                         std::nullopt, R"({"jsonrpc":"2.0"})"));
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_TRUE(has_header_line(answer, "content-type: text/plain"));
    EXPECT_TRUE(has_header_line(answer, "x-request-id: rq-1"));
    EXPECT_TRUE(has_header_line(answer, "mcp-session-id: m-1"));
    // Looks for the cookie's value, so the check holds however the header name might be spelled.
    EXPECT_EQ(answer.find("a=b"), std::string::npos);
    EXPECT_EQ(dechunk(body_of(answer)), std::make_pair(std::string("ok"), true));

    auto const sent = upstream->requests().at(0);
    EXPECT_EQ(sent.body, R"({"jsonrpc":"2.0"})");
    std::vector<std::string> names;
    for (auto const& [name, value] : sent.headers)
        names.push_back(name);
    // The agent sent its capability in this header. The vendor must see the key in its place.
    EXPECT_EQ(sent.header("authorization"), "Bearer key-1");
    // The agent sent no Accept-Encoding, so the broker adds this itself. It asks the vendor for a
    // body without content coding.
    EXPECT_EQ(sent.header("accept-encoding"), "identity");
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
    EXPECT_EQ(sent.header("mcp-session-id"), "m-1");
    EXPECT_EQ(sent.header("user-agent"), "agent/1");
    EXPECT_FALSE(sent.header("cookie"));
    EXPECT_FALSE(sent.header("x-forwarded-for"));
    // The agent sent neither of the next two, so this also shows that nothing on the way upstream
    // adds them, even with a body present.
    EXPECT_FALSE(sent.header("content-type"));
    EXPECT_FALSE(sent.header("expect"));

    // Without an Accept of the agent's, none goes upstream at all.
    exchange(request("GET", "/" + route_id + "/mcp"));
    EXPECT_FALSE(upstream->requests().at(1).header("accept"));
}

TEST_F(CredentialBrokerTest, TheBearerFollowsTheTarget) {
    upstream->on_prefix("*", "/", [](RecordedRequest const&) { return Reply::json(200, "{}"); });
    // This route has both bearers, so the header seen at the vendor shows which one each target
    // picks.
    auto const signed_in = broker->register_route("p1", "s2", Secret("key-2"), "oauth-2", kExpiry);
    auto const r = route_of(signed_in);
    exchange(request("POST", "/" + r + "/mcp", "", signed_in.capability));
    exchange(request("GET", "/" + r + "/api/publishers/acme", "", signed_in.capability));
    // Clears the token on the live route. The next MCP request must fall back to the key with the
    // same URL and capability.
    broker->routes().set_session_mcp_oauth_token("p1", "s2", std::nullopt);
    exchange(request("POST", "/" + r + "/mcp", "", signed_in.capability));
    auto const sent = upstream->requests();
    // Three requests for three exchanges: a successful answer is not sent again with the other
    // bearer.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer oauth-2");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer key-2");
    EXPECT_EQ(sent[2].header("authorization"), "Bearer key-2");
}

TEST_F(CredentialBrokerTest, ServerSentEventsArriveOneByOne) {
    auto feed = std::make_shared<ChunkFeed>();
    upstream->on("GET", "/mcp", Reply::stream(feed));
    AgentConnection agent(broker->port());
    agent.send(request("GET", "/" + route_id + "/mcp"));
    feed->send("data: one\n\n");
    auto const first = agent.read_until("data: one\n\n");
    // The second event has not been sent yet, so the first one must have come through by itself. A
    // relay that collected the stream would leave read_until() waiting until its guard fails.
    EXPECT_EQ(first.find("data: two"), std::string::npos);
    feed->send("data: two\n\n");
    agent.read_until("data: two\n\n");
    feed->end();
    auto const whole = agent.read_to_end();
    EXPECT_EQ(dechunk(body_of(whole)), std::make_pair(std::string("data: one\n\ndata: two\n\n"), true));
    EXPECT_TRUE(has_header_line(whole, "Transfer-Encoding: chunked"));
}

TEST_F(CredentialBrokerTest, AStreamIsCutWhenItsRouteIsRevokedOrRotated) {
    enum class Cut { RevokeWhileIdle, RotateWhileIdle, RevokeBeforeNextBytes };
    for (auto cut : {Cut::RevokeWhileIdle, Cut::RotateWhileIdle, Cut::RevokeBeforeNextBytes}) {
        // A new broker for each pass brings s1 back after a revocation and puts its generation
        // back to 0, which the rotation below names.
        start_broker();
        auto feed = std::make_shared<ChunkFeed>();
        upstream->on("GET", "/mcp", Reply::stream(feed));
        AgentConnection agent(broker->port());
        agent.send(request("GET", "/" + route_id + "/mcp"));
        feed->send("data: one\n\n");
        // The relay must have passed on the first event before the cut, or the test would exercise
        // a refusal and not a running stream.
        agent.read_until("data: one\n\n");
        if (cut == Cut::RotateWhileIdle) {
            // Rotation cuts the stream too, though the session lives on: the request holds the old
            // route, and that one is flagged as revoked.
            ASSERT_TRUE(must(broker->routes().rotate_session("p1", "s1", Secret("key-9"), kExpiry, 0)));
        } else {
            broker->revoke_session("s1");
        }
        if (cut == Cut::RevokeBeforeNextBytes) {
            // The event comes after the revocation, so the relay has to look at the flag before it
            // passes bytes on. The timers are not advanced in this case.
            feed->send("data: two\n\n");
        } else {
            // The relay notices while it waits for bytes that never come.
            ASSERT_TRUE(test::wait_for_sleepers(timers)) << "the relay does not watch the idle stream";
            timers.advance(std::chrono::seconds(1));
        }
        auto const answer = agent.read_to_end();
        auto const [bytes, complete] = dechunk(body_of(answer));
        EXPECT_EQ(bytes, "data: one\n\n") << static_cast<int>(cut);
        // The closing chunk must be missing, so the agent can tell a cut stream from one that
        // ended by itself.
        EXPECT_FALSE(complete) << static_cast<int>(cut);
        feed->end();
    }
}

asio::awaitable<void> answer_recoveries(Receiver<BrokerRecoveryRequest>& inbox, PublisherCredentialBroker& broker,
                                        std::vector<BrokerRecoveryRequest>& seen, int count) {
    // Plays the owner of the leases for a fixed number of requests. It works on references, so the
    // caller must wait for it to finish before the inbox, the broker or the list goes away.
    for (int i = 0; i < count; ++i) {
        auto receiving = inbox.receive();
        auto received = co_await std::move(receiving);
        // A closed channel ends the coroutine early without a failure.
        if (!received) co_return;
        bool renewed = true;
        // For a refused OAuth token it reports success without touching the key. Otherwise the
        // rotation is finished before the reply, so the renewed key is in the table when the
        // broker tries again.
        if (!received->mcp_oauth_refused) {
            renewed = must(broker.routes().rotate_session(received->profile_id, received->session_id,
                                                          Secret("key-renewed"), kExpiry, received->generation));
        }
        // Taken out first, because the next line moves the whole request into the list, reply
        // included.
        auto reply = std::move(received->reply);
        seen.push_back(std::move(*received));
        (void)reply.send(renewed);
    }
}

TEST_F(CredentialBrokerTest, ARefusedKeyIsRecoveredKeepingCapabilityAndUrls) {
    auto [sender, inbox] = make_unbounded_channel<BrokerRecoveryRequest>();
    broker->set_recovery_sender(std::move(sender));
    std::vector<BrokerRecoveryRequest> seen;
    auto answering = asio::co_spawn(runtime->executor(), answer_recoveries(inbox, *broker, seen, 1), asio::use_future);
    // Answers 401 to any bearer but the renewed key, so a 200 proves that the retry read the route
    // again.
    upstream->on("GET", "/publishers/acme", [](RecordedRequest const& sent) {
        return sent.header("authorization") == "Bearer key-renewed" ? Reply::json(200, R"({"ok":true})")
                                                                    : Reply::json(401, R"({"error":"expired"})");
    });
    auto const answer = exchange(request("GET", "/" + route_id + "/api/publishers/acme"));
    // Waits for the coroutine to end, which makes the list ready to read and passes on an
    // exception thrown inside it.
    answering.get();
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_EQ(dechunk(body_of(answer)).first, R"({"ok":true})");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].session_id, "s1");
    EXPECT_EQ(seen[0].generation, 0u);
    EXPECT_FALSE(seen[0].mcp_oauth_refused);
    // One refused attempt and one retry.
    ASSERT_EQ(upstream->requests().size(), 2u);
    // The same capability and URL still reach the renewed key.
    EXPECT_EQ(status_of(exchange(request("GET", "/" + route_id + "/api/publishers/acme"))), 200);
}

TEST_F(CredentialBrokerTest, AReauthAnswerIsRelayedWithoutRecovery) {
    auto [sender, inbox] = make_unbounded_channel<BrokerRecoveryRequest>();
    // A sender is set so that a recovery, if one were asked for, would show up in the inbox.
    broker->set_recovery_sender(std::move(sender));
    upstream->on("POST", "/mcp", Reply::json(401, R"({"error":"sign in"})", {{"X-Tavro-Reauth-Required", "1"}}));
    auto const answer = exchange(request("POST", "/" + route_id + "/mcp"));
    EXPECT_EQ(status_of(answer), 401);
    EXPECT_TRUE(has_header_line(answer, "x-tavro-reauth-required: 1"));
    EXPECT_FALSE(inbox.try_receive());
    // No replay either: the agent gets the vendor's first answer.
    EXPECT_EQ(upstream->requests().size(), 1u);
    // The answer is passed on and still recorded as a fault of the session.
    auto const fault = broker->last_upstream_fault("s1");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 401);
}

TEST_F(CredentialBrokerTest, AFailedOAuthAnswerIsReplayedOnceWithTheKey) {
    auto const signed_in = broker->register_route("p1", "s2", Secret("key-2"), "oauth-2", kExpiry);
    upstream->on("POST", "/mcp", Reply::json(503, R"({"error":"down"})"));
    auto const answer = exchange(request("POST", "/" + route_of(signed_in) + "/mcp", "", signed_in.capability));
    EXPECT_EQ(status_of(answer), 503);
    auto const sent = upstream->requests();
    // Two attempts and no third: both bearers failed, and the agent gets the second answer.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer oauth-2");
    EXPECT_EQ(sent[1].header("authorization"), "Bearer key-2");
    auto const fault = broker->last_upstream_fault("s2");
    ASSERT_TRUE(fault);
    // The recorded fault describes the last attempt, so it names the key and not the OAuth token.
    EXPECT_EQ(fault->bearer, FaultBearer::ApiKey);
    EXPECT_EQ(fault->method, "POST");
    EXPECT_EQ(fault->route, BrokerTargetKind::Mcp);
    // The manual clock stands still, so the times can be compared exactly.
    EXPECT_EQ(fault->at_ms, clock.now_ms());
    // Doubled braces are fmt's escape for single ones. The vendor's JSON body appears as a string
    // value, hence the escaped quotes inside it.
    EXPECT_EQ(write_json(upstream_fault_json(*fault)),
              fmt::format(R"({{"route":"mcp","method":"POST","status":503,"bearer":"api_key",)"
                          R"("bodyHead":"{{\"error\":\"down\"}}","atMs":{}}})",
                          clock.now_ms()));
    // The fault goes with the session, so nothing of s2 can be asked for afterwards.
    broker->revoke_session("s2");
    EXPECT_FALSE(broker->last_upstream_fault("s2"));
}

TEST_F(CredentialBrokerTest, AnUnreachableVendorIsA502WithoutItsUrl) {
    auto const closed = fmt::format("https://127.0.0.1:{}", support::closed_loopback_port());
    start_broker(closed);
    // Capturing starts after the restart, so the lines belong to this one request.
    test::LogCapture logs;
    auto const answer = exchange(request("POST", "/" + route_id + "/mcp"));
    EXPECT_EQ(status_of(answer), 502);
    EXPECT_EQ(body_of(answer), R"({"error":"upstream_unreachable"})");
    auto const lines = logs.lines_containing("[credential-broker] Upstream request failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(closed), std::string::npos) << lines[0];
}

// The name resolves to the plain-http stand-in, so only the rule stands between the key and it.
TEST_F(CredentialBrokerTest, APlainHttpVendorIsRefused) {
    auto const port = std::to_string(upstream->port());
    // Maps the name and port to loopback. Without the entry the request could fail on name lookup
    // and the test would pass for the wrong reason.
    http::set_resolve_for_testing({"vendor.test:" + port + ":127.0.0.1"});
    start_broker("http://vendor.test:" + port);
    upstream->on("POST", "/mcp", Reply::json(200, "{}"));
    auto const answer = exchange(request("POST", "/" + route_id + "/mcp"));
    // The mapping is not part of the fixture, so it is cleared by hand, before the checks, and
    // does not reach later tests.
    http::set_resolve_for_testing({});
    EXPECT_EQ(status_of(answer), 502);
    // The 502 alone could also mean a failed connection. The empty list shows that no request, and
    // so no key, went out.
    EXPECT_TRUE(upstream->requests().empty());
}

// A test build's window talks to a plain-http vendor stand-in on loopback.
TEST_F(CredentialBrokerTest, APlainHttpLoopbackVendorIsReachedInATestBuild) {
    start_broker(upstream->origin());
    upstream->on("POST", "/mcp", Reply::json(503, R"({"error":"down"})"));
    auto const answer = exchange(request("POST", "/" + route_id + "/mcp"));
    EXPECT_EQ(status_of(answer), 503);
    // This route has no OAuth token, so a 503 to the key leaves no other bearer to try and the
    // request is sent once.
    ASSERT_EQ(upstream->requests().size(), 1u);
    EXPECT_EQ(upstream->requests()[0].header("authorization"), "Bearer key-1");
    auto const fault = broker->last_upstream_fault("s1");
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->status, 503);
}

TEST_F(CredentialBrokerTest, RepeatedFaultsLogOncePerMinute) {
    upstream->on("POST", "/mcp", Reply::json(500, R"({"error":"boom"})"));
    test::LogCapture logs;
    // Monotonic time does not move during the loop, so all ten faults fall into one minute: the
    // first is logged, the other nine are counted.
    for (int i = 0; i < 10; ++i) {
        auto const answer = exchange(request("POST", "/" + route_id + "/mcp"));
        EXPECT_EQ(dechunk(body_of(answer)).first, R"({"error":"boom"})");
    }
    // Sixty seconds on, the eleventh fault is logged again and carries the nine that were held
    // back.
    monotonic_elapsed = monotonic_elapsed.load() + std::chrono::seconds(60);
    exchange(request("POST", "/" + route_id + "/mcp"));
    auto const lines = logs.lines_containing("[credential-broker] mcp POST answered 500 to the api_key bearer");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].ends_with("more in the last minute)"));
    // The count stands after the body, and the faults that were logged themselves are not part of
    // it.
    EXPECT_TRUE(lines[1].ends_with(R"({"error":"boom"} (+9 more in the last minute))")) << lines[1];
}

TEST_F(CredentialBrokerTest, NoKeyOrCapabilityReachesTheLog) {
    test::LogCapture logs;
    upstream->on("POST", "/mcp", Reply::json(500, "{}"));
    exchange(request("POST", "/" + route_id + "/mcp"));
    // The request before this one logs a vendor fault under the real key; this one is refused for
    // a wrong capability, so both paths run before the lines are searched.
    exchange(request("GET", "/" + route_id + "/mcp", "", std::string(48, 'b')));
    for (auto const& line : logs.lines()) {
        EXPECT_EQ(line.find("key-1"), std::string::npos) << line;
        EXPECT_EQ(line.find(endpoints.capability), std::string::npos) << line;
        // The route id must stay out of the log as well, since it is part of the URL that leads to
        // the key.
        EXPECT_EQ(line.find(route_id), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace tavro::leases
