// Per-profile kinds, provider secrets, the provider listing, the bulk deletion and the protected
// settings of the credential store.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using test::CredentialApp;
using test::exposed;
using test::KeyringOp;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAreArray;

// Drives the store's per-profile operations against a test keyring and checks three things
// together: what the keyring holds, what the index lists and which error text comes back. Tests
// usually fill one or two profiles, change the keyring or index behind the store's back or make a
// keyring operation fail, then call the store again. Two profile ids are used so that a deletion
// for one can be shown to leave the other alone. Accounts are looked up directly in the keyring,
// while provider listings go through the store, so keyring and index can be seen to disagree.
constexpr std::string_view kProfilesP = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
constexpr std::string_view kProfilesQ = "7d1e0c4a-9b2f-4e5d-8c3a-1f2e3d4c5b6a";

// GoogleTest builds a new fixture object for each test, so keyring contents, index and faults set
// in one test do not reach the next.
class ProfileCredentialsTest : public testing::Test {
protected:
    AppHandle& app() { return env.handle(); }

    // Every kind and two providers of each sort for `profile`.
    void fill(std::string_view profile) {
        // An ASSERT in a helper returns from the helper only. A failed store is recorded as a
        // failure, but the calling test still runs on with a partly filled profile.
        for (auto kind : kProfileCredentialKinds) {
            ASSERT_TRUE(credential_store::store_profile_credential(app(), profile, kind, Secret("v")));
        }
        for (auto provider : {"openai", "anthropic"}) {
            ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), profile, provider, Secret("k")));
            ASSERT_TRUE(credential_store::store_profile_provider_oauth(app(), profile, provider, Secret("{}")));
        }
    }
    // Asks the keyring itself which of the accounts written by fill still exist, whatever the
    // index says. The result has a fixed order: kinds in kProfileCredentialKinds order, then API
    // keys, then OAuth entries, each openai before anthropic. Other providers and skill secrets
    // are not seen here and need their own check.
    std::vector<std::string> accounts_of(std::string_view profile) {
        std::vector<std::string> accounts;
        for (auto kind : kProfileCredentialKinds) {
            auto const slot = CredentialDescriptor::profile(profile, kind).value();
            if (env.keyring().value(slot.account)) accounts.push_back(slot.account);
        }
        for (auto sort : {ProviderSecret::ApiKey, ProviderSecret::OAuth}) {
            for (auto provider : {"openai", "anthropic"}) {
                auto const slot = CredentialDescriptor::profile_provider(profile, provider, sort).value();
                if (env.keyring().value(slot.account)) accounts.push_back(slot.account);
            }
        }
        return accounts;
    }
    // Only for listings expected to succeed, since it unwraps the result. Tests of a refusal call
    // configured_profile_providers themselves and look at the error.
    std::vector<std::string> providers(std::string_view profile, std::string_view category) {
        return credential_store::configured_profile_providers(app(), profile, category).value();
    }

    CredentialApp env;
};

TEST_F(ProfileCredentialsTest, ListsEachProfilesProvidersInOrderFromTheIndex) {
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kProfilesP, "openai", Secret("k1")));
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kProfilesP, "anthropic", Secret("k2")));
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kProfilesQ, "openai", Secret("k3")));
    // The index entry is the profile id, a colon and the provider id, so this one ends in ":a:b".
    // Listing has to give back "a:b"; cutting at the last colon would give "b".
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kProfilesQ, "a:b", Secret("k4")));
    ASSERT_TRUE(credential_store::store_profile_provider_oauth(app(), kProfilesP, "github", Secret("{}")));

    // Forgets the keyring calls made by the five stores above, so that the final check speaks of
    // the listings alone.
    env.keyring().clear_calls();
    // openai was stored first, yet anthropic comes first: the listing is sorted, not in order of
    // storing.
    EXPECT_THAT(providers(kProfilesP, kProviderApiKeys), ElementsAre("anthropic", "openai"));
    EXPECT_THAT(providers(kProfilesQ, kProviderApiKeys), ElementsAre("a:b", "openai"));
    EXPECT_THAT(providers(kProfilesP, kProviderOAuth), ElementsAre("github"));
    EXPECT_THAT(providers(kProfilesQ, kProviderOAuth), IsEmpty());
    EXPECT_THAT(env.keyring().calls(), IsEmpty());  // the index alone answers
}

TEST_F(ProfileCredentialsTest, KeepsListingAProviderRemovedOutsideUntilItIsRead) {
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kProfilesP, "openai", Secret("k1")));
    // Takes the entry out of the keyring without telling the store, so the index still names
    // openai.
    env.keyring().erase(CredentialDescriptor::profile_provider(kProfilesP, "openai", ProviderSecret::ApiKey)->account);
    EXPECT_THAT(providers(kProfilesP, kProviderApiKeys), ElementsAre("openai"));
    // This read finds the index entry but no keyring value, answers with nothing and drops the
    // entry. That is why the same listing is empty on the next line.
    EXPECT_EQ(exposed(credential_store::get_profile_provider_api_key(app(), kProfilesP, "openai")), std::nullopt);
    EXPECT_THAT(providers(kProfilesP, kProviderApiKeys), IsEmpty());
}

