#include "commands/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "commands/command_groups.hpp"

namespace tavro {

namespace {

// Lower-case ASCII letters, digits and '_', 5 to 38 characters: what the page's names look like.
bool is_command_name(std::string_view name) {
    if (name.size() < 5 || name.size() > 38) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

CommandTable::CommandTable() = default;
CommandTable::~CommandTable() = default;
CommandTable::CommandTable(CommandTable&&) noexcept = default;
CommandTable& CommandTable::operator=(CommandTable&&) noexcept = default;

CommandEntry const* CommandTable::find(std::string_view name) const {
    auto position = std::lower_bound(
        m_by_name.begin(), m_by_name.end(), name,
        [&](std::size_t index, std::string_view wanted) { return std::string_view(m_entries[index].name) < wanted; });
    if (position == m_by_name.end() || m_entries[*position].name != name) return nullptr;
    return &m_entries[*position];
}

void CommandTable::add(CommandEntry entry) {
    if (!is_command_name(entry.name)) {
        m_faults.push_back(fmt::format("`{}` ({}): not a command name", entry.name, entry.area));
        return;
    }
    auto position =
        std::lower_bound(m_by_name.begin(), m_by_name.end(), entry.name,
                         [&](std::size_t index, std::string const& wanted) { return m_entries[index].name < wanted; });
    if (position != m_by_name.end() && m_entries[*position].name == entry.name) {
        m_faults.push_back(
            fmt::format("`{}` ({}): registered twice, first by {}", entry.name, entry.area, m_entries[*position].area));
        return;
    }
    m_by_name.insert(position, m_entries.size());
    m_entries.push_back(std::move(entry));
}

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
    return table;
}

CommandTable const& command_table() {
    static CommandTable const table = build_command_table();
    return table;
}

}  // namespace tavro
