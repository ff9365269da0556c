// Run engine and workspaces: the commands of this subsystem.
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_run_engine_commands(CommandRegistrar& reg) {
    reg.async("run_release_workspace", not_available_yet);
    reg.async("run_provision_workspace", not_available_yet);
    reg.async("run_relaunch", not_available_yet);
    reg.async("run_record_spend", not_available_yet);
    reg.async("run_finish_attempt", not_available_yet);
    reg.async("run_start_attempt", not_available_yet);
    reg.async("run_update_finding_status", not_available_yet);
    reg.async("run_add_coverage_gap", not_available_yet);
    reg.async("run_record_finding", not_available_yet);
    reg.async("run_complete_task", not_available_yet);
    reg.async("run_verify_task", not_available_yet);
    reg.async("run_baseline", not_available_yet);
    reg.async("run_approve_check", not_available_yet);
    reg.async("run_declare_checks", not_available_yet);
    reg.async("run_cancel", not_available_yet);
    reg.async("run_add_agent", not_available_yet);
    reg.async("run_add_task", not_available_yet);
    reg.async("run_create", not_available_yet);
    reg.async("run_worktree_housekeeping", not_available_yet);
    reg.async("remove_agent_worktree", not_available_yet);
    reg.async("inspect_agent_worktree", not_available_yet);
    reg.async("provision_agent_worktree", not_available_yet);
}

}  // namespace tavro::commands
