#pragma once
// The page's commands of the agent runtime supervisor and the embedded runtime.
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/state_registry.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::agents {

class ProviderRuntimeState;

boost::asio::awaitable<Result<nlohmann::ordered_json>> provider_runtime_get_config(AppHandle& app,
                                                                                   State<ProviderRuntimeState> state);
boost::asio::awaitable<Result<void>> provider_runtime_stop(State<ProviderRuntimeState> state);
boost::asio::awaitable<bool> provider_force_kill_session(State<ProviderRuntimeState> state, std::uint32_t pid);
nlohmann::json get_embedded_runtime_info();

// The setup hook's embedded-runtime step: the PATH for children, and the line saying what was found.
void run_embedded_runtime_setup_step();

}  // namespace tavro::agents
