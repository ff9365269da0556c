// Between a gateway's payment quote and the paid retry: the quote reserved against the lease that
// pays it, the reservation settled or released, and the receipt's one retry handle.
#include <algorithm>
#include <tuple>

#include "core/uuid.hpp"
#include "database/sqlite.hpp"
#include "gate/gateway_settlement.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::gate {
namespace {

// Builds the request that spend_for_conversation matches against the leases. The class is worked
// out here from the slug and tool name, not taken from the caller. Without a context, command,
// host and target keep their default values.
OperationRequest spend_operation(std::string_view publisher_slug, std::string_view tool_name,
                                 std::optional<OperationContext> const& context, std::uint64_t cost_micros) {
    OperationRequest request;
    request.route = ToolRoute::Gateway;
    request.publisher_slug = std::string(publisher_slug);
    request.tool_name = std::string(tool_name);
    request.operation_class = classify_operation(publisher_slug, tool_name);
    if (context) {
        request.command = context->command;
        request.host = context->host;
        request.target = context->target;
    }
    request.cost_micros = cost_micros;
    return request;
}

// The one refusal for a retry. Each failed check in renew_gateway_dispatch_handle returns it, so
// the caller learns that the retry was refused but not which check refused it.
auto spend_retry_refusal() { return fail(ErrorKind::Unauthorized, std::string(kRetryRefused)); }

}  // namespace

// Checks that the quote belongs to a spent gateway handle and that its receipt is new, then looks
// for a lease to pay it. A paying lease is charged at once and a reservation id returned, which
// settle_lease_spend later uses to correct the amount. Without one the receipt is still stored,
// but no reservation is made.
Result<SpendReservation> ToolAuthorizationState::reserve_lease_spend(
    std::string_view exhausted_handle_id, std::string_view publisher_slug, std::string_view tool_name,
    std::string_view conversation_id, std::optional<OperationContext> const& context, std::string_view receipt_id,
    std::string_view asset, std::uint64_t cost_micros) {
    // Nothing to pay: nothing read, checked or stored.
    if (cost_micros == 0) return SpendReservation::uncovered();
    // One receipt spelled in upper and lower case must count as the same receipt, so the duplicate
    // check and the inserts below use the canonical form and not the argument.
    auto canonical = canonical_uuid(receipt_id);
    if (!canonical) return fail(ErrorKind::InvalidInput, std::string(kQuoteWithoutReceipt));
    auto const& receipt = *canonical;
    auto const request = spend_operation(publisher_slug, tool_name, context, cost_micros);

    // The lock is declared before the transaction, so on every return the transaction is destroyed
    // first and the lock released after it.
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db));
    auto const now = TRY(current_timestamp(db));
    // Runs before read_leases, so the match below works on the leases as this step left them.
    record_lease_expiries_audited(db, conversation_id, now);
    // The quote must follow the dispatch that has just spent this handle.
    bool const bound = TRY(db.query_one<bool>(
        "SELECT EXISTS (SELECT 1 FROM dispatch_handles WHERE id = ?1 AND conversation_id = ?2 AND route = 'gateway' "
        "AND publisher_slug = ?3 AND tool_name = ?4 AND uses_remaining = 0 AND expires_at > ?5)",
        exhausted_handle_id, conversation_id, publisher_slug, tool_name, now));
    // A wrong conversation, publisher or tool, a handle with uses left and an expired handle all
    // end here with the same error.
    if (!bound) return fail(ErrorKind::InvalidInput, std::string(kQuoteNotBound));
    auto leases = TRY(read_leases(db, conversation_id));
    bool const known = TRY(
        db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM gateway_settlement_receipts WHERE receipt_id = ?1)", receipt));
    // Must come before any charge: a quote sent twice would otherwise add its cost to a lease
    // twice. Receipts stored without a paying lease count as known too.
    if (known) return fail(ErrorKind::AlreadyExists, std::string(kQuoteAlreadyReserved));

    // The match has three outcomes: a SpendLease naming the lease that pays, Escalate, or anything
    // else, which is answered as uncovered.
    auto const match = spend_for_conversation(leases, request, asset, cost_micros, conversation_id, now);
    if (auto const* paying = std::get_if<SpendLease>(&match)) {
        auto lease =
            std::find_if(leases.begin(), leases.end(), [&](auto const& l) { return l.id == paying->lease_id; });
        // The whole quoted cost is counted before the paid retry runs, so later quotes see the
        // reduced budget. Saturating keeps a huge sum at the maximum instead of wrapping round to
        // a small spend.
        lease->budgets.spend_used_micros = saturating_add(lease->budgets.spend_used_micros, cost_micros);
        TRY(write_lease(db, *lease));
        // The cast below would turn an amount above the signed maximum into a negative one.
        // Returning here never reaches the commit, so the spend just written to the lease is not
        // kept.
        if (cost_micros > kMaxStoredMicros) return fail(ErrorKind::InvalidInput, std::string(kQuotedCostOutOfRange));
        // locally_accounted is 1 because the lease already carries this cost. The insert for a
        // quote without a paying lease stores 0 and a NULL lease.
        TRY(db.execute(
            "INSERT INTO gateway_settlement_receipts (receipt_id, initial_handle_id, lease_id, state, "
            "locally_accounted, retry_minted, charged_micros, asset, created_at, updated_at) VALUES (?1, ?2, ?3, "
            "'pending', 1, 0, ?4, ?5, ?6, ?6)",
            receipt, exhausted_handle_id, lease->id, static_cast<std::int64_t>(cost_micros), asset, now));
        auto reservation_id = new_uuid_v4_string();
        // This row ties the new id to the lease, the receipt and the amount charged.
        // settle_lease_spend needs all three to work out its correction.
        TRY(insert_spend_reservation(db, reservation_id, receipt, conversation_id, lease->id, cost_micros, asset, now));
        TRY(transaction.commit());
        return SpendReservation::charged(std::move(reservation_id));
    }
    if (cost_micros > kMaxStoredMicros) return fail(ErrorKind::InvalidInput, std::string(kQuotedCostOutOfRange));
    TRY(db.execute(
        "INSERT INTO gateway_settlement_receipts (receipt_id, initial_handle_id, lease_id, state, locally_accounted, "
        "retry_minted, charged_micros, asset, created_at, updated_at) VALUES (?1, ?2, NULL, 'pending', 0, 0, ?3, ?4, "
        "?5, ?5)",
        receipt, exhausted_handle_id, static_cast<std::int64_t>(cost_micros), asset, now));
    // Committed although nothing was charged: the stored receipt makes a repeated quote fail as
    // already reserved, and renew_gateway_dispatch_handle requires it before it gives out a retry
    // handle.
    TRY(transaction.commit());
    return std::holds_alternative<Escalate>(match) ? SpendReservation::escalate() : SpendReservation::uncovered();
}

