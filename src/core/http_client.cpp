#include "core/http_client.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/address_guard.hpp"
#include "core/ascii.hpp"
#include "core/curl.hpp"
#include "core/http_status.hpp"
#ifdef TAVRO_TEST_BUILD
#include "core/service_urls.hpp"
#endif

namespace asio = boost::asio;

namespace tavro::http {

#ifdef TAVRO_TEST_BUILD
namespace {
std::mutex g_test_seams_mutex;
std::optional<std::pair<std::string, std::uint16_t>> g_outside_for_testing;
std::vector<std::string> g_resolve_for_testing;
}  // namespace

void set_outside_address_for_testing(std::optional<std::pair<std::string, std::uint16_t>> address) {
    std::lock_guard lock(g_test_seams_mutex);
    g_outside_for_testing = std::move(address);
}

void set_resolve_for_testing(std::vector<std::string> entries) {
    std::lock_guard lock(g_test_seams_mutex);
    g_resolve_for_testing = std::move(entries);
}
#endif

namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

bool always_sensitive(std::string_view name) {
    for (auto secret : {"authorization", "proxy-authorization", "cookie", "set-cookie"}) {
        if (ascii_iequals(name, secret)) return true;
    }
    return false;
}

// Error texts reach logs and the page: drop "user:password@" from the URL.
std::string url_for_messages(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    auto authority_start = scheme_end + 3;
    auto authority_end = url.find_first_of("/?#", authority_start);
    auto at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority_start) return std::string(url);
    return fmt::format("{}{}", url.substr(0, authority_start), url.substr(at + 1));
}

