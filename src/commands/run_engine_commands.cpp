// Run engine and workspaces: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "runs/run_engine.hpp"
#include "runs/workspace_commands.hpp"
#include "runs/worktree_housekeeping.hpp"

namespace tavro::commands {

// Binds the command names for runs and worktrees to functions in runs, each with a space-separated
// string of parameter names. The call only fills the registrar; no run is touched until a command
// is invoked. Every entry goes through reg.async, the form that the sandbox and search index files
// use for functions returning an awaitable.
void register_run_engine_commands(CommandRegistrar& reg) {
    reg.async("run_release_workspace", &runs::run_release_workspace_command, "engine profile_id lease_id");
    // The names stand in the order of the function's parameters, as sandbox_commands.cpp shows,
    // where "mode project_root network_enabled" matches three parameters one by one. A parameter
    // added or moved in runs needs the same change in this string, or values end up under the
    // wrong names.
    reg.async("run_provision_workspace", &runs::run_provision_workspace_command,
              "engine profile_id run_id task_id mode source_path setup_script");
    reg.async("run_relaunch", &runs::run_relaunch_command, "engine profile_id run_id");
    reg.async("run_record_spend", &runs::run_record_spend_command, "engine profile_id spend");
    reg.async("run_finish_attempt", &runs::run_finish_attempt_command, "engine profile_id run_id attempt_id outcome");
    reg.async("run_start_attempt", &runs::run_start_attempt_command,
              "engine profile_id run_id task_id agent_assignment_id agent_session_id");
    reg.async("run_update_finding_status", &runs::run_update_finding_status_command,
              "engine profile_id run_id finding_id status");
    reg.async("run_add_coverage_gap", &runs::run_add_coverage_gap_command, "engine profile_id gap");
    reg.async("run_record_finding", &runs::run_record_finding_command, "engine profile_id finding");
    reg.async("run_complete_task", &runs::run_complete_task_command, "engine profile_id run_id task_id");
    reg.async("run_verify_task", &runs::run_verify_task_command, "engine profile_id run_id task_id");
    reg.async("run_baseline", &runs::run_baseline_command, "engine profile_id run_id");
    reg.async("run_approve_check", &runs::run_approve_check_command, "engine profile_id check_id");
    reg.async("run_declare_checks", &runs::run_declare_checks_command, "engine profile_id run_id checks");
    reg.async("run_cancel", &runs::run_cancel_command, "engine profile_id run_id");
    reg.async("run_add_agent", &runs::run_add_agent_command,
              "engine profile_id run_id agent_type model_id secondary_model_id permission_mode role_label");
    reg.async("run_add_task", &runs::run_add_task_command, "engine profile_id run_id title brief depends_on");
    reg.async("run_create", &runs::run_create_command,
              "engine profile_id objective root_path max_attempts budget_micros");
    // The entries up to here all begin with "engine profile_id"; this one and the worktree
    // commands after it list neither, so they work from a request or from paths alone.
    reg.async("run_worktree_housekeeping", &runs::run_worktree_housekeeping_command, "request");
    reg.async("remove_agent_worktree", &runs::remove_agent_worktree_command, "root_path");
    reg.async("inspect_agent_worktree", &runs::inspect_agent_worktree_command, "root_path");
    reg.async("provision_agent_worktree", &runs::provision_agent_worktree_command, "source_path conversation_id name");
}

}  // namespace tavro::commands
