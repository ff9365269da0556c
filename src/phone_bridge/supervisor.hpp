#pragma once
// The one supervisor of the phone bridge child: "dadod-bridge.mjs" run by node, with a JSON line
// channel on its standard streams. Start launches it (configuration line first, then the folders
// it may advertise), a monitor relaunches it within a budget, stop ends it and everything it
// started, and kill_sync ends it at exit without waiting. Every launch stamps a new generation;
// whatever a child of an older generation still sends is dropped.
//
// The child slot itself is agent_threads' DadodBridgeManager (the archive fence notifies the child
// through it); this class keeps beside it what the supervisor needs: the child's pid, generation,
// start instant and one-shot budget flag. The child leads its own process group (the process
// runner's rule), so a stop reaches what the bridge started, too.
//
// A launch leaves a marker "supervisor.pid" in the bridge home (pid and kernel start time); a
// marker still there at the next start is a stop cut short, and the child it names is killed.
//
// Locks, outermost first: lifecycle, pairing identity, generation, then the status record. The
// slot, the record and the monitor handle are taken alone.
//
// Threads: coroutines on the run-time; kill_sync on any thread, never waiting on the run-time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "agents/runtime_launch.hpp"
#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/event_emitter.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tavro::agent_threads {
class DadodBridgeManager;
struct BridgeStdin;
}  // namespace tavro::agent_threads

