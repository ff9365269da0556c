// Run data model and store: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "runs/run_commands.hpp"

namespace tavro::commands {

// Binds the command names that list, read and delete stored runs to functions in runs, all through
// reg.async, with "profile_id" as the first parameter name of each and no engine among them.
void register_run_store_commands(CommandRegistrar& reg) {
    reg.async("run_delete", &runs::run_delete_command, "profile_id run_id");
    reg.async("run_list_snapshots", &runs::run_list_snapshots_command, "profile_id");
    reg.async("run_list", &runs::run_list_command, "profile_id");
    reg.async("run_list_events", &runs::run_list_events_command, "profile_id run_id after_sequence");
    reg.async("run_get_state", &runs::run_get_state_command, "profile_id run_id");
}

}  // namespace tavro::commands
