// Model workers: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_worker_commands(CommandRegistrar& reg) { reg.async("submit_tool_result", not_available_yet); }

}  // namespace tavro::commands