namespace tavro::phone_bridge {

enum class DadodBridgeState { Stopped, Starting, Running, Degraded, Error };
std::string_view wire_name(DadodBridgeState state);

struct DadodBridgeStatus {
    DadodBridgeState state = DadodBridgeState::Stopped;
    std::optional<std::string> detail;
    // How many phones the running bridge holds keys for; unknown until it says.
    std::optional<std::uint32_t> paired_devices;
    bool operator==(DadodBridgeStatus const&) const = default;
};
// {"state": .., "detail": .., "pairedDevices": ..}, detail and count left out when unknown.
nlohmann::ordered_json to_json(DadodBridgeStatus const& status);

inline constexpr std::string_view kStatusEvent = "dadod-bridge://status";
inline constexpr std::string_view kPairingEvent = "dadod-bridge://pairing";
inline constexpr std::string_view kMachineName = "tavro-desktop";
inline constexpr std::uint32_t kRestartBudget = 3;
inline constexpr std::string_view kStopMarker = "supervisor.pid";
// Phone requests served at once; one more is answered "desktop is busy".
inline constexpr int kRequestsInFlight = 64;
inline constexpr std::string_view kDesktopBusy = "desktop is busy";
// The most phones the script keeps keys for.
inline constexpr std::uint64_t kPairedDeviceLimit = 64;

struct BridgeTimings {
    std::chrono::milliseconds poll{2000};
    std::vector<std::chrono::milliseconds> restart_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(4)};
    std::chrono::milliseconds budget_reset{60'000};
    std::chrono::milliseconds terminate_grace{5000};
    std::chrono::milliseconds notify_limit{500};
    // One reply line: the input lock and the write together.
    std::chrono::milliseconds reply_limit{5000};
    // Pairing and identity reset: the payload wait, the readiness and retirement waits, their poll.
    std::chrono::milliseconds pairing_wait{10'000};
    std::chrono::milliseconds reset_ready_wait{15'000};
    std::chrono::milliseconds retirement_wait{15'000};
    std::chrono::milliseconds slot_poll{50};
};

// What a launch asks of the rest of the system; each empty member takes its production source.
struct BridgeLaunchSources {
    // The agent runtime's connection: ProviderRuntimeState::ensure_started.
    std::function<boost::asio::awaitable<Result<agents::ProviderRuntimeConfig>>(AppHandle&)> runtime_config;
    // The node program and the script.
    std::function<std::string()> node;
    std::function<Result<std::filesystem::path>()> script;
    // The project folders found for the owner.
    std::function<boost::asio::awaitable<Result<std::vector<std::string>>>(AppHandle&, std::string const& owner)>
        discovered_roots;
    // Empty: the address the user stored (`relay_address`).
    std::string relay_url;
};

class DadodBridgeManager : public std::enable_shared_from_this<DadodBridgeManager> {
public:
    explicit DadodBridgeManager(BridgeTimings timings = {}, BridgeLaunchSources sources = {});
    ~DadodBridgeManager();
    DadodBridgeManager(DadodBridgeManager const&) = delete;
    DadodBridgeManager& operator=(DadodBridgeManager const&) = delete;

    // The child's slot, for the state registry (the archive fence looks it up there).
    std::shared_ptr<agent_threads::DadodBridgeManager> const& slot() const { return m_slot; }
    BridgeTimings const& timings() const { return m_timings; }

    boost::asio::awaitable<Result<void>> start(AppHandle app);
    // The caller holds the lifecycle lock.
    boost::asio::awaitable<Result<void>> start_inner(AppHandle app);
    boost::asio::awaitable<Result<void>> start_process(AppHandle app);

    boost::asio::awaitable<Result<void>> stop(AppHandle app);
    boost::asio::awaitable<Result<void>> stop_inner(AppHandle app);
    // At exit: SIGKILL to the child, no "shutdown", no waiting on the run-time.
    void kill_sync();

    boost::asio::awaitable<bool> process_exists();
    boost::asio::awaitable<std::uint64_t> advance_process_generation();
    std::uint64_t current_generation() const { return m_generation.load(); }
    bool stopping() const { return m_stopping.load(); }

    DadodBridgeStatus status() const;
    void set_status(AppHandle& app, DadodBridgeState state, std::optional<std::string> detail = std::nullopt);
    boost::asio::awaitable<void> record_status_report(AppHandle& app, std::uint64_t generation,
                                                      std::optional<std::string> state,
                                                      std::optional<std::string> detail,
                                                      std::optional<std::uint32_t> paired_devices = std::nullopt);
    boost::asio::awaitable<void> record_pairing_payload(AppHandle& app, std::uint64_t generation, std::string payload);
    boost::asio::awaitable<void> record_identity_reset_result(std::uint64_t generation, std::string request_id,
                                                              bool success);
    std::optional<std::string> pairing_payload() const;
    std::optional<std::pair<std::string, bool>> identity_reset_result() const;

    // "Dadod bridge is stopping", "stale Dadod bridge process".
    Result<void> require_process_write_allowed(std::uint64_t generation) const;
    boost::asio::awaitable<Result<void>> store_pairing_credential_for_generation(AppHandle app,
                                                                                 std::uint64_t generation,
                                                                                 std::string credential);
    AsyncMutex& lifecycle_lock() { return m_lifecycle_lock; }

    // Pairing: the payload the bridge sent, taken out of its slot (at most the pairing wait);
    // "Dadod pairing payload was not produced" without one. Cancel empties the slot and tells a
    // running bridge.
    boost::asio::awaitable<Result<std::string>> wait_for_pairing_payload();
    boost::asio::awaitable<Result<void>> cancel_pairing(AppHandle app);
    // Asks the bridge to retire every remote session of this machine (best effort), stops it and
    // removes the pairing identity. Both identity locks are held throughout.
    boost::asio::awaitable<Result<void>> reset_identity(AppHandle app);
    AsyncMutex& pairing_identity_lock() { return m_pairing_identity_lock; }

    // For tests and the page: the running child's pid (-1 when none), restart counter, monitor.
    int child_pid() const;
    std::uint32_t restart_attempts() const { return m_restart_attempts.load(); }
    bool monitor_running() const;

    // Keeps the profile-activation listener of the auto-start for the manager's life.
    void keep_subscription(EventSubscription subscription) { m_activation = std::move(subscription); }

    // Kills the child a stop cut short left running (named by the marker in `home`).
    static void settle_stop_cut_short(std::filesystem::path const& home);

private:
    struct Record {
        int pid = -1;
        std::uint64_t generation = 0;
        std::chrono::steady_clock::time_point started_at;
        bool budget_reset = false;
        std::optional<std::filesystem::path> marker;
    };
    enum class Check { Empty, Running, Exited, Failed };

    boost::asio::awaitable<void> monitor_process(AppHandle app);
    boost::asio::awaitable<Result<void>> restart_from_monitor(AppHandle app);
    void ensure_monitor(AppHandle& app);
    boost::asio::awaitable<void> invalidate_process_generation_if_current(std::uint64_t generation);
    // Peeks at the recorded child without reaping it.
    Check check_child(std::string* error) const;
    // Empties the slot and the record; the child comes back to be ended.
    boost::asio::awaitable<std::optional<std::pair<Record, std::unique_ptr<Process>>>> take_child(
        std::shared_ptr<agent_threads::BridgeStdin>* stdin_handle);
    boost::asio::awaitable<Result<void>> terminate_child(AppHandle& app, std::unique_ptr<Process> child,
                                                         std::shared_ptr<agent_threads::BridgeStdin> stdin_handle);
    void pipe_bridge_output(AppHandle& app, Process& child, std::shared_ptr<agent_threads::BridgeStdin> stdin_handle,
                            std::uint64_t generation);
    boost::asio::awaitable<void> read_stdout(AppHandle app, int fd,
                                             std::shared_ptr<agent_threads::BridgeStdin> stdin_handle,
                                             std::uint64_t generation);
    boost::asio::awaitable<void> dispatch_supervisor_line(
        AppHandle& app, std::string const& line, std::shared_ptr<agent_threads::BridgeStdin> const& stdin_handle,
        std::uint64_t generation);
    void publish(AppHandle& app, DadodBridgeStatus const& status);
    boost::asio::awaitable<Result<void>> wait_until_running();
    boost::asio::awaitable<Result<void>> request_identity_retirement(AppHandle& app);
    boost::asio::awaitable<Error> restore_after_failed_reset(AppHandle& app, bool was_running, Error error);

    BridgeTimings m_timings;
    BridgeLaunchSources m_sources;
    std::shared_ptr<agent_threads::DadodBridgeManager> m_slot;

    mutable std::mutex m_record_lock;
    std::optional<Record> m_record;

    mutable std::mutex m_status_lock;
    DadodBridgeStatus m_status;
    std::atomic<std::uint32_t> m_restart_attempts{0};
    std::atomic<bool> m_stopping{false};
    mutable std::mutex m_slots_lock;  // the pairing payload and the identity-reset result
    std::optional<std::string> m_pairing_payload;
    std::optional<std::pair<std::string, bool>> m_identity_reset;

    AsyncMutex m_lifecycle_lock;
    AsyncMutex m_generation_lock;
    AsyncMutex m_pairing_identity_lock;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<int> m_requests_in_flight{0};
    // The handle the request tasks pass on: handlers may keep a reference to it beyond their own end,
    // so it lives as long as the manager, not as long as one task.
    std::once_flag m_request_app_once;
    std::optional<AppHandle> m_request_app;

    mutable std::mutex m_monitor_lock;
    std::optional<TaskHandle> m_monitor;
    EventSubscription m_activation;
};

// The "roots_update" and "shutdown" notifications.
nlohmann::json roots_update_notification(std::vector<std::string> const& roots);
nlohmann::json shutdown_notification();
// The config line's "machineIdentity": the credential parsed as one JSON value, else as a string.
nlohmann::json machine_identity_value(std::optional<std::string> const& credential);
// The configuration line, members in their order, without its line feed.
std::string config_line(agents::ProviderRuntimeConfig const& runtime, std::string_view relay_url,
                        std::optional<std::string> const& credential);

}  // namespace tavro::phone_bridge
