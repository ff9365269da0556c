/*
 * Sends the page's HTTP requests to the Gateway and streams the answers back as events.
 * gateway_http_start checks the request, has any dispatch handle redeemed, picks the credentials,
 * sends, and returns status and headers once the head has arrived. A spawned pump then emits the
 * body as Base64 chunk events, closed by one end or error event. The pump and gateway_http_cancel
 * meet in a table of in-flight requests, keyed by request id under an async mutex. Registration
 * has to come before the spawn, because the pump removes its own entry when it ends.
 */
#include "gateway/gateway_http.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "auth/refresh.hpp"
#include "core/app_handle.hpp"
#include "core/ascii.hpp"
#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/curl.hpp"
#include "core/encoding.hpp"
#include "core/event_emitter.hpp"
#include "core/http_status.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "credentials/legacy_credentials.hpp"
#include "gateway/publisher_dispatch.hpp"

namespace asio = boost::asio;

namespace tavro::gateway_http {
namespace {

log::Logger& gateway_log() {
    static auto& instance = log::get("gateway-http");
    return instance;
}

// Limits connecting only. build_request sets no limit for the transfer as a whole, so a long
// stream is ended by the server, an error or a cancel.
constexpr std::int64_t kConnectTimeoutMs = 10'000;

}  // namespace

// ---- Records ----

nlohmann::ordered_json to_json(GatewayHttpResponseMeta const& meta) {
    // Made an object explicitly: a default-constructed JSON value is null, and an answer without
    // headers would then reach the page as null rather than {}.
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (auto const& [name, value] : meta.headers)
        headers[name] = value;
    return nlohmann::ordered_json{{"status", meta.status}, {"statusText", meta.status_text}, {"headers", headers}};
}

namespace {

std::string_view type_name(GatewayEventType type) {
    return type == GatewayEventType::Chunk ? "chunk" : type == GatewayEventType::Error ? "error" : "end";
}

// A JSON string; bytes that are not UTF-8 reach the page replaced, as the shell writes any text.
void append_json_string(std::string& out, std::string_view text) {
    // The strict handler, nlohmann's default, would throw on such bytes. The -1 keeps the text
    // compact, without line breaks.
    out.append(nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Leaves the text open right after "chunkBase64":, so the caller must append that value, the error
// member and the closing brace. The id is escaped because it comes from the page; the type names
// are fixed words that need no escaping.
void append_head(std::string& out, std::string_view request_id, GatewayEventType type) {
    out.append(R"({"requestId":)");
    append_json_string(out, request_id);
    out.append(R"(,"eventType":")").append(type_name(type)).append(R"(","chunkBase64":)");
}

}  // namespace

// Builds the JSON by hand, with absent fields written as null. An end event for id "r1" gives
// {"requestId":"r1","eventType":"end","chunkBase64":null,"error":null}.
std::string event_text(GatewayHttpEvent const& event) {
    std::string out;
    append_head(out, event.request_id, event.event_type);
    if (event.chunk_base64) {
        append_json_string(out, *event.chunk_base64);
    } else {
        out.append("null");
    }
    out.append(R"(,"error":)");
    if (event.error) {
        append_json_string(out, *event.error);
    } else {
        out.append("null");
    }
    out.push_back('}');
    return out;
}

// Gives the same JSON as event_text for a chunk, but writes into the caller's buffer, whose old
// content is cleared and whose room is reused. Base64 symbols need no JSON escaping, so they go
// straight between the quotes. The reserve counts whole groups of four: a piece of 4 bytes takes
// (4 + 2) / 3 * 4 = 8 symbols.
void write_chunk_event_text(std::string& out, std::string_view request_id, std::string_view piece) {
    constexpr std::string_view kTail = R"(","error":null})";
    out.clear();
    append_head(out, request_id, GatewayEventType::Chunk);
    out.push_back('"');
    // Sized once for the whole text: growing for the tail would copy megabytes of symbols.
    out.reserve(out.size() + (piece.size() + 2) / 3 * 4 + kTail.size());
    base64_append(out, piece);
    out.append(kTail);
}

// Decides whether a stored token may be added. A request with its own authorization header keeps
// it, and the three endpoints named below go without a token. Trailing slashes are ignored, so
// "/auth/login//" is still excluded, while "/auth/login/x" is not, since the whole path is
// compared.
bool should_use_stored_auth(ParsedUrl const& url, HeaderMap const& headers) {
    if (headers.contains("authorization")) return false;
    std::string_view path = url.path();
    while (path.ends_with('/'))
        path.remove_suffix(1);
    if (path.empty()) path = "/";
    return path != "/auth/login" && path != "/auth/signup" && path != "/auth/refresh";
}

// Chooses the credentials for one request. With a profile id, that profile's token is used if it
// is stored and the request is eligible; otherwise the request passes through as it is, without
// falling back to legacy credentials. The credential lookups can fail, and such a failure ends the
// request instead of sending it unauthenticated.
Result<StoredAuthMode> resolve_stored_auth(AppHandle const& app, ParsedUrl const& url, HeaderMap const& headers,
                                           std::optional<std::string> const& profile_id) {
    if (profile_id) {
        auto const stored = TRY(auth::has_stored_profile_credentials(app, *profile_id));
        if (stored && should_use_stored_auth(url, headers))
            return StoredAuthMode{StoredAuthKind::ProfileToken, profile_id};
        return StoredAuthMode{};
    }
    // Comes before the lookups, so a login without a profile id passes through even when
    // credentials are stored, and does not run into the refusal below.
    if (!should_use_stored_auth(url, headers)) return StoredAuthMode{};
    auto const legacy = TRY(credential_store::has_legacy_profile_credentials(app));
    auto const stored = TRY(auth::has_stored_credentials(app));
    // Legacy credentials win when both kinds exist. Both lookups have already run by then, so an
    // error in either one is returned even if the other would have settled the choice.
    if (legacy) return StoredAuthMode{StoredAuthKind::LegacyToken, std::nullopt};
    // Stored credentials belong to some profile, and without an id there is no telling which, so
    // the request is refused rather than sent under a guessed one.
    if (stored) return fail(ErrorKind::InvalidInput, "Authenticated Gateway request omitted profileId");
    return StoredAuthMode{};
}

// Makes a complete request from its arguments without changing them, so it can be called again
// with a new token. A null bearer_token means that no authorization header is added.
http::Request build_request(std::string const& method, ParsedUrl const& url, HeaderMap const& headers,
                            std::optional<std::string> const& body, Secret const* bearer_token) {
    http::Request request;
    request.method = method;
    request.url = url.text();
    request.parsed_url = url.handle();
    request.connect_timeout_ms = kConnectTimeoutMs;
    // Only the starting URL went through validate_gateway_url. A followed redirect could lead to
    // an address that check never saw, so a 3xx answer is handed back as it stands.
    request.redirects = http::Redirects::DoNotFollow;
    for (auto const& [name, value] : headers)
        request.headers.push_back({name, value});
    if (bearer_token != nullptr) {
        request.headers.push_back(
            {"authorization", fmt::format("Bearer {}", bearer_token->expose()), http::Sensitive::Yes});
    }
    // An empty string still counts as a body and is marked Present; only a missing one is Absent.
    if (body) {
        request.body = *body;
        request.body_presence = http::BodyPresence::Present;
    } else {
        request.body_presence = http::BodyPresence::Absent;
    }
    return request;
}

// Lowercases the names and keeps one value for each. If a name repeats, the last printable value
// wins: "a: 1" then "A: 2" gives a = 2. A value with any byte outside tab and 0x20 to 0x7E drops
// that header whole, leaving an earlier printable one in place.
HeaderMap response_headers_to_map(http::Headers const& headers) {
    HeaderMap map;
    for (auto const& header : headers) {
        bool printable = true;
        for (unsigned char c : header.value)
            printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7E));
        if (printable) map.insert_or_assign(ascii_lower(header.name), header.value);
    }
    return map;
}

