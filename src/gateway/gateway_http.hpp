#pragma once
// The gateway bridge: the page's requests to the vendor API origin, sent by the backend with the stored
// vendor credentials of the right profile. `gateway_http_start` answers with the response head as soon
// as it arrives; the body follows as "gateway-http://event" events, one per piece the HTTP client
// delivers ("chunk", Base64), then exactly one "end" or "error". `gateway_http_cancel` ends a stream.
//
// The origin check is the only thing between a page-chosen URL and the profile's bearer token, so the
// URL is parsed once (curl's URL API) and that parse is what the HTTP client sends; origins are
// compared by scheme, lower-cased host and effective port, never by string prefix. Redirects are
// never followed.
//
// Threading: the commands run on the run-time; each request's body pump is its own task. The in-flight
// table is guarded by an AsyncMutex held only to insert or remove one entry.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/state_registry.hpp"
#include "gateway/gateway_url.hpp"

namespace tavro {

class AppHandle;

namespace gateway_http {

inline constexpr std::string_view kEventName = "gateway-http://event";
inline constexpr std::size_t kEarlyCancelMemory = 64;
// The largest request body the bridge carries (decoded bytes).
inline constexpr std::size_t kMaxRequestBodyBytes = 32 * 1024 * 1024;

// The command's one argument, under "request". Unknown members are ignored.
struct GatewayHttpRequest {
    std::string request_id;
    std::string url;
    std::string method;
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;  // null or absent: no body; "" is an empty body
    // The body's bytes, padded Base64: the page's form, so bytes that are no UTF-8 pass unchanged. At most
    // one of `body` and `body_base64` is given; the start decodes this one into `body`.
    std::optional<std::string> body_base64;
    std::optional<std::string> profile_id;
    std::optional<std::string> conversation_id;  // a publisher call's: the one its handle was granted in
};

struct GatewayHttpResponseMeta {
    int status = 0;
    std::string status_text;  // our standard phrase for `status`, "" when it has none
    HeaderMap headers;
};
nlohmann::ordered_json to_json(GatewayHttpResponseMeta const& meta);

enum class GatewayEventType { Chunk, Error, End };
struct GatewayHttpEvent {
    std::string request_id;
    GatewayEventType event_type = GatewayEventType::End;
    std::optional<std::string> chunk_base64;
    std::optional<std::string> error;
};
// {requestId, eventType, chunkBase64, error}, all four always present, as compact JSON text in that
// order: what the page receives, written once rather than built as a value and written out after.
std::string event_text(GatewayHttpEvent const& event);

// One body piece's event text, its Base64 written straight into `out` from the raw bytes. `out` is
// overwritten and keeps its room, so one buffer serves a whole body.
void write_chunk_event_text(std::string& out, std::string_view request_id, std::string_view piece);

// False when the caller brought its own authorization, or for exactly /auth/login, /auth/signup and
// /auth/refresh (trailing "/" ignored).
bool should_use_stored_auth(ParsedUrl const& url, HeaderMap const& headers);

enum class StoredAuthKind { ProfileToken, LegacyToken, PassThrough };
struct StoredAuthMode {
    StoredAuthKind kind = StoredAuthKind::PassThrough;
    std::optional<std::string> profile_id;  // ProfileToken only
};

// Blocking (keyring): run it on the blocking pool. Errors are the credential store's, or
// "Authenticated Gateway request omitted profileId" when only the active profile holds tokens.
Result<StoredAuthMode> resolve_stored_auth(AppHandle const& app, ParsedUrl const& url, HeaderMap const& headers,
                                           std::optional<std::string> const& profile_id);

// The request as sent: the URL's own parse, every header of the map unchanged, "authorization:
// Bearer {token}" when a token is given, and the body exactly when one is given (nullopt: none,
// whatever the method; "": an empty one). Connect time-out 10 s, no other limit.
http::Request build_request(std::string const& method, ParsedUrl const& url, HeaderMap const& headers,
                            std::optional<std::string> const& body, Secret const* bearer_token);

// One entry per lower-cased name, the last printable (tab, 0x20-0x7E) value; other values left out.
HeaderMap response_headers_to_map(http::Headers const& headers);

// Emits on kEventName; a failure is logged at warning level and never reaches the caller.
void emit_gateway_event(AppHandle& app, GatewayHttpEvent const& event);

// The bridge's shared state: one HTTP client for every bridged request and the table of requests
// whose body is still streaming. Registered in the state registry at start-up.
class GatewayHttpState {
public:
    // "failed to build gateway HTTP client" when libcurl cannot start. Destroy it before the
    // execution context behind `executor`.
    static Result<std::shared_ptr<GatewayHttpState>> create(boost::asio::any_io_executor const& executor);
    ~GatewayHttpState();
    GatewayHttpState(GatewayHttpState const&) = delete;
    GatewayHttpState& operator=(GatewayHttpState const&) = delete;

    http::HttpClient& client() { return *m_client; }

    // Number of requests whose body is still streaming.
    boost::asio::awaitable<std::size_t> in_flight_count();

    // A body pump's text buffer, kept from one pump to the next: a large piece's event text is
    // megabytes, and fresh memory of that size is paid for page by page. One buffer is kept, of
    // at most kKeptTextBytes; a pump that finds none starts with an empty one.
    static constexpr std::size_t kKeptTextBytes = 16 * 1024 * 1024;
    std::string take_text_buffer();
    void give_back_text_buffer(std::string buffer);

    struct InFlight;

private:
    explicit GatewayHttpState(std::unique_ptr<http::HttpClient> client);
    friend struct InFlightAccess;
    std::unique_ptr<http::HttpClient> m_client;
    std::unique_ptr<InFlight> m_in_flight;
    std::mutex m_text_mutex;
    std::string m_spare_text;
};

// ---- Commands ----
// Sends the page's request and answers its head ({status, statusText, headers}); the body streams as
// events, which may reach the page before this answer does. A publisher tool call is sent only
// after its dispatch handle is redeemed, and a 2xx reply to it is settled before the answer
// (publisher_dispatch.hpp).
boost::asio::awaitable<Result<nlohmann::ordered_json>> gateway_http_start(AppHandle& app, State<GatewayHttpState> state,
                                                                          GatewayHttpRequest request);
// Stops that request's body stream (it ends with "end"). An id not registered yet (the page aborted
// while the head was still on its way) is remembered, and that request is stopped the moment its
// head arrives; the last kEarlyCancelMemory such ids are kept.
boost::asio::awaitable<void> gateway_http_cancel(State<GatewayHttpState> state, std::string request_id);

#ifdef TAVRO_TEST_BUILD
// The window tests' view of the table: how many requests still stream (none once every stream the
// page let go of is closed).
boost::asio::awaitable<Result<std::int64_t>> e2e_gateway_http_in_flight_count(State<GatewayHttpState> state);
#endif

}  // namespace gateway_http

template <>
struct JsonRead<gateway_http::GatewayHttpRequest> {
    static Result<gateway_http::GatewayHttpRequest> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
