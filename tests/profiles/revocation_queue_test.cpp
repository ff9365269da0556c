#include "profiles/revocation_queue.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/logging.hpp"
#include "core/store_file.hpp"
#include "credentials/identity_audit.hpp"
#include "database/connection.hpp"
#include "support/vendor_stand_in.hpp"

namespace {

namespace asio = boost::asio;
namespace queue = tavro::revocation_queue;
using queue::AccountSessionsTarget;
using queue::ApiKeyTarget;
using queue::DeviceSessionTarget;
using queue::PendingRevocation;
using queue::RevocationLedger;
using tavro::ManualClock;
using tavro::ProfileCredentialKind;
using tavro::Result;
using tavro::support::RecordedRequest;
using tavro::support::Reply;
using tavro::support::VendorApp;
using tavro::support::VendorStandIn;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

constexpr char kGone[] = "5d6e7f80-1a2b-4c3d-8e4f-5a6b7c8d9e0f";  // removed: no profile row
constexpr char kKept[] = "6e7f8091-2b3c-4d4e-9f50-6b7c8d9e0f1a";  // its row still exists
constexpr char kSession[] = "7f8091a2-3c4d-4e5f-8061-7c8d9e0f1a2b";
// The fixed present of these tests, in seconds like created_at. The fixture's clock is set from
// it, so an entry's age is exact and does not depend on how long a test runs.
constexpr std::int64_t kNowSeconds = 1'700'000'000;

// The three builders default created_at to the fixture's present, so an entry has age zero unless
// a test says otherwise.
PendingRevocation api_key(std::string profile, std::string org, std::string key,
                          std::int64_t created_at = kNowSeconds) {
    return {std::move(profile), ApiKeyTarget{std::move(org), std::move(key)}, created_at};
}
PendingRevocation device_session(std::string profile, std::string session, std::int64_t created_at = kNowSeconds) {
    return {std::move(profile), DeviceSessionTarget{std::move(session)}, created_at};
}
PendingRevocation account_sessions(std::string profile, std::int64_t created_at = kNowSeconds) {
    return {std::move(profile), AccountSessionsTarget{}, created_at};
}

// Two profiles are signed in, and they differ in one respect: kKept has a row in the database and
// kGone has none. That difference decides whether a drain may delete a profile's credentials once
// its entries are gone.
class RevocationQueueTest : public testing::Test {
protected:
    void SetUp() override {
        // The vendor's session carries the same tokens that both profiles store below, so requests
        // succeed unless a test scripts another reply or removes a token.
        vendor->set_session(
            {.access_token = "live-access", .refresh_token = "live-refresh", .session_id = std::nullopt});
        for (auto const* profile : {kGone, kKept})
            app.sign_in(std::string(profile), "live-access", "live-refresh");
        tavro::database::DbOpenOptions options;
        options.path = app.credentials().paths().data_dir() / "chat.db";
        auto pool = tavro::database::DbPool::open(options);
        ASSERT_TRUE(pool) << pool.error().message;
        // The row is written with plain SQL in state 'removing'. A removal that has begun but not
        // finished still counts as an existing record, and
        // DrainKeepsTheCredentialsOfAProfileWhoseRecordStillExists relies on that.
        auto inserted = (*pool)->with_connection([](tavro::database::Db& db) -> Result<std::int64_t> {
            return db.execute(
                "INSERT INTO profiles(id, account_user_id, email, display_name, org_id, org_name, state, created_at, "
                "last_active_at) VALUES(?1, 'u', 'e', 'd', 'o', 'n', 'removing', 0, 0)",
                std::string(kKept));
        });
        ASSERT_TRUE(inserted) << inserted.error().message;
        pool_ = std::shared_ptr<tavro::database::DbPool>(std::move(*pool));
        // Without a pool the drain would wait at its look-up of profile rows;
        // StartUpDrainWaitsForTheDatabaseBeforeChangingTheLedger leaves this step out on purpose
        // with a records object of its own.
        records.set_pool(pool_);
    }

