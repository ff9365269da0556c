#include "auth/refresh.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/vendor_stand_in.hpp"

namespace {

namespace asio = boost::asio;
namespace auth = tavro::auth;
namespace log = tavro::log;
using tavro::ProfileCredentialKind;
using tavro::Result;
using tavro::Secret;
using tavro::http::HttpClient;
using tavro::http::Request;
using tavro::http::Response;
using tavro::support::RecordedRequest;
using tavro::support::Reply;
using tavro::support::VendorApp;
using tavro::support::VendorStandIn;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// The fixture stores tokens under this profile. kOldSession is its session id before a refresh,
// and kNewSession must match the session_id spelled out in the "rotated_with_session" reply below.
constexpr char kRefreshProfile[] = "0b7c5d3e-8f41-4c2a-9e6b-1d2f3a4b5c6d";
constexpr char kOldSession[] = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr char kNewSession[] = "11111111-2222-4333-8444-555555555555";

// Records every vault clearing the refresh asks for.
class RecordingVault final : public auth::VaultSessionClearing {
public:
    ~RecordingVault() override = default;
    // The body starts only when the returned awaitable is awaited, so a clearing that is created
    // but not awaited leaves no record. There is no suspension while the lock is held. A call
    // without a profile is recorded as a nullopt entry, which keeps it distinct from no call at
    // all.
    asio::awaitable<void> clear_session(std::optional<std::string> profile_id) override {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(profile_id));
        co_return;
    }
    // Returns a copy made under the lock, so the test can compare it while a coroutine on another
    // thread appends.
    std::vector<std::optional<std::string>> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::optional<std::string>> m_calls;
};

// Gives each test its own vendor, app and recording vault. The derived parameterised fixtures
// reuse the signed-in state and the helpers, and differ only in their case type.
class RefreshTest : public testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no test runs without the
    // recording vault in place.
    void SetUp() override {
        ASSERT_TRUE(app.credentials().states().put<auth::VaultSessionClearing>(vault));
        // The vendor honours only "old-refresh"; the stored access token has expired there.
        vendor->set_session({.access_token = "", .refresh_token = "old-refresh", .session_id = std::nullopt});
        // The vendor has no live access token, so "old-access" earns a 401, while "old-refresh"
        // matches the session set above and can be exchanged once a refresh is attempted.
        app.sign_in(kRefreshProfile, "old-access", "old-refresh", kOldSession);
    }
    // The limit outlives the fixture object, so the 300 ms set by the stalled-exchange test would
    // otherwise apply to the tests that run after it in the same process.
    void TearDown() override { auth::set_refresh_time_limit_for_testing(std::nullopt); }

    // Runs one refresh to its end and hands back the result. Leaving the argument out means
    // kRefreshProfile, while passing std::nullopt selects the profile-less scope.
    Result<Secret> refresh(std::optional<std::string> profile_id = std::string(kRefreshProfile)) {
        return app.run(auth::refresh_scoped_access_token(app.handle(), std::move(profile_id)));
    }
    // Reads kRefreshProfile's slots only. Tests about another profile or the profile-less scope
    // call app.stored with that scope themselves.
    std::optional<std::string> stored(ProfileCredentialKind kind) {
        return app.stored(std::string(kRefreshProfile), kind);
    }
    // Compares all three slots with what SetUp stored. EXPECT rather than ASSERT lets one run
    // report each slot that changed.
    void expect_old_tokens_kept() {
        EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), "old-access");
        EXPECT_EQ(stored(ProfileCredentialKind::RefreshToken), "old-refresh");
        EXPECT_EQ(stored(ProfileCredentialKind::UserSessionId), kOldSession);
    }
    // ASSERT needs a function returning void, so a client that cannot be created aborts the whole
    // test program here instead of failing one test.
    std::unique_ptr<HttpClient> client() {
        auto made = HttpClient::create(app.runtime().executor());
        if (!made) std::abort();
        return std::move(*made);
    }
    // Returns a builder, not a request, because a bearer request may be sent twice and needs a
    // fresh Request for each send. The lambda owns the URL and copies it on each call, so the
    // second request gets the same URL as the first.
    static auth::RequestBuilder protected_get(std::string url, std::int64_t timeout_ms = 10'000) {
        return [url = std::move(url), timeout_ms] {
            Request request;
            request.url = url;
            request.timeout_ms = timeout_ms;
            return request;
        };
    }
    // Counts a POST once it has arrived, even while its reply is held back. The concurrency tests
    // depend on this to know that a refresh is on the wire.
    std::size_t refresh_posts() const { return vendor->count("POST", "/auth/refresh"); }

    // Members are destroyed in reverse order, so the app goes away before the vendor it talks to.
    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    VendorApp app;
    std::shared_ptr<RecordingVault> vault = std::make_shared<RecordingVault>();
};

