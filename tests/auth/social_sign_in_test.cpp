// Social sign-in: the checks on the page's authorize URL and on the vendor's redirect, and the
// command against a loopback stand-in of the authorize endpoint.
#include "auth/social_sign_in.hpp"

#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/oauth_callback_server.hpp"
#include "core/service_urls.hpp"
#include "support/sign_in_harness.hpp"
#include "support/stand_in_server.hpp"

namespace {

using namespace tavro;
using namespace tavro::oauth;

// The console host given to the direct checks. The command tests further down run with a different
// one.
constexpr std::string_view kConsole = "console.tavro.test";
constexpr std::string_view kRedirect = "http://127.0.0.1:8787/auth/callback";
// The same address as kRedirect in percent-encoded form, as it appears inside a query. The two
// must change together, because the accepted cases rely on the decoded parameter being equal to
// kRedirect.
constexpr std::string_view kRedirectEncoded = "http%3A%2F%2F127.0.0.1%3A8787%2Fauth%2Fcallback";

// Builds a URL that passes every check, with one part of the query swapped on request, so each
// refused case differs from a good URL in one respect. For example, replacing "state=st" with
// "state=" keeps the parameter but empties it.
std::string authorize_url(std::string_view origin = "https://api.tavro.test",
                          std::string_view path = "/oauth2/authorize", std::string_view replace = "",
                          std::string_view with = "") {
    auto query = fmt::format(
        "client_id=tavro-desktop&response_type=code&redirect_uri={}&provider=google&code_challenge_method=S256&"
        "code_challenge=ch&state=st",
        kRedirectEncoded);
    if (!replace.empty()) {
        // Only the first occurrence is replaced, and the text must be present: a miss gives npos,
        // for which replace throws std::out_of_range.
        auto const at = query.find(replace);
        query.replace(at, replace.size(), with);
    }
    return fmt::format("{}{}?{}", origin, path, query);
}

// The url is checked against provider, the one the page claims to use. The error is compared as a
// whole message, so a case also shows which check refused it.
struct AuthorizeCase {
    std::string_view name;
    std::string provider;
    std::string url;
    std::string error;  // empty: accepted
};
class AuthorizeUrlTest : public testing::TestWithParam<AuthorizeCase> {};

TEST_P(AuthorizeUrlTest, AdmitsOnlyTheDesktopClientWithPkceAndTheLoopbackRedirect) {
    auto const checked = validate_authorize_url(GetParam().url, GetParam().provider, kRedirect, kConsole);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(checked) << checked.error().message;
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, GetParam().error);
    }
}

// An empty state is accepted while a missing one is refused, so presence is what counts. "GitHub"
// fails as unsupported because names are matched in lower case, whereas "github" is supported and
// fails only because the URL says google. The path is compared as written: a trailing slash or
// "/x/.." is refused even where resolving it would give the expected path.
INSTANTIATE_TEST_SUITE_P(
    Urls, AuthorizeUrlTest,
    testing::Values(
        AuthorizeCase{"accepted", "google", authorize_url(), ""},
        AuthorizeCase{"http_on_loopback", "google", authorize_url("http://127.0.0.1:9"), ""},
        AuthorizeCase{"http_on_localhost", "google", authorize_url("http://localhost"), ""},
        AuthorizeCase{"http_on_ipv6_loopback", "google", authorize_url("http://[::1]:9"), ""},
        AuthorizeCase{"empty_state_counts", "google",
                      authorize_url("https://a.test", "/oauth2/authorize", "state=st", "state="), ""},
        AuthorizeCase{"capital_provider", "GitHub", authorize_url(), "Unsupported social login provider"},
        AuthorizeCase{"not_a_url", "google", "no scheme", "Invalid social login URL: Bad scheme"},
        AuthorizeCase{"http_elsewhere", "google", authorize_url("http://api.tavro.test"),
                      "Social login URL must use HTTPS"},
        AuthorizeCase{"file_scheme", "google", "file:///etc/passwd", "Social login URL must use HTTPS"},
        AuthorizeCase{"console_host", "google", authorize_url("https://console.tavro.test"),
                      "Social login must not route through console.tavro.test"},
        AuthorizeCase{"trailing_slash", "google", authorize_url("https://a.test", "/oauth2/authorize/"),
                      "Unexpected social login authorize path"},
        AuthorizeCase{"dot_segments_are_not_resolved", "google",
                      authorize_url("https://a.test", "/x/../oauth2/authorize"),
                      "Unexpected social login authorize path"},
        AuthorizeCase{"other_client", "google",
                      authorize_url("https://a.test", "/oauth2/authorize", "tavro-desktop", "cli"),
                      "Unexpected social login client_id"},
        AuthorizeCase{"token_response", "google",
                      authorize_url("https://a.test", "/oauth2/authorize", "response_type=code", "response_type=token"),
                      "Unexpected social login response_type"},
        AuthorizeCase{"other_port", "google", authorize_url("https://a.test", "/oauth2/authorize", "8787", "8788"),
                      "Unexpected social login redirect_uri"},
        AuthorizeCase{"provider_mismatch", "github", authorize_url(), "Social login provider mismatch"},
        AuthorizeCase{"plain_pkce", "google",
                      authorize_url("https://a.test", "/oauth2/authorize", "method=S256", "method=plain"),
                      "Social login must use S256 PKCE"},
        AuthorizeCase{"no_state", "google", authorize_url("https://a.test", "/oauth2/authorize", "&state=st", ""),
                      "Social login URL missing PKCE state"},
        AuthorizeCase{"no_challenge", "google",
                      authorize_url("https://a.test", "/oauth2/authorize", "&code_challenge=ch", ""),
                      "Social login URL missing PKCE state"}),
    [](auto const& info) { return std::string(info.param.name); });