    Result<void> drain() { return app.run(queue::drain_pending(app.handle(), records, clock)); }
    // Writes any JSON under the ledger's key, past the checks of enqueue, so that a test can plant
    // a ledger the reader refuses. The ASSERT macros return from this helper only, not from the
    // test that calls it.
    void store_ledger(nlohmann::json const& value) {
        auto settings = app.handle().stores().open(tavro::kSettingsStore);
        ASSERT_TRUE(settings);
        (*settings)->set(std::string(queue::kLedgerKey), value);
        ASSERT_TRUE((*settings)->save());
    }
    // The ledger as saved on disk.
    nlohmann::json ledger_on_disk() {
        auto const settings = app.credentials().file(tavro::kSettingsStore);
        auto found = settings.find(std::string(queue::kLedgerKey));
        // A missing key gives JSON null, which keeps "never written" apart from a ledger whose
        // pending array is empty.
        return found == settings.end() ? nlohmann::json() : *found;
    }
    std::vector<PendingRevocation> pending_on_disk() {
        auto value = ledger_on_disk();
        if (value.is_null()) return {};
        auto ledger = queue::parse_ledger(value);
        // ADD_FAILURE rather than ASSERT, because a function that returns a value cannot use the
        // fatal macros. An unreadable ledger therefore marks the test failed even where the empty
        // vector returned below would satisfy IsEmpty.
        if (!ledger) ADD_FAILURE() << ledger.error().message;
        return ledger ? ledger->pending : std::vector<PendingRevocation>{};
    }
    std::vector<std::string> audit() {
        std::vector<std::string> lines;
        auto entries = tavro::identity_audit::read_recent(app.handle());
        // A read error becomes the one line returned, so a failed comparison prints its message.
        if (!entries) return {entries.error().message};
        // Lines read "5d6e event detail" for kGone and "6e7f event detail" for kKept. Tests pick
        // lines by position and expect them in the order they were recorded, oldest first.
        for (auto const& entry : *entries)
            lines.push_back(fmt::format("{} {} {}", entry.profile_id.substr(0, 4), entry.event, entry.detail));
        return lines;
    }
    // "METHOD target" of every request the vendor got.
    std::vector<std::string> vendor_calls() {
        std::vector<std::string> calls;
        for (auto const& request : vendor->server().requests())
            calls.push_back(request.method + " " + request.target);
        return calls;
    }

    // Members are built in this order and destroyed in reverse: the vendor is up before the
    // application and outlives it, and records must come after app because it is built from the
    // application's handle.
    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    VendorApp app;
    // ManualClock is set in milliseconds while ledger times are in seconds, hence the factor of
    // 1000.
    ManualClock clock{kNowSeconds * 1000};
    std::shared_ptr<tavro::database::DbPool> pool_;
    queue::SharedConnectionProfileRecords records{app.handle()};
};

// ---- The stored form ----

struct LedgerCase {
    // With an error set, entries is not looked at; with an empty error, the ledger must read and
    // hold exactly that many entries.
    std::string_view label;
    std::string_view json;
    std::size_t entries = 0;
    std::string_view error;  // the reader's message; empty: reads
    friend void PrintTo(LedgerCase const& c, std::ostream* out) { *out << c.label; }
};

class LedgerReaderTest : public testing::TestWithParam<LedgerCase> {};

// A ledger that reads is also written out and read again, so the writer and the reader cannot
// drift apart in field names or target names without a failure here.
TEST_P(LedgerReaderTest, ReadsWholeOrNotAtAll) {
    auto const& c = GetParam();
    auto ledger = queue::parse_ledger(nlohmann::json::parse(c.json));
    if (!c.error.empty()) {
        ASSERT_FALSE(ledger);
        EXPECT_EQ(ledger.error().message, c.error);
        return;
    }
    ASSERT_TRUE(ledger) << ledger.error().message;
    EXPECT_EQ(ledger->pending.size(), c.entries);
    auto again = queue::parse_ledger(queue::ledger_json(*ledger));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *ledger) << "what is written reads back the same";
}