// Replaces the reserved amount on the lease with the settled one. No value means the spend is
// released: the full reservation is refunded and the receipt cancelled. A value of 0 refunds just
// as much but leaves the receipt pending with a charge of 0.
Result<void> ToolAuthorizationState::settle_lease_spend(std::string_view reservation_id,
                                                        std::optional<std::uint64_t> settled_micros) {
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db));
    using Row = std::tuple<std::string, std::int64_t, std::string, std::optional<std::string>>;
    auto const found = TRY(db.query_optional<Row>(
        "SELECT lease_id, reserved_micros, receipt_id, asset FROM spend_reservations WHERE id = ?1", reservation_id));
    // Unknown, already settled or expired: nothing left to correct.
    if (!found) return {};
    auto const& [lease_id, reserved_signed, receipt_id, asset] = *found;
    // A reservation corrects its lease once: with the row gone, a second call with the same id
    // finds nothing and returns success without refunding again.
    TRY(db.execute("DELETE FROM spend_reservations WHERE id = ?1", reservation_id));
    auto const reserved = reserved_signed < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(reserved_signed);
    auto const settled = settled_micros.value_or(0);
    // The lease already holds the reserved amount, so only the difference is applied. With 500
    // reserved and 700 settled, 200 is added; with 300 settled, 200 is taken off; with 500
    // settled, the lease is not touched.
    if (settled != reserved) {
        // A lease that no longer exists has no spend to correct, but its receipt is still updated
        // below.
        if (auto lease = TRY(read_lease(db, lease_id))) {
            auto& spent = lease->budgets.spend_used_micros;
            if (settled > reserved) {
                spent = saturating_add(spent, settled - reserved);
            } else {
                auto const refund = reserved - settled;
                // Stops at 0, since the unsigned subtraction would wrap: a spend of 150 with a
                // refund of 200 becomes 0, and 800 becomes 600.
                spent = spent > refund ? spent - refund : 0;
            }
            TRY(write_lease(db, *lease));
        }
    }
    if (settled_micros) {
        // Failing here skips the commit, so neither the deleted reservation nor the lease
        // correction is kept.
        if (*settled_micros > kMaxStoredMicros) {
            return fail(ErrorKind::InvalidInput, std::string(kSettledCostOutOfRange));
        }
        // Records the amount but leaves the state pending. A receipt that is already final matches
        // no row, which is not treated as an error.
        TRY(
            db.execute("UPDATE gateway_settlement_receipts SET charged_micros = ?2, asset = ?3, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE receipt_id = ?1 AND state = 'pending'",
                       receipt_id, static_cast<std::int64_t>(*settled_micros), asset));
    } else {
        TRY(
            db.execute("UPDATE gateway_settlement_receipts SET state = 'cancelled', charged_micros = 0, updated_at = "
                       "strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE receipt_id = ?1 AND state = 'pending'",
                       receipt_id));
    }
    TRY(transaction.commit());
    return {};
}

