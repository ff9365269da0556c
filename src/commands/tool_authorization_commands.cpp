// Tool-operation authorization: the commands of this subsystem.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "credentials/identity_audit.hpp"
#include "gate/approval_gate.hpp"
#include "gate/continuation_results.hpp"
#include "gate/dispatch_handles.hpp"
#include "gate/gate_commands.hpp"
#include "gate/gateway_settlement.hpp"
#include "gate/task_state_event.hpp"
#include "profiles/profile_ownership.hpp"

namespace tavro::commands {
namespace {

constexpr std::string_view kOwnerEnforcedEvent = "tool_authorization_owner_enforced";
constexpr std::string_view kOwnerEnforcedDetail = "renderer stamped a different profile than the conversation owner";

Result<nlohmann::ordered_json> tool_auth_authorize(AppHandle& app, State<gate::ToolAuthorizationState> state,
                                                   std::string const& profile_id, std::string const& route_text,
                                                   std::string const& publisher_slug, std::string const& tool_name,
                                                   std::string const& conversation_id,
                                                   std::optional<gate::OperationContext> const& context,
                                                   std::optional<nlohmann::json> const& call_args) {
    auto const route = TRY(gate::parse_route(route_text));
    // The stored owner wins over what the page says; a conversation that is not stored (the
    // catalogue reads) keeps the page's profile.
    std::string owner = profile_id;
    if (auto stored = profiles::profile_id_for_conversation(app, conversation_id); stored && *stored != profile_id) {
        (void)identity_audit::append(app, *stored, kOwnerEnforcedEvent, kOwnerEnforcedDetail);
        owner = std::move(*stored);
    }
    auto const decision = TRY(state->authorize_for_profile(owner, route, publisher_slug, tool_name, conversation_id,
                                                           context.value_or(gate::OperationContext{}), call_args));
    return gate::to_ordered_json(decision);
}

Result<void> tool_auth_record_decision(State<gate::ToolAuthorizationState> state, std::string const& route_text,
                                       std::string const& publisher_slug, std::string const& tool_name,
                                       std::string const& conversation_id, bool approved) {
    auto const route = TRY(gate::parse_route(route_text));
    // Every profile uses these ids; an answer stored under one would answer for all of them.
    if (gate::is_shared_conversation_id(conversation_id)) return {};
    return state->record_decision(route, publisher_slug, tool_name, conversation_id, approved);
}

Result<nlohmann::ordered_json> tool_auth_register(AppHandle& app, State<gate::ToolAuthorizationState> state,
                                                  std::string const& conversation_id,
                                                  gate::RequestedCapability const& requested,
                                                  std::optional<gate::ContinuationScope> scope, std::int64_t ttl_secs) {
    auto registered = TRY(gate::approval_gate::register_continuation(
        *state, conversation_id, requested, scope.value_or(gate::ContinuationScope::Linear), ttl_secs));
    gate::approval_gate::emit_task_execution_state(app.events(), *state, conversation_id);
    return gate::to_ordered_json(registered);
}

// After a change, the event goes to the continuation's conversation when it can be found.
void tool_auth_announce(AppHandle& app, gate::ToolAuthorizationState& gate_state, std::string const& approval_id) {
    auto conversation = gate::approval_gate::conversation_for_approval(gate_state, approval_id);
    if (conversation && *conversation) {
        gate::approval_gate::emit_task_execution_state(app.events(), gate_state, **conversation);
    }
}

Result<nlohmann::ordered_json> tool_auth_resolve(AppHandle& app, State<gate::ToolAuthorizationState> state,
                                                 std::string const& approval_id, std::string const& resume_token,
                                                 gate::ResolveDecision decision) {
    auto outcome = TRY(gate::approval_gate::resolve_continuation(*state, approval_id, resume_token, decision));
    tool_auth_announce(app, *state, approval_id);
    return gate::to_ordered_json(outcome);
}

Result<nlohmann::ordered_json> tool_auth_expire(AppHandle& app, State<gate::ToolAuthorizationState> state,
                                                std::string const& approval_id, std::string const& resume_token) {
    auto outcome = TRY(gate::approval_gate::expire_continuation(*state, approval_id, resume_token));
    tool_auth_announce(app, *state, approval_id);
    return gate::to_ordered_json(outcome);
}

nlohmann::ordered_json tool_auth_views(std::vector<gate::ContinuationRow> const& rows) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto const& row : rows)
        list.push_back(gate::continuation_view(row));
    return list;
}