// The accepted cases fix the reader's tolerance: a ledger without "pending" is empty, a negative
// created_at is a valid number, and members a target does not use are ignored even with a wrong
// type, such as key_id 5 on account_sessions. The refused cases show that one bad entry rejects
// the whole ledger, so no good neighbour is returned alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerReaderTest,
    testing::Values(
        LedgerCase{"empty_object", "{}", 0, ""}, LedgerCase{"empty_pending", R"({"pending":[],"version":3})", 0, ""},
        LedgerCase{"three_kinds",
                   R"({"pending":[
                       {"profile_id":"p","target":"api_key","org_id":"o","key_id":"k","created_at":1},
                       {"profile_id":"p","target":"device_session","session_id":"s","created_at":-2},
                       {"profile_id":"p","target":"account_sessions","created_at":3}]})",
                   3, ""},
        LedgerCase{
            "unknown_members_ignored",
            R"({"pending":[{"profile_id":"p","target":"account_sessions","created_at":3,"note":"x","key_id":5}]})", 1,
            ""},
        LedgerCase{"api_key_without_key_id",
                   R"({"pending":[{"profile_id":"p","target":"api_key","org_id":"o","created_at":1}]})", 0,
                   "missing field `key_id`"},
        LedgerCase{"unknown_target", R"({"pending":[{"profile_id":"p","target":"password","created_at":1}]})", 0,
                   "unknown variant `password`, expected one of `api_key`, `device_session`, `account_sessions`"},
        LedgerCase{"missing_target", R"({"pending":[{"profile_id":"p","created_at":1}]})", 0, "missing field `target`"},
        LedgerCase{"created_at_as_text",
                   R"({"pending":[{"profile_id":"p","target":"account_sessions","created_at":"1"}]})", 0,
                   "invalid type: string \"1\", expected i64"},
        LedgerCase{"missing_profile_id", R"({"pending":[{"target":"account_sessions","created_at":1}]})", 0,
                   "missing field `profile_id`"},
        LedgerCase{"one_bad_entry_among_good",
                   R"({"pending":[{"profile_id":"p","target":"account_sessions","created_at":1},
                                  {"profile_id":"p","target":"device_session","created_at":1}]})",
                   0, "missing field `session_id`"},
        LedgerCase{"entry_not_an_object", R"({"pending":[["p","account_sessions",1]]})", 0,
                   "invalid type: sequence, expected struct PendingRevocation"},
        LedgerCase{"pending_not_an_array", R"({"pending":{}})", 0, "invalid type: map, expected a sequence"},
        LedgerCase{"ledger_not_an_object", "[]", 0, "invalid type: sequence, expected struct RevocationLedger"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RevocationQueueTest, InvalidLedgerRefusesEveryOperationAndStaysAsStored) {
    // The first entry is valid and the second lacks key_id. A reader that skipped bad entries
    // would settle the first at the vendor, report kGone as pending and let it be cleared; each
    // operation has to fail instead.
    auto const bad = nlohmann::json::parse(R"({"pending":[
        {"profile_id":"5d6e7f80-1a2b-4c3d-8e4f-5a6b7c8d9e0f","target":"account_sessions","created_at":1700000000},
        {"profile_id":"5d6e7f80-1a2b-4c3d-8e4f-5a6b7c8d9e0f","target":"api_key","org_id":"o","created_at":1}]})");
    store_ledger(bad);
    std::string const message = "Pending revocation ledger was invalid: missing field `key_id`";

    auto drained = drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message, message);
    auto queued = queue::enqueue(app.handle(), {account_sessions(kKept)});
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error().message, message);
    auto pending = queue::has_pending(app.handle(), kGone);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message, message);
    auto cleared = queue::clear_profile(app.handle(), kGone);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, message);

    // An operation that treated the unreadable ledger as empty and saved it would lose the
    // revocations it still names. The stored value must be unchanged, with no request sent and
    // nothing audited.
    EXPECT_EQ(ledger_on_disk(), bad);
    EXPECT_THAT(vendor_calls(), IsEmpty());
    EXPECT_THAT(audit(), IsEmpty());
}

// ---- Queue operations ----

TEST_F(RevocationQueueTest, EnqueueingNothingTouchesNothing) {
    ASSERT_TRUE(queue::enqueue(app.handle(), {}));
    // The settings file does not exist yet at this point, so its absence shows that an empty list
    // returns before the store is saved.
    EXPECT_FALSE(std::filesystem::exists(app.credentials().file_path(tavro::kSettingsStore)));
}