bool is_token(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::optional<std::string_view> find_header(Headers const& headers, std::string_view name) {
    for (auto const& header : headers) {
        if (ascii_iequals(header.name, name)) return std::string_view(header.value);
    }
    return std::nullopt;
}

std::string headers_for_log(Headers const& headers) {
    std::string text;
    for (auto const& header : headers) {
        if (!text.empty()) text.append(", ");
        bool hidden = header.sensitive == Sensitive::Yes || always_sensitive(header.name);
        text.append(fmt::format("{}: {}", header.name, hidden ? std::string_view("<redacted>") : header.value));
    }
    return text;
}

namespace detail {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBodyBufferReserveLimit = 4 * 1024 * 1024;
constexpr long kReceiveBufferBytes = 256 * 1024;
// Reads of a socket that still holds bytes, taken in one turn before the others get theirs.
constexpr int kReadsPerTurn = 16;
// Runs at once that libcurl may ask for in one turn before the next one is queued behind the others.
constexpr int kImmediateRuns = 8;

// Body bytes handed to the caller in one go, with the end of the body when it came with them.
struct Arrived {
    std::string bytes;
    bool ended = false;
    std::optional<Error> error;  // what ended the body, when it did not end cleanly
};

// One request in flight. Owned by the engine's table while libcurl works on it and by the caller's
// stream; every field is touched only on the engine's strand.
struct Transfer {
    curl::EasyHandle easy;
    curl::HeaderList header_list;
    std::string url;                                    // for messages
    std::shared_ptr<ParsedUrlHandle const> parsed_url;  // kept alive while libcurl reads it
    std::string method;
    std::string body;
    std::shared_ptr<BodySource> body_source;
    std::optional<Error> body_error;  // what stopped a streamed body
    Redirects redirects = Redirects::DoNotFollow;
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    bool public_only = false;
    std::optional<std::string> refused;  // why the last connection was not opened
    curl::HeaderList resolve_list;

    std::optional<std::int64_t> read_timeout_ms;
    std::optional<asio::steady_timer> read_timer;

    std::optional<std::uint64_t> body_cap;  // send's bound; a stream's reader keeps its own
    std::uint64_t body_received = 0;
    bool body_cap_passed = false;
    Clock::time_point last_activity = Clock::now();

    ResponseHead head;
    bool head_ready = false;
    std::string body_buffer;  // arrived, not yet handed to the caller
    std::size_t largest_piece = 0;
    bool finished = false;
    std::optional<Error> error;

    // The caller's pending await, if any. Returns true once it has completed it.
    std::move_only_function<bool()> waiter;
    // While libcurl works in one turn of the engine, what it delivered waits here, so the caller is
    // woken once with all of it (a small answer: head, body and end in one hand-off).
    std::vector<Transfer*>* turn_list = nullptr;
    bool in_turn_list = false;
    bool head_taken = false;  // the caller has the head: body pieces go to it one by one

    void wake() {
        if (waiter && waiter()) waiter = nullptr;
    }

    void wake_after_turn() {
        if (turn_list == nullptr) return wake();
        if (in_turn_list) return;
        in_turn_list = true;
        turn_list->push_back(this);
    }

    // What the caller may take now: the bytes that arrived, and the end when it has come.
    Arrived take_arrived() {
        Arrived arrived;
        if (!body_buffer.empty()) {
            arrived.bytes.swap(body_buffer);
            // Room for twice the largest piece so far, so a fast body is not copied over and over
            // while its buffer doubles its way up.
            largest_piece = std::max(largest_piece, arrived.bytes.size());
            body_buffer.reserve(std::min(2 * largest_piece, kBodyBufferReserveLimit));
        }
        arrived.ended = finished;
        if (finished) arrived.error = error;
        return arrived;
    }

    void finalize_head() {
        if (head.status == 0) {
            long code = 0;
            curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
            head.status = static_cast<int>(code);
        }
        head.reason = std::string(reason_phrase(head.status));
        char* effective = nullptr;
        if (curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr)
            head.url = effective;
        head_ready = true;
    }

    // A head whose Content-Length already says more than the cap: no point reading that body. A
    // HEAD answer, a 204 and a 304 announce a length without sending one.
    bool announces_too_much() const {
        if (!body_cap || method == "HEAD" || head.status == 204 || head.status == 304) return false;
        auto announced = find_header(head.headers, "Content-Length");
        if (!announced) return false;
        std::uint64_t length = 0;
        char const* const first = announced->data();
        char const* const last = first + announced->size();
        // A malformed length is libcurl's to refuse; the running count still holds.
        if (std::from_chars(first, last, length).ptr != last) return false;
        return length > *body_cap;
    }

    // False stops the transfer.
    bool take_header_line(std::string_view line) {
        last_activity = Clock::now();
        if (head_ready) return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            // A new head: after a 100 Continue or a followed redirect, only the last one counts.
            head = ResponseHead{};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                auto const code = line.substr(space + 1, 3);
                char const* const first = code.data();
                char const* const last = first + code.size();
                int status = 0;
                // A status line that does not start with three digits leaves the head at 0, a failure.
                if (code.size() == 3 && std::from_chars(first, last, status).ptr == last) head.status = status;
            }
            return true;
        }
        auto content = trim(line);
        if (content.empty()) {
            if (head.status >= 100 && head.status < 200) return true;
            // When libcurl will follow this redirect, the head that matters is still to come; a
            // redirect it does not follow is taken at the end of the transfer.
            if (redirects == Redirects::Follow && is_followed_redirect(head.status)) return true;
            if (announces_too_much()) {
                body_cap_passed = true;
                return false;
            }
            finalize_head();
            wake_after_turn();
            return true;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            head.headers.back().value.append(" ").append(content);
            return true;
        }
        auto colon = content.find(':');
        if (colon == std::string_view::npos) return true;
        head.headers.push_back(Header{std::string(trim(content.substr(0, colon))),
                                      std::string(trim(content.substr(colon + 1))), Sensitive::No});
        return true;
    }

    // False stops the transfer: the body went past the cap, and nothing of the piece is kept.
    bool take_body(std::string_view bytes) {
        last_activity = Clock::now();
        if (!head_ready) finalize_head();
        if (body_cap && bytes.size() > *body_cap - body_received) {
            body_cap_passed = true;
            return false;
        }
        body_received += bytes.size();
        body_buffer.append(bytes);
        // A read already waiting takes each piece as it comes, as a stream's reader expects.
        if (head_taken) {
            wake();
        } else {
            wake_after_turn();
        }
        return true;
    }
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    // Any other count than the one given makes libcurl stop with CURLE_WRITE_ERROR.
    return static_cast<Transfer*>(user)->take_header_line(std::string_view(data, size * count)) ? size * count : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Transfer*>(user)->take_body(std::string_view(data, size * count)) ? size * count : 0;
}

// libcurl asks for the next part of a streamed body: filled from reads of at most kBodySourceChunk
// each, as many as its buffer takes, so the connection is not written a few kilobytes at a time.
std::size_t on_body_read(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t const room = size * count;
    std::size_t filled = 0;
    while (filled < room) {
        auto const piece = std::min(room - filled, kBodySourceChunk);
        auto read = transfer->body_source->read(std::span<char>(data + filled, piece));
        if (!read) {
            transfer->body_error = std::move(read.error());
            return CURL_READFUNC_ABORT;
        }
        if (*read == 0) break;
        filled += std::min(*read, piece);
    }
    transfer->last_activity = Clock::now();
    return filled;
}

#ifdef TAVRO_TEST_BUILD
bool outside_by_test_seam(sockaddr const* address) {
    std::lock_guard lock(g_test_seams_mutex);
    return g_outside_for_testing && g_outside_for_testing->first == net::address_text(address) &&
           g_outside_for_testing->second == net::address_port(address);
}
#endif

// Every connection of a public-only transfer passes here, with the address it is about to reach.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    auto const* target = &address->addr;
    if (auto range = net::refused_range(target)) {
        bool allowed = false;
#ifdef TAVRO_TEST_BUILD
        allowed = outside_by_test_seam(target);
#endif
        if (!allowed) {
            transfer->refused = fmt::format("address {} is not allowed ({})", net::address_text(target), *range);
            return CURL_SOCKET_BAD;
        }
    }
    transfer->refused.reset();
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string_view connect_cause(long os_errno) {
    switch (os_errno) {
        case ECONNREFUSED:
            return "connection refused";
        case ENETUNREACH:
            return "network is unreachable";
        case EHOSTUNREACH:
            return "no route to host";
        case ECONNRESET:
            return "connection reset";
        default:
            return {};
    }
}

