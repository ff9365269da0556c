/*
 * Books gateway charges against leases and tracks each settlement in a receipt row that moves from
 * pending to accounted or cancelled. Completing a dispatch creates the row and settles it at once
 * if the charge is known; otherwise it stays pending until reconcile_gateway_settlement gets a
 * final status or the pending listing cancels it as overdue. Lease and receipt change within one
 * transaction, and the changes act on pending rows only, so a repeated report does not charge a
 * lease twice. The locally_accounted flag marks receipts whose lease already carries the charge:
 * settling then skips the lease, and cancelling gives the amount back.
 */
#include "gate/gateway_settlement.hpp"

#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

// A function-local static is initialised on first use, and C++ makes that initialisation
// thread-safe.
auto& receipts_log() {
    static auto& log = log::get("tool_authorization");
    return log;
}

// Revokes a live lease with its audit entry; false when it was already revoked.
Result<bool> receipts_revoke_lease(database::Db& db, CapabilityLease& lease) {
    // Stops a second write and a second audit entry when several receipts lead to the same lease.
    if (lease.revoked) return false;
    lease.revoked = true;
    // The write comes before the audit entry, so a failed write returns early and no revocation is
    // recorded that was not stored.
    TRY(write_lease(db, lease));
    auto const now = TRY(current_timestamp(db));
    audit(db, lease.conversation_id, AuditEvent::LeaseRevoked, AuditContext::for_lease(lease), now);
    return true;
}

// The receipt's columns that its updates decide on.
struct ReceiptDecisionRow {
    std::string state;
    // When true, the lease already includes this charge, so settling must not add it again and
    // cancelling has to subtract it.
    bool locally_accounted = false;
    std::optional<std::string> lease_id;
    // Signed because SQLite integers are signed 64-bit; empty when the row holds no amount.
    std::optional<std::int64_t> charged_micros;
};

}  // namespace

std::string_view spend_outcome_name(SpendOutcome outcome) {
    switch (outcome) {
        case SpendOutcome::Charged:
            return "charged";
        case SpendOutcome::Escalate:
            return "escalate";
        case SpendOutcome::Uncovered:
            return "uncovered";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // can warn when a new outcome lacks a case.
    return "uncovered";
}

// The one factory here that sets a reservation id, so reservationId appears in the JSON of charged
// results and is left out for the other two.
SpendReservation SpendReservation::charged(std::string reservation_id) {
    return SpendReservation{.outcome = SpendOutcome::Charged, .reservation_id = std::move(reservation_id)};
}
SpendReservation SpendReservation::escalate() { return SpendReservation{.outcome = SpendOutcome::Escalate}; }
SpendReservation SpendReservation::uncovered() { return SpendReservation{.outcome = SpendOutcome::Uncovered}; }

nlohmann::ordered_json to_ordered_json(SpendReservation const& reservation) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["outcome"] = std::string(spend_outcome_name(reservation.outcome));
    if (reservation.reservation_id) out["reservationId"] = *reservation.reservation_id;
    return out;
}

