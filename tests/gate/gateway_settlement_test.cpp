// Settlement receipts on the gate's real file: completion of a finished dispatch, the gateway's final
// status, the day-long cut-off (rows backdated from a second connection), owners, and every failure
// leaving leases, receipts, reservations and handles as they were.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gate/gateway_settlement.hpp"
#include "gate/paid_gateway_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::gate {
namespace {

using test_support::kPaidConversation;
using test_support::kReceipt;
using test_support::PaidGatewayTest;

// Follows a paid gateway call from its reservation to the final state of its settlement receipt.
// Tests grant a lease, spend a dispatch handle under it and often reserve an amount, which charges
// the lease or leaves the receipt uncovered. A completion, a status reply from the gateway or the
// daily cut-off then moves the receipt from pending to accounted or cancelled. Results are read
// from the database rows, where the receipt's charge and the lease's spend are kept separately and
// may differ. Failing operations must leave those rows unchanged, which is checked by comparing
// them before and after.
constexpr std::string_view kOtherReceipt = "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";

class GatewaySettlement : public PaidGatewayTest {
protected:
    // Completes a dispatch as profile "p1" unless told otherwise. Receipt, charge and lease may
    // each be absent, and the tests use those combinations to reach the different outcomes. The
    // redemption names kPaidConversation in each call.
    Result<void> complete(std::string_view handle, std::optional<std::string_view> receipt,
                          std::optional<GatewayCharge> charge, std::optional<std::string> lease_id,
                          std::optional<std::string_view> profile = "p1") {
        return state->complete_gateway_dispatch_for_profile(
            profile, handle, receipt, charge,
            DispatchRedemption{.conversation_id = std::string(kPaidConversation), .lease_id = lease_id});
    }
    // A status reply as the gateway would give it, about kReceipt unless another id is passed. It
    // is static so that the failure table can build replies without a fixture object.
    static GatewaySettlementReceipt answer(std::string status, std::optional<std::uint64_t> micros,
                                           std::string_view receipt = kReceipt) {
        return GatewaySettlementReceipt{
            .receipt_id = std::string(receipt), .status = std::move(status), .charged_micros = micros, .asset = "USDC"};
    }
    // Gives 1 while the handle is stored and 0 once it has been retired. The id is pasted into the
    // SQL unescaped.
    std::int64_t handle_count(std::string const& id) {
        return side_count("SELECT COUNT(*) FROM dispatch_handles WHERE id = '" + id + "'");
    }
    // Counts audit entries over all leases, so a lease revoked a second time would show as 2 even
    // though its row looks the same.
    std::int64_t revocations() {
        return side_count("SELECT COUNT(*) FROM authorization_audit WHERE event = 'lease_revoked'");
    }
};

TEST_F(GatewaySettlement, ABlankHandleCompletesNothingEvenWithAReceiptAndACharge) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const before = paid_rows();
    // The call succeeds and does nothing. With a real handle, the same receipt and charge would
    // create a receipt and add 900 to the lease, as the test of an unknown receipt shows.
    ASSERT_TRUE(complete("  ", kReceipt, GatewayCharge{900, "USDC"}, lease));
    EXPECT_EQ(paid_rows(), before);
}

