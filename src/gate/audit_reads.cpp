// The page's read of a conversation's audit trail.
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {

Result<std::vector<AuditEntry>> ToolAuthorizationState::list_audit(std::string_view conversation_id,
                                                                   std::uint32_t limit) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    // One timestamp serves both sweeps, and they come before the read: entries for leases and
    // approvals that have just lapsed must be written first, or the list returned below would lack
    // them.
    auto const now = TRY(current_timestamp(db));
    record_lease_expiries_audited(db, conversation_id, now);
    expire_overdue_audited(db, conversation_id, now);
    return authorization_audit::read_entries(db, conversation_id, limit);
}

}  // namespace tavro::gate
