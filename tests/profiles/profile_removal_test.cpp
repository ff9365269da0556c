// Removing a profile from the device: the journaled workflow over the real keyring, the vendor
// stand-in, a real "chat.db", the real gate and terminal table.
#include "profiles/profile_removal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/memory_source_erase.hpp"
#include "profiles/inaugural_migration.hpp"
#include "profiles/profile_verification.hpp"
#include "profiles/profile_wallet.hpp"
#include "profiles/removal_test_support.hpp"
#include "support/temp_app_data.hpp"
#include "sync/connection_cache.hpp"

namespace tavro::profiles::test {
namespace {

using ::tavro::support::RecordedRequest;
using ::tavro::support::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;

// Makes one fault point answer an error for the scope's life (the points read the variable at
// every call).
class FailAt {
public:
    // The variable then holds the point and its outcome: "removal.replacement_chosen" is stored as
    // "removal.replacement_chosen=fail". The crash test sets the bare point name instead, and
    // there the child is killed. The final 1 lets setenv overwrite a value that is already
    // present.
    explicit FailAt(std::string const& point) { ::setenv("TAVRO_TEST_FAULTS", (point + "=fail").c_str(), 1); }
    // Clears the variable and does not restore an earlier value, so two of these must not be
    // nested: the end of the inner one would switch the outer one off too. The variable belongs to
    // the whole process, so threads other than the test's see it as well.
    ~FailAt() { ::unsetenv("TAVRO_TEST_FAULTS"); }
};

// Most tests remove `bo`, which is signed in at the vendor with records of its own, and use `ana`,
// of another account and organization, to show that nothing else is touched. A test that needs a
// second profile of the same account adds one for "user-bo".
class ProfileRemoval : public testing::Test {
protected:
    // The keyring guard comes first, before anything is written. The vendor must run before
    // `sign_in_removed`, which takes it as an argument, and `ana` ends up active, so a test about
    // removing the active profile has to switch to `bo` itself.
    void SetUp() override {
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        vendor = support::VendorStandIn::start();
        app.emplace(test_service());
        ana = app->add("user-ana", "org-a");
        bo = app->add("user-bo", "org-b");
        app->store(ana.id, ProfileCredentialKind::AccessToken, "ana-access");
        app->store(ana.id, ProfileCredentialKind::RefreshToken, "ana-refresh");
        app->sql(records_sql("ANA-", ana.id, "ana-canary"));
        app->sql(records_sql("BOB-", bo.id, "bob-canary"));
        tokens = sign_in_removed(*app, *vendor, bo);
        app->set_active(ana.id);
    }
    // The request path of the precise revocation, the one that ends only this device's session.
    // The account-wide sign-out is "/auth/logout", and the tests tell the two apart by counting
    // requests to each.
    std::string session_path() const { return "/sessions/" + tokens.session_id; }
    // Revoking the keys starts with a listing of the organization's keys. A count that stays at 1
    // over two runs therefore shows that the second run skipped the key step.
    std::size_t listings() { return vendor->count("GET", "/organizations/org-b/api-keys"); }
    std::size_t changed_events() { return app->events().events_named(kProfilesChangedEvent).size(); }

    ::tavro::test::TempAppData home;
    // Members are destroyed in reverse order, so the app goes before the vendor it talks to and
    // before the home directory that holds its files.
    std::unique_ptr<support::VendorStandIn> vendor;
    // Optional so that SetUp can build it after the keyring guard, and so that a test can replace
    // it with one that has more threads.
    std::optional<RemovalApp> app;
    Profile ana;
    Profile bo;
    SignedIn tokens;
};

// The id is looked up before any step runs, so the refusal leaves no changed row, no event and no
// request at the vendor.
TEST_F(ProfileRemoval, AnUnknownIdIsNotFoundAndChangesNothing) {
    auto const before = dump_rows(*app);
    auto const removed = app->remove(new_uuid_v4_string());
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, kProfileNotFound);
    EXPECT_EQ(dump_rows(*app), before);
    EXPECT_EQ(app->get(bo.id)->state, ProfileState::Ready);
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(vendor->server().requests().empty());
}

TEST_F(ProfileRemoval, ACompleteRunJournalsEachStepInOrderThenTheRowGoes) {
    // Taken before the removal, for the comparison at the end: what remains must equal these rows
    // exactly, so a row of the other profile that was lost or altered shows up too.
    auto const others = rows_without(dump_rows(*app), {"BOB-", bo.id});
    {
        // Stopped just before the row goes, to see the journal the run wrote.
        FailAt stop("removal.replacement_chosen");
        // The run fails here with all of its steps journaled and the profile row still present.
        // Later than this the journal could not be read, since it goes with the row.
        ASSERT_FALSE(app->remove(bo.id));
    }
    EXPECT_THAT(app->journal(bo.id), ElementsAre("removal_agents_stopped", "removal_leases_revoked",
                                                 "removal_keys_revoked", "session_revoked_precise", "removal_purged"));
    EXPECT_EQ(app->get(bo.id)->state, ProfileState::Removing);
    // The second run finds every step journaled and only has the replacement and the row left to
    // do. That is why each vendor count below is 1 and not 2.
    must(app->remove(bo.id));
    EXPECT_FALSE(app->get(bo.id));
    EXPECT_TRUE(app->journal(bo.id).empty());

    // Revoked at the vendor: both stored keys (not the other one), the device session, once each.
    EXPECT_TRUE(keys_revoked(*vendor, "org-b", {"ka", "kb"}));
    EXPECT_FALSE(keys_revoked(*vendor, "org-b", {"kother"}));
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(vendor->count("DELETE", session_path()), 1u);
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 0u);
    // Nothing of the profile is left; everything of the other one is as it was.
    EXPECT_EQ(rows_without(dump_rows(*app), {"BOB-", bo.id}), dump_rows(*app));
    // The line before shows that no row of the removed profile is left; this one shows that the
    // other rows are the same as at the start.
    EXPECT_EQ(dump_rows(*app), others);
    EXPECT_TRUE(app->stored_kinds(bo.id).empty());
    EXPECT_TRUE(app->queued().empty());
    EXPECT_EQ(app->active_id(), ana.id);
    EXPECT_EQ(app->get(ana.id)->state, ProfileState::Ready);
    // The second "profile_removal_started" comes from the second run. It adds no other entry,
    // because each step it would have audited was already journaled by the first.
    EXPECT_THAT(
        app->audited(bo.id),
        ElementsAre("profile_removal_started", "profile_agents_stopped", "profile_leases_revoked",
                    "profile_keys_revoked", "profile_session_revoked", "profile_purged", "profile_removal_started"));
}

