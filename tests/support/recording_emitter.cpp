/*
 * Turns each window delivery into a stored text record that tests can read or wait for. The four
 * send functions only serialize their payload and pass it to record(), which either refuses it
 * with the configured failure or appends it and wakes the waiters. Readers get copies taken under
 * the same mutex, so later events do not alter them.
 */
#include "support/recording_emitter.hpp"

#include <nlohmann/json.hpp>

namespace tavro::test {

// Throws on invalid JSON, which is possible for text events because their payload is stored
// unparsed.
nlohmann::json RecordedEvent::payload_json() const { return nlohmann::json::parse(payload); }

RecordingEmitter::~RecordingEmitter() = default;

Result<void> RecordingEmitter::send_to_windows(std::string_view event, nlohmann::json const& payload) {
    return record(event, payload.dump());
}

Result<void> RecordingEmitter::send_ordered_to_windows(std::string_view event, nlohmann::ordered_json const& payload) {
    return record(event, payload.dump());
}

Result<void> RecordingEmitter::send_text_to_windows(std::string_view event, std::string const& payload_text) {
    return record(event, payload_text);
}

Result<void> RecordingEmitter::send_ordered_to_window(std::string_view window, std::string_view event,
                                                      nlohmann::ordered_json const& payload) {
    return record(event, payload.dump(), std::string(window));
}

Result<void> RecordingEmitter::record(std::string_view event, std::string payload, std::string window) {
    {
        std::lock_guard lock(m_mutex);
        if (m_failure) return fail(*m_failure);
        m_events.push_back(RecordedEvent{std::string(event), std::move(payload), std::move(window)});
    }
    // Wakes all waiters, since they may be waiting for different names or counts and a single
    // wake-up could reach the wrong one.
    m_changed.notify_all();
    return {};
}

std::vector<RecordedEvent> RecordingEmitter::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RecordedEvent> RecordingEmitter::events_named(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::vector<RecordedEvent> named;
    for (auto const& event : m_events) {
        if (event.name == name) named.push_back(event);
    }
    return named;
}

std::vector<std::string> RecordingEmitter::names() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    names.reserve(m_events.size());
    for (auto const& event : m_events)
        names.push_back(event.name);
    return names;
}

// Checks before sleeping, so an event already recorded returns at once.
std::optional<RecordedEvent> RecordingEmitter::wait_for(std::string_view name, std::size_t count,
                                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    std::optional<RecordedEvent> found;
    // Counts afresh on each wake-up, which keeps it right after a clear(). With a, b, a recorded,
    // the second "a" is the third entry. A count of 0 never matches, because the first match
    // already counts as 1.
    auto seen = [&] {
        std::size_t matches = 0;
        for (auto const& event : m_events) {
            if (event.name == name && ++matches == count) {
                found = event;
                return true;
            }
        }
        return false;
    };
    m_changed.wait_for(lock, timeout, seen);
    return found;
}

void RecordingEmitter::fail_window_delivery(std::optional<Error> error) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

// Leaves m_failure in place, so an emitter set to fail goes on failing.
void RecordingEmitter::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

}  // namespace tavro::test
