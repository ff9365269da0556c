// Moving older secrets forward: plaintext files into the keyring at start-up, profile-less
// secrets into a profile, and what survives a process killed (or a step failing) at any point.
#include "credentials/legacy_credentials.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using test::CredentialApp;
using test::exposed;
using test::KeyringOp;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::string_view kMigrationP = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
constexpr std::string_view kQ = "7d1e0c4a-9b2f-4e5d-8c3a-1f2e3d4c5b6a";
// Stands for the provider id "openai" in keyring account names. The index lists use the plain id
// instead.
constexpr std::string_view kOpenAiDigest = "7d3194f79e645c42e4396dda38be04766810ec6a00d00aced3ffc2a0a1f1a9ef";

// Joins an account name with a dot: "tavro.auth.access-token" and a profile id give the name of
// that profile's own token.
std::string account(std::string_view prefix, std::string_view suffix) {
    return std::string(prefix) + "." + std::string(suffix);
}

// Each test gets a fresh CredentialApp, whose keyring records calls and can be told to fail, so a
// test can look at the files, the index and the keyring side by side.
class LegacyMigrationTest : public testing::Test {
protected:
    AppHandle& app() { return env.handle(); }
    CredentialApp env;
};

// ---- Start-up move ----

TEST_F(LegacyMigrationTest, DoesNothingAtAllWhenThereIsNothingToMove) {
    ASSERT_TRUE(credential_store::migrate_legacy_credentials(app()));
    // Success alone would not show this: not even a read may reach the keyring, and no file may be
    // rewritten, when there is no plaintext to move.
    EXPECT_THAT(env.keyring().calls(), IsEmpty());
    EXPECT_EQ(env.writer().writes(), 0);
}

TEST_F(LegacyMigrationTest, MovesPlaintextTokensAndLeavesOrdinarySettingsAndTheSessionId) {
    env.seed_file("auth.json", {{"token", "acc"},
                                {"refresh_token", "ref"},
                                {"user_session_id", "5b0f6a4e-0c1d-4f6e-9a8b-7c6d5e4f3a2b"},
                                {"theme", "dark"}});
    env.seed_file("mcp-oauth.json", {{"mcp_refresh_token", "mcp-ref"}, {"mcp_client_id:x", "client"}});
    ASSERT_TRUE(credential_store::migrate_legacy_credentials(app()));

    EXPECT_EQ(env.keyring().value("tavro.auth.access-token.v1"), "acc");
    EXPECT_EQ(env.keyring().value("tavro.auth.refresh-token.v1"), "ref");
    EXPECT_EQ(env.keyring().value("tavro.mcp-oauth.refresh-token.v1"), "mcp-ref");
    // The index lists the account names of the stored fixed credentials, and ElementsAre also
    // demands this order.
    EXPECT_THAT(env.index("fixed_credentials"), ElementsAre("tavro.auth.access-token.v1", "tavro.auth.refresh-token.v1",
                                                            "tavro.mcp-oauth.refresh-token.v1"));
    EXPECT_EQ(env.file("auth.json"),
              (nlohmann::json{{"user_session_id", "5b0f6a4e-0c1d-4f6e-9a8b-7c6d5e4f3a2b"}, {"theme", "dark"}}));
    EXPECT_EQ(env.file("mcp-oauth.json"), (nlohmann::json{{"mcp_client_id:x", "client"}}));
}

TEST_F(LegacyMigrationTest, MovesProviderSecretsUnderTheDigestOfTheirId) {
    // The OAuth record is itself JSON, but it is stored in the file as a string and so counts as a
    // text value.
    env.seed_file("providers.json", {{"openai", "sk-1"}});
    env.seed_file("oauth.json", {{"github", R"({"accessToken":"g"})"}});
    ASSERT_TRUE(credential_store::migrate_legacy_credentials(app()));
    EXPECT_EQ(env.keyring().value(account("tavro.provider-api-key.v1", kOpenAiDigest)), "sk-1");
    EXPECT_THAT(env.index("provider_api_keys"), ElementsAre("openai"));
    EXPECT_THAT(env.index("provider_oauth"), ElementsAre("github"));
    // The emptied files stay behind as empty objects; they are not deleted.
    EXPECT_EQ(env.file("providers.json"), nlohmann::json::object());
    EXPECT_EQ(env.file("oauth.json"), nlohmann::json::object());
}