// A failed session revocation ends an unforced run before its purge. The steps before it are
// journaled and stay done, so the next run goes straight to the session.
TEST_F(ProfileRemoval, AfterADeferralOnlyTheFailedStepIsTriedAgain) {
    // The scripted answer serves one request. The first DELETE of the session gets the 500 and the
    // one of the second run succeeds, which makes the count of 2 further down.
    vendor->script("DELETE", session_path(), Reply::json(500, "{}"));
    auto const deferred = app->run(remove_profile(app->app(), bo.id, false, vendor_api_origin(), system_clock()));
    ASSERT_FALSE(deferred);
    EXPECT_EQ(deferred.error().message, kRemovalDeferred);
    EXPECT_EQ(app->get(bo.id)->state, ProfileState::Removing);
    // The keys are journaled, the session is not: a step is written only once it is confirmed, and
    // this is what decides where the next run goes on.
    EXPECT_THAT(app->journal(bo.id),
                ElementsAre("removal_agents_stopped", "removal_leases_revoked", "removal_keys_revoked"));
    // The session that could not be confirmed is queued by its id, so it can still be revoked even
    // if no later run of the removal reaches it.
    ASSERT_EQ(app->queued().size(), 1u);
    EXPECT_EQ(app->queued()[0].target,
              revocation_queue::RevocationTarget(revocation_queue::DeviceSessionTarget{tokens.session_id}));
    EXPECT_THAT(app->audited(bo.id), Contains("profile_removal_deferred"));
    EXPECT_EQ(changed_events(), 2u);  // removing, then the deferral
    // Data and credentials stay while the removal is pending.
    EXPECT_EQ(app->stored_kinds(bo.id).size(), 5u);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'BOB-c'"), 1);

    must(app->remove(bo.id));
    // Still the listing of the first run: the journaled key step was not repeated.
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(vendor->count("DELETE", session_path()), 2u);
    EXPECT_FALSE(app->get(bo.id));
    // The session is now confirmed revoked, so the entry queued by the deferral is no longer owed
    // and is dropped with the profile.
    EXPECT_TRUE(app->queued().empty());
    EXPECT_THAT(app->audited(bo.id), Contains("profile_revocation_completed"));
}