// Ten requests are sent with the stale token and all get a 401. One caller then refreshes while
// nine wait for the mutex, and afterwards each caller resends with the token that one refresh
// stored.
TEST_F(RefreshTest, TenCallersHittingUnauthorizedShareOneRefresh) {
    // Must come before the calls are spawned. With an immediate reply the first refresh could
    // finish before the others queue, and the count of nine waiters might not be reached.
    vendor->hold_refresh_replies();
    auto shared_client = client();
    std::vector<std::future<Result<Response>>> calls;
    for (int i = 0; i < 10; ++i) {
        calls.push_back(asio::co_spawn(
            app.runtime().executor(),
            auth::authenticated_request(app.handle(), *shared_client, kRefreshProfile,
                                        protected_get(vendor->server().url(VendorStandIn::kProtectedPath))),
            asio::use_future));
    }
    // The first refresh is on the wire; the other nine read the old refresh token and queued.
    for (int spins = 0; spins < 10'000 && (refresh_posts() < 1 || auth::refresh_mutex().waiter_count() < 9); ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above gives up after 10,000 sleeps of at least 1 ms, so this is what turns a
    // timeout into a failure. Nine is the ten callers less the one holding the mutex.
    ASSERT_EQ(auth::refresh_mutex().waiter_count(), 9u);
    vendor->release_refresh_replies();

    for (auto& call : calls) {
        auto response = call.get();
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
    }
    // After the wait, the nine queued callers find a stored refresh token that differs from the
    // one they read earlier. They take that as a finished rotation and use the new access token
    // without posting.
    EXPECT_EQ(refresh_posts(), 1u);
    auto const gets = vendor->requests("GET", std::string(VendorStandIn::kProtectedPath));
    // Ten first sends answered with 401 plus ten resends make 20.
    ASSERT_EQ(gets.size(), 20u);
    std::size_t with_new_token = 0;
    // Adds 1 for each request carrying the new token, so the ten first sends with "old-access" add
    // nothing and the total is 10.
    for (auto const& get : gets)
        with_new_token += get.header("Authorization") == "Bearer vendor-access-1" ? 1 : 0;
    EXPECT_EQ(with_new_token, 10u);
    EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), "vendor-access-1");
    EXPECT_EQ(stored(ProfileCredentialKind::RefreshToken), "vendor-refresh-1");
    // The event belongs to the refresh, not to the callers, so ten callers still produce one.
    EXPECT_EQ(app.events().events_named(auth::kTokenRefreshedEvent).size(), 1u);
}

TEST_F(RefreshTest, SendsTheStoredRefreshTokenAsJsonWithoutAuthorization) {
    ASSERT_TRUE(refresh());
    auto const posts = vendor->requests("POST", "/auth/refresh");
    ASSERT_EQ(posts.size(), 1u);
    // Comparing parsed JSON ignores whitespace but still fails if the body has an extra key.
    EXPECT_EQ(nlohmann::json::parse(posts[0].body), nlohmann::json({{"refresh_token", "old-refresh"}}));
    EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
    // The expired access token must not travel with the refresh; the refresh token in the body is
    // the only credential sent.
    EXPECT_FALSE(posts[0].header("Authorization"));
}