TEST_F(LegacyMigrationTest, StopsAtABlankProviderKeyAfterTheFixedKinds) {
    // Shows the order of the move: the access token goes first and stays moved although the call
    // fails later. The blank id then stops the provider keys before any of them leaves the file,
    // so "openai" stays in plaintext too.
    env.seed_file("auth.json", {{"token", "acc"}});
    env.seed_file("providers.json", {{"", "sk-blank"}, {"openai", "sk-1"}});
    auto moved = credential_store::migrate_legacy_credentials(app());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "provider identifier must not be empty");
    EXPECT_EQ(env.keyring().value("tavro.auth.access-token.v1"), "acc");
    EXPECT_EQ(env.file("providers.json"), (nlohmann::json{{"", "sk-blank"}, {"openai", "sk-1"}}));
}

TEST_F(LegacyMigrationTest, StopsAtAValueThatIsNotTextAndChangesThatFileNot) {
    env.seed_file("auth.json", {{"token", 42}, {"refresh_token", "ref"}});
    // Keeps the raw text and not the parsed JSON, so that even a rewrite with the same content
    // would be noticed.
    auto const before = env.file_text("auth.json");
    auto moved = credential_store::migrate_legacy_credentials(app());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "legacy credential value has an unexpected format; it was preserved");
    EXPECT_EQ(env.file_text("auth.json"), before);
    // The refresh token is valid text, but it is not moved either: one bad value holds back the
    // whole file.
    EXPECT_EQ(env.keyring().size(), 0u);
}

TEST_F(LegacyMigrationTest, LeavesEveryPlaintextValueWhenTheKeyringIsLocked) {
    env.seed_file("auth.json", {{"token", "acc"}, {"refresh_token", "ref"}});
    // A returned text makes the keyring call fail with that reason, and nullopt lets it through.
    // This one refuses each operation on each account.
    env.keyring().fault = [](KeyringOp, std::string const&) -> std::optional<std::string> {
        return "Cannot create an item in a locked collection";
    };
    auto moved = credential_store::migrate_legacy_credentials(app());
    ASSERT_FALSE(moved);
    EXPECT_THAT(moved.error().message, testing::StartsWith("OS credential store could not store Tavro access token"));
    EXPECT_EQ(env.file("auth.json"), (nlohmann::json{{"token", "acc"}, {"refresh_token", "ref"}}));
    // And a later read fails the same way rather than answering the plaintext.
    auto read = credential_store::read(app(), legacy_descriptor(ProfileCredentialKind::RefreshToken));
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, testing::StartsWith("OS credential store could not store Tavro refresh token"));
}

TEST_F(LegacyMigrationTest, DetectsProfileLessTokensAndMovesAPlaintextOneOnTheWay) {
    // The result has two layers: none says whether the check worked, and *none whether there are
    // profile-less tokens.
    auto none = credential_store::has_legacy_profile_credentials(app());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    env.seed_file("auth.json", {{"refresh_token", "ref"}});
    // The token is still in the file when this is called. The check finds it there and moves it
    // into the keyring before answering, so asking is not free of side effects.
    auto found = credential_store::has_legacy_profile_credentials(app());
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found);
    EXPECT_EQ(env.keyring().value("tavro.auth.refresh-token.v1"), "ref");
    EXPECT_FALSE(env.file("auth.json").contains("refresh_token"));
}

// ---- Move into a profile ----

