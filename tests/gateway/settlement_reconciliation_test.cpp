// One reconciliation pass, called directly, against the vendor stand-in's settlement lookups: the
// gate's real file, a real chat.db for the profile list, the credential store and its refresh.
#include "gateway/settlement_reconciliation.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "core/timeout.hpp"
#include "database/connection.hpp"
#include "gate/tool_authorization.hpp"
#include "gateway/gateway_http.hpp"
#include "profiles/profiles.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/manual_timers_wait.hpp"
#include "support/must.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::gateway_http {
namespace {

using support::Reply;
using support::SettlementRoutes;
using support::VendorStandIn;
using test::must;

constexpr char kProfile[] = "0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d";
constexpr char kOtherProfile[] = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";

// Pads n to the twelve digits of the last UUID group, so 10 ends in 000000000010. Ids of equal
// length cannot be prefixes of one another, so a log search for one does not match a second.
std::string receipt_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
std::string lookup_path(std::string_view id) { return std::string(SettlementRoutes::kPrefix) + std::string(id); }

class SettlementReconciliation : public testing::Test {
protected:
    SettlementReconciliation() {
        // These tokens must match the ones given to sign_in() below; otherwise the lookup's own
        // check answers 401, which the refresh test brings about on purpose.
        vendor->set_session({.access_token = "a0", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(std::string(kProfile), "a0", "r0");
        auto& states = app.credentials().states();
        // The pass is given only app.handle(), so the gateway state, the gate and the pool have to
        // be registered before it runs. The fixture keeps its own shared pointers to them for
        // setting up and checking.
        gateway = must(GatewayHttpState::create(app.runtime().executor()));
        must(states.put(gateway));
        gate = gate::ToolAuthorizationState::for_data_dir(app.credentials().paths().data_dir());
        must(states.put(gate));
        pool = database::test::open_chat_db(app.credentials().paths().data_dir());
        must(states.put(pool));
    }
    ~SettlementReconciliation() override {
        // The limit is set through a free function and not on a fixture member, so it would
        // outlast the test. Clearing it here works even when an assertion ended the test early.
        set_settlement_lookup_time_limit_for_testing(std::nullopt);
        // Stops the tasks while the gateway state, gate and pool members still exist; members are
        // destroyed only after this body.
        app.runtime().stop();
    }

    // A profile of the device; answers its id.
    std::string add_profile(std::string user) {
        return must(pool->with_connection([&](database::Db& db) {
                   return profiles::create_profile(db,
                                                   profiles::CreateProfileInput{.account_user_id = std::move(user),
                                                                                .email = "someone@example.com",
                                                                                .display_name = "Someone",
                                                                                .org_id = "org",
                                                                                .org_name = "Workspace",
                                                                                .avatar_url = std::nullopt,
                                                                                .state = std::nullopt},
                                                   1'000);
               }))
            .id;
    }

    // A pending receipt of `owner` (none: ownerless), `age_secs` old, so the pass's order is fixed.
    // With a lease, the receipt is reserved against it as charged (1,000).
    std::string pending(int n, std::optional<std::string_view> owner = kProfile, int age_secs = 0,
                        std::optional<std::string> lease = std::nullopt) {
        auto const id = receipt_id(n);
        // The view points into the lease parameter, which lives until this function returns, so it
        // stays valid through mint_handle().
        auto lease_view = lease ? std::optional<std::string_view>(*lease) : std::nullopt;
        // The handle is minted, then consumed, and only then used to reserve the spend that
        // records the receipt under this id. The publisher, tool and "c1" values are repeated so
        // that each step concerns the same call.
        auto handle = must(gate->mint_handle("c1", gate::ToolRoute::Gateway, "pub", "translate",
                                             std::string_view("bind"), lease_view));
        must(gate->consume_dispatch_handle(*handle, gate::ToolRoute::Gateway, "pub", "translate", "bind", "c1"));
        auto reserved =
            must(gate->reserve_lease_spend(*handle, "pub", "translate", "c1", std::nullopt, id, "USDC", 1'000));
        // Without a lease the spend is Uncovered, yet the receipt is still recorded; the tests
        // that pass no lease rely on that.
        EXPECT_EQ(reserved.outcome, lease ? gate::SpendOutcome::Charged : gate::SpendOutcome::Uncovered);
        // Ownership is stamped in a step of its own, so leaving it out keeps profile_id null, as
        // the orphan test needs.
        if (owner) must(gate->assign_gateway_settlement_profile(id, *owner));
        // Backdates the row in the file: an age of 90 puts created_at 90 seconds before now. A
        // larger age means an earlier turn in the pass, and 86,400 reaches the one-day limit.
        gate_sql(
            fmt::format("UPDATE gateway_settlement_receipts SET created_at = strftime('%Y-%m-%dT%H:%M:%fZ', "
                        "'now', '-{} seconds') WHERE receipt_id = '{}'",
                        age_secs, id));
        return id;
    }
    // The rule names the publisher that pending() uses, and the budget of 100,000 leaves room for
    // its 1,000, so the reservation comes back as Charged.
    std::string paying_lease() {
        gate::LeasePredicates predicates;
        predicates.publisher_ops.push_back(gate::PublisherRule{.publisher_slug = "pub"});
        gate::LeaseBudgets budgets;
        budgets.max_spend_micros = 100'000;
        return must(gate->grant_lease("c1", "paid", 3600, predicates, budgets)).id;
    }

    // Uses its own connection to the gate's file, so the change does not go through the gate's
    // methods.
    void gate_sql(std::string const& sql) {
        auto db = must(database::Db::open(gate->db_path()));
        must(db.execute_batch(sql));
    }
    // Reads through a new connection, so it sees what was committed to the file, not what the gate
    // object may hold in memory.
    std::string state_of(std::string const& id) {
        auto db = must(database::Db::open(gate->db_path()));
        return must(
            db.query_one<std::string>("SELECT state FROM gateway_settlement_receipts WHERE receipt_id = ?1", id));
    }
    // A column name cannot be bound as a parameter, so it is formatted into the SQL and has to be
    // a literal from the test. The cast lets one helper read numbers and text, 1500 as "1500", and
    // a NULL comes back as "<null>", distinct from an empty string.
    std::string column_of(std::string const& id, std::string_view column) {
        auto db = must(database::Db::open(gate->db_path()));
        return must(db.query_one<std::optional<std::string>>(
                        fmt::format("SELECT CAST({} AS TEXT) FROM gateway_settlement_receipts WHERE receipt_id = ?1",
                                    column),
                        id))
            .value_or("<null>");
    }
    std::size_t lookups(std::string const& id) const { return vendor->count("GET", lookup_path(id)); }

    void pass() { app.run(reconcile_pending_gateway_settlements(app.handle())); }

    // Declared before the app so that it is destroyed after it: the server outlives the client
    // that calls it.
    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    std::shared_ptr<GatewayHttpState> gateway;
    std::shared_ptr<gate::ToolAuthorizationState> gate;
    std::shared_ptr<database::DbPool> pool;
};

TEST_F(SettlementReconciliation, EachReplyKindIsAppliedOrLoggedAndTheRestOfThePassGoesOn) {
    // The held reply would keep its lookup waiting, so this limit is what ends it; 300 ms keeps
    // the test short.
    set_settlement_lookup_time_limit_for_testing(std::chrono::milliseconds(300));
    // Ages fall from 90 to 10 seconds, so the held lookup goes first, and the later results show
    // that the failures before them did not end the pass.
    auto const slow = pending(1, kProfile, 90);
    // No reply is set for this id below, and that is what produces the 404.
    auto const missing = pending(2, kProfile, 80);
    auto const no_asset = pending(3, kProfile, 70);
    auto const no_data = pending(4, kProfile, 60);
    auto const twice = pending(5, kProfile, 55);
    auto const unknown = pending(6, kProfile, 50);
    auto const waiting = pending(7, kProfile, 40);
    auto const expired = pending(8, kProfile, 30);
    auto const paid = pending(9, kProfile, 20);
    auto const refunded = pending(10, kProfile, 10);
    auto& routes = vendor->settlements();
    routes.set(slow, Reply::hold());
    routes.set(no_asset,
               SettlementRoutes::raw(nlohmann::json{{"data", {{"receipt_id", no_asset}, {"status", "paid"}}}}.dump()));
    routes.set(no_data, SettlementRoutes::raw(R"({"receipt":{}})"));
    // Written as raw text because a JSON object built in code cannot hold the same key twice.
    routes.set(twice, SettlementRoutes::raw(R"({"data":{},"data":{}})"));
    routes.set(unknown, SettlementRoutes::receipt(unknown, "settled", 5));
    routes.set(waiting, SettlementRoutes::receipt(waiting, "pending", std::nullopt));
    routes.set(expired, SettlementRoutes::receipt(expired, "expired", std::nullopt));
    // The additional meta object must not keep the reply from being applied.
    routes.set(paid, SettlementRoutes::receipt(paid, "paid", 1'500, "USDC", {{"meta", {{"source", "wallet"}}}}));
    routes.set(refunded, SettlementRoutes::receipt(refunded, "refunded", 200));

    test::LogCapture logs;
    pass();

    // Asks for exactly one matching line. The reasons are matched as the start of the message, so
    // the transport's own wording after "Request failed: " is left open.
    auto const remains = [&](std::string const& id, std::string const& why) {
        EXPECT_EQ(logs.lines_containing("[gateway-http] Settlement receipt " + id + " remains pending: " + why).size(),
                  1u)
            << id << " " << why;
        EXPECT_EQ(state_of(id), "pending");
    };
    remains(slow, "Request failed: ");
    remains(missing, "Settlement receipt lookup returned HTTP 404 Not Found.");
    remains(no_asset, "Invalid settlement receipt response: missing field `asset`");
    remains(no_data, "Invalid settlement receipt response: missing field `data`");
    remains(twice, "Invalid settlement receipt response: duplicate field `data`");
    // An unknown status is logged at error level with a message of its own, but the receipt stays
    // pending like the failed ones.
    EXPECT_EQ(logs.lines_containing("ERROR [gateway-http] Failed to reconcile settlement receipt " + unknown +
                                    ": Vorn returned an unknown settlement status.")
                  .size(),
              1u);
    EXPECT_EQ(state_of(unknown), "pending");
    EXPECT_EQ(state_of(waiting), "pending");
    EXPECT_EQ(state_of(expired), "cancelled");
    EXPECT_EQ(state_of(paid), "accounted");
    // The amount is taken from the reply: pending() reserved 1,000 and the vendor reports 1,500.
    // The refund below is accounted the same way, with 200.
    EXPECT_EQ(column_of(paid, "charged_micros"), "1500");
    EXPECT_EQ(state_of(refunded), "accounted");
    EXPECT_EQ(column_of(refunded, "charged_micros"), "200");
    // One request each, failures included: none of these outcomes is retried within the pass.
    for (auto const& id : {slow, missing, no_asset, no_data, twice, unknown, waiting, expired, paid, refunded}) {
        EXPECT_EQ(lookups(id), 1u) << id;
    }
    auto const sent = vendor->requests("GET", lookup_path(paid));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), std::optional<std::string>("Bearer a0"));

    // What is still pending is asked again in the next pass; what was settled is not.
    routes.set(slow, SettlementRoutes::receipt(slow, "cancelled", std::nullopt));
    pass();
    EXPECT_EQ(state_of(slow), "cancelled");
    EXPECT_EQ(lookups(waiting), 2u);
    EXPECT_EQ(lookups(paid), 1u);
}

// The older receipt is sent with a0, gets 401, is refreshed and succeeds on the repeat: two
// lookups, one refresh. The other meets a scripted 401, a refresh and the second scripted 401: two
// more lookups, one more refresh, still pending.
TEST_F(SettlementReconciliation, A401IsRefreshedExactlyOnceAndASecond401Fails) {
    auto const first = pending(1, kProfile, 20);
    auto const second = pending(2, kProfile, 10);
    vendor->settlements().set(first, SettlementRoutes::receipt(first, "paid", 900));
    // This reply waits behind the two scripted refusals. A third attempt would have settled the
    // receipt, so its pending state shows that the retry happens once.
    vendor->settlements().set(second, SettlementRoutes::receipt(second, "paid", 900));
    // The vendor rotated the access token: the stored one gets 401 from the lookup's own check.
    vendor->set_session({.access_token = "a1", .refresh_token = "r0", .session_id = std::nullopt});
    // After the refresh, the second receipt's lookup is refused twice whatever the token.
    vendor->script("GET", lookup_path(second), Reply::json(401, R"({"error":"unauthorized"})"));
    vendor->script("GET", lookup_path(second), Reply::json(401, R"({"error":"unauthorized"})"));

    test::LogCapture logs;
    pass();
    EXPECT_EQ(state_of(first), "accounted");
    EXPECT_EQ(lookups(first), 2u);
    EXPECT_EQ(state_of(second), "pending");
    EXPECT_EQ(lookups(second), 2u);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 2u) << "one refresh per receipt that met a 401";
    EXPECT_EQ(logs.lines_containing("Settlement receipt " + second +
                                    " remains pending: Settlement receipt lookup returned HTTP 401 Unauthorized.")
                  .size(),
              1u);
}

// Adoption needs exactly one row in the profile list. With none or two the owner cannot be told,
// so the receipt is skipped before a request is sent and stays ownerless.
TEST_F(SettlementReconciliation, AnOrphanIsAdoptedByTheOnlyProfileAndSkippedWithTwo) {
    auto const orphan = pending(1, std::nullopt);
    vendor->settlements().set(orphan, SettlementRoutes::receipt(orphan, "paid", 900));
    test::LogCapture logs;

    pass();  // no profile at all
    EXPECT_EQ(lookups(orphan), 0u);
    EXPECT_EQ(logs.lines_containing("[gateway-http] Settlement receipt " + orphan + " has no owning profile").size(),
              1u);

    auto const only = add_profile("u1");
    auto const second = add_profile("u2");
    pass();
    EXPECT_EQ(lookups(orphan), 0u);
    EXPECT_EQ(column_of(orphan, "profile_id"), "<null>");
    // The capture covers both passes so far, with one line from each.
    EXPECT_EQ(logs.lines_containing("has no owning profile").size(), 2u);

    // Leaves a single candidate, so the next pass can adopt the receipt.
    must(pool->with_connection([&](database::Db& db) -> Result<void> {
        TRY(db.execute("DELETE FROM profiles WHERE id = ?1", second));
        return {};
    }));
    // The fixture signed in kProfile, so the adopting profile needs tokens of its own before its
    // lookup can be authorised.
    app.sign_in(only, "a0", "r0");
    pass();
    EXPECT_EQ(column_of(orphan, "profile_id"), only);
    EXPECT_EQ(lookups(orphan), 1u) << "stamped and looked up in the same pass";
    EXPECT_EQ(state_of(orphan), "accounted");
}

// 86,400 seconds is 24 hours, and the clock moves on between the backdating and the pass, so the
// receipt is at the limit or just past it. Cancelling it this way keeps the reserved 1,000 as its
// charge.
TEST_F(SettlementReconciliation, AReceiptPendingForADayIsCancelledWithoutALookupAndItsLeaseRevoked) {
    auto const lease = paying_lease();
    auto const overdue = pending(1, kProfile, 86'400, lease);
    // A lookup would have brought "paid" with 900, so cancelled and 1000 below show that this
    // reply was not used.
    vendor->settlements().set(overdue, SettlementRoutes::receipt(overdue, "paid", 900));
    pass();
    EXPECT_EQ(state_of(overdue), "cancelled");
    EXPECT_EQ(column_of(overdue, "charged_micros"), "1000");
    EXPECT_EQ(lookups(overdue), 0u);
    auto const leases = must(gate->list_leases("c1"));
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_TRUE(leases[0].revoked);
}

// The reply set for the first id names the second receipt. If the pass went by the id in the body,
// the second would become accounted; if it ignored that id, the first would.
TEST_F(SettlementReconciliation, AReplyForAnotherReceiptIsNotAppliedToEither) {
    auto const asked = pending(1, kProfile, 20);
    auto const others = pending(2, kOtherProfile, 10);
    vendor->settlements().set(asked, SettlementRoutes::receipt(others, "paid", 900));
    // The other profile has no token here: its own lookup fails and it stays as it is.
    test::LogCapture logs;
    pass();
    EXPECT_EQ(state_of(asked), "pending");
    EXPECT_EQ(state_of(others), "pending");
    EXPECT_EQ(logs.lines_containing("[gateway-http] Settlement receipt " + asked +
                                    " remains pending: the lookup answered for receipt \"" + others + "\"")
                  .size(),
              1u);

    // The same id in another spelling is the receipt that was asked for.
    std::string upper = asked;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The braces make the text differ from the stored id while the UUID stays the same, so a plain
    // string comparison would refuse this reply.
    vendor->settlements().set(asked, SettlementRoutes::receipt("{" + upper + "}", "paid", 900));
    pass();
    EXPECT_EQ(state_of(asked), "accounted");
}

// The first pass comes before the first sleep, hence one lookup when the task first sleeps. At
// 29,999 ms it is still asleep, and one more millisecond wakes it for the second pass.
TEST_F(SettlementReconciliation, TheTaskPassesAtOnceThenThirtySecondsAfterEachPass) {
    auto const waiting = pending(1, kProfile);
    vendor->settlements().set(waiting, SettlementRoutes::receipt(waiting, "pending", std::nullopt));
    // A local is destroyed before the fixture's destructor runs, so the stop() there would come
    // too late for a task still sleeping on these timers; the body has to stop the run-time
    // itself.
    ManualTimers timers;
    app.runtime().spawn(run_settlement_reconciliation(app.handle(), timers), "test reconciliation");
    // The task sleeps only once its pass has ended, so waiting for the sleeper makes the count
    // below final without a real delay.
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    EXPECT_EQ(lookups(waiting), 1u);
    timers.advance(kSettlementPassInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(timers.sleeper_count(), 1u);
    EXPECT_EQ(lookups(waiting), 1u);
    timers.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(test::wait_for_sleepers(timers));
    // The second sleep began after the second pass had ended.
    EXPECT_EQ(lookups(waiting), 2u);
    EXPECT_EQ(kSettlementPassInterval.count(), 30'000);
    // The sleeping task goes with the run-time, before the timers it sleeps on.
    app.runtime().stop();
}

TEST_F(SettlementReconciliation, NothingPendingSendsNothing) {
    pass();
    // Other requests may appear in the list; only paths under the lookup prefix fail the test, and
    // an empty list passes.
    for (auto const& request : vendor->server().requests()) {
        EXPECT_FALSE(request.path.starts_with(SettlementRoutes::kPrefix)) << request.path;
    }
}

}  // namespace
}  // namespace tavro::gateway_http
