#pragma once
// Events from the backend: to every window of the page, and to in-process listeners (some
// backend services react to the events of others). The shell's emitter posts to the web
// view; tests use tests/support/recording_emitter.
#include <concepts>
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
    // The same for a payload whose members keep their declared order on the way to the page.
    // In-process listeners get it as a plain (sorted) value. A template, so that texts, null and
    // other values still pick the overload above.
    template <class Payload>
        requires std::same_as<Payload, nlohmann::ordered_json>
    Result<void> emit(std::string_view event, Payload const& payload) {
        return emit_ordered(event, payload);
    }

    // The same for a payload already written as compact JSON text, members in declared order: for
    // payloads too large to build as values first. In-process listeners get it parsed, and it is
    // parsed only when some listen.
    Result<void> emit_text(std::string_view event, std::string const& payload_text);

    // The same for one window only, named by its label ("main"); in-process listeners get it as
    // above. A window that is not there receives nothing, which is no failure.
    Result<void> emit_to(std::string_view window, std::string_view event, nlohmann::ordered_json const& payload);

    // Registers `listener` for events named exactly `event`. Listeners run synchronously on the
    // emitting thread, so they must be quick and must not block on the emitter's caller; they
    // may emit, subscribe and unsubscribe. One removed while an emit is under way on another
    // thread may still receive that one event.
    EventSubscription listen(std::string event, Listener listener);

protected:
    // Delivery to the page's windows (the implementation's part).
    virtual Result<void> send_to_windows(std::string_view event, nlohmann::json const& payload) = 0;
    // Delivery of a declared-order payload. By default it goes as a sorted value; an implementation
    // that writes text for the page overrides it to keep the order.
    virtual Result<void> send_ordered_to_windows(std::string_view event, nlohmann::ordered_json const& payload);
    // Delivery of a payload written as text. By default it is parsed and goes as a declared-order
    // value; an implementation that writes text for the page overrides it to pass the text on.
    virtual Result<void> send_text_to_windows(std::string_view event, std::string const& payload_text);
    // Delivery of a declared-order payload to the window labelled `window`. By default it goes the
    // way of send_ordered_to_windows: an implementation with several windows overrides it.
    virtual Result<void> send_ordered_to_window(std::string_view window, std::string_view event,
                                                nlohmann::ordered_json const& payload);

private:
    Result<void> emit_ordered(std::string_view event, nlohmann::ordered_json const& payload);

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
