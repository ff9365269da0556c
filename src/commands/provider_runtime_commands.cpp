// Provider runtime, local agents and sandbox: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

#include "agents/provider_runtime_commands.hpp"
#include "agents/provider_runtime_state.hpp"

#include <nlohmann/json.hpp>

namespace tavro::commands {

void register_provider_runtime_commands(CommandRegistrar& reg) {
    reg.direct("get_embedded_runtime_info", &agents::get_embedded_runtime_info);
    reg.async("provider_force_kill_session", &agents::provider_force_kill_session, "state pid");
    reg.async("provider_runtime_stop", &agents::provider_runtime_stop, "state");
    reg.async("provider_runtime_get_config", &agents::provider_runtime_get_config, "state");
    reg.async("switch_thread_provider", not_available_yet);
    reg.async("get_provider_session_runtime", not_available_yet);
}

}  // namespace tavro::commands
