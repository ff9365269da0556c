// Provider runtime, local agents and sandbox: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

#include "agent_threads/thread_provider.hpp"
#include "agents/provider_runtime_commands.hpp"
#include "agents/provider_runtime_state.hpp"

#include <nlohmann/json.hpp>

namespace tavro::commands {

void register_provider_runtime_commands(CommandRegistrar& reg) {
    reg.direct("get_embedded_runtime_info", &agents::get_embedded_runtime_info);
    reg.async("provider_force_kill_session", &agents::provider_force_kill_session, "state pid");
    reg.async("provider_runtime_stop", &agents::provider_runtime_stop, "state");
    reg.async("provider_runtime_get_config", &agents::provider_runtime_get_config, "state");
    reg.async("switch_thread_provider", &agent_threads::switch_thread_provider,
              "thread_id target_provider target_model target_cwd bootstrap_context expected_updated_at");
    reg.async("get_provider_session_runtime", &agent_threads::get_provider_session_runtime, "thread_id");
}

}  // namespace tavro::commands
