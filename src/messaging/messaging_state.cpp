#include "messaging/messaging_state.hpp"

#include <nlohmann/json.hpp>

namespace tavro::messaging {

nlohmann::ordered_json to_ordered_json(PlatformStatus const& status) {
    nlohmann::ordered_json json;
    json["platform"] = status.platform;
    json["running"] = status.running;
    json["bot_username"] = status.bot_username ? nlohmann::ordered_json(*status.bot_username) : nullptr;
    return json;
}

MessagingState::MessagingState() : m_factory([](std::string_view) { return AdapterHandle{}; }) {}

boost::asio::awaitable<std::optional<AdapterHandle>> MessagingState::get(std::string platform, std::string profile_id) {
    auto guard = co_await m_mutex.lock();
    auto found = m_adapters.find(Key{std::move(platform), std::move(profile_id)});
    if (found == m_adapters.end()) co_return std::nullopt;
    co_return found->second;
}

boost::asio::awaitable<void> MessagingState::register_adapter(std::string platform, std::string profile_id,
                                                              AdapterHandle adapter) {
    AdapterHandle replaced;
    {
        auto guard = co_await m_mutex.lock();
        auto& slot = m_adapters[Key{std::move(platform), std::move(profile_id)}];
        replaced = std::exchange(slot, std::move(adapter));
    }
    // The old handle goes after the lock: its destructor may be slow.
    replaced.reset();
}

boost::asio::awaitable<void> MessagingState::remove(std::string platform, std::string profile_id) {
    AdapterHandle removed;
    {
        auto guard = co_await m_mutex.lock();
        auto found = m_adapters.find(Key{std::move(platform), std::move(profile_id)});
        if (found == m_adapters.end()) co_return;
        removed = std::move(found->second);
        m_adapters.erase(found);
    }
}

boost::asio::awaitable<std::vector<PlatformStatus>> MessagingState::statuses_of(std::string profile_id) {
    std::vector<PlatformStatus> statuses;
    auto guard = co_await m_mutex.lock();
    for (auto const& [key, adapter] : m_adapters) {
        if (key.second != profile_id) continue;
        statuses.push_back(
            {.platform = key.first, .running = adapter->is_running(), .bot_username = adapter->bot_username()});
    }
    co_return statuses;
}

boost::asio::awaitable<std::vector<AdapterHandle>> MessagingState::take_profile(std::string profile_id) {
    std::vector<AdapterHandle> taken;
    auto guard = co_await m_mutex.lock();
    for (auto it = m_adapters.begin(); it != m_adapters.end();) {
        if (it->first.second == profile_id) {
            taken.push_back(std::move(it->second));
            it = m_adapters.erase(it);
        } else {
            ++it;
        }
    }
    co_return taken;
}

boost::asio::awaitable<AsyncMutex::Guard> MessagingState::lock_key(std::string platform, std::string profile_id) {
    std::shared_ptr<AsyncMutex> key_lock;
    {
        auto guard = co_await m_mutex.lock();
        auto& slot = m_key_locks[Key{std::move(platform), std::move(profile_id)}];
        if (!slot) slot = std::make_shared<AsyncMutex>();
        key_lock = slot;
    }
    // The registry's lock is released before waiting for the key's.
    co_return co_await key_lock->lock();
}

AdapterHandle MessagingState::make_adapter(std::string_view platform) const { return m_factory(platform); }

}  // namespace tavro::messaging
