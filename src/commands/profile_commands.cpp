// Workspace profiles: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_avatars.hpp"
#include "profiles/profile_removal.hpp"
#include "profiles/profile_verification.hpp"
#include "profiles/profiles.hpp"

namespace tavro::commands {

void register_profile_commands(CommandRegistrar& reg) {
    reg.direct("profiles_begin_removal", &profiles::profiles_begin_removal_command, "profile_id");
    reg.direct("profiles_update", &profiles::profiles_update_command, "input");
    reg.direct("profiles_create", &profiles::profiles_create_command, "input");
    reg.direct("profiles_set_active", &profiles::profiles_set_active_command, "profile_id");
    reg.direct("profiles_get_active", &profiles::profiles_get_active_command);
    reg.async("profiles_verify_session", &profiles::profiles_verify_session_command, "access_token");
    reg.async("profiles_remove_from_device", &profiles::profiles_remove_from_device_command,
              "profile_id remove_anyway");
    reg.async("profiles_update_remote_profile", &profiles::profiles_update_remote_profile_command,
              "profile_id display_name clear_avatar");
    reg.async("profiles_upload_avatar", &profiles::profiles_upload_avatar_command,
              "profile_id file_name content_type bytes");
    reg.async("profiles_get_avatar_data_url", &profiles::profiles_get_avatar_data_url_command, "profile_id");
    reg.async("profiles_run_inaugural_migration", &profiles::profiles_run_inaugural_migration_command);
    reg.async("profiles_list", &profiles::profiles_list_command);
}

}  // namespace tavro::commands
