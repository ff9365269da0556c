// Tool-operation authorization: the commands of this subsystem.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "gate/gate_commands.hpp"

namespace tavro::commands {

void register_tool_authorization_commands(CommandRegistrar& reg) {
    reg.direct("list_authorization_audit", &gate::list_authorization_audit_command, "state conversation_id limit");
    reg.direct("list_pending_approvals", not_available_yet);
    reg.direct("list_approval_continuations", not_available_yet);
    reg.direct("approval_resolution_summary", &gate::approval_resolution_summary_command, "state conversation_id");
    reg.direct("task_execution_state", &gate::task_execution_state_command, "state conversation_id");
    reg.direct("expire_approval_continuation", not_available_yet);
    reg.direct("resolve_approval_continuation", not_available_yet);
    reg.direct("register_approval_continuation", not_available_yet);
    reg.direct("delete_standing_policy", &gate::delete_standing_policy_command, "state profile_id policy_id");
    reg.direct("update_standing_policy", &gate::update_standing_policy_command, "state profile_id policy_id input");
    reg.direct("create_standing_policy", &gate::create_standing_policy_command, "state profile_id input");
    reg.direct("list_standing_policies", &gate::list_standing_policies_command, "state profile_id");
    reg.direct("revoke_capability_lease", &gate::revoke_capability_lease_command, "state lease_id");
    reg.direct("list_capability_leases", &gate::list_capability_leases_command, "state conversation_id");
    reg.direct("grant_capability_lease", &gate::grant_capability_lease_command,
               "state conversation_id label duration_secs predicates budgets");
    reg.direct("propose_capability_bundle", &gate::propose_capability_bundle_command, "request");
    reg.direct("renew_gateway_dispatch_handle", not_available_yet);
    reg.direct("settle_lease_spend", not_available_yet);
    reg.direct("reserve_lease_spend", not_available_yet);
    reg.direct("record_tool_operation_decision", not_available_yet);
    reg.direct<std::string, std::string, std::string, std::string, std::string, std::optional<PendingRecord>,
               std::optional<nlohmann::json>>(
        "authorize_tool_operation", not_available_yet,
        "profile_id route publisher_slug tool_name conversation_id context call_args");
}

}  // namespace tavro::commands
