// Password vault: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::commands {

void register_password_vault_commands(CommandRegistrar& reg) {
    reg.async("list_passwords_agent_delegations", not_available_yet);
    reg.async("cancel_passwords_agent_delegation", not_available_yet);
    reg.async("get_passwords_agent_delegation", not_available_yet);
    reg.async("save_passwords_employee_credential", not_available_yet);
    reg.async("save_passwords_api_credential", not_available_yet);
    reg.async("list_passwords_item_fields", not_available_yet);
    reg.async("get_passwords_item", not_available_yet);
    reg.async("list_passwords_items", not_available_yet);
    reg.async("lock_passwords_vault", &vault::lock_passwords_vault);
    reg.async("create_passwords_vault", &vault::create_passwords_vault, "request");
    reg.async("setup_passwords_vault", &vault::setup_passwords_vault, "request");
    reg.async("unlock_passwords_vault", &vault::unlock_passwords_vault, "request");
    reg.async("create_passwords_api_credential", not_available_yet);
}

}  // namespace tavro::commands
