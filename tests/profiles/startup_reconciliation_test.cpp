// The start-up reconciliation: profile states against their token slots, the grace of an
// unfinished sign-in, the adoption of an active profile, over the real keyring and "chat.db".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>

#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "credentials/identity_audit.hpp"
#include "profiles/migration_test_support.hpp"
#include "profiles/profile_ownership.hpp"
#include "profiles/profile_verification.hpp"
#include "support/kill_and_resume.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

using ::tavro::support::Reply;
using ::testing::ElementsAre;

// Runs the start-up code against a real keyring and database, with profiles and token slots
// planted directly by the fixture. Reconciliation judges each state by the slots that exist and by
// age relative to a fixed clock; adoption then picks an active profile where none is set, moving
// over older unowned tokens when they belong to its account. Results are read back through the
// registry, the slots, the audit trail and the emitted events. The locked-keyring case spans two
// processes: a parent starts this same binary again under a separate keyring session, and the
// child plants its data before locking the collection.
constexpr std::int64_t kNow = 1'700'000'000;

// Fixes the fields that these tests do not vary, so a profile here is told apart by its user id
// and its state.
CreateProfileInput input_of(std::string user, ProfileState state, std::string org = "org") {
    return CreateProfileInput{.account_user_id = std::move(user),
                              .email = "e@example.com",
                              .display_name = "N",
                              .org_id = std::move(org),
                              .org_name = "O",
                              .avatar_url = std::nullopt,
                              .state = state};
}

class StartupReconciliation : public testing::Test {
protected:
    // The keyring check comes first, so nothing is opened or stored when the test cannot run. In
    // that case `app` stays empty, and a derived SetUp has to look before using it.
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        app.emplace(test_service());
    }
    // Plants a row and its slots directly, so a test can build combinations such as a ready
    // profile without a refresh token. A slot switched off is simply never written. Token values
    // carry the user's name ("a-old", "r-old"), so they differ between profiles.
    Profile add(std::string user, ProfileState state, std::int64_t created_at, bool access = true,
                bool refresh = true) {
        // `input_of` gets a copy of `user`, because the name is needed again below for the token
        // values.
        auto profile = app->db([&](database::Db& db) { return create_profile(db, input_of(user, state), created_at); });
        if (access) app->store_profile(profile.id, ProfileCredentialKind::AccessToken, "a-" + user);
        if (refresh) app->store_profile(profile.id, ProfileCredentialKind::RefreshToken, "r-" + user);
        return profile;
    }
    std::optional<Profile> get(std::string const& id) {
        return app->db([&](database::Db& db) { return get_profile(db, id); });
    }
    // Takes the list of profiles just before the call, so rows added or changed earlier in the
    // test are seen. The strings returned on success are the ids of profiles whose removal is
    // still to be finished.
    Result<std::vector<std::string>> reconcile(std::int64_t now = kNow) {
        auto const profiles = app->profiles();
        return reconcile_local_profile_states(app->app(), app->pool(), profiles, now);
    }
    Result<void> adopt() {
        return app->run(adopt_stranded_migration(app->app(), app->pool(), vendor_api_origin(), system_clock()));
    }
    // Keeps the order that `read_recent` gives. Some tests compare the whole list, so an extra
    // event fails them too; the adoption test looks at the last entry only.
    std::vector<std::string> audited(std::string const& id) {
        std::vector<std::string> events;
        for (auto const& entry : must(identity_audit::read_recent(app->app(), id)))
            events.push_back(entry.event);
        return events;
    }

    ::tavro::test::TempAppData home;
    // Declared after `home`, so it is destroyed first, while the temporary data directory still
    // exists. It is optional because it may be built only once SetUp has passed the keyring check.
    std::optional<MigrationApp> app;
};