Result<nlohmann::ordered_json> tool_auth_list_pending(State<gate::ToolAuthorizationState> state) {
    return tool_auth_views(TRY(gate::approval_gate::list_pending_continuations_all(*state)));
}

Result<nlohmann::ordered_json> tool_auth_list_continuations(State<gate::ToolAuthorizationState> state,
                                                            std::string const& conversation_id) {
    return tool_auth_views(TRY(gate::approval_gate::list_continuations(*state, conversation_id)));
}

Result<nlohmann::ordered_json> tool_auth_reserve_spend(State<gate::ToolAuthorizationState> state,
                                                       std::string const& exhausted_handle_id,
                                                       std::string const& publisher_slug, std::string const& tool_name,
                                                       std::string const& conversation_id,
                                                       std::optional<gate::OperationContext> const& context,
                                                       std::string const& receipt_id, std::string const& asset,
                                                       std::uint64_t cost_micros) {
    auto const reservation = TRY(state->reserve_lease_spend(exhausted_handle_id, publisher_slug, tool_name,
                                                            conversation_id, context, receipt_id, asset, cost_micros));
    return gate::to_ordered_json(reservation);
}

Result<void> tool_auth_settle_spend(State<gate::ToolAuthorizationState> state, std::string const& reservation_id,
                                    std::optional<std::uint64_t> settled_micros) {
    return state->settle_lease_spend(reservation_id, settled_micros);
}

Result<std::string> tool_auth_renew_handle(State<gate::ToolAuthorizationState> state,
                                           std::string const& exhausted_handle_id, std::string const& receipt_id) {
    return state->renew_gateway_dispatch_handle(exhausted_handle_id, receipt_id);
}

}  // namespace

void register_tool_authorization_commands(CommandRegistrar& reg) {
    reg.direct("list_authorization_audit", &gate::list_authorization_audit_command, "state conversation_id limit");
    reg.direct("list_pending_approvals", &tool_auth_list_pending, "state");
    reg.direct("list_approval_continuations", &tool_auth_list_continuations, "state conversation_id");
    reg.direct("approval_resolution_summary", &gate::approval_resolution_summary_command, "state conversation_id");
    reg.direct("task_execution_state", &gate::task_execution_state_command, "state conversation_id");
    reg.direct("expire_approval_continuation", &tool_auth_expire, "state approval_id resume_token");
    reg.direct("resolve_approval_continuation", &tool_auth_resolve, "state approval_id resume_token decision");
    reg.direct("register_approval_continuation", &tool_auth_register, "state conversation_id requested scope ttl_secs");
    reg.direct("delete_standing_policy", &gate::delete_standing_policy_command, "state profile_id policy_id");
    reg.direct("update_standing_policy", &gate::update_standing_policy_command, "state profile_id policy_id input");
    reg.direct("create_standing_policy", &gate::create_standing_policy_command, "state profile_id input");
    reg.direct("list_standing_policies", &gate::list_standing_policies_command, "state profile_id");
    reg.direct("revoke_capability_lease", &gate::revoke_capability_lease_command, "state lease_id");
    reg.direct("list_capability_leases", &gate::list_capability_leases_command, "state conversation_id");
    reg.direct("grant_capability_lease", &gate::grant_capability_lease_command,
               "state conversation_id label duration_secs predicates budgets");
    reg.direct("propose_capability_bundle", &gate::propose_capability_bundle_command, "request");
    reg.direct("renew_gateway_dispatch_handle", &tool_auth_renew_handle, "state exhausted_handle_id receipt_id");
    reg.direct("settle_lease_spend", &tool_auth_settle_spend, "state reservation_id settled_micros");
    reg.direct("reserve_lease_spend", &tool_auth_reserve_spend,
               "state exhausted_handle_id publisher_slug tool_name conversation_id context receipt_id asset "
               "cost_micros");
    reg.direct("record_tool_operation_decision", &tool_auth_record_decision,
               "state route publisher_slug tool_name conversation_id approved");
    reg.direct("authorize_tool_operation", &tool_auth_authorize,
               "state profile_id route publisher_slug tool_name conversation_id context call_args");
}

}  // namespace tavro::commands
