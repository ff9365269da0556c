#pragma once
// The approval continuation store: one row per prompted approval in the gate's database, with its
// de-duplication fingerprint, resume token, deadline and disclosure time. No lock of its own and no
// decisions: every function takes the gate's open connection and runs while its caller holds the
// gate's lock, which is also what keeps each select-then-update pair consistent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"
#include "gate/gate_records.hpp"

namespace tavro::gate {

enum class ContinuationScope { Linear, Branch };
enum class ContinuationState { Pending, Approved, Denied, Skipped, Expired };
std::string_view scope_name(ContinuationScope scope);
std::string_view state_name(ContinuationState state);

struct ContinuationRow {
    std::string approval_id;
    std::string conversation_id;
    std::string fingerprint;
    std::string resume_token;
    RequestedCapability requested;
    std::string created_at;
    std::string expires_at;
    std::optional<std::string> resolved_at;
    std::optional<std::string> disclosed_at;
    ContinuationScope scope = ContinuationScope::Linear;
    ContinuationState state = ContinuationState::Pending;
};

struct DisclosedCounts {
    std::int64_t denied = 0;
    std::int64_t skipped = 0;
    std::int64_t expired = 0;
    bool operator==(DisclosedCounts const&) const = default;
};

namespace approval_continuation {

Result<void> init_schema(database::Db& db);
std::string fingerprint(RequestedCapability const& requested);
Result<void> insert_continuation(database::Db& db, ContinuationRow const& row);
Result<std::optional<ContinuationRow>> find_by_id(database::Db& db, std::string_view approval_id);
// The oldest pending row of the conversation with this fingerprint whose deadline is after `now`.
Result<std::optional<ContinuationRow>> find_pending_by_fingerprint(database::Db& db, std::string_view conversation_id,
                                                                   std::string_view fingerprint, std::string_view now);
Result<bool> settle_if_pending(database::Db& db, std::string_view approval_id, ContinuationState state,
                               std::string_view at);
// The expiries return the rows as read before their update (still pending).
Result<std::vector<ContinuationRow>> expire_overdue(database::Db& db, std::string_view conversation_id,
                                                    std::string_view now);
Result<std::vector<ContinuationRow>> expire_overdue_all(database::Db& db, std::string_view now);
Result<std::vector<ContinuationRow>> expire_pending_for_conversation(database::Db& db, std::string_view conversation_id,
                                                                     std::string_view now);
Result<std::vector<ContinuationRow>> expire_all_pending(database::Db& db, std::string_view now);
// Counts the undisclosed refusals and marks them disclosed at `now`.
Result<DisclosedCounts> disclose_settled(database::Db& db, std::string_view conversation_id, std::string_view now);
// Every row of the conversation, oldest first; unreadable rows are skipped with a warning.
Result<std::vector<ContinuationRow>> rows_for_conversation(database::Db& db, std::string_view conversation_id);
// Every pending row, oldest first; unreadable rows are skipped with a warning.
Result<std::vector<ContinuationRow>> pending_rows(database::Db& db);
// The conversion of the current result row of a statement that selects the column list.
Result<ContinuationRow> row_from_sql(database::Statement const& statement);

}  // namespace approval_continuation
}  // namespace tavro::gate