namespace {

// A failed emission is logged and goes no further, so the pump carries on with the next piece.
void emit_event_text(AppHandle& app, std::string const& text) {
    if (auto emitted = app.events().emit_text(kEventName, text); !emitted) {
        gateway_log().warn("[gateway-http] Failed to emit gateway event: {}", emitted.error().message);
    }
}

}  // namespace

void emit_gateway_event(AppHandle& app, GatewayHttpEvent const& event) { emit_event_text(app, event_text(event)); }

// ---- State ----

// The sending end of one request's cancel signal. The serial tells a replaced entry from its
// replacement, so a pump that ends never removes the entry of a newer request under its id.
struct GatewayHttpState::InFlight {
    struct Entry {
        std::uint64_t serial = 0;
        ReplySender<bool> cancel;
    };
    // Guards all the fields below. It is awaited rather than blocked on, so a coroutine waiting
    // for it does not hold up its thread.
    AsyncMutex mutex;
    std::map<std::string, Entry> entries;
    // Starts at 1, so the 0 that gateway_http_start begins with never matches a registered entry.
    std::uint64_t next_serial = 1;
    // Cancels of ids that had no entry yet, newest last: the page may abort while the head is on its
    // way, and that request must stop once it registers rather than stream on unheard.
    std::deque<std::string> early_cancels;
};

