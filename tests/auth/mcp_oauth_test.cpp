#include "auth/mcp_oauth.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/logging.hpp"
#include "core/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/vendor_stand_in.hpp"

namespace {

namespace asio = boost::asio;
namespace log = tavro::log;
namespace mcp_oauth = tavro::mcp_oauth;
using tavro::ManualClock;
using tavro::ProfileCredentialKind;
using tavro::Secret;
using tavro::http::HttpClient;
using tavro::support::RecordedRequest;
using tavro::support::Reply;
using tavro::support::VendorApp;
using tavro::support::VendorStandIn;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

constexpr char kProfile[] = "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b";
constexpr std::int64_t kNow = 1'700'000'000'000;

std::optional<std::string> text(std::optional<Secret> const& token) {
    if (!token) return std::nullopt;
    return std::string(token->expose());
}

// A profile signed in to the hosted MCP service; every log line of the module is captured.
class McpOAuthTest : public testing::Test {
protected:
    void SetUp() override {
        capture.emplace(log::Level::Trace);

        vendor->set_mcp_sign_in({.client_id = "client-1", .refresh_token = "mcp-old-refresh", .expires_in = 3600});
        app.store(std::string(kProfile), ProfileCredentialKind::McpAccessToken, "mcp-old-access");
        app.store(std::string(kProfile), ProfileCredentialKind::McpRefreshToken, "mcp-old-refresh");
        ASSERT_TRUE(mcp_oauth::write_json_string(app.handle(), mcp_oauth::client_id_key(kProfile), "client-1"));
        auto made = HttpClient::create(app.runtime().executor());
        ASSERT_TRUE(made);
        client = std::move(*made);
    }
    void TearDown() override {
        client.reset();
        capture.reset();
    }

