#pragma once
// One routed task run end to end: ranked, routed and trust-checked once, then attempts, each with
// a fresh worker whose events an event pump forwards to the page (the reply stored before
// `complete` goes out), and after a failed attempt the retry policy's decision.
//
// The run watches its cancel signal (true: stop) at the top of every attempt, in the pump and in
// every wait. A cancelled run succeeds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/timeout.hpp"
#include "core/watch.hpp"
#include "orchestrator/retry_policy.hpp"
#include "orchestrator/types.hpp"
#include "orchestrator/worker.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

inline constexpr std::size_t kSingleTaskEventCapacity = 256;
inline constexpr std::chrono::seconds kCancelWorkerLimit{5};
inline constexpr double kRankingCostWeight = 0.1;

// Success (completed, or cancelled) or the run's failure text.
boost::asio::awaitable<Result<void>> execute_single_task(AppHandle& app, SubTask task, std::string conversation_id,
                                                         std::vector<nlohmann::json> history,
                                                         std::vector<ImageAttachment> images,
                                                         WatchReceiver<bool> cancel, std::string assistant_message_id,
                                                         std::int64_t started_at_ms, UserCapabilities capabilities);

// Whether the model has earned trust for the task type (on the blocking pool, its own connection);
// no database or a failed read: not trusted.
boost::asio::awaitable<bool> check_model_trust(AppHandle& app, std::string const& task_type,
                                               std::string const& model_id);

// Asks the worker to stop and waits at most `limit`: true when its cancel answered in time (its
// result ignored), false (one Warn line) when the limit passed; the pending cancel then runs on.
boost::asio::awaitable<bool> cancel_worker_or_timeout(std::shared_ptr<Worker> worker, std::chrono::milliseconds limit,
                                                      TimerSource& timers);

// What one attempt's pump saw.
struct PumpOutcome {
    bool cancelled = false;
    std::optional<AttemptFailure> failure;
};

// Everything one attempt's pump needs besides the channel and the signal.
struct PumpContext {
    std::string conversation_id;
    std::string assistant_message_id;
    std::string model_id;
    std::string task_type;
    double prior_cost = 0.0;  // of the run's earlier failed attempts
    std::int64_t started_at_ms = 0;
};

// Drains `events` until the channel closes or the signal turns true, racing the two without
// priority. `failure` and `error` events are recorded, never forwarded; a `complete` drops the
// record, carries the prior cost and is stored before it is emitted. A signal whose senders are
// gone is no longer watched.
boost::asio::awaitable<PumpOutcome> run_event_pump(AppHandle& app, PumpContext context, WatchReceiver<bool> cancel,
                                                   Receiver<WorkerEvent> events);

}  // namespace tavro::orchestrator