Error cancelled_error(Transfer const& transfer) {
    return Error{fmt::format("request to {} was cancelled", transfer.url), ErrorKind::Cancelled, std::nullopt};
}

Error timed_out_error(Transfer const& transfer) {
    auto phase = transfer.head_ready ? "error reading response body for url" : "error sending request for url";
    return Error{fmt::format("{} ({}): operation timed out", phase, transfer.url), ErrorKind::Timeout, std::nullopt};
}

// The one translation of libcurl's codes into our errors.
Error to_error(CURLcode code, Transfer const& transfer) {
    long os_errno = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
    std::string detail = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer.data())
                                                          : std::string(curl_easy_strerror(code));
    auto phase = transfer.head_ready ? "error reading response body for url" : "error sending request for url";
    auto transport = [&](std::string_view cause, ErrorKind kind = ErrorKind::Network) {
        return Error{fmt::format("{} ({}): {}", phase, transfer.url, cause), kind, std::nullopt};
    };
    if (transfer.body_cap_passed && code == CURLE_WRITE_ERROR) {
        return Error{fmt::format("error reading response body for url ({}): the body passed {} bytes", transfer.url,
                                 transfer.body_cap.value_or(0)),
                     ErrorKind::InvalidInput, std::nullopt};
    }
    if (transfer.body_error && code == CURLE_ABORTED_BY_CALLBACK) {
        return transport(fmt::format("reading the request body failed: {}", transfer.body_error->message));
    }
    if (transfer.refused && code == CURLE_COULDNT_CONNECT) {
        return Error{fmt::format("{} ({}): {}", phase, transfer.url, *transfer.refused), ErrorKind::Unauthorized,
                     std::nullopt};
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return transport(fmt::format("dns error: {}", detail));
        case CURLE_COULDNT_CONNECT: {
            if (os_errno == ETIMEDOUT) return timed_out_error(transfer);
            auto cause = connect_cause(os_errno);
            return transport(cause.empty() ? fmt::format("connection failed: {}", detail) : std::string(cause));
        }
        case CURLE_OPERATION_TIMEDOUT:
            return timed_out_error(transfer);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return transport(fmt::format("tls handshake failed: {}", detail));
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: {
            if (os_errno == ECONNRESET) return transport("connection reset");
            if (os_errno == EPIPE) return transport("broken pipe");
            return transport(fmt::format("connection error: {}", detail));
        }
        // No answer at all, or a body cut short of its announced end.
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return transport("connection closed before message completed");
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return transport(fmt::format("http2 error: {}", detail));
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return transport(fmt::format("invalid HTTP response: {}", detail));
        case CURLE_TOO_MANY_REDIRECTS:
            return Error{fmt::format("error following redirect for url ({}): too many redirects", transfer.url),
                         ErrorKind::Network, std::nullopt};
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Error{fmt::format("invalid url ({}): {}", transfer.url, detail), ErrorKind::InvalidInput,
                         std::nullopt};
        case CURLE_ABORTED_BY_CALLBACK:
            return cancelled_error(transfer);
        case CURLE_OUT_OF_MEMORY:
            return Error{"Out of memory in the HTTP client", ErrorKind::Internal, std::nullopt};
        default:
            return transport(detail);
    }
}

// Loopback never goes through a proxy; the user's no_proxy list still applies on top.
std::string no_proxy_list() {
    std::string list = "localhost,127.0.0.1,::1";
    for (char const* name : {"no_proxy", "NO_PROXY"}) {
        if (char const* value = std::getenv(name); value != nullptr && *value != '\0') {
            list.append(",").append(value);
            break;
        }
    }
    return list;
}

Result<std::shared_ptr<Transfer>> make_transfer(Request request) {
    auto transfer = std::make_shared<Transfer>();
    transfer->url = url_for_messages(request.url);
    if (!is_token(request.method)) {
        return fail(ErrorKind::InvalidInput, fmt::format("invalid HTTP method '{}'", request.method));
    }
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) return fail("Could not start an HTTP request", ErrorKind::Internal);
    CURL* easy = transfer->easy.get();
    transfer->method = std::move(request.method);
    transfer->body = std::move(request.body);
    transfer->body_source = std::move(request.body_source);
    if (transfer->body_source && (!transfer->body.empty() || !transfer->body_source->read)) {
        return fail(ErrorKind::InvalidInput, "a streamed request body comes without a text body");
    }
    transfer->redirects = request.redirects;
    // A silence lasts no longer than the whole exchange so far: a read limit at or above the total
    // limit is never the one that ends a request, and needs no timer of its own.
    if (!(request.read_timeout_ms && request.timeout_ms && *request.read_timeout_ms >= *request.timeout_ms))
        transfer->read_timeout_ms = request.read_timeout_ms;

    transfer->parsed_url = std::move(request.parsed_url);
    if (transfer->parsed_url) {
        // libcurl only reads the handle; the option merely lacks const.
        curl_easy_setopt(easy, CURLOPT_CURLU, const_cast<CURLU*>(transfer->parsed_url->url.get()));
    } else {
        curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer.data());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    bool const no_proxy = request.exact_relay || request.public_addresses_only;
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? "*" : no_proxy_list().c_str());
    if (no_proxy) curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (request.exact_relay) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    if (request.public_addresses_only) {
        transfer->public_only = true;
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, transfer.get());
    }