TEST_F(LegacyMigrationTest, MovesProfileLessSecretsIntoTheProfileAndRemovesThem) {
    // These go through the store, so they lie in the keyring under profile-less names and no
    // plaintext file is involved in the move.
    ASSERT_TRUE(credential_store::store(app(), legacy_descriptor(ProfileCredentialKind::AccessToken), Secret("acc")));
    ASSERT_TRUE(
        credential_store::store(app(), legacy_provider_descriptor("openai", ProviderSecret::ApiKey), Secret("sk-1")));
    // The profile's own older token is replaced, another profile's provider key is left alone.
    ASSERT_TRUE(credential_store::store_profile_credential(app(), kMigrationP, ProfileCredentialKind::AccessToken,
                                                           Secret("own")));
    ASSERT_TRUE(credential_store::store_profile_provider_api_key(app(), kQ, "openai", Secret("sk-q")));

    ASSERT_TRUE(credential_store::migrate_legacy_profile_credentials(app(), kMigrationP));

    // The moved token replaces "own", which was stored under this same account name.
    EXPECT_EQ(env.keyring().value(account("tavro.auth.access-token", kMigrationP)), "acc");
    EXPECT_EQ(env.keyring().value(
                  account("tavro.provider-api-key.v2", std::string(kMigrationP) + "." + std::string(kOpenAiDigest))),
              "sk-1");
    // The old entries must be gone from the keyring and from the index alike; an index entry left
    // behind would still announce a credential that no longer exists.
    EXPECT_EQ(env.keyring().value("tavro.auth.access-token.v1"), std::nullopt);
    EXPECT_EQ(env.keyring().value(account("tavro.provider-api-key.v1", kOpenAiDigest)), std::nullopt);
    EXPECT_THAT(env.index("fixed_credentials"), IsEmpty());
    // Entries have the form profile id, colon, provider id. The one for kMigrationP comes first
    // although the one for kQ was stored earlier, so the list is not in order of insertion.
    EXPECT_THAT(env.index("provider_api_keys"),
                ElementsAre(std::string(kMigrationP) + ":openai", std::string(kQ) + ":openai"));
    EXPECT_THAT(env.index("profile_fixed_credentials"), ElementsAre(account("tavro.auth.access-token", kMigrationP)));
}

TEST_F(LegacyMigrationTest, AuditsAndLeavesAProviderSecretTheKeyringWillNotRead) {
    env.seed_file("providers.json", {{"openai", "sk-1"}, {"anthropic", "sk-2"}});
    // Moves both keys into the keyring before the fault is set, so the refusal below hits the move
    // into the profile and not this first one.
    ASSERT_TRUE(credential_store::migrate_legacy_credentials(app()));
    auto const refused = account("tavro.provider-api-key.v1", kOpenAiDigest);
    // Refuses just the reading of the old openai entry. Writes, removals and the anthropic key
    // work as usual, so the test shows that one refused secret does not hold up the others.
    env.keyring().fault = [&](KeyringOp op, std::string const& name) -> std::optional<std::string> {
        if (op == KeyringOp::Get && name == refused) return "the prompt was dismissed";
        return std::nullopt;
    };
    // The whole move still reports success; the skipped key shows up in the audit alone.
    ASSERT_TRUE(credential_store::migrate_legacy_profile_credentials(app(), kMigrationP));

    // Reads the keyring's content directly, not through the refused Get, to see that the old entry
    // was neither removed nor changed.
    EXPECT_EQ(env.keyring().value(refused), "sk-1");
    EXPECT_THAT(credential_store::configured_profile_providers(app(), kMigrationP, kProviderApiKeys).value(),
                ElementsAre("anthropic"));
    auto audit = identity_audit::read_recent(app());
    ASSERT_TRUE(audit);
    ASSERT_EQ(audit->size(), 1u);
    EXPECT_EQ((*audit)[0].profile_id, kMigrationP);
    EXPECT_EQ((*audit)[0].event, "provider_credential_migration_skipped");
    // The detail names the provider and the reason but not the secret. The keyring's own text,
    // "the prompt was dismissed", is carried inside the store's message.
    EXPECT_EQ((*audit)[0].detail,
              "API key for openai left in legacy storage: OS credential store could not read provider API key: the "
              "prompt was dismissed. Unlock or configure the platform credential store and retry; Tavro will not "
              "fall back to plaintext storage");
}

TEST_F(LegacyMigrationTest, RefusesABadProfileIdAfterCopyingNothing) {
    ASSERT_TRUE(credential_store::store(app(), legacy_descriptor(ProfileCredentialKind::AccessToken), Secret("acc")));
    // "abc" is no UUID, so no account name can be formed from it. The id has to be refused before
    // the old entry is removed, or the token would be left without a place.
    auto moved = credential_store::migrate_legacy_profile_credentials(app(), "abc");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "profile id must be a UUID");
    EXPECT_EQ(env.keyring().value("tavro.auth.access-token.v1"), "acc");
}

// ---- Killed or failing at every step ----

enum class Interruption { Killed, StepFails };