TEST_F(StartupReconciliation, AnUnfinishedSignInIsDiscardedOnlyAfterItsGrace) {
    struct Case {
        std::int64_t age;
        bool refresh;
        std::optional<ProfileState> after;  // nullopt: discarded
    };
    // The grace ends at exactly 900 seconds: created at kNow - 899 the profile is left as it is,
    // at kNow - 900 it goes. A refresh token beside the access token makes age irrelevant, so both
    // 5 and 100'000 seconds end as Ready.
    Case const cases[] = {
        {899, false, ProfileState::Provisioning},
        {900, false, std::nullopt},
        {5, true, ProfileState::Ready},
        {100'000, true, ProfileState::Ready},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.age);
        // Survivors of earlier rounds stay in the same database, so the user id has to differ per
        // case: "u899", "u900", "u5r", "u100000r". They are reconciled again each round, and the
        // fixed clock keeps the 899 case inside its grace.
        auto const profile = add("u" + std::to_string(c.age) + (c.refresh ? "r" : ""), ProfileState::Provisioning,
                                 kNow - c.age, true, c.refresh);
        // Gives the profile a conversation and a journal entry, so that the discard can be checked
        // for what it does to data hanging on the row, not just to the row itself.
        app->sql("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c-" + profile.id + "', '" +
                 profile.id + "', 't', 1)");
        app->db([&](database::Db& db) { return journal_step(db, profile.id, "some_step", 1); });
        must(reconcile());
        auto const stored = get(profile.id);
        if (c.after) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->state, *c.after);
            continue;
        }
        EXPECT_FALSE(stored);
        EXPECT_TRUE(app->journal(profile.id).empty());
        EXPECT_EQ(app->of_profile(profile.id, ProfileCredentialKind::AccessToken), std::nullopt);
        EXPECT_THAT(audited(profile.id), ElementsAre("profile_provisioning_discarded"));
        // Its history goes back to no owner rather than being purged as an unregistered owner's.
        EXPECT_EQ(
            app->count("SELECT COUNT(*) FROM conversations WHERE id = 'c-" + profile.id + "' AND profile_id IS NULL"),
            1);
    }
}

// The creation times are far older than the 900-second grace, yet no row is discarded: the grace
// concerns provisioning profiles alone. One missing slot of either kind is enough to turn Ready
// into NeedsReauth.
TEST_F(StartupReconciliation, ReadyProfilesFollowTheirSlotsAndRemovingOnesAreHandedOn) {
    auto const complete = add("complete", ProfileState::Ready, 1);
    auto const no_refresh = add("no-refresh", ProfileState::Ready, 2, true, false);
    auto const no_access = add("no-access", ProfileState::Ready, 3, false, true);
    // Has both tokens and still stays NeedsReauth: reconciliation lowers a ready profile but does
    // not lift this state because the slots are filled.
    auto const reauth = add("reauth", ProfileState::NeedsReauth, 4);
    auto const removing = add("removing", ProfileState::Removing, 5, false, false);
    // The removing profile has no tokens either, but it is reported by id instead of being marked
    // for sign-in. Its row is still there afterwards, so finishing the removal is left to whoever
    // receives the list.
    auto const removed = must(reconcile());
    EXPECT_THAT(removed, ElementsAre(removing.id));
    EXPECT_EQ(get(complete.id)->state, ProfileState::Ready);
    EXPECT_EQ(get(no_refresh.id)->state, ProfileState::NeedsReauth);
    EXPECT_EQ(get(no_access.id)->state, ProfileState::NeedsReauth);
    EXPECT_THAT(audited(no_refresh.id), ElementsAre("profile_reauthentication_required"));
    EXPECT_EQ(get(reauth.id)->state, ProfileState::NeedsReauth);
    EXPECT_EQ(get(removing.id)->state, ProfileState::Removing);
}

// The row is written with SQL because `add` takes its id from `create_profile` and could not plant
// this one.
TEST_F(StartupReconciliation, ARegistryRowThatIsNoUuidFailsEveryCall) {
    app->sql(
        "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, avatar_updated_at, pinned, "
        "state, created_at, last_active_at) VALUES ('not-a-uuid', 'u', 'e', 'n', 'o', 'on', 0, 0, 'ready', 1, 1)");
    // The second round shows that a failed run is not remembered as done: the same row stops it
    // again with the same message.
    for (int call = 0; call < 2; ++call) {
        auto const ran = app->migrate();
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message, "profile id must be a UUID");
    }
}