#ifdef TAVRO_TEST_BUILD
    {
        std::lock_guard lock(g_test_seams_mutex);
        curl_slist* entries = nullptr;
        for (auto const& entry : g_resolve_for_testing)
            if (auto* grown = curl_slist_append(entries, entry.c_str())) entries = grown;
        transfer->resolve_list.reset(entries);
    }
    if (transfer->resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->resolve_list.get());
#endif
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
#ifdef TAVRO_TEST_BUILD
    // The HTTPS stand-in's CA; libcurl copies the text.
    if (auto const ca_file = test_ca_file()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
#endif
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // Each read of the socket is a turn of the run-time (a wake-up, a strand hop); libcurl's 16 KiB
    // default makes a large body hundreds of them. A read still returns whatever has arrived.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);

    auto const& method = transfer->method;
    bool const sends_body = transfer->body_source != nullptr || request.body_presence == BodyPresence::Present ||
                            (request.body_presence == BodyPresence::ByMethod &&
                             (!transfer->body.empty() || method == "POST" || method == "PUT" || method == "PATCH"));
    if (transfer->body_source) {
        if (method != "POST" && method != "PUT" && method != "PATCH") {
            return fail(ErrorKind::InvalidInput, fmt::format("a streamed body is not sent with {}", method));
        }
        auto const length = static_cast<curl_off_t>(transfer->body_source->length);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &on_body_read);
        curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, length);
        } else {
            curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, length);
            if (method != "PUT") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    auto append = [&](std::string const& line) {
        if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
    };
    for (auto const& header : request.headers) {
        if (!is_token(header.name) || has_line_break(header.value)) {
            curl_slist_free_all(list);
            return fail(ErrorKind::InvalidInput, fmt::format("invalid header '{}'", header.name));
        }
        // "Name;" is libcurl's way to send a header with an empty value.
        append(header.value.empty() ? header.name + ";" : fmt::format("{}: {}", header.name, header.value));
    }
    // libcurl would add "Expect: 100-continue" to large bodies (a 1 s stall on servers that ignore it)
    // and a form Content-Type to every body; the caller's headers are the whole truth.
    if (!find_header(request.headers, "Expect")) append("Expect:");
    if (request.exact_relay && !find_header(request.headers, "Accept")) append("Accept:");
    if (sends_body && !find_header(request.headers, "Content-Type")) append("Content-Type:");
    transfer->header_list.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    // On a kept-alive connection that dies before any answer, libcurl sends the request again on a
    // new one. A POST or PATCH the server may already have acted on must not go twice, so one without
    // an idempotency key starts on a connection of its own, where no such retry happens.
    if ((method == "POST" || method == "PATCH") && !find_header(request.headers, "Idempotency-Key"))
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);

    if (request.timeout_ms) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(*request.timeout_ms));
    if (request.connect_timeout_ms) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*request.connect_timeout_ms));
    }
    if (request.redirects == Redirects::Follow) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    return transfer;
}

}  // namespace

// A socket libcurl asked us to watch. The descriptor never owns the fd: libcurl opens and closes it.
struct SocketWatch {
    SocketWatch(asio::strand<asio::any_io_executor> const& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
    ~SocketWatch() { stop(); }
    void stop() {
        removed = true;
        if (descriptor.is_open()) descriptor.release();
    }

    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

class Engine;

// Every engine of one execution context. When the context ends with transfers still in flight, its
// shut-down stops them: an engine's table holds the waiters that own the awaiting coroutines, and
// those may hold the engine or its client, so nothing else would ever free either. Runs before the
// context's scheduler goes, so the failed waiters' completions are queued and then dropped with it.
class EngineRegistry : public asio::execution_context::service {
public:
    using key_type = EngineRegistry;
    static inline asio::execution_context::id id;

    explicit EngineRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::weak_ptr<Engine> engine) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_engines, [](auto const& known) { return known.expired(); });
        m_engines.push_back(std::move(engine));
    }

