// The monitor of a started runtime: notices a crash, restarts within a budget of three, re-arms
// the budget after a stable minute, reports lost diagnostics streams.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "core/app_handle.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"

namespace tavro::agents {

namespace asio = boost::asio;

namespace {

log::Logger& monitor_log() {
    static auto& logger = log::get("provider_runtime");
    return logger;
}

}  // namespace

// The monitor's steps as static coroutines, with their data in ProviderRuntimeState. Each round,
// run sleeps, calls look for a snapshot taken under the process lock, and acts on it after that
// lock is released. The restart lock is therefore not awaited by take_restart while the process
// lock is held.
struct RuntimeMonitor {
    // Gone means that no process is recorded, so there is nothing left to watch; Crashed means
    // that look itself found the exit and cleared the record.
    enum class Cycle { Running, Crashed, Gone };

    struct Look {
        Cycle cycle = Cycle::Running;
        std::vector<std::string> anomalies;
        bool rearm = false;
    };

    // Holds the process lock from the check of m_process to the return, so the record cannot be
    // replaced by another holder of the lock halfway through.
    static asio::awaitable<Look> look(ProviderRuntimeState& state) {
        auto lock = state.m_process_lock.lock();
        auto guard = co_await std::move(lock);
        Look seen;
        if (!state.m_process.has_value()) {
            seen.cycle = Cycle::Gone;
            co_return seen;
        }
        auto& record = *state.m_process;
        // A peek: the crashed runtime's session is killed before its pid is given back.
        auto status = record.child->peek_exit();
        // A failed check is not taken for a crash: the look reports Running and the next round
        // tries again.
        if (!status.has_value()) {
            monitor_log().warn("[ProviderRuntime] Failed to check process status: {}", status.error().message);
            co_return seen;
        }
        if (status->has_value()) {
            monitor_log().warn("[ProviderRuntime] Process exited unexpectedly: {}", (*status)->describe());
            // The tree is ended while the child object still exists. The reset then destroys the
            // record, so the reference to it must not be used after that line. The pid and output
            // health are cleared too, so that they do not go on describing the dead process.
            end_runtime_tree(*record.child);
            state.m_process.reset();
            state.m_active_pid.exchange(0);
            state.set_active_output_health(nullptr);
            seen.cycle = Cycle::Crashed;
            co_return seen;
        }
        if (record.output_health) seen.anomalies = collect_output_channel_anomalies(*record.output_health);
        // The cast drops fractions of a second: with a period of 60 seconds, an uptime of 59.9
        // counts as 59 and does not re-arm yet.
        auto const up =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - record.ready_at);
        // The flag lives in the process record, so one process re-arms the budget at most once.
        // Only a request is noted here; run does the re-arming.
        if (!record.budget_rearmed && up >= state.m_timings.stable_period) {
            record.budget_rearmed = true;
            seen.rearm = true;
        }
        co_return seen;
    }

    // Counts and checks under one lock, so two callers cannot take the same attempt. With a budget
    // of three, counts 0, 1 and 2 give attempts 1, 2 and 3; the next call gets nothing and leaves
    // the count alone.
    static asio::awaitable<std::optional<std::uint32_t>> take_restart(ProviderRuntimeState& state) {
        auto lock = state.m_restart_lock.lock();
        auto guard = co_await std::move(lock);
        if (state.m_restart_count >= kRestartBudget) co_return std::nullopt;
        co_return ++state.m_restart_count;
    }

    // Takes the handle by value, because the coroutine outlives the call that created it. It
    // sleeps before it looks, so the first check comes one poll interval after the start.
    static asio::awaitable<void> run(AppHandle app) {
        while (true) {
            // Looked up again each round; the monitor ends quietly once the state is no longer
            // registered.
            auto states = app.states().get<ProviderRuntimeState>();
            if (!states.has_value()) co_return;
            ProviderRuntimeState& state = **states;
            auto poll = sleep_for(state.m_timings.monitor_poll);
            auto slept = co_await std::move(poll);
            // A sleep that did not complete ends the monitor without a report, here and in the
            // restart delay below.
            if (!slept.has_value()) co_return;
            auto looking = look(state);
            auto seen = co_await std::move(looking);
            if (seen.cycle == Cycle::Gone) co_return;
            for (auto const& anomaly : seen.anomalies) {
                monitor_log().error("[ProviderRuntime] {}", anomaly);
                report_runtime_error("provider_runtime.output_channel_lost", anomaly);
            }
            if (seen.rearm) {
                monitor_log().info("[ProviderRuntime] Stable for {}s; re-arming the restart budget", 60);
                auto rearm = state.rearm_restart_budget();
                co_await std::move(rearm);
            }
            if (seen.cycle != Cycle::Crashed) continue;
            auto taking = take_restart(state);
            auto const attempt = co_await std::move(taking);
            if (!attempt.has_value()) {
                monitor_log().error("[ProviderRuntime] Crashed {} times, giving up", kRestartBudget);
                report_runtime_error("provider_runtime.crash_loop",
                                     fmt::format("provider runtime crashed {} times; giving up", kRestartBudget));
                (void)app.events().emit("provider-runtime://failed", nlohmann::json{{"attempts", kRestartBudget}});
                co_return;
            }
            monitor_log().info("[ProviderRuntime] Restarting (attempt {}/{})", *attempt, kRestartBudget);
            auto delay = sleep_for(state.m_timings.restart_delay);
            auto waited = co_await std::move(delay);
            if (!waited.has_value()) co_return;
            // No lock is held during the delay, so another caller may have started the runtime by
            // now; otherwise m_process is still empty from look.
            auto starting = state.ensure_started(app);
            auto started = co_await std::move(starting);
            if (started.has_value()) {
                monitor_log().info("[ProviderRuntime] Restarted successfully");
                (void)app.events().emit("provider-runtime://restarted", nlohmann::json::object());
            } else {
                auto const& error = started.error().message;
                monitor_log().error("[ProviderRuntime] Restart failed: {}", error);
                report_runtime_error("provider_runtime.restart_failed",
                                     fmt::format("provider runtime restart failed: {}", error));
                (void)app.events().emit("provider-runtime://failed",
                                        nlohmann::json{{"attempts", *attempt}, {"error", error}});
            }
            // One crash is the last thing a monitor handles. A failed restart is not tried again
            // here, even when the budget has attempts left.
            co_return;
        }
    }
};

TaskHandle spawn_process_monitor(AppHandle app) {
    return spawn_cancellable(app.runtime().executor(), RuntimeMonitor::run(app), "provider runtime monitor");
}

}  // namespace tavro::agents
