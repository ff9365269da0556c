/*
 * Runs a loopback HTTP listener that swaps an agent's capability for the real credential and
 * relays the upstream answer. The accept loop gives each connection its own strand and a place in
 * the list of those still sending a head; once the head is in, the request takes one of the
 * request slots, passes the admission checks, has its body read and is forwarded. Forwarding may
 * replay with another bearer or ask for a renewed lease before the answer is streamed back. Inner
 * is the shared state: the listener and each connection hold it by shared pointer, so it outlives
 * the broker object while work remains.
 */
#include "leases/credential_broker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/service_urls.hpp"
#include "core/timeout.hpp"
#include "leases/lease_rules.hpp"

namespace tavro::leases {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The logger is looked up on first use and the reference is kept for later calls.
log::Logger& broker_log() {
    static log::Logger& logger = log::get("leases");
    return logger;
}

// Counts a request or connection for as long as it is being served.
class BrokerCountGuard {
public:
    // The caller must already have added one to the counter; the guard only takes it off again.
    explicit BrokerCountGuard(std::atomic<std::size_t>& counter) : m_counter(&counter) {}
    BrokerCountGuard(BrokerCountGuard const&) = delete;
    BrokerCountGuard& operator=(BrokerCountGuard const&) = delete;
    ~BrokerCountGuard() { release(); }
    // Clearing the pointer makes a second call do nothing, so an early release followed by the
    // destructor subtracts once, not twice.
    void release() {
        if (m_counter != nullptr) m_counter->fetch_sub(1);
        m_counter = nullptr;
    }

private:
    std::atomic<std::size_t>* m_counter;
};

}  // namespace

// Different strands reach this state at once, so the parts that change have a mutex of their own,
// are atomic, or stay on one strand. The locks are held for short steps and not across a co_await,
// where the coroutine could resume on another thread.
struct PublisherCredentialBroker::Inner {
    Inner(asio::any_io_executor executor_, tcp::acceptor acceptor_, std::uint16_t port,
          std::unique_ptr<http::HttpClient> client_, BrokerOptions options_)
        : executor(std::move(executor_)),
          acceptor(std::move(acceptor_)),
          routes(port),
          client(std::move(client_)),
          options(std::move(options_)) {}

    // Wall time is for lease expiry and fault timestamps. The fault log window uses monotonic_now
    // instead, so a change of the system clock cannot stretch or shorten it.
    std::int64_t wall_ms() const { return options.clock != nullptr ? options.clock->now_ms() : now_ms(); }
    TimerSource& timers() const { return options.timers != nullptr ? *options.timers : steady_timers(); }
    std::chrono::steady_clock::time_point monotonic_now() const {
        return options.monotonic ? options.monotonic() : std::chrono::steady_clock::now();
    }

    // A connection still waiting for its head, oldest first in `head_waits`.
    struct HeadWait {
        // A connection finds its own entry by this id, because older entries may have left the
        // list in the meantime.
        std::uint64_t id = 0;
        std::chrono::steady_clock::time_point accepted;
        // Weak, so the list does not keep a finished connection's socket open.
        std::weak_ptr<beast::tcp_stream> stream;
    };

    asio::any_io_executor executor;
    tcp::acceptor acceptor;  // touched only on the acceptor's strand after start
    BrokerRouteTable routes;
    // Counts requests whose head has arrived; connections still waiting for one are in head_waits
    // instead.
    std::atomic<std::size_t> in_flight{0};
    std::mutex head_waits_mutex;
    std::list<HeadWait> head_waits;
    // Guarded by head_waits_mutex and raised before use, so the first id is 1.
    std::uint64_t next_head_wait = 0;
    FaultLogGate fault_gate;
    mutable std::mutex faults_mutex;
    // One entry per session id, the latest fault replacing the one before. The transparent
    // comparator allows lookups by string_view without building a string.
    std::map<std::string, UpstreamFault, std::less<>> last_faults;
    mutable std::mutex recovery_mutex;
    // Empty until set_recovery_sender is called; until then a recovery fails at once.
    std::optional<Sender<BrokerRecoveryRequest>> recovery;
    std::unique_ptr<http::HttpClient> client;
    BrokerOptions options;
#ifdef TAVRO_TEST_BUILD
    std::atomic<std::size_t> agent_writes{0};
#endif
};

