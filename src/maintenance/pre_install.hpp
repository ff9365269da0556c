#pragma once
// The shutdown around an update install: the guard, the pre-install stop of our long-lived
// children, its release after a failed install, and the preflight. The agent-memory watcher and
// the phone bridge are owned elsewhere and reach this through ports their owners register in the
// state registry; an absent port is a step with nothing to do.
//
// Threads: the commands run on the run-time; the memory watcher's stop runs on the blocking pool,
// the MCP, terminal and runtime kills block the command's task. Nothing serialises two calls:
// every step is safe to repeat.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::maintenance {

// The agent-memory folder watcher's stop, registered by the memory area.
class MemoryWatcherPort {
public:
    virtual ~MemoryWatcherPort() = default;
    // Blocking; succeeds when nothing runs.
    virtual Result<void> stop_watcher() = 0;
    // Blocking; starts again what stop_watcher ended (nothing when nothing ran or a start or stop
    // came between).
    virtual Result<void> restart_watcher(AppHandle& app) {
        (void)app;
        return {};
    }
};

// The phone bridge's supervisor, registered by the bridge area.
class PhoneBridgePort {
public:
    virtual ~PhoneBridgePort() = default;
    virtual boost::asio::awaitable<Result<void>> stop(AppHandle& app) = 0;
    virtual boost::asio::awaitable<Result<void>> start(AppHandle& app) = 0;
};

struct PreInstallReport {
    bool mcp_drained = false;
    bool terminals_drained = false;
    bool provider_runtime_drained = false;
    bool claude_memory_drained = false;
    bool handle_released = true;
    std::optional<std::string> locked_node_path;
    std::uint64_t elapsed_ms = 0;
};

// The wire form, keys in the record's order.
nlohmann::ordered_json to_json(PreInstallReport const& report);
// "PreInstallReport { mcp_drained: true, ..., locked_node_path: None, elapsed_ms: 3 }".
std::string debug_text(PreInstallReport const& report);

// True only when "dadod_bridge_enabled" of "settings.json" holds true.
bool phone_bridge_enabled(AppHandle& app);

// Raises the guard, then stops the memory watcher, the stdio MCP servers, the terminals, the phone
// bridge and the provider runtime, in that order; a missing or failing step never stops the next.
// The guard stays raised. Never fails.
boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_pre_install(AppHandle& app);

// Lowers the guard and starts the phone bridge again when it is switched on. Never fails.
boost::asio::awaitable<Result<void>> updater_pre_install_release(AppHandle& app);

// Always ready here: {"installReady": true, "currentAppPath": null, "reason": null, "remediation": null}.
boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_install_preflight();

}  // namespace tavro::maintenance
