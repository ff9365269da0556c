// Agent credential leases and credential broker: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_credential_lease_commands(CommandRegistrar& reg) {
    reg.async("credential_lease_revoke_profile", not_available_yet);
    reg.async("credential_lease_revoke_all", not_available_yet);
    reg.async("credential_lease_revoke", not_available_yet);
    reg.async("credential_lease_last_upstream_fault", not_available_yet);
    reg.async("credential_lease_refresh_mcp_oauth", not_available_yet);
    reg.async("credential_lease_create", not_available_yet);
}

}  // namespace tavro::commands
