// Model workers: the commands of this subsystem.
#include "command_registration.hpp"
#include "commands/command_groups.hpp"

namespace tavro::commands {

void register_worker_commands(CommandRegistrar& reg) { reg.async("submit_tool_result", not_available_yet); }

}  // namespace tavro::commands