TEST_F(RevocationQueueTest, EnqueueKeepsOneEntryPerRevocationAndAuditsEachNewOne) {
    // Entries are the same when profile and target agree; created_at is not compared. The key
    // queued again with time 5 and the session queued again with time 9 are dropped, and the first
    // entries keep kNowSeconds. Five entries passed in two calls leave three in the ledger and
    // three audit lines.
    ASSERT_TRUE(queue::enqueue(
        app.handle(), {api_key(kGone, "o", "k"), api_key(kGone, "o", "k", 5), device_session(kGone, kSession)}));
    ASSERT_TRUE(queue::enqueue(app.handle(), {account_sessions(kGone), device_session(kGone, kSession, 9)}));
    EXPECT_THAT(pending_on_disk(),
                ElementsAre(api_key(kGone, "o", "k"), device_session(kGone, kSession), account_sessions(kGone)));
    EXPECT_THAT(audit(), ElementsAre("5d6e profile_revocation_queued workspace API key",
                                     "5d6e profile_revocation_queued device session",
                                     "5d6e profile_revocation_queued account-wide sessions"));
    EXPECT_THAT(queue::has_pending(app.handle(), kGone), testing::Optional(true));
    EXPECT_THAT(queue::has_pending(app.handle(), kKept), testing::Optional(false));
}

TEST_F(RevocationQueueTest, ClearingAProfileRemovesOnlyItsEntriesAndAuditsOnce) {
    ASSERT_TRUE(queue::enqueue(app.handle(),
                               {api_key(kGone, "o", "k"), account_sessions(kKept), device_session(kGone, kSession)}));
    ASSERT_TRUE(queue::clear_profile(app.handle(), kGone));
    // The second call finds no entry of the profile and must succeed without another audit line,
    // so a removal may repeat this step.
    ASSERT_TRUE(queue::clear_profile(app.handle(), kGone));
    EXPECT_THAT(pending_on_disk(), ElementsAre(account_sessions(kKept)));
    auto const lines = audit();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "5d6e profile_revocation_completed removal settled every queued revocation"),
              1);
}

// ---- Draining ----