// Follows one failing key through an unforced and then a forced run. The unforced run defers and
// keeps everything; the forced one goes on to purge, and what is still owed is left to the queue.
TEST_F(ProfileRemoval, AFailedKeyQueuesEveryKeyIdAndAForcedRunPurgesKeepingTheTokens) {
    struct FixedClock final : Clock {
        // The queue keeps whole seconds: 1'700'000'123'456 ms becomes a created_at of
        // 1'700'000'123, the last 456 ms being cut off.
        std::int64_t now_ms() const override { return 1'700'000'123'456; }
    } clock;
    // Only one deletion is made to fail, yet both "ka" and "kb" are expected in the queue: the key
    // step is confirmed or owed as a whole.
    vendor->script("DELETE", "/organizations/org-b/api-keys/rec-b", Reply::json(500, "{}"));
    auto const deferred = app->run(remove_profile(app->app(), bo.id, false, vendor_api_origin(), clock));
    ASSERT_FALSE(deferred);
    EXPECT_EQ(deferred.error().message, kRemovalDeferred);
    std::vector<revocation_queue::PendingRevocation> const owed{
        {.profile_id = bo.id, .target = revocation_queue::ApiKeyTarget{"org-b", "ka"}, .created_at = 1'700'000'123},
        {.profile_id = bo.id, .target = revocation_queue::ApiKeyTarget{"org-b", "kb"}, .created_at = 1'700'000'123}};
    EXPECT_EQ(app->queued(), owed);

    // Forced: the key fails again, yet the data and the row go; access and refresh stay for the queue.
    vendor->script("DELETE", "/organizations/org-b/api-keys/rec-b", Reply::json(500, "{}"));
    must(app->remove(bo.id, true));
    EXPECT_FALSE(app->get(bo.id));
    // The queue needs these two tokens to authenticate its later requests. All other credentials
    // of the profile are gone, its stored keys included, which is why the queued targets carry the
    // key ids themselves.
    EXPECT_THAT(app->stored_kinds(bo.id),
                ElementsAre(ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken));
    // Equal to the list of the first run: queuing the same keys again adds no second copy, and
    // created_at is still the time they were first owed.
    EXPECT_EQ(app->queued(), owed);
    EXPECT_THAT(app->audited(bo.id), Contains("profile_revocation_credentials_retained"));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'BOB-c'"), 0);
}

TEST_F(ProfileRemoval, OneForcedCallMakesEveryLaterCallForced) {
    // The forced call stops at its terminals.
    app->owner_steps().set(OwnerStep::TerminalsStop,
                           [](AppHandle&, Profile const&) -> boost::asio::awaitable<Result<void>> {
                               co_return fail(ErrorKind::Unavailable, "Terminal state mutex poisoned: test");
                           });
    auto const stopped = app->remove(bo.id, true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "Terminal state mutex poisoned: test");
    // The forced mark is written ahead of the first step, so the choice survives a run that gets
    // nothing else done.
    EXPECT_THAT(app->journal(bo.id), ElementsAre("removal_forced"));

    // Puts the real steps back in place of the failing one, so that the next call can get past the
    // terminals.
    fill_profile_removal_steps(app->owner_steps());
    vendor->script("DELETE", session_path(), Reply::json(500, "{}"));
    // Called unforced, with a session revocation that fails. Without the journaled mark this would
    // be deferred and the profile would stay; with it the row goes and the session is left in the
    // queue.
    must(app->remove(bo.id, false));
    EXPECT_FALSE(app->get(bo.id));
    ASSERT_EQ(app->queued().size(), 1u);
}

TEST_F(ProfileRemoval, AResumedForcedRunRevokesTheKeysItQueuedBeforeClearingThem) {
    // A forced run whose key failed purged the stored keys and then stopped before "removal_purged".
    vendor->script("DELETE", "/organizations/org-b/api-keys/rec-b", Reply::json(500, "{}"));
    {
        // This point lies after the stored keys were purged, as the check below shows, but before
        // "removal_purged" is journaled. The next run must therefore work without the stored keys.
        FailAt stop("removal.purge.polymarket");
        ASSERT_FALSE(app->remove(bo.id, true));
    }
    EXPECT_EQ(app->stored(bo.id, ProfileCredentialKind::ApiKey), std::nullopt);
    EXPECT_FALSE(keys_revoked(*vendor, "org-b", {"kb"}));
    // The next run finds no stored key; the queued ones are revoked, and only then is the queue cleared.
    must(app->remove(bo.id));
    EXPECT_TRUE(keys_revoked(*vendor, "org-b", {"ka", "kb"}));
    EXPECT_TRUE(app->queued().empty());
    EXPECT_FALSE(app->get(bo.id));
}

// A run whose revocations are all confirmed owes nothing more, so it drops the queue's entries of
// its own profile. The entry of `ana` must survive, since the queue is shared by all profiles.
TEST_F(ProfileRemoval, AConfirmedRunClearsWhatEarlierRunsQueued) {
    must(revocation_queue::enqueue(
        app->app(), {{.profile_id = bo.id, .target = revocation_queue::AccountSessionsTarget{}, .created_at = 1},
                     {.profile_id = ana.id, .target = revocation_queue::AccountSessionsTarget{}, .created_at = 1}}));
    must(app->remove(bo.id));
    ASSERT_EQ(app->queued().size(), 1u);
    EXPECT_EQ(app->queued()[0].profile_id, ana.id);
}

// Without a stored session id the removal cannot name the device session and uses the account-wide
// sign-out. That ends the sessions of the account's other profiles as well, so their state has to
// say that they need a new sign-in.
TEST_F(ProfileRemoval, TheAccountWideFallbackMarksTheAccountsOtherProfiles) {
    must(credential_store::remove(app->app(),
                                  must(CredentialDescriptor::profile(bo.id, ProfileCredentialKind::UserSessionId))));
    auto const sibling = app->add("user-bo", "org-b2");
    // Already under removal. Marking it NeedsReauth would take it out of Removing, and leaving
    // that state drops the removal's journal.
    auto const leaving_sibling = app->add("user-bo", "org-b3", ProfileState::Removing);
    must(app->remove(bo.id));
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 1u);
    EXPECT_EQ(app->get(sibling.id)->state, ProfileState::NeedsReauth);
    // Its own removal goes on: it stays removing.
    EXPECT_EQ(app->get(leaving_sibling.id)->state, ProfileState::Removing);
    // Belongs to another account, which the sign-out does not reach.
    EXPECT_EQ(app->get(ana.id)->state, ProfileState::Ready);
}

// A missing session id normally leads to the account-wide sign-out. Here it is missing because the
// purge has already taken it, and the queued entry is what tells the resumed run the difference.
TEST_F(ProfileRemoval, AResumedForcedRunLeavesTheQueuedSessionToTheQueueAndNeverSignsTheAccountOut) {
    // Forced, its session not confirmed, and cut off after the purge took the session id but kept
    // the tokens for the queue.
    vendor->script("DELETE", session_path(), Reply::json(500, "{}"));
    {
        FailAt stop("removal.purge.credentials");
        ASSERT_FALSE(app->remove(bo.id, true));
    }
    // The state that matters for the resume: no session id, but an access token that would still
    // allow a sign-out of the whole account.
    EXPECT_EQ(app->stored(bo.id, ProfileCredentialKind::UserSessionId), std::nullopt);
    ASSERT_TRUE(app->stored(bo.id, ProfileCredentialKind::AccessToken));
    must(app->remove(bo.id));
    EXPECT_FALSE(app->get(bo.id));
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 0u);
    EXPECT_EQ(app->get(ana.id)->state, ProfileState::Ready);
    // The resumed run neither repeats nor drops the queued revocation. The row is gone by now, and
    // the entry with its two tokens is all that is left.
    ASSERT_EQ(app->queued().size(), 1u);
    EXPECT_EQ(app->queued()[0].target,
              revocation_queue::RevocationTarget(revocation_queue::DeviceSessionTarget{tokens.session_id}));

    // The queue revokes the device session itself, then lets the tokens go.
    revocation_queue::SharedConnectionProfileRecords records(app->app());
    must(app->run(revocation_queue::drain_pending(app->app(), records)));
    // The first DELETE is the one that failed in the forced run, the second is the queue's own.
    EXPECT_EQ(vendor->count("DELETE", session_path()), 2u);
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 0u);
    EXPECT_TRUE(app->queued().empty());
    // Once nothing is owed the tokens have no further use, and the drain removes them from the
    // keyring.
    EXPECT_TRUE(app->stored_kinds(bo.id).empty());
}

