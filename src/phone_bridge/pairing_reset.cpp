// Pairing a phone and resetting the bridge's identity: the manager's side of the three commands.
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent_threads/bridge_supervisor.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/timeout.hpp"
#include "core/uuid.hpp"
#include "phone_bridge/pairing_credential.hpp"
#include "phone_bridge/supervisor.hpp"

namespace tavro::phone_bridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

log::Logger& reset_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

constexpr std::string_view kNoPayload = "Dadod pairing payload was not produced";
constexpr std::string_view kNotReady = "Dadod bridge did not become ready for identity reset";
constexpr std::string_view kFailedToStart = "Dadod bridge failed to start";
constexpr std::string_view kNotRetired = "Dadod could not retire every remote session; check the network and retry";
constexpr std::string_view kRetirementTimedOut = "Dadod session retirement timed out; check the network and retry";

// The sleep's result is dropped, because the polling loops judge only by their slots and
// deadlines.
asio::awaitable<void> pause(std::chrono::milliseconds step) {
    auto sleeping = tavro::sleep_for(step);
    (void)co_await std::move(sleeping);
}

}  // namespace

// Polls the slot that holds the payload until one turns up or the pairing wait runs out on the
// steady clock, which wall-clock changes do not move.
asio::awaitable<Result<std::string>> DadodBridgeManager::wait_for_pairing_payload() {
    auto const deadline = Clock::now() + m_timings.pairing_wait;
    for (;;) {
        std::optional<std::string> payload;
        {
            std::lock_guard lock(m_slots_lock);
            // Taking the payload empties the slot, so one payload reaches one waiter. The lock
            // ends with this block, since a mutex must not be held across the pause below.
            payload = std::exchange(m_pairing_payload, std::nullopt);
        }
        if (payload) co_return std::move(*payload);
        // Tested after the slot, so a payload that arrived during the last pause is still
        // returned.
        if (Clock::now() >= deadline) co_return fail(ErrorKind::Timeout, std::string(kNoPayload));
        co_await pause(m_timings.slot_poll);
    }
}

asio::awaitable<Result<void>> DadodBridgeManager::cancel_pairing(AppHandle app) {
    auto finding = m_slot->running_stdin();
    auto handle = co_await std::move(finding);
    {
        std::lock_guard lock(m_slots_lock);
        // Dropped even when no bridge runs; otherwise a later wait could return the payload of the
        // cancelled pairing.
        m_pairing_payload.reset();
    }
    if (!handle) co_return Result<void>{};
    nlohmann::json line = nlohmann::json::object();
    line["jsonrpc"] = "2.0";
    // The message carries no "id", which makes it a JSON-RPC notification: success here means it
    // was handed over, not that the bridge acted on it.
    line["method"] = "cancel_pairing";
    auto notifying =
        agent_threads::notify_supervisor(app.runtime(), std::move(*handle), std::move(line), m_timings.notify_limit);
    co_return co_await std::move(notifying);
}

asio::awaitable<Result<void>> DadodBridgeManager::wait_until_running() {
    auto const deadline = Clock::now() + m_timings.reset_ready_wait;
    for (;;) {
        auto const now = status();
        // Degraded is enough for a reset. Error ends the wait at once with the bridge's own
        // detail, and any other state is polled until the deadline.
        if (now.state == DadodBridgeState::Running || now.state == DadodBridgeState::Degraded) co_return Result<void>{};
        if (now.state == DadodBridgeState::Error)
            co_return fail(ErrorKind::Unavailable, now.detail.value_or(std::string(kFailedToStart)));
        if (Clock::now() >= deadline) co_return fail(ErrorKind::Timeout, std::string(kNotReady));
        co_await pause(m_timings.slot_poll);
    }
}

asio::awaitable<Result<void>> DadodBridgeManager::request_identity_retirement(AppHandle& app) {
    auto finding = m_slot->running_stdin();
    auto handle = CO_TRY(co_await std::move(finding));
    // A fresh id ties the result to this request, as the slot itself does not say which reset
    // filled it.
    std::string const request_id = new_uuid_v4_string();
    {
        // Emptied before the request goes out: a result of an earlier reset is not this one's.
        std::lock_guard lock(m_slots_lock);
        m_identity_reset.reset();
    }
    nlohmann::json line = nlohmann::json::object();
    line["jsonrpc"] = "2.0";
    line["method"] = "identity_reset";
    line["params"] = nlohmann::json{{"requestId", request_id}};
    auto notifying =
        agent_threads::notify_supervisor(app.runtime(), std::move(handle), std::move(line), m_timings.notify_limit);
    CO_TRY(co_await std::move(notifying));
    // Counted from after the notification, so time spent handing it over does not shorten the
    // wait.
    auto const deadline = Clock::now() + m_timings.retirement_wait;
    for (;;) {
        std::optional<std::pair<std::string, bool>> result;
        {
            std::lock_guard lock(m_slots_lock);
            result = std::exchange(m_identity_reset, std::nullopt);
        }
        // A result with another id has already been taken out of the slot and is simply dropped;
        // polling goes on for the right one.
        if (result && result->first == request_id) {
            if (result->second) co_return Result<void>{};
            co_return fail(ErrorKind::Unavailable, std::string(kNotRetired));
        }
        if (Clock::now() >= deadline) co_return fail(ErrorKind::Timeout, std::string(kRetirementTimedOut));
        co_await pause(m_timings.slot_poll);
    }
}

