/*
 * Shuts down the application's long-running helpers before an update is installed, and undoes part
 * of this when the install does not go ahead. updater_pre_install raises the guard, walks through
 * the stops and returns a report, leaving the guard raised. updater_pre_install_release lowers it
 * and restarts the memory watcher and, if the settings ask for it, the phone bridge; MCP servers,
 * terminals and the provider runtime are not started again here. The helpers are looked up in the
 * state registry at each call, and one that is not registered is passed over.
 */
#include "maintenance/pre_install.hpp"

#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/shutdown_guard.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "mcp/servers.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::maintenance {

namespace {

log::Logger& pre_install_log() {
    static auto& logger = log::get("updater");
    return logger;
}

void set_guard(AppHandle& app, bool engaged) {
    auto guard = app.states().get<ShutdownGuard>();
    // Without a registered guard this does nothing, and the caller goes on with its steps.
    if (!guard) return;
    if (engaged) {
        (*guard)->engage();
    } else {
        (*guard)->release();
    }
}

char const* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

nlohmann::ordered_json to_json(PreInstallReport const& report) {
    nlohmann::ordered_json out;
    // ordered_json writes keys in the order they are first assigned, so these lines fix the wire
    // order.
    out["mcpDrained"] = report.mcp_drained;
    out["terminalsDrained"] = report.terminals_drained;
    out["providerRuntimeDrained"] = report.provider_runtime_drained;
    out["claudeMemoryDrained"] = report.claude_memory_drained;
    out["handleReleased"] = report.handle_released;
    out["lockedNodePath"] = report.locked_node_path ? nlohmann::ordered_json(*report.locked_node_path) : nullptr;
    out["elapsedMs"] = report.elapsed_ms;
    return out;
}

std::string debug_text(PreInstallReport const& report) {
    // dump puts the path in quotes and escapes it: /opt/node shows as Some("/opt/node").
    auto const locked = report.locked_node_path
                            ? fmt::format("Some({})", nlohmann::json(*report.locked_node_path).dump())
                            : std::string("None");
    return fmt::format(
        "PreInstallReport {{ mcp_drained: {}, terminals_drained: {}, provider_runtime_drained: {}, "
        "claude_memory_drained: {}, handle_released: {}, locked_node_path: {}, elapsed_ms: {} }}",
        flag(report.mcp_drained), flag(report.terminals_drained), flag(report.provider_runtime_drained),
        flag(report.claude_memory_drained), flag(report.handle_released), locked, report.elapsed_ms);
}

bool phone_bridge_enabled(AppHandle& app) {
    auto store = app.stores().open("settings.json");
    if (!store) return false;
    auto value = (*store)->get("dadod_bridge_enabled");
    // The type is tested before get<bool>, which throws on anything but a boolean; the text "true"
    // therefore counts as off.
    return value.has_value() && value->is_boolean() && value->get<bool>();
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_pre_install(AppHandle& app) {
    auto const started = std::chrono::steady_clock::now();
    set_guard(app, true);
    pre_install_log().info("[Updater] Pre-install shutdown engaged");
    PreInstallReport report;

    // No watcher owner yet is a stop of nothing, which succeeds.
    if (auto watcher = app.states().shared<MemoryWatcherPort>()) {
        auto stopping = run_blocking(app.runtime(), [port = std::move(*watcher)] { return port->stop_watcher(); });
        auto stopped = co_await std::move(stopping);
        report.claude_memory_drained = stopped.has_value();
    } else {
        report.claude_memory_drained = true;
    }
    // From here on an absent owner leaves its flag false, unlike the watcher above, so false for
    // these three means that nothing was registered, not that a kill failed.
    if (auto servers = app.states().get<mcp::McpState>()) {
        (*servers)->kill_all();
        report.mcp_drained = true;
    }
    if (auto terminals = app.states().get<terminals::TerminalState>()) {
        (*terminals)->kill_all();
        report.terminals_drained = true;
    }
    if (auto bridge = app.states().shared<PhoneBridgePort>()) {
        auto stopping = (*bridge)->stop(app);
        auto stopped = co_await std::move(stopping);
        // The bridge has no field in the report, so this warning is the only sign given here of a
        // failed stop.
        if (!stopped)
            pre_install_log().warn("[Updater] Dadod bridge did not stop cleanly: {}", stopped.error().message);
    }
    if (auto runtime = app.states().get<agents::ProviderRuntimeState>()) {
        (*runtime)->kill_sync();
        report.provider_runtime_drained = true;
    }
    report.handle_released = true;
    report.locked_node_path.reset();
    auto const elapsed = std::chrono::steady_clock::now() - started;
    report.elapsed_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    pre_install_log().info("[Updater] Pre-install shutdown report: {}", debug_text(report));
    co_return to_json(report);
}

boost::asio::awaitable<Result<void>> updater_pre_install_release(AppHandle& app) {
    // Lowered before the restarts, so that they do not run under the raised guard.
    set_guard(app, false);
    pre_install_log().info("[Updater] Pre-install shutdown released (install failed or cancelled)");
    if (auto watcher = app.states().shared<MemoryWatcherPort>()) {
        // app is captured by reference, so it has to outlive the job; the co_await below keeps
        // this coroutine waiting for the job's result.
        auto starting =
            run_blocking(app.runtime(), [port = std::move(*watcher), &app] { return port->restart_watcher(app); });
        auto started = co_await std::move(starting);
        if (!started) {
            pre_install_log().warn("[Updater] Guard released, but the memory interceptor did not restart: {}",
                                   started.error().message);
        }
    }
    // The setting is read now, not remembered from the stop: a bridge switched on in between is
    // started, one switched off stays down.
    if (phone_bridge_enabled(app)) {
        if (auto bridge = app.states().shared<PhoneBridgePort>()) {
            auto starting = (*bridge)->start(app);
            auto started = co_await std::move(starting);
            if (!started) {
                pre_install_log().warn("[Updater] Guard released, but the Dadod bridge did not restart: {}",
                                       started.error().message);
            }
        }
    }
    co_return Result<void>{};
}

// Reports fixed values without inspecting anything; the empty fields are sent as null rather than
// left out.
boost::asio::awaitable<Result<nlohmann::ordered_json>> updater_install_preflight() {
    nlohmann::ordered_json out;
    out["installReady"] = true;
    out["currentAppPath"] = nullptr;
    out["reason"] = nullptr;
    out["remediation"] = nullptr;
    co_return out;
}

}  // namespace tavro::maintenance