TEST_F(ProfileCredentialsTest, ListingRefusesABadProfileIdAndAnInvalidIndex) {
    auto bad_id = credential_store::configured_profile_providers(app(), "abc", kProviderApiKeys);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().message, "profile id must be a UUID");

    // The category is a list, but of numbers. An index entry must be text, so the listing fails
    // instead of skipping the bad items.
    env.seed_file(credential_store::kMetadataStore, {{"provider_api_keys", {1, 2}}});
    auto invalid = credential_store::configured_profile_providers(app(), kProfilesP, kProviderApiKeys);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "credential metadata is invalid; no secret was read");

    env.drop_state();
    // Asks for the OAuth category, which the seeded file does not hold, so the missing state is
    // what gets reported and not the malformed API key list.
    auto no_state = credential_store::configured_profile_providers(app(), kProfilesP, kProviderOAuth);
    ASSERT_FALSE(no_state);
    EXPECT_EQ(no_state.error().message, "OS credential store is not initialized; restart Tavro Desktop and retry");
}

TEST_F(ProfileCredentialsTest, RefusesABlankProviderIdBeforeAnythingElse) {
    // The tab and the run of spaces show that blank means only white space, not just zero length.
    for (auto provider : {"", "   ", "\t"}) {
        // Even with a bad profile id, the provider is what is reported.
        auto stored = credential_store::store_profile_provider_api_key(app(), "abc", provider, Secret("k"));
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message, "provider identifier must not be empty");
        auto read = credential_store::get_profile_provider_oauth(app(), kProfilesP, provider);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "provider identifier must not be empty");
    }
    // Both refusals come before any keyring call or file write, so a blank id leaves nothing
    // behind to undo.
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
    EXPECT_EQ(env.writer().writes(), 0);
}

TEST_F(ProfileCredentialsTest, DeletesEverySecretOfTheProfileAndNoOtherProfiles) {
    fill(kProfilesP);
    fill(kProfilesQ);
    // Taken before the deletion, so the later comparison covers exactly which of Q's accounts
    // survive, not just how many.
    auto const q_accounts = accounts_of(kProfilesQ);
    ASSERT_TRUE(credential_store::delete_profile_credentials(app(), kProfilesP));
    EXPECT_THAT(accounts_of(kProfilesP), IsEmpty());
    EXPECT_EQ(accounts_of(kProfilesQ), q_accounts);
    EXPECT_THAT(providers(kProfilesP, kProviderApiKeys), IsEmpty());
    EXPECT_THAT(providers(kProfilesP, kProviderOAuth), IsEmpty());
    EXPECT_THAT(providers(kProfilesQ, kProviderApiKeys), ElementsAre("anthropic", "openai"));
}

TEST_F(ProfileCredentialsTest, KeepsTheTwoNamedKindsAndTheirIndexEntries) {
    fill(kProfilesP);
    ASSERT_TRUE(credential_store::delete_profile_credentials_except(
        app(), kProfilesP, ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken));
    auto const access = CredentialDescriptor::profile(kProfilesP, ProfileCredentialKind::AccessToken)->account;
    auto const refresh = CredentialDescriptor::profile(kProfilesP, ProfileCredentialKind::RefreshToken)->account;
    // ElementsAre checks order as well, which works because accounts_of walks the kinds in their
    // declared order. The provider secrets are not among the kept kinds and must be gone.
    EXPECT_THAT(accounts_of(kProfilesP), ElementsAre(access, refresh));
    EXPECT_THAT(env.index("profile_fixed_credentials"), UnorderedElementsAreArray({access, refresh}));
    // Once its last entry is removed, a category disappears from the metadata file instead of
    // staying as an empty list.
    EXPECT_FALSE(env.file(credential_store::kMetadataStore).contains("provider_api_keys"));
}

TEST_F(ProfileCredentialsTest, StopsABulkDeletionAtAFailureAndFinishesItOnTheNextCall) {
    fill(kProfilesP);
    auto const session = CredentialDescriptor::profile(kProfilesP, ProfileCredentialKind::UserSessionId)->account;
    // A returned text makes that keyring operation fail with it, and nullopt lets it through. Only
    // the removal of the session id fails; removals before it succeed.
    env.keyring().fault = [&](KeyringOp op, std::string const& account) -> std::optional<std::string> {
        if (op == KeyringOp::Remove && account == session) return "the keyring did not answer";
        return std::nullopt;
    };
    auto first = credential_store::delete_profile_credentials(app(), kProfilesP);
    ASSERT_FALSE(first);
    EXPECT_THAT(first.error().message,
                testing::StartsWith("OS credential store could not delete profile user session id: the keyring"));
    // The session id and the four kinds after it, and every provider secret, are still there.
    EXPECT_EQ(accounts_of(kProfilesP).size(), 5u + 4u);

    // With the fault gone, the second call meets kinds that the first one already removed. It must
    // take those as done, or an interrupted deletion could never be completed.
    env.keyring().fault = nullptr;
    ASSERT_TRUE(credential_store::delete_profile_credentials(app(), kProfilesP));
    EXPECT_THAT(accounts_of(kProfilesP), IsEmpty());
}

