// Kill -9 at every journal step and purge stage of a removal, then start again: the start-up
// sequence resumes the removal. The killed run is a child, this test binary again over the same
// home, keyring service and vendor stand-in; so is a start killed again at the same point; the
// start that finishes runs in the test's own process, as a new launch over the same files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_wallet.hpp"
#include "profiles/removal_test_support.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

constexpr char kRemovalChildService[] = "TAVRO_REMOVAL_CHILD_SERVICE";
constexpr char kRemovalChildMode[] = "TAVRO_REMOVAL_CHILD_MODE";
constexpr char kRemovalChildProfile[] = "TAVRO_REMOVAL_CHILD_PROFILE";
constexpr char kRemovalChildTest[] = "ProfileRemovalCrashChild.RunsOnce";

// A start of the app over the installation: the reconciliation resumes a removal cut short. The
// child runs it, and so does the test itself for a start that is not to be killed.
void start_the_removal_app(std::string const& service) {
    RemovalApp app(service);
    auto const started = app.run(profiles_run_inaugural_migration_command(app.app()));
    ASSERT_TRUE(started) << started.error().message;
    app.run(startup_follow_up_settled());
}

// The child: the page's removal, or a start of the app.
TAVRO_CHILD_ACTION(ProfileRemovalCrashChild, RunsOnce) {
    char const* service = std::getenv(kRemovalChildService);
    if (service == nullptr) GTEST_SKIP() << "runs only as the child of ProfileRemovalCrash";
    std::string_view const mode = std::getenv(kRemovalChildMode);
    if (mode == "start") {
        start_the_removal_app(service);
        return;
    }
    RemovalApp app(service);
    if (mode == "remove" || mode == "remove_forced") {
        auto const removed = app.run(
            profiles_remove_from_device_command(app.app(), std::getenv(kRemovalChildProfile), mode == "remove_forced"));
        ASSERT_TRUE(removed) << removed.error().message;
    } else if (mode == "remove_deferred") {
        auto const removed =
            app.run(profiles_remove_from_device_command(app.app(), std::getenv(kRemovalChildProfile), false));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message, kRemovalDeferred);
    } else {
        ADD_FAILURE() << "no child mode " << mode;
    }
}