// Swaps a spent gateway handle for one new single-use handle, once per receipt. The receipt must
// have been stored by reserve_lease_spend for this very handle, whether or not a lease paid.
Result<std::string> ToolAuthorizationState::renew_gateway_dispatch_handle(std::string_view exhausted_handle_id,
                                                                          std::string_view receipt_id) {
    auto canonical = canonical_uuid(receipt_id);
    if (!canonical) return spend_retry_refusal();
    auto const& receipt = *canonical;
    auto locked = TRY(lock_connection());
    auto& db = *locked.db;
    auto transaction = TRY(database::Transaction::begin(db));
    auto const now = TRY(current_timestamp(db));
    using HandleRow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                                 std::optional<std::string>, std::int64_t, std::string>;
    auto const handle = TRY(db.query_optional<HandleRow>(
        "SELECT conversation_id, route, publisher_slug, tool_name, binding, lease_id, uses_remaining, expires_at FROM "
        "dispatch_handles WHERE id = ?1",
        exhausted_handle_id));
    if (!handle) return spend_retry_refusal();
    using ReceiptRow = std::tuple<std::string, std::string, bool>;
    auto const stored = TRY(db.query_optional<ReceiptRow>(
        "SELECT initial_handle_id, state, retry_minted FROM gateway_settlement_receipts WHERE receipt_id = ?1",
        receipt));
    if (!stored) return spend_retry_refusal();
    auto const& [conversation_id, route, publisher_slug, tool_name, binding, lease_id, uses, expires_at] = *handle;
    auto const& [initial_handle, state, retry_minted] = *stored;
    // The expiry is compared as text, which follows time order only while both timestamps share
    // one fixed format. The last condition stops a receipt from renewing any handle but the one it
    // was quoted for.
    bool const allowed = route == "gateway" && uses == 0 && expires_at > now && state == "pending" && !retry_minted &&
                         initial_handle == exhausted_handle_id;
    if (!allowed) return spend_retry_refusal();
    auto retry_id = new_uuid_v4_string();
    // Marks the receipt before the handle is inserted, and repeats the retry_minted test in the
    // statement itself, so the update and not the earlier read decides who gets the retry.
    auto const marked = TRY(db.execute(
        "UPDATE gateway_settlement_receipts SET retry_minted = 1, retry_handle_id = ?2, updated_at = ?3 WHERE "
        "receipt_id = ?1 AND retry_minted = 0",
        receipt, retry_id, now));
    if (marked != 1) return spend_retry_refusal();
    // Same expiry and binding as the spent handle: the payment the retry adds is not part of the binding.
    TRY(db.execute(
        "INSERT INTO dispatch_handles (id, conversation_id, route, publisher_slug, tool_name, binding, lease_id, "
        "uses_remaining, expires_at, created_at) VALUES (?1, ?2, 'gateway', ?3, ?4, ?5, ?6, 1, ?7, ?8)",
        retry_id, conversation_id, publisher_slug, tool_name, binding, lease_id, expires_at, now));
    // Its fields were copied into the new row above. Once it is gone, neither a renewal nor a new
    // quote can name the old handle.
    TRY(db.execute("DELETE FROM dispatch_handles WHERE id = ?1", exhausted_handle_id));
    TRY(transaction.commit());
    return retry_id;
}

}  // namespace tavro::gate