// Opens no transaction of its own: the cleanup and the insert stand or fall together only if the
// caller holds one. created_at is compared with a computed cutoff on later calls, so it must use
// the database helpers' timestamp format.
Result<void> insert_spend_reservation(database::Db& db, std::string_view id, std::string_view receipt_id,
                                      std::string_view conversation_id, std::string_view lease_id,
                                      std::uint64_t reserved_micros, std::string_view asset,
                                      std::string_view created_at) {
    // Checked before anything is deleted, and before the amount is cast to a signed integer for
    // storage.
    if (reserved_micros > kMaxStoredMicros) {
        return fail(ErrorKind::InvalidInput, std::string(kQuotedCostOutOfRange));
    }
    auto const cutoff = TRY(timestamp_plus_seconds(db, -kSpendReservationSecs));
    // Each new reservation clears out expired ones of all leases, not just this one. A row exactly
    // as old as the limit goes too.
    TRY(db.execute("DELETE FROM spend_reservations WHERE created_at <= ?1", cutoff));
    TRY(db.execute(
        "INSERT INTO spend_reservations (id, receipt_id, conversation_id, lease_id, reserved_micros, asset, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, receipt_id, conversation_id, lease_id, static_cast<std::int64_t>(reserved_micros), asset, created_at));
    return {};
}

// Records a charge that has already happened, so the spend limit is not checked. With a limit of
// 1000 and 950 used, a charge of 100 gives 1050, and admits_spend then refuses further paid calls.
// A lease that no longer exists is not an error.
Result<void> apply_gateway_charge(database::Db& db, std::string_view lease_id, GatewayCharge const& charge) {
    // Comes before the asset comparison, so a zero charge in a foreign asset does not revoke the
    // lease.
    if (charge.micros == 0) return {};
    auto stored = TRY(read_lease(db, lease_id));
    if (!stored) return {};
    auto& lease = *stored;
    auto const& lease_asset = lease.budgets.asset;
    if (!lease_asset || ascii_iequals(*lease_asset, charge.asset)) {
        // Saturates because a wrapped total would make an exhausted lease look almost unspent.
        lease.budgets.spend_used_micros = saturating_add(lease.budgets.spend_used_micros, charge.micros);
        return write_lease(db, lease);
    }
    // The counter is kept in the lease's own asset, so an amount in another asset cannot be added
    // to it. The lease is revoked instead, and the amount appears only in the log line.
    lease.revoked = true;
    TRY(write_lease(db, lease));
    auto const now = TRY(current_timestamp(db));
    audit(db, lease.conversation_id, AuditEvent::LeaseRevoked, AuditContext::for_lease(lease), now);
    receipts_log().warn("[tool-authorization] Revoked lease {} after settled gateway charge asset {} did not match {}",
                        lease.id, charge.asset, *lease_asset);
    return {};
}

// ---- Receipt operations ----

Result<void> ToolAuthorizationState::complete_gateway_dispatch_for_profile(std::optional<std::string_view> profile_id,
                                                                           std::string_view handle_id,
                                                                           std::optional<std::string_view> receipt_id,
                                                                           std::optional<GatewayCharge> const& charge,
                                                                           DispatchRedemption const& redemption) {
    // A call dispatched without a handle has nothing here to complete.
    if (unicode::is_blank(handle_id)) return {};
    // Declared before the transaction and therefore destroyed after it, so the connection stays
    // held until the transaction has ended.
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db));
    if (receipt_id) {
        // Brings different spellings of one UUID to a single key, so they find the same row.
        auto canonical = canonical_uuid(*receipt_id);
        if (!canonical) return fail(ErrorKind::InvalidInput, std::string(kInvalidReceiptId));
        auto const& id = *canonical;
        auto const now = TRY(current_timestamp(db));
        // A repeated call for a known receipt keeps the first row, including its initial handle
        // and created_at. The overdue cutoff therefore counts from the first dispatch and is not
        // extended by retries.
        TRY(db.execute(
            "INSERT OR IGNORE INTO gateway_settlement_receipts (receipt_id, profile_id, initial_handle_id, lease_id, "
            "state, locally_accounted, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'pending', 0, ?5, ?5)",
            id, profile_id, handle_id, redemption.lease_id, now));
        using Row = std::tuple<std::string, std::optional<std::string>, std::string, bool>;
        // Read back because the row may stem from an earlier call; the decisions below follow what
        // is stored, not what was just offered.
        auto const row = TRY(db.query_one<Row>(
            "SELECT initial_handle_id, retry_handle_id, state, locally_accounted FROM gateway_settlement_receipts "
            "WHERE receipt_id = ?1",
            id));
        auto const& [initial_handle, retry_handle, state, locally_accounted] = row;
        // A receipt belongs to its initial handle or its recorded retry handle. With initial h1
        // and no retry, h2 is refused; once h2 is stored as the retry handle, both are accepted.
        if (handle_id != initial_handle && (!retry_handle || handle_id != *retry_handle)) {
            return fail(ErrorKind::InvalidInput, std::string(kReceiptMismatch));
        }
        // A receipt already accounted or cancelled skips the charging, yet its dispatch handle is
        // still deleted below.
        if (state == "pending") {
            if (charge) {
                if (!locally_accounted && redemption.lease_id) {
                    TRY(apply_gateway_charge(db, *redemption.lease_id, *charge));
                }
                // Comes after the lease was charged, but both happen before the commit, so this
                // return leaves the transaction uncommitted.
                if (charge->micros > kMaxStoredMicros) {
                    return fail(ErrorKind::InvalidInput, std::string(kSettledCostOutOfRange));
                }
                TRY(db.execute(
                    "UPDATE gateway_settlement_receipts SET state = 'accounted', charged_micros = ?2, asset = ?3, "
                    "updated_at = ?4 WHERE receipt_id = ?1 AND state = 'pending'",
                    id, static_cast<std::int64_t>(charge->micros), charge->asset, now));
            } else if (locally_accounted) {
                // No amount was reported, but the lease already carries one, so the receipt closes
                // with its stored amount untouched. With neither, the row stays pending for later
                // reconciliation.
                TRY(db.execute(
                    "UPDATE gateway_settlement_receipts SET state = 'accounted', updated_at = ?2 WHERE receipt_id = "
                    "?1 AND state = 'pending'",
                    id, now));
            }
        }
    } else if (charge && redemption.lease_id) {
        // Without a receipt there is no row to recognise a repeat of this charge, so it is not
        // added to the lease; the lease is revoked and the amount logged.
        auto lease = TRY(read_lease(db, *redemption.lease_id));
        if (lease) {
            TRY(receipts_revoke_lease(db, *lease));
            receipts_log().warn(
                "[tool-authorization] Revoked lease {} after a gateway charge {} {} arrived without a settlement "
                "receipt",
                lease->id, charge->micros, charge->asset);
        } else {
            receipts_log().warn(
                "[tool-authorization] Ignored gateway charge {} {} without a settlement receipt because lease {} was "
                "unavailable",
                charge->micros, charge->asset, *redemption.lease_id);
        }
    } else if (charge) {
        receipts_log().warn(
            "[tool-authorization] Ignored gateway charge {} {} without a settlement receipt or bound lease",
            charge->micros, charge->asset);
    }
    // Runs for every branch that did not fail, in the same transaction as the accounting. After an
    // error the handle is not deleted.
    TRY(db.execute("DELETE FROM dispatch_handles WHERE id = ?1", handle_id));
    TRY(transaction.commit());
    return {};
}