// Lets the free functions in this file reach the table that GatewayHttpState keeps behind a
// pointer.
struct InFlightAccess {
    static GatewayHttpState::InFlight& of(GatewayHttpState& state) { return *state.m_in_flight; }
};

GatewayHttpState::GatewayHttpState(std::unique_ptr<http::HttpClient> client)
    : m_client(std::move(client)), m_in_flight(std::make_unique<InFlight>()) {}

// Defined here, where InFlight is a complete type, because the unique_ptr that holds it needs that
// to delete it.
GatewayHttpState::~GatewayHttpState() = default;

Result<std::shared_ptr<GatewayHttpState>> GatewayHttpState::create(asio::any_io_executor const& executor) {
    auto client = http::HttpClient::create(executor);
    if (!client) return fail(ErrorKind::Internal, "failed to build gateway HTTP client");
    return std::shared_ptr<GatewayHttpState>(new GatewayHttpState(std::move(*client)));
}

asio::awaitable<std::size_t> GatewayHttpState::in_flight_count() {
    auto guard = co_await m_in_flight->mutex.lock();
    co_return m_in_flight->entries.size();
}

// Hands over the one spare buffer and leaves an empty string behind. A second body streaming at
// the same time therefore gets an empty buffer and grows its own.
std::string GatewayHttpState::take_text_buffer() {
    std::lock_guard lock(m_text_mutex);
    return std::exchange(m_spare_text, std::string());
}

void GatewayHttpState::give_back_text_buffer(std::string buffer) {
    // An oversized buffer is freed here, so one huge piece does not pin its memory for as long as
    // the state lives.
    if (buffer.capacity() > kKeptTextBytes) return;
    buffer.clear();
    std::lock_guard lock(m_text_mutex);
    // clear() keeps the capacity in practice, which is what makes the buffer worth keeping. When
    // two pumps give buffers back, the roomier one stays.
    if (buffer.capacity() > m_spare_text.capacity()) m_spare_text = std::move(buffer);
}

namespace {

// ---- Sending ----

using Builder = std::function<http::Request(Secret const*)>;

asio::awaitable<Result<http::ResponseStream>> send_by_mode(AppHandle& app, http::HttpClient& client,
                                                           StoredAuthMode const& mode, Builder build) {
    // Only this mode adds the "Gateway request failed" prefix; errors of the authenticated path
    // are returned as they come.
    if (mode.kind == StoredAuthKind::PassThrough) {
        auto sent = client.open(build(nullptr));
        auto opened = co_await std::move(sent);
        if (!opened)
            co_return fail(opened.error().kind, fmt::format("Gateway request failed: {}", opened.error().message));
        co_return opened;
    }
    // The bridge must not collect a body that may never end, so the body is left streaming.
    auto streamed = auth::authenticated_stream(
        app, client, mode.kind == StoredAuthKind::ProfileToken ? mode.profile_id : std::nullopt,
        [build = std::move(build)](Secret const& token) { return build(&token); });
    co_return co_await std::move(streamed);
}

// ---- Body pump ----

asio::awaitable<void> stream_gateway_response(AppHandle& app, GatewayHttpState* state, std::string request_id,
                                              std::uint64_t serial, http::ResponseStream stream,
                                              ReplyReceiver<bool> cancel) {
    using namespace asio::experimental::awaitable_operators;
    // Keeps the closing event single: a failed read sends an error and no end, while a finished
    // body and a cancel both send an end.
    bool error_sent = false;
    // A piece's text is megabytes: one buffer for the whole body, its room kept from piece to piece.
    std::string text = state->take_text_buffer();
    for (;;) {
        // The next piece and the cancel signal are awaited together, so a stalled body still stops
        // at once; the loser is cancelled (a cancelled read ends the transfer).
        auto next = stream.next_chunk();
        auto cancelled = cancel.receive();
        auto winner = co_await (std::move(next) || std::move(cancelled));
        if (winner.index() == 1) break;  // fired, or the sending end dropped
        auto& chunk = std::get<0>(winner);
        if (!chunk) {
            emit_gateway_event(app, {request_id, GatewayEventType::Error, std::nullopt, chunk.error().message});
            error_sent = true;
            break;
        }
        // A successful read without a piece marks the end of the body.
        if (!*chunk) break;
        write_chunk_event_text(text, request_id, **chunk);
        emit_event_text(app, text);
    }
    state->give_back_text_buffer(std::move(text));
    {
        auto& in_flight = InFlightAccess::of(*state);
        auto guard = co_await in_flight.mutex.lock();
        // The entry may be gone after a cancel, or belong to a newer request. If serial 4 was
        // replaced by serial 5 under the same id, the pump of 4 finds 5 here and leaves it.
        if (auto found = in_flight.entries.find(request_id);
            found != in_flight.entries.end() && found->second.serial == serial) {
            in_flight.entries.erase(found);
        }
    }
    if (!error_sent) emit_gateway_event(app, {request_id, GatewayEventType::End, std::nullopt, std::nullopt});
}

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

}  // namespace

