// The token, session and provider-key commands and the token functions of the auth service,
// through the dispatcher against real store files and an in-memory keyring.
#include "auth/auth.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/logging.hpp"
#include "credentials/identity_audit.hpp"
#include "credentials/legacy_credentials.hpp"
#include "support/credential_store_fixture.hpp"

namespace {

using namespace tavro;
using nlohmann::json;
using test::CommandHarness;
using test::KeyringOp;
using testing::ElementsAre;
using testing::IsEmpty;

// The two ids differ in their first four characters, which TokenScopeTest uses to tell their
// tokens apart.
constexpr std::string_view kAuthP = "0b6f2b8e-2f43-4c1e-9d0a-6f1c7e1a2b3c";
constexpr std::string_view kAuthQ = "7d1e0c4a-9b2f-4e5d-8c3a-1f2e3d4c5b6a";

// Account name of a profile's slot: the prefix, a dot and the profile id. The profile-less
// accounts end in ".v1" in that place.
std::string profile_account(std::string_view prefix, std::string_view profile) {
    return std::string(prefix) + "." + std::string(profile);
}

class AuthCommandsTest : public testing::Test {
protected:
    AppHandle& app() { return harness.env.handle(); }
    // Writes the active profile straight into the settings file. Commands called afterwards
    // without a profileId fall back to this profile.
    void activate(std::string_view profile) { harness.env.seed_file("settings.json", {{"activeProfileId", profile}}); }
    std::vector<identity_audit::IdentityAuditEntry> audit() { return identity_audit::read_recent(app()).value(); }

