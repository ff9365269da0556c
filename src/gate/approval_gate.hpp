#pragma once
// The gate's side of approval continuations: register a prompt (de-duplicated), resolve or lapse
// it with its resume token, list them, and the gate-wide sweeps after a reload. Each operation
// holds the gate's lock for its whole run and blocks on SQLite; callers are the dispatcher's
// direct-command thread and the blocking pool, never the GTK thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "gate/approval_continuation.hpp"
#include "gate/continuation_results.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {

inline constexpr std::string_view kUnknownContinuation = "Unknown approval continuation.";
inline constexpr std::string_view kInvalidResumeToken = "Invalid resume token for this approval continuation.";

enum class ResolveDecision { Approve, Deny, Skip };

namespace approval_gate {

Result<RegisteredContinuation> register_continuation(ToolAuthorizationState& gate, std::string_view conversation_id,
                                                     RequestedCapability const& requested, ContinuationScope scope,
                                                     std::int64_t ttl_secs);
// An approve settles and mints in one transaction: a failed mint leaves the row pending, so the
// person can answer again instead of holding an approval that no dispatch can use.
Result<ResolveOutcome> resolve_continuation(ToolAuthorizationState& gate, std::string_view approval_id,
                                            std::string_view resume_token, ResolveDecision decision);
Result<ResolveOutcome> expire_continuation(ToolAuthorizationState& gate, std::string_view approval_id,
                                           std::string_view resume_token);
Result<std::optional<std::string>> conversation_for_approval(ToolAuthorizationState& gate,
                                                             std::string_view approval_id);
// Every continuation of the conversation, oldest first, after its overdue sweep.
Result<std::vector<ContinuationRow>> list_continuations(ToolAuthorizationState& gate, std::string_view conversation_id);
// Every pending continuation of every conversation, oldest first; a failed sweep is only logged.
Result<std::vector<ContinuationRow>> list_pending_continuations_all(ToolAuthorizationState& gate);
// Expires every pending continuation; the distinct conversations that had one, in byte order.
Result<std::vector<std::string>> expire_all_pending_continuations(ToolAuthorizationState& gate);

// The row by id with its token checked; the caller holds the lock.
Result<ContinuationRow> load_authorized_continuation(database::Db& db, std::string_view approval_id,
                                                     std::string_view resume_token);

}  // namespace approval_gate
}  // namespace tavro::gate

namespace tavro {

template <>
struct JsonEnum<gate::ResolveDecision> {
    static constexpr std::array<std::pair<gate::ResolveDecision, std::string_view>, 3> kTags{{
        {gate::ResolveDecision::Approve, "approve"},
        {gate::ResolveDecision::Deny, "deny"},
        {gate::ResolveDecision::Skip, "skip"},
    }};
};
template <>
struct JsonEnum<gate::ContinuationScope> {
    static constexpr std::array<std::pair<gate::ContinuationScope, std::string_view>, 2> kTags{{
        {gate::ContinuationScope::Linear, "linear"},
        {gate::ContinuationScope::Branch, "branch"},
    }};
};

}  // namespace tavro
