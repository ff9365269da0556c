/*
 * Builds the rows a paid call starts from and reads back what it left. A test grants a lease,
 * mints a handle and consumes it, then reserves a quote against the spent handle, in that order,
 * because a reservation is refused on a handle that was not used yet. The helpers share the
 * constants below as defaults, so they agree on conversation, publisher, tool and binding, and a
 * mismatch test overrides just one of them. Changes go through the gate's own methods on `state`,
 * while receipts and the full dump are read with side SQL.
 */
#pragma once
// A gate with one conversation's paying lease and spent gateway handles, for the paid-call tests,
// and a dump of every row a paid-call operation may touch, to show that a failure changed nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gate/gate_fixture.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate::test_support {

inline constexpr std::string_view kPaidConversation = "c1";
inline constexpr std::string_view kPaidPublisher = "pub";
inline constexpr std::string_view kPaidTool = "translate";
inline constexpr std::string_view kPaidBinding = "bind";
// This is the lower-case, hyphenated spelling the receipts table holds. Tests pass the same id in
// other spellings and still look the row up by this text.
inline constexpr std::string_view kReceipt = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class PaidGatewayTest : public GateTest {
protected:
    // A lease of the conversation that covers the paid tool, with these budgets.
    std::string grant_paying_lease(LeaseBudgets const& budgets, std::string_view conversation = kPaidConversation) {
        LeasePredicates predicates;
        predicates.publisher_ops.push_back(PublisherRule{.publisher_slug = std::string(kPaidPublisher)});
        auto lease = state->grant_lease(conversation, "paid", 3600, predicates, budgets);
        EXPECT_TRUE(lease) << lease.error().message;
        // EXPECT_TRUE does not stop the helper, so a failed grant is recorded and an empty id
        // returned.
        return lease ? lease->id : std::string();
    }
    // Passing nullopt as the asset gives a lease that pays a quote in any asset.
    static LeaseBudgets spend_budget(std::uint64_t max_spend, std::optional<std::string> asset = "USDC") {
        LeaseBudgets budgets;
        budgets.max_spend_micros = max_spend;
        budgets.asset = std::move(asset);
        return budgets;
    }

    // A gateway handle of the paid tool, minted and then spent by its dispatch.
    std::string spent_handle(std::optional<std::string> lease_id = std::nullopt,
                             std::string_view conversation = kPaidConversation) {
        auto id = fresh_handle(lease_id, conversation);
        // The route, publisher, tool, binding and conversation must repeat what fresh_handle
        // minted.
        auto consumed = state->consume_dispatch_handle(id, ToolRoute::Gateway, kPaidPublisher, kPaidTool, kPaidBinding,
                                                       conversation);
        EXPECT_TRUE(consumed) << consumed.error().message;
        return id;
    }
    std::string fresh_handle(std::optional<std::string> lease_id = std::nullopt,
                             std::string_view conversation = kPaidConversation) {
        auto lease_view = lease_id ? std::optional<std::string_view>(*lease_id) : std::nullopt;
        auto minted = state->mint_handle(conversation, ToolRoute::Gateway, kPaidPublisher, kPaidTool,
                                         std::string_view(kPaidBinding), lease_view);
        // Minting can fail or yield no handle, so both layers are checked before the double
        // dereference.
        EXPECT_TRUE(minted && minted->has_value());
        return minted && minted->has_value() ? **minted : std::string();
    }

    Result<SpendReservation> reserve(std::string_view handle, std::uint64_t cost, std::string_view receipt = kReceipt,
                                     std::string_view asset = "USDC", std::string_view conversation = kPaidConversation,
                                     std::string_view tool = kPaidTool) {
        return state->reserve_lease_spend(handle, kPaidPublisher, tool, conversation, std::nullopt, receipt, asset,
                                          cost);
    }

    std::uint64_t spend_used(std::string const& lease_id) {
        auto leases = state->list_leases(kPaidConversation);
        EXPECT_TRUE(leases);
        for (auto const& lease : *leases) {
            if (lease.id == lease_id) return lease.budgets.spend_used_micros;
        }
        // The recorded failure keeps the 0 below from passing for a lease that spent nothing.
        ADD_FAILURE() << "no lease " << lease_id;
        return 0;
    }
    std::string receipt_column(std::string_view column, std::string_view receipt = kReceipt) {
        // The cast lets numbers be compared as text, such as "1000", and a NULL column reads as
        // "<null>".
        return side_text("SELECT CAST(" + std::string(column) +
                         " AS TEXT) FROM gateway_settlement_receipts WHERE receipt_id = '" + std::string(receipt) +
                         "'");
    }

    // Every row of the four tables the paid-call operations change, in a fixed order.
    std::string paid_rows() {
        // In SQLite, joining NULL with || gives NULL, and group_concat over no rows is NULL.
        // Without COALESCE one empty table would blank the whole dump, and without IFNULL a row
        // with a NULL column would drop out of it. Four empty tables give "###". Including
        // lease_json and updated_at makes a changed budget or a rewritten receipt show.
        return side_text(
            "SELECT COALESCE((SELECT group_concat(id || ':' || revoked || ':' || lease_json, '|') FROM (SELECT * FROM "
            "capability_leases ORDER BY id)), '') || '#' || COALESCE((SELECT group_concat(receipt_id || ':' || "
            "IFNULL(profile_id, '-') || ':' || initial_handle_id || ':' || IFNULL(retry_handle_id, '-') || ':' || "
            "IFNULL(lease_id, '-') || ':' || state || ':' || locally_accounted || ':' || retry_minted || ':' || "
            "IFNULL(charged_micros, '-') || ':' || IFNULL(asset, '-') || ':' || updated_at, '|') FROM (SELECT * FROM "
            "gateway_settlement_receipts ORDER BY receipt_id)), '') || '#' || COALESCE((SELECT group_concat(id || ':' "
            "|| receipt_id || ':' || lease_id || ':' || reserved_micros, '|') FROM (SELECT * FROM spend_reservations "
            "ORDER BY id)), '') || '#' || COALESCE((SELECT group_concat(id || ':' || uses_remaining || ':' || "
            "expires_at, '|') FROM (SELECT * FROM dispatch_handles ORDER BY id)), '')");
    }
};

}  // namespace tavro::gate::test_support
