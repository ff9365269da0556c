// The system's command table: every owner's rows, group by group. Kept apart from the table itself
// so that a tool driving the dispatcher with rows of its own links none of the handlers.
#include <string_view>

#include "commands/command_groups.hpp"
#include "commands/command_table.hpp"

namespace tavro {

CommandTable build_command_table() {
    CommandTable table;
    auto group = [&](std::string_view area, void (*register_rows)(CommandRegistrar&)) {
        CommandRegistrar registrar(table, area);
        register_rows(registrar);
    };
    using namespace commands;
    group("application", register_application_commands);
    group("database", register_database_commands);
    group("auth", register_auth_commands);
    group("conversation", register_conversation_commands);
    group("orchestration", register_orchestration_commands);
    group("worker", register_worker_commands);
    group("tool_authorization", register_tool_authorization_commands);
    group("mcp", register_mcp_commands);
    group("provider_runtime", register_provider_runtime_commands);
    group("agent_conversation", register_agent_conversation_commands);
    group("credential_lease", register_credential_lease_commands);
    group("terminal", register_terminal_commands);
    group("terminal", register_shell_exec_commands);
    group("skill", register_skill_commands);
    group("run_store", register_run_store_commands);
    group("run_engine", register_run_engine_commands);
    group("meeting_capture", register_meeting_capture_commands);
    group("meeting", register_meeting_commands);
    group("password_vault", register_password_vault_commands);
    group("history_sync", register_history_sync_commands);
    group("search_index", register_search_index_commands);
    group("profile", register_profile_commands);
    group("data_erasure", register_data_erasure_commands);
    group("phone_bridge", register_phone_bridge_commands);
    group("agent_memory", register_agent_memory_commands);
    group("recording", register_recording_commands);
    group("employee", register_employee_commands);
    group("polymarket", register_polymarket_commands);
    group("support", register_support_commands);
    group("sandbox", register_sandbox_commands);
    return table;
}

CommandTable const& command_table() {
    static CommandTable const table = build_command_table();
    return table;
}

}  // namespace tavro
