#pragma once
// A request split into several sub-tasks: the plan recorded, then its dependency layers one after
// another, all sub-tasks of a layer side by side, each routed with rankings for its own task type
// and run once on a worker of its own (no retry). Every worker event reaches the page tagged with
// its sub-task; each sub-task's reply is stored as "{assistant message id}:{sub-task id}".
//
// The plan stops early on the cancel signal, on a payment failure, after three layers in a row
// without a success, or when a sub-task of a layer cannot start (the only failure of the call).
//
// Tasks: one forwarder (the run waits for it), one task per sub-task and one per worker, all
// holding only values and shared pointers: a sub-task task is aborted or let go on cancel and its
// worker, asked to stop, ends on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/watch.hpp"
#include "orchestrator/orchestrate.hpp"
#include "orchestrator/types.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::orchestrator {

inline constexpr std::size_t kPlanEventCapacity = 256;
inline constexpr std::size_t kSubtaskEventCapacity = 64;
inline constexpr std::uint32_t kMaxConsecutiveFailedLayers = 2;  // the third ends the plan

// Whether a worker's failure text says the account cannot pay.
bool is_payment_failure(std::string_view text);

// Success whenever the layers ran to an end (whatever the plan's status); the start failure of a
// sub-task otherwise. `result_filter` cleans a sub-task's text before its dependants get it.
boost::asio::awaitable<Result<void>> execute_multi_task(std::vector<SubTask> subtasks, AppHandle& app,
                                                        std::string conversation_id, std::string prompt,
                                                        std::vector<nlohmann::json> history,
                                                        UserCapabilities capabilities,
                                                        std::vector<ImageAttachment> images, WatchReceiver<bool> cancel,
                                                        std::string assistant_message_id, std::int64_t started_at_ms,
                                                        ResultTextFilter result_filter);

}  // namespace tavro::orchestrator
