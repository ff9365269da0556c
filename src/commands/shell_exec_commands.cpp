// Shell commands and skill scripts: the one-shot children of the terminal subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "shell_exec/shell_commands.hpp"

namespace tavro::commands {

void register_shell_exec_commands(CommandRegistrar& reg) {
    reg.async("diagnose_shell_network", &shell_exec::diagnose_shell_network);
    reg.async("run_skill_script", &shell_exec::run_skill_script,
              "skill_slug cwd argv env timeout_secs inject_tavro_credentials auth_handle profile_id project_root "
              "conversation_id");
    reg.async("execute_shell_command_streaming", &shell_exec::execute_shell_command_streaming,
              "command timeout_secs inject_tavro_credentials auth_handle profile_id cwd run_id task_id tool_call_id "
              "conversation_id project_root chat_folder");
    reg.async("execute_shell_command", &shell_exec::execute_shell_command,
              "command timeout_secs inject_tavro_credentials auth_handle profile_id cwd run_id task_id conversation_id "
              "project_root chat_folder");
}

}  // namespace tavro::commands
