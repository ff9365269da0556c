#include "market/polymarket_websocket.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "database/active_profile.hpp"
#include "market/polymarket_credentials.hpp"
#include "market/polymarket_types.hpp"

namespace tavro::polymarket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Market books can be large; anything bigger is a fault of the peer, and ends the reader.
constexpr std::size_t kMaxFrameBytes = 8 * 1024 * 1024;
// The service pushes as markets move; a socket silent this long is taken for dead. No pings of our
// own keep it open.
constexpr auto kIdleLimit = std::chrono::minutes(10);

#ifdef TAVRO_TEST_BUILD
std::atomic<bool> g_resolve_held{false};
bool resolve_held() { return g_resolve_held.load(); }
#endif

log::Logger& socket_log() {
    static log::Logger& logger = log::get("polymarket");
    return logger;
}

using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct SocketUrl {
    std::string host;
    std::string port;
    std::string target;
};

Result<SocketUrl> parse_socket_url(std::string_view url) {
    constexpr std::string_view scheme = "wss://";
    if (!url.starts_with(scheme)) return fail(ErrorKind::InvalidInput, fmt::format("URL scheme is not wss: {}", url));
    url.remove_prefix(scheme.size());
    auto const slash = url.find('/');
    std::string_view const authority = url.substr(0, slash);
    SocketUrl parsed{.host = std::string(authority),
                     .port = "443",
                     .target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash))};
    if (auto const colon = authority.rfind(':'); colon != std::string_view::npos) {
        parsed.host = std::string(authority.substr(0, colon));
        parsed.port = std::string(authority.substr(colon + 1));
    }
    if (parsed.host.empty() || parsed.port.empty())
        return fail(ErrorKind::InvalidInput, fmt::format("URL has no host or port: {}", url));
    return parsed;
}

bool is_ip_address(std::string const& host) {
    boost::system::error_code error;
    asio::ip::make_address(host, error);
    return !error;
}

std::string close_text(websocket::close_reason const& reason) {
    if (reason.code == websocket::close_code::none) return "none";
    return fmt::format("code {}, reason {}", static_cast<int>(reason.code),
                       debug_quoted(std::string(reason.reason.data(), reason.reason.size())));
}

Error socket_error(beast::error_code const& error) { return Error{error.message(), ErrorKind::Network, std::nullopt}; }

}  // namespace

// ---- Channels ----

Channel Channel::market(std::string market_id) {
    return Channel{.kind = Kind::Market, .market_id = std::move(market_id), .api_key = Secret()};
}
Channel Channel::user(Secret api_key) {
    return Channel{.kind = Kind::User, .market_id = {}, .api_key = std::move(api_key)};
}
Channel Channel::clone() const { return Channel{.kind = kind, .market_id = market_id, .api_key = api_key.clone()}; }

std::string build_subscribe_message(Channel const& channel) {
    std::string text;
    if (channel.kind == Channel::Kind::Market) {
        text = R"({"channel":"market","market_id":)";
        append_json_string(text, channel.market_id);
        text += R"(,"type":"subscribe"})";
    } else {
        text = R"({"api_key":)";
        append_json_string(text, channel.api_key.expose());
        text += R"(,"channel":"user","type":"subscribe"})";
    }
    return text;
}

std::string describe_channel(Channel const& channel) {
    if (channel.kind == Channel::Kind::User) return "user";
    return "market " + debug_quoted(channel.market_id);
}

// ---- Messages ----

Result<void> relay_ws_message(EventEmitter& events, PolymarketWsMessage const& message) {
    nlohmann::ordered_json payload;
    switch (message.kind) {
        case PolymarketWsMessage::Kind::Market:
            payload["event"] = message.event;
            payload["market"] = message.market;
            payload["data"] = nlohmann::ordered_json(*message.data);
            return events.emit("polymarket-market-update", payload);
        case PolymarketWsMessage::Kind::User:
            payload["event"] = message.event;
            payload["data"] = nlohmann::ordered_json(*message.data);
            return events.emit("polymarket-user-update", payload);
        case PolymarketWsMessage::Kind::Subscribed:
            socket_log().info("[polymarket] Subscription confirmed: {}", message.channel);
            payload["channel"] = message.channel;
            return events.emit("polymarket-ws-subscribed", payload);
        case PolymarketWsMessage::Kind::Unsubscribed:
            socket_log().info("[polymarket] Unsubscription confirmed: {}", message.channel);
            payload["channel"] = message.channel;
            return events.emit("polymarket-ws-unsubscribed", payload);
        case PolymarketWsMessage::Kind::Error:
            socket_log().error("[polymarket] WebSocket error from server: {}", message.message);
            payload["error"] = message.message;
            return events.emit("polymarket-ws-error", payload);
    }
    return {};
}