namespace {

using BrokerInner = PublisherCredentialBroker::Inner;
using BrokerStream = beast::tcp_stream;

constexpr std::size_t kMaxConcurrentRequests = 64;
constexpr std::size_t kFaultHeadBytes = 256;

// Does nothing outside a test build, which is why the parameter may be unused.
void broker_count_write([[maybe_unused]] BrokerInner& inner) {
#ifdef TAVRO_TEST_BUILD
    inner.agent_writes.fetch_add(1);
#endif
}

// False when the agent's side failed or took nothing for the write timeout (the stream is then
// closed, and logged).
asio::awaitable<bool> broker_write_all(BrokerInner& inner, BrokerStream& stream, std::string_view bytes) {
    broker_count_write(inner);
    // The deadline is set once for the whole write and is not renewed by partial progress, so all
    // of `bytes` must be taken within write_timeout.
    stream.expires_after(inner.options.write_timeout);
    // The buffer only points at the caller's bytes, so they must stay alive and unchanged until
    // the write completes. Callers keep them in their own coroutine frame while they await.
    auto writing = asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    auto [error, written] = co_await std::move(writing);
    // Clears the deadline, so a later read or write on this stream does not inherit one that has
    // run out.
    stream.expires_never();
    if (error == beast::error::timeout) {
        broker_log().warn("[credential-broker] Closed a connection that stopped reading: {} of {} bytes taken in {} ms",
                          written, bytes.size(), inner.options.write_timeout.count());
    }
    co_return !error;
}

// The refusal is taken by value so that it lives in the coroutine's frame. The result of the write
// is dropped because the request ends here either way.
asio::awaitable<void> broker_respond_refusal(BrokerInner& inner, BrokerStream& stream, BrokerRefusal refusal) {
    auto const body = refusal_body(refusal);
    auto answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        refusal.status, http::reason_phrase(refusal.status), body.size(), body);
    co_await broker_write_all(inner, stream, answer);
}

