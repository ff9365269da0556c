#pragma once
// An EventEmitter for tests: records every event delivered to the "windows", in order, and
// lets an async test wait for one. In-process listeners work as in the application.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/event_emitter.hpp"

namespace tavro::test {

struct RecordedEvent {
    std::string name;
    std::string payload;  // compact JSON text (keys sorted, or in declared order), so rows compare as text
    std::string window;   // the one window it was sent to; empty for every window
    nlohmann::json payload_json() const;
};

class RecordingEmitter final : public EventEmitter {
public:
    ~RecordingEmitter() override;

    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> events_named(std::string_view name) const;
    std::vector<std::string> names() const;

    // Blocks until the `count`-th event called `name` has been recorded (counting from the
    // start or the last clear()) and returns it; nullopt after `timeout`. The time-out only
    // bounds a broken test: it is not a speed assertion.
    std::optional<RecordedEvent> wait_for(std::string_view name, std::size_t count = 1,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // From now on window delivery fails with `error` (nothing is recorded); nullopt heals it.
    void fail_window_delivery(std::optional<Error> error);
    void clear();

protected:
    Result<void> send_to_windows(std::string_view event, nlohmann::json const& payload) override;
    Result<void> send_ordered_to_windows(std::string_view event, nlohmann::ordered_json const& payload) override;
    Result<void> send_text_to_windows(std::string_view event, std::string const& payload_text) override;
    Result<void> send_ordered_to_window(std::string_view window, std::string_view event,
                                        nlohmann::ordered_json const& payload) override;

private:
    Result<void> record(std::string_view event, std::string payload, std::string window = {});

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::optional<Error> m_failure;
};

}  // namespace tavro::test
