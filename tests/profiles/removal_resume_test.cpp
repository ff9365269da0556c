// The end of the start-up sequence: interrupted removals resumed one after the other, and the data
// of owners no longer registered purged under the history-sync lock only when there is any.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profiles/inaugural_migration.hpp"
#include "profiles/removal_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

using ::tavro::support::Reply;
using ::testing::Contains;

class RemovalResume : public testing::Test {
protected:
    void SetUp() override {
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
    vendor->script("DELETE", "/organizations/org-a/api-keys/rec-a", Reply::json(500, "{}"));
    app->sql(records_sql("GONE-", second.id, "x"));
    ::tavro::test::LogCapture logs;
    // As a start of the app makes it: the reconciliation finds both, the first defers.
    must(app->run(run_startup_migration(app->app(), app->pool(), vendor_api_origin(), system_clock())));
    EXPECT_EQ(logs.lines_containing(std::string("[Profiles] Interrupted removal is still pending: ") +
                                    std::string(kRemovalDeferred))
                  .size(),
              1u);
    EXPECT_EQ(app->get(first.id)->state, ProfileState::Removing);
    EXPECT_FALSE(app->get(second.id));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 0);
    EXPECT_EQ(app->active_id(), stays.id);
}

TEST_F(RemovalResume, WithoutUnregisteredOwnersTheLockIsNeverTaken) {
    auto const kept = app->add("user-a", "org-a");
    app->sql(records_sql("KEEP-", kept.id, "x"));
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
    auto const others = dump_rows(*app);
    app->sql(records_sql("GONE-", "gone-owner", "x"));
    // Chat-platform settings go with a removal, not with an orphan purge.
    app->sql("DELETE FROM messaging_config WHERE profile_id = 'gone-owner';");
    auto held = app->history_sync_lock().try_lock();
    ASSERT_TRUE(held);
    ::tavro::test::LogCapture logs;
    auto purging = app->spawn(purge_unregistered_owner_data(app->app(), app->pool()));
    for (int i = 0; i < 2000 && app->history_sync_lock().waiter_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(app->history_sync_lock().waiter_count(), 1u);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'GONE-c'"), 1);
    held->unlock();
    EXPECT_TRUE(purging.get());
    EXPECT_EQ(dump_rows(*app), others);
    EXPECT_EQ(logs.lines_containing("[Profiles] Purged data left behind by unregistered profile gone-owner: 1 "
                                    "conversation(s), 2 meeting(s)")
                  .size(),
              1u);
    EXPECT_THAT(app->audited("gone-owner"), Contains("profile_orphans_purged"));
}

TEST_F(RemovalResume, AFailingOrphanPurgeIsLoggedAndTheCommandStillSucceeds) {
    app->add("user-a", "org-a");
    app->sql(records_sql("GONE-", "gone-owner", "x"));
    app->sql("CREATE TRIGGER refuse_runs BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    ::tavro::test::LogCapture logs;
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