// Order of preference: a profile whose creation step was journaled, then the lowest creation time.
// Both rules apply only among states that can become active, which include NeedsReauth but neither
// Provisioning nor Removing.
TEST_F(StartupReconciliation, AdoptionPicksTheMigratedProfileThenTheOldest) {
    struct Case {
        char const* name;
        std::vector<std::tuple<std::string, ProfileState, std::int64_t, bool>>
            profiles;  // user, state, created, journaled
        std::optional<std::string> adopted;
    };
    // In the first case "migrated" wins although it was created at 9 against 1 and needs a new
    // sign-in. In the third, "prov" is both older and journaled, but its state rules it out and
    // "ready" is taken.
    Case const cases[] = {
        {"journaled beats older",
         {{"old", ProfileState::Ready, 1, false}, {"migrated", ProfileState::NeedsReauth, 9, true}},
         "migrated"},
        {"oldest without a journal",
         {{"young", ProfileState::Ready, 9, false}, {"old", ProfileState::Ready, 3, false}},
         "old"},
        {"journaled but provisioning does not count",
         {{"prov", ProfileState::Provisioning, 1, true}, {"ready", ProfileState::Ready, 9, false}},
         "ready"},
        {"nothing that can become active",
         {{"prov", ProfileState::Provisioning, 1, false}, {"gone", ProfileState::Removing, 2, false}},
         std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one app, so the rows and recorded events of the previous case are
        // dropped first.
        app->sql("DELETE FROM profiles");
        app->events().clear();
        std::map<std::string, std::string> ids;
        for (auto const& [user, state, created, journaled] : c.profiles) {
            auto const profile = add(user, state, created);
            ids[user] = profile.id;
            if (journaled) {
                app->db([&](database::Db& db) { return journal_step(db, profile.id, kStepProfileCreated, 1); });
            }
        }
        // The active id is kept apart from the profile rows and outlives their deletion. Without
        // this call the last case, which expects none, would begin with the id adopted in the case
        // before it.
        must(clear_active_profile(app->app()));
        must(adopt());
        auto const changed = app->events().events_named(kProfilesChangedEvent);
        if (!c.adopted) {
            EXPECT_EQ(app->active_id(), std::nullopt);
            EXPECT_TRUE(changed.empty());
            continue;
        }
        EXPECT_EQ(app->active_id(), ids[*c.adopted]);
        // Events were cleared before the profiles were added, so exactly one means that adoption
        // announces itself once and that the setup steps announce nothing.
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].payload_json(), (nlohmann::json{{"profileId", ids[*c.adopted]}}));
        EXPECT_EQ(audited(ids[*c.adopted]).back(), "inaugural_profile_adopted");
    }
}

TEST_F(StartupReconciliation, AnActiveIdNamingNoRegisteredProfileCountsAsUnset) {
    // Older than `other`, so adoption would choose this one if it disregarded the active id
    // already set.
    auto const ready = add("ready", ProfileState::Ready, 1);
    auto const other = add("other", ProfileState::Ready, 2);
    must(set_active_profile(app->app(), app->pool(), other.id, 3));
    must(adopt());
    EXPECT_EQ(app->active_id(), other.id);

    // The active profile's row is gone (a removal cut off before choosing its replacement).
    app->sql("DELETE FROM profiles WHERE id = '" + other.id + "'");
    // The stored id now names no row, so the choice is made afresh and falls on the one profile
    // left.
    must(adopt());
    EXPECT_EQ(app->active_id(), ready.id);
}

class StartupAdoptionWithLegacyTokens : public StartupReconciliation {
protected:
    void SetUp() override {
        StartupReconciliation::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function. Going on
        // would dereference an empty `app`.
        if (IsSkipped() || HasFatalFailure()) return;
        vendor = VendorStandIn::start();
        tokens = sign_in_at_vendor(*app, *vendor);
        app->store_legacy(ProfileCredentialKind::AccessToken, tokens.access);
        app->store_legacy(ProfileCredentialKind::RefreshToken, tokens.refresh);
    }
    std::unique_ptr<VendorStandIn> vendor;
    VendorTokens tokens;
};

TEST_F(StartupAdoptionWithLegacyTokens, TokensOfTheProfilesAccountMoveInAndLiftNeedsReauth) {
    // The profile starts without slots of its own, so whatever is found there later came from the
    // legacy ones.
    auto const profile = add(kUserId, ProfileState::NeedsReauth, 1, false, false);
    must(adopt());
    EXPECT_EQ(get(profile.id)->state, ProfileState::Ready);
    EXPECT_EQ(app->active_id(), profile.id);
    EXPECT_EQ(app->of_profile(profile.id, ProfileCredentialKind::AccessToken), tokens.access);
    // The tokens are moved, not copied: the legacy slot is empty once the profile holds them.
    EXPECT_EQ(app->legacy(ProfileCredentialKind::AccessToken), std::nullopt);
    // Whose tokens they are is settled by a single request to the vendor.
    EXPECT_EQ(vendor->count("GET", "/auth/me"), 1u);
}