// ---- Commands ----

asio::awaitable<Result<nlohmann::ordered_json>> gateway_http_start(AppHandle& app, State<GatewayHttpState> state,
                                                                   GatewayHttpRequest request) {
    // The checks on id, URL, method and body all come before enforce_publisher_dispatch, so a
    // request that fails one of them is refused before its dispatch handle is looked at.
    if (is_blank(request.request_id)) co_return fail(ErrorKind::InvalidInput, "requestId is required");
    auto validated = validate_gateway_url(request.url);
    auto url = CO_TRY(std::move(validated));
    if (auto fault = http_token_fault(request.method)) {
        co_return fail(ErrorKind::InvalidInput, fmt::format("Invalid HTTP method '{}': {}", request.method, *fault));
    }
    if (request.body_base64) {
        if (request.body) co_return fail(ErrorKind::InvalidInput, "Give either body or bodyBase64, not both");
        // Checked before decoding, so an oversized text is never decoded into memory. With a limit
        // of 10 bytes it allows (10 + 2) / 3 * 4 = 16 symbols, which can decode to 12 bytes; hence
        // the second check below.
        if (request.body_base64->size() > (kMaxRequestBodyBytes + 2) / 3 * 4) {
            co_return fail(ErrorKind::InvalidInput, "The request body is too large");
        }
        auto decoded = base64_decode_to_string(*request.body_base64);
        if (!decoded)
            co_return fail(ErrorKind::InvalidInput, "bodyBase64 is not valid Base64: " + decoded.error().message);
        // The text's length bounds the bytes only to within two: the decoded size is what counts.
        if (decoded->size() > kMaxRequestBodyBytes)
            co_return fail(ErrorKind::InvalidInput, "The request body is too large");
        // From here on the body exists in one form, so the dispatch check and the send both see
        // the decoded bytes.
        request.body = std::move(*decoded);
        request.body_base64.reset();
    } else if (request.body && request.body->size() > kMaxRequestBodyBytes) {
        co_return fail(ErrorKind::InvalidInput, "The request body is too large");
    }
    // A paid tool call leaves only with a redeemed handle; the handle header itself never does.
    auto enforcing = enforce_publisher_dispatch(app, url, request.body, dispatch_handle_of(request.headers),
                                                request.conversation_id);
    auto enforced = co_await std::move(enforcing);
    auto dispatch = CO_TRY(std::move(enforced));
    auto mapped = build_header_map(request.headers);
    auto headers = CO_TRY(std::move(mapped));
    // Credential lookups may block, so they run on the blocking executor. The lambda borrows this
    // coroutine's locals, which stay alive because the result is awaited before anything else
    // happens.
    auto resolving = run_blocking(app.runtime().blocking_executor(),
                                  [&] { return resolve_stored_auth(app, url, headers, request.profile_id); });
    auto resolved = co_await std::move(resolving);
    auto mode = CO_TRY(std::move(resolved));

    // Called once per send, so a resend after a refresh carries the same method, headers and body.
    Builder build = [&](Secret const* token) {
        return build_request(request.method, url, headers, request.body, token);
    };
    // build refers to url, headers and request in this frame, so the send has to be awaited here
    // and not detached.
    auto sending = send_by_mode(app, state->client(), mode, build);
    auto sent = co_await std::move(sending);
    auto stream = CO_TRY(std::move(sent));

    GatewayHttpResponseMeta meta{stream.head().status, std::string(http::reason_phrase(stream.head().status)),
                                 response_headers_to_map(stream.head().headers)};
    // Any status outside 200 to 299 leaves the dispatch uncompleted. The request is not registered
    // yet during this wait, so a cancel that arrives now is kept in early_cancels and found below.
    if (dispatch && meta.status >= 200 && meta.status <= 299) {
        co_await complete_publisher_dispatch(app, request.profile_id, std::move(*dispatch), meta.headers);
    }

    auto [cancel_sender, cancel_receiver] = make_reply<bool>();
    std::uint64_t serial = 0;
    bool cancelled_early = false;
    {
        auto& in_flight = InFlightAccess::of(*state);
        auto guard = co_await in_flight.mutex.lock();
        auto& early = in_flight.early_cancels;
        if (auto found = std::find(early.begin(), early.end(), request.request_id); found != early.end()) {
            // One remembered cancel stops one request; a later request under the same id runs
            // normally.
            early.erase(found);
            cancelled_early = true;
        } else {
            serial = in_flight.next_serial++;
            // A replaced entry's sending end is dropped here, which ends that earlier stream like a cancel.
            in_flight.entries.insert_or_assign(request.request_id,
                                               GatewayHttpState::InFlight::Entry{serial, std::move(cancel_sender)});
        }
    }
    if (cancelled_early) {
        // Dropping the stream stops the transfer and closes its connection; the stream ends as a cancel does.
        {
            auto dropped = std::move(stream);
        }
        emit_gateway_event(app, {request.request_id, GatewayEventType::End, std::nullopt, std::nullopt});
        co_return to_json(meta);
    }
    // The pump owns its id, stream and receiver but only borrows app and state, which must both
    // outlive it. Nothing holds the first chunk back until the page has the head, so the page must
    // be ready for events under this id before the reply arrives.
    app.runtime().spawn(stream_gateway_response(app, &state.get(), request.request_id, serial, std::move(stream),
                                                std::move(cancel_receiver)),
                        "gateway-http body pump");
    co_return to_json(meta);
}