TEST_F(ProfileRemoval, ASessionTheStartUpDrainSettlesIsJournaledSoTheResumeNeverSignsTheAccountOut) {
    // Of the same account as `bo`, so an account-wide sign-out would turn it to NeedsReauth. Its
    // state at the end is the proof that none happened.
    auto const sibling = app->add("user-bo", "org-b2");
    // Forced, its session queued, and cut off after the purge took the session id but kept the
    // tokens for the queue.
    vendor->script("DELETE", session_path(), Reply::json(500, "{}"));
    {
        FailAt stop("removal.purge.wallet");
        ASSERT_FALSE(app->remove(bo.id, true));
    }
    EXPECT_EQ(app->stored(bo.id, ProfileCredentialKind::UserSessionId), std::nullopt);
    ASSERT_TRUE(app->stored(bo.id, ProfileCredentialKind::AccessToken));
    ASSERT_EQ(app->queued().size(), 1u);

    // The next start drains the queue before the page resumes the removal.
    app->restart();
    revocation_queue::SharedConnectionProfileRecords records(app->app());
    // The drain empties the queue, and with that the entry that would have kept the resumed run
    // from signing the account out. It has to journal the session as revoked, or the resume would
    // find neither a session id nor an entry and take the account-wide way.
    must(app->run(revocation_queue::drain_pending(app->app(), records)));
    EXPECT_TRUE(app->queued().empty());
    EXPECT_THAT(app->journal(bo.id), Contains("session_revoked_precise"));

    must(app->remove(bo.id));
    EXPECT_FALSE(app->get(bo.id));
    // The failed request of the forced run and the one of the drain. The resumed removal sends
    // none of its own.
    EXPECT_EQ(vendor->count("DELETE", session_path()), 2u);
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 0u);
    EXPECT_EQ(app->get(sibling.id)->state, ProfileState::Ready);
    EXPECT_EQ(app->get(ana.id)->state, ProfileState::Ready);
    EXPECT_TRUE(app->stored_kinds(bo.id).empty());
}

// The profile is Ready, so the drain revokes the queued session but must not write a removal step.
// Such a step would make a later removal believe that its session was already revoked.
TEST_F(ProfileRemoval, TheQueueJournalsNothingForAProfileNotUnderRemoval) {
    must(revocation_queue::enqueue(app->app(),
                                   {{.profile_id = bo.id,
                                     .target = revocation_queue::DeviceSessionTarget{.session_id = tokens.session_id},
                                     .created_at = must(now_unix_seconds(system_clock()))}}));
    revocation_queue::SharedConnectionProfileRecords records(app->app());
    must(app->run(revocation_queue::drain_pending(app->app(), records)));
    EXPECT_TRUE(app->queued().empty());
    EXPECT_EQ(vendor->count("DELETE", session_path()), 1u);
    EXPECT_TRUE(app->journal(bo.id).empty());
}

TEST_F(ProfileRemoval, AnAccountWideRunNeverActivatesASiblingItSignsOut) {
    must(credential_store::remove(app->app(),
                                  must(CredentialDescriptor::profile(bo.id, ProfileCredentialKind::UserSessionId))));
    // Pinned, so it is listed before the other account's ready profile.
    auto const sibling = app->add("user-bo", "org-b2");
    // Only the pin changes: a state of nullopt leaves the stored state as it is.
    app->db([&](database::Db& db) {
        return update_profile(db, UpdateProfileInput{.id = sibling.id, .pinned = true, .state = std::nullopt});
    });
    app->set_active(bo.id);
    must(app->remove(bo.id));
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 1u);
    // The sign-out marked the sibling before the replacement was chosen. In the other order the
    // pinned sibling would still have looked ready and would have been activated.
    EXPECT_EQ(app->get(sibling.id)->state, ProfileState::NeedsReauth);
    EXPECT_EQ(app->active_id(), ana.id);

    // With only the account's own profiles left, a signed-out one is still better than none.
    auto const last = app->add("user-cy", "org-c");
    // An access token but no session id, so removing this profile goes the account-wide way and
    // signs its sibling out.
    app->store(last.id, ProfileCredentialKind::AccessToken, "cy-access");
    auto const cy_sibling = app->add("user-cy", "org-c2");
    must(app->remove(ana.id));
    app->set_active(last.id);
    // Takes away the last profile of the other account, so that the signed-out sibling is the only
    // candidate left when `last` goes.
    must(app->remove(sibling.id));
    must(app->remove(last.id));
    EXPECT_EQ(app->active_id(), cy_sibling.id);
    EXPECT_EQ(app->get(cy_sibling.id)->state, ProfileState::NeedsReauth);
}