// Does more than list: receipts past the cutoff are first cancelled and their leases revoked, so
// calling it changes stored state.
Result<std::vector<std::string>> ToolAuthorizationState::pending_gateway_settlement_receipts() {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db));
    // Computed once and used by both the query and the update, so the rows cancelled are the ones
    // whose leases were revoked.
    auto const cutoff = TRY(timestamp_plus_seconds(db, -kPendingReceiptCutoffSecs));
    using Overdue = std::tuple<std::string, std::optional<std::string>>;
    auto const overdue = TRY(db.query_all<Overdue>(
        "SELECT receipt_id, lease_id FROM gateway_settlement_receipts WHERE state = 'pending' AND created_at <= ?1",
        cutoff));
    for (auto const& [receipt, lease_id] : overdue) {
        if (!lease_id) continue;
        auto lease = TRY(read_lease(db, *lease_id));
        // Two overdue receipts may share a lease; the second read finds it revoked and writes
        // nothing more.
        if (lease) TRY(receipts_revoke_lease(db, *lease));
    }
    if (!overdue.empty()) {
        // The charge is kept: nobody knows whether it was paid.
        TRY(
            db.execute("UPDATE gateway_settlement_receipts SET state = 'cancelled', updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE state = 'pending' AND created_at <= ?1",
                       cutoff));
    }
    // Queried after the cancellation, so only receipts that can still be settled are returned,
    // oldest first.
    auto pending = TRY(db.query_all<std::string>(
        "SELECT receipt_id FROM gateway_settlement_receipts WHERE state = 'pending' ORDER BY created_at"));
    TRY(transaction.commit());
    return pending;
}

