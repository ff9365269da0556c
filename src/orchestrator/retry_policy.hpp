#pragma once
// What a single-task run does after a failed attempt: retry the same model after a network
// failure, move to a larger-context model when the conversation no longer fits, move an
// explicitly chosen model to a faster one after a time-out or retry it once, reroute an
// automatically chosen model, or give up and tell the page.
//
// Every wait ends early when the run's cancel signal turns true.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/timeout.hpp"
#include "core/watch.hpp"
#include "orchestrator/types.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

// One failed attempt.
struct AttemptFailure {
    std::string message;
    double cost = 0.0;              // USD, 0 when none was reported
    std::optional<bool> retryable;  // from a `failure` event; unset for `error` or a returned text
    // From a `failure` event of a refused payment; handed on with the terminal failure.
    std::optional<std::string> available_balance_atomic = std::nullopt;
    bool operator==(AttemptFailure const&) const = default;
};

// Kept for one run, changed only by decide_after_failure.
struct RetryState {
    std::vector<std::string> attempted_models;  // every model tried or switched to, in order
    std::uint32_t network_retries = 0;          // consecutive network failures
    std::uint32_t same_model_retries = 0;       // of an explicitly chosen model; never reset
    std::uint32_t reroutes = 0;                 // switches by reroute_on_failure; never reset
    double accumulated_cost = 0.0;              // over every failed attempt
};

struct RetryAttempt {};   // run another attempt with the (possibly changed) routing
struct EndCancelled {};   // cancelled during a wait: the run succeeds
struct EndGivenUp {       // the terminal failure has been sent
    std::string message;  // the run's failure text
};
using FailureDecision = std::variant<RetryAttempt, EndCancelled, EndGivenUp>;

inline constexpr std::uint32_t kMaxNetworkRetries = 5;
inline constexpr std::uint32_t kMaxReroutes = 2;

// The faster model of the time-out table (exact id), or none.
std::optional<std::string_view> faster_model_after_timeout(std::string_view model_id);

// True when `duration` passed, false when the signal was or turned true. A signal whose senders
// are gone ends the wait with true.
boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::milliseconds duration, WatchReceiver<bool> cancel,
                                             TimerSource& timers);

// Decides after `failure`; may wait (with the registered timers), reroute (one read-only job on a
// connection of its own) and send `reroute` events or the terminal failure.
boost::asio::awaitable<FailureDecision> decide_after_failure(AttemptFailure failure, RetryState& state,
                                                             RoutingDecision& routing, bool explicit_selection,
                                                             TaskClassification const& classification,
                                                             UserCapabilities const& capabilities, AppHandle& app,
                                                             std::string_view conversation_id,
                                                             WatchReceiver<bool> cancel);

}  // namespace tavro::orchestrator