TEST_F(GatewaySettlement, AReservedChargeIsAccountedAtTheSettledAmountWithoutChargingTheLeaseAgain) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    auto const reserved = reserve(handle, 1'000);
    ASSERT_TRUE(reserved) << reserved.error().message;
    ASSERT_EQ(reserved->outcome, SpendOutcome::Charged);
    // The renewed handle belongs to this receipt, so the completion below may use it in place of
    // the one that reserved. An unrelated handle fails with kReceiptMismatch instead, as the
    // failure table shows.
    auto const retry = state->renew_gateway_dispatch_handle(handle, kReceipt);
    ASSERT_TRUE(retry) << retry.error().message;
    ASSERT_TRUE(state->consume_dispatch_handle(*retry, ToolRoute::Gateway, "pub", "translate", "bind",
                                               test_support::kPaidConversation));

    auto done = complete(*retry, kReceipt, GatewayCharge{900, "USDC"}, lease);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(receipt_column("state"), "accounted");
    // The receipt takes the settled 900 while the lease keeps the reserved 1,000. The difference
    // of 100 is not given back.
    EXPECT_EQ(receipt_column("charged_micros"), "900");
    EXPECT_EQ(spend_used(lease), 1'000u) << "the reservation already charged the lease";
    EXPECT_EQ(handle_count(*retry), 0) << "the retry handle is retired";
}

TEST_F(GatewaySettlement, AnUnknownReceiptWithAChargeIsMadeAccountedAndChargedOnce) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    // The id comes in braces and upper case, yet the row is found under kReceipt afterwards, so
    // completions bring the id to one form before storing it. With no reservation made, this
    // completion is what charges the lease.
    ASSERT_TRUE(complete(handle, "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}", GatewayCharge{900, "usdc"}, lease));
    EXPECT_EQ(receipt_column("state"), "accounted");
    EXPECT_EQ(receipt_column("profile_id"), "p1");
    EXPECT_EQ(receipt_column("lease_id"), lease);
    EXPECT_EQ(receipt_column("initial_handle_id"), handle);
    // The asset is stored as the charge spelled it and is not changed to upper case.
    EXPECT_EQ(receipt_column("asset"), "usdc");
    EXPECT_EQ(spend_used(lease), 900u);
    EXPECT_EQ(handle_count(handle), 0);

    auto const after = paid_rows();
    // The handle is already gone at this point, and the repeat still succeeds. A caller can
    // therefore repeat a completion without charging the lease twice, even with the id or asset
    // spelled differently.
    ASSERT_TRUE(complete(handle, kReceipt, GatewayCharge{900, "USDC"}, lease));
    EXPECT_EQ(paid_rows(), after) << "the same completion again changes nothing";
}

