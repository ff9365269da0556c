// The end of the start-up sequence: interrupted removals resumed one after the other, and the data
// of owners no longer registered purged under the history-sync lock only when there is any.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials/legacy_credentials.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_verification.hpp"
#include "profiles/removal_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

using ::tavro::support::RecordedRequest;
using ::tavro::support::Reply;
using ::testing::Contains;

// Makes one fault point answer an error for the scope's life.
class FaultAt {
public:
    // For "migration.credentials_copied" the variable becomes "migration.credentials_copied=fail".
    // The object has to exist before the call that should fail and outlive it.
    explicit FaultAt(std::string const& point) { ::setenv("TAVRO_TEST_FAULTS", (point + "=fail").c_str(), 1); }
    // Clears the variable and does not restore an earlier value, so only one of these should be
    // alive at a time.
    ~FaultAt() { ::unsetenv("TAVRO_TEST_FAULTS"); }
};

class RemovalResume : public testing::Test {
protected:
    void SetUp() override {
        // Comes before anything else because these tests store and delete credentials, which must
        // not land in a real keyring.
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        vendor = support::VendorStandIn::start();
        app.emplace(test_service());
    }
    ::tavro::test::TempAppData home;
    std::unique_ptr<support::VendorStandIn> vendor;
    std::optional<RemovalApp> app;
};

TEST_F(RemovalResume, ARemovalStillPendingIsLoggedAndTheNextOneRuns) {
    auto const first = app->add("user-a", "org-a", ProfileState::Removing);
    auto const second = app->add("user-b", "org-b", ProfileState::Removing);
    auto const stays = app->add("user-c", "org-c");
    app->store(stays.id, ProfileCredentialKind::AccessToken, "c");
    app->store(stays.id, ProfileCredentialKind::RefreshToken, "c");
    app->set_active(stays.id);
    sign_in_removed(*app, *vendor, first);
    // The failed deletion of this key keeps the first removal from completing, so it is deferred.
    // The second profile has no such obstacle.
    vendor->script("DELETE", "/organizations/org-a/api-keys/rec-a", Reply::json(500, "{}"));
    app->sql(records_sql("GONE-", second.id, "x"));
    ::tavro::test::LogCapture logs;
    // As a start of the app makes it: the reconciliation finds both, the first defers.
    must(app->run(run_startup_migration(app->app(), app->pool(), vendor_api_origin(), system_clock())));
    // Exactly one line for two removals: the second completed and logged nothing pending. A
    // deferred removal is no start-up error either, since must() accepted the run.
    EXPECT_EQ(logs.lines_containing(std::string("[Profiles] Interrupted removal is still pending: ") +
                                    std::string(kRemovalDeferred))
                  .size(),
              1u);
    EXPECT_EQ(app->get(first.id)->state, ProfileState::Removing);
    EXPECT_FALSE(app->get(second.id));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 0);
    EXPECT_EQ(app->active_id(), stays.id);
}

TEST_F(RemovalResume, TheCommandAnswersWhileAResumedRemovalStillWaitsOnTheVendor) {
    auto const stays = app->add("user-c", "org-c");
    app->store(stays.id, ProfileCredentialKind::AccessToken, "c");
    app->store(stays.id, ProfileCredentialKind::RefreshToken, "c");
    app->set_active(stays.id);
    auto const leaving = app->add("user-a", "org-a", ProfileState::Removing);
    sign_in_removed(*app, *vendor, leaving);
    app->sql(records_sql("GONE-", "gone-owner", "x"));
    // The key listing does not answer until the test has seen the command's answer.
    std::promise<void> release;
    // share() gives a copyable future the handler can capture by value. If an assertion below ends
    // the test early, destroying the promise makes the future ready, so the handler stops waiting.
    auto released = release.get_future().share();
    vendor->script("GET", "/organizations/org-a/api-keys", [released](RecordedRequest const&) {
        released.wait();
        return Reply::json(200, std::string(R"({"data":)") + kKeyRecords + "}");
    });
    auto const answer = app->run(profiles_run_inaugural_migration_command(app->app()));
    ASSERT_TRUE(answer) << answer.error().message;
    // Still Removing, although the command has answered: the removal is held up in the key
    // listing.
    EXPECT_EQ(app->get(leaving.id)->state, ProfileState::Removing);
    // The orphaned conversation is untouched too, because the purge waits its turn behind the
    // removal.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 1);
    // Counted before the listing is released, so the later check sees only events from the
    // follow-up work.
    auto const before = app->events().events_named(kProfilesChangedEvent).size();
    release.set_value();
    app->run(startup_follow_up_settled());
    // In order: the removal, then the orphans; each end told to the page.
    EXPECT_FALSE(app->get(leaving.id));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 0);
    // At least two more, one for the removal and one for the purge; further events are allowed.
    EXPECT_GE(app->events().events_named(kProfilesChangedEvent).size(), before + 2);
    EXPECT_EQ(app->active_id(), stays.id);
}

