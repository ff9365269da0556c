#pragma once
// HTTP(S) client for every outside call: libcurl's multi interface driven by the asynchronous run-time's
// sockets and timers, so thousands of requests share the run-time's threads and none blocks one.
//
// Threading: an HttpClient may be called from any thread. All transfer state lives on one strand of the
// executor it was made with; results resume the awaiting coroutine on that coroutine's own executor.
// What one turn of the client receives is handed over whole: the head comes with the body bytes that
// arrived with it (and the end, for a small answer), and the stream gives those out on the caller's
// side, so reading them costs no further hand-off between threads.
// Destroy the client before the execution context behind its executor.
//
// Failures are values. A status of 400 or more is a Response, not an error: the caller judges the status.
// Errors are transport failures, worded so that retry rules can tell them apart:
//   "error sending request for url (U): dns error: ..."            kind Network
//   "error sending request for url (U): connection refused"        kind Network
//   "error sending request for url (U): tls handshake failed: ..." kind Network
//   "error sending request for url (U): connection closed before message completed"  kind Network
//   "error sending request for url (U): operation timed out"       kind Timeout
//   "error reading response body for url (U): ..."  the same causes, once the head had arrived
//   "error reading response body for url (U): the body passed N bytes"  kind InvalidInput (send's cap)
//   "request to U was cancelled"                                   kind Cancelled
//   "invalid url (U): ...", "invalid HTTP method ...", "invalid header ..."   kind InvalidInput
// U is the request URL without any user name or password in it.
//
// Header values are never logged; `headers_for_log` is the one way to show headers, and it hides
// Authorization and every header marked Sensitive::Yes. Redirects are followed only when asked.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro::http {

namespace detail {
class Engine;
struct Transfer;
struct Arrived;
}  // namespace detail

enum class Sensitive { No, Yes };

struct Header {
    std::string name;
    std::string value;
    Sensitive sensitive = Sensitive::No;  // kept out of logs; Authorization is treated so either way

    bool operator==(Header const&) const = default;
};
using Headers = std::vector<Header>;

// The first header whose name equals `name` ignoring ASCII case.
std::optional<std::string_view> find_header(Headers const& headers, std::string_view name);

// "name: value" joined with ", ", sensitive values shown as "<redacted>".
std::string headers_for_log(Headers const& headers);

enum class Redirects { DoNotFollow, Follow };

// Whether a request carries `body`. ByMethod: when it is not empty, and always (an empty one) for
// POST, PUT and PATCH. Present: always, an empty one included. Absent: never, whatever the method.
enum class BodyPresence { ByMethod, Present, Absent };

// A request body read piece by piece while it is sent, for bodies too large to hold (a video file).
// `read` fills at most kBodySourceChunk bytes of `into` (never given more) and answers how many it
// wrote (0 only at the end); the client calls it as often as its send buffer takes. It runs on the
// client's own strand, so it must be quick. Exactly `length` bytes are sent
// with that Content-Length, never chunked. A failed read stops the transfer: the request fails with
// "error sending request for url (U): reading the request body failed: {message}".
inline constexpr std::size_t kBodySourceChunk = 4096;
struct BodySource {
    std::uint64_t length = 0;
    std::function<Result<std::size_t>(std::span<char> into)> read;
};

// A URL parsed once by libcurl's URL API; core/curl.hpp defines it, so only .cpp files make or read
// one. A request that carries it is sent with that very parse.
struct ParsedUrlHandle;

// What `send` holds of one body unless the request says otherwise: far above any JSON or API reply
// the program reads, so only a runaway or hostile answer meets it. Files go through `open`.
inline constexpr std::uint64_t kDefaultMaxBodyBytes = std::uint64_t{32} * 1024 * 1024;