    std::optional<Secret> refresh() { return app.run(mcp_oauth::refresh(app.handle(), *client, kProfile, clock)); }
    std::optional<Secret> current() {
        return app.run(mcp_oauth::current_access_token(app.handle(), kProfile, *client, clock));
    }
    std::optional<std::string> stored(ProfileCredentialKind kind) { return app.stored(std::string(kProfile), kind); }
    std::optional<std::string> expiry() {
        return mcp_oauth::read_json_string(app.handle(), mcp_oauth::expiry_key(kProfile));
    }
    void set_expiry(std::string const& value) {
        ASSERT_TRUE(mcp_oauth::write_json_string(app.handle(), mcp_oauth::expiry_key(kProfile), value));
    }
    std::size_t token_posts() const { return vendor->count("POST", "/token"); }
    std::vector<std::string> captured() { return capture->module_lines(); }
    void expect_no_secret_logged() {
        for (auto const& line : captured()) {
            for (std::string_view secret :
                 {"mcp-old-access", "mcp-old-refresh", "mcp-access-", "mcp-refresh-", "grant_type", "refresh_token="}) {
                EXPECT_THAT(line, testing::Not(HasSubstr(std::string(secret)))) << line;
            }
        }
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    VendorApp app;
    ManualClock clock{kNow};
    std::unique_ptr<HttpClient> client;
    std::optional<tavro::test::LogCapture> capture;
};

// The stored expiry against the clock; the margin is 60,000 ms.
struct ExpiryCase {
    std::string_view label;
    std::function<std::optional<std::string>()> expiry;  // nullopt: no key
    bool refreshes = false;
    friend void PrintTo(ExpiryCase const& c, std::ostream* out) { *out << c.label; }
};

class McpExpiryTest : public McpOAuthTest, public testing::WithParamInterface<ExpiryCase> {};

TEST_P(McpExpiryTest, RefreshesOnlyOnceTheMarginIsReached) {
    auto const& c = GetParam();
    if (auto value = c.expiry()) set_expiry(*value);
    auto token = current();
    if (c.refreshes) {
        EXPECT_EQ(text(token), vendor->last_mcp_access_token());
        EXPECT_EQ(token_posts(), 1u);
    } else {
        EXPECT_EQ(text(token), "mcp-old-access");
        EXPECT_EQ(token_posts(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Expiries, McpExpiryTest,
    testing::Values(ExpiryCase{"60001_ms_ahead", [] { return std::to_string(kNow + 60'001); }, false},
                    ExpiryCase{"60000_ms_ahead", [] { return std::to_string(kNow + 60'000); }, true},
                    ExpiryCase{"long_past", [] { return std::to_string(kNow - 3'600'000); }, true},
                    ExpiryCase{"leading_plus_is_a_number", [] { return fmt::format("+{}", kNow + 60'000); }, true},
                    ExpiryCase{"no_expiry_key", [] { return std::optional<std::string>(); }, false},
                    ExpiryCase{"not_a_number", [] { return std::string("soon"); }, false},
                    ExpiryCase{"empty_after_a_sign_out", [] { return std::string(""); }, false},
                    ExpiryCase{"beyond_64_bits", [] { return std::string("99999999999999999999"); }, false},
                    ExpiryCase{"most_negative", [] { return std::to_string(std::numeric_limits<std::int64_t>::min()); },
                               true}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(McpOAuthTest, BlankStoredAccessTokenIsRefreshedWhateverTheExpiry) {
    // The store refuses to write a blank value, so put one behind its back (an older release could).
    auto slot = tavro::CredentialDescriptor::profile(kProfile, ProfileCredentialKind::McpAccessToken);
    ASSERT_TRUE(slot);
    app.keyring().put(slot->account, " \t");
    set_expiry(std::to_string(kNow + 3'600'000));
    auto token = current();
    EXPECT_EQ(text(token), vendor->last_mcp_access_token());
    EXPECT_EQ(token_posts(), 1u);
}

TEST_F(McpOAuthTest, ExpiredTokenIsNeverHandedOutWhenTheRefreshFailsTransiently) {
    set_expiry(std::to_string(kNow));
    vendor->script("POST", "/token", Reply::json(503, "{}"));
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), "mcp-old-access");
}

// A successful reply: what is stored and the expiry written from the injected clock.
struct SuccessCase {
    std::string_view label;
    std::string reply;
    std::optional<std::string> refresh_token;  // stored afterwards
    std::int64_t expiry_offset_ms = 0;
    friend void PrintTo(SuccessCase const& c, std::ostream* out) { *out << c.label; }
};

class McpTokenReplyTest : public McpOAuthTest, public testing::WithParamInterface<SuccessCase> {};

TEST_P(McpTokenReplyTest, StoresTheTokensAndTheExpiry) {
    auto const& c = GetParam();
    vendor->script("POST", "/token", Reply::json(200, c.reply));
    EXPECT_EQ(text(refresh()), "mcp-new-access");
    EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), "mcp-new-access");
    EXPECT_EQ(stored(ProfileCredentialKind::McpRefreshToken), c.refresh_token);
    EXPECT_EQ(expiry(), std::to_string(kNow + c.expiry_offset_ms));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, McpTokenReplyTest,
    testing::Values(
        SuccessCase{"rotated",
                    R"({"access_token":"mcp-new-access","refresh_token":"mcp-new-refresh","expires_in":3600})",
                    "mcp-new-refresh", 3'600'000},
        SuccessCase{"without_refresh_token_keeps_the_old_one", R"({"access_token":"mcp-new-access","expires_in":60})",
                    "mcp-old-refresh", 60'000},
        SuccessCase{"blank_refresh_token_keeps_the_old_one",
                    R"({"access_token":"mcp-new-access","refresh_token":"  ","expires_in":60})", "mcp-old-refresh",
                    60'000},
        SuccessCase{"without_expires_in_expires_now", R"({"access_token":"mcp-new-access","refresh_token":null})",
                    "mcp-old-refresh", 0},
        SuccessCase{"negative_expires_in_counts_as_zero", R"({"access_token":"mcp-new-access","expires_in":-30})",
                    "mcp-old-refresh", 0}),
    [](auto const& info) { return std::string(info.param.label); });

// A refused or failed refresh answers nothing; only a definitive refusal signs the profile out.
struct RefusalCase {
    std::string_view label;
    std::function<Reply()> reply;
    bool signs_out = false;
    std::string_view warning;  // the beginning of the one warning line, or empty for none
    friend void PrintTo(RefusalCase const& c, std::ostream* out) { *out << c.label; }
};

class McpRefusalTest : public McpOAuthTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(McpRefusalTest, AnswersNothingAndKeepsOrEndsTheSignIn) {
    auto const& c = GetParam();
    set_expiry("12345");
    vendor->script("POST", "/token", c.reply());
    EXPECT_EQ(refresh(), std::nullopt);
    if (c.signs_out) {
        EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), std::nullopt);
        EXPECT_EQ(stored(ProfileCredentialKind::McpRefreshToken), std::nullopt);
        EXPECT_EQ(expiry(), "");
    } else {
        EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), "mcp-old-access");
        EXPECT_EQ(stored(ProfileCredentialKind::McpRefreshToken), "mcp-old-refresh");
        EXPECT_EQ(expiry(), "12345");
    }
    EXPECT_EQ(mcp_oauth::read_json_string(app.handle(), mcp_oauth::client_id_key(kProfile)), "client-1");

    std::vector<std::string> warnings;
    for (auto const& line : captured()) {
        if (line.starts_with("mcp_oauth ")) warnings.push_back(line.substr(10));
    }
    if (c.warning.empty()) {
        EXPECT_THAT(warnings, IsEmpty());
    } else {
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_THAT(warnings[0], StartsWith(std::string(c.warning)));
    }
    expect_no_secret_logged();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, McpRefusalTest,
    testing::Values(
        RefusalCase{"invalid_grant", [] { return Reply::json(400, R"({"error":"invalid_grant"})"); }, true,
                    "[McpOAuth] Hosted MCP refresh token rejected for profile 3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b "
                    "(400 Bad Request); sign-in required"},
        RefusalCase{"unauthorized_whatever_the_body", [] { return Reply::text(401, "nope"); }, true,
                    "[McpOAuth] Hosted MCP refresh token rejected for profile"},
        RefusalCase{"other_bad_request", [] { return Reply::json(400, R"({"error":"invalid_request"})"); }, false,
                    "[McpOAuth] Hosted MCP token refresh failed transiently for profile "
                    "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b (400 Bad Request); keeping the sign-in"},
        RefusalCase{"service_unavailable", [] { return Reply::json(503, "{}"); }, false,
                    "[McpOAuth] Hosted MCP token refresh failed transiently for profile"},
        RefusalCase{"unreachable", [] { return Reply::close(); }, false,
                    "[McpOAuth] Hosted MCP token refresh unreachable for profile 3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b: "
                    "error sending request: "},
        RefusalCase{"malformed_reply", [] { return Reply::json(200, R"({"access_token":)"); }, false, ""},
        RefusalCase{"blank_access_token", [] { return Reply::json(200, R"({"access_token":" "})"); }, false, ""},
        RefusalCase{"missing_access_token", [] { return Reply::json(200, R"({"expires_in":5})"); }, false, ""}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(McpOAuthTest, FormValuesArePercentEncodedSoTheyCannotSplitFields) {
    std::string const client_id = "client &=+ id";
    std::string const refresh_token = "r t&x=y+z%";
    vendor->set_mcp_sign_in({.client_id = client_id, .refresh_token = refresh_token, .expires_in = 60});
    app.store(std::string(kProfile), ProfileCredentialKind::McpRefreshToken, refresh_token);
    ASSERT_TRUE(mcp_oauth::write_json_string(app.handle(), mcp_oauth::client_id_key(kProfile), client_id));

    ASSERT_TRUE(refresh());
    EXPECT_EQ(vendor->last_mcp_form(),
              (std::map<std::string, std::string>{
                  {"client_id", client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}));
    auto const posts = vendor->requests("POST", "/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].body,
              "grant_type=refresh_token&client_id=client%20%26%3D%2B%20id&refresh_token=r%20t%26x%3Dy%2Bz%25");
}

struct NoSignInCase {
    std::string_view label;
    std::function<void(VendorApp&)> setup;
    friend void PrintTo(NoSignInCase const& c, std::ostream* out) { *out << c.label; }
};

class McpNoSignInTest : public McpOAuthTest, public testing::WithParamInterface<NoSignInCase> {};

TEST_P(McpNoSignInTest, AnswersNothingWithoutARequest) {
    GetParam().setup(app);
    EXPECT_EQ(refresh(), std::nullopt);
    EXPECT_EQ(token_posts(), 0u);
    EXPECT_THAT(captured(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, McpNoSignInTest,
                         testing::Values(NoSignInCase{"no_refresh_token",
                                                      [](VendorApp& app) {
                                                          auto slot = tavro::CredentialDescriptor::profile(
                                                              kProfile, ProfileCredentialKind::McpRefreshToken);
                                                          ASSERT_TRUE(slot && tavro::credential_store::remove(
                                                                                  app.handle(), *slot));
                                                      }},
                                         NoSignInCase{"blank_client_id",
                                                      [](VendorApp& app) {
                                                          ASSERT_TRUE(mcp_oauth::write_json_string(
                                                              app.handle(), mcp_oauth::client_id_key(kProfile), "  "));
                                                      }},
                                         NoSignInCase{"client_id_not_text",
                                                      [](VendorApp& app) {
                                                          auto store =
                                                              app.handle().stores().open(mcp_oauth::kStoreName);
                                                          ASSERT_TRUE(store);
                                                          (*store)->set(mcp_oauth::client_id_key(kProfile), 42);
                                                      }}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(McpOAuthTest, OverlappingRefreshesOfOneProfilePostOnce) {
    auto feed = std::make_shared<tavro::support::ChunkFeed>();
    vendor->script("POST", "/token", Reply::stream(feed, 200, {{"Content-Type", "application/json"}}));
    auto first = asio::co_spawn(app.runtime().executor(), mcp_oauth::refresh(app.handle(), *client, kProfile, clock),
                                asio::use_future);
    ASSERT_TRUE(vendor->server().wait_for_requests(1));
    auto second = asio::co_spawn(app.runtime().executor(), mcp_oauth::refresh(app.handle(), *client, kProfile, clock),
                                 asio::use_future);
    for (int spins = 0; spins < 10'000 && mcp_oauth::refresh_waiters_for_testing(kProfile) < 1; ++spins)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(mcp_oauth::refresh_waiters_for_testing(kProfile), 1u);
    feed->send(R"({"access_token":"mcp-new-access","refresh_token":"mcp-new-refresh","expires_in":3600})");
    feed->end();

    EXPECT_EQ(text(first.get()), "mcp-new-access");
    EXPECT_EQ(text(second.get()), "mcp-new-access");
    EXPECT_EQ(token_posts(), 1u);
    EXPECT_EQ(stored(ProfileCredentialKind::McpRefreshToken), "mcp-new-refresh");
}

TEST_F(McpOAuthTest, RefusalAfterTheSignInWasReplacedClearsNothing) {
    vendor->script("POST", "/token", [&](RecordedRequest const&) {
        // The page finishes a new sign-in while the old refresh token is being refused.
        app.store(std::string(kProfile), ProfileCredentialKind::McpAccessToken, "page-access");
        app.store(std::string(kProfile), ProfileCredentialKind::McpRefreshToken, "page-refresh");
        return Reply::json(400, R"({"error":"invalid_grant"})");
    });
    set_expiry("777");
    EXPECT_EQ(refresh(), std::nullopt);
    EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), "page-access");
    EXPECT_EQ(stored(ProfileCredentialKind::McpRefreshToken), "page-refresh");
    EXPECT_EQ(expiry(), "777");
}

TEST_F(McpOAuthTest, JsonStringReadsOnlyTextValues) {
    auto store = app.handle().stores().open(mcp_oauth::kStoreName);
    ASSERT_TRUE(store);
    (*store)->set("number", 5);
    (*store)->set("text", "five");
    EXPECT_EQ(mcp_oauth::read_json_string(app.handle(), "number"), std::nullopt);
    EXPECT_EQ(mcp_oauth::read_json_string(app.handle(), "missing"), std::nullopt);
    EXPECT_EQ(mcp_oauth::read_json_string(app.handle(), "text"), "five");
}

struct RejectionCase {
    std::string_view label;
    int status;
    std::string_view body;
    bool definitive;
    friend void PrintTo(RejectionCase const& c, std::ostream* out) { *out << c.label; }
};

class McpRejectionRuleTest : public testing::TestWithParam<RejectionCase> {};

TEST_P(McpRejectionRuleTest, TellsAnEndedSignInFromAPassingFailure) {
    auto const& c = GetParam();
    EXPECT_EQ(mcp_oauth::refresh_definitively_rejected(c.status, c.body), c.definitive);
}

INSTANTIATE_TEST_SUITE_P(Cases, McpRejectionRuleTest,
                         testing::Values(RejectionCase{"unauthorized_empty", 401, "", true},
                                         RejectionCase{"unauthorized_any_body", 401, "<html>", true},
                                         RejectionCase{"invalid_grant", 400, R"({"error":"invalid_grant"})", true},
                                         RejectionCase{"other_error", 400, R"({"error":"invalid_client"})", false},
                                         RejectionCase{"error_not_text", 400, R"({"error":["invalid_grant"]})", false},
                                         RejectionCase{"empty_body", 400, "", false},
                                         RejectionCase{"bare_text", 400, "invalid_grant", false},
                                         RejectionCase{"json_text_value", 400, R"("invalid_grant")", false},
                                         RejectionCase{"forbidden_invalid_grant", 403, R"({"error":"invalid_grant"})",
                                                       false},
                                         RejectionCase{"server_error", 500, "", false}),
                         [](auto const& info) { return std::string(info.param.label); });

struct TokenTextCase {
    std::string_view label;
    std::string_view body;
    std::string_view error;  // beginning of the message; empty: reads
    std::int64_t expires_in = 0;
    friend void PrintTo(TokenTextCase const& c, std::ostream* out) { *out << c.label; }
};

class McpTokenResponseTest : public testing::TestWithParam<TokenTextCase> {};

TEST_P(McpTokenResponseTest, ReadsStrictly) {
    auto const& c = GetParam();
    auto response = mcp_oauth::read_token_response(c.body);
    if (!c.error.empty()) {
        ASSERT_FALSE(response);
        EXPECT_THAT(response.error().message, StartsWith(std::string(c.error)));
        return;
    }
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->access_token.expose(), "a");
    EXPECT_EQ(response->expires_in, c.expires_in);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, McpTokenResponseTest,
    testing::Values(TokenTextCase{"full", R"({"access_token":"a","refresh_token":"r","expires_in":90,"scope":"x"})", "",
                                  90},
                    TokenTextCase{"without_expires_in", R"({"access_token":"a"})", "", 0},
                    TokenTextCase{"missing_access_token", R"({"expires_in":1})", "missing field `access_token`"},
                    TokenTextCase{"repeated_member", R"({"access_token":"a","access_token":"b"})",
                                  "duplicate field `access_token`"},
                    TokenTextCase{"expires_in_as_text", R"({"access_token":"a","expires_in":"90"})",
                                  "invalid type: string \"90\", expected i64"},
                    TokenTextCase{"trailing_characters", R"({"access_token":"a"} x)", "trailing characters"}),
    [](auto const& info) { return std::string(info.param.label); });

struct ExpiryMathCase {
    std::string_view label;
    std::int64_t now;
    std::int64_t expires_in;
    std::int64_t expected;
    friend void PrintTo(ExpiryMathCase const& c, std::ostream* out) { *out << c.label; }
};

class McpExpiryMathTest : public testing::TestWithParam<ExpiryMathCase> {};

TEST_P(McpExpiryMathTest, AddsSecondsAndSaturates) {
    auto const& c = GetParam();
    EXPECT_EQ(mcp_oauth::expiry_after(c.now, c.expires_in), c.expected);
}

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
INSTANTIATE_TEST_SUITE_P(Cases, McpExpiryMathTest,
                         testing::Values(ExpiryMathCase{"hour", kNow, 3600, kNow + 3'600'000},
                                         ExpiryMathCase{"zero", kNow, 0, kNow},
                                         ExpiryMathCase{"negative", kNow, -5, kNow},
                                         ExpiryMathCase{"product_overflows", kNow, kMax / 10, kMax},
                                         ExpiryMathCase{"sum_overflows", kMax - 10, 1, kMax}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(McpOAuthClock, ClockBefore1970ReadsAsZero) {
    EXPECT_EQ(mcp_oauth::now_ms(ManualClock(-5)), 0);
    EXPECT_EQ(mcp_oauth::now_ms(ManualClock(42)), 42);
}

// An agent's request was refused with a token: only that very token is dropped and refreshed.
TEST_F(McpOAuthTest, ARefusedStoredTokenIsDroppedAndTheSignInRefreshed) {
    set_expiry(std::to_string(kNow + 3'600'000));
    auto token = app.run(
        mcp_oauth::replace_refused_access_token(app.handle(), *client, kProfile, Secret("mcp-old-access"), clock));
    EXPECT_EQ(text(token), vendor->last_mcp_access_token());
    EXPECT_EQ(token_posts(), 1u);
    EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), vendor->last_mcp_access_token());
    EXPECT_THAT(captured(), testing::Contains(fmt::format(
                                "mcp_oauth [McpOAuth] Tavro refused the Hosted MCP sign-in for profile {}; dropping it",
                                kProfile)));
    expect_no_secret_logged();
}

TEST_F(McpOAuthTest, ARefusedTokenThatFailsToRefreshLeavesNoAccessToken) {
    set_expiry(std::to_string(kNow + 3'600'000));
    vendor->script("POST", "/token", Reply::json(503, "{}"));
    auto token = app.run(
        mcp_oauth::replace_refused_access_token(app.handle(), *client, kProfile, Secret("mcp-old-access"), clock));
    EXPECT_EQ(token, std::nullopt);
    EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), std::nullopt);
    EXPECT_EQ(stored(ProfileCredentialKind::McpRefreshToken), "mcp-old-refresh");
    EXPECT_EQ(expiry(), "");
}

TEST_F(McpOAuthTest, ARefusedTokenThatWasAlreadyReplacedIsKept) {
    set_expiry(std::to_string(kNow + 3'600'000));
    for (std::string refused : {"mcp-older-access", "mcp-old-access ", ""}) {
        auto token =
            app.run(mcp_oauth::replace_refused_access_token(app.handle(), *client, kProfile, Secret(refused), clock));
        EXPECT_EQ(text(token), "mcp-old-access") << refused;
    }
    EXPECT_EQ(token_posts(), 0u);
    EXPECT_EQ(stored(ProfileCredentialKind::McpAccessToken), "mcp-old-access");
    EXPECT_THAT(captured(), IsEmpty());
}

}  // namespace
