// What a leaving profile holds at the vendor: its stored keys' ids and the revocation of its
// sign-in session, over the real keyring and the vendor stand-in.
#include "profiles/profile_access_revocation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "profiles/removal_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::profiles::test {
namespace {

using ::tavro::support::RecordedRequest;
using ::tavro::support::Reply;

// The prefix match is exact and case-sensitive, and a second underscore is optional: "tavro_k1"
// yields "k1" just as "tavro_k1_secret" does.
TEST(ProfileKeyIds, TheTextAfterThePrefixUpToTheNextUnderscore) {
    struct Case {
        std::string_view stored;
        // An empty string and nullopt mean different things: "tavro_" has the prefix but nothing
        // after it, while "sk_k1_s" lacks the prefix altogether.
        std::optional<std::string> id;
    };
    Case const cases[] = {
        {"tavro_k1_secret", "k1"},
        {"tavro_k1", "k1"},
        {"tavro__secret", ""},
        {"tavro_", ""},
        {"tavrok1_secret", std::nullopt},
        {"Tavro_k1_s", std::nullopt},
        {"sk_k1_s", std::nullopt},
        {"", std::nullopt},
        {"tavro_a_b_c", "a"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(key_id_of(c.stored), c.id) << c.stored;
}

class ProfileAccessRevocation : public testing::Test {
protected:
    void SetUp() override {
        // A skip or failure here returns from SetUp before anything is built, and GoogleTest then
        // doesn't run the test body, so the empty optional and null pointers below are not
        // touched.
        TAVRO_REQUIRE_THROWAWAY_KEYRING();
        vendor = support::VendorStandIn::start();
        app.emplace(test_service());
        profile = app->add("user-bo", "org-bo");
        client = must(http::HttpClient::create(app->app().runtime().executor()));
        // These tokens must equal the two stored below; the logout test later changes only the
        // vendor's side to make "live" stale.
        vendor->set_session({.access_token = "live", .refresh_token = "refresh", .session_id = std::nullopt});
        app->store(profile.id, ProfileCredentialKind::AccessToken, "live");
        app->store(profile.id, ProfileCredentialKind::RefreshToken, "refresh");
    }
    // On success, false means that only this profile's own session was ended, true that the whole
    // account was signed out or that nothing shows it wasn't.
    Result<bool> revoke() {
        return app->run(revoke_profile_session(app->app(), *client, app->pool(), profile.id, vendor->origin()));
    }
    // Counts deletes for any session id, so a request for an unexpected id shows up too.
    std::size_t session_deletes() {
        std::size_t count = 0;
        for (auto const& request : vendor->server().requests())
            if (request.method == "DELETE" && request.path.starts_with("/sessions/")) ++count;
        return count;
    }

    ::tavro::test::TempAppData home;
    std::unique_ptr<support::VendorStandIn> vendor;
    std::optional<RemovalApp> app;
    Profile profile;
    // Built on the executor of the application's runtime, so it is declared after `app` in order
    // to be destroyed first.
    std::unique_ptr<http::HttpClient> client;
};

TEST_F(ProfileAccessRevocation, StoredKeyIdsComeFromBothKeysInOrderAndOnlyWithThePrefix) {
    EXPECT_TRUE(stored_profile_key_ids(app->app(), profile.id).empty());
    app->store(profile.id, ProfileCredentialKind::SkillApiKey, "tavro_skill_x");
    // Stored after the skill key yet expected first: the order follows the kind of key, not the
    // time of storing.
    app->store(profile.id, ProfileCredentialKind::ApiKey, "tavro_main_y");
    EXPECT_EQ(stored_profile_key_ids(app->app(), profile.id), (std::vector<std::string>{"main", "skill"}));
    // Both slots are overwritten: the main key now lacks the prefix and drops out, and the id
    // "main" comes from the skill key's slot.
    app->store(profile.id, ProfileCredentialKind::ApiKey, "sk-live-main");
    app->store(profile.id, ProfileCredentialKind::SkillApiKey, "tavro_main_z");
    EXPECT_EQ(stored_profile_key_ids(app->app(), profile.id), (std::vector<std::string>{"main"}));
    // Not a UUID: no slot can be addressed, so nothing is listed.
    EXPECT_TRUE(stored_profile_key_ids(app->app(), "not-a-uuid").empty());
}

TEST_F(ProfileAccessRevocation, TheOwnDeviceSessionIsRevokedAndASecondRevocationFindsItGone) {
    auto const session = new_uuid_v4_string();
    app->store(profile.id, ProfileCredentialKind::UserSessionId, session);
    EXPECT_EQ(revoke(), Result<bool>(false));
    // The vendor ended it: asking again is answered 404, which counts as revoked.
    EXPECT_EQ(revoke(), Result<bool>(false));
    // Two deletes of the same id show that a successful revocation leaves the stored session id in
    // place.
    auto const deletes = vendor->requests("DELETE", "/sessions/" + session);
    ASSERT_EQ(deletes.size(), 2u);
    EXPECT_EQ(vendor->count("POST", "/auth/logout"), 0u);
}

TEST_F(ProfileAccessRevocation, ASessionThatKeepsRotatingIsGivenUpAfterThreeDeletes) {
    std::vector<std::string> ids;
    // Three deletes need four ids, because the third reply stores ids[3], which is never sent.
    for (int i = 0; i < 4; ++i)
        ids.push_back(new_uuid_v4_string());
    app->store(profile.id, ProfileCredentialKind::UserSessionId, ids[0]);
    // `next` is captured by value since the handler runs after its loop iteration has ended.
    for (int i = 0; i < 3; ++i) {
        // While the DELETE is on the wire, a refresh stores the next session id.
        vendor->script("DELETE", "/sessions/" + ids[i], [this, next = ids[i + 1]](RecordedRequest const&) {
            app->store(profile.id, ProfileCredentialKind::UserSessionId, next);
            return Reply::text(204, "");
        });
    }
    auto const revoked = revoke();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().message, kSessionKeptRotating);
    EXPECT_EQ(session_deletes(), 3u);
}

TEST_F(ProfileAccessRevocation, AFailedDeleteOfARotatedSessionIsRetriedWithTheNewOne) {
    auto const first = new_uuid_v4_string();
    auto const second = new_uuid_v4_string();
    app->store(profile.id, ProfileCredentialKind::UserSessionId, first);
    // The 500 alone would be an error; it is passed over because the stored id no longer matches
    // the one sent.
    vendor->script("DELETE", "/sessions/" + first, [this, second](RecordedRequest const&) {
        app->store(profile.id, ProfileCredentialKind::UserSessionId, second);
        return Reply::json(500, "{}");
    });
    EXPECT_EQ(revoke(), Result<bool>(false));
    EXPECT_EQ(vendor->count("DELETE", "/sessions/" + second), 1u);
}

TEST_F(ProfileAccessRevocation, WithoutASessionIdTheAccountIsSignedOutEverywhere) {
    EXPECT_EQ(revoke(), Result<bool>(true));
    auto const logouts = vendor->requests("POST", "/auth/logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer live");

    // An access token the vendor no longer knows: 401, which counts as signed out; no refresh.
    vendor->set_session({.access_token = "newer", .refresh_token = "refresh", .session_id = std::nullopt});
    EXPECT_EQ(revoke(), Result<bool>(true));
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 0u);

    // Unlike the 401 above, a server error leaves the outcome unknown, so it is reported with its
    // status.
    vendor->script("POST", "/auth/logout", Reply::json(500, "{}"));
    auto const failed = revoke();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Could not revoke account sessions (HTTP 500 Internal Server Error)");
}

TEST_F(ProfileAccessRevocation, WithNothingStoredNoRequestIsSentAndOnlyAPreciseJournalSaysFalse) {
    must(credential_store::delete_profile_credentials(app->app(), profile.id));
    EXPECT_EQ(revoke(), Result<bool>(true));
    // With no credentials left, the journal alone decides the answer: true without this step,
    // false once it is recorded.
    app->db([&](database::Db& db) { return journal_step(db, profile.id, kSessionRevokedPrecise, 5); });
    EXPECT_EQ(revoke(), Result<bool>(false));
    EXPECT_TRUE(vendor->server().requests().empty());
}

TEST_F(ProfileAccessRevocation, AnInvalidStoredSessionIdFailsWithoutARequest) {
    // The tokens from SetUp are still stored, yet a malformed id does not fall back to the
    // account-wide logout.
    app->store(profile.id, ProfileCredentialKind::UserSessionId, "sess-1");
    auto const revoked = revoke();
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().message, "Stored user session identifier is invalid");
    EXPECT_TRUE(vendor->server().requests().empty());
}

}  // namespace
}  // namespace tavro::profiles::test