// ---- The connection ----

class PolymarketWebSocket : public std::enable_shared_from_this<PolymarketWebSocket> {
public:
    PolymarketWebSocket(asio::any_io_executor const& executor, EventEmitter& events,
                        std::shared_ptr<PolymarketWsState> const& state, std::chrono::milliseconds connect_limit)
        : m_strand(asio::make_strand(executor)),
          m_tls(ssl::context::tls_client),
          m_events(events),
          m_state(state),
          m_connect_limit(connect_limit) {}

    // On the strand: socket, TLS, handshake, the remembered channels, then the reader.
    asio::awaitable<Result<void>> connect(std::string url) {
        auto running = asio::co_spawn(m_strand, connect_here(std::move(url)), asio::use_awaitable);
        co_return co_await std::move(running);
    }

    asio::awaitable<Result<void>> send(std::string frame) {
        auto running = asio::co_spawn(m_strand, send_here(std::move(frame)), asio::use_awaitable);
        co_return co_await std::move(running);
    }

private:
    // The name's lookup under the connect's own deadline: a resolver that never answers ends the
    // connect when the deadline passes, and its late answer is dropped with the state it fills.
    asio::awaitable<Result<tcp::resolver::results_type>> resolve_by(std::string const& host, std::string const& port,
                                                                    std::chrono::steady_clock::time_point deadline) {
        struct Lookup {
            explicit Lookup(asio::strand<asio::any_io_executor> const& strand) : resolver(strand), wake(strand) {}
            tcp::resolver resolver;
            asio::steady_timer wake;
            bool done = false;
            boost::system::error_code error;
            tcp::resolver::results_type endpoints;
        };
        auto lookup = std::make_shared<Lookup>(m_strand);
        lookup->wake.expires_at(deadline);
#ifdef TAVRO_TEST_BUILD
        bool const held = resolve_held();
#else
        bool const held = false;
#endif
        if (!held) {
            lookup->resolver.async_resolve(host, port, [lookup](boost::system::error_code error, auto endpoints) {
                lookup->done = true;
                lookup->error = error;
                lookup->endpoints = std::move(endpoints);
                lookup->wake.cancel();
            });
        }
        auto [waited] = co_await lookup->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)waited;
        if (!lookup->done) {
            lookup->resolver.cancel();
            co_return fail(ErrorKind::Timeout, fmt::format("looking up {} took longer than the connect limit", host));
        }
        if (lookup->error) co_return fail(socket_error(lookup->error));
        co_return std::move(lookup->endpoints);
    }

    asio::awaitable<Result<void>> connect_here(std::string url) {
        socket_log().info("[polymarket] Connecting to Polymarket WebSocket: {}", url);
        auto parsed_url = parse_socket_url(url);
        if (!parsed_url) co_return fail(std::move(parsed_url).error());
        auto target = std::move(*parsed_url);
        auto const deadline = std::chrono::steady_clock::now() + m_connect_limit;
        auto state = m_state.lock();
        if (!state) co_return fail(ErrorKind::Cancelled, "the application is closing");

        boost::system::error_code setup;
        m_tls.set_verify_mode(ssl::verify_peer, setup);
#ifdef TAVRO_TEST_BUILD
        if (auto ca = test_ca_file()) {
            m_tls.load_verify_file(*ca, setup);
        } else {
            m_tls.set_default_verify_paths(setup);
        }
#else
        m_tls.set_default_verify_paths(setup);
#endif
        if (setup) co_return fail(socket_error(setup));
        m_stream = std::make_unique<Stream>(m_strand, m_tls);
        SSL* handle = m_stream->next_layer().native_handle();
        // The peer's certificate must name the host we asked for; names go in SNI, addresses not.
        if (is_ip_address(target.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(handle, target.host.c_str());
            SSL_set1_host(handle, target.host.c_str());
        }

        auto resolved = co_await resolve_by(target.host, target.port, deadline);
        auto endpoints = CO_TRY(std::move(resolved));

        auto& lowest = beast::get_lowest_layer(*m_stream);
        lowest.expires_at(deadline);
        auto connecting = lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        auto [connect_error, endpoint] = co_await std::move(connecting);
        if (connect_error) co_return fail(socket_error(connect_error));
        lowest.expires_at(deadline);
        auto securing =
            m_stream->next_layer().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        auto [tls_error] = co_await std::move(securing);
        if (tls_error) co_return fail(socket_error(tls_error));

        // From here the WebSocket's own timer: what is left of the limit for the handshake, then
        // only the idle bound.
        lowest.expires_never();
        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        m_stream->set_option(websocket::stream_base::timeout{
            .handshake_timeout = std::max(left, std::chrono::milliseconds(1)),
            .idle_timeout = kIdleLimit,
            .keep_alive_pings = false,
        });
        m_stream->read_message_max(kMaxFrameBytes);
        std::string const host_header =
            target.port == "443" ? target.host : fmt::format("{}:{}", target.host, target.port);
        websocket::response_type response;
        auto handshaking =
            m_stream->async_handshake(response, host_header, target.target, asio::as_tuple(asio::use_awaitable));
        auto [handshake_error] = co_await std::move(handshaking);
        if (handshake_error) co_return fail(socket_error(handshake_error));
        socket_log().info("[polymarket] WebSocket handshake successful. Response status: {} {}", response.result_int(),
                          std::string(response.reason()));
        m_stream->control_callback([](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) {
                socket_log().debug("[polymarket] Received ping: {}", debug_quoted(std::string(payload)));
            } else if (kind == websocket::frame_type::pong) {
                socket_log().debug("[polymarket] Received pong");
            }
        });

        std::vector<Channel> channels;
        {
            auto reading = state->channels()->lock.lock_shared();
            auto guard = co_await std::move(reading);
            for (auto const& channel : state->channels()->channels)
                channels.push_back(channel.clone());
        }
        for (auto const& channel : channels) {
            auto sending = send_here(build_subscribe_message(channel));
            auto sent = co_await std::move(sending);
            if (!sent) co_return fail(std::move(sent).error());
            socket_log().info("[polymarket] Subscribed to channel: {}", describe_channel(channel));
        }
        asio::co_spawn(m_strand, read_loop(shared_from_this()), asio::detached);
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> send_here(std::string frame) {
        if (!m_stream || m_ended) co_return fail(ErrorKind::Network, "the socket is closed");
        m_stream->text(true);
        auto writing = m_stream->async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
        auto [error, written] = co_await std::move(writing);
        if (error) co_return fail(socket_error(error));
        co_return Result<void>{};
    }

    static asio::awaitable<void> read_loop(std::shared_ptr<PolymarketWebSocket> self) {
        auto& stream = *self->m_stream;
        beast::flat_buffer buffer;
        while (true) {
            buffer.clear();
            auto reading = stream.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            auto [error, size] = co_await std::move(reading);
            if (error == websocket::error::closed) {
                socket_log().info("[polymarket] WebSocket connection closed: {}", close_text(stream.reason()));
                break;
            }
            if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) break;
            if (error) {
                socket_log().error("[polymarket] WebSocket error: {}", error.message());
                break;
            }
            if (!stream.got_text()) continue;
            auto const bytes = buffer.cdata();
            std::string_view const text(static_cast<char const*>(bytes.data()), bytes.size());
            socket_log().debug("[polymarket] Received WebSocket message: {}", text);
            auto message = read_ws_message(text);
            auto relayed = message ? relay_ws_message(self->m_events, *message) : Result<void>(fail(message.error()));
            if (!relayed)
                socket_log().error("[polymarket] Error handling WebSocket message: {}", relayed.error().message);
        }
        self->m_ended = true;
        // The slot first, so whoever hears the event and connects again finds it empty.
        if (auto state = self->m_state.lock()) {
            auto taking = state->lock().lock();
            auto guard = co_await std::move(taking);
            if (state->slot().get() == self.get()) state->slot().reset();
        }
        (void)self->m_events.emit("polymarket-ws-disconnected", nlohmann::json());
        socket_log().warn("[polymarket] Polymarket WebSocket disconnected");
    }

    asio::strand<asio::any_io_executor> m_strand;
    ssl::context m_tls;
    std::unique_ptr<Stream> m_stream;
    EventEmitter& m_events;
    // Weak: the state's slot holds this object.
    std::weak_ptr<PolymarketWsState> m_state;
    std::chrono::milliseconds m_connect_limit;
    bool m_ended = false;  // on the strand
};