// One 200 reply together with what must be stored and announced afterwards. A nullopt in
// refresh_token or session_id means that slot must end up empty, not that it goes unchecked.
struct RefreshSuccessCase {
    std::string_view label;
    std::string reply;  // the "data" object
    std::optional<std::string> refresh_token;
    std::optional<std::string> session_id;
    // Kept as JSON so that a case can expect an explicit null: the sessionId key stays in the
    // payload even when there is no session id.
    nlohmann::json event_session_id;
    // GoogleTest finds this by argument-dependent lookup and prints the label instead of a dump of
    // the object's bytes.
    friend void PrintTo(RefreshSuccessCase const& c, std::ostream* out) { *out << c.label; }
};

class RefreshSuccessTest : public RefreshTest, public testing::WithParamInterface<RefreshSuccessCase> {};

TEST_P(RefreshSuccessTest, StoresTheReplyAndAnnouncesIt) {
    auto const& c = GetParam();
    // The case holds only the inner object, so it is parsed and wrapped here. For example
    // {"access_token":"new-access"} is sent as {"data":{"access_token":"new-access"}}.
    vendor->script("POST", "/auth/refresh",
                   Reply::json(200, nlohmann::json{{"data", nlohmann::json::parse(c.reply)}}.dump()));
    auto token = refresh();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->expose(), "new-access");
    EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), "new-access");
    EXPECT_EQ(stored(ProfileCredentialKind::RefreshToken), c.refresh_token);
    EXPECT_EQ(stored(ProfileCredentialKind::UserSessionId), c.session_id);
    auto const events = app.events().events();
    // Counts events of every name, so an additional one of another kind would fail here too.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, auth::kTokenRefreshedEvent);
    EXPECT_EQ(events[0].payload_json(),
              nlohmann::json({{"profileId", kRefreshProfile}, {"sessionId", c.event_session_id}}));
    // Vault sessions are cleared on sign-out only, and a successful refresh is not one.
    EXPECT_THAT(vault->calls(), IsEmpty());
}

// The last two cases differ in how they treat what is absent. Without a refresh_token the old one
// stays usable, but without a session_id the stored one is deleted. A session_id of 5 is not text
// and counts as absent, whereas the text "abc" makes the refresh fail in the failure cases below.
// Labels become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, RefreshSuccessTest,
    testing::Values(
        RefreshSuccessCase{
            "rotated_with_session",
            R"({"access_token":"new-access","refresh_token":"new-refresh","session_id":"11111111-2222-4333-8444-555555555555"})",
            "new-refresh", kNewSession, kNewSession},
        RefreshSuccessCase{"without_session_id_deletes_the_stored_one",
                           R"({"access_token":"new-access","refresh_token":"new-refresh"})", "new-refresh",
                           std::nullopt, nullptr},
        RefreshSuccessCase{"without_refresh_token_keeps_the_old_one", R"({"access_token":"new-access","session_id":5})",
                           "old-refresh", std::nullopt, nullptr}),
    [](auto const& info) { return std::string(info.param.label); });

// A failed refresh changes nothing stored, except the final 401 that signs the profile out.
struct FailureCase {
    std::string_view label;
    // Called inside the test, so each Reply is built when its case runs.
    std::function<Reply()> reply;
    std::string_view error;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
    // Selects between the two outcomes the test checks: everything cleared and announced, or
    // nothing touched.
    bool signs_out = false;
    friend void PrintTo(FailureCase const& c, std::ostream* out) { *out << c.label; }
};