private:
    void shutdown() override;

    std::mutex m_mutex;
    std::vector<std::weak_ptr<Engine>> m_engines;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    explicit Engine(asio::any_io_executor const& executor)
        : m_strand(asio::make_strand(executor)), m_timer(m_strand.get_inner_executor()) {}
    ~Engine() { shutdown(); }

    Result<void> start() {
        asio::use_service<EngineRegistry>(
            asio::query(m_strand.get_inner_executor(), asio::execution::context_as<asio::execution_context&>))
            .add(weak_from_this());
        m_multi = curl_multi_init();
        if (m_multi == nullptr) return fail("Could not start the HTTP client", ErrorKind::Internal);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        return {};
    }

    asio::strand<asio::any_io_executor> const& strand() const { return m_strand; }

    // Adds the transfer and lets libcurl start it in this same turn: connect, or send on a kept
    // connection. Called on the strand, never from inside libcurl.
    Result<void> add(std::shared_ptr<Transfer> const& transfer) {
        if (m_multi == nullptr) return fail(cancelled_error(*transfer));
        m_holding_runs = true;
        auto const code = curl_multi_add_handle(m_multi, transfer->easy.get());
        m_holding_runs = false;
        if (code != CURLM_OK) {
            m_run_now = false;
            return fail(fmt::format("Could not start an HTTP request: {}", curl_multi_strerror(code)),
                        ErrorKind::Internal);
        }
        m_transfers.emplace(transfer->easy.get(), transfer);
        transfer->turn_list = &m_turn;
        transfer->last_activity = Clock::now();
        if (transfer->read_timeout_ms) {
            transfer->read_timer.emplace(m_strand);
            arm_read_timer(transfer);
        }
        if (std::exchange(m_run_now, false)) act(CURL_SOCKET_TIMEOUT, 0);
        return {};
    }

    // Stops a transfer that is still running and fails its caller with `error`.
    void abort(Transfer& transfer, Error error) {
        auto found = m_transfers.find(transfer.easy.get());
        if (found == m_transfers.end()) return;
        auto keep = found->second;
        m_transfers.erase(found);
        curl_multi_remove_handle(m_multi, transfer.easy.get());
        settle(transfer, std::move(error));
        drop_idle_timer();
    }

    void shutdown() {
        if (m_multi == nullptr) return;
        // Release the sockets first: libcurl closes them in curl_multi_cleanup, and the reactor must not
        // be left holding a number the process may reuse.
        for (auto& [fd, watch] : m_sockets)
            watch->stop();
        m_sockets.clear();
        m_timer.cancel();
        m_timer_armed.reset();
        m_timer_due.reset();
        ++m_timer_arms;
        auto transfers = std::move(m_transfers);
        m_transfers.clear();
        for (auto& [easy, transfer] : transfers) {
            curl_multi_remove_handle(m_multi, easy);
            settle(*transfer, cancelled_error(*transfer));
        }
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }

private:
    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        return static_cast<Engine*>(user)->watch(fd, what);
    }

    // libcurl's one timer. Firing early is harmless (the wait is armed again for what is left) and
    // it never fires late, so a wait already armed for the same moment or sooner is kept: replacing
    // it would cancel it, and each cancelled wait is a handler queued for another thread. The wait
    // goes only when nothing is left in flight, so the context's run() can end.
    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto* self = static_cast<Engine*>(user);
        // Each call replaces the one before, a queued 0 ms run included.
        auto const generation = ++self->m_timer_generation;
        self->m_run_now = false;
        self->m_timer_due.reset();
        if (timeout_ms < 0) return 0;
        // libcurl forbids calling back into it from here; even a 0 ms timeout waits until this call
        // is over. Inside an add or a socket action it runs as soon as that returns, on this thread;
        // otherwise its turn is queued on the strand (which is running this very call).
        if (timeout_ms == 0) {
            if (self->m_holding_runs) {
                self->m_run_now = true;
                return 0;
            }
            asio::post(self->m_strand, [weak = self->weak_from_this(), generation] {
                auto engine = weak.lock();
                if (engine && engine->m_timer_generation == generation) engine->act(CURL_SOCKET_TIMEOUT, 0);
            });
            return 0;
        }
        auto const due = Clock::now() + std::chrono::milliseconds(timeout_ms);
        self->m_timer_due = due;
        if (!self->m_timer_armed || *self->m_timer_armed > due) self->arm_timer(due);
        return 0;
    }

    // The wait's handler runs off the strand and goes onto it only when the time has come: a
    // cancelled wait then costs no turn of the strand.
    void arm_timer(Clock::time_point due) {
        m_timer_armed = due;
        auto const arm = ++m_timer_arms;
        m_timer.expires_at(due);
        m_timer.async_wait([weak = weak_from_this(), arm](boost::system::error_code ec) {
            if (ec) return;  // replaced by a sooner one, dropped, or the engine shut down
            auto engine = weak.lock();
            if (!engine) return;
            auto const& strand = engine->m_strand;
            asio::dispatch(strand, [engine = std::move(engine), arm] { engine->on_timer_fired(arm); });
        });
    }

    void on_timer_fired(std::uint64_t arm) {
        // A wait that had already fired when it was replaced: the one armed since stands.
        if (arm != m_timer_arms) return;
        m_timer_armed.reset();
        if (!m_timer_due) return;  // libcurl wants nothing any more
        if (Clock::now() < *m_timer_due) {
            arm_timer(*m_timer_due);
            return;
        }
        m_timer_due.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
    }

    void drop_idle_timer() {
        if (!m_transfers.empty() || m_timer_due || !m_timer_armed) return;
        m_timer_armed.reset();
        ++m_timer_arms;
        m_timer.cancel();
    }

    int watch(curl_socket_t fd, int what) {
        if (what == CURL_POLL_REMOVE) {
            if (auto found = m_sockets.find(fd); found != m_sockets.end()) {
                found->second->stop();
                m_sockets.erase(found);
            }
            return 0;
        }
        auto& watch = m_sockets[fd];
        if (!watch) {
            try {
                watch = std::make_shared<SocketWatch>(m_strand, fd);
            } catch (boost::system::system_error const& error) {
                spdlog::warn("[http] Could not watch a socket: {}", error.what());
                m_sockets.erase(fd);
                return -1;
            }
        }
        watch->wanted = what;
        arm(watch);
        return 0;
    }

    void arm(std::shared_ptr<SocketWatch> const& watch) {
        if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         [self = shared_from_this(), watch](boost::system::error_code ec) {
                                             watch->reading = false;
                                             self->on_ready(watch, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                                         });
        }
        if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                         [self = shared_from_this(), watch](boost::system::error_code ec) {
                                             watch->writing = false;
                                             self->on_ready(watch, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                                         });
        }
    }

    void on_ready(std::shared_ptr<SocketWatch> const& watch, boost::system::error_code ec, int direction, int event) {
        if (watch->removed || ec == asio::error::operation_aborted) return;
        if ((watch->wanted & direction) == 0) return;
        act(watch->fd, ec ? CURL_CSELECT_ERR : event);
        // The reactor reports a socket when bytes arrive, not while they wait: what libcurl left
        // in it would sit until the next packet. Read on while it holds some.
        for (int reads = 1; !ec && direction == CURL_POLL_IN && reads < kReadsPerTurn && still_readable(*watch);
             ++reads)
            act(watch->fd, CURL_CSELECT_IN);
        // After an error libcurl has been told; waiting again would spin on the same error.
        if (!watch->removed && !ec) arm(watch);
    }

    static bool still_readable(SocketWatch const& watch) {
        int waiting = 0;
        return !watch.removed && (watch.wanted & CURL_POLL_IN) != 0 && ::ioctl(watch.fd, FIONREAD, &waiting) == 0 &&
               waiting > 0;
    }

    void act(curl_socket_t fd, int events) {
        if (m_multi == nullptr) return;
        int running = 0;
        m_holding_runs = true;
        curl_multi_socket_action(m_multi, fd, events, &running);
        // What libcurl asked to run at once, run here: a queued turn would likely be another thread's.
        for (int runs = 0; m_run_now && runs < kImmediateRuns; ++runs) {
            m_run_now = false;
            curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        m_holding_runs = false;
        if (std::exchange(m_run_now, false)) {
            asio::post(m_strand, [weak = weak_from_this(), generation = m_timer_generation] {
                auto engine = weak.lock();
                if (engine && engine->m_timer_generation == generation) engine->act(CURL_SOCKET_TIMEOUT, 0);
            });
        }
        // The finished ones are kept here until the turn's wake-ups are done: a caller woken on
        // another thread may drop its own reference meanwhile.
        std::vector<std::shared_ptr<Transfer>> finished;
        collect_done(finished);
        // Every transfer in the list is still in the table or among the finished.
        auto turn = std::exchange(m_turn, {});
        for (Transfer* transfer : turn) {
            transfer->in_turn_list = false;
            transfer->wake();
        }
        turn.clear();
        if (m_turn.empty()) m_turn = std::move(turn);  // keeps its room for the next turn
        drop_idle_timer();
    }

    void collect_done(std::vector<std::shared_ptr<Transfer>>& finished) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto found = m_transfers.find(easy);
            if (found == m_transfers.end()) continue;
            auto transfer = found->second;
            finished.push_back(transfer);
            m_transfers.erase(found);
            curl_multi_remove_handle(m_multi, easy);
            if (code == CURLE_OK) {
                if (!transfer->head_ready) transfer->finalize_head();
                spdlog::debug("[http] {} {} -> {}", transfer->method, transfer->url, transfer->head.status);
                settle(*transfer, std::nullopt);
            } else {
                auto error = to_error(code, *transfer);
                spdlog::debug("[http] {} {} failed: {}", transfer->method, transfer->url, error.message);
                settle(*transfer, std::move(error));
            }
        }
    }

    void settle(Transfer& transfer, std::optional<Error> error) {
        transfer.finished = true;
        transfer.error = std::move(error);
        if (transfer.read_timer) transfer.read_timer->cancel();
        transfer.wake();
    }

    void arm_read_timer(std::shared_ptr<Transfer> const& transfer) {
        Transfer& watched = *transfer;
        if (!watched.read_timeout_ms || !watched.read_timer) return;
        auto limit = std::chrono::milliseconds(*watched.read_timeout_ms);
        watched.read_timer->expires_at(watched.last_activity + limit);
        watched.read_timer->async_wait([weak_engine = weak_from_this(), weak_transfer = std::weak_ptr(transfer),
                                        limit](boost::system::error_code ec) {
            auto engine = weak_engine.lock();
            auto transfer = weak_transfer.lock();
            if (ec || !engine || !transfer || transfer->finished) return;
            // Bytes came in meanwhile: wait out the rest of the new quiet period.
            if (Clock::now() < transfer->last_activity + limit) {
                engine->arm_read_timer(transfer);
                return;
            }
            engine->abort(*transfer, timed_out_error(*transfer));
        });
    }

    asio::strand<asio::any_io_executor> m_strand;
    asio::steady_timer m_timer;
    std::uint64_t m_timer_generation = 0;
    std::optional<Clock::time_point> m_timer_due;    // when libcurl wants its timeout run
    std::optional<Clock::time_point> m_timer_armed;  // when the wait on m_timer ends
    std::uint64_t m_timer_arms = 0;                  // waits armed so far; the last one counts
    bool m_holding_runs = false;                     // inside an add or a socket action: a 0 ms timeout runs after it
    bool m_run_now = false;                          // libcurl asked for such a run
    CURLM* m_multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> m_sockets;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> m_transfers;
    std::vector<Transfer*> m_turn;  // woken at the end of the current turn
};

