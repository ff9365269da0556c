#pragma once
// The one supervisor of the local agent runtime child. ensure_started is the only way anything
// gets the runtime's connection settings: it proves the registered runtime still answers, or
// starts a new one (three attempts, each on its own deadline), registers it, starts its monitor,
// tells the page "provider-runtime://ready" and hands out the settings.
//
// Threads: every operation but kill_sync is a coroutine on the run-time. The asynchronous locks
// are fair and may be held across waits; the process lock is held through a whole start, so a
// burst of callers starts one runtime. kill_sync (exit, update) never waits for a lock: it tries
// the process lock a few times and otherwise kills the group recorded in active_pid.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agents/output_capture.hpp"
#include "agents/runtime_launch.hpp"
#include "core/async_mutex.hpp"
#include "core/process.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tavro {
class AppHandle;
namespace http {
class HttpClient;
}
}  // namespace tavro

namespace tavro::agents {

using namespace std::chrono_literals;

// Every wait of the supervisor and its monitor; tests shorten them.
struct RuntimeTimings {
    std::chrono::milliseconds reuse_window = 10s;
    std::chrono::milliseconds reuse_probe_timeout = 750ms;
    std::chrono::milliseconds reuse_probe_pause = 250ms;
    std::chrono::milliseconds attempt_deadlines[3] = {20s, 30s, 45s};
    std::chrono::milliseconds start_probe_timeout = 500ms;
    std::chrono::milliseconds start_probe_pause = 150ms;
    std::chrono::milliseconds stop_grace = 5s;
    std::chrono::milliseconds monitor_poll = 5s;
    std::chrono::milliseconds restart_delay = 2s;
    std::chrono::seconds stable_period = 60s;
    int exit_kill_lock_tries = 20;
    std::chrono::milliseconds exit_kill_lock_pause = 25ms;
};

inline constexpr int kRuntimeStartAttempts = 3;
inline constexpr std::uint32_t kRestartBudget = 3;

// What a start runs: by default the embedded node (or "node") and the found script.
struct RuntimeLaunch {
    std::optional<std::filesystem::path> node;
    std::optional<std::filesystem::path> script;
};

struct ProviderRuntimeProcess {
    std::unique_ptr<Process> child;
    ProviderRuntimeConfig config;
    std::chrono::steady_clock::time_point ready_at;
    std::shared_ptr<ChildOutputHealth> output_health;
    bool budget_rearmed = false;
    // The client of its health probes, kept so that a reuse probe goes over the open connection.
    std::shared_ptr<http::HttpClient> probe_client;
    // The socket (its inode) found listening on the port for this child or its group: while the
    // port's listener is still that socket, it is still ours and needs no walk of /proc.
    std::string listener_inode;
    // The socket-diag socket that check asks the kernel over, opened by its first reuse check.
    UniqueFd diag_socket;
};

class ProviderRuntimeState {
public:
    explicit ProviderRuntimeState(RuntimeTimings timings = {}, RuntimeLaunch launch = {});
    ~ProviderRuntimeState();
    ProviderRuntimeState(ProviderRuntimeState const&) = delete;
    ProviderRuntimeState& operator=(ProviderRuntimeState const&) = delete;

    boost::asio::awaitable<Result<ProviderRuntimeConfig>> ensure_started(AppHandle& app);
    // JSON null, or "Failed to stop provider runtime: {}".
    boost::asio::awaitable<Result<void>> stop();
    // Page command: SIGKILL to one agent process below the runtime; false with the reason logged.
    boost::asio::awaitable<bool> force_kill_session(std::uint32_t pid);
    // At exit and before an update: blocks at most about half a second, never fails.
    void kill_sync();

    boost::asio::awaitable<void> rearm_restart_budget();
    void set_active_output_health(std::shared_ptr<ChildOutputHealth> health);
    void mark_active_output_close_expected();

    // The settings of the registered runtime when its process still runs (no probe, no start).
    boost::asio::awaitable<std::optional<ProviderRuntimeConfig>> running_config();

    RuntimeTimings const& timings() const { return m_timings; }
    std::uint32_t active_pid() const { return m_active_pid.load(); }
    std::optional<ProviderRuntimeConfig> last_config_for_testing();

private:
    friend struct RuntimeMonitor;
    struct Slot;

    boost::asio::awaitable<Result<ProviderRuntimeConfig>> start_locked(AppHandle& app,
                                                                       std::optional<ProviderRuntimeConfig> previous);
    void discard_locked();

    RuntimeTimings m_timings;
    RuntimeLaunch m_launch;

    AsyncMutex m_monitor_lock;
    std::optional<TaskHandle> m_monitor_task;
    AsyncMutex m_last_config_lock;
    std::optional<ProviderRuntimeConfig> m_last_config;
    AsyncMutex m_restart_lock;
    std::uint32_t m_restart_count = 0;
    std::mutex m_health_lock;
    std::shared_ptr<ChildOutputHealth> m_active_output_health;
    AsyncMutex m_process_lock;
    std::optional<ProviderRuntimeProcess> m_process;
    std::atomic<std::uint32_t> m_active_pid{0};
};

// SIGKILL to the group `pid`, to the process alone when that fails; 0 on success. Then every
// process of the session `pid` leads is killed too.
int kill_runtime_process_group(std::uint32_t pid);
// The session of a runtime child that has not been reaped killed, then the child itself reaped.
void end_runtime_tree(Process& child);
// ps -o ppid= -p pid.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);
bool is_descendant_of(std::uint32_t pid, std::uint32_t ancestor);
// Whether the socket listening on 127.0.0.1:port belongs to `pid` or a process of its group.
bool listener_belongs_to_group(std::uint16_t port, std::uint32_t pid);
// The inode of the socket listening on 127.0.0.1:port when it belongs to `pid` or its group.
std::optional<std::string> owned_listener_inode(std::uint16_t port, std::uint32_t pid);

// The monitor task of a freshly started runtime.
TaskHandle spawn_process_monitor(AppHandle app);

// A fault of a background part worth a support report (see reports/support_reports.hpp).
void report_runtime_error(std::string_view kind, std::string_view message);

}  // namespace tavro::agents