TEST_F(GatewaySettlement, WithoutAChargeOnlyALocallyAccountedReceiptIsAccounted) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const charged = spent_handle(lease);
    ASSERT_EQ(reserve(charged, 1'000)->outcome, SpendOutcome::Charged);
    // The lease was charged when the amount was reserved, so the completion can settle the receipt
    // at the reserved 1,000 without being told an amount.
    ASSERT_TRUE(complete(charged, kReceipt, std::nullopt, lease));
    EXPECT_EQ(receipt_column("state"), "accounted");
    EXPECT_EQ(receipt_column("charged_micros"), "1000");

    // No lease pays this one: it waits for the reconciliation.
    auto const escalated = spent_handle(std::nullopt, "c2");
    ASSERT_EQ(reserve(escalated, 1'000, kOtherReceipt, "USDC", "c2")->outcome, SpendOutcome::Uncovered);
    ASSERT_TRUE(complete(escalated, kOtherReceipt, std::nullopt, std::nullopt));
    EXPECT_EQ(receipt_column("state", kOtherReceipt), "pending");
    // The handle is retired although its receipt stays pending: finishing the dispatch and
    // settling its cost are separate steps.
    EXPECT_EQ(handle_count(escalated), 0);
}

TEST_F(GatewaySettlement, AChargeWithoutAReceiptRevokesTheLeaseOnceAndWarnsEveryTime) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    // Has to exist before the first completion, or that completion's warning would not be
    // captured.
    test::LogCapture logs;
    auto const first = spent_handle(lease);
    ASSERT_TRUE(complete(first, std::nullopt, GatewayCharge{900, "USDC"}, lease));
    // A second dispatch under the lease that is already revoked. It is warned about like the
    // first, but adds no further revocation, which is why the log is expected to hold 2 lines and
    // the audit 1 entry.
    auto const second = fresh_handle();
    ASSERT_TRUE(complete(second, std::nullopt, GatewayCharge{900, "USDC"}, lease));
    EXPECT_EQ(revocations(), 1);
    // Without a receipt the 900 is not added to the lease; the revocation is the whole
    // consequence.
    EXPECT_EQ(spend_used(lease), 0u);
    EXPECT_EQ(logs.lines_containing("[tool-authorization] Revoked lease " + lease +
                                    " after a gateway charge 900 USDC arrived without a settlement receipt")
                  .size(),
              2u);
    EXPECT_EQ(handle_count(first) + handle_count(second), 0);

    // With a lease that does not exist, or none at all, there is nothing to revoke, so the charge
    // is logged and ignored. The amounts 5 and 6 differ so that each log line can be told from the
    // other.
    auto const stray = fresh_handle();
    ASSERT_TRUE(complete(stray, std::nullopt, GatewayCharge{5, "USDC"}, "no-such-lease"));
    ASSERT_TRUE(complete(stray, std::nullopt, GatewayCharge{6, "USDC"}, std::nullopt));
    EXPECT_EQ(logs.lines_containing("Ignored gateway charge 5 USDC without a settlement receipt because lease "
                                    "no-such-lease was unavailable")
                  .size(),
              1u);
    EXPECT_EQ(logs.lines_containing("Ignored gateway charge 6 USDC without a settlement receipt or bound lease").size(),
              1u);
}

TEST_F(GatewaySettlement, AMismatchedAssetRevokesTheLeaseAndAddsNoSpend) {
    auto const lease = grant_paying_lease(spend_budget(10'000, "USDC"));
    test::LogCapture logs;
    auto const handle = spent_handle(lease);
    ASSERT_TRUE(complete(handle, kReceipt, GatewayCharge{900, "EURC"}, lease));
    // Amounts in another asset are not converted or added, so the 900 EURC never reaches a budget
    // kept in USDC.
    EXPECT_EQ(spend_used(lease), 0u);
    EXPECT_EQ(revocations(), 1);
    // The mismatch does not hold the receipt back: it is final, and the completion itself reports
    // success.
    EXPECT_EQ(receipt_column("state"), "accounted");
    EXPECT_EQ(logs.lines_containing("[tool-authorization] Revoked lease " + lease +
                                    " after settled gateway charge asset EURC did not match USDC")
                  .size(),
              1u);
}

// One status reply and what it should leave behind. micros is empty for replies that carry no
// amount. charged is text because the column is read as text, while spend is the lease's own
// number and can differ from it.
struct StatusCase {
    std::string_view label;
    bool locally_accounted;  // reserved as charged (1,000) or uncovered
    std::string status;
    std::optional<std::uint64_t> micros;
    std::string_view state;
    std::string_view charged;
    std::uint64_t spend;
};

class GatewayStatus : public GatewaySettlement, public testing::WithParamInterface<StatusCase> {};

TEST_P(GatewayStatus, MovesAPendingReceiptAndCorrectsItsLease) {
    auto const& c = GetParam();
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    // Both branches leave a pending receipt that names the lease. They differ in whether the lease
    // has been charged, and that decides whether the reply still has to charge it.
    if (c.locally_accounted) {
        ASSERT_EQ(reserve(handle, 1'000)->outcome, SpendOutcome::Charged);
    } else {
        // A completion without a charge made this receipt; the lease is named but not yet charged.
        ASSERT_TRUE(complete(handle, kReceipt, std::nullopt, lease));
    }
    // The reply does not mention the lease; the gate finds it through the receipt.
    auto done = state->reconcile_gateway_settlement(answer(c.status, c.micros));
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(receipt_column("state"), c.state);
    EXPECT_EQ(receipt_column("charged_micros"), c.charged);
    EXPECT_EQ(spend_used(lease), c.spend);
}

// A reply of 1,500 for a reserved 1,000 sets the receipt to 1500 but leaves the lease at 1,000,
// while without a reservation the lease is charged the full 1,500. "refunded" settles like "paid"
// at the amount it carries. "cancelled" and "expired" both end as cancelled with charge 0 and give
// a reserved 1,000 back, whereas "pending" leaves receipt and lease as they are.
INSTANTIATE_TEST_SUITE_P(
    Statuses, GatewayStatus,
    testing::Values(StatusCase{"paid_reserved", true, "paid", 1'500, "accounted", "1500", 1'000},
                    StatusCase{"paid_unreserved", false, "paid", 1'500, "accounted", "1500", 1'500},
                    StatusCase{"refunded_unreserved", false, "refunded", 300, "accounted", "300", 300},
                    StatusCase{"paid_zero", false, "paid", 0, "accounted", "0", 0},
                    StatusCase{"cancelled_reserved_refunds", true, "cancelled", std::nullopt, "cancelled", "0", 0},
                    StatusCase{"expired_reserved_refunds", true, "expired", std::nullopt, "cancelled", "0", 0},
                    StatusCase{"expired_unreserved", false, "expired", std::nullopt, "cancelled", "0", 0},
                    StatusCase{"pending_waits", true, "pending", std::nullopt, "pending", "1000", 1'000}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(GatewaySettlement, ARefundLargerThanTheRecordedSpendLeavesZero) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    ASSERT_EQ(reserve(handle, 1'000)->outcome, SpendOutcome::Charged);
    // The lease's spend was lowered elsewhere meanwhile.
    side_sql("UPDATE capability_leases SET lease_json = json_set(lease_json, '$.budgets.spendUsedMicros', 400)");
    ASSERT_TRUE(state->reconcile_gateway_settlement(answer("cancelled", std::nullopt)));
    // The spend is unsigned, so a plain 400 - 1,000 would wrap to a huge number and use up the
    // budget. The refund has to stop at zero.
    EXPECT_EQ(spend_used(lease), 0u);
}

TEST_F(GatewaySettlement, TheFirstFinalTransitionWins) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    ASSERT_EQ(reserve(handle, 1'000)->outcome, SpendOutcome::Charged);
    ASSERT_TRUE(state->reconcile_gateway_settlement(answer("paid", 1'000)));
    // Late replies are accepted without an error and ignored. Had this one been applied, the 1,000
    // would have gone back to the lease.
    ASSERT_TRUE(state->reconcile_gateway_settlement(answer("cancelled", std::nullopt)));
    // The charge of 5 must not replace the settled 1,000, but the completion still has work to do,
    // which is to retire the handle.
    ASSERT_TRUE(complete(handle, kReceipt, GatewayCharge{5, "USDC"}, lease));
    EXPECT_EQ(receipt_column("state"), "accounted");
    EXPECT_EQ(receipt_column("charged_micros"), "1000");
    EXPECT_EQ(spend_used(lease), 1'000u);
    EXPECT_EQ(handle_count(handle), 0) << "a completion of a final receipt still retires its handle";
}

TEST_F(GatewaySettlement, AReplyForAReceiptNobodyHoldsChangesNothing) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    ASSERT_EQ(reserve(spent_handle(lease), 1'000)->outcome, SpendOutcome::Charged);
    auto const before = paid_rows();
    // An unknown id is no error here and creates no row, whereas a completion with an unknown id
    // and a charge does create one.
    ASSERT_TRUE(state->reconcile_gateway_settlement(answer("paid", 1'000, kOtherReceipt)));
    // Compared exactly: another spelling of the held id is not it.
    ASSERT_TRUE(state->reconcile_gateway_settlement(answer("paid", 1'000, "7C9E6679-7425-40DE-944B-E07FC1F90AE7")));
    EXPECT_EQ(paid_rows(), before);
}

// Three receipts of different ages: one a full day old, which must be cut off, and two under a
// day, which must be returned as still pending.
TEST_F(GatewaySettlement, TheDayOldCutOffCancelsRevokesAndKeepsTheCharge) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    ASSERT_EQ(reserve(spent_handle(lease), 1'000)->outcome, SpendOutcome::Charged);
    std::string const younger = "11111111-1111-4111-8111-111111111111";
    std::string const youngest = "22222222-2222-4222-8222-222222222222";
    // Reserved before the other one on purpose. The expected list has them the other way round, so
    // the result cannot simply follow the order of insertion.
    ASSERT_EQ(reserve(spent_handle(std::nullopt, "c2"), 5, youngest, "USDC", "c2")->outcome, SpendOutcome::Uncovered);
    ASSERT_EQ(reserve(spent_handle(std::nullopt, "c2"), 5, younger, "USDC", "c2")->outcome, SpendOutcome::Uncovered);
    // 86400 seconds are exactly one day, and some time passes before the query runs, so this
    // receipt is at or just past the limit.
    side_sql(
        "UPDATE gateway_settlement_receipts SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-86400 "
        "seconds') WHERE receipt_id = '" +
        std::string(kReceipt) + "'");
    // 86000 seconds is 400 short of a day. That leaves this receipt pending, with room for a slow
    // test run, but makes it older than the one just created.
    side_sql(
        "UPDATE gateway_settlement_receipts SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-86000 "
        "seconds') WHERE receipt_id = '" +
        younger + "'");

    // Asking for the pending receipts is also what applies the cut-off, so this call changes rows
    // as well as reading them.
    auto const pending = state->pending_gateway_settlement_receipts();
    ASSERT_TRUE(pending) << pending.error().message;
    // The oldest comes first, and the receipt that was just cut off is no longer listed.
    EXPECT_EQ(*pending, (std::vector<std::string>{younger, youngest}));
    EXPECT_EQ(receipt_column("state"), "cancelled");
    // Unlike a "cancelled" reply from the gateway, which sets the charge to 0 and refunds, the
    // cut-off keeps the 1,000 on both the receipt and the lease.
    EXPECT_EQ(receipt_column("charged_micros"), "1000");
    EXPECT_EQ(spend_used(lease), 1'000u) << "nothing is refunded at the cut-off";
    EXPECT_EQ(revocations(), 1);
    // This test grants a single lease, so the query needs no condition to pick it.
    EXPECT_EQ(side_count("SELECT revoked FROM capability_leases"), 1);

    // The receipt is cancelled by now and no longer pending, so a second pass finds nothing to cut
    // off.
    ASSERT_TRUE(state->pending_gateway_settlement_receipts());
    EXPECT_EQ(revocations(), 1) << "the lease is revoked once";
}

TEST_F(GatewaySettlement, AnOwnedReceiptKeepsItsOwner) {
    auto const handle = spent_handle();
    // Completing without a profile creates a receipt that has no owner yet.
    ASSERT_TRUE(complete(handle, kReceipt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(*state->gateway_settlement_profile_id(kReceipt), std::nullopt);
    ASSERT_TRUE(state->assign_gateway_settlement_profile(kReceipt, "p1"));
    // Succeeds without effect: an owner is set while there is none and is not replaced afterwards.
    ASSERT_TRUE(state->assign_gateway_settlement_profile(kReceipt, "p2"));
    EXPECT_EQ(*state->gateway_settlement_profile_id(kReceipt), std::optional<std::string>("p1"));
    // A receipt without an owner gives a successful but empty result, as above. A caller can
    // therefore tell "no owner" from "no such receipt".
    EXPECT_FALSE(state->gateway_settlement_profile_id(kOtherReceipt)) << "a missing receipt is an error";
}

// ---- Failures: each leaves every row as it was ----

class GatewaySettlementFailure;

// The work is split in two so that the test can record the rows after the setup and before the
// failing call. The label becomes part of the test name.
struct FailureCase {
    std::string_view label;
    // Sets rows up and returns the failing operation.
    std::function<std::function<Result<void>()>(GatewaySettlementFailure&)> arrange;
    std::string_view message;
};

// The table's lambdas are not members of the fixture, so they cannot reach its protected helpers.
// The using declarations make just those names public.
class GatewaySettlementFailure : public GatewaySettlement, public testing::WithParamInterface<FailureCase> {
public:
    // The fixture's helpers, for the cases below.
    using GatewaySettlement::answer;
    using GatewaySettlement::complete;
    using GatewaySettlement::grant_paying_lease;
    using GatewaySettlement::reserve;
    using GatewaySettlement::side_sql;
    using GatewaySettlement::spend_budget;
    using GatewaySettlement::spent_handle;
    using GatewaySettlement::state;
};

TEST_P(GatewaySettlementFailure, FailsAndChangesNothing) {
    auto const& c = GetParam();
    // Runs the setup and must come before the snapshot; otherwise the setup's own rows would count
    // as changes made by the failing operation.
    auto operation = c.arrange(*this);
    auto const before = paid_rows();
    auto const failed = operation();
    ASSERT_FALSE(failed);
    // Compared with the full message, so an operation that fails for another reason does not pass
    // by accident.
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(paid_rows(), before);
}

using Fixture = GatewaySettlementFailure;

INSTANTIATE_TEST_SUITE_P(
    Cases, GatewaySettlementFailure,
    testing::Values(
        FailureCase{"completion_receipt_not_a_uuid",
                    [](Fixture& f) {
                        auto lease = f.grant_paying_lease(Fixture::spend_budget(10'000));
                        auto handle = f.spent_handle(lease);
                        // handle and lease are captured by value because these locals are gone
                        // when the operation runs. The fixture outlives the operation and is held
                        // by reference.
                        return std::function<Result<void>()>([&f, handle, lease] {
                            // Lease, handle and charge are all valid, so the malformed receipt id
                            // is the one reason to fail. The handle is not retired either.
                            return f.complete(handle, "receipt-1", GatewayCharge{900, "USDC"}, lease);
                        });
                    },
                    kInvalidReceiptId},
        FailureCase{"completion_by_another_handle",
                    [](Fixture& f) {
                        auto lease = f.grant_paying_lease(Fixture::spend_budget(10'000));
                        auto handle = f.spent_handle(lease);
                        // Setup steps here use EXPECT rather than ASSERT because the lambda
                        // returns a value, and ASSERT works only in functions returning void.
                        EXPECT_EQ(f.reserve(handle, 1'000)->outcome, SpendOutcome::Charged);
                        // Also spent under the same lease, so the mismatch comes from the handle
                        // alone.
                        auto other = f.spent_handle(lease);
                        return std::function<Result<void>()>([&f, other, lease] {
                            return f.complete(other, kReceipt, GatewayCharge{900, "USDC"}, lease);
                        });
                    },
                    kReceiptMismatch},
        FailureCase{"completion_charge_out_of_range_after_charging_the_lease",
                    [](Fixture& f) {
                        // Default budgets are used instead of the 10,000 limit of the other cases,
                        // so that the huge charge is not stopped by that limit first.
                        auto lease = f.grant_paying_lease(LeaseBudgets{});
                        auto handle = f.spent_handle(lease);
                        return std::function<Result<void>()>([&f, handle, lease] {
                            // One more than the largest amount a receipt can store. The unchanged
                            // rows show that a charge already added to the lease is undone
                            // together with the receipt.
                            return f.complete(handle, kReceipt, GatewayCharge{kMaxStoredMicros + 1, "USDC"}, lease);
                        });
                    },
                    kSettledCostOutOfRange},
        FailureCase{"paid_without_amount",
                    [](Fixture& f) {
                        auto lease = f.grant_paying_lease(Fixture::spend_budget(10'000));
                        EXPECT_EQ(f.reserve(f.spent_handle(lease), 1'000)->outcome, SpendOutcome::Charged);
                        return std::function<Result<void>()>([&f] {
                            // A missing amount is an error and is not read as zero; a paid reply
                            // that states 0 is valid, as the status table shows.
                            return f.state->reconcile_gateway_settlement(Fixture::answer("paid", std::nullopt));
                        });
                    },
                    kSettledWithoutAmount},
        FailureCase{"paid_out_of_range_after_charging_the_lease",
                    [](Fixture& f) {
                        auto lease = f.grant_paying_lease(LeaseBudgets{});
                        auto handle = f.spent_handle(lease);
                        // Leaves a pending receipt that names the lease without having charged it.
                        // The paid reply therefore has to charge the lease first, which gives the
                        // failure something to undo.
                        EXPECT_TRUE(f.complete(handle, kReceipt, std::nullopt, lease));
                        return std::function<Result<void>()>([&f] {
                            return f.state->reconcile_gateway_settlement(Fixture::answer("paid", kMaxStoredMicros + 1));
                        });
                    },
                    kSettledCostOutOfRange},
        FailureCase{"status_in_another_case",
                    [](Fixture& f) {
                        EXPECT_EQ(f.reserve(f.spent_handle(), 1'000)->outcome, SpendOutcome::Uncovered);
                        // Statuses are matched exactly, so "PAID" is unknown although "paid" is
                        // accepted.
                        return std::function<Result<void>()>(
                            [&f] { return f.state->reconcile_gateway_settlement(Fixture::answer("PAID", 1'000)); });
                    },
                    kUnknownSettlementStatus},
        FailureCase{"status_outside_the_five",
                    [](Fixture& f) {
                        EXPECT_EQ(f.reserve(f.spent_handle(), 1'000)->outcome, SpendOutcome::Uncovered);
                        // The accepted words are paid, refunded, cancelled, expired and pending.
                        // Anything else fails instead of being treated as still pending.
                        return std::function<Result<void>()>(
                            [&f] { return f.state->reconcile_gateway_settlement(Fixture::answer("settled", 1'000)); });
                    },
                    kUnknownSettlementStatus},
        FailureCase{"negative_stored_charge_at_a_refund",
                    [](Fixture& f) {
                        auto lease = f.grant_paying_lease(Fixture::spend_budget(10'000));
                        EXPECT_EQ(f.reserve(f.spent_handle(lease), 1'000)->outcome, SpendOutcome::Charged);
                        // Written from outside the gate to give the receipt a charge that cannot
                        // be refunded. A "cancelled" reply gives back the stored amount, and -5
                        // has to be refused rather than applied to the lease.
                        f.side_sql("UPDATE gateway_settlement_receipts SET charged_micros = -5");
                        return std::function<Result<void>()>([&f] {
                            return f.state->reconcile_gateway_settlement(Fixture::answer("cancelled", std::nullopt));
                        });
                    },
                    kStoredCostInvalid},
        FailureCase{"poisoned_lock",
                    [](Fixture& f) {
                        auto lease = f.grant_paying_lease(Fixture::spend_budget(10'000));
                        // Lease and handle are made before the lock is poisoned, because gate
                        // operations fail from then on.
                        auto handle = f.spent_handle(lease);
                        try {
                            // The exception leaves the callback while the lock is held, which
                            // marks the lock as poisoned. It is caught here so that the setup can
                            // go on, but the mark stays.
                            f.state->run_locked_for_testing(
                                [](database::Db&) { throw std::runtime_error("holder failed"); });
                        } catch (std::runtime_error const&) {
                        }
                        return std::function<Result<void>()>([&f, handle, lease] {
                            // This completion would succeed on a healthy state, so the failure
                            // comes from the lock alone.
                            return f.complete(handle, kReceipt, GatewayCharge{900, "USDC"}, lease);
                        });
                    },
                    kPoisonedLock}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tavro::gate