TEST_F(ProfileCredentialsTest, ABulkDeletionAlsoTakesTheProfilesEntriesTheIndexNeverListed) {
    fill(kProfilesP);
    fill(kProfilesQ);
    auto const q_accounts = accounts_of(kProfilesQ);
    // Left by writes cut off before their index mark; the last one only looks like P's.
    auto const unlisted =
        CredentialDescriptor::profile_provider(kProfilesP, "mistral", ProviderSecret::ApiKey)->account;
    auto const skill = CredentialDescriptor::profile_skill_secret(kProfilesP, "binding", "TOKEN")->account;
    // Holds P's whole id but goes on with an "x". A search that merely looked for the id anywhere
    // in the account name would delete it too.
    std::string const lookalike = std::string("tavro.other.") + std::string(kProfilesP) + "x";
    // Written straight to the keyring, so the index knows none of these three. Only a search of
    // the keyring itself can find them.
    env.keyring().put(unlisted, "k");
    env.keyring().put(skill, "s");
    env.keyring().put(lookalike, "z");
    ASSERT_TRUE(credential_store::delete_profile_credentials_except(
        app(), kProfilesP, ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken));
    EXPECT_FALSE(env.keyring().value(unlisted));
    EXPECT_FALSE(env.keyring().value(skill));
    EXPECT_TRUE(env.keyring().value(lookalike));
    // The two kept kinds carry P's id as well, so the search for unlisted entries must spare them
    // just as the deletion by kind does.
    EXPECT_EQ(accounts_of(kProfilesP).size(), 2u);
    EXPECT_EQ(accounts_of(kProfilesQ), q_accounts);
}

TEST_F(ProfileCredentialsTest, ABulkDeletionFailsWhenTheKeyringCannotBeSearched) {
    fill(kProfilesP);
    env.keyring().fault = [](KeyringOp op, std::string const&) -> std::optional<std::string> {
        // Only the search fails here; single removals still work. The call must report the
        // failure, because entries missing from the index might otherwise remain unnoticed.
        if (op == KeyringOp::Search) return "the keyring did not answer";
        return std::nullopt;
    };
    auto deleted = credential_store::delete_profile_credentials(app(), kProfilesP);
    ASSERT_FALSE(deleted);
    EXPECT_THAT(deleted.error().message,
                testing::StartsWith("OS credential store could not search profile credentials: the keyring did not"));
}

TEST_F(ProfileCredentialsTest, RefusesABulkDeletionForABadProfileIdBeforeDeletingAnything) {
    fill(kProfilesP);
    // Drops the calls made by fill, so an empty list afterwards proves that the refused deletion
    // never reached the keyring.
    env.keyring().clear_calls();
    auto deleted = credential_store::delete_profile_credentials(app(), "not-a-uuid");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "profile id must be a UUID");
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
}

TEST_F(ProfileCredentialsTest, ProtectedSettingsWithoutAProfileUseTheProfileLessAccounts) {
    ASSERT_TRUE(credential_store::set_protected_setting(app(), ProtectedSetting::McpAccessToken, Secret(" k ")));
    // The account ends in "v1" where a profile's account would end in its id, and the spaces
    // around the value are kept.
    EXPECT_EQ(env.keyring().value("tavro.mcp-oauth.access-token.v1"), " k ");
    EXPECT_EQ(exposed(credential_store::get_protected_setting(app(), ProtectedSetting::McpAccessToken)), " k ");

    for (auto blank : {"", "  "}) {
        // Stores a value again in each round, so that every blank has something to delete.
        ASSERT_TRUE(credential_store::set_protected_setting(app(), ProtectedSetting::McpAccessToken, Secret("k")));
        // Setting a blank value deletes the secret and succeeds, whereas credential_store::store
        // refuses a blank value with an error.
        ASSERT_TRUE(credential_store::set_protected_setting(app(), ProtectedSetting::McpAccessToken, Secret(blank)));
        EXPECT_EQ(env.keyring().value("tavro.mcp-oauth.access-token.v1"), std::nullopt) << '"' << blank << '"';
    }
    EXPECT_THAT(env.index("fixed_credentials"), IsEmpty());
}

}  // namespace
