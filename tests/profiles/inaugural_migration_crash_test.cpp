// Kill -9 at every fault point of a whole migration, then resume at the next start: the killed child
// is this test binary again, over the same home, keyring service and vendor stand-in; the start
// after it runs in the test's own process, as a new launch over the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "credentials/credential_descriptors.hpp"
#include "profiles/migration_test_support.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

constexpr char kChildService[] = "TAVRO_MIGRATION_CHILD_SERVICE";
constexpr char kChildTest[] = "InauguralMigrationCrashChild.RunsTheCommandOnce";

// One call of the command, as a start of the app makes it: in the child that is killed, and in the
// test's own process for the start after it.
void run_the_migration_once(std::string const& service) {
    MigrationApp app(service);
    auto const answer = app.run(profiles_run_inaugural_migration_command(app.app()));
    ASSERT_TRUE(answer) << answer.error().message;
}

TAVRO_CHILD_ACTION(InauguralMigrationCrashChild, RunsTheCommandOnce) {
    char const* service = std::getenv(kChildService);
    if (service == nullptr) GTEST_SKIP() << "runs only as the child of InauguralMigrationCrash";
    run_the_migration_once(service);
}

class InauguralMigrationCrash : public testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        vendor = VendorStandIn::start();
    }

    // A fresh pre-profile installation in a home of its own.
    struct Installation {
        ::tavro::test::TempAppData home;
        MigrationApp app{test_service()};
        VendorTokens tokens;
    };
    std::unique_ptr<Installation> install() {
        auto installation = std::make_unique<Installation>();
        installation->tokens = seed_pre_profile_installation(installation->app, *vendor);
        return installation;
    }
    ::tavro::test::ChildVariables child_of(Installation const& installation) {
        return {{kChildService, installation.app.service()}, {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    }

    // Every secret from before profiles can be read, from its old place or the profile's.
    void expect_every_secret_readable(Installation& installation) {
        auto& app = installation.app;
        app.restart();
        auto const profiles = app.profiles();
        ASSERT_LE(profiles.size(), 1u);
        std::optional<std::string> const id =
            profiles.empty() ? std::nullopt : std::optional<std::string>(profiles[0].id);
        std::pair<ProfileCredentialKind, std::string> const secrets[] = {
            {ProfileCredentialKind::AccessToken, installation.tokens.access},
            {ProfileCredentialKind::RefreshToken, installation.tokens.refresh},
            {ProfileCredentialKind::UserSessionId, installation.tokens.session_id},
        };
        for (auto const& [kind, value] : secrets) {
            if (value.empty()) continue;
            bool const found = app.legacy(kind) == value || (id && app.of_profile(*id, kind) == value);
            EXPECT_TRUE(found) << "credential kind " << static_cast<int>(kind);
        }
        auto const wallet = app.store_json(kWalletStore);
        bool const in_file = wallet.value("private_key", std::string()) == "0xkey";
        bool in_keyring = false;
        if (id) {
            auto const key = must(credential_store::get_profile_provider_api_key(app.app(), *id, kWalletProvider));
            in_keyring = key && key->expose() == "0xkey";
        }
        EXPECT_TRUE(in_file || in_keyring) << "the wallet key";
    }

    void expect_backup_absent_or_clean(MigrationApp& app) {
        if (!app.bytes_of(kBackupFileName)) return;
        auto copy = must(database::Db::open(app.file(kBackupFileName)));
        auto const integrity = copy.query_one<std::string>("PRAGMA integrity_check");
        ASSERT_TRUE(integrity) << "a torn backup: " << integrity.error().message;
        EXPECT_EQ(*integrity, "ok");
        // The installation as it was before the migration.
        EXPECT_EQ(must(copy.query_one<std::int64_t>("SELECT COUNT(*) FROM profiles")), 0);
        EXPECT_EQ(must(copy.query_one<std::int64_t>(kCountOwnerless)), 7);
    }

    std::unique_ptr<VendorStandIn> vendor;
};

TEST_F(InauguralMigrationCrash, AKillAtAnyPointIsFinishedByTheNextProcess) {
    std::vector<std::string> points;
    {
        auto traced = install();
        points = ::tavro::test::trace_fault_points(kChildTest, child_of(*traced));
    }
    // The journal steps and the stages in between are all there.
    for (auto const* expected :
         {"migration.backup_copying", "migration.backup_written", "migration.profile_created",
          "migration.credentials_moved", "migration.credentials_copied", "migration.rows_assigned",
          "migration.local_rows_assigned", "migration.profile_activated", "migration.migration_complete"}) {
        EXPECT_THAT(points, ::testing::Contains(std::string(expected)));
    }

    bool after_creation = false;
    for (auto const& point : points) {
        SCOPED_TRACE(point);
        if (point == "migration.profile_created") after_creation = true;
        auto installation = install();
        auto const variables = child_of(*installation);
        auto with_fault = variables;
        with_fault.emplace_back("TAVRO_TEST_FAULTS", point);
        ASSERT_TRUE(::tavro::test::run_child(kChildTest, with_fault).killed());
        expect_every_secret_readable(*installation);
        expect_backup_absent_or_clean(installation->app);

        auto const backup_before = installation->app.bytes_of(kBackupFileName);
        auto const verified_before = vendor->count("GET", "/auth/me");
        ASSERT_TRUE(::tavro::test::start_again_here(installation->app.file("chat.db"),
                                                    [&] { run_the_migration_once(installation->app.service()); }));

        auto& app = installation->app;
        app.restart();
        auto const profiles = app.profiles();
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].state, ProfileState::Ready);
        EXPECT_EQ(app.active_id(), profiles[0].id);
        EXPECT_EQ(app.count(kCountOwnerless), 0);
        EXPECT_EQ(app.legacy(ProfileCredentialKind::AccessToken), std::nullopt);
        EXPECT_EQ(app.of_profile(profiles[0].id, ProfileCredentialKind::RefreshToken), installation->tokens.refresh);
        expect_every_secret_readable(*installation);
        expect_backup_absent_or_clean(app);
        EXPECT_TRUE(app.bytes_of(kBackupFileName));
        if (after_creation) {
            // Resumed from the journal: no second backup, no second verification.
            EXPECT_EQ(app.bytes_of(kBackupFileName), backup_before);
            EXPECT_EQ(vendor->count("GET", "/auth/me"), verified_before);
        }
    }
}

}  // namespace
}  // namespace tavro::profiles::test
