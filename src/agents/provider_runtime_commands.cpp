/*
 * Thin entry points that pass the page's calls on to ProviderRuntimeState and the embedded runtime
 * helpers; of these, only the config call can start the runtime.
 */
#include "agents/provider_runtime_commands.hpp"

#include <nlohmann/json.hpp>

#include "agents/embedded_runtime.hpp"
#include "agents/provider_runtime_state.hpp"
#include "core/logging.hpp"

namespace tavro::agents {

namespace asio = boost::asio;

// More than a read: it starts the runtime when none is usable, so it can take as long as a start
// with its retries.
asio::awaitable<Result<nlohmann::ordered_json>> provider_runtime_get_config(AppHandle& app,
                                                                            State<ProviderRuntimeState> state) {
    auto starting = state->ensure_started(app);
    auto config = co_await std::move(starting);
    if (!config.has_value()) co_return std::unexpected(std::move(config).error());
    co_return provider_runtime_config_json(*config);
}

asio::awaitable<Result<void>> provider_runtime_stop(State<ProviderRuntimeState> state) {
    auto stopping = state->stop();
    auto stopped = co_await std::move(stopping);
    co_return stopped;
}

asio::awaitable<bool> provider_force_kill_session(State<ProviderRuntimeState> state, std::uint32_t pid) {
    auto killing = state->force_kill_session(pid);
    bool const killed = co_await std::move(killing);
    co_return killed;
}

nlohmann::json get_embedded_runtime_info() { return embedded_runtime_info(discover_embedded_runtime()); }

void run_embedded_runtime_setup_step() {
    auto const paths = configure_embedded_runtime();
    // With neither directory set there is no log line; with only node found it reads node=true,
    // git=false, flags rather than paths.
    if (!paths.node_dir.has_value() && !paths.git_dir.has_value()) return;
    static auto& logger = log::get("app");
    logger.info("[Tavro] Embedded runtime configured: node={}, git={}", paths.node_dir.has_value(),
                paths.git_dir.has_value());
}

}  // namespace tavro::agents