// A Location header from the authorize endpoint and the expected verdict on it.
struct SocialRedirectCase {
    std::string_view name;
    std::string location;
    std::string error;  // empty: answered unchanged
};
class ProviderRedirectTest : public testing::TestWithParam<SocialRedirectCase> {};

TEST_P(ProviderRedirectTest, KeepsTheRequestThroughTheConsole) {
    // The redirect is judged against this request, so the values a console redirect must repeat
    // are the defaults of authorize_url(): state "st", challenge "ch" and the encoded redirect
    // address.
    auto const authorize = parse_absolute_url(authorize_url()).value();
    auto const answered = validate_provider_redirect(authorize, GetParam().location, kConsole);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(answered) << answered.error().message;
        // An accepted location is handed back exactly as received; "%41" in the first case must
        // not turn into "A".
        EXPECT_EQ(*answered, GetParam().location);
    } else {
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().message, GetParam().error);
    }
}

std::string console_login(std::string_view query) {
    return fmt::format("https://console.tavro.test/login/cli?{}", query);
}
// The parameters a console login has to carry over. The state must stay first, because a case
// below cuts off "state=st&" with substr(9), which is its exact length, and puts another state in
// front.
auto const kKept = fmt::format("state=st&redirect_uri={}&code_challenge=ch&client_id=tavro-desktop", kRedirectEncoded);

// Parameters are compared only when the redirect goes to the console host; an identity provider
// needs nothing but https. On the console, the path must be /login/cli before its parameters
// matter. A relative location fails because it has no scheme to parse.
INSTANTIATE_TEST_SUITE_P(
    Locations, ProviderRedirectTest,
    testing::Values(
        SocialRedirectCase{"identity_provider_as_received", "https://accounts.google.test/o?x=%41", ""},
        SocialRedirectCase{"console_keeping_everything", console_login(kKept), ""},
        SocialRedirectCase{"console_other_state", console_login("state=other&" + kKept.substr(9)),
                           "Social login redirect state mismatch"},
        SocialRedirectCase{"console_without_redirect_uri",
                           console_login("state=st&code_challenge=ch&client_id=tavro-desktop"),
                           "Social login redirect missing redirect_uri"},
        SocialRedirectCase{"console_other_path", "https://console.tavro.test/login?" + kKept,
                           "Social login unexpectedly routed through console.tavro.test"},
        SocialRedirectCase{"http_location", "http://accounts.google.test/o", "Unexpected social login redirect scheme"},
        SocialRedirectCase{"relative_location", "/login/cli?state=st", "Invalid social login redirect: Bad scheme"}),
    [](auto const& info) { return std::string(info.param.name); });

struct OpenableCase {
    std::string_view name, url;
    bool openable;
};
class OpenableUrlTest : public testing::TestWithParam<OpenableCase> {};

// Checks only whether the URL is admitted, not the reason for a refusal.
TEST_P(OpenableUrlTest, OpensOnlyHttpsOrHttpToThisMachine) {
    EXPECT_EQ(check_openable_url(GetParam().url).has_value(), GetParam().openable);
}

// In "user_info_trick" the part before the @ is user information and the real host is evil.test,
// so a test on the text's beginning would be fooled. Host names are compared without regard to
// case, as LOCALHOST shows.
INSTANTIATE_TEST_SUITE_P(Urls, OpenableUrlTest,
                         testing::Values(OpenableCase{"https", "https://accounts.google.test/o", true},
                                         OpenableCase{"http_loopback", "http://127.0.0.1:8787/auth/callback", true},
                                         OpenableCase{"http_localhost", "http://LOCALHOST/x", true},
                                         OpenableCase{"http_elsewhere", "http://example.test/", false},
                                         OpenableCase{"user_info_trick", "http://127.0.0.1@evil.test/", false},
                                         OpenableCase{"file", "file:///etc/passwd", false},
                                         OpenableCase{"custom_scheme", "vscode://open?x", false},
                                         OpenableCase{"javascript", "javascript:alert(1)", false},
                                         OpenableCase{"not_a_url", "accounts.google.test", false}),
                         [](auto const& info) { return std::string(info.param.name); });