// The client's error text without the request URL in it.
std::string broker_error_without_url(std::string message, std::string_view url) {
    auto strip = [&message](std::string const& from, std::string_view to) {
        for (auto at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    };
    strip(fmt::format(" for url ({})", url), "");
    strip(fmt::format(" to {} ", url), " ");
    return message;
}

// The gate limits only the log line: the fault is stored for its session even when the line is
// held back, so last_upstream_fault stays current.
void broker_note_upstream_fault(BrokerInner& inner, std::string const& session_id, UpstreamFault const& fault) {
    if (auto suffix = inner.fault_gate.admit(fault.route, fault.status, inner.monotonic_now()))
        broker_log().warn("{}", upstream_fault_line(fault, session_id, *suffix));
    std::lock_guard lock(inner.faults_mutex);
    inner.last_faults.insert_or_assign(session_id, fault);
}

// Asks the receiver of recovery requests to renew the lease and waits for its verdict. A missing
// receiver, a failed send, a timeout and a plain "no" all come back as false. True says only that
// a renewal was reported, so the caller still has to look the route up again.
asio::awaitable<bool> broker_recover_route(BrokerInner& inner, BrokerRoute route, bool mcp_oauth_refused) {
    std::optional<Sender<BrokerRecoveryRequest>> sender;
    {
        // The sender is copied out under the lock so that the wait below runs without it.
        std::lock_guard lock(inner.recovery_mutex);
        sender = inner.recovery;
    }
    if (!sender) co_return false;
    auto [reply, answer] = make_reply<bool>();
    BrokerRecoveryRequest request;
    request.profile_id = route.profile_id;
    request.session_id = route.session_id;
    // The generation this request saw, which tells the receiver which key the request was using.
    request.generation = route.generation;
    request.mcp_oauth_refused = mcp_oauth_refused;
    request.reply = std::move(reply);
    if (!sender->try_send(std::move(request))) co_return false;
    auto waiting = with_timeout(answer.receive(), inner.options.recovery_wait, inner.timers());
    auto renewed = co_await std::move(waiting);
    // Both parts are needed: the first says an answer came in time, the second is that answer.
    co_return renewed && *renewed;
}

// What stays the same across attempts. One request can send it up to three times: first with the
// OAuth bearer, then with the API key after a 5xx, then with a renewed route after a 401. The
// bearer is therefore not part of it.
struct BrokerUpstreamCall {
    std::string method;
    std::string url;
    BrokerTargetKind kind = BrokerTargetKind::Mcp;
    std::vector<HeaderField> forwarded;
    std::string body;
};

// Publisher API calls use the API key even when the route has an OAuth token. The same test picks
// the bearer to send and names it in the fault record, so the two agree.
bool broker_uses_oauth_bearer(BrokerRoute const& route, BrokerTargetKind kind) {
    return kind == BrokerTargetKind::Mcp && route.mcp_oauth_token != nullptr;
}

// The route is taken by value so that the frame holds the secret alive, even if the table replaces
// it during the wait. The call is only referenced and must outlive the send.
asio::awaitable<Result<http::ResponseStream>> broker_send_upstream(BrokerInner& inner, BrokerUpstreamCall const& call,
                                                                   BrokerRoute route) {
    http::Request request;
    request.method = call.method;
    request.url = call.url;
    auto const& bearer = broker_uses_oauth_bearer(route, call.kind) ? *route.mcp_oauth_token : *route.api_key;
    request.headers.push_back({"authorization", fmt::format("Bearer {}", bearer.expose()), http::Sensitive::Yes});
    // Asks for an uncompressed body: content-encoding is not among the relayed headers, so an
    // agent could not tell that a body was compressed, and the fault head would not be readable
    // text.
    request.headers.push_back({"accept-encoding", "identity"});
    for (auto const& header : call.forwarded)
        request.headers.push_back({header.name, header.value});
    // Copied rather than moved, since the same call may be sent again.
    request.body = call.body;
    request.body_presence = call.body.empty() ? http::BodyPresence::Absent : http::BodyPresence::Present;
    // Connecting may take 15 s. Publisher API calls also get 300 s through timeout_ms; for MCP
    // calls that field is left at its default.
    request.connect_timeout_ms = 15'000;
    if (call.kind == BrokerTargetKind::PublisherApi) request.timeout_ms = 300'000;
    // A redirect goes back to the agent as it came, so the bearer is not carried on to another
    // location. As a status outside 200 to 299 it is also recorded as a fault.
    request.redirects = http::Redirects::DoNotFollow;
    request.exact_relay = true;
    // upstream_url let only an https URL through, or loopback http in a test build.
    request.https_only = kUpstreamLoopbackHttp == LoopbackHttp::Refused ||
                         ascii_lower(std::string_view(call.url).substr(0, 7)) != "http://";
    auto opening = inner.client->open(std::move(request));
    co_return co_await std::move(opening);
}

// Waits while a relay runs and ends (so the relay is cancelled) once the route is revoked.
asio::awaitable<void> broker_watch_revocation(BrokerInner& inner, std::shared_ptr<std::atomic<bool>> revoked) {
    // A revocation is noticed at the next check, so it can take up to about one idle_check to cut
    // a relay that is waiting on a silent upstream.
    while (!revoked->load()) {
        auto sleeping = inner.timers().sleep_for(inner.options.idle_check);
        if (!co_await std::move(sleeping)) co_return;
    }
}

// Writes the head, then the body in chunks as it arrives; a revocation, a read or a write error
// ends it without the last chunk, so the agent sees a cut answer. What is in hand goes out in one
// write (a small answer: head, body and end together); nothing is held back to wait for more.
asio::awaitable<void> broker_relay_body(BrokerInner& inner, BrokerStream& stream, http::ResponseStream& upstream,
                                        std::string already_read, std::shared_ptr<std::atomic<bool>> revoked) {
    std::vector<HeaderField> received;
    for (auto const& header : upstream.head().headers)
        received.push_back({header.name, header.value});
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\n", upstream.head().status, http::reason_phrase(upstream.head().status));
    for (auto const& header : relayed_response_headers(received))
        out.append(fmt::format("{}: {}\r\n", header.name, header.value));
    // Chunked framing lets the body start before its length is known, and lets a missing last
    // chunk tell the agent that the answer was cut.
    out.append("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n");

    // False once the agent's side failed.
    auto flush = [&inner, &stream, &out]() -> asio::awaitable<bool> {
        // Nothing gathered means nothing to write, which keeps the loop below free to call this
        // whenever it is about to wait.
        if (out.empty()) co_return true;
        auto writing = broker_write_all(inner, stream, out);
        bool const written = co_await std::move(writing);
        out.clear();
        co_return written;
    };
    // False on a revocation, which ends the answer after what was framed before it.
    auto frame = [&out, &revoked](std::string_view bytes) {
        // 20000 bytes become chunks of 8192, 8192 and 3616 bytes, with sizes written as 2000, 2000
        // and e20. Empty input frames nothing, which matters because a chunk of size zero would
        // end the body.
        for (std::size_t at = 0; at < bytes.size(); at += kRelayChunkBytes) {
            if (revoked->load()) return false;
            out.append(chunk_frame(bytes.substr(at, kRelayChunkBytes)));
        }
        return true;
    };

    // A stream's head goes out at once, before any of its body is awaited.
    if (!upstream.ended()) {
        auto flushing = flush();
        if (!co_await std::move(flushing)) co_return;
    }
    // These bytes were taken off the stream while the fault head was gathered, so they must go out
    // before anything read next.
    bool whole = frame(already_read);
    while (whole) {
        if (revoked->load()) {
            whole = false;
            break;
        }
        // A chunk that is already there is added to the same write; only when the next read would
        // have to wait is the gathered text sent first.
        if (!upstream.chunk_ready()) {
            auto flushing = flush();
            if (!co_await std::move(flushing)) co_return;
        }
        auto reading = upstream.next_chunk();
        auto chunk = co_await std::move(reading);
        // A failed read marks the answer as cut. An empty result without an error is the normal
        // end, which leaves `whole` true.
        if (!chunk) whole = false;
        if (!chunk || !*chunk) break;
        whole = frame(**chunk);
    }
    // The flag is read once more because a revocation can land during the last read, after the
    // check at the top of the loop.
    if (whole && !revoked->load()) out.append(kLastChunk);
    // Also runs for a cut answer, so the agent gets what was framed before the cut.
    auto flushing = flush();
    co_await std::move(flushing);
}

// For a status outside 200 to 299, reads the start of the body to record a fault, then relays the
// answer with those bytes put back in front. The route passed in must be the one whose bearer got
// this answer, as both the fault record and the revoked flag come from it.
asio::awaitable<void> broker_relay(BrokerInner& inner, BrokerStream& stream, http::ResponseStream upstream,
                                   BrokerUpstreamCall const& call, BrokerRoute route) {
    bool const oauth = broker_uses_oauth_bearer(route, call.kind);
    std::string already_read;
    int const status = upstream.head().status;
    if (status < 200 || status > 299) {
        // Chunks are kept whole: after reads of 200 and 100 bytes, 300 are held and relayed, while
        // the fault record takes the first 256.
        while (already_read.size() < kFaultHeadBytes) {
            auto reading = upstream.next_chunk();
            auto chunk = co_await std::move(reading);
            if (!chunk || !*chunk) break;
            already_read.append(**chunk);
        }
        UpstreamFault fault;
        fault.route = call.kind;
        fault.method = call.method;
        fault.status = status;
        fault.bearer = oauth ? FaultBearer::OAuth : FaultBearer::ApiKey;
        // Scrubbed before it is stored, since the same text goes into the log line and out through
        // last_upstream_fault.
        fault.body_head = scrub_body_head(std::string_view(already_read).substr(0, kFaultHeadBytes));
        fault.at_ms = inner.wall_ms();
        broker_note_upstream_fault(inner, route.session_id, fault);
    }
    // An awaitable does not start until it is awaited, so the relay has not touched `upstream`
    // when the next line asks whether it has ended.
    auto relaying = broker_relay_body(inner, stream, upstream, std::move(already_read), route.revoked);
    // An answer wholly in hand goes out in one write: there is no wait for a revocation to cut.
    if (upstream.ended()) {
        co_await std::move(relaying);
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    auto watching = broker_watch_revocation(inner, route.revoked);
    // Whichever side finishes first cancels the other: a finished relay stops the watcher, and a
    // revocation breaks off a relay that is waiting for the upstream or the agent.
    co_await (std::move(relaying) || std::move(watching));
}

// Sends the call and relays one answer, with at most one replay and one recovery in between.
// `sent`, `route` and `oauth` describe the current answer and the credential behind it, and must
// change together: later steps choose the kind of recovery, the fault label and the revoked flag
// from them.
asio::awaitable<void> broker_forward(BrokerInner& inner, BrokerStream& stream, BrokerUpstreamCall call,
                                     BrokerRoute route, std::string route_id) {
    auto first_send = broker_send_upstream(inner, call, route);
    auto sent = co_await std::move(first_send);
    if (!sent) {
        broker_log().warn("[credential-broker] Upstream request failed: {}",
                          broker_error_without_url(sent.error().message, call.url));
        co_await broker_respond_refusal(inner, stream, {.status = 502, .error = "upstream_unreachable", .rule = {}});
        co_return;
    }
    bool oauth = broker_uses_oauth_bearer(route, call.kind);
    int const first_status = sent->head().status;
    // Only a server error under the OAuth bearer is replayed. For example, a 503 leads to a second
    // send with the API key, and if that gets a 401, the recovery below asks for a new key rather
    // than a new token.
    if (oauth && first_status >= 500 && first_status <= 599) {
        auto key_route = route.with_api_key_bearer();
        auto replay_send = broker_send_upstream(inner, call, key_route);
        auto replayed = co_await std::move(replay_send);
        if (!replayed) {
            // A replay that could not be sent changes nothing else: the first 5xx answer is still
            // held and is relayed to the agent.
            broker_log().warn(
                "[credential-broker] /mcp answered {} to the Hosted MCP OAuth bearer and the API-key replay failed: {}",
                first_status, broker_error_without_url(replayed.error().message, call.url));
        } else {
            broker_log().warn(
                "[credential-broker] /mcp answered {} to the Hosted MCP OAuth bearer; replayed with the API-key "
                "lease: {}",
                first_status, replayed->head().status);
            sent = std::move(replayed);
            route = std::move(key_route);
            oauth = false;
        }
    }
    // An answer that already carries x-tavro-reauth-required skips recovery and goes to the agent
    // with that header, which is on the list of relayed ones.
    if (sent->head().status == 401 && !sent->head().header("x-tavro-reauth-required")) {
        auto recovering = broker_recover_route(inner, route, oauth);
        if (co_await std::move(recovering)) {
            // A renewed OAuth token leaves the generation alone, so any live route with the same
            // capability will do. A renewed API key must show a higher generation, or the retry
            // would send the refused key again.
            auto renewed = oauth ? inner.routes.current_route(route_id, route)
                                 : inner.routes.route_after_recovery(route_id, route);
            // Without a usable route the original 401 is relayed.
            if (renewed) {
                // There is no loop here, so a second 401 goes to the agent as it is.
                auto retry_send = broker_send_upstream(inner, call, *renewed);
                auto retried = co_await std::move(retry_send);
                if (!retried) {
                    broker_log().warn("[credential-broker] Upstream retry after lease recovery failed: {}",
                                      broker_error_without_url(retried.error().message, call.url));
                    co_await broker_respond_refusal(inner, stream,
                                                    {.status = 502, .error = "upstream_unreachable", .rule = {}});
                    co_return;
                }
                sent = std::move(retried);
                // The old route will not do for the relay: a key rotation sets its revoked flag,
                // and the new answer would be cut before its first chunk.
                route = std::move(*renewed);
            }
        }
    }
    auto relaying = broker_relay(inner, stream, std::move(*sent), call, std::move(route));
    co_await std::move(relaying);
}

// A socket that is already disconnected has no remote endpoint. The result is then empty, which
// the source check does not count as loopback.
std::optional<asio::ip::address> broker_peer(BrokerStream& stream) {
    boost::system::error_code ec;
    auto endpoint = stream.socket().remote_endpoint(ec);
    if (ec) return std::nullopt;
    return endpoint.address();
}

// TooSlow gets no answer because the timeout has already closed the stream; the other two failures
// are answered with a refusal.
enum class BrokerBodyRead { Complete, TooLarge, Unreadable, TooSlow };

// Reads the body under the request's deadline and its minimum rate: a holder that trickles it
// would otherwise keep one of the request slots for ever. Each read may wait only until the
// bytes so far would fall below the rate. Past either limit the stream is closed.
asio::awaitable<BrokerBodyRead> broker_read_body(BrokerInner& inner, BrokerStream& stream, beast::flat_buffer& buffer,
                                                 bhttp::request_parser<bhttp::string_body>& parser,
                                                 std::chrono::steady_clock::time_point request_deadline) {
    auto const& options = inner.options;
    auto const started = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        auto until = request_deadline;
        // A rate of zero turns the minimum off and also keeps the division below from running with
        // it.
        if (options.min_body_bytes_per_second > 0) {
            // Bytes received buy time. At 1000 bytes per second with a grace of 5 s, 3000 bytes
            // earn 3000 ms, so the next read may wait until 8 s after the start, or until the
            // request deadline if that comes first.
            auto const earned = std::chrono::milliseconds(received * 1000 / options.min_body_bytes_per_second);
            until = std::min(until, started + options.body_rate_grace + earned);
        }
        stream.expires_at(until);
        auto reading = bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        auto [error, bytes] = co_await std::move(reading);
        // Added before the error is looked at, so the log line below counts the bytes of the last
        // read too.
        received += bytes;
        if (error == beast::error::timeout) {
            auto const elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            // `until` equals the request deadline when that was the nearer limit, which tells the
            // two causes apart. A body without a declared length is logged with a total of 0.
            broker_log().warn("[credential-broker] Closed a request whose body {}: {} of {} bytes in {} ms",
                              until == request_deadline ? "missed the request deadline" : "came too slowly", received,
                              parser.content_length().value_or(0), elapsed.count());
            co_return BrokerBodyRead::TooSlow;
        }
        if (error == bhttp::error::body_limit) co_return BrokerBodyRead::TooLarge;
        if (error) co_return BrokerBodyRead::Unreadable;
    }
    stream.expires_never();
    co_return BrokerBodyRead::Complete;
}

// A connection's place among those waiting for their head; leaving it says whether the
// connection still had it (false: it was dropped for a newer one).
class BrokerHeadSlot {
public:
    // Holds a plain pointer, so Inner must outlive the slot; broker_serve ensures it with the
    // shared pointer in its own frame.
    BrokerHeadSlot(BrokerInner& inner, std::uint64_t id) : m_inner(&inner), m_id(id) {}
    BrokerHeadSlot(BrokerHeadSlot const&) = delete;
    BrokerHeadSlot& operator=(BrokerHeadSlot const&) = delete;
    ~BrokerHeadSlot() { leave(); }
    // The first call gives the real answer and later ones return false, so the destructor does
    // nothing after an explicit leave. A missing entry means broker_make_room has removed it.
    bool leave() {
        if (m_inner == nullptr) return false;
        std::lock_guard lock(m_inner->head_waits_mutex);
        auto& waits = m_inner->head_waits;
        auto const found = std::ranges::find(waits, m_id, &BrokerInner::HeadWait::id);
        m_inner = nullptr;
        if (found == waits.end()) return false;
        waits.erase(found);
        return true;
    }

private:
    BrokerInner* m_inner;
    std::uint64_t m_id;
};

// Admission in order, the body, then forwarding; every refusal ends the request.
asio::awaitable<void> broker_serve_request(std::shared_ptr<BrokerInner> inner, BrokerStream& stream,
                                           BrokerHeadSlot& head_slot) {
    // Fixed once as a point in time, so the head, a lease recovery and the body all draw on the
    // same allowance.
    auto const request_deadline = std::chrono::steady_clock::now() + inner->options.request_read_deadline;
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    // The declared length is judged by admission, after the head; the body limit comes later.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // The head has its own, possibly shorter, limit, but cannot run past the request deadline.
    stream.expires_at(std::min(request_deadline, std::chrono::steady_clock::now() + inner->options.head_read_timeout));
    auto head_read = bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [head_error, head_bytes] = co_await std::move(head_read);
    stream.expires_never();
    // leave() stands first so that the place is given up even when the head failed to arrive. A
    // connection that lost its place is dropped without an answer, as its stream is being closed
    // from elsewhere.
    if (!head_slot.leave() || head_error) co_return;

    // fetch_add returns the count before this request: 63 lets it in as the 64th, 64 turns it
    // away. Adding first and checking after means two requests cannot both take the last slot.
    if (inner->in_flight.fetch_add(1) >= kMaxConcurrentRequests) {
        inner->in_flight.fetch_sub(1);
        co_await broker_respond_refusal(*inner, stream, {.status = 503, .error = "broker_busy", .rule = {}});
        co_return;
    }
    // Created only after the refusal above has taken its own count back, so no path subtracts
    // twice. It holds the slot until the whole answer has been relayed.
    BrokerCountGuard in_flight(inner->in_flight);

    auto const& head = parser.get();
    // Copied in the order received, duplicates included, since the lookups take the first header
    // of a name.
    std::vector<HeaderField> headers;
    for (auto const& field : head)
        headers.push_back({std::string(field.name_string()), std::string(field.value())});

    auto const peer = broker_peer(stream);
    if (auto refused = check_request_source(peer, headers, inner->routes.port())) {
        co_await broker_respond_refusal(*inner, stream, *refused);
        co_return;
    }
    auto target = parse_broker_target(std::string_view(head.target()));
    if (!target) {
        co_await broker_respond_refusal(*inner, stream, target.error());
        co_return;
    }
    // A copy, so the request keeps one consistent route even if the table changes while it runs.
    // An id that is not in the table gets the same token as a revoked route, because revoking
    // erases the entry.
    auto route = inner->routes.find(target->route_id);
    if (!route) {
        co_await broker_respond_refusal(*inner, stream, {.status = 401, .error = "capability_revoked", .rule = {}});
        co_return;
    }
    if (!capability_matches(bearer_capability(headers), route->capability)) {
        co_await broker_respond_refusal(*inner, stream, {.status = 401, .error = "capability_rejected", .rule = {}});
        co_return;
    }
    // Catches a revocation or rotation that came between the lookup and this point.
    if (route->is_revoked()) {
        co_await broker_respond_refusal(*inner, stream, {.status = 401, .error = "capability_revoked", .rule = {}});
        co_return;
    }
    // The expiry moment itself counts as expired: at 1000 ms, a lease that ends at 1000 ms needs
    // recovery. A route with no expiry skips this step.
    if (route->expires_at && *route->expires_at <= UnixTime::from_ms(inner->wall_ms())) {
        auto recovering = broker_recover_route(*inner, *route, false);
        bool const recovered = co_await std::move(recovering);
        // A reported renewal is not enough; the table must hold a live route with a higher
        // generation and the same capability.
        auto renewed = recovered ? inner->routes.route_after_recovery(target->route_id, *route) : std::nullopt;
        if (!renewed) {
            co_await broker_respond_refusal(*inner, stream, {.status = 401, .error = "capability_expired", .rule = {}});
            co_return;
        }
        // From here on the request uses the renewed key and its fresh revoked flag.
        route = std::move(renewed);
    }
    std::string const method(head.method_string());
    if (auto refused = check_method(target->kind, method)) {
        co_await broker_respond_refusal(*inner, stream, *refused);
        co_return;
    }
    // The parser returns a Boost optional, so it is converted to the standard one that the check
    // takes.
    auto const declared = parser.content_length();
    if (auto refused = check_declared_body_length(declared ? std::optional<std::uint64_t>(*declared) : std::nullopt)) {
        co_await broker_respond_refusal(*inner, stream, *refused);
        co_return;
    }
    auto upstream = upstream_url(*target, inner->options.api_base, inner->options.mcp_endpoint);
    if (!upstream) {
        broker_log().warn("[credential-broker] Upstream request failed: {}", upstream.error().message);
        co_await broker_respond_refusal(*inner, stream, {.status = 502, .error = "upstream_unreachable", .rule = {}});
        co_return;
    }
    auto forwarded = forwarded_request_headers(headers);
    if (!forwarded) {
        broker_log().warn("[credential-broker] Upstream request failed: {}", forwarded.error().message);
        co_await broker_respond_refusal(*inner, stream, {.status = 502, .error = "upstream_unreachable", .rule = {}});
        co_return;
    }

    // A request without a body is already complete once its head is parsed.
    if (!parser.is_done()) {
        // The go-ahead is sent only after the checks above, so an agent that waits for it does not
        // send the body of a refused request.
        if (auto expect = first_header(headers, "expect"); expect && ascii_lower(*expect) == "100-continue") {
            auto continuing = broker_write_all(*inner, stream, "HTTP/1.1 100 Continue\r\n\r\n");
            if (!co_await std::move(continuing)) co_return;
        }
        // Sets the real limit now. It matters for a chunked body, which declares no length and so
        // passed the earlier check.
        parser.body_limit(kMaxBodyBytes);
        auto reading = broker_read_body(*inner, stream, buffer, parser, request_deadline);
        auto const body = co_await std::move(reading);
        if (body == BrokerBodyRead::TooSlow) co_return;
        if (body != BrokerBodyRead::Complete) {
            auto const error = body == BrokerBodyRead::TooLarge ? "body_too_large" : "body_unreadable";
            co_await broker_respond_refusal(*inner, stream, {.status = 413, .error = error, .rule = {}});
            co_return;
        }
    }

    BrokerUpstreamCall call;
    call.method = method;
    call.url = std::move(*upstream);
    call.kind = target->kind;
    call.forwarded = std::move(*forwarded);
    // Moved out of the parser, which is not read again after this.
    call.body = std::move(parser.get().body());
    // The route id goes along because a recovery has to look the route up again.
    auto forwarding = broker_forward(*inner, stream, std::move(call), std::move(*route), target->route_id);
    co_await std::move(forwarding);
}

// One connection, one request. The connection closes after the answer; a cut relay ends here too,
// without its last chunk.
asio::awaitable<void> broker_serve(std::shared_ptr<BrokerInner> inner, std::shared_ptr<BrokerStream> stream,
                                   std::uint64_t head_wait) {
    // Lives in this frame, so the place is given up however the request ends.
    BrokerHeadSlot head_slot(*inner, head_wait);
    auto serving = broker_serve_request(inner, *stream, head_slot);
    co_await std::move(serving);
    boost::system::error_code ignored;
    // Ends the sending side after the bytes already written, so the agent sees the end of the
    // answer. The socket itself closes when the last pointer to the stream goes.
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Room for one more connection without a head: none needed (nullopt), the longest-waiting one
// dropped once it has had its grace, or else how long until it has.
std::optional<std::chrono::steady_clock::duration> broker_make_room(BrokerInner& inner) {
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(inner.head_waits_mutex);
    auto& waits = inner.head_waits;
    if (waits.size() < inner.options.max_unadmitted_connections) return std::nullopt;
    // Entries are added at the back in the order accepted, so the front is the one that has waited
    // longest.
    auto const ready = waits.front().accepted + inner.options.crowded_head_grace;
    // With a grace of 2 s and an oldest connection accepted 0.5 s ago, the caller is told to wait
    // 1.5 s.
    if (ready > now) return ready - now;
    if (auto stream = waits.front().stream.lock()) {
        // Taken before the pointer moves into the handler. The close is posted because the stream
        // may be used only on its own strand, not on the acceptor's.
        auto const strand = stream->get_executor();
        asio::post(strand, [stream = std::move(stream)] { stream->close(); });
    }
    // Removed at once, without waiting for the close: if the head arrives in the meantime, leave()
    // finds no entry and the request is not served.
    waits.pop_front();
    return std::nullopt;
}

// Runs on the acceptor's strand until the acceptor is closed. It holds Inner by shared pointer, so
// the state stays valid after the broker object is gone.
asio::awaitable<void> broker_accept_loop(std::shared_ptr<BrokerInner> inner) {
    broker_log().info("[credential-broker] Listening on 127.0.0.1:{}", inner->routes.port());
    asio::steady_timer crowded(inner->acceptor.get_executor());
    for (;;) {
        // Connections that have not sent their head yet have slots of their own, so idle sockets
        // cannot starve the request slots; while every one is young, the next connection waits
        // in the listen queue, its head (if it sent one) with it.
        while (auto const wait = broker_make_room(*inner)) {
            crowded.expires_after(*wait);
            auto waiting = crowded.async_wait(asio::as_tuple(asio::use_awaitable));
            co_await std::move(waiting);
            // Leaves only the waiting loop. The accept that follows fails on the closed acceptor,
            // and the check after it ends the outer loop.
            if (!inner->acceptor.is_open()) break;
        }
        // One strand per connection keeps its reads, writes and posted close from overlapping,
        // while different connections can run in parallel.
        auto strand = asio::make_strand(inner->executor);
        auto accepting = inner->acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        auto [ec, socket] = co_await std::move(accepting);
        if (ec == asio::error::operation_aborted || !inner->acceptor.is_open()) break;
        // Any other accept error concerns a single connection, so the listener goes on.
        if (ec) continue;
        auto stream = std::make_shared<BrokerStream>(std::move(socket));
        std::uint64_t id = 0;
        {
            std::lock_guard lock(inner->head_waits_mutex);
            id = ++inner->next_head_wait;
            // The entry must be in the list before the connection starts, or leave() could find
            // nothing and take the connection for a dropped one.
            inner->head_waits.push_back({.id = id, .accepted = std::chrono::steady_clock::now(), .stream = stream});
        }
        asio::co_spawn(strand, broker_serve(inner, std::move(stream), id), asio::detached);
    }
    broker_log().info("[credential-broker] Stopped");
}

}  // namespace

BrokerOptions default_broker_options() {
    BrokerOptions options;
    options.api_base = vendor_api_origin();
    options.mcp_endpoint = hosted_mcp_origin() + "/mcp";
    return options;
}

Result<std::shared_ptr<PublisherCredentialBroker>> PublisherCredentialBroker::start(
    asio::any_io_executor const& executor, BrokerOptions options) {
    auto strand = asio::make_strand(executor);
    tcp::acceptor acceptor(strand);
    boost::system::error_code ec;
    // Port 0 lets the system pick a free port; the real number is read back below and goes into
    // the endpoint URLs.
    tcp::endpoint const loopback(asio::ip::address_v4::loopback(), 0);
    acceptor.open(loopback.protocol(), ec);
    // Each step runs only if the one before it succeeded, so `ec` keeps the first error for the
    // message.
    if (!ec) acceptor.bind(loopback, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return fail(ErrorKind::Unavailable, fmt::format("Credential broker could not bind loopback: {}", ec.message()));
    auto const bound = acceptor.local_endpoint(ec);
    if (ec) return fail(ErrorKind::Unavailable, "Credential broker did not bind an IP socket");
    auto client = http::HttpClient::create(executor);
    if (!client) {
        return fail(ErrorKind::Internal,
                    fmt::format("Credential broker could not build its client: {}", client.error().message));
    }
    auto inner =
        std::make_shared<Inner>(executor, std::move(acceptor), bound.port(), std::move(*client), std::move(options));
    // Spawned on the acceptor's own strand, where the destructor later posts the close.
    asio::co_spawn(strand, broker_accept_loop(inner), asio::detached);
    return std::shared_ptr<PublisherCredentialBroker>(new PublisherCredentialBroker(std::move(inner)));
}

PublisherCredentialBroker::PublisherCredentialBroker(std::shared_ptr<Inner> inner) : m_inner(std::move(inner)) {}

PublisherCredentialBroker::~PublisherCredentialBroker() {
    // Accepting ends on the acceptor's strand; requests still running keep the state alive.
    auto executor = m_inner->acceptor.get_executor();
    // Returns without waiting. The captured pointer keeps the acceptor alive until the handler
    // runs, and the close then breaks off a pending accept. Routes are not revoked here, so relays
    // still running may finish.
    asio::post(executor, [inner = m_inner] {
        boost::system::error_code ignored;
        inner->acceptor.close(ignored);
    });
}

std::uint16_t PublisherCredentialBroker::port() const { return m_inner->routes.port(); }

// The reference points into the shared state, so it must not be used after the broker and its
// running work are gone.
BrokerRouteTable& PublisherCredentialBroker::routes() { return m_inner->routes; }

BrokeredEndpoints PublisherCredentialBroker::register_route(std::string_view profile_id, std::string_view session_id,
                                                            Secret const& api_key,
                                                            std::optional<std::string_view> mcp_oauth_token,
                                                            std::string_view expires_at) {
    return m_inner->routes.register_route(profile_id, session_id, api_key, mcp_oauth_token, expires_at);
}

// Forgets the session's last fault, then drops its routes. The two locks are taken one after the
// other and not together, so no lock order has to be kept.
void PublisherCredentialBroker::revoke_session(std::string_view session_id) {
    {
        std::lock_guard lock(m_inner->faults_mutex);
        if (auto found = m_inner->last_faults.find(session_id); found != m_inner->last_faults.end())
            m_inner->last_faults.erase(found);
    }
    m_inner->routes.revoke_session(session_id);
}

void PublisherCredentialBroker::set_recovery_sender(Sender<BrokerRecoveryRequest> sender) {
    std::lock_guard lock(m_inner->recovery_mutex);
    // Replaces an earlier sender; a recovery already under way has its own copy and goes on with
    // that.
    m_inner->recovery = std::move(sender);
}

// Returns a copy, so the caller needs no lock. It is empty when no fault was recorded or the
// session's was cleared by revoke_session.
std::optional<UpstreamFault> PublisherCredentialBroker::last_upstream_fault(std::string_view session_id) const {
    std::lock_guard lock(m_inner->faults_mutex);
    if (auto found = m_inner->last_faults.find(session_id); found != m_inner->last_faults.end()) return found->second;
    return std::nullopt;
}

std::size_t PublisherCredentialBroker::in_flight() const { return m_inner->in_flight.load(); }

#ifdef TAVRO_TEST_BUILD
std::size_t PublisherCredentialBroker::agent_writes_for_testing() const { return m_inner->agent_writes.load(); }
#endif

}  // namespace tavro::leases