void EngineRegistry::shutdown() {
    std::vector<std::weak_ptr<Engine>> engines;
    {
        std::lock_guard lock(m_mutex);
        engines.swap(m_engines);
    }
    for (auto const& weak : engines) {
        if (auto engine = weak.lock()) engine->shutdown();
    }
}

namespace {

// A caller's await, parked on the strand until the transfer gets far enough. The work guard keeps the
// caller's executor running meanwhile, and the result is queued there, never run inside libcurl: as
// a continuation of the current turn, so that a thread of the same run-time resumes the caller
// itself once the turn is over instead of waking another thread for it.
template <typename T>
class Pending {
public:
    template <typename Handler>
    explicit Pending(Handler handler)
        : m_work(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler)),
                              asio::execution::outstanding_work.tracked)),
          m_handler(std::move(handler)) {}

    asio::cancellation_slot cancellation_slot() const { return asio::get_associated_cancellation_slot(m_handler); }

    void complete(T value) && {
        auto work = std::move(m_work);
        asio::defer(work, [handler = std::move(m_handler), value = std::move(value)]() mutable {
            std::move(handler)(std::move(value));
        });
    }

private:
    asio::any_io_executor m_work;
    asio::any_completion_handler<void(T)> m_handler;
};

// Runs `start(engine, transfer, pending)` on the engine's strand. A cancellation of the awaiting
// coroutine stops the transfer, which completes `pending` through the transfer's waiter.
template <typename T, typename Start>
asio::awaitable<T> on_engine(std::shared_ptr<Engine> const& engine, std::shared_ptr<Transfer> const& transfer,
                             Start start) {
    return asio::async_initiate<asio::use_awaitable_t<> const, void(T)>(
        [engine, transfer, start = std::move(start)](auto handler) mutable {
            Pending<T> pending(std::move(handler));
            // Ask the type-erased handler for the slot: it takes over the original one when made.
            if (auto slot = pending.cancellation_slot(); slot.is_connected()) {
                slot.assign([weak_engine = std::weak_ptr(engine),
                             weak_transfer = std::weak_ptr(transfer)](asio::cancellation_type) {
                    auto engine = weak_engine.lock();
                    if (!engine) return;
                    asio::post(engine->strand(), [engine, weak_transfer] {
                        if (auto transfer = weak_transfer.lock()) engine->abort(*transfer, cancelled_error(*transfer));
                    });
                });
            }
            auto const& strand = engine->strand();
            auto run = [engine, transfer, start = std::move(start), pending = std::move(pending)]() mutable {
                start(*engine, transfer, std::move(pending));
            };
            // On a thread of the run-time with the strand free, the transfer starts in the caller's
            // own turn, which has nothing left to do; from inside the strand (a libcurl callback)
            // it must wait for a turn of its own.
            if (strand.running_in_this_thread()) {
                asio::post(strand, std::move(run));
            } else {
                asio::dispatch(strand, std::move(run));
            }
        },
        asio::use_awaitable);
}

}  // namespace
}  // namespace detail