PolymarketWsState::PolymarketWsState(std::chrono::milliseconds connect_limit) : m_connect_limit(connect_limit) {}
PolymarketWsState::~PolymarketWsState() = default;

#ifdef TAVRO_TEST_BUILD
void hold_resolves_for_testing(bool held) { g_resolve_held = held; }
#endif

// ---- The commands ----

namespace {

asio::awaitable<Result<std::string>> add_channel(PolymarketWsState& state, Channel channel, std::string answer) {
    auto locking = state.lock().lock();
    auto guard = co_await std::move(locking);
    auto connection = state.slot();
    if (!connection) co_return fail(ErrorKind::Unavailable, "WebSocket not connected");
    socket_log().info("[polymarket] Adding subscription: {}", describe_channel(channel));
    std::string const frame = build_subscribe_message(channel);
    {
        auto writing = state.channels()->lock.lock();
        auto write_guard = co_await std::move(writing);
        // Each channel once, so a reconnect resends it once; a user channel takes the newest key.
        auto& kept = state.channels()->channels;
        auto const same = std::find_if(kept.begin(), kept.end(), [&channel](Channel const& held) {
            return held.kind == channel.kind &&
                   (channel.kind == Channel::Kind::User || held.market_id == channel.market_id);
        });
        if (same == kept.end()) {
            kept.push_back(std::move(channel));
        } else {
            *same = std::move(channel);
        }
    }
    auto sending = connection->send(frame);
    auto sent = co_await std::move(sending);
    if (!sent) co_return fail(ErrorKind::Network, "Subscription failed: " + sent.error().message);
    co_return answer;
}

}  // namespace

