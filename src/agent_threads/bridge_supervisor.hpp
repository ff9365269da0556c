#pragma once
// The part of the phone bridge's supervisor that the archive fence needs: the slot of the running
// bridge child and a bounded write of one notification line to its standard input. The bridge
// itself (starting, watching and restarting the child, src/phone_bridge/) builds on this.
//
// Threads: coroutines on the run-time; the write itself runs on the blocking pool with a deadline.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/async_mutex.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace tavro {
class Runtime;
}

namespace tavro::agent_threads {

inline constexpr std::chrono::milliseconds kSupervisorNotifyLimit{500};
inline constexpr std::string_view kBridgeNotRunning = "Dadod bridge is not running";
inline constexpr std::string_view kBridgeStdinTorn =
    "Failed to write supervisor notification: an earlier line was cut short; the bridge is being restarted";

// The bridge's standard input, shared by every writer; one line at a time under its lock.
struct BridgeStdin {
    explicit BridgeStdin(UniqueFd write_end);
    AsyncMutex lock;
    UniqueFd fd;  // non-blocking, so a write never outlives its deadline
    // Set when a line was given up after part of it went in: the next line would be glued to that
    // fragment, so every later write fails at once and the monitor replaces the child.
    std::atomic<bool> torn{false};
};

struct BridgeChild {
    std::unique_ptr<Process> process;
    std::shared_ptr<BridgeStdin> stdin_handle;
};

class DadodBridgeManager {
public:
    DadodBridgeManager();
    ~DadodBridgeManager();

    // Takes the child with its standard input (which must be a pipe) into the slot.
    boost::asio::awaitable<Result<void>> adopt(std::unique_ptr<Process> child);
    // Yes while the slot holds a child that has not been reaped.
    boost::asio::awaitable<bool> process_exists();
    // The running child's standard input; "Dadod bridge is not running" when the slot is empty.
    boost::asio::awaitable<Result<std::shared_ptr<BridgeStdin>>> running_stdin();
    // Empties the slot and hands the child back (for the supervisor to stop it).
    boost::asio::awaitable<std::optional<BridgeChild>> take();

private:
    AsyncMutex m_slot_lock;
    std::optional<BridgeChild> m_slot;
};

// `value` as one compact JSON line on the bridge's standard input, all within 500 ms: "Dadod bridge
// did not accept the message" after that, "Failed to encode supervisor notification" or "Failed to
// write supervisor notification: {}" otherwise; each failure is also logged.
boost::asio::awaitable<Result<void>> notify_supervisor(Runtime& runtime, std::shared_ptr<BridgeStdin> handle,
                                                       nlohmann::json value,
                                                       std::chrono::milliseconds limit = kSupervisorNotifyLimit);

}  // namespace tavro::agent_threads
