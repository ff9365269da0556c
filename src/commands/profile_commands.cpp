// Workspace profiles: the commands of this subsystem.
#include "command_registration.hpp"
#include "commands/command_groups.hpp"

namespace tavro::commands {

void register_profile_commands(CommandRegistrar& reg) {
    reg.direct("profiles_begin_removal", not_available_yet);
    reg.direct("profiles_update", not_available_yet);
    reg.direct("profiles_create", not_available_yet);
    reg.direct("profiles_set_active", not_available_yet);
    reg.direct("profiles_get_active", not_available_yet);
    reg.async("profiles_verify_session", not_available_yet);
    reg.async("profiles_remove_from_device", not_available_yet);
    reg.async("profiles_update_remote_profile", not_available_yet);
    reg.async("profiles_upload_avatar", not_available_yet);
    reg.async("profiles_get_avatar_data_url", not_available_yet);
    reg.async("profiles_run_inaugural_migration", not_available_yet);
    reg.async("profiles_list", not_available_yet);
}

}  // namespace tavro::commands
