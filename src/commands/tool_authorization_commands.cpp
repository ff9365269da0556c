// Tool-operation authorization: the commands of this subsystem.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"

namespace tavro::commands {

void register_tool_authorization_commands(CommandRegistrar& reg) {
    reg.direct("list_authorization_audit", not_available_yet);
    reg.direct("list_pending_approvals", not_available_yet);
    reg.direct("list_approval_continuations", not_available_yet);
    reg.direct("approval_resolution_summary", not_available_yet);
    reg.direct("task_execution_state", not_available_yet);
    reg.direct("expire_approval_continuation", not_available_yet);
    reg.direct("resolve_approval_continuation", not_available_yet);
    reg.direct("register_approval_continuation", not_available_yet);
    reg.direct("delete_standing_policy", not_available_yet);
    reg.direct("update_standing_policy", not_available_yet);
    reg.direct("create_standing_policy", not_available_yet);
    reg.direct("list_standing_policies", not_available_yet);
    reg.direct("revoke_capability_lease", not_available_yet);
    reg.direct("list_capability_leases", not_available_yet);
    reg.direct<std::string, std::string, std::int64_t, PendingRecord, PendingRecord>(
        "grant_capability_lease", not_available_yet, "conversation_id label duration_secs predicates budgets");
    reg.direct<PendingRecord>("propose_capability_bundle", not_available_yet, "request");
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