class ProfileRemovalCrash : public testing::Test {
protected:
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        vendor = support::VendorStandIn::start();
    }

    // Two profiles with records everywhere; the second one, active and signed in, is removed.
    struct Installation {
        ::tavro::test::TempAppData home;
        RemovalApp app{test_service()};
        Profile ana;
        Profile bo;
        SignedIn tokens;
        std::vector<std::string> others;  // every row that is not the removed profile's
        // Each point's own: a table makes hundreds of installations in one test.
        ~Installation() { forget_keyring_service(app.service()); }
    };
    std::unique_ptr<Installation> install() {
        auto installation = std::make_unique<Installation>();
        auto& app = installation->app;
        installation->ana = app.add("user-ana", "org-a");
        installation->bo = app.add("user-bo", "org-b");
        app.store(installation->ana.id, ProfileCredentialKind::AccessToken, "ana-access");
        app.store(installation->ana.id, ProfileCredentialKind::RefreshToken, "ana-refresh");
        app.sql(records_sql("ANA-", installation->ana.id, "ana-canary"));
        app.sql(records_sql("BOB-", installation->bo.id, "bob-canary"));
        installation->tokens = sign_in_removed(app, *vendor, installation->bo);
        plant_secrets_and_entries(*installation);
        app.set_active(installation->bo.id);
        // The schema preparation runs once per launch and fills the missing updated_at of synced
        // rows from created_at (as it does for rows of older versions); the snapshot is taken after
        // it has, as the resuming starts will have it. A restart inside this process would not run
        // it again; this does, as the child that only opened the database did.
        app.prepare_as_a_new_launch();
        installation->others = rows_without(dump_rows(app), {"BOB-", installation->bo.id});
        return installation;
    }
    // Besides the tokens, keys and session: a wallet, a provider key and a skill secret in the
    // keyring, its store entries, and the copy from before profiles (its migration finished).
    static void plant_secrets_and_entries(Installation& installation) {
        auto& app = installation.app;
        auto const& id = installation.bo.id;
        must(credential_store::store_profile_provider_api_key(app.app(), id, kWalletProvider, Secret("wallet-key")));
        must(credential_store::store_profile_provider_api_key(app.app(), id, "openai", Secret("sk-openai")));
        must(credential_store::store(app.app(),
                                     must(CredentialDescriptor::profile_skill_secret(id, "binding", "TOKEN")),
                                     Secret("skill-secret")));
        app.seed_store("crypto-wallet.json", {{id + ":wallet_address", "0xabc"}});
        app.seed_store(kSettingsStore, {{"toolsets:" + id, "x"}, {"dadod_bridge_chats_shared:" + id, true}});
        app.seed_store("provider-settings.json", {{"provider-settings:" + id, "x"}});
        app.seed_store("mcp-oauth.json", {{"mcp_client_id:" + id, "client"}, {"mcp_token_expiry:" + id, "1"}});
        for (auto const step : {kStepProfileCreated, kStepMigrationComplete})
            app.db([&](database::Db& db) { return journal_step(db, id, step, 1); });
        std::ofstream(app.file(kBackupFileName)) << "copy";
    }

    ::tavro::test::ChildVariables child_of(Installation const& installation, std::string_view mode) const {
        return {{kRemovalChildService, installation.app.service()},
                {kRemovalChildMode, std::string(mode)},
                {kRemovalChildProfile, installation.bo.id},
                {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    }

    // What must hold once the resumes have ended.
    void expect_removed_cleanly(Installation& installation) {
        auto& app = installation.app;
        app.restart();
        auto const& bo = installation.bo;
        EXPECT_FALSE(app.get(bo.id));
        auto const rows = dump_rows(app);
        EXPECT_EQ(rows_without(rows, {"BOB-", bo.id}), rows) << "rows of the removed profile are left";
        EXPECT_EQ(rows, installation.others) << "rows of the other profile changed";

        auto const queued = app.queued();
        auto const owed = [&](auto predicate) {
            return std::any_of(queued.begin(), queued.end(),
                               [&](auto const& entry) { return entry.profile_id == bo.id && predicate(entry.target); });
        };
        auto const kinds = app.stored_kinds(bo.id);
        auto const items = app.keyring_items(bo.id);
        if (queued.empty()) {
            EXPECT_TRUE(kinds.empty());
            EXPECT_THAT(items, ::testing::IsEmpty());
        } else {
            EXPECT_THAT(
                kinds, ::testing::ElementsAre(ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken));
            EXPECT_THAT(items,
                        ::testing::UnorderedElementsAre(
                            must(CredentialDescriptor::profile(bo.id, ProfileCredentialKind::AccessToken)).account,
                            must(CredentialDescriptor::profile(bo.id, ProfileCredentialKind::RefreshToken)).account));
        }
        EXPECT_FALSE(std::filesystem::exists(app.file(kBackupFileName)));
        // A session id was stored throughout: never the account-wide sign-out.
        EXPECT_EQ(vendor->count("POST", "/auth/logout"), logouts_before);
        bool const keys_owed =
            owed([](auto const& target) { return std::holds_alternative<revocation_queue::ApiKeyTarget>(target); });
        EXPECT_TRUE(keys_revoked(*vendor, "org-b", {"ka", "kb"}) || keys_owed);
        bool const session_ended = vendor->count("DELETE", "/sessions/" + installation.tokens.session_id) > 0 ||
                                   vendor->count("POST", "/auth/logout") > logouts_before;
        bool const session_owed =
            owed([](auto const& target) { return !std::holds_alternative<revocation_queue::ApiKeyTarget>(target); });
        EXPECT_TRUE(session_ended || session_owed);

        auto const active = app.active_id();
        if (active) {
            auto const profile = app.get(*active);
            ASSERT_TRUE(profile) << "the active id names a deleted profile";
            EXPECT_TRUE(can_become_active(profile->state));
        }

        // Once the queue has settled what is owed, the retained tokens go too.
        if (!queued.empty()) {
            revocation_queue::SharedConnectionProfileRecords records(app.app());
            EXPECT_TRUE(app.run(revocation_queue::drain_pending(app.app(), records)));
            EXPECT_TRUE(app.queued().empty());
            EXPECT_THAT(app.keyring_items(bo.id), ::testing::IsEmpty());
        }
        // No store entry names it (the queue's ledger in "settings.json" included, once settled).
        for (auto const* store : {"settings.json", "provider-settings.json", "mcp-oauth.json", "crypto-wallet.json"})
            EXPECT_EQ(app.store_json(store).dump().find(bo.id), std::string::npos) << store;
    }

    // The next start after the kill, in this process: nothing kills it.
    static bool start_again(Installation const& installation) {
        return ::tavro::test::start_again_here(installation.app.file("chat.db"),
                                               [&] { start_the_removal_app(installation.app.service()); });
    }

    enum class Path { Unforced, Forced, Deferred };
    // The removal's vendor side for one run: on the forced and deferred paths the next device
    // session revocation fails.
    void script_vendor(Installation const& installation, Path path) {
        if (path == Path::Unforced) return;
        vendor->script("DELETE", "/sessions/" + installation.tokens.session_id, support::Reply::json(500, "{}"));
    }
    static std::string_view mode_of(Path path) {
        switch (path) {
            case Path::Unforced:
                return "remove";
            case Path::Forced:
                return "remove_forced";
            case Path::Deferred:
                return "remove_deferred";
        }
        return "remove";
    }

    // Every fault point the path's removal reaches, killed there in turn, then resumed by starts.
    void kill_at_every_point(Path path, std::set<std::string> const& twice) {
        std::vector<std::string> points;
        {
            auto traced = install();
            script_vendor(*traced, path);
            points = ::tavro::test::trace_fault_points(kRemovalChildTest, child_of(*traced, mode_of(path)));
        }
        ASSERT_FALSE(points.empty());
        for (auto const& point : points) {
            SCOPED_TRACE(point);
            auto installation = install();
            logouts_before = vendor->count("POST", "/auth/logout");
            script_vendor(*installation, path);
            auto killed = child_of(*installation, mode_of(path));
            killed.emplace_back("TAVRO_TEST_FAULTS", point);
            ASSERT_TRUE(::tavro::test::run_child(kRemovalChildTest, killed).killed());
            auto const start = child_of(*installation, "start");
            if (twice.contains(point)) {
                auto again = start;
                again.emplace_back("TAVRO_TEST_FAULTS", point);
                auto const outcome = ::tavro::test::run_child(kRemovalChildTest, again);
                EXPECT_TRUE(outcome.killed() || outcome.passed());
            }
            ASSERT_TRUE(start_again(*installation));
            // A deferred removal killed before its failing request meets that failure on the first
            // start and defers again; the next start finishes it.
            if (path == Path::Deferred && installation->app.get(installation->bo.id)) {
                ASSERT_TRUE(start_again(*installation));
            }
            expect_removed_cleanly(*installation);
        }
    }

    std::unique_ptr<support::VendorStandIn> vendor;
    std::size_t logouts_before = 0;
};

TEST_F(ProfileRemovalCrash, AKillAtAnyPointIsFinishedByTheNextStart) {
    std::vector<std::string> points;
    {
        auto traced = install();
        points = ::tavro::test::trace_fault_points(kRemovalChildTest, child_of(*traced, "remove"));
    }
    for (auto const* expected :
         {"removal.removal_agents_stopped", "removal.removal_leases_revoked", "removal.removal_keys_revoked",
          "removal.session_revoked_precise", "purge.linked_meetings", "purge.meetings", "purge.conversations",
          "purge.runs", "purge.sync_outbox", "purge.history_sync_state", "removal.purge.credentials",
          "removal.removal_purged", "removal.replacement_chosen", "removal.row_deleted"}) {
        EXPECT_THAT(points, ::testing::Contains(std::string(expected)));
    }

    // A few points are hit again while the resume runs.
    std::set<std::string> const twice = {"purge.runs", "removal.purge.credentials", "removal.replacement_chosen"};
    for (auto const& point : points) {
        SCOPED_TRACE(point);
        auto installation = install();
        logouts_before = vendor->count("POST", "/auth/logout");
        auto killed = child_of(*installation, "remove");
        killed.emplace_back("TAVRO_TEST_FAULTS", point);
        ASSERT_TRUE(::tavro::test::run_child(kRemovalChildTest, killed).killed());
        auto const start = child_of(*installation, "start");
        if (twice.contains(point)) {
            auto again = start;
            again.emplace_back("TAVRO_TEST_FAULTS", point);
            auto const outcome = ::tavro::test::run_child(kRemovalChildTest, again);
            EXPECT_TRUE(outcome.killed() || outcome.passed());
        }
        ASSERT_TRUE(start_again(*installation));
        expect_removed_cleanly(*installation);
    }
}

TEST_F(ProfileRemovalCrash, AForcedRunKilledAnywhereNeverSignsTheAccountOutAndTheQueueFinishesIt) {
    kill_at_every_point(Path::Forced, {"removal.purge.credentials", "removal.replacement_chosen"});
}

TEST_F(ProfileRemovalCrash, ADeferredRunKilledAnywhereIsFinishedByTheNextStarts) {
    kill_at_every_point(Path::Deferred, {"removal.removal_keys_revoked"});
}

}  // namespace
}  // namespace tavro::profiles::test
