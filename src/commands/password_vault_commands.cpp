// Password vault: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "vault/delegation_commands.hpp"
#include "vault/item_commands.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::commands {

void register_password_vault_commands(CommandRegistrar& reg) {
    reg.async("list_passwords_agent_delegations", &vault::list_passwords_agent_delegations, "request");
    reg.async("cancel_passwords_agent_delegation", &vault::cancel_passwords_agent_delegation, "request");
    reg.async("get_passwords_agent_delegation", &vault::get_passwords_agent_delegation, "request");
    reg.async("save_passwords_employee_credential", &vault::save_passwords_employee_credential, "request");
    reg.async("save_passwords_api_credential", &vault::save_passwords_api_credential, "request");
    reg.async("list_passwords_item_fields", &vault::list_passwords_item_fields, "vault_id item_id");
    reg.async("get_passwords_item", &vault::get_passwords_item, "vault_id item_id");
    reg.async("list_passwords_items", &vault::list_passwords_items, "vault_id");
    reg.async("lock_passwords_vault", &vault::lock_passwords_vault);
    reg.async("create_passwords_vault", &vault::create_passwords_vault, "request");
    reg.async("setup_passwords_vault", &vault::setup_passwords_vault, "request");
    reg.async("unlock_passwords_vault", &vault::unlock_passwords_vault, "request");
    reg.async("create_passwords_api_credential", &vault::create_passwords_api_credential, "request");
    reg.async("get_passwords_session_state", &vault::get_passwords_session_state);
    reg.async("get_passwords_account_state", &vault::get_passwords_account_state);
    reg.async("trust_new_passwords_agent_key", &vault::trust_new_passwords_agent_key);
}

}  // namespace tavro::commands
