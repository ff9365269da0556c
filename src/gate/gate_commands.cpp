/*
 * Puts the page's commands in front of the shared authorization state. Each one passes its
 * arguments on, returns a failure unchanged through TRY, and turns the records it gets back into
 * ordered JSON, or hands back a plain bool or text. Little is decided here: the rate-limit pair is
 * checked before a lease or policy is created, and the audit limit is bounded before the query.
 * The bundle proposal is the exception that takes no state at all.
 */
#include "gate/gate_commands.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "gate/capability_lease.hpp"

namespace tavro::gate {
namespace {

// True when exactly one of the two is set: 10 calls without a window is half a limit, while both
// or neither gives false. Only presence is compared, not the numbers.
bool gate_commands_rate_limit_is_half(LeaseBudgets const& budgets) {
    return budgets.max_calls_per_window.has_value() != budgets.window_secs.has_value();
}

// Works for any record type that has a to_ordered_json overload, which is picked by the type of
// the item; leases, policies and audit entries share it.
template <class T>
nlohmann::ordered_json gate_commands_list(std::vector<T> const& items) {
    // Starting from an explicit array makes an empty result print as [] and not as null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto const& item : items)
        list.push_back(to_ordered_json(item));
    return list;
}

}  // namespace

Result<nlohmann::ordered_json> grant_capability_lease_command(State<ToolAuthorizationState> state,
                                                              std::string const& conversation_id,
                                                              std::string const& label, std::int64_t duration_secs,
                                                              LeasePredicates const& predicates,
                                                              LeaseBudgets const& budgets) {
    // Checked before the state is touched, so a refused request leaves no lease behind.
    if (gate_commands_rate_limit_is_half(budgets)) {
        return fail(ErrorKind::InvalidInput, std::string(kRateLimitNeedsBoth));
    }
    auto lease = TRY(state->grant_lease(conversation_id, label, duration_secs, predicates, budgets));
    return to_ordered_json(lease);
}

Result<nlohmann::ordered_json> list_capability_leases_command(State<ToolAuthorizationState> state,
                                                              std::string const& conversation_id) {
    auto leases = TRY(state->list_leases(conversation_id));
    return gate_commands_list(leases);
}

Result<bool> revoke_capability_lease_command(State<ToolAuthorizationState> state, std::string const& lease_id) {
    return state->revoke_lease(lease_id);
}

Result<nlohmann::ordered_json> create_standing_policy_command(State<ToolAuthorizationState> state,
                                                              std::string const& profile_id,
                                                              StandingPolicyInput const& input) {
    // Only creation checks the rate-limit pair; an update stores such budgets as given.
    if (gate_commands_rate_limit_is_half(input.budgets)) {
        return fail(ErrorKind::InvalidInput, std::string(kRateLimitNeedsBoth));
    }
    auto policy = TRY(state->create_standing_policy_for_profile(profile_id, input));
    return to_ordered_json(policy);
}

Result<nlohmann::ordered_json> update_standing_policy_command(State<ToolAuthorizationState> state,
                                                              std::string const& profile_id,
                                                              std::string const& policy_id,
                                                              StandingPolicyInput const& input) {
    auto policy = TRY(state->update_standing_policy_for_profile(profile_id, policy_id, input));
    // No policy back from the state is a successful answer holding JSON null, not an error; the
    // caller has to tell it from an object.
    if (!policy) return nlohmann::ordered_json(nullptr);
    return to_ordered_json(*policy);
}

Result<bool> delete_standing_policy_command(State<ToolAuthorizationState> state, std::string const& profile_id,
                                            std::string const& policy_id) {
    // The profile goes along with the policy id, so the state can tell whose policy is meant.
    return state->delete_standing_policy_for_profile(profile_id, policy_id);
}

Result<nlohmann::ordered_json> list_standing_policies_command(State<ToolAuthorizationState> state,
                                                              std::string const& profile_id) {
    auto policies = TRY(state->list_standing_policies_for_profile(profile_id));
    return gate_commands_list(policies);
}

// Works from the request alone: it takes no state, so proposing grants and stores nothing here,
// and there is no failure to report.
nlohmann::ordered_json propose_capability_bundle_command(BundleRequest const& request) {
    return to_ordered_json(derive_bundle(request));
}

Result<std::string> task_execution_state_command(State<ToolAuthorizationState> state,
                                                 std::string const& conversation_id) {
    auto const task_state = TRY(state->task_execution_state(conversation_id));
    // The name is a view, so it is copied into a string the result can own.
    return std::string(task_state_name(task_state));
}

Result<nlohmann::ordered_json> approval_resolution_summary_command(State<ToolAuthorizationState> state,
                                                                   std::string const& conversation_id) {
    auto const summary = TRY(state->resolution_summary(conversation_id));
    return to_ordered_json(summary);
}

Result<nlohmann::ordered_json> list_authorization_audit_command(State<ToolAuthorizationState> state,
                                                                std::string const& conversation_id,
                                                                std::optional<std::uint32_t> limit) {
    // A limit of 5000 becomes 1000 and 50 stays 50. An explicit 0 is passed on as 0; only an
    // absent limit picks the default.
    auto const effective = limit ? std::min(*limit, kAuditListMax) : kAuditListDefault;
    auto const entries = TRY(state->list_audit(conversation_id, effective));
    return gate_commands_list(entries);
}

}  // namespace tavro::gate