TEST_F(RevocationQueueTest, DrainSettlesEveryKindRemovesTheEntriesAndReleasesTheCredentials) {
    // The record id "rec-1" differs from the key id "k1" on purpose: the queue stores only the key
    // id, so the listing has to be fetched to learn which record to delete.
    vendor->set_api_keys("org-1", R"([{"id":"rec-1","key_id":"k1","revoked_at":null}])");
    ASSERT_TRUE(queue::enqueue(
        app.handle(), {api_key(kGone, "org-1", "k1"), device_session(kGone, kSession), account_sessions(kGone)}));
    auto drained = drain();
    ASSERT_TRUE(drained) << drained.error().message;

    // A settled ledger stays in the store as an empty pending array; its key is not removed.
    EXPECT_EQ(ledger_on_disk(), nlohmann::json({{"pending", nlohmann::json::array()}}));
    // Entries are settled in ledger order, and the API key alone takes two requests, the listing
    // and then the delete.
    EXPECT_THAT(vendor_calls(),
                ElementsAre("GET /organizations/org-1/api-keys", "DELETE /organizations/org-1/api-keys/rec-1",
                            fmt::format("DELETE /sessions/{}", kSession), "POST /auth/logout"));
    auto const lines = audit();
    // The first three lines are the ones enqueue wrote. The release of credentials has to come
    // after the three completions, since settling an entry needs the profile's tokens.
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
                ElementsAre("5d6e profile_revocation_completed workspace API key",
                            "5d6e profile_revocation_completed device session",
                            "5d6e profile_revocation_completed account-wide sessions",
                            "5d6e profile_revocation_credentials_released queued revocations settled"));
    EXPECT_EQ(app.stored(std::string(kGone), ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_EQ(app.stored(std::string(kGone), ProfileCredentialKind::RefreshToken), std::nullopt);
    EXPECT_EQ(app.stored(std::string(kKept), ProfileCredentialKind::AccessToken), "live-access") << "not in the ledger";
}

TEST_F(RevocationQueueTest, DrainKeepsTheCredentialsOfAProfileWhoseRecordStillExists) {
    // The entry settles just as it would for kGone, but the row in "chat.db" still exists, so the
    // tokens stay and no release is audited.
    ASSERT_TRUE(queue::enqueue(app.handle(), {account_sessions(kKept)}));
    ASSERT_TRUE(drain());
    EXPECT_THAT(pending_on_disk(), IsEmpty());
    EXPECT_EQ(app.stored(std::string(kKept), ProfileCredentialKind::AccessToken), "live-access");
    EXPECT_THAT(audit(), testing::Not(testing::Contains(testing::HasSubstr("credentials_released"))));
}

// The event is the audit name expected for the entry, and requests counts what reached the vendor:
// 0 when an entry expires unsent, 1 for the logout of a settled one.
struct AgeCase {
    std::string_view label;
    std::int64_t created_at;
    std::string_view event;
    std::size_t requests;
    friend void PrintTo(AgeCase const& c, std::ostream* out) { *out << c.label; }
};

class RevocationAgeTest : public RevocationQueueTest, public testing::WithParamInterface<AgeCase> {};

TEST_P(RevocationAgeTest, ExpiresAtSevenDays) {
    auto const& c = GetParam();
    ASSERT_TRUE(queue::enqueue(app.handle(), {account_sessions(kGone, c.created_at)}));
    ASSERT_TRUE(drain());
    EXPECT_THAT(pending_on_disk(), IsEmpty());
    EXPECT_EQ(audit().at(1), fmt::format("5d6e {} account-wide sessions", c.event));
    EXPECT_EQ(vendor_calls().size(), c.requests);
}

// Seven days are 7 * 86,400 = 604,800 seconds, and the limit itself already expires. A future
// created_at gives a negative age and is settled. For the smallest int64 the plain subtraction
// leaves the type's range, and a wrapped result would be negative and look young, so the age has
// to saturate to count as expired.
INSTANTIATE_TEST_SUITE_P(
    Ages, RevocationAgeTest,
    testing::Values(AgeCase{"exactly_seven_days", kNowSeconds - 604'800, "profile_revocation_expired", 0},
                    AgeCase{"a_second_younger", kNowSeconds - 604'799, "profile_revocation_completed", 1},
                    AgeCase{"queued_in_the_future", kNowSeconds + 3600, "profile_revocation_completed", 1},
                    AgeCase{"age_saturates", std::numeric_limits<std::int64_t>::min(), "profile_revocation_expired", 0},
                    AgeCase{"far_future_saturates", std::numeric_limits<std::int64_t>::max(),
                            "profile_revocation_completed", 1}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RevocationQueueTest, ProfileWithoutTokensIsUnrevokableAndDroppedWithoutARequest) {
    // With no tokens left no request can be authorized, and no later drain could do better. The
    // entry is therefore dropped and the drain succeeds, unlike a vendor failure, which keeps the
    // entry.
    ASSERT_TRUE(tavro::credential_store::delete_profile_credentials(app.handle(), kGone));
    ASSERT_TRUE(queue::enqueue(app.handle(), {device_session(kGone, kSession)}));
    ASSERT_TRUE(drain());
    EXPECT_THAT(pending_on_disk(), IsEmpty());
    EXPECT_EQ(audit().at(1), "5d6e profile_revocation_unrevokable device session");
    EXPECT_THAT(vendor_calls(), IsEmpty());
}

TEST_F(RevocationQueueTest, FailedSettlementIsDeferredWithItsAgeAndKeepsTheCredentials) {
    // Only the session delete fails. The logout queued after it must still be settled, which is
    // why the error counts one pending entry and the ledger holds just the first.
    vendor->script("DELETE", fmt::format("/sessions/{}", kSession), Reply::json(500, "{}"));
    auto const entry = device_session(kGone, kSession, kNowSeconds - 100);
    ASSERT_TRUE(queue::enqueue(app.handle(), {entry, account_sessions(kGone)}));
    auto drained = drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message, "1 queued revocation(s) are still pending");
    // The entry returns with its original created_at, 100 seconds before the present. A fresh time
    // at each deferral would keep it from ever reaching the seven-day limit.
    EXPECT_THAT(pending_on_disk(), ElementsAre(entry));
    // The profile has no row, but an entry still needs its tokens, so they may not be released
    // yet.
    EXPECT_EQ(app.stored(std::string(kGone), ProfileCredentialKind::AccessToken), "live-access");
    EXPECT_THAT(audit(), testing::Contains("5d6e profile_revocation_deferred device session"));
}

TEST_F(RevocationQueueTest, CredentialStoreFailureStopsTheDrainBeforeAnythingIsWritten) {
    // An id that is not a UUID makes the credential look-up itself fail. That ends the whole drain
    // with the store's error, where a vendor failure would only defer the one entry.
    auto const bad_profile = account_sessions("not-a-uuid");
    ASSERT_TRUE(queue::enqueue(app.handle(), {account_sessions(kGone), bad_profile}));
    auto const before = ledger_on_disk();
    auto drained = drain();
    ASSERT_FALSE(drained);
    EXPECT_EQ(drained.error().message, "profile id must be a UUID");
    // Repeating a settled entry does no harm to the outcome: settle accepts a 404 for a session or
    // key delete and a 401 for the logout as done, as the SettleTest cases show.
    EXPECT_EQ(ledger_on_disk(), before) << "the settled first entry is settled again next time";
    EXPECT_EQ(app.stored(std::string(kGone), ProfileCredentialKind::AccessToken), "live-access");
}

TEST_F(RevocationQueueTest, EntryQueuedDuringADrainSurvivesIt) {
    auto const late = api_key(kKept, "org-2", "k9");
    // The callback runs while the drain awaits the logout reply, so the new entry lands after the
    // drain read the ledger. A drain that wrote back what it first read would erase it. The entry
    // is not settled in this pass either; it stays for the next one.
    vendor->script("POST", "/auth/logout", [&](RecordedRequest const&) {
        // A profile removal queues while the drain is on the wire.
        EXPECT_TRUE(queue::enqueue(app.handle(), {late}));
        return Reply::text(204, "");
    });
    ASSERT_TRUE(queue::enqueue(app.handle(), {account_sessions(kGone)}));
    ASSERT_TRUE(drain());
    EXPECT_THAT(pending_on_disk(), ElementsAre(late));
}

TEST_F(RevocationQueueTest, StartUpDrainWaitsForTheDatabaseBeforeChangingTheLedger) {
    // This records object has no pool, as at start-up before the database is open. The drain
    // settles its entry, then has to wait here to learn whether the profile still has a row.
    queue::SharedConnectionProfileRecords not_yet_open(app.handle());
    ASSERT_TRUE(queue::enqueue(app.handle(), {account_sessions(kGone)}));
    auto const before = ledger_on_disk();
    auto drained = asio::co_spawn(app.runtime().executor(), queue::drain_pending(app.handle(), not_yet_open, clock),
                                  asio::use_future);
    // Polls in steps of a millisecond, at least 10 seconds in all, until the drain is parked in
    // the look-up. The checks after it are meaningful only from that moment on.
    for (int spins = 0; spins < 10'000 && not_yet_open.waiting() < 1; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(not_yet_open.waiting(), 1u);
    EXPECT_THAT(vendor_calls(), ElementsAre("POST /auth/logout")) << "settled already";
    EXPECT_EQ(ledger_on_disk(), before) << "an exit now would lose nothing";

    // Supplying the pool wakes the waiting drain, which then writes the ledger and, finding no row
    // for kGone, releases its credentials.
    not_yet_open.set_pool(pool_);
    ASSERT_TRUE(drained.get());
    EXPECT_THAT(pending_on_disk(), IsEmpty());
    EXPECT_EQ(app.stored(std::string(kGone), ProfileCredentialKind::AccessToken), std::nullopt);
}

// ---- Settling one entry ----

struct SettleCase {
    std::string_view label;
    // Builds the entry when the test runs. The calls below are the complete list of expected
    // requests in order, so a surplus request fails a case just as a missing one does.
    std::function<PendingRevocation()> entry;
    std::function<void(VendorStandIn&)> vendor;
    std::string_view error;  // beginning of the message; empty: settled
    std::vector<std::string> calls;
    friend void PrintTo(SettleCase const& c, std::ostream* out) { *out << c.label; }
};

class SettleTest : public RevocationQueueTest, public testing::WithParamInterface<SettleCase> {};

TEST_P(SettleTest, RevokesAtTheVendor) {
    auto const& c = GetParam();
    c.vendor(*vendor);
    auto settled = app.run(queue::settle(app.handle(), c.entry(), vendor->origin()));
    if (c.error.empty()) {
        EXPECT_TRUE(settled) << settled.error().message;
    } else {
        ASSERT_FALSE(settled);
        EXPECT_THAT(settled.error().message, StartsWith(std::string(c.error)));
    }
    EXPECT_EQ(vendor_calls(), c.calls);
}

auto const kListing = std::string("GET /organizations/org-1/api-keys");
// Takes the id as it appears in the request target, so a caller passes it already percent-encoded.
std::string delete_record(std::string_view id) { return fmt::format("DELETE /organizations/org-1/api-keys/{}", id); }
void no_setup(VendorStandIn&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettleTest,
    testing::Values(
        SettleCase{"revoked_or_unlisted_key_needs_no_delete",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) {
                       // k1 is listed but already revoked, and the record without revoked_at
                       // belongs to k2. Neither may be deleted, so the listing is the only
                       // request.
                       v.set_api_keys("org-1", R"([{"id":"r1","key_id":"k1","revoked_at":"2024-01-01T00:00:00Z"},
                                                   {"id":"r2","key_id":"k2"}])");
                   },
                   "",
                   {kListing}},
        SettleCase{"two_active_records_of_one_key_are_both_deleted",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) {
                       // A missing revoked_at and a null one both mean active, so both k1 records
                       // go and the k2 record between them is passed over. The space in "r 3" must
                       // reach the path as %20.
                       v.set_api_keys("org-1", R"([{"id":"r1","key_id":"k1"},{"id":"r2","key_id":"k2"},
                                                   {"id":"r 3","key_id":"k1","revoked_at":null}])");
                   },
                   "",
                   {kListing, delete_record("r1"), delete_record("r%203")}},
        SettleCase{"delete_answered_not_found_counts_as_revoked",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) {
                       v.set_api_keys("org-1", R"([{"id":"r1","key_id":"k1"}])");
                       // A record that is gone by the time of the delete has the result wanted, so
                       // 404 settles the entry.
                       v.script("DELETE", "/organizations/org-1/api-keys/r1", Reply::json(404, "{}"));
                   },
                   "",
                   {kListing, delete_record("r1")}},
        SettleCase{"failed_delete_stops_the_walk",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) {
                       v.set_api_keys(
                           "org-1",
                           R"([{"id":"r1","key_id":"k1"},{"id":"r2","key_id":"k1"},{"id":"r3","key_id":"k1"}])");
                       // r1 is deleted, r2 fails and r3 is not attempted. The entry as a whole
                       // fails, and a later attempt starts again from a new listing.
                       v.script("DELETE", "/organizations/org-1/api-keys/r2", Reply::json(500, "{}"));
                   },
                   "Could not revoke a profile API key (HTTP 500 Internal Server Error)",
                   {kListing, delete_record("r1"), delete_record("r2")}},
        SettleCase{"listing_not_found",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) { v.script("GET", "/organizations/org-1/api-keys", Reply::json(404, "{}")); },
                   "Could not inspect profile API keys (HTTP 404 Not Found)",
                   {kListing}},
        SettleCase{"listing_unauthorized_after_a_refresh_too",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) {
                       // A scripted reply serves one request, so two are needed: the first 401
                       // causes a token refresh, the second answers the retry. After that the 401
                       // is reported instead of refreshing again.
                       v.script("GET", "/organizations/org-1/api-keys", Reply::json(401, "{}"));
                       v.script("GET", "/organizations/org-1/api-keys", Reply::json(401, "{}"));
                   },
                   "Could not inspect profile API keys (HTTP 401 Unauthorized)",
                   {kListing, "POST /auth/refresh", kListing}},
        SettleCase{"listing_record_without_id",
                   [] { return api_key(kGone, "org-1", "k1"); },
                   [](VendorStandIn& v) { v.set_api_keys("org-1", R"([{"key_id":"k1"}])"); },
                   "Could not parse profile API keys: missing field `id`",
                   {kListing}},
        SettleCase{
            "listing_not_json",
            [] { return api_key(kGone, "org-1", "k1"); },
            [](VendorStandIn& v) { v.script("GET", "/organizations/org-1/api-keys", Reply::text(200, "<html>")); },
            "Could not parse profile API keys: ",
            {kListing}},
        SettleCase{"path_values_are_percent_encoded",
                   [] { return api_key(kGone, "org/1 x", "k1"); },
                   no_setup,
                   "",
                   {"GET /organizations/org%2F1%20x/api-keys"}},
        SettleCase{
            "device_session_not_found_counts_as_revoked",
            [] { return device_session(kGone, kSession); },
            [](VendorStandIn& v) { v.script("DELETE", fmt::format("/sessions/{}", kSession), Reply::json(404, "{}")); },
            "",
            {fmt::format("DELETE /sessions/{}", kSession)}},
        SettleCase{
            "device_session_refused",
            [] { return device_session(kGone, kSession); },
            [](VendorStandIn& v) { v.script("DELETE", fmt::format("/sessions/{}", kSession), Reply::json(409, "{}")); },
            "Could not revoke this device session (HTTP 409 Conflict)",
            {fmt::format("DELETE /sessions/{}", kSession)}},
        SettleCase{"device_session_id_not_a_uuid",
                   [] { return device_session(kGone, "sess-1"); },
                   no_setup,
                   "Stored user session identifier is invalid",
                   {}},
        SettleCase{"logout_answered_unauthorized_counts_as_done",
                   [] { return account_sessions(kGone); },
                   [](VendorStandIn& v) { v.script("POST", "/auth/logout", Reply::json(401, "{}")); },
                   "",
                   {"POST /auth/logout"}},
        SettleCase{"logout_failed",
                   [] { return account_sessions(kGone); },
                   [](VendorStandIn& v) { v.script("POST", "/auth/logout", Reply::json(500, "{}")); },
                   "Could not revoke account sessions (HTTP 500 Internal Server Error)",
                   {"POST /auth/logout"}},
        SettleCase{"logout_unreachable",
                   [] { return account_sessions(kGone); },
                   [](VendorStandIn& v) { v.script("POST", "/auth/logout", Reply::close()); },
                   "Could not revoke account sessions: ",
                   {"POST /auth/logout"}},
        SettleCase{
            "expired_bearer_is_refreshed_once",
            [] { return device_session(kGone, kSession); },
            [](VendorStandIn& v) { v.script("DELETE", fmt::format("/sessions/{}", kSession), Reply::json(401, "{}")); },
            "",
            {fmt::format("DELETE /sessions/{}", kSession), "POST /auth/refresh",
             fmt::format("DELETE /sessions/{}", kSession)}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RevocationQueueTest, AccountSignOutWithoutAnAccessTokenSendsNothing) {
    // Only the access token is removed. The refresh token is still stored, yet the logout must not
    // use it to obtain a new one: settle fails before any request, including one to the refresh
    // route.
    auto slot = tavro::CredentialDescriptor::profile(kGone, ProfileCredentialKind::AccessToken);
    ASSERT_TRUE(slot && tavro::credential_store::remove(app.handle(), *slot));
    auto settled = app.run(queue::settle(app.handle(), account_sessions(kGone), vendor->origin()));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message, "No account sign-in remains to revoke");
    EXPECT_THAT(vendor_calls(), IsEmpty());
}

TEST_F(RevocationQueueTest, EverySettlementRequestHasATimeLimit) {
    // The held replies never complete, so only the limit passed to settle, 300 ms here, can end
    // the calls. The key entry stops at its listing and the account entry at its logout, each with
    // an error that names the timeout.
    vendor->script("GET", "/organizations/org-1/api-keys", Reply::hold());
    vendor->script("POST", "/auth/logout", Reply::hold());
    for (auto const& entry : {api_key(kGone, "org-1", "k1"), account_sessions(kGone)}) {
        auto settled = app.run(queue::settle(app.handle(), entry, vendor->origin(), std::chrono::milliseconds(300)));
        ASSERT_FALSE(settled);
        EXPECT_THAT(settled.error().message, testing::HasSubstr("timed out"));
    }
}

}  // namespace
