/*
 * Carries an event first to the page's windows and then to in-process listeners, and answers with
 * the window result. A payload may come as a sorted value, a declared-order value or JSON text.
 * The default send functions fall back step by step, from text to ordered value to sorted value,
 * until they reach the one function an implementation must supply. Listeners sit in a table the
 * emitter holds by shared pointer; a subscription refers to it weakly with an id, so its removal
 * finds either the live table or nothing.
 */
#include "core/event_emitter.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavro {

// The in-process listener table, shared with the subscriptions (weakly) so that a
// subscription outliving its emitter is harmless.
class EventListeners {
public:
    struct Entry {
        std::uint64_t id;
        std::string event;
        EventEmitter::Listener listener;
        // The atomic makes an entry neither copyable nor movable, so add() builds it in place and
        // shares it by pointer.
        std::atomic<bool> active{true};
    };

    std::uint64_t add(std::string event, EventEmitter::Listener listener) {
        std::lock_guard lock(m_mutex);
        // Ids start at 1, which leaves 0 to mean a subscription that holds nothing.
        auto id = ++m_next_id;
        auto entry = std::make_shared<Entry>(id, std::move(event), std::move(listener));
        m_entries.emplace(id, std::move(entry));
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        if (auto found = m_entries.find(id); found != m_entries.end()) {
            // deliver() may still hold this entry in its copied list after the erase; the cleared
            // flag is what tells it to skip the call.
            found->second->active.store(false);
            m_entries.erase(found);
        }
    }

    bool has(std::string_view event) {
        std::lock_guard lock(m_mutex);
        return std::ranges::any_of(m_entries, [&](auto const& item) { return item.second->event == event; });
    }

    void deliver(std::string_view event, nlohmann::json const& payload) {
        // Copied out so listeners run without the lock and may subscribe, unsubscribe or emit.
        std::vector<std::shared_ptr<Entry>> matching;
        {
            std::lock_guard lock(m_mutex);
            for (auto const& [id, entry] : m_entries) {
                if (entry->event == event) matching.push_back(entry);
            }
        }
        for (auto const& entry : matching) {
            // Unsubscribed by an earlier listener of this same delivery.
            if (entry->active.load()) entry->listener(payload);
        }
    }

private:
    std::mutex m_mutex;
    std::uint64_t m_next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> m_entries;  // id order = subscription order
};

EventSubscription::EventSubscription(std::weak_ptr<EventListeners> listeners, std::uint64_t id)
    : m_listeners(std::move(listeners)), m_id(id) {}

EventSubscription::EventSubscription(EventSubscription&& other) noexcept
    : m_listeners(std::move(other.m_listeners)), m_id(std::exchange(other.m_id, 0)) {}

EventSubscription& EventSubscription::operator=(EventSubscription&& other) noexcept {
    if (this != &other) {
        // The listener held so far is removed before its id is overwritten, or it would stay
        // registered with no handle left to remove it. The self check above keeps an assignment to
        // itself from unregistering its own listener.
        reset();
        m_listeners = std::move(other.m_listeners);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

EventSubscription::~EventSubscription() { reset(); }

void EventSubscription::reset() {
    // Zero covers default-built, moved-from and already reset subscriptions, so a repeated call
    // does nothing.
    if (m_id == 0) return;
    if (auto listeners = m_listeners.lock()) listeners->remove(m_id);
    m_listeners.reset();
    m_id = 0;
}

EventEmitter::EventEmitter() : m_listeners(std::make_shared<EventListeners>()) {}
EventEmitter::~EventEmitter() = default;

Result<void> EventEmitter::emit(std::string_view event, nlohmann::json const& payload) {
    auto sent = send_to_windows(event, payload);
    m_listeners->deliver(event, payload);
    return sent;
}

Result<void> EventEmitter::emit_ordered(std::string_view event, nlohmann::ordered_json const& payload) {
    auto sent = send_ordered_to_windows(event, payload);
    // The sorted copy is only for listeners; a large payload with none is not copied.
    if (m_listeners->has(event)) m_listeners->deliver(event, nlohmann::json(payload));
    return sent;
}

Result<void> EventEmitter::emit_text(std::string_view event, std::string const& payload_text) {
    auto sent = send_text_to_windows(event, payload_text);
    // The text must be valid JSON once a listener exists, since parse throws otherwise. The lock
    // is released between has() and deliver(), which looks the listeners up again: one removed in
    // between is simply not found.
    if (m_listeners->has(event)) m_listeners->deliver(event, nlohmann::json::parse(payload_text));
    return sent;
}

Result<void> EventEmitter::emit_to(std::string_view window, std::string_view event,
                                   nlohmann::ordered_json const& payload) {
    auto sent = send_ordered_to_window(window, event, payload);
    if (m_listeners->has(event)) m_listeners->deliver(event, nlohmann::json(payload));
    return sent;
}

Result<void> EventEmitter::send_ordered_to_window(std::string_view, std::string_view event,
                                                  nlohmann::ordered_json const& payload) {
    return send_ordered_to_windows(event, payload);
}

Result<void> EventEmitter::send_text_to_windows(std::string_view event, std::string const& payload_text) {
    return send_ordered_to_windows(event, nlohmann::ordered_json::parse(payload_text));
}

Result<void> EventEmitter::send_ordered_to_windows(std::string_view event, nlohmann::ordered_json const& payload) {
    // Last step of the fallback: nlohmann::json sorts members by key, so {"b":1,"a":2} goes on as
    // {"a":2,"b":1}.
    return send_to_windows(event, nlohmann::json(payload));
}

EventSubscription EventEmitter::listen(std::string event, Listener listener) {
    auto id = m_listeners->add(std::move(event), std::move(listener));
    return EventSubscription(m_listeners, id);
}

ListenerOnlyEmitter::~ListenerOnlyEmitter() = default;

Result<void> ListenerOnlyEmitter::send_to_windows(std::string_view, nlohmann::json const&) { return {}; }

}  // namespace tavro
