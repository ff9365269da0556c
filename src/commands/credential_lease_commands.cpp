// Agent credential leases and credential broker: the commands of this subsystem.
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "leases/lease_commands.hpp"

namespace tavro::commands {

void register_credential_lease_commands(CommandRegistrar& reg) {
    reg.async("credential_lease_revoke_profile", &leases::credential_lease_revoke_profile_command,
              "manager profile_id");
    reg.async("credential_lease_revoke_all", &leases::credential_lease_revoke_all_command, "manager");
    reg.async("credential_lease_revoke", &leases::credential_lease_revoke_command, "manager session_id");
    reg.async("credential_lease_last_upstream_fault", &leases::credential_lease_last_upstream_fault_command,
              "manager session_id");
    reg.async("credential_lease_refresh_mcp_oauth", &leases::credential_lease_refresh_mcp_oauth_command,
              "manager profile_id");
    reg.async("credential_lease_create", &leases::credential_lease_create_command, "manager profile_id session_id");
}

}  // namespace tavro::commands