// Signals the pump if the request is registered, otherwise remembers the id for
// gateway_http_start. Returning does not mean that the stream has stopped: the pump's end event
// tells the page that.
asio::awaitable<void> gateway_http_cancel(State<GatewayHttpState> state, std::string request_id) {
    std::optional<ReplySender<bool>> cancel;
    {
        auto& in_flight = InFlightAccess::of(*state);
        auto guard = co_await in_flight.mutex.lock();
        if (auto found = in_flight.entries.find(request_id); found != in_flight.entries.end()) {
            // Moved out first, since erasing the entry would destroy the sender with it. With the
            // entry gone, a second cancel of this id takes the other branch.
            cancel.emplace(std::move(found->second.cancel));
            in_flight.entries.erase(found);
            (void)cancel->send(true);
        } else {
            auto& early = in_flight.early_cancels;
            // A repeated cancel is stored once; a second copy would outlive the first request and
            // stop a later one with the same id.
            if (std::find(early.begin(), early.end(), request_id) == early.end()) {
                // Keeps the memory bounded for ids that never register. The oldest is forgotten
                // first, and its request, should it still come, streams as usual.
                if (early.size() == kEarlyCancelMemory) early.pop_front();
                early.push_back(std::move(request_id));
            }
        }
    }
}

#ifdef TAVRO_TEST_BUILD
asio::awaitable<Result<std::int64_t>> e2e_gateway_http_in_flight_count(State<GatewayHttpState> state) {
    auto counting = state->in_flight_count();
    auto const count = co_await std::move(counting);
    co_return static_cast<std::int64_t>(count);
}
#endif

}  // namespace tavro::gateway_http

namespace tavro {

// Maps the page's camelCase keys to the fields. A missing optional key stays empty, and for
// profileId that selects the branch of resolve_stored_auth without a profile. Giving both body and
// bodyBase64 is refused later, in gateway_http_start.
Result<gateway_http::GatewayHttpRequest> JsonRead<gateway_http::GatewayHttpRequest>::read(nlohmann::json const& value,
                                                                                          ReadContext& context) {
    ObjectReader object(value, context, "struct GatewayHttpRequest");
    gateway_http::GatewayHttpRequest request{
        .request_id = object.required<std::string>("requestId"),
        .url = object.required<std::string>("url"),
        .method = object.required<std::string>("method"),
        .headers = object.required<std::map<std::string, std::string>>("headers"),
        .body = object.optional<std::string>("body"),
        .body_base64 = object.optional<std::string>("bodyBase64"),
        .profile_id = object.optional<std::string>("profileId"),
        .conversation_id = object.optional<std::string>("conversationId"),
    };
    return object.finish(std::move(request));
}

}  // namespace tavro
