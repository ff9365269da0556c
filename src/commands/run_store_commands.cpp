// Run data model and store: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_run_store_commands(CommandRegistrar& reg) {
    reg.async("run_delete", not_available_yet);
    reg.async("run_list_snapshots", not_available_yet);
    reg.async("run_list", not_available_yet);
    reg.async("run_list_events", not_available_yet);
    reg.async("run_get_state", not_available_yet);
}

}  // namespace tavro::commands
