// The first profile of a pre-profile installation, end to end over real parts: the keyring of
// scripts/with-secret-service, real store files and "chat.db", the vendor stand-in on loopback.
#include "profiles/inaugural_migration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/uuid.hpp"
#include "credentials/identity_audit.hpp"
#include "profiles/migration_test_support.hpp"
#include "profiles/profile_verification.hpp"
#include "profiles/profile_wallet.hpp"
#include "support/temp_app_data.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::profiles::test {
namespace {

using ::tavro::support::Reply;
using ::testing::ElementsAre;

class InauguralMigration : public testing::Test {
protected:
    // The keyring requirement comes first because everything after it may write to the keyring.
    // The app is built only here, once the home member exists, which is why it is held in an
    // optional.
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        app.emplace(test_service());
        vendor = VendorStandIn::start();
    }

    // Everything a pre-profile release leaves: ownerless rows, tokens and session id in the
    // profile-less slots, the plain-text wallet, account-wide state of every owner.
    VendorTokens seed_installation(bool access_token = true) {
        // With access_token false the installation keeps its refresh token but no access token,
        // which is the state the refresh-first test needs.
        return seed_pre_profile_installation(*app, *vendor, access_token);
    }

    ::tavro::test::TempAppData home;  // first: the app lives in it and goes before it
    std::optional<MigrationApp> app;
    std::unique_ptr<VendorStandIn> vendor;
};

// The full successful path. Most stores are compared as whole values, so a leftover entry under an
// old key fails the test just as a missing one does.
TEST_F(InauguralMigration, MovesAPreProfileInstallationIntoOneReadyActiveProfile) {
    auto const tokens = seed_installation();

    must(app->migrate());

    auto const profiles = app->profiles();
    // The assertion has to stop the test here, since the next line indexes the first element.
    ASSERT_EQ(profiles.size(), 1u);
    Profile const& profile = profiles[0];
    EXPECT_EQ(profile.account_user_id, kUserId);
    EXPECT_EQ(profile.org_id, kOrgId);
    EXPECT_EQ(profile.org_name, "Ada's workspace");
    EXPECT_EQ(profile.state, ProfileState::Ready);
    EXPECT_EQ(app->active_id(), profile.id);
    EXPECT_EQ(app->count(kCountOwnerless), 0);
    // The ownerless count of 0 would also hold if the rows had been deleted. This count shows that
    // the seeded conversation survived and now carries the profile's id.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE profile_id = '" + profile.id + "'"), 1);
    EXPECT_THAT(app->journal(profile.id),
                ElementsAre("profile_created", "credentials_copied", "local_rows_assigned", "migration_complete"));

    // The tokens in the profile's slots, none left without a profile.
    EXPECT_EQ(app->of_profile(profile.id, ProfileCredentialKind::AccessToken), tokens.access);
    EXPECT_EQ(app->of_profile(profile.id, ProfileCredentialKind::RefreshToken), tokens.refresh);
    EXPECT_EQ(app->legacy(ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_EQ(app->legacy(ProfileCredentialKind::RefreshToken), std::nullopt);
    EXPECT_EQ(app->legacy(ProfileCredentialKind::UserSessionId), std::nullopt);

    // The wallet and every owner's state moved, the ledger with the profile's organization.
    auto const wallet = app->store_json(kWalletStore);
    // Comparing the whole object proves two things at once: the address now sits under a key
    // prefixed with the profile id, and the plain-text private key is gone from the file. The key
    // itself must then turn up in the keyring, which the next lines check.
    EXPECT_EQ(wallet, (nlohmann::json{{profile.id + ":wallet_address", "0xaddress"}}));
    auto const key = must(credential_store::get_profile_provider_api_key(app->app(), profile.id, kWalletProvider));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->expose(), "0xkey");
    nlohmann::json expected_owners = nlohmann::json::object();
    // Each slot's expected entry is built as "<profile id>:<slot>" with the value "<slot>-state",
    // the same text under the new key.
    for (auto const slot : kAllSlots)
        expected_owners[profile.id + ":" + slot_name(slot)] = slot_name(slot) + "-state";
    // This must follow the loop, because the ledger's value is an object that also names the
    // organization and has to replace any plain string written for that slot.
    expected_owners[profile.id + ":lease_ledger"] = {{"entry", "lease_ledger-state"}, {"org", kOrgId}};
    EXPECT_EQ(app->store_json(kOwnerStore), expected_owners);
    // The order is part of the expectation: the first two steps belong to the credentials stage,
    // the later ones to the local rows stage, and the gate on unowned records runs last, after the
    // other owners have moved their state.
    EXPECT_THAT(app->owner_calls().calls, ElementsAre("skill_secret_broker", "prediction_market",
                                                      "terminal_descriptors", "lease_ledger", "gate_unowned_records"));

    auto const audit = must(identity_audit::read_recent(app->app(), profile.id));
    ASSERT_FALSE(audit.empty());
    EXPECT_EQ(audit.back().event, "inaugural_profile_migrated");
    EXPECT_EQ(audit.back().detail, "legacy credentials and local rows assigned");
    auto const changed = app->events().events_named(kProfilesChangedEvent);
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].payload_json(), (nlohmann::json{{"profileId", profile.id}}));

    // The backup: the database as it was, taken before anything changed.
    auto const backup = app->bytes_of(kBackupFileName);
    ASSERT_TRUE(backup);
    // Opening the copy as a real database tests more than its existence. It still holds no profile
    // and 7 ownerless rows, while the live database has one profile and none, so it was taken
    // before the first write.
    auto copy = must(database::Db::open(app->file(kBackupFileName)));
    EXPECT_EQ(must(copy.query_one<std::string>("PRAGMA integrity_check")), "ok");
    EXPECT_EQ(must(copy.query_one<std::int64_t>("SELECT COUNT(*) FROM profiles")), 0);
    EXPECT_EQ(must(copy.query_one<std::int64_t>(kCountOwnerless)), 7);
    // A remaining partial file would mean that the copy was never brought to its final name.
    EXPECT_FALSE(std::filesystem::exists(app->file(std::string(kBackupFileName) + ".partial")));

    // The next call reconciles and changes nothing.
    auto const requests = vendor->count("GET", "/auth/me");
    must(app->migrate());
    EXPECT_EQ(app->profiles(), profiles);
    EXPECT_EQ(app->bytes_of(kBackupFileName), backup);
    EXPECT_EQ(vendor->count("GET", "/auth/me"), requests);
}