class RefreshFailureTest : public RefreshTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(RefreshFailureTest, AnswersTheMessageAndKeepsOrClearsTheSession) {
    auto const& c = GetParam();
    vendor->script("POST", "/auth/refresh", c.reply());
    auto token = refresh();
    ASSERT_FALSE(token);
    // Messages that end in text from the transport or the JSON parser are compared by their
    // beginning only, since that text is not fixed here.
    if (c.prefix) {
        EXPECT_THAT(token.error().message, StartsWith(std::string(c.error)));
    } else {
        EXPECT_EQ(token.error().message, c.error);
    }
    if (c.signs_out) {
        EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), std::nullopt);
        EXPECT_EQ(stored(ProfileCredentialKind::RefreshToken), std::nullopt);
        EXPECT_EQ(stored(ProfileCredentialKind::UserSessionId), std::nullopt);
        // Exactly one clearing, for this profile. A second call or a call without a profile would
        // fail.
        EXPECT_THAT(vault->calls(), ElementsAre(std::optional<std::string>(kRefreshProfile)));
        auto const events = app.events().events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].name, auth::kSessionExpiredEvent);
        // The expiry payload carries the profile alone; unlike the refreshed event it has no
        // sessionId key.
        EXPECT_EQ(events[0].payload_json(), nlohmann::json({{"profileId", kRefreshProfile}}));
    } else {
        expect_old_tokens_kept();
        EXPECT_THAT(vault->calls(), IsEmpty());
        EXPECT_THAT(app.events().events(), IsEmpty());
    }
    // Every failure path has to give the mutex back. A lock left behind would stall the next
    // refresh of any profile.
    EXPECT_FALSE(auth::refresh_mutex().is_locked());
}

// Only a 401 ends the session. Other statuses, dropped connections and unreadable bodies may pass,
// so the old tokens stay for a later attempt. In the first case the trailing false and true are
// prefix and signs_out. "no_data" has an access_token at the top level, which is not accepted in
// place of the "data" object.
INSTANTIATE_TEST_SUITE_P(
    Replies, RefreshFailureTest,
    testing::Values(
        FailureCase{"final_unauthorized", [] { return Reply::json(401, "{}"); }, auth::kSessionExpiredMessage, false,
                    true},
        FailureCase{"server_error", [] { return Reply::json(500, "{}"); },
                    "Token refresh failed: HTTP 500 Internal Server Error"},
        FailureCase{"unavailable", [] { return Reply::json(503, "{}"); },
                    "Token refresh failed: HTTP 503 Service Unavailable"},
        FailureCase{"forbidden", [] { return Reply::json(403, "{}"); }, "Token refresh failed: HTTP 403 Forbidden"},
        FailureCase{"connection_closed", [] { return Reply::close(); }, "Token refresh network error: ", true},
        FailureCase{"malformed_json", [] { return Reply::json(200, R"({"data":{"access_token":)"); },
                    "Token refresh parse error: ", true},
        FailureCase{"truncated_body",
                    [] { return VendorStandIn::truncated(200, R"({"data":{"access_token":"new-acc)"); },
                    "Token refresh parse error: ", true},
        FailureCase{"html_content_type",
                    [] {
                        // The body alone would be a valid reply, so the content type is what makes
                        // this case fail.
                        return Reply::text(200, R"({"data":{"access_token":"new-access"}})",
                                           {{"Content-Type", "text/html; charset=utf-8"}});
                    },
                    "Token refresh parse error: expected a JSON body, got content type text/html; charset=utf-8"},
        FailureCase{"no_data", [] { return Reply::json(200, R"({"access_token":"new-access"})"); },
                    "No data in refresh response"},
        FailureCase{"data_not_an_object", [] { return Reply::json(200, R"({"data":"new-access"})"); },
                    "No access_token in refresh response"},
        FailureCase{"access_token_not_text", [] { return Reply::json(200, R"({"data":{"access_token":7}})"); },
                    "No access_token in refresh response"},
        FailureCase{"session_id_not_a_uuid",
                    [] {
                        // Both tokens here are usable and only the session id is wrong. The test
                        // then finds the old tokens in place, so the reply has to be checked in
                        // full before any part of it is stored.
                        return Reply::json(
                            200, R"({"data":{"access_token":"new-access","refresh_token":"new","session_id":"abc"}})");
                    },
                    "Token refresh returned an invalid session_id"}),
    [](auto const& info) { return std::string(info.param.label); });

// With no refresh token there is nothing to send, so the profile is signed out locally. Tokens and
// vault session are cleared as after a final 401, but no expiry event is emitted.
TEST_F(RefreshTest, NoRefreshTokenSignsOutWithoutARequestOrAnEvent) {
    // Empties the slots SetUp filled, so the sign-in below leaves an access token and no refresh
    // token.
    ASSERT_TRUE(auth::clear_tokens(app.handle(), kRefreshProfile));
    app.sign_in(kRefreshProfile, "old-access", std::nullopt);

    auto token = refresh();
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message, auth::kNoRefreshTokenAvailable);
    EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_THAT(vault->calls(), ElementsAre(std::optional<std::string>(kRefreshProfile)));
    EXPECT_THAT(app.events().events(), IsEmpty());
    EXPECT_EQ(refresh_posts(), 0u);
}