// Runs each test once per way of interruption. The budget counts the steps an operation takes:
// Killed arms it with die_after, StepFails with fail_step, and the rest of a test is the same for
// both.
class InterruptionTest : public testing::TestWithParam<Interruption> {
protected:
    // Runs `operation` once whole to count its steps, then once per step with the interruption
    // there, and checks after a restart that every secret is readable from one of its places and
    // that running the operation again completes it.
    void run_at_every_step(std::function<void(CredentialApp&)> const& seed,
                           std::function<Result<void>(AppHandle&)> const& operation,
                           std::function<void(CredentialApp&)> const& check_complete,
                           std::vector<std::pair<std::vector<CredentialDescriptor>, std::string>> const& secrets) {
        int steps = 0;
        {
            CredentialApp whole;
            seed(whole);
            // Seeding takes steps as well, so they are subtracted. If the count stood at 5 after
            // the seed and at 12 after the operation, steps would be 7 and the loop below would
            // use 0 to 6.
            int const before = whole.budget().taken();
            ASSERT_TRUE(operation(whole.handle()));
            steps = whole.budget().taken() - before;
            check_complete(whole);
        }
        // Guards the loop: with a count of zero it would run no round at all and the test would
        // pass without having interrupted anything.
        ASSERT_GT(steps, 3);
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE("interrupted at step " + std::to_string(step) + " of " + std::to_string(steps));
            // A new app for each step, so that nothing left by an earlier interruption can help or
            // disturb this one.
            CredentialApp env;
            seed(env);
            // Armed after the seed, which has to be complete before the operation is cut short.
            if (GetParam() == Interruption::Killed) {
                env.budget().die_after(step);
            } else {
                env.budget().fail_step(step);
            }
            (void)operation(env.handle());
            // The result above is dropped on purpose, since an interrupted operation may report
            // either outcome. What matters is what can be read after the restart.
            env.restart();
            // The places of a secret are tried in order and the first one holding a value decides,
            // so an old copy left behind does no harm. A value found nowhere leaves found empty,
            // which counts as lost. The list of places must not be empty, because the message uses
            // its first one.
            for (auto const& [places, value] : secrets) {
                std::optional<std::string> found;
                for (auto const& place : places) {
                    found = exposed(credential_store::read(env.handle(), place));
                    if (found) break;
                }
                EXPECT_EQ(found, value) << places.front().label << " was lost";
            }
            // Starts from whatever the interrupted run left, partly moved or with copies in two
            // places, and must still end in the same state as the uninterrupted run.
            ASSERT_TRUE(operation(env.handle()));
            check_complete(env);
        }
    }
};

TEST_P(InterruptionTest, AStoreKeepsTheOldOrTheNewValue) {
    auto const slot = CredentialDescriptor::profile(kMigrationP, ProfileCredentialKind::RefreshToken).value();
    int steps = 0;
    {
        CredentialApp whole;
        ASSERT_TRUE(credential_store::store(whole.handle(), slot, Secret("old")));
        // Counted after "old" is in place, so steps covers the overwriting alone.
        int const before = whole.budget().taken();
        ASSERT_TRUE(credential_store::store(whole.handle(), slot, Secret("new")));
        steps = whole.budget().taken() - before;
    }
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE("interrupted at step " + std::to_string(step));
        CredentialApp env;
        ASSERT_TRUE(credential_store::store(env.handle(), slot, Secret("old")));
        if (GetParam() == Interruption::Killed) {
            env.budget().die_after(step);
        } else {
            env.budget().fail_step(step);
        }
        // The result is kept here, unlike in run_at_every_step, because a reported success is a
        // promise that is checked below.
        auto const stored = credential_store::store(env.handle(), slot, Secret("new"));
        env.restart();
        auto const now = exposed(credential_store::read(env.handle(), slot));
        // An empty result equals neither text, so a store that removes the old value before the
        // new one is written would fail here.
        EXPECT_TRUE(now == "old" || now == "new") << (now ? *now : "nothing");
        // After a reported failure either value is allowed, but after a success the old one is
        // not.
        if (stored) {
            EXPECT_EQ(now, "new");
        }
    }
}

