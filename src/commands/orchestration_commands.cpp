// Orchestration and model selection: the commands of this subsystem.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "orchestrator/eval_state.hpp"
#include "orchestrator/model_context_cache.hpp"
#include "orchestrator/orchestrate.hpp"
#include "orchestrator/types.hpp"

namespace tavro::commands {

void register_orchestration_commands(CommandRegistrar& reg) {
    reg.async("submit_eval_signal", &orchestrator::submit_eval_signal, "message_id satisfaction auth_token");
    reg.async("cancel_orchestration", &orchestrator::cancel_orchestration, "conversation_id");
    reg.async("orchestrate", &orchestrator::orchestrate,
              "conversation_id assistant_message_id prompt history capabilities images");
    reg.async("record_model_context_window", &orchestrator::record_model_context_window,
              "provider model_id context_window");
    reg.async("get_model_context_window", &orchestrator::get_model_context_window, "provider model_id");
}

}  // namespace tavro::commands
