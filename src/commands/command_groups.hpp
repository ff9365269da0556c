#pragma once
// One registration function per owning subsystem; build_command_table() calls them in order.
namespace tavro {
class CommandRegistrar;
}

namespace tavro::commands {

void register_application_commands(CommandRegistrar& reg);
void register_database_commands(CommandRegistrar& reg);
void register_auth_commands(CommandRegistrar& reg);
void register_conversation_commands(CommandRegistrar& reg);
void register_orchestration_commands(CommandRegistrar& reg);
void register_worker_commands(CommandRegistrar& reg);
void register_tool_authorization_commands(CommandRegistrar& reg);
void register_mcp_commands(CommandRegistrar& reg);
void register_provider_runtime_commands(CommandRegistrar& reg);
void register_agent_conversation_commands(CommandRegistrar& reg);
void register_credential_lease_commands(CommandRegistrar& reg);
void register_terminal_commands(CommandRegistrar& reg);
void register_shell_exec_commands(CommandRegistrar& reg);
void register_skill_commands(CommandRegistrar& reg);
void register_run_store_commands(CommandRegistrar& reg);
void register_run_engine_commands(CommandRegistrar& reg);
void register_meeting_capture_commands(CommandRegistrar& reg);
void register_meeting_commands(CommandRegistrar& reg);
void register_password_vault_commands(CommandRegistrar& reg);
void register_history_sync_commands(CommandRegistrar& reg);
void register_search_index_commands(CommandRegistrar& reg);
void register_profile_commands(CommandRegistrar& reg);
void register_data_erasure_commands(CommandRegistrar& reg);
void register_phone_bridge_commands(CommandRegistrar& reg);
void register_agent_memory_commands(CommandRegistrar& reg);
void register_recording_commands(CommandRegistrar& reg);
void register_employee_commands(CommandRegistrar& reg);
void register_polymarket_commands(CommandRegistrar& reg);
void register_support_commands(CommandRegistrar& reg);
void register_sandbox_commands(CommandRegistrar& reg);

}  // namespace tavro::commands