Result<void> ToolAuthorizationState::reconcile_gateway_settlement(GatewaySettlementReceipt const& receipt) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db));
    using Row = std::tuple<std::string, bool, std::optional<std::string>, std::optional<std::int64_t>>;
    auto const found = TRY(db.query_optional<Row>(
        "SELECT state, locally_accounted, lease_id, charged_micros FROM gateway_settlement_receipts WHERE receipt_id "
        "= ?1",
        receipt.receipt_id));
    // An unknown receipt counts as success with nothing changed, as does one no longer pending. A
    // late report on a receipt cancelled as overdue therefore has no effect.
    if (!found) return {};
    ReceiptDecisionRow const row{std::get<0>(*found), std::get<1>(*found), std::get<2>(*found), std::get<3>(*found)};
    if (row.state != "pending") return {};
    auto const& status = receipt.status;
    if (status == "paid" || status == "refunded") {
        // A missing amount differs from zero: a reported 0 is accepted and closes the receipt
        // without touching the lease.
        if (!receipt.charged_micros) return fail(ErrorKind::InvalidInput, std::string(kSettledWithoutAmount));
        // Refunded takes the same path as paid: the reported amount is what gets booked. A lease
        // with 200 used and a report of 300 ends at 500.
        if (!row.locally_accounted && row.lease_id) {
            TRY(apply_gateway_charge(db, *row.lease_id, GatewayCharge{*receipt.charged_micros, receipt.asset}));
        }
        if (*receipt.charged_micros > kMaxStoredMicros) {
            return fail(ErrorKind::InvalidInput, std::string(kSettledCostOutOfRange));
        }
        TRY(db.execute(
            "UPDATE gateway_settlement_receipts SET state = 'accounted', charged_micros = ?2, asset = ?3, updated_at "
            "= strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE receipt_id = ?1 AND state = 'pending'",
            receipt.receipt_id, static_cast<std::int64_t>(*receipt.charged_micros), receipt.asset));
    } else if (status == "pending") {
        // Still undecided, so the row is left for a later report or the overdue cutoff.
        return {};
    } else if (status == "expired" || status == "cancelled") {
        // Only a charge already on the lease is given back; otherwise there is nothing to
        // subtract.
        if (row.locally_accounted && row.lease_id && row.charged_micros) {
            auto lease = TRY(read_lease(db, *row.lease_id));
            if (lease) {
                // Must precede the cast: -1 as an unsigned value is the largest 64-bit number, and
                // that refund would clear all recorded spending.
                if (*row.charged_micros < 0) return fail(ErrorKind::Corrupt, std::string(kStoredCostInvalid));
                auto const refund = static_cast<std::uint64_t>(*row.charged_micros);
                auto& spent = lease->budgets.spend_used_micros;
                // Stops at zero instead of wrapping: 500 spent less 200 gives 300, while 100 spent
                // less 200 gives 0.
                spent = spent > refund ? spent - refund : 0;
                TRY(write_lease(db, *lease));
            }
        }
        // Sets the amount to 0 because the gateway reported an end without payment, whereas the
        // overdue cancellation leaves the stored amount alone.
        TRY(db.execute(
            "UPDATE gateway_settlement_receipts SET state = 'cancelled', charged_micros = 0, asset = ?2, updated_at = "
            "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE receipt_id = ?1 AND state = 'pending'",
            receipt.receipt_id, receipt.asset));
    } else {
        // Fails before the commit, so a status not handled above leaves the receipt pending.
        return fail(ErrorKind::InvalidInput, std::string(kUnknownSettlementStatus));
    }
    TRY(transaction.commit());
    return {};
}

Result<std::optional<std::string>> ToolAuthorizationState::gateway_settlement_profile_id(std::string_view receipt_id) {
    auto locked = TRY(lock_connection());
    // The optional result type stands for the nullable column: a receipt stored without a profile
    // yields an empty value.
    return locked.db->query_one<std::optional<std::string>>(
        "SELECT profile_id FROM gateway_settlement_receipts WHERE receipt_id = ?1", receipt_id);
}

Result<void> ToolAuthorizationState::assign_gateway_settlement_profile(std::string_view receipt_id,
                                                                       std::string_view profile_id) {
    auto locked = TRY(lock_connection());
    // The first assignment wins. A receipt that already has a profile, or an unknown id, matches
    // no row, and the call still succeeds.
    TRY(locked.db->execute(
        "UPDATE gateway_settlement_receipts SET profile_id = ?2, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') "
        "WHERE receipt_id = ?1 AND profile_id IS NULL",
        receipt_id, profile_id));
    return {};
}

}  // namespace tavro::gate

namespace tavro {

// Uses snake_case member names, unlike the camelCase of the gate's own records.
Result<gate::GatewaySettlementReceipt> JsonRead<gate::GatewaySettlementReceipt>::read(nlohmann::json const& value,
                                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct GatewaySettlementReceipt");
    gate::GatewaySettlementReceipt receipt;
    receipt.receipt_id = object.required<std::string>("receipt_id");
    // Any text is accepted here; reconcile_gateway_settlement decides which statuses it knows.
    receipt.status = object.required<std::string>("status");
    // Optional because only paid and refunded need an amount, which reconciliation checks. Reading
    // it as unsigned leaves its upper bound to be checked before storage.
    receipt.charged_micros = object.optional<std::uint64_t>("charged_micros");
    receipt.asset = object.required<std::string>("asset");
    return object.finish(std::move(receipt));
}

}  // namespace tavro
