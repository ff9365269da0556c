#pragma once
// The one WebSocket to Polymarket's subscription service and its relay of every message to the
// page as events. The slot (`wsState`) is created empty at start-up; a successful connect fills
// it, and it empties again when the reader ends, so a later connect opens a new socket and resends
// the channels asked for so far. A channel asked for while connected is sent at once.
//
// Threads: the commands run on the run-time and take the slot lock; the socket's own work (connect,
// sends, the reader) runs on one strand. Log lines name a channel by its kind (and a market's id),
// never by the user channel's API key.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/async_rwlock.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "market/polymarket_messages.hpp"

namespace tavro {

class AppHandle;
class EventEmitter;

namespace polymarket {

struct Channel {
    enum class Kind { Market, User };
    Kind kind = Kind::Market;
    std::string market_id;  // Market only
    Secret api_key;         // User only

    static Channel market(std::string market_id);
    static Channel user(Secret api_key);
    Channel clone() const;
};

// The compact subscribe frame: {"channel":"market","market_id":...,"type":"subscribe"} or
// {"api_key":...,"channel":"user","type":"subscribe"}. The user frame carries the key: sent, never
// logged.
std::string build_subscribe_message(Channel const& channel);
// "market {id}" or "user", for log lines.
std::string describe_channel(Channel const& channel);

// Emits the message's event; fails when the event could not be sent.
Result<void> relay_ws_message(EventEmitter& events, PolymarketWsMessage const& message);

// The channels asked for, in order, for the process life (a channel asked twice stands twice).
struct RememberedChannels {
    AsyncRwLock lock;
    std::vector<Channel> channels;
};

class PolymarketWebSocket;

// The slot, in the state registry from start-up.
class PolymarketWsState {
public:
    explicit PolymarketWsState(std::chrono::milliseconds connect_limit = std::chrono::seconds(15));
    ~PolymarketWsState();

    AsyncMutex& lock() { return m_lock; }
    std::shared_ptr<PolymarketWebSocket>& slot() { return m_slot; }
    std::shared_ptr<RememberedChannels> const& channels() const { return m_channels; }
    // How long a connect (TCP, TLS and the WebSocket handshake) may take before it gives up.
    std::chrono::milliseconds connect_limit() const { return m_connect_limit; }

private:
    AsyncMutex m_lock;
    std::shared_ptr<PolymarketWebSocket> m_slot;
    std::shared_ptr<RememberedChannels> m_channels = std::make_shared<RememberedChannels>();
    std::chrono::milliseconds m_connect_limit;
};

#ifdef TAVRO_TEST_BUILD
// While set, a connect's name lookup never answers, as a hung resolver.
void hold_resolves_for_testing(bool held);
#endif

// ---- The commands ----
boost::asio::awaitable<Result<std::string>> connect_polymarket_websocket(AppHandle& app);
boost::asio::awaitable<Result<std::string>> subscribe_polymarket_market(AppHandle& app, std::string market_id);
boost::asio::awaitable<Result<std::string>> subscribe_polymarket_user(AppHandle& app);

}  // namespace polymarket
}  // namespace tavro
