// History sync: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_history_sync_commands(CommandRegistrar& reg) {
    reg.async("history_sync_wipe_remote", not_available_yet);
    reg.async("history_sync_run_now", not_available_yet);
    reg.async("history_sync_pending_count", not_available_yet);
}

}  // namespace tavro::commands
