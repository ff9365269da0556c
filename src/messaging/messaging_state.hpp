#pragma once
// The chat-platform bridges (adapters) that run on behalf of a profile, keyed by (platform,
// profile id), both compared byte for byte. Shared state, one per process, created empty at
// start-up; nothing refills it from "chat.db" and nothing stops its adapters at exit.
//
// The registry's lock is held for one lookup, insertion, removal or collection, never across an
// adapter's start or stop. Starts and stops of one key are serialised by the key's own operation
// lock, so a second start waits for the first and then finds it running.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro::messaging {

// What a start hands to the adapter, in memory only. None of the three secrets is ever written to
// a table, a file, the credential store or a log.
struct AdapterConfig {
    Secret token;
    std::string profile_id;
    std::optional<Secret> allowed_user_id;
    std::optional<Secret> phone_number_id;
};

class MessagingAdapter {
public:
    virtual ~MessagingAdapter() = default;
    virtual std::string platform_name() const = 0;
    // Failures are the adapter's own message, shown to the user unchanged.
    virtual boost::asio::awaitable<Result<void>> start(AdapterConfig config) = 0;
    virtual boost::asio::awaitable<Result<void>> stop() = 0;
    virtual bool is_running() const = 0;
    virtual std::optional<std::string> bot_username() const = 0;
};

using AdapterHandle = std::shared_ptr<MessagingAdapter>;

// {"platform", "running", "bot_username"} in that order, snake_case as the page reads them;
// "bot_username" is null when absent.
struct PlatformStatus {
    std::string platform;
    bool running = false;
    std::optional<std::string> bot_username;
};
nlohmann::ordered_json to_ordered_json(PlatformStatus const& status);

// Turns a platform name into a new adapter, or nothing for a platform it does not know.
using AdapterFactory = std::function<AdapterHandle(std::string_view platform)>;

class MessagingState {
public:
    // The factory knows no platform: every start is refused.
    MessagingState();

    boost::asio::awaitable<std::optional<AdapterHandle>> get(std::string platform, std::string profile_id);
    // Replaces (and releases) a handle already under the key.
    boost::asio::awaitable<void> register_adapter(std::string platform, std::string profile_id, AdapterHandle adapter);
    boost::asio::awaitable<void> remove(std::string platform, std::string profile_id);
    boost::asio::awaitable<std::vector<PlatformStatus>> statuses_of(std::string profile_id);
    // Removes every entry of the profile and hands their adapters back.
    boost::asio::awaitable<std::vector<AdapterHandle>> take_profile(std::string profile_id);

    // The key's operation lock, held by a start or stop from its check to its end.
    boost::asio::awaitable<AsyncMutex::Guard> lock_key(std::string platform, std::string profile_id);

    AdapterHandle make_adapter(std::string_view platform) const;
    // Tests fit a fake adapter kind through this; the system itself never calls it.
    void set_factory_for_testing(AdapterFactory factory) { m_factory = std::move(factory); }

private:
    using Key = std::pair<std::string, std::string>;
    AsyncMutex m_mutex;
    std::map<Key, AdapterHandle> m_adapters;
    // Kept for the process life: a handful of keys at most.
    std::map<Key, std::shared_ptr<AsyncMutex>> m_key_locks;
    AdapterFactory m_factory;
};

}  // namespace tavro::messaging