TEST_F(RefreshTest, UnauthorizedAfterAnotherWriterStoredANewSessionAnswersItAndClearsNothing) {
    // The callback runs when the POST arrives, so the stored refresh token changes from
    // "old-refresh" to "page-refresh" before the 401 is answered. The refusal then concerns a
    // token that is no longer stored, and the refresh answers "page-access" instead of signing
    // out.
    vendor->script("POST", "/auth/refresh", [&](RecordedRequest const&) {
        // The page signs in again while the refresh is on the wire.
        app.sign_in(kRefreshProfile, "page-access", "page-refresh");
        return Reply::json(401, "{}");
    });
    auto token = refresh();
    ASSERT_TRUE(token) << token.error().message;
    EXPECT_EQ(token->expose(), "page-access");
    EXPECT_EQ(stored(ProfileCredentialKind::RefreshToken), "page-refresh");
    EXPECT_THAT(vault->calls(), IsEmpty());
    EXPECT_THAT(app.events().events(), IsEmpty());
}

// Queued callers recognise a finished refresh by a changed refresh token. When the vendor keeps
// the token, the second caller sees "old-refresh" both before and after its wait and has to post
// for itself.
TEST_F(RefreshTest, VendorThatKeepsTheRefreshTokenGetsOnePostPerQueuedCaller) {
    vendor->set_rotation(VendorStandIn::Rotation::Keep);
    vendor->hold_refresh_replies();
    auto first = asio::co_spawn(app.runtime().executor(),
                                auth::refresh_scoped_access_token(app.handle(), kRefreshProfile), asio::use_future);
    // Makes sure the first refresh holds the mutex before the second is spawned. Without this wait
    // either one could go first.
    ASSERT_TRUE(vendor->server().wait_for_requests(1));
    auto second = asio::co_spawn(app.runtime().executor(),
                                 auth::refresh_scoped_access_token(app.handle(), kRefreshProfile), asio::use_future);
    for (int spins = 0; spins < 10'000 && auth::refresh_mutex().waiter_count() < 1; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vendor->release_refresh_replies();
    ASSERT_TRUE(first.get());
    // Same refresh token before and after waiting: not a rotation, so the second posts too.
    ASSERT_TRUE(vendor->server().wait_for_requests(2));
    vendor->release_refresh_replies();
    auto later = second.get();
    ASSERT_TRUE(later) << later.error().message;
    // The number shows which exchange the token came from: the first caller's post yielded 1 and
    // the second caller's own post yielded 2.
    EXPECT_EQ(later->expose(), "vendor-access-2");
    EXPECT_EQ(refresh_posts(), 2u);
}

// One mutex serves all profiles, so even unrelated refreshes run one after the other.
TEST_F(RefreshTest, ARefreshOfOneProfileWaitsForAnotherProfilesRefresh) {
    std::string const other = "22222222-3333-4444-8555-666666666666";
    // The vendor does not know "other-refresh", so this profile's refresh must end in a sign-out
    // once its turn comes.
    app.sign_in(other, "other-access", "other-refresh");
    vendor->hold_refresh_replies();
    auto first = asio::co_spawn(app.runtime().executor(),
                                auth::refresh_scoped_access_token(app.handle(), kRefreshProfile), asio::use_future);
    ASSERT_TRUE(vendor->server().wait_for_requests(1));
    auto second = asio::co_spawn(app.runtime().executor(), auth::refresh_scoped_access_token(app.handle(), other),
                                 asio::use_future);
    for (int spins = 0; spins < 10'000 && auth::refresh_mutex().waiter_count() < 1; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(auth::refresh_mutex().waiter_count(), 1u);
    // Has to be read before the replies are released. At this point the second refresh is waiting
    // for the mutex and has sent nothing.
    EXPECT_EQ(refresh_posts(), 1u);
    vendor->release_refresh_replies();
    EXPECT_TRUE(first.get());
    // The vendor knows only this profile's session: the other one is refused and signed out.
    auto refused = second.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, auth::kSessionExpiredMessage);
    EXPECT_EQ(app.stored(other, ProfileCredentialKind::AccessToken), std::nullopt);
    // Signing the other profile out clears that profile's slots only, so the token the first
    // refresh stored is still there.
    EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), "vendor-access-1");
}

