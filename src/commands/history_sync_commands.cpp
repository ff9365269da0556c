// History sync: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "sync/remote_wipe.hpp"
#include "sync/sync_run.hpp"

namespace tavro::commands {

void register_history_sync_commands(CommandRegistrar& reg) {
    reg.async("history_sync_wipe_remote", &sync::history_sync_wipe_remote,
              "profile_id project_id branch_id database_name confirmation");
    reg.async("history_sync_run_now", &sync::history_sync_run_now,
              "profile_id project_id branch_id database_name excluded_conversation_ids");
    reg.async("history_sync_pending_count", &sync::history_sync_pending_count, "profile_id");
}

}  // namespace tavro::commands