// Ownerless rows alone do not start a migration. Without seeded credentials the call succeeds,
// asks the vendor nothing, and the 7 rows stay ownerless.
TEST_F(InauguralMigration, NothingToMigrateMakesNoBackupAndNoRequest) {
    app->sql(kOwnerlessRows);
    must(app->migrate());
    EXPECT_TRUE(app->profiles().empty());
    EXPECT_FALSE(app->bytes_of(kBackupFileName));
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 0u);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 0u);
    EXPECT_EQ(app->count(kCountOwnerless), 7);
}

TEST_F(InauguralMigration, ARefreshTokenAloneIsRefreshedBeforeTheFirstRequest) {
    seed_installation(/*access_token=*/false);
    must(app->migrate());
    ASSERT_EQ(app->profiles().size(), 1u);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 1u);
    // No 401 first: the refresh came before the first send.
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 1u);
    auto const id = app->profiles()[0].id;
    // No access token was seeded, so the expected value comes from the vendor's current session,
    // the one issued by the refresh.
    EXPECT_EQ(app->of_profile(id, ProfileCredentialKind::AccessToken), vendor->session().access_token);
}

TEST_F(InauguralMigration, AnUnauthorizedAnswerIsRefreshedAndSentOnceMore) {
    seed_installation();
    vendor->script("GET", "/auth/me", Reply::json(401, R"({"error":"expired"})"));
    must(app->migrate());
    ASSERT_EQ(app->profiles().size(), 1u);
    EXPECT_EQ(app->profiles()[0].account_user_id, kUserId);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 2u);
}

TEST_F(InauguralMigration, AMissingDefaultWorkspaceLeavesNoProfileAndKeepsAnEarlierBackup) {
    seed_installation();
    // An earlier failed run's backup stays byte for byte.
    std::string const earlier = "earlier backup bytes";
    // The text is not a database, so it can only survive if an existing backup is left alone, not
    // rewritten. The temporary stream closes at the end of this statement, so the bytes are on
    // disk before the migration starts.
    std::ofstream(app->file(kBackupFileName), std::ios::binary) << earlier;
    // The account answer is well formed but names "org-gone" as its default organization, so the
    // failure comes from matching it against the workspaces, not from parsing.
    vendor->script("GET", "/auth/me",
                   Reply::json(200, R"({"data":{"id":"user-ada","email":"a@example.com","name":"Ada",)"
                                    R"("default_organization_id":"org-gone"}})"));
    auto const ran = app->migrate();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, kWorkspaceMissing);
    EXPECT_TRUE(app->profiles().empty());
    EXPECT_EQ(app->bytes_of(kBackupFileName), earlier);
    // The failure comes before anything is moved: all 7 rows are still ownerless and the old
    // access token is still in its slot, so a later call can start over.
    EXPECT_EQ(app->count(kCountOwnerless), 7);
    EXPECT_TRUE(app->legacy(ProfileCredentialKind::AccessToken));
}