TEST_F(RefreshTest, TimeLimitEndsAStalledExchangeAndKeepsTheSession) {
    // Far below the length of a normal test timeout, so the held reply is cut off after about 300
    // ms. Running out of time counts as a network error, not as a refusal, and therefore keeps the
    // session.
    auth::set_refresh_time_limit_for_testing(std::chrono::milliseconds(300));
    vendor->script("POST", "/auth/refresh", Reply::hold());
    auto token = refresh();
    ASSERT_FALSE(token);
    EXPECT_THAT(token.error().message, StartsWith("Token refresh network error: "));
    EXPECT_THAT(token.error().message, HasSubstr("timed out"));
    expect_old_tokens_kept();
    EXPECT_FALSE(auth::refresh_mutex().is_locked());
}

TEST_F(RefreshTest, ProfileLessScopeUsesTheOldSlotsAndAnnouncesANullProfile) {
    // Fills the slots that belong to no profile, next to those SetUp filled for kRefreshProfile.
    // The scope without a profile must not reach into the latter.
    app.sign_in(std::nullopt, "legacy-access", "old-refresh");
    vendor->script("POST", "/auth/refresh", Reply::json(401, "{}"));
    auto token = refresh(std::nullopt);
    ASSERT_FALSE(token);
    EXPECT_EQ(app.stored(std::nullopt, ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), "old-access") << "the profile's slots are not the scope";
    // Expects one clearing whose profile is empty, which is different from expecting no clearing.
    EXPECT_THAT(vault->calls(), ElementsAre(std::nullopt));
    auto const expired = app.events().events_named(auth::kSessionExpiredEvent);
    ASSERT_EQ(expired.size(), 1u);
    // The profileId key is present with a null value instead of being left out.
    EXPECT_EQ(expired[0].payload_json(), nlohmann::json({{"profileId", nullptr}}));
}

// authenticated_request: at most two sends and the second answer final.
struct BearerCase {
    std::string_view label;
    // The replies are used up in order, one for each GET. Once they run out, or when the list is
    // empty, the vendor model answers according to the token it is sent.
    std::function<std::vector<Reply>()> scripts;  // answers of the protected endpoint, before the model
    bool access_token_stored = true;
    // Read only when error is empty, so the cases that expect a failure leave it at 0.
    int status = 0;          // expected status, when the call succeeds
    // An empty text means the call must succeed; that choice decides which branch of the test
    // runs.
    std::string_view error;  // expected message beginning, when it fails
    std::size_t sends = 0;
    std::size_t refreshes = 0;
    std::int64_t timeout_ms = 10'000;
    friend void PrintTo(BearerCase const& c, std::ostream* out) { *out << c.label; }
};

class BearerRequestTest : public RefreshTest, public testing::WithParamInterface<BearerCase> {};