struct Request {
    std::string method = "GET";
    std::string url;  // with `parsed_url`, only the request's name in messages
    // When set, the URL sent: what the caller checked is what goes out, with no second parse of `url`.
    std::shared_ptr<ParsedUrlHandle const> parsed_url;
    Headers headers;
    std::string body;  // sent as is; no Content-Type is added for it
    // When set, the body instead of `body` (which must then be empty), for POST, PUT and PATCH.
    std::shared_ptr<BodySource> body_source;
    BodyPresence body_presence = BodyPresence::ByMethod;
    // Limits in milliseconds; none means no limit of that kind.
    std::optional<std::int64_t> timeout_ms;          // the whole exchange, body included
    std::optional<std::int64_t> connect_timeout_ms;  // until the connection (and TLS) is up
    std::optional<std::int64_t> read_timeout_ms;     // longest silence while waiting for head or body bytes
    // The most body bytes `send` takes (kDefaultMaxBodyBytes when unset); a Content-Length above it
    // fails before the body is read, and the transfer stops at the first byte past it. `open` leaves
    // the bound to the stream's reader and ignores this.
    std::optional<std::uint64_t> max_body_bytes;
    Redirects redirects = Redirects::DoNotFollow;
    // For a relay that must send what it was given and nothing more: no proxy whatever the
    // environment says, the path exactly as written (no dot-segment squashing), no default Accept,
    // and (https_only) no plain-http URL at all.
    bool exact_relay = false;
    bool https_only = false;
    // For fetches of addresses nobody vetted (a model's web fetch): every connection, each redirect
    // hop and reconnect included, is checked after name resolution and refused unless it goes to a
    // public address (core/address_guard.hpp), with nothing sent: "error sending request for url
    // (U): address A is not allowed (range)", kind Unauthorized. No proxy then, whatever the
    // environment says: a proxy would make the connection in our place.
    bool public_addresses_only = false;
};

struct ResponseHead {
    int status = 0;
    std::string reason;  // our canonical phrase for `status` (core/http_status.hpp), not the server's
    Headers headers;     // in the order received; repeated names kept
    std::string url;     // the URL this answer came from: the request's, or the last redirect's

    std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

struct Response : ResponseHead {
    std::string body;
};

// The body of an answer as it arrives. Move-only; destroying it stops a transfer that is still running
// and closes its connection.
class ResponseStream {
public:
    ResponseStream(ResponseStream&&) noexcept;
    ResponseStream& operator=(ResponseStream&&) noexcept;
    ~ResponseStream();

    ResponseHead const& head() const { return m_head; }

    // The body bytes that arrived since the last call (never empty), or nullopt once the body has
    // ended. Fails with the transport error that ended the body. When the awaiting coroutine's
    // cancellation slot fires, the transfer is stopped and the call fails with ErrorKind::Cancelled.
    // One call at a time per stream. Bytes (or the end) already handed to the stream are returned
    // at once, on the caller's own thread, without a turn of the client.
    boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk();

    // True when next_chunk() would complete at once: bytes are in hand, or the body's end is.
    bool chunk_ready() const { return !m_ahead.empty() || m_ended; }
    // True once the body has ended (cleanly or not) and all of it is in hand.
    bool ended() const { return m_ended; }

private:
    friend class HttpClient;
    ResponseStream(std::shared_ptr<detail::Engine>, std::shared_ptr<detail::Transfer>, ResponseHead);
    void keep(detail::Arrived arrived);

    std::shared_ptr<detail::Engine> m_engine;
    std::shared_ptr<detail::Transfer> m_transfer;
    ResponseHead m_head;
    // Handed over by the client, touched only by the stream's caller.
    std::string m_ahead;
    bool m_ended = false;
    std::optional<Error> m_end_error;
};

class HttpClient {
public:
    // Fails only when libcurl cannot start.
    static Result<std::unique_ptr<HttpClient>> create(boost::asio::any_io_executor const& executor);
    // Stops every transfer still running; their awaiting callers get ErrorKind::Cancelled.
    ~HttpClient();
    HttpClient(HttpClient const&) = delete;
    HttpClient& operator=(HttpClient const&) = delete;

    // Sends the request and reads the whole body, at most `max_body_bytes` of it. A cancellation of
    // the awaiting coroutine stops it.
    boost::asio::awaitable<Result<Response>> send(Request request);

    // Sends the request and returns once the final head (status and headers) has arrived; the body is
    // then read from the stream. A cancellation while waiting for the head stops the transfer.
    boost::asio::awaitable<Result<ResponseStream>> open(Request request);

private:
    explicit HttpClient(std::shared_ptr<detail::Engine> engine);
    boost::asio::awaitable<Result<ResponseStream>> open_with(Request request, std::optional<std::uint64_t> body_cap);
    std::shared_ptr<detail::Engine> m_engine;
};

#ifdef TAVRO_TEST_BUILD
// Test builds only. The one address and port that public_addresses_only lets through (the
// loopback stand-in's), and libcurl resolve entries ("name:port:address") for every request, so
// a test can give any name any address. nullopt / empty undoes them.
void set_outside_address_for_testing(std::optional<std::pair<std::string, std::uint16_t>> address);
void set_resolve_for_testing(std::vector<std::string> entries);
#endif

}  // namespace tavro::http