std::vector<std::string> keyring_items_of(RemovalApp& app, std::string const& profile_id) {
    return app.keyring_items(profile_id);
}

// The credential index can miss an item when a store is cut off between its two writes. The
// removal therefore has to search the keyring itself and cannot rely on what the index lists.
TEST_F(ProfileRemoval, ASecretTheIndexNeverListedGoesWithTheProfileAndSoDoItsHostedMcpEntries) {
    must(credential_store::store_profile_provider_api_key(app->app(), bo.id, "openai", Secret("sk-listed")));
    {
        // Written to the keyring, then cut off before the index names it.
        FailAt stop("credentials.keyring_written");
        // The store reports a failure although the secret is already in the keyring: the fault
        // point lies between the keyring write and the index write.
        ASSERT_FALSE(credential_store::store_profile_provider_api_key(app->app(), bo.id, "anthropic", Secret("sk")));
    }
    // Six items are listed, the five of the sign-in and the "openai" key; the seventh is the
    // "anthropic" key the index does not know.
    ASSERT_EQ(keyring_items_of(*app, bo.id).size(), 6u + 1u);
    app->seed_store("mcp-oauth.json", {{"mcp_client_id:" + bo.id, "client-bo"},
                                       {"mcp_token_expiry:" + bo.id, "123"},
                                       {"mcp_client_id:" + ana.id, "client-ana"},
                                       {"mcp_token_expiry:" + ana.id, "456"}});
    auto const ana_items = keyring_items_of(*app, ana.id);
    must(app->remove(bo.id));
    EXPECT_THAT(keyring_items_of(*app, bo.id), testing::IsEmpty());
    EXPECT_EQ(keyring_items_of(*app, ana.id), ana_items);
    // Both profiles have entries in the same file. Only the keys that name the removed profile go,
    // and the file itself stays.
    EXPECT_EQ(app->store_json("mcp-oauth.json"),
              (nlohmann::json{{"mcp_client_id:" + ana.id, "client-ana"}, {"mcp_token_expiry:" + ana.id, "456"}}));
}

TEST_F(ProfileRemoval, AForcedRunKeepsOnlyTheTwoTokensTheQueueNeedsOfWhatTheSearchFinds) {
    {
        FailAt stop("credentials.keyring_written");
        ASSERT_FALSE(credential_store::store_profile_provider_api_key(app->app(), bo.id, "anthropic", Secret("sk")));
    }
    vendor->script("DELETE", session_path(), Reply::json(500, "{}"));
    must(app->remove(bo.id, true));
    auto const access = must(CredentialDescriptor::profile(bo.id, ProfileCredentialKind::AccessToken)).account;
    auto const refresh = must(CredentialDescriptor::profile(bo.id, ProfileCredentialKind::RefreshToken)).account;
    // The search runs in a forced removal as well and has to spare exactly these two accounts,
    // while the unlisted "anthropic" key still goes.
    EXPECT_THAT(keyring_items_of(*app, bo.id), testing::UnorderedElementsAre(access, refresh));
}

// The counterpart of the account-wide fallback: with a session id stored, only this device's
// session ends, and a sibling of the same account stays Ready.
TEST_F(ProfileRemoval, ThePreciseRevocationLeavesTheAccountsOtherProfilesAlone) {
    auto const sibling = app->add("user-bo", "org-b2");
    must(app->remove(bo.id));
    EXPECT_EQ(app->get(sibling.id)->state, ProfileState::Ready);
}

TEST_F(ProfileRemoval, RemovingTheActiveProfileActivatesAReplacement) {
    app->set_active(bo.id);
    must(app->remove(bo.id));
    EXPECT_EQ(app->active_id(), ana.id);
}

// The deferred profile still has its row but is in state Removing, so it must not stay active
// while it waits for the next run.
TEST_F(ProfileRemoval, ADeferredRemovalOfTheActiveProfileSwitchesToAnotherReadyOne) {
    app->set_active(bo.id);
    vendor->script("DELETE", session_path(), Reply::json(500, "{}"));
    ASSERT_FALSE(app->remove(bo.id));
    EXPECT_EQ(app->active_id(), ana.id);
}

