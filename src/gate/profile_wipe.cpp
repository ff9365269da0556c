// Keeping the gate's file in line with the profile registry: a removed profile's rows go, and the
// rows from before profiles are given to the first one.
#include <array>
#include <string>

#include <fmt/format.h>

#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

// Table names come only from these lists: they are put into the statement text.
constexpr std::array<database::SqlName, 6> kWipeConversationTables{"tool_decisions",         "capability_leases",
                                                                   "approval_continuations", "authorization_audit",
                                                                   "dispatch_handles",       "spend_reservations"};
constexpr std::array<database::SqlName, 2> kWipeProfileTables{"standing_policies", "gateway_settlement_receipts"};

}  // namespace

Result<std::uint64_t> ToolAuthorizationState::wipe_profile(std::string_view profile_id) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Deferred));
    std::uint64_t deleted = 0;
    for (auto const table : kWipeConversationTables) {
        auto const count = TRY(db.execute(fmt::format("DELETE FROM {} WHERE conversation_id IN (SELECT conversation_id "
                                                      "FROM authorization_conversation_profiles WHERE profile_id = ?1)",
                                                      table.view()),
                                          profile_id));
        deleted += static_cast<std::uint64_t>(count);
    }
    for (auto const table : kWipeProfileTables) {
        auto const count =
            TRY(db.execute(fmt::format("DELETE FROM {} WHERE profile_id = ?1", table.view()), profile_id));
        deleted += static_cast<std::uint64_t>(count);
    }
    // Last: the deletes above find the profile's conversations through these rows.
    auto const bindings =
        TRY(db.execute("DELETE FROM authorization_conversation_profiles WHERE profile_id = ?1", profile_id));
    deleted += static_cast<std::uint64_t>(bindings);
    TRY(transaction.commit());
    return deleted;
}

Result<void> ToolAuthorizationState::assign_unowned_profile(std::string_view profile_id) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Deferred));
    for (auto const table : kWipeProfileTables) {
        TRY(db.execute(fmt::format("UPDATE {} SET profile_id = ?1 WHERE profile_id IS NULL", table.view()),
                       profile_id));
    }
    return transaction.commit();
}

}  // namespace tavro::gate