TEST_F(StartupAdoptionWithLegacyTokens, AnotherAccountsTokensStayWhereTheyAre) {
    auto const profile = add("someone-else", ProfileState::NeedsReauth, 1, false, false);
    must(adopt());
    // Still adopted, but neither the tokens moved nor the state was lifted.
    EXPECT_EQ(app->active_id(), profile.id);
    EXPECT_EQ(get(profile.id)->state, ProfileState::NeedsReauth);
    EXPECT_EQ(app->of_profile(profile.id, ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_EQ(app->legacy(ProfileCredentialKind::AccessToken), tokens.access);
    EXPECT_EQ(app->legacy(ProfileCredentialKind::RefreshToken), tokens.refresh);
}

// ---- A locked keyring ----
// Locking the collection cannot be undone from here, so the case runs in a child with a keyring
// of its own (a second scripts/with-secret-service session).

constexpr char kLockedChild[] = "TAVRO_LOCKED_KEYRING_CHILD";

std::filesystem::path with_secret_service_script() {
    return tavro::source_checkout_dir() / "scripts" / "with-secret-service";
}

// Asks the Secret Service over the session bus to lock the login collection. The arguments "ao",
// "1" and the path are busctl's form of an array holding one object path. It waits for busctl to
// exit, so the request has been answered before the caller goes on.
Result<void> lock_default_collection() {
    SpawnOptions options;
    options.program = "busctl";
    options.args = {"--user",
                    "call",
                    "org.freedesktop.secrets",
                    "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service",
                    "Lock",
                    "ao",
                    "1",
                    "/org/freedesktop/secrets/collection/login"};
    options.environment = Environment::current();
    options.standard_output = Stdio::null();
    auto child = TRY(Process::spawn(std::move(options)));
    auto const status = TRY(child->wait());
    if (!status.success()) return fail(ErrorKind::Internal, "busctl could not lock the collection");
    return {};
}

// A locked keyring must not be read as empty slots. If it were, `old`, 5000 seconds into a sign-in
// without a refresh token, would be discarded, and `ready` would be marked NeedsReauth.
TEST(StartupReconciliationLockedKeyringChild, FailsInsteadOfMarkingOrDiscarding) {
    if (std::getenv(kLockedChild) == nullptr) GTEST_SKIP() << "runs only as the child of its parent test";
    ::tavro::test::TempAppData home;
    MigrationApp app(test_service());
    auto const old = app.db(
        [&](database::Db& db) { return create_profile(db, input_of("old", ProfileState::Provisioning), kNow - 5000); });
    auto const ready =
        app.db([&](database::Db& db) { return create_profile(db, input_of("r", ProfileState::Ready), 1); });
    // The tokens have to be stored while the collection is still unlocked, hence before the lock
    // below.
    for (auto const& id : {old.id, ready.id}) {
        app.store_profile(id, ProfileCredentialKind::AccessToken, "a");
    }
    app.store_profile(ready.id, ProfileCredentialKind::RefreshToken, "r");
    must(lock_default_collection());

    auto const profiles = app.profiles();
    auto const reconciled = reconcile_local_profile_states(app.app(), app.pool(), profiles, kNow);
    ASSERT_FALSE(reconciled);
    EXPECT_THAT(reconciled.error().message, ::testing::HasSubstr("locked"));
    EXPECT_TRUE(app.db([&](database::Db& db) { return get_profile(db, old.id); }));
    EXPECT_EQ(app.db([&](database::Db& db) { return get_profile(db, ready.id); })->state, ProfileState::Ready);
    // Written last: a failed ASSERT returns before this line, so no marker appears. A failed
    // EXPECT still gets here and shows in the exit status instead, which is why the parent checks
    // both.
    std::ofstream(std::getenv(kLockedChild)) << "ran";
}

TEST(StartupReconciliationLockedKeyring, ALockedCollectionFailsTheCall) {
    TAVRO_REQUIRE_THROWAWAY_KEYRING();
    // The variable is set only for the child, so this keeps a child from starting another one.
    if (std::getenv(kLockedChild) != nullptr) GTEST_SKIP();
    SpawnOptions options;
    options.program = with_secret_service_script().string();
    std::error_code error;
    // The link is resolved here because inside the script /proc/self/exe would name a different
    // program. The filter limits the child to its one test.
    options.args = {std::filesystem::read_symlink("/proc/self/exe", error).string(),
                    "--gtest_filter=StartupReconciliationLockedKeyringChild.*"};
    options.environment = Environment::current();
    // The child writes here when it ran to its end, so a skipped child cannot pass for one that ran.
    ::tavro::test::TempAppData scratch;
    auto const marker = scratch.root() / "locked-child-ran";
    // One variable does two jobs: its presence lets the child test run, and its value tells it
    // where to write the marker.
    options.environment.set(kLockedChild, marker.string());
    // libsecret leaks one GPtrArray of its own in a lookup that meets a locked collection (made and
    // dropped in its main loop, under secret_password_lookupv_binary_sync), which the child's one
    // test is about: the child's leak check is off (the unlocked lookups of the other tests count).
    if (auto const asan = options.environment.get("ASAN_OPTIONS"))
        options.environment.set("ASAN_OPTIONS", std::string(*asan) + ":detect_leaks=0");
    options.standard_output = Stdio::null();
    auto child = must(Process::spawn(std::move(options)));
    EXPECT_TRUE(must(child->wait()).success());
    EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tavro::profiles::test
