/*
 * Declares the entry points through which the page manages what the gate permits and reads what it
 * has decided. Leases, task state, approval counts and audit entries are looked up by
 * conversation, standing policies by profile. Records travel back as ordered JSON, so their
 * members keep the order in which they were written. Failures come back in the Result and are not
 * thrown by design of these signatures.
 */
#pragma once
// The page's lease, standing-policy, bundle, task-state and audit commands. Direct commands: each runs on the
// dispatcher's direct-command thread and holds the gate's lock for its statements.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "gate/gate_records.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {

// The refusal text when a lease or a new standing policy sets just one half of the pair.
inline constexpr std::string_view kRateLimitNeedsBoth =
    "a rate limit needs both max_calls_per_window and window_secs, or neither";

// Answers with the granted lease as JSON. The duration is in seconds and is handed to the state
// without a range check here.
Result<nlohmann::ordered_json> grant_capability_lease_command(State<ToolAuthorizationState> state,
                                                              std::string const& conversation_id,
                                                              std::string const& label, std::int64_t duration_secs,
                                                              LeasePredicates const& predicates,
                                                              LeaseBudgets const& budgets);
Result<nlohmann::ordered_json> list_capability_leases_command(State<ToolAuthorizationState> state,
                                                              std::string const& conversation_id);
// Needs the lease id alone; no conversation is passed along.
Result<bool> revoke_capability_lease_command(State<ToolAuthorizationState> state, std::string const& lease_id);

Result<nlohmann::ordered_json> create_standing_policy_command(State<ToolAuthorizationState> state,
                                                              std::string const& profile_id,
                                                              StandingPolicyInput const& input);
// Answers with the updated policy, or with JSON null when the state returns none, so a success
// does not prove that something was updated.
Result<nlohmann::ordered_json> update_standing_policy_command(State<ToolAuthorizationState> state,
                                                              std::string const& profile_id,
                                                              std::string const& policy_id,
                                                              StandingPolicyInput const& input);
Result<bool> delete_standing_policy_command(State<ToolAuthorizationState> state, std::string const& profile_id,
                                            std::string const& policy_id);
Result<nlohmann::ordered_json> list_standing_policies_command(State<ToolAuthorizationState> state,
                                                              std::string const& profile_id);

// The one command here without a state or a Result: it derives its answer from the request and
// grants nothing by itself.
nlohmann::ordered_json propose_capability_bundle_command(BundleRequest const& request);

// The conversation's state as a bare JSON text, and its approvals counted by outcome.
Result<std::string> task_execution_state_command(State<ToolAuthorizationState> state,
                                                 std::string const& conversation_id);
Result<nlohmann::ordered_json> approval_resolution_summary_command(State<ToolAuthorizationState> state,
                                                                   std::string const& conversation_id);

// Applies only when the caller names no limit, and must stay at or below the maximum, because the
// default is not capped again.
inline constexpr std::uint32_t kAuditListDefault = 200;
// Larger requests are lowered to this number silently, so a caller asking for more gets a shorter
// list and no error.
inline constexpr std::uint32_t kAuditListMax = 1000;
// Newest first: 200 entries without a limit, never more than 1,000.
Result<nlohmann::ordered_json> list_authorization_audit_command(State<ToolAuthorizationState> state,
                                                                std::string const& conversation_id,
                                                                std::optional<std::uint32_t> limit);

}  // namespace tavro::gate
