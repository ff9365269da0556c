#pragma once
// The gate's audit trail: the table authorization_audit and its writers. Callers hold the gate's
// lock over the connection (ToolAuthorizationState).
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"
#include "gate/classification.hpp"

namespace tavro::gate {

struct CapabilityLease;
struct OperationRequest;

enum class AuditEvent {
    LeaseGranted,
    LeaseAutoGranted,
    LeaseUsed,
    LeaseDenied,
    LeaseExpired,
    LeaseRevoked,
    ApprovalRequested,
    ApprovalApproved,
    ApprovalDenied,
    ApprovalSkipped,
    ApprovalExpired,
    DecisionGranted,
    DecisionDenied,
};
std::string_view audit_event_name(AuditEvent event);

// The optional members of one entry.
struct AuditContext {
    std::optional<std::string> subject_id;
    std::optional<std::string> route;
    std::optional<std::string> publisher_slug;
    std::optional<std::string> tool_name;
    std::optional<std::string> detail;

    static AuditContext for_decision(ToolRoute route, std::string_view publisher_slug, std::string_view tool_name);
    // Detail: the program for shell and skill, the host for web, the target on publisher routes.
    static AuditContext for_request(OperationRequest const& request, std::optional<std::string_view> lease_id);
    static AuditContext for_approval(std::string_view approval_id, std::string_view route,
                                     std::string_view publisher_slug, std::string_view tool_name);
    static AuditContext for_auto_lease(CapabilityLease const& lease, std::string_view policy_id);
    static AuditContext for_lease(CapabilityLease const& lease);
};

// One row as read back.
struct AuditEntry {
    std::int64_t id = 0;
    std::string conversation_id;
    std::string event;
    AuditContext context;
    std::string created_at;
};
// The five optional members are left out while NULL.
nlohmann::ordered_json to_ordered_json(AuditEntry const& entry);

namespace authorization_audit {

Result<void> init_schema(database::Db& db);
Result<void> record(database::Db& db, std::string_view conversation_id, AuditEvent event, AuditContext const& context,
                    std::string_view at);
// One "lease_expired" entry for each unrevoked lease of the conversation that expired at or before
// `now` and has none yet.
Result<void> record_lease_expiries(database::Db& db, std::string_view conversation_id, std::string_view now);
// The conversation's newest `limit` entries, newest first; one unreadable row fails the read.
Result<std::vector<AuditEntry>> read_entries(database::Db& db, std::string_view conversation_id, std::uint32_t limit);

}  // namespace authorization_audit

}  // namespace tavro::gate