asio::awaitable<Result<std::string>> connect_polymarket_websocket(AppHandle& app) {
    auto state = app.states().shared<PolymarketWsState>();
    if (!state) co_return fail(std::move(state).error());
    auto locking = (*state)->lock().lock();
    auto guard = co_await std::move(locking);
    if ((*state)->slot()) co_return std::string("Already connected");
    auto connection = std::make_shared<PolymarketWebSocket>(app.runtime().executor(), app.events(), *state,
                                                            (*state)->connect_limit());
    auto connecting = connection->connect(service_url(Service::PolymarketSocket));
    auto connected = co_await std::move(connecting);
    if (!connected) co_return fail(ErrorKind::Network, "Failed to connect: " + connected.error().message);
    (*state)->slot() = std::move(connection);
    co_return std::string("Connected to Polymarket WebSocket");
}

asio::awaitable<Result<std::string>> subscribe_polymarket_market(AppHandle& app, std::string market_id) {
    auto state = app.states().get<PolymarketWsState>();
    if (!state) co_return fail(std::move(state).error());
    std::string answer = "Subscribed to market " + market_id;
    auto adding = add_channel(**state, Channel::market(std::move(market_id)), std::move(answer));
    co_return co_await std::move(adding);
}

asio::awaitable<Result<std::string>> subscribe_polymarket_user(AppHandle& app) {
    auto state = app.states().get<PolymarketWsState>();
    if (!state) co_return fail(std::move(state).error());
    // The credentials before the slot: without them nothing is asked of the socket.
    auto loading = run_blocking(app.runtime().blocking_executor(),
                                [&app]() -> Result<std::optional<StorePolymarketCredentialsRequest>> {
                                    auto profile = TRY(database::active_profile_id(app.stores()));
                                    if (!profile) return std::optional<StorePolymarketCredentialsRequest>();
                                    return load_profile_credentials(app, *profile);
                                });
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return fail(std::move(loaded).error());
    if (!*loaded) co_return fail(ErrorKind::InvalidInput, std::string(kCredentialsNotConfigured));
    auto adding = add_channel(**state, Channel::user(std::move((*loaded)->api_key)), "Subscribed to user updates");
    co_return co_await std::move(adding);
}

}  // namespace tavro::polymarket