TEST_P(BearerRequestTest, SendsAtMostTwiceWithOneRefresh) {
    auto const& c = GetParam();
    // Replaces the stored session with one that has a refresh token but no access token, so the
    // refresh has to happen before anything is sent.
    if (!c.access_token_stored) {
        ASSERT_TRUE(auth::clear_tokens(app.handle(), kRefreshProfile));
        app.sign_in(kRefreshProfile, std::nullopt, "old-refresh");
    }
    std::string const path(VendorStandIn::kProtectedPath);
    for (auto& reply : c.scripts())
        vendor->script("GET", path, std::move(reply));
    auto http = client();
    auto response = app.run(auth::authenticated_request(app.handle(), *http, kRefreshProfile,
                                                        protected_get(vendor->server().url(path), c.timeout_ms)));
    if (c.error.empty()) {
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, c.status);
    } else {
        ASSERT_FALSE(response);
        EXPECT_THAT(response.error().message, StartsWith(std::string(c.error)));
    }
    auto const gets = vendor->requests("GET", path);
    EXPECT_EQ(gets.size(), c.sends);
    EXPECT_EQ(refresh_posts(), c.refreshes);
    // The last send must carry the token from the refresh, even in the case where that send is
    // answered with 401 again. The check for an empty list keeps back() from being called without
    // an element.
    if (c.refreshes == 1 && !gets.empty()) {
        EXPECT_EQ(gets.back().header("Authorization"), "Bearer vendor-access-1");
    }
}

// The numbers after the error are sends and refreshes. A stale token gives GET 401, one refresh
// and GET 200, so 2 and 1; a missing token is refreshed first, so 1 and 1. A second 401 comes back
// as a response, not as an error. A failed first send causes no refresh. The final 500 is the
// timeout in milliseconds that ends the held resend.
INSTANTIATE_TEST_SUITE_P(
    Cases, BearerRequestTest,
    testing::Values(BearerCase{"stale_token_refreshed_and_resent", [] { return std::vector<Reply>{}; }, true, 200, "",
                               2, 1},
                    BearerCase{"missing_token_refreshed_before_the_first_send", [] { return std::vector<Reply>{}; },
                               false, 200, "", 1, 1},
                    BearerCase{"second_unauthorized_is_returned",
                               [] { return std::vector<Reply>{Reply::json(401, "{}"), Reply::json(401, "{}")}; }, true,
                               401, "", 2, 1},
                    BearerCase{"transport_failure", [] { return std::vector<Reply>{Reply::close()}; }, true, 0,
                               "Request failed: ", 1, 0},
                    // A stalled resend: a dropped connection would be retried by libcurl on a fresh one.
                    BearerCase{"transport_failure_on_the_resend",
                               [] { return std::vector<Reply>{Reply::json(401, "{}"), Reply::hold()}; }, true, 0,
                               "Retry request failed: ", 2, 1, 500}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RefreshTest, RefreshFailureEndsTheBearerRequestWithItsMessage) {
    vendor->script("POST", "/auth/refresh", Reply::json(503, "{}"));
    auto http = client();
    auto response = app.run(auth::authenticated_request(
        app.handle(), *http, kRefreshProfile, protected_get(vendor->server().url(VendorStandIn::kProtectedPath))));
    ASSERT_FALSE(response);
    // The refresh's own message comes through unchanged, without the "Request failed: " or "Retry
    // request failed: " that transport failures get.
    EXPECT_EQ(response.error().message, "Token refresh failed: HTTP 503 Service Unavailable");
}

TEST_F(RefreshTest, LegacyBearerRequestUsesTheProfileLessSession) {
    // Both scopes hold "old-refresh", which the vendor accepts, so only the slot that changes
    // shows which scope was refreshed.
    app.sign_in(std::nullopt, "legacy-stale", "old-refresh");
    auto http = client();
    auto response = app.run(auth::legacy_authenticated_request(
        app.handle(), *http, protected_get(vendor->server().url(VendorStandIn::kProtectedPath))));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(app.stored(std::nullopt, ProfileCredentialKind::AccessToken), "vendor-access-1");
    EXPECT_EQ(stored(ProfileCredentialKind::AccessToken), "old-access");
}

// refresh_session: true, false for a session that is over, the error for a passing failure.
struct SessionCommandCase {
    std::string_view label;
    // An empty std::function tests as false, and the test then scripts nothing.
    std::function<Reply()> reply;  // none: the model answers
    bool refresh_token_stored = true;
    // Holds true or false when the command must answer, and nullopt when it must fail with the
    // error below.
    std::optional<bool> answer;
    std::string_view error;
    friend void PrintTo(SessionCommandCase const& c, std::ostream* out) { *out << c.label; }
};

class RefreshSessionCommandTest : public RefreshTest, public testing::WithParamInterface<SessionCommandCase> {};

TEST_P(RefreshSessionCommandTest, AnswersWhetherTheActiveSessionLives) {
    auto const& c = GetParam();
    // The command takes no profile, so the active one is written to the settings store first;
    // otherwise the tokens stored for kRefreshProfile would not be its target.
    auto settings = app.handle().stores().open(tavro::kSettingsStore);
    ASSERT_TRUE(settings);
    (*settings)->set("activeProfileId", kRefreshProfile);
    ASSERT_TRUE((*settings)->save());
    if (!c.refresh_token_stored) {
        ASSERT_TRUE(auth::clear_tokens(app.handle(), kRefreshProfile));
    }
    if (c.reply) vendor->script("POST", "/auth/refresh", c.reply());
    auto answer = app.run(auth::refresh_session_command(app.handle()));
    // Tests whether an answer is expected, not its value, so an expected false also takes this
    // branch and is compared below.
    if (c.answer) {
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(*answer, *c.answer);
    } else {
        ASSERT_FALSE(answer);
        EXPECT_THAT(answer.error().message, StartsWith(std::string(c.error)));
    }
}

// False covers both ways a session can be over: no refresh token stored, or a 401 from the vendor.
// A closed connection or a 502 says nothing about the session, so those are errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefreshSessionCommandTest,
    testing::Values(SessionCommandCase{"refreshed", {}, true, true, ""},
                    SessionCommandCase{"nothing_stored", {}, false, false, ""},
                    SessionCommandCase{"final_unauthorized", [] { return Reply::json(401, "{}"); }, true, false, ""},
                    SessionCommandCase{"unreachable", [] { return Reply::close(); }, true, std::nullopt,
                                       "Token refresh network error: "},
                    SessionCommandCase{"server_error", [] { return Reply::json(502, "{}"); }, true, std::nullopt,
                                       "Token refresh failed: HTTP 502 Bad Gateway"}),
    [](auto const& info) { return std::string(info.param.label); });