TEST_F(ProfileRemoval, ThePhoneBridgeIsStoppedOnlyForItsOwner) {
    int stops = 0;
    // Counts the stops instead of touching a real bridge. The step is called only when the removed
    // profile owns the bridge, so the count stays 0 for `bo`.
    app->owner_steps().set(OwnerStep::BridgeStop,
                           [&stops](AppHandle&, Profile const&) -> boost::asio::awaitable<Result<void>> {
                               ++stops;
                               co_return Result<void>{};
                           });
    app->seed_store(kSettingsStore, {{"dadod_bridge_owner_profile_id", ana.id},
                                     {"dadod_bridge_enabled", true},
                                     {"dadod_bridge_advertised_roots", "/work"}});
    must(app->remove(bo.id));
    auto settings = app->store_json(kSettingsStore);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(settings["dadod_bridge_enabled"], true);
    EXPECT_EQ(settings["dadod_bridge_advertised_roots"], "/work");

    auto const owner = app->add("user-cy", "org-c");
    app->seed_store(kSettingsStore, {{"dadod_bridge_owner_profile_id", owner.id}});
    must(app->remove(owner.id));
    settings = app->store_json(kSettingsStore);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(settings["dadod_bridge_enabled"], false);
    // The owner id and the advertised roots are removed as keys, while the enabled flag is kept
    // and set to false.
    EXPECT_FALSE(settings.contains("dadod_bridge_advertised_roots"));
    EXPECT_FALSE(settings.contains("dadod_bridge_owner_profile_id"));
}