TEST_P(InterruptionTest, TheStartUpMoveLosesNoValue) {
    // Covers the kinds of plaintext the move handles: fixed tokens from two files, a provider key
    // and a provider's OAuth record. The theme is there to show that ordinary settings survive the
    // interruptions too.
    auto seed = [](CredentialApp& env) {
        env.seed_file("auth.json", {{"token", "acc"}, {"tavro_api_key", "api"}, {"theme", "dark"}});
        env.seed_file("mcp-oauth.json", {{"mcp_access_token", "mcp"}});
        env.seed_file("providers.json", {{"openai", "sk-1"}});
        env.seed_file("oauth.json", {{"github", "gh-record"}});
    };
    // Looks at the files alone. That the values arrived is checked through the list of secrets
    // given below.
    auto check_complete = [](CredentialApp& env) {
        EXPECT_EQ(env.file("auth.json"), (nlohmann::json{{"theme", "dark"}}));
        EXPECT_EQ(env.file("mcp-oauth.json"), nlohmann::json::object());
        EXPECT_EQ(env.file("providers.json"), nlohmann::json::object());
        EXPECT_EQ(env.file("oauth.json"), nlohmann::json::object());
    };
    // Each secret has a single place here, because the same descriptor finds the value whether it
    // is still in the plaintext file or already in the keyring.
    run_at_every_step(seed, [](AppHandle& app) { return credential_store::migrate_legacy_credentials(app); },
                      check_complete,
                      {{{legacy_descriptor(ProfileCredentialKind::AccessToken)}, "acc"},
                       {{legacy_descriptor(ProfileCredentialKind::ApiKey)}, "api"},
                       {{legacy_descriptor(ProfileCredentialKind::McpAccessToken)}, "mcp"},
                       {{legacy_provider_descriptor("openai", ProviderSecret::ApiKey)}, "sk-1"},
                       {{legacy_provider_descriptor("github", ProviderSecret::OAuth)}, "gh-record"}});
}

TEST_P(InterruptionTest, TheMoveIntoAProfileLosesNoValue) {
    auto seed = [](CredentialApp& env) {
        // The OAuth record starts in a plaintext file and the others in the keyring, so the move
        // has to bring in both sorts, and the interruptions also fall between file and keyring.
        env.seed_file("oauth.json", {{"github", "gh-record"}});
        auto& app = env.handle();
        ASSERT_TRUE(credential_store::store(app, legacy_descriptor(ProfileCredentialKind::AccessToken), Secret("acc")));
        ASSERT_TRUE(
            credential_store::store(app, legacy_descriptor(ProfileCredentialKind::RefreshToken), Secret("ref")));
        ASSERT_TRUE(
            credential_store::store(app, legacy_provider_descriptor("openai", ProviderSecret::ApiKey), Secret("sk-1")));
    };
    auto check_complete = [](CredentialApp& env) {
        // Complete means that no profile-less entry is left in any of these lists and that the
        // provider lists name the profile.
        EXPECT_THAT(env.index("fixed_credentials"), IsEmpty());
        EXPECT_THAT(env.index("provider_api_keys"), ElementsAre(std::string(kMigrationP) + ":openai"));
        EXPECT_THAT(env.index("provider_oauth"), ElementsAre(std::string(kMigrationP) + ":github"));
        EXPECT_EQ(env.file("oauth.json"), nlohmann::json::object());
    };
    auto in_profile = [](ProfileCredentialKind kind) {
        return CredentialDescriptor::profile(kMigrationP, kind).value();
    };
    auto provider_in_profile = [](std::string_view id, ProviderSecret sort) {
        return CredentialDescriptor::profile_provider(kMigrationP, id, sort).value();
    };
    // Each secret has two places, the profile first and the old one second. If the move stops
    // after the access token, "acc" is found in the profile, while "ref" is still found under its
    // old name.
    run_at_every_step(
        seed, [](AppHandle& app) { return credential_store::migrate_legacy_profile_credentials(app, kMigrationP); },
        check_complete,
        {{{in_profile(ProfileCredentialKind::AccessToken), legacy_descriptor(ProfileCredentialKind::AccessToken)},
          "acc"},
         {{in_profile(ProfileCredentialKind::RefreshToken), legacy_descriptor(ProfileCredentialKind::RefreshToken)},
          "ref"},
         {{provider_in_profile("openai", ProviderSecret::ApiKey),
           legacy_provider_descriptor("openai", ProviderSecret::ApiKey)},
          "sk-1"},
         {{provider_in_profile("github", ProviderSecret::OAuth),
           legacy_provider_descriptor("github", ProviderSecret::OAuth)},
          "gh-record"}});
}

// Gives each test a "killed" and a "step_fails" variant. GoogleTest accepts just letters, digits
// and underscores in these names, and they must differ from each other.
INSTANTIATE_TEST_SUITE_P(Modes, InterruptionTest, testing::Values(Interruption::Killed, Interruption::StepFails),
                         [](auto const& info) {
                             return info.param == Interruption::Killed ? std::string("killed")
                                                                       : std::string("step_fails");
                         });

}  // namespace