TEST_F(InauguralMigration, VerificationFailuresNameTheirStep) {
    struct Case {
        std::string path;
        Reply reply;
        std::string message;
    };
    // Both requests are covered, each with an HTTP error and with a 200 whose body lacks a
    // required field. The prefix of the message tells which of the two steps failed.
    Case const cases[] = {
        {"/auth/me", Reply::json(500, "{}"), "profile verification failed with HTTP 500 Internal Server Error"},
        {"/auth/me", Reply::json(200, R"({"data":{"id":"u","email":"e","name":"n"}})"),
         "profile verification response was invalid: missing field `default_organization_id`"},
        {"/organizations", Reply::json(503, "{}"), "workspace verification failed with HTTP 503 Service Unavailable"},
        {"/organizations", Reply::json(200, R"({"data":[{"id":"org-ada"}]})"),
         "workspace verification response was invalid: missing field `name`"},
    };
    seed_installation();
    // The cases share one installation. This works only because a failed verification creates no
    // profile; otherwise the next case would resume from the journal and never send its scripted
    // request.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        vendor->script("GET", c.path, c.reply);
        auto const ran = app->migrate();
        ASSERT_FALSE(ran);
        // Only the start is compared, which leaves room for further detail after the field name.
        EXPECT_THAT(ran.error().message, ::testing::StartsWith(c.message));
        EXPECT_TRUE(app->profiles().empty());
    }
    // The backup of the first attempt is the only one.
    EXPECT_TRUE(app->bytes_of(kBackupFileName));
}

TEST_F(InauguralMigration, AMoveFailingOnEveryCallKeepsTheProfileProvisioning) {
    seed_installation();
    // This owner step runs inside the credentials stage, so its failure keeps that stage out of
    // the journal and "profile_created" stays the last entry.
    app->owner_calls().failing = OwnerStep::PredictionMarket;
    ManualClock clock(1'700'000'000'000);
    // The attempts run at 0, 1 and 2 hours on the manual clock, and the final successful one at 3
    // hours. Getting the same owner error each time shows that every call resumes and reaches the
    // same step.
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto const ran = app->migrate(clock);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message, "owner refused: prediction_market");
        // Long past the grace of an unfinished sign-in: still never reconciled or discarded.
        clock.advance_ms(3'600'000);
    }
    auto const profiles = app->profiles();
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].state, ProfileState::Provisioning);
    EXPECT_THAT(app->journal(profiles[0].id), ElementsAre("profile_created"));
    EXPECT_EQ(app->count(kCountOwnerless), 7);
    // One request across three attempts: once the profile is journaled as created, a retry does
    // not verify the account again.
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 1u);
    EXPECT_EQ(app->active_id(), std::nullopt);

    app->owner_calls().failing.reset();
    must(app->migrate(clock));
    EXPECT_EQ(app->profiles()[0].state, ProfileState::Ready);
    EXPECT_EQ(app->count(kCountOwnerless), 0);
}

TEST_F(InauguralMigration, AProfileAddedMeanwhileDoesNotStopTheInauguralOne) {
    seed_installation();
    // This step fails after the credentials stage has been journaled, so the first call leaves a
    // provisioning profile partway through its local rows stage.
    app->owner_calls().failing = OwnerStep::TerminalDescriptors;
    ASSERT_FALSE(app->migrate());
    auto const inaugural = app->profiles().at(0);
    // Another sign-in creates a second profile before the next call.
    auto const other = app->db([](database::Db& db) {
        // The second profile is already Ready and has no journal, so the next call must pick the
        // unfinished profile rather than be satisfied by a ready one.
        return create_profile(db,
                              CreateProfileInput{.account_user_id = "user-bo",
                                                 .email = "bo@example.com",
                                                 .display_name = "Bo",
                                                 .org_id = "org-bo",
                                                 .org_name = "Bo's",
                                                 .avatar_url = std::nullopt,
                                                 .state = ProfileState::Ready},
                              4'000'000'000);
    });
    app->owner_calls().failing.reset();
    must(app->migrate());
    // With two profiles present the lookup goes by id, since a position in the list would not
    // prove which one was completed.
    auto const completed = app->db([&](database::Db& db) { return get_profile(db, inaugural.id); });
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->state, ProfileState::Ready);
    EXPECT_EQ(app->active_id(), inaugural.id);
    EXPECT_THAT(app->journal(inaugural.id).back(), "migration_complete");
    EXPECT_TRUE(app->journal(other.id).empty());
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 1u);
    // The journaled credentials stage did not run again; the cut-off stage ran again in full.
    EXPECT_THAT(app->owner_calls().calls,
                ElementsAre("skill_secret_broker", "prediction_market", "terminal_descriptors", "terminal_descriptors",
                            "lease_ledger", "gate_unowned_records"));
}

TEST_F(InauguralMigration, OverlappingCallsOfTheCommandMigrateOnce) {
    seed_installation();
    // The sign-in's call and a page retry at the same moment.
    auto first = boost::asio::co_spawn(app->app().runtime().executor(),
                                       profiles_run_inaugural_migration_command(app->app()), boost::asio::use_future);
    // Both coroutines are started before either is waited for, so the calls can overlap on the
    // app's runtime.
    auto second = boost::asio::co_spawn(app->app().runtime().executor(),
                                        profiles_run_inaugural_migration_command(app->app()), boost::asio::use_future);
    // The bounded wait turns two calls blocking each other into a failed test instead of a hang.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(first.get());
    // The second caller must also get success, not an error about a migration in progress, while
    // the counts below show that the work and its event happened once.
    EXPECT_TRUE(second.get());
    EXPECT_EQ(app->profiles().size(), 1u);
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 1u);
    EXPECT_EQ(app->events().events_named(kProfilesChangedEvent).size(), 1u);
}

}  // namespace
}  // namespace tavro::profiles::test
