// Terminals and shell commands: the commands of this subsystem.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_terminal_commands(CommandRegistrar& reg) {
    reg.direct("terminal_claude_version", not_available_yet);
    reg.direct("terminal_signal", not_available_yet);
    reg.direct("terminal_grid_scrollback", not_available_yet);
    reg.direct("terminal_grid_snapshot", not_available_yet);
    reg.direct("terminal_kill", not_available_yet);
    reg.direct<std::string, std::string, std::uint16_t, std::uint16_t>("terminal_resize", not_available_yet,
                                                                       "profile_id buffer_id cols rows");
    reg.direct("terminal_write", not_available_yet);
    reg.direct("terminal_capture_session_id", not_available_yet);
    reg.direct("terminal_forget_agent", not_available_yet);
    reg.direct("terminal_list_agent_descriptors", not_available_yet);
    reg.direct("terminal_restart_buffer", not_available_yet);
    reg.direct("terminal_list_buffers", not_available_yet);
    reg.direct("terminal_create_buffer", not_available_yet);
    reg.async("diagnose_shell_network", not_available_yet);
    reg.async<std::string, std::string, std::vector<std::string>, std::optional<std::map<std::string, std::string>>,
              std::optional<std::uint64_t>, std::optional<bool>, std::optional<std::string>,
              std::optional<std::string>>(
        "run_skill_script", not_available_yet,
        "skill_slug cwd argv env timeout_secs inject_tavro_credentials auth_handle profile_id");
    reg.async("execute_shell_command_streaming", not_available_yet);
    reg.async("execute_shell_command", not_available_yet);
}

}  // namespace tavro::commands
