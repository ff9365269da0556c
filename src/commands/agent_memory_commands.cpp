// Agent memory and coding-agent setup: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_agent_memory_commands(CommandRegistrar& reg) {
    reg.direct("claude_session_exists", not_available_yet);
    reg.direct("claude_memory_get_project_identity", not_available_yet);
    reg.direct("claude_memory_status", not_available_yet);
    reg.async("claude_memory_run_sql", not_available_yet);
    reg.async("claude_memory_recall_preference", not_available_yet);
    reg.async("claude_memory_render_memory_md", not_available_yet);
    reg.async("claude_memory_migrate_existing", not_available_yet);
    reg.async("claude_memory_stop", not_available_yet);
    reg.async("claude_memory_start", not_available_yet);
}

}  // namespace tavro::commands