// Every line any module logs while tokens move, at the most verbose level.
class RefreshLoggingTest : public RefreshTest {
protected:
    // The base runs first, so the capture begins after the sign-in and holds only what is logged
    // from the test body onwards.
    void SetUp() override {
        RefreshTest::SetUp();
        capture.emplace(log::Level::Trace);
    }
    void TearDown() override {
        // The capture ends before the base teardown, in the reverse of the order in SetUp.
        capture.reset();
        RefreshTest::TearDown();
    }
    std::vector<std::string> captured() { return capture->module_lines(); }

    std::optional<tavro::test::LogCapture> capture;
};

TEST_F(RefreshLoggingTest, NoTokenOrRequestBodyReachesALogLine) {
    auto http = client();
    ASSERT_TRUE(app.run(auth::authenticated_request(
        app.handle(), *http, kRefreshProfile, protected_get(vendor->server().url(VendorStandIn::kProtectedPath)))));
    // The first request went through a successful refresh; this reply adds the refused one, so
    // lines from both paths are examined.
    vendor->script("POST", "/auth/refresh", Reply::json(401, "{}"));
    ASSERT_FALSE(refresh());

    auto const lines = captured();
    // These two checks show that the capture works and that the refresh path logged something.
    // With no lines at all, the loop below would pass without testing anything.
    EXPECT_THAT(lines, testing::Contains(HasSubstr("[auth] Token refreshed successfully")));
    EXPECT_THAT(lines, testing::Contains(HasSubstr("[auth] Profile request returned 401; attempting refresh")));
    // The tokens from before and after the refresh are searched for, and "refresh_token", the key
    // in the request body, stands for the body as a whole.
    for (auto const& line : lines) {
        for (std::string_view secret :
             {"old-access", "old-refresh", "vendor-access-1", "vendor-refresh-1", "refresh_token"})
            EXPECT_THAT(line, testing::Not(HasSubstr(std::string(secret)))) << line;
    }
}

}  // namespace