// Stops the bridge once more and, if it ran before, starts it again, even when that stop failed.
// The first error keeps its kind and gains the recovery messages: "E" with failures "A" and "B"
// becomes "E; bridge recovery failed: A; B".
asio::awaitable<Error> DadodBridgeManager::restore_after_failed_reset(AppHandle& app, bool was_running, Error error) {
    std::vector<std::string> recovery;
    auto stopping = stop_inner(app);
    if (auto stopped = co_await std::move(stopping); !stopped) recovery.push_back(stopped.error().message);
    if (was_running) {
        auto starting = start_inner(app);
        if (auto started = co_await std::move(starting); !started) recovery.push_back(started.error().message);
    }
    for (std::size_t i = 0; i < recovery.size(); ++i)
        error.message += (i == 0 ? "; bridge recovery failed: " : "; ") + recovery[i];
    co_return error;
}

asio::awaitable<Result<void>> DadodBridgeManager::reset_identity(AppHandle app) {
    // Both locks are held until the coroutine returns. Code that takes both needs this same order,
    // or two coroutines could wait for each other.
    auto lifecycle = co_await m_lifecycle_lock.lock();
    auto identity = co_await m_pairing_identity_lock.lock();
    // The lambda may refer to app because app lives in this coroutine's frame and the call is
    // awaited before the frame ends.
    auto loading = run_blocking(app.runtime(), [&app] { return load_pairing_credential(app); });
    auto credential = CO_TRY(co_await std::move(loading));
    // Without a credential no remote retirement is asked for, but the transaction still runs to
    // clear leftover keys, the consent and the owner.
    if (!credential) {
        auto stopping = stop_inner(app);
        CO_TRY(co_await std::move(stopping));
        auto removing = run_blocking(app.runtime(), [&app] { return delete_pairing_identity_transaction(app); });
        co_return co_await std::move(removing);
    }
    // Only its presence mattered, so the plain-text copy is dropped before the long waits below.
    credential.reset();
    auto probing = process_exists();
    // Remembered before anything is started, because a bridge launched only for this reset is not
    // started again after a failure.
    bool const was_running = co_await std::move(probing);
    if (!was_running) {
        auto starting = start_inner(app);
        CO_TRY(co_await std::move(starting));
    }
    auto waiting = wait_until_running();
    // A bridge that does not become ready does not block the local removal: the pairing is deleted
    // here without remote retirement.
    if (auto ready = co_await std::move(waiting); !ready) {
        reset_log().warn("[DadodBridge] Removing the pairing without remote retirement: bridge did not start ({})",
                         ready.error().message);
        m_stopping.store(true);
        auto stopping = stop_inner(app);
        CO_TRY(co_await std::move(stopping));
        auto removing = run_blocking(app.runtime(), [&app] { return delete_pairing_identity_transaction(app); });
        co_return co_await std::move(removing);
    }
    // From here the bridge's writes ("identity_store" among them) are refused.
    m_stopping.store(true);
    auto retiring = request_identity_retirement(app);
    // Only logged, so a lost network cannot keep the user from removing the pairing on this side.
    if (auto retired = co_await std::move(retiring); !retired)
        reset_log().warn("[DadodBridge] Removing the pairing without remote retirement: {}", retired.error().message);
    auto stopping = stop_inner(app);
    // Nothing has been deleted yet. Deleting keys and credential under a process that may still
    // run is avoided; the bridge is recovered and the error returned.
    if (auto stopped = co_await std::move(stopping); !stopped) {
        auto restoring = restore_after_failed_reset(app, was_running, std::move(stopped).error());
        co_return fail(co_await std::move(restoring));
    }
    auto removing = run_blocking(app.runtime(), [&app] { return delete_pairing_identity_transaction(app); });
    auto removed = co_await std::move(removing);
    // A failed removal brings a formerly running bridge back, and the start's own result is
    // dropped so that the caller sees why the removal failed. After a success the bridge stays
    // stopped.
    if (!removed && was_running) {
        auto starting = start_inner(app);
        (void)co_await std::move(starting);
    }
    co_return removed;
}

}  // namespace tavro::phone_bridge