TEST(RequireMatchingQueryParam, NamesWhichSideLacksTheParameter) {
    auto const without = parse_absolute_url("https://a.test/oauth2/authorize?x=1").value();
    auto const with = parse_absolute_url("https://a.test/?nonce=1").value();
    // The side that lacks the parameter is named by argument position: the first URL is the login
    // URL and the second is the redirect.
    EXPECT_EQ(require_matching_query_param(without, with, "nonce").error().message, "Social login URL missing nonce");
    EXPECT_EQ(require_matching_query_param(with, without, "nonce").error().message,
              "Social login redirect missing nonce");
    // "%31" decodes to "1", so the values are compared after decoding, and the differing hosts
    // play no part.
    EXPECT_TRUE(require_matching_query_param(with, parse_absolute_url("https://b/?nonce=%31").value(), "nonce"));
}

// ---- The command, against a stand-in authorize endpoint on "localhost" (the console host is
// 127.0.0.1 here, since every origin points at the stand-in) ----

class SocialLoginCommandTest : public testing::Test {
protected:
    // The endpoint is already running, since member initialisers finish before SetUp. The override
    // outlasts the fixture object, which is why TearDown takes it back.
    void SetUp() override { set_service_origin_for_testing(endpoint->origin()); }
    void TearDown() override { set_service_origin_for_testing(std::nullopt); }

    // Must be called before page_url() or start(), because both read the port through this
    // pointer, which is null until then.
    void start_listener() { listener = OAuthServerHandle::start(harness.events(), test::listener_options(0)).value(); }
    std::string page_url() const {
        auto const redirect = fmt::format("http%3A%2F%2F127.0.0.1%3A{}%2Fauth%2Fcallback", listener->port());
        return authorize_url(fmt::format("http://localhost:{}", endpoint->port()), "/oauth2/authorize",
                             kRedirectEncoded, redirect);
    }
    // Sends the command as the page would. The answer is JSON null on success and a text beginning
    // with "error: " on failure.
    nlohmann::json start() {
        return harness.answer("start_social_login", {{"provider", "google"}, {"authUrl", page_url()}});
    }

    std::unique_ptr<support::StandInServer> endpoint = support::StandInServer::start();
    test::SignInHarness harness;
    // Declared last and so destroyed first, while the harness whose events it was started with
    // still exists.
    std::unique_ptr<OAuthServerHandle> listener;
};

TEST_F(SocialLoginCommandTest, OpensTheIdentityProviderTheEndpointRedirectsTo) {
    start_listener();
    endpoint->on("GET", "/oauth2/authorize",
                 support::Reply::text(302, "", {{"Location", "https://accounts.google.test/signin?s=1"}}));
    EXPECT_EQ(start(), nullptr);
    // One URL was opened, and it is the target of the redirect, not the authorize URL the page
    // supplied.
    EXPECT_EQ(harness.opener().opened(), std::vector<std::string>{"https://accounts.google.test/signin?s=1"});
}

TEST_F(SocialLoginCommandTest, OpensTheAuthorizeUrlItselfWhenTheEndpointDoesNotRedirect) {
    start_listener();
    // Any answer that is not a redirect leaves the page's URL to be opened, even a 404. The two
    // rounds share one opener, so its list holds two entries at the end.
    for (int status : {200, 404}) {
        endpoint->on("GET", "/oauth2/authorize", support::Reply::text(status, "hello"));
        EXPECT_EQ(start(), nullptr);
    }
    EXPECT_EQ(harness.opener().opened(), (std::vector<std::string>{page_url(), page_url()}));
}

TEST_F(SocialLoginCommandTest, RefusesARedirectThroughTheConsoleThatDropsTheState) {
    start_listener();
    // The host is the console's and the path is the permitted one, so the check gets as far as the
    // parameters and stops at the first one missing, the state.
    endpoint->on("GET", "/oauth2/authorize",
                 support::Reply::text(
                     302, "", {{"Location", fmt::format("https://127.0.0.1:{}/login/cli?x=1", endpoint->port())}}));
    EXPECT_EQ(start(), "error: Social login redirect missing state");
    EXPECT_TRUE(harness.opener().opened().empty());
}

TEST_F(SocialLoginCommandTest, FailsWithoutARunningListenerAndAsksNobody) {
    start_listener();
    // Taken while the listener still exists, since page_url() needs its port.
    auto const url = page_url();
    listener.reset();
    EXPECT_EQ(harness.answer("start_social_login", {{"provider", "google"}, {"authUrl", url}}),
              "error: OAuth callback listener is not running; restart Tavro Desktop and retry");
    // The listener is checked before any request goes out, so neither the endpoint nor the browser
    // opener sees this attempt.
    EXPECT_TRUE(endpoint->requests().empty());
    EXPECT_TRUE(harness.opener().opened().empty());
}

}  // namespace