TEST_F(ProfileRemoval, APurgeFailureIsReportedAndTheNextRunPurgesAgainWithoutRevokingAgain) {
    // Makes each deletion from `runs` fail inside the database, in the middle of the purge. The
    // error names the stage and carries the trigger's own text.
    app->sql("CREATE TRIGGER refuse_runs BEFORE DELETE ON runs BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    auto const failed = app->remove(bo.id);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "purge stage runs: injected");
    EXPECT_THAT(app->audited(bo.id), Contains("profile_purge_failed"));
    EXPECT_EQ(changed_events(), 2u);
    app->sql("DROP TRIGGER refuse_runs;");
    must(app->remove(bo.id));
    // The vendor steps were journaled before the purge began, so the second run repeats the purge
    // alone and each vendor count stays at 1.
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(vendor->count("DELETE", session_path()), 1u);
    EXPECT_FALSE(app->get(bo.id));
}

TEST_F(ProfileRemoval, RemovingTheMigratedProfileDeletesThePreProfileBackup) {
    std::ofstream(app->file(kBackupFileName)) << "copy";
    // The journal of `bo` has no "profile created" step of the migration, so the copy from before
    // profiles is not its to delete.
    must(app->remove(bo.id));
    EXPECT_TRUE(std::filesystem::exists(app->file(kBackupFileName)));
    // This journal step is what marks `ana` as the profile the migration made, and it ties the
    // backup to her removal.
    app->db([&](database::Db& db) { return journal_step(db, ana.id, kStepProfileCreated, 1); });
    must(app->remove(ana.id));
    EXPECT_FALSE(std::filesystem::exists(app->file(kBackupFileName)));
}

TEST_F(ProfileRemoval, TwoRemovalsNeverInterleave) {
    // The first removal's key listing waits on the wire until the test lets it go.
    std::promise<void> release;
    // Shared, since the vendor's handler captures it by value and a plain future cannot be copied.
    auto released = release.get_future().share();
    vendor->script("GET", "/organizations/org-b/api-keys", [released](RecordedRequest const&) {
        released.wait();
        return Reply::json(200, std::string(R"({"data":)") + kKeyRecords + "}");
    });
    auto first = app->spawn(remove_profile(app->app(), bo.id, false, vendor_api_origin(), system_clock()));
    // Makes sure the first removal is already inside its request, and so holds the mutex, before
    // the second one starts.
    ASSERT_TRUE(vendor->server().wait_for_requests(1));
    auto second = app->spawn(remove_profile(app->app(), ana.id, true, vendor_api_origin(), system_clock()));
    // Polls for at most about 5 seconds (1000 times 5 ms). The check that follows decides whether
    // the second removal really was waiting.
    for (int i = 0; i < 1000 && removal_mutex().waiter_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(removal_mutex().waiter_count(), 1u);
    // Still Ready: the second removal waits before it has changed anything, even the state of its
    // profile.
    EXPECT_EQ(app->get(ana.id)->state, ProfileState::Ready);
    release.set_value();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_FALSE(app->get(ana.id));
}

TEST_F(ProfileRemoval, LeavingRemovingForgetsTheRemovalsJournal) {
    auto const set_state = [&](ProfileState state) {
        app->db([&](database::Db& db) {
            return update_profile(db, UpdateProfileInput{.id = bo.id, .pinned = std::nullopt, .state = state});
        });
    };
    set_state(ProfileState::Removing);
    for (auto const step :
         {kStepProfileCreated, kRemovalForced, kRemovalAgentsStopped, kRemovalKeysRevoked, kSessionRevokedPrecise})
        app->db([&](database::Db& db) { return journal_step(db, bo.id, step, 1); });
    // Writing Removing over Removing is not leaving it: all five steps must survive, or a resumed
    // removal would lose its progress.
    set_state(ProfileState::Removing);
    EXPECT_EQ(app->journal(bo.id).size(), 5u);
    // Given up: a later removal starts over, unforced, and revokes what a new sign-in holds.
    set_state(ProfileState::Ready);
    // The four removal steps are gone, the forced mark among them. The migration's step stays,
    // since it tells where the profile came from and has nothing to do with the removal.
    EXPECT_THAT(app->journal(bo.id), ElementsAre(std::string(kStepProfileCreated)));
}

// The real keyring, noting of every call not naming `unwatched` whether the history-sync lock was
// held as it began, and holding open the first deletion that `hold` picks, as an unlock prompt would.
class LockWatchingKeyring final : public SecureBackend {
public:
    using Pick = std::function<bool(std::string_view account)>;
    struct Call {
        std::string account;
        // Tells that the lock was held by someone as the call began, not that the calling thread
        // held it. This is why calls for a profile with work of its own are left out.
        bool under_lock;
    };

    // Until this is called there is no lock to look at, and each call is noted as not under it.
    // The lock is not owned here and must outlive the calls.
    void watch(AsyncMutex const* lock, std::string unwatched) {
        std::lock_guard guard(m_mutex);
        m_lock = lock;
        m_unwatched = std::move(unwatched);
    }
    // The future is ready once the picked call waits; it goes on when `release` is.
    std::future<void> hold(Pick pick, std::shared_future<void> release) {
        std::lock_guard guard(m_mutex);
        m_pick = std::move(pick);
        m_release = std::move(release);
        // A promise can be fulfilled only once, so each hold needs a new one.
        m_entered = std::promise<void>();
        return m_entered.get_future();
    }
    std::vector<Call> calls() const {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }
    // Drops what the setup of a round noted, so that the checks see the calls of the removal only.
    void forget_calls() {
        std::lock_guard guard(m_mutex);
        m_calls.clear();
    }

    Result<std::optional<Secret>> get(std::string_view service, std::string_view account) override {
        enter(account, false);
        return m_keyring.get(service, account);
    }
    Result<void> set(std::string_view service, std::string_view account, Secret const& value) override {
        enter(account, false);
        return m_keyring.set(service, account, value);
    }
    Result<void> remove(std::string_view service, std::string_view account) override {
        // Only a deletion can be held; the other calls pass false, are noted and go straight on to
        // the real keyring.
        enter(account, true);
        return m_keyring.remove(service, account);
    }
    Result<std::vector<std::string>> accounts(std::string_view service) override {
        enter("", false);
        return m_keyring.accounts(service);
    }

private:
    void enter(std::string_view account, bool removal) {
        std::shared_future<void> wait;
        {
            // The mutex covers the notes and the pick but not the wait below. Waiting with it held
            // would block all other keyring calls and `calls()` too, and the held call would stop
            // more than the one thread it is meant to stop.
            std::lock_guard guard(m_mutex);
            if (m_unwatched.empty() || account.find(m_unwatched) == std::string_view::npos)
                m_calls.push_back({std::string(account), m_lock != nullptr && m_lock->is_locked()});
            if (!removal || !m_pick || !m_pick(account)) return;
            // Cleared at the first match, so a later deletion of the same account passes. It would
            // otherwise fulfil the promise a second time, which throws.
            m_pick = nullptr;
            wait = m_release;
            // Signals the test before the wait starts; the real deletion happens only after the
            // release.
            m_entered.set_value();
        }
        wait.wait();
    }

    mutable std::mutex m_mutex;
    AsyncMutex const* m_lock = nullptr;
    std::string m_unwatched;
    Pick m_pick;
    std::shared_future<void> m_release;
    std::promise<void> m_entered;
    std::vector<Call> m_calls;
    KeyringBackend m_keyring;
};

// Each keyring step of the purge held open in turn: the history-sync lock is free meanwhile, so a
// sync run would take it and Delete and Clear of another profile's chats answer; no keyring call of
// the whole removal begins under the lock.
TEST_F(ProfileRemoval, AKeyringCallOfThePurgeHeldOpenHoldsNeitherTheSyncLockNorDeletions) {
    // A held call keeps a blocking thread, and the deletions' background erases wait behind it for
    // the credential store: threads enough that Delete and Clear still find one.
    app.emplace(test_service(), 6);
    // The deletions' background erases outlive their commands; none may outlive the app.
    struct ErasesEnded {
        // Runs on each way out of the test, a failed ASSERT included. The app is a member of the
        // fixture, so it still exists at that point.
        ~ErasesEnded() {
            while (erasure::memory_erases_in_flight() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    } erases_ended;
    auto keyring = std::make_shared<LockWatchingKeyring>();
    app->use_keyring(keyring);
    // The Delete and Clear that run meanwhile are for `ana`, and their keyring calls are not part
    // of the removal. Calls that name her are therefore not noted.
    keyring->watch(&app->history_sync_lock(), ana.id);
    auto const scope_of = [](Profile const& profile) { return profile_scope_prefix(profile.id) + "prj|main"; };
    struct Case {
        std::string_view step;
        // A function and not a fixed string, since each round removes another profile and the
        // account names depend on its id.
        std::function<std::string(Profile const&)> account;
        // Set for the case that also needs the journal step and the old token of a migrated
        // profile.
        bool migrating = false;
    };
    std::vector<Case> const cases = {
        {"the migration's leftovers",
         [](Profile const&) { return legacy_descriptor(ProfileCredentialKind::AccessToken).account; }, true},
        {"the connection string",
         [&](Profile const& p) { return sync::connection_string_descriptor(scope_of(p)).account; }},
        {"the credentials",
         [](Profile const& p) {
             return must(CredentialDescriptor::profile(p.id, ProfileCredentialKind::ApiKey)).account;
         }},
        {"the skill secrets",
         [](Profile const& p) {
             return must(CredentialDescriptor::profile_skill_secret(p.id, "binding", "TOKEN")).account;
         }},
        {"the wallet",
         [](Profile const& p) {
             return must(CredentialDescriptor::profile_provider(p.id, kWalletProvider, ProviderSecret::ApiKey)).account;
         }},
        {"the provider key",
         [](Profile const& p) {
             return must(CredentialDescriptor::profile_provider(p.id, kPolymarketProvider, ProviderSecret::ApiKey))
                 .account;
         }},
    };
    int round = 0;
    for (auto const& held : cases) {
        SCOPED_TRACE(std::string(held.step));
        ++round;
        // The first round uses `bo`, signed in by SetUp. Each later one adds its own profile,
        // "user-2" in round 2 and so on, because the one before is gone.
        auto const removed = round == 1 ? bo : app->add(fmt::format("user-{}", round), "org-b");
        if (round > 1) sign_in_removed(*app, *vendor, removed);
        auto const& id = removed.id;
        must(credential_store::store_profile_provider_api_key(app->app(), id, kWalletProvider, Secret("wallet")));
        must(credential_store::store_profile_provider_api_key(app->app(), id, kPolymarketProvider, Secret("poly")));
        must(credential_store::store(
            app->app(), must(CredentialDescriptor::profile_skill_secret(id, "binding", "TOKEN")), Secret("skill")));
        // Names the same scope as the connection string stored next, so the store entry and the
        // keyring item belong together.
        app->seed_store("history_sync.json", {{"connection_string_cached_at:" + scope_of(removed), 1}});
        must(credential_store::store(app->app(), sync::connection_string_descriptor(scope_of(removed)),
                                     Secret("postgres://h/db")));
        if (held.migrating) {
            app->db([&](database::Db& db) { return journal_step(db, id, kStepProfileCreated, 1); });
            must(credential_store::store(app->app(), legacy_descriptor(ProfileCredentialKind::AccessToken),
                                         Secret("old")));
        }
        // Gives each round its own two chats, "held-2-cleared" and "held-2-deleted" in round 2, so
        // the ids never collide.
        auto const chat = fmt::format("held-{}", round);
        app->sql(
            fmt::format("INSERT INTO conversations (id, profile_id, title, created_at, draft) VALUES "
                        "('{0}-cleared', '{1}', 't', 1, ''), ('{0}-deleted', '{1}', 't', 1, '');",
                        chat, ana.id));
        keyring->forget_calls();

        std::promise<void> release;
        auto const account = held.account(removed);
        // Has to be in place before the removal is spawned, or the purge could pass the picked
        // account unheld.
        auto entered =
            keyring->hold([account](std::string_view seen) { return seen == account; }, release.get_future().share());
        auto removal = app->spawn(remove_profile(app->app(), id, false, vendor_api_origin(), system_clock()));
        tavro::test::wait_bounded(entered, std::chrono::seconds(30));
        {
            // try_lock answers at once where a normal lock would wait. The inner block gives the
            // lock back before Clear and Delete start, so the test does not get in their way
            // itself.
            auto sync_lock = app->history_sync_lock().try_lock();
            EXPECT_TRUE(sync_lock) << "a sync run would wait for the held keyring call";
        }
        auto clear = app->spawn(erasure::clear_conversation_history_command(app->app(), ana.id, chat + "-cleared"));
        auto deletion = app->spawn(erasure::delete_conversation_command(app->app(), ana.id, chat + "-deleted"));
        // Measured while the keyring call is still held, at most 10 seconds for each command.
        // After the release the answer would prove nothing.
        bool const answered = clear.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                              deletion.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "Delete or Clear waited for the held keyring call";
        // Reached whether or not the commands answered, since the check above does not end the
        // test. The held thread is freed in both cases.
        release.set_value();
        EXPECT_TRUE(tavro::test::wait_bounded(clear, std::chrono::seconds(30)));
        EXPECT_TRUE(tavro::test::wait_bounded(deletion, std::chrono::seconds(30)));
        auto const done = tavro::test::wait_bounded(removal, std::chrono::seconds(60));
        ASSERT_TRUE(done) << done.error().message;

        EXPECT_FALSE(app->get(id));
        EXPECT_THAT(app->keyring_items(id), testing::IsEmpty());
        auto const calls = keyring->calls();
        // Shows that the held account was really called and noted; without it the loop below could
        // pass on an empty list.
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](auto const& call) { return call.account == account; }));
        for (auto const& call : calls)
            EXPECT_FALSE(call.under_lock) << call.account << " was called under the history-sync lock";
        // The deletions' background erases end before the next round (they may sign the other out).
        while (erasure::memory_erases_in_flight() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(ProfileRemoval, TheCommandAnswersNullOrTheMessage) {
    auto const missing = app->run(profiles_remove_from_device_command(app->app(), "nobody", false));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, kProfileNotFound);
    auto const removed = app->run(profiles_remove_from_device_command(app->app(), bo.id, false));
    ASSERT_TRUE(removed) << removed.error().message;
    // Success carries no data: the command's result is a JSON null, and a failure is told by its
    // message alone.
    EXPECT_TRUE(removed->is_null());
}

}  // namespace
}  // namespace tavro::profiles::test
