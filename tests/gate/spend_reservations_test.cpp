// Paid gateway calls on the gate's real file: a quote reserved against the spent dispatch and the
// lease that pays it, its settlement, the one retry handle, the whole paid flow, the three commands,
// and every failure leaving leases, receipts, reservations and handles as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "gate/gate_command_fixture.hpp"
#include "gate/gateway_settlement.hpp"
#include "gate/paid_gateway_fixture.hpp"

namespace tavro::gate {
namespace {

using test_support::kPaidConversation;
using test_support::kReceipt;
using test_support::PaidGatewayTest;

// The fixture's helpers are protected. They are made public here because the failure cases further
// down work on a reference to the fixture from lambdas and free functions outside the class.
class SpendReservations : public PaidGatewayTest {
public:
    using PaidGatewayTest::fresh_handle;
    using PaidGatewayTest::grant_paying_lease;
    using PaidGatewayTest::paid_rows;
    using PaidGatewayTest::reserve;
    using PaidGatewayTest::side_sql;
    using PaidGatewayTest::spend_budget;
    using PaidGatewayTest::spent_handle;
    using PaidGatewayTest::state;

    // Only a charged quote has a reservation to settle. Any other outcome records a failure and
    // gives an empty id.
    std::string reservation_of(Result<SpendReservation> const& reserved) {
        EXPECT_TRUE(reserved && reserved->outcome == SpendOutcome::Charged);
        return reserved && reserved->reservation_id ? *reserved->reservation_id : std::string();
    }
};

TEST_F(SpendReservations, ANothingCostIsUncoveredWithoutLookingAtAnything) {
    // The unknown handle and the malformed receipt would each be refused at a cost above zero.
    // Success here shows that a zero cost is answered before either is checked.
    auto const reserved = reserve("no-such-handle", 0, "not a uuid");
    ASSERT_TRUE(reserved) << reserved.error().message;
    EXPECT_EQ(*reserved, SpendReservation::uncovered());
    // The JSON leaves reservationId out altogether when nothing was reserved.
    EXPECT_EQ(to_ordered_json(*reserved).dump(), R"({"outcome":"uncovered"})");
    EXPECT_FALSE(std::filesystem::exists(db_path())) << "the store was not even opened";
}

TEST_F(SpendReservations, AChargedQuoteAddsToTheLeaseAndStoresTheReceiptAndReservation) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    // The braces and capitals are another spelling of kReceipt. The lookups below find the row by
    // the plain spelling, so the id is normalized before it is stored.
    auto const reserved = reserve(handle, 1'000, "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}");
    auto const reservation = reservation_of(reserved);
    EXPECT_EQ(to_ordered_json(*reserved).dump(), R"({"outcome":"charged","reservationId":")" + reservation + "\"}");
    EXPECT_EQ(spend_used(lease), 1'000u);
    // Charging the lease does not finish the receipt. It stays pending until the paid call
    // completes or is cancelled, and locally_accounted is what marks that a lease already carries
    // the cost.
    EXPECT_EQ(receipt_column("state"), "pending");
    EXPECT_EQ(receipt_column("locally_accounted"), "1");
    EXPECT_EQ(receipt_column("lease_id"), lease);
    EXPECT_EQ(receipt_column("initial_handle_id"), handle);
    EXPECT_EQ(receipt_column("charged_micros"), "1000");
    EXPECT_EQ(side_text("SELECT receipt_id || ':' || lease_id || ':' || reserved_micros || ':' || asset FROM "
                        "spend_reservations WHERE id = '" +
                        reservation + "'"),
              std::string(kReceipt) + ":" + lease + ":1000:USDC");
    auto const leases = state->list_leases(kPaidConversation);
    EXPECT_EQ(leases->front().budgets.calls_used, 0u) << "the call was counted when it was authorized";
}

// One lease, one quote and the outcome expected of them. `spent` is what the lease has used before
// the quote, and `excluded` adds a second lease that forbids the tool.
struct ChoiceCase {
    std::string_view label;
    std::optional<std::uint64_t> max_spend;
    std::uint64_t spent;
    std::optional<std::string> lease_asset;
    std::uint64_t cost;
    std::string_view quote_asset;
    bool excluded;
    SpendOutcome outcome;
};

class SpendChoice : public SpendReservations, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(SpendChoice, PicksTheOutcomeAndChargesOnlyWhenALeasePays) {
    auto const& c = GetParam();
    LeaseBudgets budgets;
    budgets.max_spend_micros = c.max_spend;
    budgets.spend_used_micros = c.spent;
    budgets.asset = c.lease_asset;
    auto const lease = grant_paying_lease(budgets);
    if (c.excluded) {
        LeasePredicates predicates;
        predicates.exclusions.push_back(Exclusion{.tool_name = std::string(test_support::kPaidTool)});
        // The exclusion is put in a lease of its own, so the case shows that it blocks payment by
        // another lease which covers the tool and has budget left.
        ASSERT_TRUE(state->grant_lease(kPaidConversation, "no translating", 3600, predicates, LeaseBudgets{}));
    }
    // The handle is minted without a lease id, so the reservation has to find a paying lease among
    // those of the conversation.
    auto const reserved = reserve(spent_handle(), c.cost, kReceipt, c.quote_asset);
    ASSERT_TRUE(reserved) << reserved.error().message;
    EXPECT_EQ(reserved->outcome, c.outcome);
    bool const charged = c.outcome == SpendOutcome::Charged;
    EXPECT_EQ(spend_used(lease), charged ? c.spent + c.cost : c.spent);
    // The receipt is stored for every outcome in this table. An escalated quote differs from a
    // charged one in that it names no lease, counts as not accounted and has no reservation.
    EXPECT_EQ(receipt_column("locally_accounted"), charged ? "1" : "0");
    EXPECT_EQ(receipt_column("lease_id"), charged ? lease : "<null>");
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM spend_reservations"), charged ? 1 : 0);
}

// The limit is inclusive: 999,999 spent plus 1 makes exactly 1,000,000 and fits, while plus 2
// makes 1,000,001 and escalates. A lease without a spend maximum does not mean unlimited spending,
// since it escalates too. A lease without an asset pays any asset, and one with an asset compares
// it without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpendChoice,
    testing::Values(
        ChoiceCase{"last_micro_fits", 1'000'000, 999'999, "USDC", 1, "USDC", false, SpendOutcome::Charged},
        ChoiceCase{"one_micro_too_many", 1'000'000, 999'999, "USDC", 2, "USDC", false, SpendOutcome::Escalate},
        ChoiceCase{"asset_case_ignored", 1'000, 0, "USDC", 5, "usdc", false, SpendOutcome::Charged},
        ChoiceCase{"lease_without_asset_pays_any", 1'000, 0, std::nullopt, 5, "EURC", false, SpendOutcome::Charged},
        ChoiceCase{"other_asset", 1'000, 0, "USDC", 5, "EURC", false, SpendOutcome::Escalate},
        ChoiceCase{"no_spend_budget", std::nullopt, 0, std::nullopt, 5, "USDC", false, SpendOutcome::Escalate},
        ChoiceCase{"excluded_by_another_lease", 1'000, 0, "USDC", 5, "USDC", true, SpendOutcome::Escalate}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(SpendReservations, NoLiveLeaseLeavesTheQuoteUncoveredAndPending) {
    // With no lease in the conversation the answer is uncovered, not the escalation given when a
    // lease exists but cannot pay. The quote is still recorded with its cost, so it can be renewed
    // or recognized later.
    auto const handle = spent_handle();
    auto const reserved = reserve(handle, 1'000);
    ASSERT_TRUE(reserved);
    EXPECT_EQ(*reserved, SpendReservation::uncovered());
    EXPECT_EQ(receipt_column("state"), "pending");
    EXPECT_EQ(receipt_column("charged_micros"), "1000");
}

// A `settled` of nullopt stands for a payment that failed. `charged` is text because
// receipt_column reads each column as text.
struct SettleCase {
    std::string_view label;
    std::uint64_t spent_before;  // lease spend before the reservation of 1,000
    std::optional<std::uint64_t> settled;
    std::uint64_t spend_after;
    std::string_view state;
    std::string_view charged;
};

class SpendSettle : public SpendReservations, public testing::WithParamInterface<SettleCase> {};

TEST_P(SpendSettle, CorrectsTheLeaseByTheDifferenceAndRecordsOrCancelsTheReceipt) {
    auto const& c = GetParam();
    LeaseBudgets budgets = spend_budget(1'000'000);
    budgets.spend_used_micros = c.spent_before;
    auto const lease = grant_paying_lease(budgets);
    auto const reservation = reservation_of(reserve(spent_handle(lease), 1'000));
    // Lowers the lease's spend to 400 behind the gate's back, so that giving back the reserved
    // 1,000 would go below zero. The spend has to stop at 0 and not wrap around as an unsigned
    // number.
    if (c.label == "refund_larger_than_spend") {
        side_sql("UPDATE capability_leases SET lease_json = json_set(lease_json, '$.budgets.spendUsedMicros', 400)");
    }
    ASSERT_TRUE(state->settle_lease_spend(reservation, c.settled));
    // The reservation has already added 1,000, so settlement applies only the difference. From 0,
    // settling 700 takes 300 back and leaves 700, and settling 1,200 adds 200. From 50, a failed
    // payment takes the whole 1,000 back and leaves 50.
    EXPECT_EQ(spend_used(lease), c.spend_after);
    EXPECT_EQ(receipt_column("state"), c.state);
    EXPECT_EQ(receipt_column("charged_micros"), c.charged);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM spend_reservations"), 0);

    // Settlement deletes the reservation. A repeated call, even with another amount, therefore
    // succeeds and changes nothing, so a caller may settle twice without correcting the lease
    // twice.
    auto const after = paid_rows();
    ASSERT_TRUE(state->settle_lease_spend(reservation, 5)) << "a settled reservation is gone";
    EXPECT_EQ(paid_rows(), after);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpendSettle,
                         testing::Values(SettleCase{"less_than_reserved", 0, 700, 700, "pending", "700"},
                                         SettleCase{"as_reserved", 50, 1'000, 1'050, "pending", "1000"},
                                         SettleCase{"more_than_reserved", 0, 1'200, 1'200, "pending", "1200"},
                                         SettleCase{"payment_failed", 50, std::nullopt, 50, "cancelled", "0"},
                                         SettleCase{"refund_larger_than_spend", 0, std::nullopt, 0, "cancelled", "0"}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(SpendReservations, AReservationAnHourOldIsDroppedAndItsSettlementDoesNothing) {
    auto const lease = grant_paying_lease(spend_budget(1'000'000));
    auto const old = reservation_of(reserve(spent_handle(lease), 1'000));
    // Moves the reservation's creation back by 3,600 seconds, which is already old enough for it
    // to be dropped.
    side_sql("UPDATE spend_reservations SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-3600 seconds')");
    // Making a new reservation is what clears out the old one, as the count of 1 shows. It needs
    // its own receipt id, because a known receipt is refused.
    auto const fresh = reservation_of(reserve(spent_handle(lease), 1'000, "11111111-1111-4111-8111-111111111111"));
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM spend_reservations"), 1);
    auto const before = paid_rows();
    // For a live reservation nullopt would refund the lease and cancel the receipt. Once the
    // reservation is dropped the call still succeeds, but it touches neither.
    ASSERT_TRUE(state->settle_lease_spend(old, std::nullopt));
    EXPECT_EQ(paid_rows(), before);
    EXPECT_FALSE(fresh.empty());
}

TEST_F(SpendReservations, TheRetryHandleKeepsTheSpentHandlesExpiryAndBindingAndIsTheOnlyOne) {
    auto const lease = grant_paying_lease(spend_budget(10'000));
    auto const handle = spent_handle(lease);
    ASSERT_EQ(reserve(handle, 1'000)->outcome, SpendOutcome::Charged);
    // Read before the renewal, because renewing deletes the spent handle's row.
    auto const spent = side_text(
        "SELECT expires_at || '|' || binding || '|' || lease_id FROM dispatch_handles WHERE id = '" + handle + "'");
    // The receipt is given in capitals and without hyphens, so renewal has to normalize the id
    // just as the reservation does.
    auto const retry = state->renew_gateway_dispatch_handle(handle, "7C9E6679742540DE944BE07FC1F90AE7");
    ASSERT_TRUE(retry) << retry.error().message;
    // Keeping the old expiry means a retry gains no extra time, and keeping the binding ties it to
    // the same arguments.
    EXPECT_EQ(side_text("SELECT expires_at || '|' || binding || '|' || lease_id FROM dispatch_handles WHERE id = '" +
                        *retry + "'"),
              spent);
    // The new handle is good for one dispatch, and the receipt records its id.
    EXPECT_EQ(side_count("SELECT uses_remaining FROM dispatch_handles WHERE id = '" + *retry + "'"), 1);
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM dispatch_handles WHERE id = '" + handle + "'"), 0);
    EXPECT_EQ(receipt_column("retry_minted"), "1");
    EXPECT_EQ(receipt_column("retry_handle_id"), *retry);
}

// authorize -> dispatch -> reserve ("charged") -> renew -> retry -> completion with 900.
TEST_F(SpendReservations, APaidCallIsAccountedAtTheSettledChargeAndTheLeaseChargedOnce) {
    // The budget of 10,000 covers the quote of 1,000, so the authorized lease can also pay.
    auto const lease = grant_paying_lease(spend_budget(10'000));
    nlohmann::json const args{{"text", "hello"}};
    auto const decision = state->authorize(ToolRoute::Gateway, test_support::kPaidPublisher, test_support::kPaidTool,
                                           kPaidConversation, OperationContext{}, args);
    ASSERT_TRUE(decision) << decision.error().message;
    ASSERT_EQ(decision->decision, DecisionKind::Allow);
    ASSERT_TRUE(decision->handle);
    // The binding is derived from the arguments and not chosen by the test, so the dispatch must
    // present the same arguments that were authorized.
    auto const binding = binding_for_publisher_args(args);
    auto const first =
        state->consume_dispatch_handle(*decision->handle, ToolRoute::Gateway, test_support::kPaidPublisher,
                                       test_support::kPaidTool, binding, kPaidConversation);
    ASSERT_TRUE(first) << first.error().message;
    // The consumed dispatch reports the lease that authorized it, and the completion below is
    // handed the dispatch of the retry.
    ASSERT_EQ(first->lease_id, std::optional<std::string>(lease));

    auto const reserved =
        state->reserve_lease_spend(*decision->handle, test_support::kPaidPublisher, test_support::kPaidTool,
                                   kPaidConversation, OperationContext{}, kReceipt, "USDC", 1'000);
    auto const reservation = reservation_of(reserved);
    auto const retry = state->renew_gateway_dispatch_handle(*decision->handle, kReceipt);
    ASSERT_TRUE(retry) << retry.error().message;
    // The payment the retry carries is not part of the binding.
    nlohmann::json paid_args = args;
    // Adding the payment must leave the binding as it was, or the retry handle, which inherited
    // the first handle's binding, would not be accepted.
    paid_args["_x402_payment"] = "signed";
    auto const redeemed = state->consume_dispatch_handle(*retry, ToolRoute::Gateway, test_support::kPaidPublisher,
                                                         test_support::kPaidTool, binding_for_publisher_args(paid_args),
                                                         kPaidConversation);
    ASSERT_TRUE(redeemed) << redeemed.error().message;

    // As the bridge does after the retry's 2xx reply.
    auto const done =
        state->complete_gateway_dispatch_for_profile("p1", *retry, kReceipt, GatewayCharge{900, "USDC"}, *redeemed);
    // The completion comes before the settlement and reports 900, although 1,000 was reserved. It
    // records the charge on the receipt but must not charge the lease again.
    ASSERT_TRUE(done) << done.error().message;
    // Settling at the reserved 1,000 makes the difference zero, so the lease stays at 1,000. The
    // receipt is already accounted, and its 900 is not overwritten by this amount.
    ASSERT_TRUE(state->settle_lease_spend(reservation, 1'000));

    EXPECT_EQ(receipt_column("state"), "accounted");
    EXPECT_EQ(receipt_column("charged_micros"), "900");
    auto const leases = state->list_leases(kPaidConversation);
    ASSERT_TRUE(leases);
    EXPECT_EQ(leases->front().budgets.spend_used_micros, 1'000u) << "charged by the reservation only";
    // The authorization counted the call. Neither the retry nor its completion counts it a second
    // time.
    EXPECT_EQ(leases->front().budgets.calls_used, 1u);
    // Renewal removed the first handle, and by now the retry's handle is gone as well.
    EXPECT_EQ(side_count("SELECT COUNT(*) FROM dispatch_handles"), 0);
    // Nothing is pending any more, so the conversation's next gateway call is decided as usual.
    auto const next = state->authorize(ToolRoute::Gateway, test_support::kPaidPublisher, test_support::kPaidTool,
                                       kPaidConversation, OperationContext{}, args);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->decision, DecisionKind::Allow);
}

// ---- Failures: each leaves every row as it was ----

using Operation = std::function<Result<void>()>;

// Drops the value and keeps the error, so that operations with different result types fit the one
// Operation signature.
template <class T>
Result<void> spend_discard(Result<T> result) {
    if (!result) return fail(std::move(result).error());
    return {};
}

// `arrange` prepares the rows and returns the call that should fail without running it, so the
// test can take its snapshot in between.
struct SpendFailure {
    std::string_view label;
    std::function<Operation(SpendReservations&)> arrange;
    std::string_view message;
};

class SpendFailures : public SpendReservations, public testing::WithParamInterface<SpendFailure> {};

TEST_P(SpendFailures, FailAndChangeNothing) {
    auto const& c = GetParam();
    // The order matters. Arranging writes leases, handles and receipts, so the snapshot has to
    // come after it and before the operation, or those writes would look like changes made by the
    // failure.
    auto operation = c.arrange(*this);
    auto const before = paid_rows();
    auto const failed = operation();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    // An error alone is not enough: a receipt or reservation left behind by the failed call would
    // show in this comparison.
    EXPECT_EQ(paid_rows(), before);
}

using F = SpendReservations;

Operation reserve_op(F& f, std::string handle, std::uint64_t cost, std::string receipt = std::string(kReceipt),
                     std::string conversation = std::string(kPaidConversation),
                     std::string tool = std::string(test_support::kPaidTool)) {
    // The strings are captured by value because the lambda runs after this helper has returned.
    // The fixture is captured by reference, as it outlives the operation.
    return [&f, handle, cost, receipt, conversation, tool] {
        return spend_discard(f.reserve(handle, cost, receipt, "USDC", conversation, tool));
    };
}
Operation renew_op(F& f, std::string handle, std::string receipt = std::string(kReceipt)) {
    return [&f, handle, receipt] { return spend_discard(f.state->renew_gateway_dispatch_handle(handle, receipt)); };
}
// A spent handle whose quote was reserved (charged against a fresh lease).
std::string reserved_handle(F& f) {
    auto lease = f.grant_paying_lease(F::spend_budget(10'000));
    auto handle = f.spent_handle(lease);
    // The cost of 1,000 fits the fresh lease's 10,000, so the receipt is pending and tied to this
    // handle, which is what a renewal needs.
    EXPECT_EQ(f.reserve(handle, 1'000)->outcome, SpendOutcome::Charged);
    return handle;
}
void expire(F& f, std::string const& handle) {
    // Moves the expiry one second into the past and leaves the row in place, so an expired handle
    // is tested and not a missing one.
    f.side_sql(
        "UPDATE dispatch_handles SET expires_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 seconds') WHERE id "
        "= '" +
        handle + "'");
}

// Each case breaks one condition and leaves the others met, so its message can be put down to that
// condition. Several causes share a message: an unused, expired or foreign handle and a wrong tool
// all give kQuoteNotBound, and every refused renewal but the one for a poisoned lock would read
// kRetryRefused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpendFailures,
    testing::Values(
        SpendFailure{"receipt_not_a_uuid", [](F& f) { return reserve_op(f, f.spent_handle(), 5, "receipt-1"); },
                     kQuoteWithoutReceipt},
        SpendFailure{"handle_never_used", [](F& f) { return reserve_op(f, f.fresh_handle(), 5); }, kQuoteNotBound},
        SpendFailure{"handle_expired",
                     [](F& f) {
                         // The handle is spent while it is still live and expires afterwards, so
                         // the refusal comes from the reservation's own look at the expiry.
                         auto handle = f.spent_handle();
                         expire(f, handle);
                         return reserve_op(f, handle, 5);
                     },
                     kQuoteNotBound},
        SpendFailure{"handle_of_another_conversation",
                     [](F& f) { return reserve_op(f, f.spent_handle(std::nullopt, "c2"), 5); }, kQuoteNotBound},
        SpendFailure{"handle_of_another_tool",
                     [](F& f) { return reserve_op(f, f.spent_handle(), 5, std::string(kReceipt), "c1", "summarize"); },
                     kQuoteNotBound},
        SpendFailure{"receipt_known_in_another_spelling",
                     [](F& f) {
                         auto handle = f.spent_handle();
                         // No lease exists, so the first quote is uncovered, yet its receipt is
                         // stored. The second call repeats the id in capitals with a urn prefix
                         // and must be recognized as the same receipt.
                         EXPECT_EQ(f.reserve(handle, 5)->outcome, SpendOutcome::Uncovered);
                         return reserve_op(f, handle, 5, "urn:uuid:7C9E6679-7425-40DE-944B-E07FC1F90AE7");
                     },
                     kQuoteAlreadyReserved},
        SpendFailure{"charged_cost_out_of_range",
                     [](F& f) {
                         // All bits set is the largest 64-bit budget, and the lease names no
                         // asset, so neither can cause the refusal. What remains is the range
                         // check on a cost one above kMaxStoredMicros. The next case makes the
                         // same check where no lease pays.
                         auto lease = f.grant_paying_lease(F::spend_budget(~std::uint64_t{0}, std::nullopt));
                         return reserve_op(f, f.spent_handle(lease), kMaxStoredMicros + 1);
                     },
                     kQuotedCostOutOfRange},
        SpendFailure{"uncovered_cost_out_of_range",
                     [](F& f) { return reserve_op(f, f.spent_handle(), kMaxStoredMicros + 1); }, kQuotedCostOutOfRange},
        SpendFailure{"settled_out_of_range",
                     [](F& f) {
                         auto lease = f.grant_paying_lease(F::spend_budget(10'000));
                         // The reservation is made while arranging, so only the settlement with
                         // the too large amount runs after the snapshot.
                         auto reservation = *f.reserve(f.spent_handle(lease), 1'000)->reservation_id;
                         return Operation([&f, reservation] {
                             return f.state->settle_lease_spend(reservation, kMaxStoredMicros + 1);
                         });
                     },
                     kSettledCostOutOfRange},
        SpendFailure{"renew_receipt_not_a_uuid", [](F& f) { return renew_op(f, reserved_handle(f), "receipt-1"); },
                     kRetryRefused},
        SpendFailure{"renew_unknown_handle",
                     [](F& f) {
                         // The receipt exists and is pending, so the unknown handle is the only
                         // thing wrong.
                         reserved_handle(f);
                         return renew_op(f, "no-such-handle");
                     },
                     kRetryRefused},
        SpendFailure{"renew_unknown_receipt", [](F& f) { return renew_op(f, f.spent_handle()); }, kRetryRefused},
        SpendFailure{"renew_twice",
                     [](F& f) {
                         auto handle = reserved_handle(f);
                         // The first renewal belongs to the arrangement, so its retry handle is
                         // already in the snapshot and the second call must not add another.
                         EXPECT_TRUE(f.state->renew_gateway_dispatch_handle(handle, kReceipt));
                         return renew_op(f, handle);
                     },
                     kRetryRefused},
        SpendFailure{"renew_after_expiry",
                     [](F& f) {
                         auto handle = reserved_handle(f);
                         expire(f, handle);
                         return renew_op(f, handle);
                     },
                     kRetryRefused},
        SpendFailure{"renew_with_another_spent_handle",
                     [](F& f) {
                         reserved_handle(f);
                         // This handle is spent too, but the receipt was reserved with a different
                         // one, and renewal demands the handle the receipt names.
                         return renew_op(f, f.spent_handle());
                     },
                     kRetryRefused},
        SpendFailure{"renew_unused_handle",
                     [](F& f) {
                         auto handle = reserved_handle(f);
                         // Gives the handle a use again. Renewal replaces an exhausted handle, so
                         // one that could still be dispatched is refused.
                         f.side_sql("UPDATE dispatch_handles SET uses_remaining = 1");
                         return renew_op(f, handle);
                     },
                     kRetryRefused},
        SpendFailure{"renew_cancelled_receipt",
                     [](F& f) {
                         auto handle = f.spent_handle();
                         EXPECT_EQ(f.reserve(handle, 5)->outcome, SpendOutcome::Uncovered);
                         // An uncovered quote has no reservation whose settlement could cancel the
                         // receipt, so the state is set directly.
                         f.side_sql("UPDATE gateway_settlement_receipts SET state = 'cancelled'");
                         return renew_op(f, handle);
                     },
                     kRetryRefused},
        SpendFailure{"poisoned_lock",
                     [](F& f) {
                         // The handle must be made before the lock is poisoned, because gate calls
                         // that take the lock fail afterwards. The exception is caught here, and
                         // the snapshots still work since they read with side SQL.
                         auto handle = f.spent_handle();
                         try {
                             f.state->run_locked_for_testing(
                                 [](database::Db&) { throw std::runtime_error("holder failed"); });
                         } catch (std::runtime_error const&) {
                         }
                         return reserve_op(f, handle, 5);
                     },
                     kPoisonedLock}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- The three commands, as the page calls them ----

class SpendCommands : public test_support::GateCommands {};

TEST_F(SpendCommands, ReserveRenewAndSettleAnswerThePage) {
    auto const handle =
        state->mint_handle("c1", ToolRoute::Gateway, "pub", "translate", std::string_view("bind"), std::nullopt);
    // Checks both that minting succeeded and that it produced a handle, since the handle is
    // dereferenced twice below.
    ASSERT_TRUE(handle && *handle);
    ASSERT_TRUE(state->consume_dispatch_handle(**handle, ToolRoute::Gateway, "pub", "translate", "bind", "c1"));
    nlohmann::json const quote{{"exhaustedHandleId", **handle},
                               {"publisherSlug", "pub"},
                               {"toolName", "translate"},
                               {"conversationId", "c1"},
                               {"context", {{"target", "t"}}},
                               {"receiptId", std::string(kReceipt)},
                               {"asset", "USDC"},
                               {"costMicros", 900}};
    // The conversation has no lease, so the quote is uncovered and the page gets no reservation id
    // to settle.
    EXPECT_EQ(resolved("reserve_lease_spend", quote), nlohmann::json({{"outcome", "uncovered"}}));
    // Sending the identical quote again is rejected, which shows that an uncovered quote also uses
    // up its receipt id.
    EXPECT_EQ(rejected("reserve_lease_spend", quote), kQuoteAlreadyReserved);

    // A quote that no lease paid can still be renewed. The answer is the bare handle id as a
    // string, and a second renewal is refused.
    auto const retry = resolved("renew_gateway_dispatch_handle",
                                {{"exhaustedHandleId", **handle}, {"receiptId", std::string(kReceipt)}});
    ASSERT_TRUE(retry.is_string());
    EXPECT_EQ(rejected("renew_gateway_dispatch_handle",
                       {{"exhaustedHandleId", **handle}, {"receiptId", std::string(kReceipt)}}),
              kRetryRefused);
    // An unknown reservation is answered with null and not with an error. settledMicros may be
    // left out, and both forms are accepted.
    EXPECT_EQ(resolved("settle_lease_spend", {{"reservationId", "none"}}), nullptr);
    EXPECT_EQ(resolved("settle_lease_spend", {{"reservationId", "none"}, {"settledMicros", 5}}), nullptr);
}

}  // namespace
}  // namespace tavro::gate
