/*
 * Turns one failed attempt into a decision: try again, stop as cancelled, or give up. The checks
 * run in a fixed order: network failure, not retryable, context overflow, then either the
 * explicit-selection rules or an automatic reroute. The first that applies decides. The counters
 * and the list of attempted models in RetryState carry over from call to call and bound the
 * retries, while a model switch is written into the caller's routing for the next attempt. Each
 * backoff races a timer against the cancel signal.
 */
#include "orchestrator/retry_policy.hpp"

#include <array>
#include <optional>
#include <utility>

#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "database/db_jobs.hpp"
#include "orchestrator/completion.hpp"
#include "orchestrator/router.hpp"
#include "orchestrator/services.hpp"

namespace tavro::orchestrator {

namespace {

log::Logger& retry_log() {
    static log::Logger& logger = log::get("orchestrator");
    return logger;
}

// One step down, from a model that timed out to the one tried next.
struct FasterModel {
    std::string_view from;
    std::string_view to;
};
// The steps chain: opus 4.6 leads to sonnet 4.5, which leads to haiku 4.5. That has no entry of
// its own, so the chain ends; a new entry must not close a loop, or time-outs could switch models
// without end.
constexpr std::array<FasterModel, 5> kFasterModels{{
    {"anthropic/claude-opus-4.6", "anthropic/claude-sonnet-4.5"},
    {"anthropic/claude-opus-4.5", "anthropic/claude-sonnet-4.5"},
    {"anthropic/claude-opus-4", "anthropic/claude-sonnet-4.5"},
    {"anthropic/claude-sonnet-4.5", "anthropic/claude-haiku-4.5"},
    {"anthropic/claude-sonnet-4", "anthropic/claude-haiku-4.5"},
}};

bool retry_contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Recognises the overflow by wording alone, case-sensitively.
bool overflows_context(std::string_view message) {
    return retry_contains(message, "prompt is too long") || retry_contains(message, "context_length_exceeded") ||
           retry_contains(message, "maximum context length");
}

// Takes the names by value, so the caller may overwrite its routing right after the call. The
// result of emitting is dropped on purpose: an event that fails to go out does not change the
// decision.
void announce_switch(AppHandle& app, std::string_view conversation_id, std::string from, std::string to,
                     std::string reason) {
    RerouteEvent reroute{std::move(from), std::move(to), std::move(reason)};
    [[maybe_unused]] auto emitted =
        emit_orchestrator_event(app.events(), OrchestratorEvent{std::string(conversation_id), reroute, std::nullopt});
}

// The cost sent is the run's total, so this failure's cost must already have been added to the
// state. The decision repeats the message, but the event has gone out by then.
FailureDecision give_up(AppHandle& app, std::string_view conversation_id, AttemptFailure const& failure,
                        RetryState const& state) {
    emit_terminal_failure(app, conversation_id, failure.message, state.accumulated_cost,
                          failure.available_balance_atomic);
    return EndGivenUp{failure.message};
}

// Stores the outcome in a slot of the caller, which can then tell by the filled slot which side of
// the race finished.
boost::asio::awaitable<void> sleep_into(TimerSource& timers, std::chrono::milliseconds duration,
                                        std::optional<Result<void>>& out) {
    out = co_await timers.sleep_for(duration);
}

boost::asio::awaitable<void> change_into(WatchReceiver<bool>& cancel, std::optional<Result<void>>& out) {
    out = co_await cancel.changed();
}

// No connection, a failed query and no suitable model all come back as none, and the caller gives
// up in each case.
boost::asio::awaitable<std::optional<Reroute>> find_reroute(AppHandle& app, TaskClassification const& classification,
                                                            RetryState const& state,
                                                            UserCapabilities const& capabilities) {
    auto options = database::job_detail::own_connection_options(app);
    if (!options) co_return std::nullopt;
    auto found = co_await database::run_db_on_own_connection(
        app.runtime().blocking_executor(), *options, [&](database::Db& db) -> Result<std::optional<Reroute>> {
            return reroute_on_failure(db, classification.task_type, state.attempted_models,
                                      capabilities.available_models, classification);
        });
    if (!found) co_return std::nullopt;
    co_return std::move(*found);
}

}  // namespace

// Compares the whole id, so "anthropic/claude-opus-4.1" finds nothing although
// "anthropic/claude-opus-4" is listed. The returned view points at a string literal and stays
// valid for the program's life.
std::optional<std::string_view> faster_model_after_timeout(std::string_view model_id) {
    for (auto const& entry : kFasterModels) {
        if (entry.from == model_id) return entry.to;
    }
    return std::nullopt;
}

boost::asio::awaitable<bool> sleep_or_cancel(std::chrono::milliseconds duration, WatchReceiver<bool> cancel,
                                             TimerSource& timers) {
    // A signal that is already true ends the wait before it starts. Marking the value as seen
    // makes changed() below wait for a later change rather than report this one.
    if (cancel.current_and_mark_seen()) co_return false;
    // Both slots and the receiver belong to this frame, which outlives the two racing coroutines
    // that write to them.
    std::optional<Result<void>> slept;
    std::optional<Result<void>> changed;
    co_await first_of(sleep_into(timers, duration, slept), change_into(cancel, changed));
    // An empty slot or a Cancelled error means the change side did not win, so the timer decided.
    // Any other outcome came from the signal.
    if (changed && (*changed || changed->error().kind != ErrorKind::Cancelled)) {
        if (!*changed) co_return true;  // the signal is gone
        co_return !cancel.current();
    }
    co_return true;
}

boost::asio::awaitable<FailureDecision> decide_after_failure(AttemptFailure failure, RetryState& state,
                                                             RoutingDecision& routing, bool explicit_selection,
                                                             TaskClassification const& classification,
                                                             UserCapabilities const& capabilities, AppHandle& app,
                                                             std::string_view conversation_id,
                                                             WatchReceiver<bool> cancel) {
    TimerSource& timers = *orchestrator_services(app).timers;
    std::string const& message = failure.message;
    // Added before any branch can return, so the total in a terminal failure includes the attempt
    // that has just failed.
    state.accumulated_cost += failure.cost;

    // Comes before the retryable flag is looked at, so a transport error is retried even when the
    // failure says otherwise. The model stays the same.
    if (is_network_transport_error(message)) {
        std::uint32_t const attempt = ++state.network_retries;
        if (attempt > kMaxNetworkRetries) {
            retry_log().error("[Orchestrator] Network error persists after {} retries, giving up: {}",
                              kMaxNetworkRetries, message);
            co_return give_up(app, conversation_id, failure, state);
        }
        // Doubles with each failure in a row: 2, 4, 8, 16 and 32 seconds, 62 in all. The sixth
        // failure has already given up above, so the shift never exceeds 5.
        std::int64_t const seconds = std::int64_t{1} << attempt;
        retry_log().warn("[Orchestrator] Network error (attempt {}/{}), retrying in {}s: {}", attempt,
                         kMaxNetworkRetries, seconds, message);
        if (!co_await sleep_or_cancel(std::chrono::seconds(seconds), cancel, timers)) {
            retry_log().info("[Orchestrator] Cancellation received during network backoff for {}", conversation_id);
            co_return EndCancelled{};
        }
        co_return RetryAttempt{};
    }
    // Any other kind of failure ends the row: after four network errors and one of these, the next
    // network error waits 2 seconds again.
    state.network_retries = 0;

    // A flag from the event wins over the wording; the message is judged only when the flag is
    // unset. This precedes the overflow test, so a false flag ends the run even for an overflow
    // message.
    bool const retryable = failure.retryable.value_or(is_reroutable_error(message));
    if (!retryable) co_return give_up(app, conversation_id, failure, state);

    // Applies to chosen and automatic models alike, and does not count towards kMaxReroutes.
    if (overflows_context(message)) {
        auto fallback = get_large_context_fallback(state.attempted_models);
        if (!fallback) {
            retry_log().warn("[Orchestrator] Context overflow but all large-context fallbacks exhausted");
            co_return give_up(app, conversation_id, failure, state);
        }
        retry_log().info("[Orchestrator] Context overflow on {}, falling back to large-context model: {}",
                         routing.model_id, *fallback);
        // Must come before the assignment below, which overwrites the old model's name.
        announce_switch(app, conversation_id, routing.model_id, *fallback,
                        "Switched to larger context model — conversation exceeded model limit");
        routing.model_id = *fallback;
        // Recorded so that the next search for a fallback knows this one has been used.
        state.attempted_models.push_back(*fallback);
        if (!co_await sleep_or_cancel(std::chrono::seconds(1), cancel, timers)) {
            retry_log().info("[Orchestrator] Cancellation received during context-overflow reroute for {}",
                             conversation_id);
            co_return EndCancelled{};
        }
        co_return RetryAttempt{};
    }

    // Every path in this block returns, so a model the user chose never reaches the reroute below.
    if (explicit_selection) {
        bool const timed_out = retry_contains(message, "408") || retry_contains(message, "Request Timeout");
        // With time-outs only, a run on opus 4.6 goes to sonnet 4.5, then haiku 4.5, then tries
        // haiku once more, and gives up on the fourth failure.
        if (auto faster = faster_model_after_timeout(routing.model_id); timed_out && faster) {
            retry_log().info("[Orchestrator] 408 timeout on {}, falling back to faster model: {}", routing.model_id,
                             *faster);
            announce_switch(app, conversation_id, routing.model_id, std::string(*faster),
                            "Switched to faster model due to timeout");
            routing.model_id = std::string(*faster);
            state.attempted_models.push_back(routing.model_id);
            if (!co_await sleep_or_cancel(std::chrono::seconds(2), cancel, timers)) {
                retry_log().info("[Orchestrator] Cancellation received during timeout fallback for {}",
                                 conversation_id);
                co_return EndCancelled{};
            }
            co_return RetryAttempt{};
        }
        if (state.same_model_retries == 0) {
            // Spent before the wait and never given back, so a run gets one such retry even if its
            // model changes later.
            state.same_model_retries = 1;
            retry_log().info("[Orchestrator] Retrying explicitly-selected model {} (attempt {}/{}): {}",
                             routing.model_id, 1, 1, message);
            if (!co_await sleep_or_cancel(std::chrono::seconds(2), cancel, timers)) {
                retry_log().info("[Orchestrator] Cancellation received during same-model retry backoff for {}",
                                 conversation_id);
                co_return EndCancelled{};
            }
            co_return RetryAttempt{};
        }
        retry_log().warn("[Orchestrator] Transient error on explicitly-selected model {} after {} retry, giving up: {}",
                         routing.model_id, 1, message);
        co_return give_up(app, conversation_id, failure, state);
    }

    // With a limit of 2, the counter lets through 0 and 1; the third failure that gets here gives
    // up.
    if (state.reroutes >= kMaxReroutes) {
        retry_log().warn("[Orchestrator] Giving up after {} reroute attempts", state.reroutes);
        co_return give_up(app, conversation_id, failure, state);
    }
    retry_log().info("[Orchestrator] Attempting reroute #{} after error on {}: {}", state.reroutes + 1,
                     routing.model_id, message);
    auto reroute = co_await find_reroute(app, classification, state, capabilities);
    if (!reroute) {
        retry_log().warn("[Orchestrator] No fallback model available, giving up after {} reroute attempts",
                         state.reroutes);
        co_return give_up(app, conversation_id, failure, state);
    }
    // A copy, because the log line at the end still needs the old name after the routing has
    // changed.
    std::string const previous = routing.model_id;
    announce_switch(app, conversation_id, previous, reroute->model_id, reroute->reason);
    routing.model_id = reroute->model_id;
    routing.reason = reroute->reason;
    state.attempted_models.push_back(reroute->model_id);
    // Counted only once a replacement has been found. This branch has no backoff, so the next
    // attempt may start at once.
    ++state.reroutes;
    retry_log().info("[Orchestrator] Rerouting from {} to {} (attempt {})", previous, routing.model_id, state.reroutes);
    co_return RetryAttempt{};
}

}  // namespace tavro::orchestrator