ResponseStream::ResponseStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer,
                               ResponseHead head)
    : m_engine(std::move(engine)), m_transfer(std::move(transfer)), m_head(std::move(head)) {}

ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
        ResponseStream dropped(std::move(*this));
        m_engine = std::move(other.m_engine);
        m_transfer = std::move(other.m_transfer);
        m_head = std::move(other.m_head);
        m_ahead = std::move(other.m_ahead);
        m_ended = other.m_ended;
        m_end_error = std::move(other.m_end_error);
    }
    return *this;
}

ResponseStream::~ResponseStream() {
    if (!m_engine || !m_transfer) return;
    // An ended transfer has already left the engine: nothing to stop.
    if (m_ended) return;
    auto strand = m_engine->strand();
    asio::post(strand, [engine = std::move(m_engine), transfer = std::move(m_transfer)] {
        engine->abort(*transfer, detail::cancelled_error(*transfer));
    });
}

void ResponseStream::keep(detail::Arrived arrived) {
    m_ahead = std::move(arrived.bytes);
    m_ended = arrived.ended;
    m_end_error = std::move(arrived.error);
}

asio::awaitable<Result<std::optional<std::string>>> ResponseStream::next_chunk() {
    using Chunk = Result<std::optional<std::string>>;
    if (!chunk_ready()) {
        using Taken = Result<detail::Arrived>;
        auto waiting = detail::on_engine<Taken>(
            m_engine, m_transfer,
            [](detail::Engine&, std::shared_ptr<detail::Transfer> const& transfer, detail::Pending<Taken> pending) {
                if (transfer->waiter) {
                    std::move(pending).complete(fail("A read of this response is already waiting", ErrorKind::Busy));
                    return;
                }
                transfer->waiter = [transfer = transfer.get(), pending = std::move(pending)]() mutable {
                    if (transfer->body_buffer.empty() && !transfer->finished) return false;
                    std::move(pending).complete(Taken(transfer->take_arrived()));
                    return true;
                };
                transfer->wake();
            });
        auto taken = co_await std::move(waiting);
        if (!taken) co_return fail(std::move(taken).error());
        keep(std::move(*taken));
    }
    if (!m_ahead.empty()) co_return Chunk(std::exchange(m_ahead, std::string()));
    if (m_end_error) co_return fail(*m_end_error);
    co_return Chunk(std::nullopt);
}

Result<std::unique_ptr<HttpClient>> HttpClient::create(asio::any_io_executor const& executor) {
    if (!curl::ensure_global_init()) return fail("Could not initialise libcurl", ErrorKind::Internal);
    auto engine = std::make_shared<detail::Engine>(executor);
    TRY(engine->start());
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<detail::Engine> engine) : m_engine(std::move(engine)) {}

HttpClient::~HttpClient() {
    asio::post(m_engine->strand(), [engine = m_engine] { engine->shutdown(); });
}

asio::awaitable<Result<ResponseStream>> HttpClient::open(Request request) {
    co_return co_await open_with(std::move(request), std::nullopt);
}

asio::awaitable<Result<ResponseStream>> HttpClient::open_with(Request request, std::optional<std::uint64_t> body_cap) {
    auto made = detail::make_transfer(std::move(request));
    if (!made) co_return fail(std::move(made).error());
    auto transfer = std::move(*made);
    transfer->body_cap = body_cap;
    // The head, with whatever of the body came in the same turn.
    using Head = Result<std::pair<ResponseHead, detail::Arrived>>;
    auto head = co_await detail::on_engine<Head>(
        m_engine, transfer,
        [](detail::Engine& engine, std::shared_ptr<detail::Transfer> const& transfer, detail::Pending<Head> pending) {
            if (auto added = engine.add(transfer); !added) {
                std::move(pending).complete(fail(std::move(added).error()));
                return;
            }
            transfer->waiter = [transfer = transfer.get(), pending = std::move(pending)]() mutable {
                if (transfer->head_ready) {
                    transfer->head_taken = true;
                    std::move(pending).complete(Head(std::pair(transfer->head, transfer->take_arrived())));
                    return true;
                }
                if (!transfer->finished) return false;
                std::move(pending).complete(
                    fail(transfer->error.value_or(Error{"The HTTP response had no head", ErrorKind::Internal, {}})));
                return true;
            };
            transfer->wake();
        });
    auto head_value = CO_TRY(std::move(head));
    ResponseStream stream(m_engine, std::move(transfer), std::move(head_value.first));
    stream.keep(std::move(head_value.second));
    co_return stream;
}

asio::awaitable<Result<Response>> HttpClient::send(Request request) {
    auto const cap = request.max_body_bytes.value_or(kDefaultMaxBodyBytes);
    auto opened = co_await open_with(std::move(request), cap);
    auto stream = CO_TRY(std::move(opened));
    Response response;
    static_cast<ResponseHead&>(response) = stream.head();
    while (true) {
        auto chunk = co_await stream.next_chunk();
        auto bytes = CO_TRY(std::move(chunk));
        if (!bytes) break;
        response.body.append(*bytes);
    }
    co_return response;
}

}  // namespace tavro::http