TEST_F(RemovalResume, AFirstProfileBeingRemovedIsRemovedNotFinishedAsAMigration) {
    // Removed while its migration had still to move the profile-less session and the old records.
    auto const first = app->add("user-a", "org-a", ProfileState::Removing);
    // With this step journaled the profile looks like one whose migration was interrupted, and the
    // Removing state has to take precedence over that.
    app->db([&](database::Db& db) { return journal_step(db, first.id, kStepProfileCreated, 1); });
    must(credential_store::store(app->app(), legacy_descriptor(ProfileCredentialKind::AccessToken), Secret("old")));
    must(credential_store::store(app->app(), legacy_descriptor(ProfileCredentialKind::RefreshToken), Secret("old-r")));
    app->sql(records_sql("OLD-", first.id, "x"));
    // The records are inserted under the first profile and then detached, which gives them the
    // ownerless form of data from before profiles. There is no WHERE, as no other records exist.
    app->sql("UPDATE conversations SET profile_id = NULL; UPDATE meetings SET profile_id = NULL;");
    must(app->run(run_startup_migration(app->app(), app->pool(), vendor_api_origin(), system_clock())));
    EXPECT_FALSE(app->get(first.id));
    EXPECT_EQ(app->active_id(), std::nullopt);
    EXPECT_FALSE(must(credential_store::has_legacy_profile_credentials(app->app())));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings"), 0);
    // Nothing is left for a later start to migrate back.
    must(app->run(run_startup_migration(app->app(), app->pool(), vendor_api_origin(), system_clock())));
    // Leftover credentials or ownerless records would give this second start something to build a
    // profile from.
    EXPECT_TRUE(app->db(list_profiles).empty());
}

TEST_F(RemovalResume, AMigrationThatKeepsFailingLeavesAnotherRemovalResuming) {
    auto const first = app->add("user-a", "org-a", ProfileState::Provisioning);
    // Provisioning with this step journaled makes the start take up the migration again, which
    // then runs into the fault set below.
    app->db([&](database::Db& db) { return journal_step(db, first.id, kStepProfileCreated, 1); });
    auto const leaving = app->add("user-b", "org-b", ProfileState::Removing);
    app->sql(records_sql("GONE-", leaving.id, "x"));
    FaultAt stop("migration.credentials_copied");
    auto const ran = app->run(run_startup_migration(app->app(), app->pool(), vendor_api_origin(), system_clock()));
    // The start still reports the migration's error, but only after the other removal has run: its
    // profile and records are gone in the checks that follow.
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "injected fault at migration.credentials_copied");
    EXPECT_FALSE(app->get(leaving.id));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 0);
    EXPECT_EQ(app->get(first.id)->state, ProfileState::Provisioning);
}

TEST_F(RemovalResume, WithoutUnregisteredOwnersTheLockIsNeverTaken) {
    auto const kept = app->add("user-a", "org-a");
    app->sql(records_sql("KEEP-", kept.id, "x"));
    // The test holds the lock itself, so a purge that took it without need could not finish.
    auto held = app->history_sync_lock().try_lock();
    ASSERT_TRUE(held);
    auto purging = app->spawn(purge_unregistered_owner_data(app->app(), app->pool()));
    // Waiting for the lock would hang here.
    ASSERT_EQ(purging.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(purging.get());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations"), 1);
}

TEST_F(RemovalResume, UnregisteredOwnersArePurgedUnderTheLockAndAudited) {
    auto const kept = app->add("user-a", "org-a");
    app->sql(records_sql("KEEP-", kept.id, "x"));
    // Taken before the orphan's rows are added, so equality at the end shows that those rows went
    // and the kept profile's did not change.
    auto const others = dump_rows(*app);
    app->sql(records_sql("GONE-", "gone-owner", "x"));
    // Chat-platform settings go with a removal, not with an orphan purge.
    app->sql("DELETE FROM messaging_config WHERE profile_id = 'gone-owner';");
    auto held = app->history_sync_lock().try_lock();
    ASSERT_TRUE(held);
    ::tavro::test::LogCapture logs;
    auto purging = app->spawn(purge_unregistered_owner_data(app->app(), app->pool()));
    // Polls for up to 2000 times 5 ms, about ten seconds, until the purge queues for the lock.
    // Releasing earlier would not show that it waits.
    for (int i = 0; i < 2000 && app->history_sync_lock().waiter_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(app->history_sync_lock().waiter_count(), 1u);
    // Nothing is deleted while the purge is still waiting.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 1);
    held->unlock();
    EXPECT_TRUE(purging.get());
    EXPECT_EQ(dump_rows(*app), others);
    // The counts are those of the rows records_sql adds for one owner, so changing that helper
    // changes this line.
    EXPECT_EQ(logs.lines_containing("[Profiles] Purged data left behind by unregistered profile gone-owner: 1 "
                                    "conversation(s), 2 meeting(s)")
                  .size(),
              1u);
    EXPECT_THAT(app->audited("gone-owner"), Contains("profile_orphans_purged"));
}

TEST_F(RemovalResume, AFailingOrphanPurgeIsLoggedAndTheCommandStillSucceeds) {
    app->add("user-a", "org-a");
    app->sql(records_sql("GONE-", "gone-owner", "x"));
    // The trigger aborts the first delete from runs, and its text "injected" comes back at the end
    // of the logged message, after the stage name.
    app->sql("CREATE TRIGGER refuse_runs BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    ::tavro::test::LogCapture logs;
    // must() fails the test on an error, so this line checks that the failed purge does not fail
    // the start.
    must(app->run(run_startup_migration(app->app(), app->pool(), vendor_api_origin(), system_clock())));
    EXPECT_EQ(
        logs.lines_containing("[Profiles] Could not purge data of unregistered profiles: purge stage runs: injected")
            .size(),
        1u);
    // Its lock was released.
    EXPECT_TRUE(app->history_sync_lock().try_lock());
}

}  // namespace
}  // namespace tavro::profiles::test
