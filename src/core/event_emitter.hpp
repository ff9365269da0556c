#pragma once
// Events from the backend: to every window of the page, and to in-process listeners (some
// backend services react to the events of others). The shell's emitter posts to the web
// view; tests use tests/support/recording_emitter.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {

class EventListeners;

// Keeps a listener registered while it lives; destroying or reset()ing it removes the
// listener. Safe to outlive the emitter. Move-only.
class [[nodiscard]] EventSubscription {
public:
    EventSubscription() = default;
    EventSubscription(std::weak_ptr<EventListeners> listeners, std::uint64_t id);
    EventSubscription(EventSubscription&& other) noexcept;
    EventSubscription& operator=(EventSubscription&& other) noexcept;
    EventSubscription(EventSubscription const&) = delete;
    EventSubscription& operator=(EventSubscription const&) = delete;
    ~EventSubscription();

    void reset();
    bool active() const { return m_id != 0; }

private:
    std::weak_ptr<EventListeners> m_listeners;
    std::uint64_t m_id = 0;
};

class EventEmitter {
public:
    using Listener = std::function<void(nlohmann::json const& payload)>;

    EventEmitter();
    virtual ~EventEmitter();
    EventEmitter(EventEmitter const&) = delete;
    EventEmitter& operator=(EventEmitter const&) = delete;

    // Sends the event to every window, then calls the in-process listeners of that name on
    // this thread, in the order they subscribed. The listeners are called even when the
    // windows could not be reached; the result is that of the window delivery. Callable from
    // any thread.
    Result<void> emit(std::string_view event, nlohmann::json const& payload);

    // Registers `listener` for events named exactly `event`. Listeners run synchronously on the
    // emitting thread, so they must be quick and must not block on the emitter's caller; they
    // may emit, subscribe and unsubscribe. One removed while an emit is under way on another
    // thread may still receive that one event.
    EventSubscription listen(std::string event, Listener listener);

protected:
    // Delivery to the page's windows (the implementation's part).
    virtual Result<void> send_to_windows(std::string_view event, nlohmann::json const& payload) = 0;

private:
    std::shared_ptr<EventListeners> m_listeners;
};

// Delivers to in-process listeners only: for headless runs and tests with no page.
class ListenerOnlyEmitter final : public EventEmitter {
public:
    ~ListenerOnlyEmitter() override;

protected:
    Result<void> send_to_windows(std::string_view event, nlohmann::json const& payload) override;
};

}  // namespace tavro
