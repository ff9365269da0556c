#pragma once
// Paid gateway calls at the gate: the records of a quote's reservation and of a settlement receipt,
// and the store steps the gate's paid-call operations share (declared on ToolAuthorizationState).
//
// A receipt is pending until the local accounting of its call is final, then accounted or cancelled;
// every update requires 'pending', so the first final transition wins and later ones change nothing.
// Receipt ids are UUIDs, stored and compared in lower-case hyphenated form. Amounts are unsigned
// micro-units; the store's columns are signed, so anything above the signed maximum is refused
// before it is written. Pure values here; the store steps run inside the caller's transaction
// under the gate's lock.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::gate {

// What the gateway reported as settled with a finished dispatch.
struct GatewayCharge {
    std::uint64_t micros = 0;
    std::string asset;
    bool operator==(GatewayCharge const&) const = default;
};

// The gateway's account of one receipt. `status` is kept as sent and judged when applied.
struct GatewaySettlementReceipt {
    std::string receipt_id;
    std::string status;
    std::optional<std::uint64_t> charged_micros = std::nullopt;
    std::string asset;
    bool operator==(GatewaySettlementReceipt const&) const = default;
};

enum class SpendOutcome { Charged, Escalate, Uncovered };
std::string_view spend_outcome_name(SpendOutcome outcome);

// What a reservation answers the page: {"outcome"} plus "reservationId" only when charged.
struct SpendReservation {
    SpendOutcome outcome = SpendOutcome::Uncovered;
    std::optional<std::string> reservation_id = std::nullopt;
    bool operator==(SpendReservation const&) const = default;

    static SpendReservation charged(std::string reservation_id);
    static SpendReservation escalate();
    static SpendReservation uncovered();
};
nlohmann::ordered_json to_ordered_json(SpendReservation const& reservation);

inline constexpr std::uint64_t kMaxStoredMicros = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// A reservation is dropped this long after it was made.
inline constexpr std::int64_t kSpendReservationSecs = 3'600;
// A receipt still pending this long after it was made is cancelled and its lease revoked.
inline constexpr std::int64_t kPendingReceiptCutoffSecs = 86'400;

inline constexpr std::string_view kQuoteWithoutReceipt = "Payment quote did not include a valid settlement receipt.";
inline constexpr std::string_view kQuoteNotBound = "Payment quote is not bound to the completed gateway dispatch.";
inline constexpr std::string_view kQuoteAlreadyReserved = "Payment quote has already been reserved locally.";
inline constexpr std::string_view kQuotedCostOutOfRange = "Quoted cost exceeds local storage range.";
inline constexpr std::string_view kSettledCostOutOfRange = "Settled cost exceeds local storage range.";
inline constexpr std::string_view kRetryRefused =
    "Dispatch refused: no valid host authorization for this payment retry.";
inline constexpr std::string_view kInvalidReceiptId = "Vorn returned an invalid settlement receipt ID.";
inline constexpr std::string_view kReceiptMismatch = "Settlement receipt does not match this gateway dispatch.";
inline constexpr std::string_view kSettledWithoutAmount = "Settled receipt did not include a charged amount.";
inline constexpr std::string_view kStoredCostInvalid = "Stored settled cost is invalid.";
inline constexpr std::string_view kUnknownSettlementStatus = "Vorn returned an unknown settlement status.";

// ---- Store steps; the caller holds the gate's lock and its transaction. ----

// Drops the reservations an hour old or older, then stores this one.
Result<void> insert_spend_reservation(database::Db& db, std::string_view id, std::string_view receipt_id,
                                      std::string_view conversation_id, std::string_view lease_id,
                                      std::uint64_t reserved_micros, std::string_view asset,
                                      std::string_view created_at);

// Books a settled amount on a lease: nothing for 0 micros or a missing lease; the spend added when
// the lease has no asset or the same one (ASCII case ignored); otherwise the lease is revoked
// (audited, warned) and the spend left as it was.
Result<void> apply_gateway_charge(database::Db& db, std::string_view lease_id, GatewayCharge const& charge);

}  // namespace tavro::gate

namespace tavro {

// {receipt_id, status, charged_micros (u64 or null, optional), asset}; unknown keys ignored.
template <>
struct JsonRead<gate::GatewaySettlementReceipt> {
    static Result<gate::GatewaySettlementReceipt> read(nlohmann::json const& value, ReadContext& context);
};

}  // namespace tavro