    CommandHarness harness;
};

// Which slot a vendor-token command uses: the named profile, else the active one, else the
// profile-less account.
struct ScopeCase {
    // Also the gtest case name, so it must be unique in the table and hold only letters, digits
    // and underscores.
    std::string_view name;
    // When empty, no active profile is seeded at all, which leaves the profile-less account as the
    // fallback.
    std::optional<std::string_view> active;
    json arguments;
    std::string_view answer;
};

class TokenScopeTest : public AuthCommandsTest, public testing::WithParamInterface<ScopeCase> {};

TEST_P(TokenScopeTest, ReadsTheSlotOfTheScope) {
    auto& keyring = harness.env.keyring();
    if (GetParam().active) activate(*GetParam().active);
    // All three slots are filled, each with a different text, so the answer itself tells which one
    // was read: "profile-less", "of 0b6f" or "of 7d1e". With only the expected slot filled, a read
    // from a wrong one would look merely like a missing token.
    ASSERT_TRUE(
        credential_store::store(app(), legacy_descriptor(ProfileCredentialKind::AccessToken), Secret("profile-less")));
    for (auto profile : {kAuthP, kAuthQ}) {
        ASSERT_TRUE(credential_store::store_profile_credential(app(), profile, ProfileCredentialKind::AccessToken,
                                                               Secret("of " + std::string(profile.substr(0, 4)))));
    }
    keyring.clear_calls();
    EXPECT_EQ(harness.answer("get_token", GetParam().arguments), GetParam().answer);
}

// An absent profileId and a null one mean the same and lead to the fallback. An empty string does
// not: it counts as a named profile and fails the UUID check. A malformed name is refused even
// with a valid active profile, so a bad id never ends up reading another profile's token.
INSTANTIATE_TEST_SUITE_P(
    Scopes, TokenScopeTest,
    testing::Values(ScopeCase{"no_profile_at_all", std::nullopt, json::object(), "profile-less"},
                    ScopeCase{"null_is_the_same_as_absent", std::nullopt, {{"profileId", nullptr}}, "profile-less"},
                    ScopeCase{"active_profile", kAuthP, json::object(), "of 0b6f"},
                    ScopeCase{"active_profile_with_null", kAuthP, {{"profileId", nullptr}}, "of 0b6f"},
                    ScopeCase{"named_profile_wins", kAuthP, {{"profileId", kAuthQ}}, "of 7d1e"},
                    ScopeCase{"named_without_active", std::nullopt, {{"profileId", kAuthQ}}, "of 7d1e"},
                    ScopeCase{"not_a_uuid", kAuthP, {{"profileId", "abc"}}, "error: profile id must be a UUID"},
                    ScopeCase{"empty_is_named", std::nullopt, {{"profileId", ""}}, "error: profile id must be a UUID"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(AuthCommandsTest, MovesAPlaintextTokenOnTheFirstProfileLessRead) {
    harness.env.seed_file("auth.json", {{"token", "from-file"}});
    EXPECT_EQ(harness.answer("get_token"), "from-file");
    // The read is a move, not a copy: the token must now be in the profile-less keyring account,
    // and the key must be gone from the file.
    EXPECT_EQ(harness.env.keyring().value("tavro.auth.access-token.v1"), "from-file");
    EXPECT_FALSE(harness.env.file("auth.json").contains("token"));
}

TEST_F(AuthCommandsTest, StoresAndClearsTheAccessTokenWithoutTouchingTheRefreshToken) {
    // The calls below that name no profile work on this one, as the look into the keyring under
    // kAuthP confirms.
    activate(kAuthP);
    EXPECT_EQ(harness.answer("store_token", {{"token", "acc-1"}}), nullptr);
    EXPECT_EQ(harness.answer("store_refresh_token", {{"token", "ref-1"}}), nullptr);
    EXPECT_EQ(harness.env.keyring().value(profile_account("tavro.auth.access-token", kAuthP)), "acc-1");
    EXPECT_EQ(harness.answer("clear_token"), nullptr);
    // A cleared token is answered with null, not with an error, and the refresh token beside it
    // must still be readable.
    EXPECT_EQ(harness.answer("get_token"), nullptr);
    EXPECT_EQ(harness.answer("get_refresh_token"), "ref-1");
    EXPECT_EQ(harness.answer("clear_refresh_token"), nullptr);
    EXPECT_EQ(harness.answer("get_refresh_token"), nullptr);
    // The active profile is valid, yet the malformed name is refused instead of being replaced by
    // it.
    EXPECT_EQ(harness.answer("store_token", {{"token", "x"}, {"profileId", "abc"}}),
              "error: profile id must be a UUID");
}

TEST_F(AuthCommandsTest, ChecksTheSessionIdBeforeAnythingElse) {
    // Both arguments are invalid, so the error that comes back shows which check runs first. The
    // empty call list then shows that the keyring was not reached.
    EXPECT_EQ(harness.answer("store_user_session_id", {{"sessionId", "nope"}, {"profileId", "abc"}}),
              "error: user session id must be a UUID");
    EXPECT_THAT(harness.env.keyring().calls(), IsEmpty());
    std::string const session = "5b0f6a4e-0c1d-4f6e-9a8b-7c6d5e4f3a2b";
    EXPECT_EQ(harness.answer("store_user_session_id", {{"sessionId", session}, {"profileId", kAuthP}}), nullptr);
    EXPECT_EQ(harness.env.keyring().value(profile_account("tavro.auth.session-id", kAuthP)), session);
    EXPECT_EQ(harness.answer("clear_user_session_id", {{"profileId", kAuthP}}), nullptr);
    // An empty optional means that the account itself is gone, not that it holds an empty text.
    EXPECT_EQ(harness.env.keyring().value(profile_account("tavro.auth.session-id", kAuthP)), std::nullopt);
}

TEST_F(AuthCommandsTest, AuditsProviderKeyChangesWithoutTheProviderOrTheKey) {
    // A provider made of blanks counts as empty. The refusal must leave no audit entry, since
    // nothing was stored.
    EXPECT_EQ(harness.answer("store_provider_key", {{"profileId", kAuthP}, {"provider", "   "}, {"apiKey", "sk-1"}}),
              "error: provider identifier must not be empty");
    EXPECT_THAT(audit(), IsEmpty());

    EXPECT_EQ(harness.answer("store_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}, {"apiKey", "sk-1"}}),
              nullptr);
    EXPECT_EQ(harness.answer("get_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}}), "sk-1");
    // The lookup does not trim: "openai " with a trailing blank is another provider and has no
    // key, so the answer is null.
    EXPECT_EQ(harness.answer("get_provider_key", {{"profileId", kAuthP}, {"provider", "openai "}}), nullptr);
    EXPECT_EQ(harness.answer("get_configured_providers", {{"profileId", kAuthP}}), json::array({"openai"}));
    EXPECT_EQ(harness.answer("clear_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}}), nullptr);
    EXPECT_EQ(harness.answer("get_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}}), nullptr);

    auto const entries = audit();
    // One entry for the store and one for the clear, oldest first. The reads and the refused store
    // above add none.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].profile_id, kAuthP);
    EXPECT_EQ(entries[0].event, "provider_credential_stored");
    EXPECT_EQ(entries[0].detail, "API key");
    EXPECT_EQ(entries[1].event, "provider_credential_deleted");
    EXPECT_EQ(entries[1].detail, "API key");
    // Searches the raw file and not the parsed entries, so the provider or key would be found in
    // any field, including one that the checks above do not look at.
    auto const log = harness.env.file_text("identity-audit.jsonl");
    EXPECT_EQ(log.find("openai"), std::string::npos);
    EXPECT_EQ(log.find("sk-1"), std::string::npos);
}

TEST_F(AuthCommandsTest, KeepsOAuthRecordsApartFromApiKeys) {
    std::string const record = R"({"accessToken":"a","refreshToken":"r"})";
    EXPECT_EQ(harness.answer("store_oauth_credentials",
                             {{"profileId", kAuthP}, {"provider", "openai"}, {"credentials", record}}),
              nullptr);
    // The record comes back as the same text that was stored, not as a parsed object.
    EXPECT_EQ(harness.answer("get_oauth_credentials", {{"profileId", kAuthP}, {"provider", "openai"}}), record);
    // The same profile and provider now have an OAuth record but no API key, so only the OAuth
    // listing may name the provider.
    EXPECT_EQ(harness.answer("get_configured_providers", {{"profileId", kAuthP}}), json::array());
    EXPECT_EQ(harness.answer("get_oauth_providers", {{"profileId", kAuthP}}), json::array({"openai"}));
    EXPECT_EQ(harness.answer("get_oauth_providers", {{"profileId", "abc"}}), "error: profile id must be a UUID");
    EXPECT_EQ(harness.answer("clear_oauth_credentials", {{"profileId", kAuthP}, {"provider", "openai"}}), nullptr);
    auto const entries = audit();
    // Storing and clearing write the same kinds of event as for API keys; the detail tells the two
    // sorts of credential apart.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].detail, "OAuth");
    EXPECT_EQ(entries[1].event, "provider_credential_deleted");
}

TEST_F(AuthCommandsTest, RefusesAnInvalidRefreshSessionIdBeforeWritingAnything) {
    // Both tokens are usable and only the session id is bad. It has to be checked before the first
    // write, or a failed call would leave new tokens stored beside an old session id.
    auto stored = auth::store_tokens(app(), kAuthP, Secret("acc"), Secret("ref"), "not-a-uuid");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "Token refresh returned an invalid session_id");
    EXPECT_THAT(harness.env.keyring().calls(), IsEmpty());
}

TEST_F(AuthCommandsTest, StoresTokensOfAScopeAndDropsASessionIdTheReplyLacks) {
    std::string const session = "5b0f6a4e-0c1d-4f6e-9a8b-7c6d5e4f3a2b";
    // No scope is named and no active profile is seeded, so the values land in the ".v1" accounts.
    ASSERT_TRUE(auth::store_tokens(app(), std::nullopt, Secret("acc-1"), Secret("ref-1"), session));
    EXPECT_EQ(harness.env.keyring().value("tavro.auth.session-id.v1"), session);
    // The two absent values are treated differently: a missing refresh token keeps the stored one,
    // while a missing session id deletes the stored one. After this call the keyring holds "acc-2"
    // and "ref-1" and no session id.
    ASSERT_TRUE(auth::store_tokens(app(), std::nullopt, Secret("acc-2"), std::nullopt, std::nullopt));
    EXPECT_EQ(harness.env.keyring().value("tavro.auth.access-token.v1"), "acc-2");
    EXPECT_EQ(harness.env.keyring().value("tavro.auth.refresh-token.v1"), "ref-1");
    EXPECT_EQ(harness.env.keyring().value("tavro.auth.session-id.v1"), std::nullopt);

    auto has = auth::has_stored_credentials(app());
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has);
    ASSERT_TRUE(auth::clear_tokens(app(), std::nullopt));
    // Clearing removes the refresh token along with the access token, so no account is left.
    EXPECT_EQ(harness.env.keyring().size(), 0u);
    auto missing = auth::get_scoped_access_token(app(), std::nullopt);
    // Here a missing token is an error, unlike the get_token command, which answers null for it.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No access token in OS credential store");
    has = auth::has_stored_credentials(app());
    // Having no credentials is a normal answer: the call succeeds and the value inside is false.
    // Both layers are checked for that reason.
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);
}

TEST_F(AuthCommandsTest, ReportsAProfileWithOnlyARefreshTokenAsHavingCredentials) {
    ASSERT_TRUE(
        credential_store::store_profile_credential(app(), kAuthQ, ProfileCredentialKind::RefreshToken, Secret("ref")));
    // The refresh token alone is enough. The other profile has nothing stored and gives false,
    // while a malformed id is an error and not false.
    EXPECT_EQ(auth::has_stored_profile_credentials(app(), kAuthQ), true);
    EXPECT_EQ(auth::has_stored_profile_credentials(app(), kAuthP), false);
    EXPECT_EQ(auth::has_stored_profile_credentials(app(), "abc").error().message, "profile id must be a UUID");
}

// A full round of operations, failures included, with every log line captured: none of the
// test secrets may show in a log line, an answer's error text or the audit log.
class SecretLeakTest : public AuthCommandsTest {
protected:
    // Trace level lets the least important lines through as well, so that no line escapes the
    // search by being filtered out. Each message is copied into m_lines under the mutex.
    void SetUp() override {
        log::Options options;
        options.to_stdout = false;
        options.level = log::Level::Trace;
        ASSERT_TRUE(log::configure(options));
        log::attach_page([this](log::PageRecord const& record) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(record.message);
        });
    }
    // The callback captures this fixture, so it has to be detached before the fixture is
    // destroyed. The default options are then put back, because the logging setup outlives the
    // test.
    void TearDown() override {
        log::flush();
        log::attach_page({});
        EXPECT_TRUE(log::configure(log::Options{}));
    }
    // Flushing comes before the lock: the callback takes the same mutex, so waiting for pending
    // lines while holding it could deadlock.
    std::vector<std::string> lines() {
        log::flush();
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

TEST_F(SecretLeakTest, NoSecretReachesALogLineAnErrorOrTheAuditLog) {
    // Each text is distinctive, so a match names the operation it came from. The fifth one is
    // planted in two plaintext files below.
    std::vector<std::string> const secrets = {"S3cret-access-91f", "S3cret-refresh-2a7", "S3cret-provider-5c0",
                                              "S3cret-oauth-d44",  "S3cret-plain-8b1",   "S3cret-setting-e93"};
    harness.env.seed_file("auth.json", {{"token", secrets[4]}});
    harness.env.seed_file("providers.json", {{"openai", secrets[4]}});
    std::vector<json> answers;
    auto run = [&](std::string name, json arguments) { answers.push_back(harness.answer(std::move(name), arguments)); };

    run("get_token", json::object());  // moves the plaintext token
    ASSERT_TRUE(credential_store::migrate_legacy_credentials(app()));
    // Has to come after the first get_token: the plaintext token is moved on a profile-less read,
    // and from here on calls without a profileId use this profile.
    activate(kAuthP);
    run("store_token", {{"token", secrets[0]}});
    run("store_refresh_token", {{"token", secrets[1]}});
    run("get_token", json::object());
    run("store_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}, {"apiKey", secrets[2]}});
    run("store_oauth_credentials", {{"profileId", kAuthP}, {"provider", "gh"}, {"credentials", secrets[3]}});
    run("set_setting", {{"store", "auth.json"}, {"key", "tavro_api_key"}, {"value", secrets[5]}});
    run("get_setting", {{"store", "auth.json"}, {"key", "tavro_api_key"}});
    ASSERT_TRUE(credential_store::migrate_legacy_profile_credentials(app(), kAuthP));

    // Failures: a keyring that mangles writes, then one that refuses everything.
    harness.env.keyring().garble_reads_after_set = true;
    run("store_provider_key", {{"profileId", kAuthP}, {"provider", "anthropic"}, {"apiKey", secrets[2]}});
    harness.env.keyring().garble_reads_after_set = false;
    // The hook ignores the operation and the account, so every keyring operation fails until it is
    // removed.
    harness.env.keyring().fault = [](KeyringOp, std::string const&) -> std::optional<std::string> {
        return "org.freedesktop.Secret.Error.IsLocked";
    };
    run("store_token", {{"token", secrets[0]}});
    run("get_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}});
    run("store_oauth_credentials", {{"profileId", kAuthP}, {"provider", "gh"}, {"credentials", secrets[3]}});
    run("set_setting", {{"store", "auth.json"}, {"key", "tavro_api_key"}, {"value", secrets[5]}});
    // Removed before the clears, so that they run against a working keyring again.
    harness.env.keyring().fault = nullptr;
    run("clear_token", json::object());
    run("clear_provider_key", {{"profileId", kAuthP}, {"provider", "openai"}});

    std::vector<std::string> texts = lines();
    // Without any captured line the search below would pass without having looked at a log.
    EXPECT_FALSE(texts.empty());
    int errors = 0;
    for (auto const& answer : answers) {
        // Only failures join the search. Successful reads such as get_token rightly answer with
        // the secret itself and would match.
        if (answer.is_string() && answer.get<std::string>().starts_with("error: ")) {
            texts.push_back(answer.get<std::string>());
            ++errors;
        }
    }
    // Five calls ran against a mangling or refusing keyring. This makes sure that the failure
    // paths were really taken and gave error texts to search.
    EXPECT_GE(errors, 4);
    texts.push_back(harness.env.file_text("identity-audit.jsonl"));
    for (auto const& text : texts) {
        for (auto const& secret : secrets) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " appears in: " << text;
        }
    }
}

}  // namespace
