// The stand-in's account, API-key and hosted-MCP models, as the page (through real HTTP) and the
// backend's own refresh code meet them.
#include "support/vendor_stand_in.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "auth/mcp_oauth.hpp"
#include "auth/refresh.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/hash.hpp"
#include "core/http_client.hpp"
#include "core/time_format.hpp"
#include "leases/lease_rules.hpp"

namespace {

using json = nlohmann::json;
using tavro::ProfileCredentialKind;
using tavro::http::HttpClient;
using tavro::http::Request;
using tavro::http::Response;
using tavro::support::EmployeesModel;
using tavro::support::VendorApp;
using tavro::support::VendorStandIn;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr char kProfile[] = "3c9e1f2a-7b4d-4e6f-8a1b-2c3d4e5f6a7b";

class VendorStandInTest : public testing::Test {
protected:
    void SetUp() override {
        auto made = HttpClient::create(app.runtime().executor());
        ASSERT_TRUE(made);
        client = std::move(*made);
        vendor->add_account({.email = "ana@acme.test",
                             .password = "correct horse",
                             .user_id = "user-ana",
                             .name = "Ana Lima",
                             .org_id = "org-acme",
                             .org_name = "Acme"});
    }
    void TearDown() override { client.reset(); }

    Response send(std::string method, std::string path, std::string body = "",
                  std::optional<std::string> bearer = std::nullopt, std::string content_type = "application/json",
                  std::optional<std::string> idempotency_key = std::nullopt) {
        Request request;
        request.method = std::move(method);
        request.url = vendor->origin() + path;
        request.body = std::move(body);
        request.redirects = tavro::http::Redirects::DoNotFollow;
        if (!request.body.empty()) request.headers.push_back({"Content-Type", std::move(content_type)});
        if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
        if (idempotency_key) request.headers.push_back({"Idempotency-Key", *idempotency_key});
        auto answer = app.run(client->send(std::move(request)));
        if (!answer) ADD_FAILURE() << answer.error().message;
        return answer ? *answer : Response{};
    }
    json body(Response const& response) { return json::parse(response.body, nullptr, false); }
    Response login(std::string_view email, std::string_view password) {
        return send("POST", "/auth/login", json{{"email", email}, {"password", password}}.dump());
    }
    std::string signed_in_token() {
        auto const answer = login("ana@acme.test", "correct horse");
        EXPECT_EQ(answer.status, 200) << answer.body;
        return body(answer)["data"]["access_token"].get<std::string>();
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    VendorApp app;
    std::unique_ptr<HttpClient> client;
};

// ---- Accounts ----

struct LoginCase {
    std::string_view label;
    std::string_view email;
    std::string_view password;
    int status;
    std::string_view error;  // the body's "error"
};

class VendorLoginTest : public VendorStandInTest, public testing::WithParamInterface<LoginCase> {};

TEST_P(VendorLoginTest, AnswersLikeTheVendor) {
    auto const& c = GetParam();
    vendor->add_account({.email = "new@acme.test",
                         .password = "pw",
                         .user_id = "user-new",
                         .name = "New",
                         .org_id = "org-new",
                         .email_state = VendorStandIn::EmailState::Unconfirmed});
    auto const answer = login(c.email, c.password);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) {
        EXPECT_EQ(body(answer).value("error", ""), c.error);
        EXPECT_FALSE(vendor->signed_in_account());
        return;
    }
    auto const data = body(answer)["data"];
    EXPECT_EQ(data["user"]["id"], "user-ana");
    EXPECT_EQ(data["default_organization_id"], "org-acme");
    EXPECT_EQ(data["access_token"], vendor->session().access_token);
    EXPECT_EQ(data["refresh_token"], vendor->session().refresh_token);
    EXPECT_EQ(data["session_id"], vendor->session().session_id.value_or(""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VendorLoginTest,
    testing::Values(LoginCase{"right_password", "ana@acme.test", "correct horse", 200, ""},
                    LoginCase{"email_in_other_case", "Ana@ACME.test", "correct horse", 200, ""},
                    LoginCase{"wrong_password", "ana@acme.test", "correct", 401, "invalid_credentials"},
                    LoginCase{"unknown_email", "bo@acme.test", "correct horse", 401, "invalid_credentials"},
                    LoginCase{"empty_password", "ana@acme.test", "", 401, "invalid_credentials"},
                    LoginCase{"unconfirmed_email", "new@acme.test", "pw", 403, "email_verification_required"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(VendorStandInTest, WrongPasswordCarriesTheVendorsMessage) {
    EXPECT_EQ(body(login("ana@acme.test", "nope")).value("message", ""), "Invalid email or password");
}

TEST_F(VendorStandInTest, AnswersTheSignedInAccountToItsBearerOnly) {
    auto const token = signed_in_token();
    auto const me = send("GET", "/auth/me", "", token);
    ASSERT_EQ(me.status, 200);
    EXPECT_EQ(body(me)["data"]["email"], "ana@acme.test");
    EXPECT_EQ(body(me)["data"]["default_organization_id"], "org-acme");
    auto const workspaces = send("GET", "/users/me/organizations", "", token);
    EXPECT_EQ(body(workspaces)["data"], json::parse(R"([{"id":"org-acme","name":"Acme","is_personal":true}])"));
    EXPECT_EQ(send("GET", "/organizations", "", token).body, workspaces.body);
    EXPECT_EQ(send("GET", "/auth/me", "", "someone-else").status, 401);
    EXPECT_EQ(send("GET", "/auth/me").status, 401);
}

TEST_F(VendorStandInTest, ASecondLoginEndsTheFirstSessionsTokens) {
    auto const first = signed_in_token();
    auto const second = signed_in_token();
    EXPECT_NE(first, second);
    EXPECT_EQ(send("GET", "/auth/me", "", first).status, 401);
    EXPECT_EQ(send("GET", "/auth/me", "", second).status, 200);
}

TEST_F(VendorStandInTest, SignsUpANewAccountOnceAndSignsItIn) {
    auto const made = send("POST", "/auth/signup", R"({"email":"bo@globex.test","password":"pw","name":"Bo"})");
    ASSERT_EQ(made.status, 201) << made.body;
    auto const token = body(made)["data"]["access_token"].get<std::string>();
    EXPECT_EQ(body(send("GET", "/auth/me", "", token))["data"]["name"], "Bo");
    EXPECT_EQ(login("bo@globex.test", "pw").status, 200);
    EXPECT_EQ(send("POST", "/auth/signup", R"({"email":"BO@globex.test","password":"x"})").status, 409);
}

// The backend's own refresh against a session the page signed in: it rotates while the session
// lives, and once the vendor ends it the refresh signs the scope out.
TEST_F(VendorStandInTest, BackendRefreshRotatesALoginSessionUntilTheVendorEndsIt) {
    auto const data = body(login("ana@acme.test", "correct horse"))["data"];
    app.sign_in(kProfile, data["access_token"].get<std::string>(), data["refresh_token"].get<std::string>(),
                data["session_id"].get<std::string>());

    auto renewed = app.run(tavro::auth::refresh_scoped_access_token(app.handle(), std::string(kProfile)));
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(std::string(renewed->expose()), vendor->session().access_token);
    EXPECT_EQ(app.stored(std::string(kProfile), ProfileCredentialKind::RefreshToken), vendor->session().refresh_token);

    vendor->expire_session();
    EXPECT_EQ(send("GET", "/auth/me", "", std::string(renewed->expose())).status, 401);
    auto ended = app.run(tavro::auth::refresh_scoped_access_token(app.handle(), std::string(kProfile)));
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message, tavro::auth::kSessionExpiredMessage);
    EXPECT_EQ(app.stored(std::string(kProfile), ProfileCredentialKind::AccessToken), std::nullopt);
    EXPECT_EQ(app.events().events_named(tavro::auth::kSessionExpiredEvent).size(), 1u);
}

// ---- API keys ----

TEST_F(VendorStandInTest, CreatedKeysAreListedWithoutTheirSecretAndRevokedByRecordId) {
    auto const token = signed_in_token();
    auto const created =
        send("POST", "/organizations/org-acme/api-keys",
             R"({"name":"Tavro Desktop","key_type":null,"agent_identity_id":null,"scopes":["publisher:*"]})", token);
    ASSERT_EQ(created.status, 201) << created.body;
    auto const record = body(created)["data"];
    auto const key_id = record["key_id"].get<std::string>();
    EXPECT_THAT(record["api_key"].get<std::string>(), StartsWith(fmt::format("tavro_{}_", key_id)));
    EXPECT_EQ(record["key_prefix"], fmt::format("tavro_{}_", key_id));
    EXPECT_EQ(record["scopes"], json::parse(R"(["publisher:*"])"));
    EXPECT_EQ(record["organization_id"], "org-acme");

    auto listed = body(send("GET", "/organizations/org-acme/api-keys", "", token))["data"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_FALSE(listed[0].contains("api_key"));
    EXPECT_TRUE(listed[0]["revoked_at"].is_null());
    EXPECT_EQ(body(send("GET", "/organizations/org-other/api-keys", "", token))["data"], json::array());

    auto const id = record["id"].get<std::string>();
    EXPECT_EQ(send("DELETE", "/organizations/org-acme/api-keys/" + id, "", token).status, 204);
    listed = body(send("GET", "/organizations/org-acme/api-keys", "", token))["data"];
    EXPECT_TRUE(listed[0]["revoked_at"].is_string());
    EXPECT_EQ(send("POST", "/organizations/org-acme/api-keys", R"({"scopes":[]})").status, 401);
}

// The lease manager's own request body, and its own reading of the answer: a lease key must carry
// an expiry, and a fresh one a day out needs no renewal yet; a console key has none.
TEST_F(VendorStandInTest, LeaseKeysExpireTheDaysAskedForAndConsoleKeysNever) {
    auto const token = signed_in_token();
    auto const before_ms = tavro::now_ms();
    auto const leased = send("POST", "/organizations/org-acme/api-keys",
                             tavro::leases::api_key_request_body("profile-0123456789", "session-1"), token);
    ASSERT_EQ(leased.status, 201) << leased.body;
    auto const created = tavro::leases::read_api_key_created(leased.body);
    ASSERT_TRUE(created) << created.error().message;
    ASSERT_TRUE(tavro::leases::validate_created_key(*created)) << leased.body;
    auto const expires_ms = tavro::parse_rfc3339_ms(created->expires_at.value()).value();
    EXPECT_GE(expires_ms, before_ms + 86'400'000 - 1000);
    EXPECT_LE(expires_ms, tavro::now_ms() + 86'400'000 + 1000);
    EXPECT_FALSE(tavro::leases::lease_needs_renewal(*created->expires_at, tavro::UnixTime::from_ms(tavro::now_ms())));

    for (auto const* days : {"0", "-1", "\"1\"", "1.5", "366"}) {
        auto const odd = send("POST", "/organizations/org-acme/api-keys",
                              fmt::format(R"({{"expires_in_days":{},"name":"x","scopes":[]}})", days), token);
        ASSERT_EQ(odd.status, 201) << odd.body;
        EXPECT_TRUE(body(odd)["data"]["expires_at"].is_null()) << days;
    }
    auto const console =
        send("POST", "/organizations/org-acme/api-keys",
             R"({"name":"Tavro Desktop","key_type":null,"agent_identity_id":null,"scopes":["publisher:*"]})", token);
    ASSERT_EQ(console.status, 201) << console.body;
    EXPECT_TRUE(body(console)["data"]["expires_at"].is_null());
}

TEST_F(VendorStandInTest, KeepsGivenRecordsAsTheyWereWritten) {
    vendor->set_api_keys("org-1", R"([{"key_id":"k1"}])");
    auto const token = signed_in_token();
    EXPECT_EQ(send("GET", "/organizations/org-1/api-keys", "", token).body, R"({"data":[{"key_id":"k1"}]})");
    EXPECT_EQ(send("DELETE", "/organizations/org-1/api-keys/nothing", "", token).status, 204);
    EXPECT_EQ(vendor->api_keys("org-1"), R"([{"key_id":"k1"}])");
}

// ---- Hosted MCP ----

std::string challenge_of(std::string_view verifier) {
    auto const digest = tavro::sha256(verifier);
    return tavro::base64_encode(std::span<std::uint8_t const>(digest), tavro::Base64Alphabet::UrlSafeNoPad);
}

std::map<std::string, std::string> query_of(std::string_view url) {
    std::map<std::string, std::string> fields;
    auto query = url.substr(url.find('?') + 1);
    while (!query.empty()) {
        auto const end = query.find('&');
        auto const pair = query.substr(0, end);
        auto const equals = pair.find('=');
        fields[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return fields;
}

class HostedMcpFlowTest : public VendorStandInTest {
protected:
    static constexpr std::string_view kRedirect = "http://127.0.0.1:4321/oauth/callback";
    static constexpr std::string_view kVerifier = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    std::string register_client() {
        auto const made = send("POST", "/register",
                               json{{"client_name", "Tavro Desktop"},
                                    {"redirect_uris", {kRedirect}},
                                    {"response_types", {"code"}},
                                    {"grant_types", {"authorization_code", "refresh_token"}},
                                    {"scope", "api"},
                                    {"token_endpoint_auth_method", "none"}}
                                   .dump());
        EXPECT_EQ(made.status, 201) << made.body;
        return body(made)["client_id"].get<std::string>();
    }
    Response authorize(std::string const& client_id, std::string_view redirect, std::string_view state) {
        return send("GET",
                    fmt::format("/authorize?response_type=code&client_id={}&redirect_uri={}&scope=api&state={}"
                                "&nonce=n1&code_challenge={}&code_challenge_method=S256",
                                client_id, tavro::auth::percent_encode(redirect), state, challenge_of(kVerifier)));
    }
    std::string code_for(std::string const& client_id) {
        auto const answer = authorize(client_id, kRedirect, "state-1");
        EXPECT_EQ(answer.status, 302) << answer.body;
        return query_of(std::string(answer.header("Location").value_or("?")))["code"];
    }
    Response exchange(std::map<std::string, std::string> fields) {
        std::string form;
        for (auto const& [name, value] : fields)
            form += fmt::format("{}{}={}", form.empty() ? "" : "&", name, tavro::auth::percent_encode(value));
        return send("POST", "/token", form, std::nullopt, "application/x-www-form-urlencoded");
    }
};

TEST_F(HostedMcpFlowTest, RedirectsToTheRegisteredUriWithACodeAndTheState) {
    auto const client_id = register_client();
    auto const answer = authorize(client_id, kRedirect, "s-42");
    ASSERT_EQ(answer.status, 302);
    auto const location = std::string(answer.header("Location").value_or(""));
    EXPECT_THAT(location, StartsWith(std::string(kRedirect) + "?code="));
    EXPECT_EQ(query_of(location)["state"], "s-42");

    EXPECT_EQ(authorize(client_id, "http://127.0.0.1:9/elsewhere", "s").status, 400);
    EXPECT_EQ(authorize("unknown-client", kRedirect, "s").status, 400);
}

TEST_F(HostedMcpFlowTest, ExchangesTheCodeOnceAndTheBackendRefreshesTheSignIn) {
    auto const client_id = register_client();
    auto const code = code_for(client_id);
    auto const fields = std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                           {"client_id", client_id},
                                                           {"code", code},
                                                           {"redirect_uri", std::string(kRedirect)},
                                                           {"code_verifier", std::string(kVerifier)}};
    auto const tokens = exchange(fields);
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    auto const issued = body(tokens);
    EXPECT_EQ(issued["access_token"], vendor->last_mcp_access_token());
    EXPECT_EQ(issued["expires_in"], 3600);
    EXPECT_EQ(exchange(fields).status, 400);

    // What the page stored, the backend refreshes with.
    app.store(std::string(kProfile), ProfileCredentialKind::McpRefreshToken,
              issued["refresh_token"].get<std::string>());
    ASSERT_TRUE(
        tavro::mcp_oauth::write_json_string(app.handle(), tavro::mcp_oauth::client_id_key(kProfile), client_id));
    tavro::ManualClock clock{1'700'000'000'000};
    auto refreshed = app.run(tavro::mcp_oauth::refresh(app.handle(), *client, kProfile, clock));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(std::string(refreshed->expose()), vendor->last_mcp_access_token());
    EXPECT_NE(vendor->last_mcp_access_token(), issued["access_token"].get<std::string>());
}

struct ExchangeCase {
    std::string_view label;
    std::string_view field;  // replaced in an otherwise right exchange
    std::string_view value;
};

class HostedMcpExchangeTest : public HostedMcpFlowTest, public testing::WithParamInterface<ExchangeCase> {};

TEST_P(HostedMcpExchangeTest, RefusesAndSpendsTheCode) {
    auto const& c = GetParam();
    auto const client_id = register_client();
    std::map<std::string, std::string> fields{{"grant_type", "authorization_code"},
                                              {"client_id", client_id},
                                              {"code", code_for(client_id)},
                                              {"redirect_uri", std::string(kRedirect)},
                                              {"code_verifier", std::string(kVerifier)}};
    auto wrong = fields;
    wrong[std::string(c.field)] = c.value;
    auto const refused = exchange(wrong);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(body(refused)["error"], "invalid_grant");
    if (c.field != "code") {
        EXPECT_EQ(exchange(fields).status, 400);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostedMcpExchangeTest,
                         testing::Values(ExchangeCase{"other_verifier", "code_verifier", "not-the-verifier"},
                                         ExchangeCase{"other_client", "client_id", "mcp-client-999"},
                                         ExchangeCase{"other_redirect", "redirect_uri", "http://127.0.0.1:1/x"},
                                         ExchangeCase{"unknown_code", "code", "mcp-code-unknown"}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(HostedMcpFlowTest, RefusesARegistrationWithoutRedirectUris) {
    auto const refused = send("POST", "/register", R"({"client_name":"Tavro Desktop"})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("redirect_uris"));
}

// ---- Publisher catalog ----

TEST_F(VendorStandInTest, PublisherCatalogPagesSearchesAndFindsBySlug) {
    vendor->set_publishers(R"([{"slug":"acme-crm","name":"Acme CRM","description":"Sales records"},
                               {"slug":"weather","name":"Weather","description":"Forecasts"},
                               {"slug":"ledger","name":"Ledger","description":"Sales ledger"}])");
    vendor->set_oauth_connections(R"([{"id":"c1","provider_slug":"google","is_valid":true}])");
    EXPECT_EQ(send("GET", "/publishers?limit=2&offset=0").status, 401);
    auto const token = signed_in_token();

    auto const first = body(send("GET", "/publishers?limit=2&offset=0", "", token));
    EXPECT_EQ(first["data"].size(), 2u);
    EXPECT_EQ(first["pagination"]["has_more"], true);
    auto const last = body(send("GET", "/publishers?limit=2&offset=2", "", token));
    EXPECT_EQ(last["data"][0]["slug"], "ledger");
    EXPECT_EQ(last["pagination"]["has_more"], false);

    auto const searched = body(send("GET", "/publishers?limit=100&offset=0&search=SALES", "", token));
    EXPECT_EQ(searched["data"].size(), 2u);
    auto const suggested = body(send("GET", "/publishers/suggest?query=weath", "", token));
    ASSERT_EQ(suggested["publishers"].size(), 1u);
    EXPECT_EQ(suggested["publishers"][0]["slug"], "weather");

    EXPECT_EQ(body(send("GET", "/publishers/ledger", "", token))["data"]["name"], "Ledger");
    EXPECT_EQ(send("GET", "/publishers/missing", "", token).status, 404);
    EXPECT_EQ(body(send("GET", "/oauth/connections", "", token))["data"][0]["provider_slug"], "google");
}

TEST_F(VendorStandInTest, EmbedsEachTextForTheSessionsBearerOnly) {
    std::string const request = R"({"input":["abc","hello"],"model":"text-embedding-3-small"})";
    std::string const path(VendorStandIn::kEmbeddingsPath);
    EXPECT_EQ(send("POST", path, request).status, 401);
    auto const token = signed_in_token();

    auto const answer = send("POST", path, request, token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto const reply = body(answer);
    EXPECT_EQ(reply["status"], 200);
    auto const& data = reply["body"]["data"];
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0]["embedding"].size(), VendorStandIn::kEmbeddingDimensions);
    EXPECT_EQ(data[0]["embedding"][0], 3.0);
    EXPECT_EQ(data[1]["embedding"][0], 5.0);

    EXPECT_EQ(send("POST", path, R"({"input":["a"],"model":"other"})", token).status, 400);
    EXPECT_EQ(send("POST", path, R"({"input":"a","model":"text-embedding-3-small"})", token).status, 400);
    auto const recorded = vendor->requests("POST", path);
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[1].body, request);
}

TEST_F(VendorStandInTest, RelaysTheSetCalendarForTheSessionsBearerOnly) {
    std::string const path =
        std::string(VendorStandIn::kCalendarPath) +
        "?timeMin=2026-12-28T00%3A00%3A00.000Z&timeMax=2026-12-28T12%3A00%3A00.000Z&singleEvents=true"
        "&orderBy=startTime&maxResults=20";
    EXPECT_EQ(send("GET", path).status, 401);
    auto const token = signed_in_token();
    auto const items = nlohmann::json::parse(R"([{"id":"a","summary":"Plan","start":{"dateTime":"2026-12-28T10:00:00Z"},
        "end":{"dateTime":"2026-12-28T11:00:00Z"}},{"id":"b","status":"cancelled"},{"id":"c","start":{"date":"2026-12-28"}}])");
    vendor->set_calendar(200, items);
    auto const answer = send("GET", path, "", token);
    ASSERT_EQ(answer.status, 200) << answer.body;
    auto const reply = body(answer);
    EXPECT_EQ(reply["data"]["status"], 200);
    EXPECT_EQ(reply["data"]["body"]["items"], items);
    EXPECT_EQ(send("GET", std::string(VendorStandIn::kCalendarPath) + "?timeMin=x", "", token).status, 400);
    vendor->set_calendar(401, nlohmann::json::array());
    EXPECT_EQ(send("GET", path, "", token).status, 401);
}

TEST_F(VendorStandInTest, ReadsADocumentInEachReplyFormForTheSessionsBearerOnly) {
    std::string const path(VendorStandIn::kDocReaderPath);
    auto const file = [](std::string_view text) { return nlohmann::json{{"file", tavro::base64_encode(text)}}.dump(); };
    EXPECT_EQ(send("POST", path, file("hello")).status, 401);
    auto const token = signed_in_token();
    struct Case {
        std::string_view document;
        int status;
        char const* reply;
    };
    for (auto const& [document, status, reply] : {
             Case{"hello", 200, R"({"body":{"text":"Read: hello"},"status":200})"},
             Case{"pages:one\ftwo", 200, R"({"body":{"pages":[{"text":"one"},{"text":"two"}]},"status":200})"},
             Case{"content:a\fb", 200, R"({"body":{"content":[{"content":"a"},{"content":"b"}]},"status":200})"},
             Case{"balance:1500", 402, R"({"availableBalanceAtomic":"1500","error":"insufficient balance"})"},
             Case{std::string_view("\xff\xfe\x00", 3), 200, R"({"body":{"text":"Read 3 bytes"},"status":200})"},
         }) {
        auto const answer = send("POST", path, file(document), token);
        EXPECT_EQ(answer.status, status) << document;
        EXPECT_EQ(body(answer), nlohmann::json::parse(reply)) << document;
    }
    EXPECT_EQ(send("POST", path, R"({"file":"not base64!"})", token).status, 400);
    EXPECT_EQ(send("POST", path, R"({"document":"aGk="})", token).status, 400);
    EXPECT_EQ(vendor->requests("POST", path).size(), 8u);
}

TEST_F(VendorStandInTest, ListsTheModelCatalogsAndSavesANoteToTheBearerOnly) {
    for (auto const& [method, path] :
         {std::pair{"GET", VendorStandIn::kTavroModelsPath}, std::pair{"GET", VendorStandIn::kPrivateModelsPath},
          std::pair{"POST", VendorStandIn::kNotesPath}}) {
        EXPECT_EQ(send(method, std::string(path), "{}").status, 401) << path;
    }
    auto const token = signed_in_token();
    auto const models = body(send("GET", std::string(VendorStandIn::kTavroModelsPath), "", token));
    EXPECT_EQ(models["data"][0]["id"], "tavro/fast");
    EXPECT_EQ(models["data"][1]["context_length"], 1000000);
    auto const private_models = body(send("GET", std::string(VendorStandIn::kPrivateModelsPath), "", token));
    EXPECT_EQ(private_models["data"][0]["display_name"], "Private One");
    auto const note =
        send("POST", std::string(VendorStandIn::kNotesPath),
             R"({"title":"Chat History - 2026-01-02","content":"# Chat History","format":"markdown"})", token);
    ASSERT_EQ(note.status, 200);
    EXPECT_EQ(body(note)["data"]["id"].get<std::string>().size(), 36u);
}

TEST_F(VendorStandInTest, AGatedChatAnswerSendsItsRestOnlyOnceTheGateOpens) {
    auto const token = signed_in_token();
    EXPECT_FALSE(vendor->open_chat_gate());
    VendorStandIn::ChatAnswer answer;
    answer.then("data: one\n\n").gate().then("data: two\n\n").gate().then("data: three\n\n");
    vendor->queue_chat_answer(std::move(answer));
    std::thread opener([this] {
        // Each gate waits for its own opening: the answer stays waiting after the first.
        EXPECT_TRUE(vendor->wait_for_chat_gates(1));
        EXPECT_TRUE(vendor->open_chat_gate());
        EXPECT_EQ(vendor->chat_gates_waiting(), 1u);
        EXPECT_TRUE(vendor->open_chat_gate());
    });
    auto const reply = send("POST", "/publishers/tavro-models/chat/completions", R"({"stream":true})", token);
    opener.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "data: one\n\ndata: two\n\ndata: three\n\n");
    EXPECT_EQ(vendor->chat_gates_waiting(), 0u);
}

// ---- Demo answers ----

struct DemoReply {
    std::string text;        // every content delta, joined
    json tool_calls;         // the deltas' tool calls, joined
    std::string finish;      // the last finish_reason
    std::size_t chunks = 0;  // byte steps
    std::size_t pauses = 0;
    bool done = false;  // ended with [DONE]
};

DemoReply read_demo(VendorStandIn::ChatAnswer const& answer) {
    DemoReply reply;
    reply.tool_calls = json::array();
    std::string stream;
    for (auto const& step : answer.steps) {
        if (step.kind == tavro::support::ChunkFeed::Step::Kind::Pause) ++reply.pauses;
        if (step.kind != tavro::support::ChunkFeed::Step::Kind::Bytes) continue;
        ++reply.chunks;
        stream += step.bytes;
    }
    for (std::size_t at = 0; (at = stream.find("data: ", at)) != std::string::npos;) {
        auto const end = stream.find("\n\n", at);
        auto const payload = stream.substr(at + 6, end - at - 6);
        at = end;
        if (payload == "[DONE]") {
            reply.done = true;
            continue;
        }
        auto const event = json::parse(payload);
        auto const& choice = event["choices"][0];
        if (choice.contains("finish_reason")) reply.finish = choice["finish_reason"].get<std::string>();
        auto const& delta = choice["delta"];
        if (delta.contains("content")) reply.text += delta["content"].get<std::string>();
        if (delta.contains("tool_calls"))
            for (auto const& call : delta["tool_calls"])
                reply.tool_calls.push_back(call);
    }
    return reply;
}

json const kOfferedTools = json::array({{{"type", "function"}, {"function", {{"name", "execute_command"}}}},
                                        {{"type", "function"}, {"function", {{"name", "write_file"}}}}});

std::string demo_request(json messages, bool tools = true) {
    json body{{"stream", true}, {"messages", std::move(messages)}};
    if (tools) body["tools"] = kOfferedTools;
    return body.dump();
}

json user(json content) { return {{"role", "user"}, {"content", std::move(content)}}; }

std::string const kDemoFile(VendorStandIn::kDemoFileText);

struct DemoToolCase {
    std::string_view label;
    std::string question;
    bool tools_offered;
    std::string_view tool;  // "" for a text answer
    json arguments;
};
void PrintTo(DemoToolCase const& c, std::ostream* out) { *out << c.label; }

class DemoToolTest : public testing::TestWithParam<DemoToolCase> {};

TEST_P(DemoToolTest, CallsAToolOnlyWhenAskedAndOffered) {
    auto const& c = GetParam();
    auto const reply = read_demo(VendorStandIn::demo_answer(
        demo_request({{{"role", "system"}, {"content", "be brief"}}, user(c.question)}, c.tools_offered),
        std::chrono::milliseconds(0)));
    EXPECT_TRUE(reply.done);
    if (c.tool.empty()) {
        EXPECT_EQ(reply.tool_calls.size(), 0u) << reply.tool_calls.dump();
        EXPECT_EQ(reply.finish, "stop");
        EXPECT_THAT(reply.text, HasSubstr("```python\n"));
        return;
    }
    ASSERT_EQ(reply.tool_calls.size(), 1u);
    EXPECT_EQ(reply.finish, "tool_calls");
    EXPECT_EQ(reply.text, "");
    auto const& call = reply.tool_calls[0];
    EXPECT_EQ(call["function"]["name"].get<std::string>(), c.tool);
    EXPECT_THAT(call["id"].get<std::string>(), StartsWith("call_"));
    EXPECT_EQ(json::parse(call["function"]["arguments"].get<std::string>()), c.arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Questions, DemoToolTest,
    testing::Values(
        DemoToolCase{"shell_default", "Run a shell command for me", true, "execute_command", {{"command", "ls -la"}}},
        DemoToolCase{"shell_quoted", "Please execute `uname -a`", true, "execute_command", {{"command", "uname -a"}}},
        DemoToolCase{"file_default",
                     "Write a FILE with my notes",
                     true,
                     "write_file",
                     {{"path", "tavro-demo.md"}, {"content", kDemoFile}}},
        DemoToolCase{"file_quoted",
                     "save it as `notes/today.md`",
                     true,
                     "write_file",
                     {{"path", "notes/today.md"}, {"content", kDemoFile}}},
        DemoToolCase{"asked_but_not_offered", "Run a shell command for me", false, "", {}},
        DemoToolCase{"plain_question", "What is a monad?", true, "", {}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(DemoAnswer, RestatesTheLastQuestionInMarkdownOverManyPausedChunks) {
    auto const reply = read_demo(VendorStandIn::demo_answer(
        demo_request({user("first question"),
                      {{"role", "assistant"}, {"content", "earlier"}},
                      user(json::array({{{"type", "text"}, {"text", "How do I\nsort ```a``` list?"}}}))}),
        std::chrono::milliseconds(40)));
    EXPECT_THAT(reply.text, HasSubstr("> How do I\n> sort '''a''' list?\n"));
    EXPECT_THAT(reply.text, Not(HasSubstr("first question")));
    EXPECT_THAT(reply.text, HasSubstr("```python\ndef greet(name):\n"));
    EXPECT_EQ(std::count(reply.text.begin(), reply.text.end(), '`'), 6) << reply.text;
    EXPECT_GT(reply.chunks, 10u);
    EXPECT_EQ(reply.pauses, reply.chunks - 2);
    EXPECT_EQ(reply.finish, "stop");
}

json tool_call_by(std::string const& name, std::string const& id) {
    return {{"role", "assistant"},
            {"content", nullptr},
            {"tool_calls",
             json::array({{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}}})}};
}

std::string refusal(std::string const& status) {
    return json{{"status", status}, {"capability", "Run shell command"}, {"message", "The user said no."}}.dump();
}

struct DemoResultCase {
    std::string_view label;
    std::string tool;
    std::string result;
    std::vector<std::string> says;
    std::vector<std::string> never;
};
void PrintTo(DemoResultCase const& c, std::ostream* out) { *out << c.label; }

class DemoResultTest : public testing::TestWithParam<DemoResultCase> {};

// After a tool result the reply names the tool and says what happened, read from the result;
// nothing claims an approval, which a file inside the project never needs.
TEST_P(DemoResultTest, NamesTheToolAndWhatHappened) {
    auto const& c = GetParam();
    auto const reply = read_demo(VendorStandIn::demo_answer(
        demo_request({user("Do it"),
                      tool_call_by("other_tool", "call_demo_0"),
                      {{"role", "tool"}, {"tool_call_id", "call_demo_0"}, {"content", "earlier"}},
                      tool_call_by(c.tool, "call_demo_2"),
                      {{"role", "tool"}, {"tool_call_id", "call_demo_2"}, {"content", c.result}}}),
        std::chrono::milliseconds(0)));
    EXPECT_EQ(reply.tool_calls.size(), 0u);
    EXPECT_EQ(reply.finish, "stop");
    EXPECT_THAT(reply.text, HasSubstr("`" + c.tool + "`"));
    EXPECT_THAT(reply.text, Not(HasSubstr("other_tool")));
    for (auto const& words : c.says)
        EXPECT_THAT(reply.text, HasSubstr(words));
    for (auto const& words : c.never)
        EXPECT_THAT(reply.text, Not(HasSubstr(words)));
}

INSTANTIATE_TEST_SUITE_P(Results, DemoResultTest,
                         testing::Values(DemoResultCase{"shell_ran",
                                                        "execute_command",
                                                        "total 0\nsrc ```x```",
                                                        {"ran on this machine", "```text\ntotal 0\nsrc '''x'''\n```\n"},
                                                        {"did not run", "approved"}},
                                         DemoResultCase{"file_written",
                                                        "write_file",
                                                        "Successfully wrote 52 bytes to /p/tavro-demo.md",
                                                        {"`write_file` ran", "Successfully wrote 52 bytes"},
                                                        {"approved", "did not run"}},
                                         DemoResultCase{"denied",
                                                        "execute_command",
                                                        refusal("action_denied"),
                                                        {"did not run", "`action_denied`"},
                                                        {"ran on this machine", "approved", "```text"}},
                                         DemoResultCase{"skipped",
                                                        "execute_command",
                                                        refusal("action_skipped"),
                                                        {"did not run", "`action_skipped`"},
                                                        {"ran on this machine", "approved"}},
                                         DemoResultCase{"expired",
                                                        "write_file",
                                                        refusal("action_expired"),
                                                        {"did not run", "`action_expired`"},
                                                        {"ran on this machine", "approved"}},
                                         // JSON with some other status is still a result.
                                         DemoResultCase{"json_result",
                                                        "execute_command",
                                                        R"({"status":"ok","exit_code":0})",
                                                        {"ran on this machine", "exit_code"},
                                                        {"did not run"}}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(DemoAnswer, AToolResultWithoutItsCallStillSaysWhatHappened) {
    auto const reply = read_demo(VendorStandIn::demo_answer(
        demo_request({user("Run a shell command"), {{"role", "tool"}, {"tool_call_id", "call_x"}, {"content", "ok"}}}),
        std::chrono::milliseconds(0)));
    EXPECT_EQ(reply.tool_calls.size(), 0u);
    EXPECT_THAT(reply.text, HasSubstr("`the tool` ran on this machine"));
}

TEST(DemoAnswer, TheFirstAnswerOffersTheFileWithoutAPrompt) {
    auto const reply =
        read_demo(VendorStandIn::demo_answer(demo_request({user("hello")}), std::chrono::milliseconds(0)));
    EXPECT_THAT(reply.text, HasSubstr("needs no prompt"));
    EXPECT_THAT(reply.text, Not(HasSubstr("approval card")));
    EXPECT_THAT(kDemoFile, Not(HasSubstr("approved")));
}

TEST_F(VendorStandInTest, DemoAnswersOnlyStreamedChatsOnceSwitchedOn) {
    auto const token = signed_in_token();
    auto const streamed = demo_request(json::array({user("What is a monad?")}));
    EXPECT_EQ(send("POST", "/publishers/tavro-models/chat/completions", streamed, token).body,
              VendorStandIn::sse_body({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
    vendor->set_demo_answers(true);
    auto const demo = send("POST", "/publishers/tavro-models/chat/completions", streamed, token);
    EXPECT_THAT(demo.body, HasSubstr("monad?"));
    EXPECT_THAT(demo.body, HasSubstr("```python"));
    auto const whole = send("POST", "/publishers/tavro-models/chat/completions", R"({"messages":[]})", token);
    EXPECT_EQ(body(whole)["choices"][0]["message"]["content"], "ok");
}

// ---- Employees: model-credential proposals ----

TEST_F(VendorStandInTest, AModelCredentialApplySentAgainAfterALostReplyIsAppliedOnce) {
    vendor->employees().add_employee({{"id", "dep-1"}, {"active_revision_id", "rev-1"}});
    auto const token = signed_in_token();
    std::string const base = "/publishers/tavro-cloud/deployments/dep-1/model-credential/proposals";
    EXPECT_EQ(send("GET", base, "", token).status, 404);
    auto const created = send("POST", base,
                              json{{"expected_active_revision_id", "rev-1"},
                                   {"operation", "configure"},
                                   {"auth_method", "api_key"},
                                   {"model_id", "gpt-5.3-codex"}}
                                  .dump(),
                              token);
    ASSERT_EQ(created.status, 200) << created.body;
    auto const id = body(created)["data"]["id"].get<std::string>();
    EXPECT_EQ(body(send("GET", base, "", token))["data"]["state"], "awaiting_review");

    std::string const apply = base + "/" + id + "/apply";
    std::string const approval =
        json{{"secret_resolution_result_id", "res-1"}, {"effective_mapping", json::array()}}.dump();
    EXPECT_EQ(send("POST", apply, approval, token).status, 400) << "an apply without the proposal id as its key";
    EXPECT_EQ(send("POST", apply, approval, token, "application/json", "another-key").status, 400);
    EXPECT_EQ(vendor->employees().applied_count(id), 0);

    vendor->employees().lose_next_apply_reply();
    EXPECT_EQ(send("POST", apply, approval, token, "application/json", id).status, 502);
    auto const again = send("POST", apply, approval, token, "application/json", id);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(body(again)["data"]["state"], "applied");
    EXPECT_EQ(vendor->employees().applied_count(id), 1);
    auto const managed = send("GET", "/publishers/tavro-agent/deployments/dep-1/managed", "", token);
    EXPECT_EQ(body(managed)["data"]["active_revision_id"], body(again)["data"]["applied_revision_id"]);
}

// ---- Employees: sign-ins, secrets setups, publisher and environment proposals, connectors ----

constexpr char kAgent[] = "/publishers/tavro-agent/deployments/";
constexpr char kCloud[] = "/publishers/tavro-cloud/deployments/";

TEST_F(VendorStandInTest, AChatGptSignInConnectsAtItsNthReadAndItsApplyBindsTheConnectionOnce) {
    vendor->employees().add_employee({{"id", "dep-1"}, {"active_revision_id", "rev-1"}});
    vendor->employees().set_sign_in_polls(2);
    auto const token = signed_in_token();
    auto const started = send("POST", "/organizations/org-acme/model-sign-ins/chatgpt", "", token);
    ASSERT_EQ(started.status, 200) << started.body;
    auto const sign_in = body(started)["data"];
    EXPECT_TRUE(sign_in["user_code"].is_string());
    EXPECT_TRUE(sign_in["verification_url"].get<std::string>().starts_with("http://127.0.0.1:"));
    std::string const read = "/organizations/org-acme/model-sign-ins/" + sign_in["sign_in_id"].get<std::string>();
    EXPECT_EQ(
        send("GET", "/organizations/org-other/model-sign-ins/" + sign_in["sign_in_id"].get<std::string>(), "", token)
            .status,
        404)
        << "another organization's sign-in";
    EXPECT_EQ(body(send("GET", read, "", token))["data"]["state"], "pending");
    auto const connected = body(send("GET", read, "", token))["data"];
    ASSERT_EQ(connected["state"], "connected");
    auto const connection = connected["connection_id"].get<std::string>();

    std::string const base = std::string(kCloud) + "dep-1/model-credential/proposals";
    json request{{"expected_active_revision_id", "rev-1"},
                 {"operation", "configure"},
                 {"auth_method", "chatgpt_subscription"},
                 {"model_id", "gpt-5.3-codex"}};
    EXPECT_EQ(send("POST", base, request.dump(), token).status, 422) << "a ChatGPT proposal without its sign-in";
    request["oauth_connection_id"] = connection;
    auto const proposal = body(send("POST", base, request.dump(), token))["data"];
    EXPECT_EQ(proposal["requires_secret_resolution_result"], false);
    auto const id = proposal["id"].get<std::string>();
    std::string const apply = base + "/" + id + "/apply";
    json const empty{{"secret_resolution_result_id", nullptr}, {"effective_mapping", json::array()}};
    vendor->employees().lose_next_apply_reply();
    EXPECT_EQ(send("POST", apply, empty.dump(), token, "application/json", id).status, 502);
    EXPECT_EQ(send("POST", apply, empty.dump(), token, "application/json", id).status, 200);
    EXPECT_EQ(vendor->employees().applied_count(id), 1);

    auto const managed = body(send("GET", std::string(kAgent) + "dep-1/managed", "", token))["data"];
    EXPECT_EQ(managed["model_id"], "gpt-5.3-codex");
    EXPECT_EQ(managed["llm_connection"]["provider"], "codex");
    ASSERT_EQ(managed["llm_connection"]["credentials"].size(), 1u);
    EXPECT_EQ(managed["llm_connection"]["credentials"][0]["method"], "chatgpt_subscription");
    EXPECT_EQ(managed["llm_connection"]["credentials"][0]["oauth_connection_id"], connection);
    EXPECT_NE(managed["active_revision_id"], "rev-1");
}

TEST_F(VendorStandInTest, APublisherCredentialProposalIsAppliedOnceWithItsApprovedMapping) {
    vendor->employees().add_employee(
        {{"id", "dep-1"}, {"active_revision_id", "rev-1"}, {"organization_id", "org-acme"}});
    auto const token = signed_in_token();
    std::string const base = std::string(kCloud) + "dep-1/credentials/proposals";
    json const change{
        {"operation", "add"},  {"name", "ACME_DATA_CREDENTIAL"}, {"publisher_slug", "acme-data"}, {"kind", "api_key"},
        {"binding", "header"}, {"binding_target", "X-Acme-Key"}};
    json const request{{"expected_active_revision_id", "rev-1"},
                       {"idempotency_key", "key-1"},
                       {"changes", json::array({change})},
                       {"replace_proposal_id", nullptr}};
    auto const preview = send("POST", base + "/preview", request.dump(), token);
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body(preview)["data"]["requested_environment_names"], json::array({"ACME_DATA_CREDENTIAL"}));
    EXPECT_EQ(send("GET", base, "", token).status, 404) << "a preview makes no proposal";
    json stale = request;
    stale["expected_active_revision_id"] = "rev-0";
    EXPECT_EQ(send("POST", base, stale.dump(), token).status, 409);
    auto const proposal = body(send("POST", base, request.dump(), token))["data"];
    auto const id = proposal["id"].get<std::string>();
    EXPECT_EQ(body(send("POST", base, request.dump(), token))["data"]["id"], id) << "the same key, the same proposal";

    // The setup attaches itself to the proposal; the custodian's approval maps the one field.
    auto const setup = send("POST", "/organizations/org-acme/managed-agent-secrets/setups",
                            json{{"deployment_id", "dep-1"},
                                 {"publisher_credential_proposal_id", id},
                                 {"redirect_origin", "http://127.0.0.1"}}
                                .dump(),
                            token);
    ASSERT_EQ(setup.status, 200) << setup.body;
    auto const setup_id = body(setup)["data"]["setup_id"].get<std::string>();
    EXPECT_EQ(body(setup)["data"]["requirements"]["requested_fields"].size(), 1u);
    EXPECT_EQ(body(send("GET", base, "", token))["data"]["approval_request_id"], setup_id);
    auto const approval = vendor->employees().approved_delegation(setup_id);
    ASSERT_TRUE(approval);
    EXPECT_EQ((*approval)["status"], "approved");
    auto const ref = (*approval)["effective_mapping"][0]["ref_uri"].get<std::string>();

    std::string const apply = base + "/" + id + "/apply";
    json const uncovered{{"secret_resolution_result_id", (*approval)["result_id"]},
                         {"effective_mapping", json::array()}};
    EXPECT_EQ(send("POST", apply, uncovered.dump(), token, "application/json", id).status, 422);
    json const approved{{"secret_resolution_result_id", (*approval)["result_id"]},
                        {"effective_mapping", (*approval)["effective_mapping"]}};
    EXPECT_EQ(send("POST", apply, approved.dump(), token, "application/json", "key-1").status, 400);
    vendor->employees().lose_next_apply_reply();
    EXPECT_EQ(send("POST", apply, approved.dump(), token, "application/json", id).status, 502);
    auto const again = send("POST", apply, approved.dump(), token, "application/json", id);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(vendor->employees().applied_count(id), 1);

    auto const managed = body(send("GET", std::string(kAgent) + "dep-1/managed", "", token))["data"];
    EXPECT_EQ(managed["active_revision_id"], body(again)["data"]["applied_revision_id"]);
    EXPECT_EQ(managed["secret_resolution_result_id"], (*approval)["result_id"]);
    ASSERT_EQ(managed["credentials"].size(), 1u);
    EXPECT_EQ(managed["credentials"][0]["ref_uri"], ref);
    EXPECT_EQ(managed["credentials"][0]["binding_target"], "X-Acme-Key");
}

TEST_F(VendorStandInTest, AReferenceEnvironmentProposalIsAppliedOnceAndItsSetupNamesIt) {
    vendor->employees().add_employee(
        {{"id", "dep-1"}, {"active_revision_id", "rev-1"}, {"organization_id", "org-acme"}});
    auto const token = signed_in_token();
    std::string const base = std::string(kCloud) + "dep-1/environment/proposals";
    EXPECT_EQ(send("GET", base, "", token).status, 404);
    auto const id = vendor->employees().add_environment_proposal("dep-1", {"SEARCH_API_KEY"});
    auto const setup = body(send("POST", "/organizations/org-acme/managed-agent-secrets/setups",
                                 json{{"deployment_id", "dep-1"},
                                      {"reference_env_credential_proposal_id", id},
                                      {"redirect_origin", "http://127.0.0.1"}}
                                     .dump(),
                                 token))["data"];
    auto const setup_id = setup["setup_id"].get<std::string>();
    auto const target =
        body(send("GET", "/organizations/org-acme/managed-agent-secrets/setups/" + setup_id, "", token));
    EXPECT_EQ(target["data"]["target"], (json{{"kind", "reference_env"}, {"proposal_id", id}}));
    EXPECT_EQ(send("GET", "/organizations/org-other/managed-agent-secrets/setups/" + setup_id, "", token).status, 404);
    EXPECT_EQ(
        send("POST", "/organizations/org-acme/managed-agent-secrets/setups",
             json{{"deployment_id", "dep-1"}, {"reference_env_credential_proposal_id", "not-the-proposal"}}.dump(),
             token)
            .status,
        409);

    auto const approval = *vendor->employees().approved_delegation(setup_id);
    json const approved{{"secret_resolution_result_id", approval["result_id"]},
                        {"effective_mapping", approval["effective_mapping"]}};
    std::string const apply = base + "/" + id + "/apply";
    auto const first = send("POST", apply, approved.dump(), token, "application/json", id);
    ASSERT_EQ(first.status, 200) << first.body;
    auto const second = send("POST", apply, approved.dump(), token, "application/json", id);
    EXPECT_EQ(body(second)["data"], body(first)["data"]);
    EXPECT_EQ(vendor->employees().applied_count(id), 1);
    EXPECT_EQ(body(first)["data"]["approval_request_id"], setup_id);
    auto const managed = body(send("GET", std::string(kAgent) + "dep-1/managed", "", token))["data"];
    EXPECT_EQ(managed["active_revision_id"], body(first)["data"]["applied_revision_id"]);
    EXPECT_EQ(managed["agent_identity_id"], approval["agent_identity_id"]);
    EXPECT_EQ(managed["credentials"], json::array({{{"name", "SEARCH_API_KEY"},
                                                    {"binding", "reference_env"},
                                                    {"binding_target", "SEARCH_API_KEY"},
                                                    {"kind", "api_key"},
                                                    {"ref_uri", approval["effective_mapping"][0]["ref_uri"]}}}));
}

struct VerifyCase {
    std::string_view connector;
    json credentials;
    int status;
    bool ok;
};

TEST_F(VendorStandInTest, ConnectorVerifyKnowsOneGoodTokenPerLiveConnector) {
    auto const token = signed_in_token();
    std::string const good_slack(EmployeesModel::kGoodSlackToken);
    std::string const good_telegram(EmployeesModel::kGoodTelegramToken);
    VerifyCase const cases[] = {
        {"slack", {{"SLACK_BOT_TOKEN", good_slack}}, 200, true},
        {"slack", {{"SLACK_BOT_TOKEN", "xoxb-revoked"}}, 200, false},
        {"slack", {{"TELEGRAM_BOT_TOKEN", good_slack}}, 200, false},
        {"telegram", {{"TELEGRAM_BOT_TOKEN", good_telegram}}, 200, true},
        {"telegram", {{"TELEGRAM_BOT_TOKEN", good_slack}}, 200, false},
        {"webhook", {{"WEBHOOK_SECRET", "anything"}}, 404, false},
    };
    for (auto const& c : cases) {
        auto const answer = send("POST", "/publishers/tavro-cloud/connectors/" + std::string(c.connector) + "/verify",
                                 json{{"credentials", c.credentials}}.dump(), token);
        ASSERT_EQ(answer.status, c.status) << c.connector << " " << c.credentials.dump();
        if (c.status != 200) continue;
        auto const data = body(answer)["data"];
        EXPECT_EQ(data["ok"], c.ok) << c.connector << " " << c.credentials.dump();
        EXPECT_EQ(data.contains("failure_reason"), !c.ok);
    }
}

TEST_F(VendorStandInTest, ABoundConnectorShowsOnTheEmployeeAndItsRefsWaitForTheSetup) {
    vendor->employees().add_employee({{"id", "dep-1"}, {"active_revision_id", "rev-1"}});
    auto const token = signed_in_token();
    auto const listed = body(send("GET", "/publishers/tavro-cloud/connectors", "", token))["data"]["connectors"];
    ASSERT_FALSE(listed.empty());
    EXPECT_FALSE(listed[0].contains("available_on_this_employee"));
    EXPECT_EQ(send("GET", "/publishers/tavro-cloud/connectors?deployment_id=dep-none", "", token).status, 404);

    std::string const bind = std::string(kCloud) + "dep-1/connectors/slack";
    EXPECT_EQ(send("PUT", bind, json{{"secret_refs", {{"SLACK_BOT_TOKEN", "xoxb-plain-secret"}}}}.dump(), token).status,
              422)
        << "only vault references are bound";
    std::string const ref =
        "tavro-secrets://0b6c5e36-5d0a-4f0c-9a43-6a4b3f7f1e11/6f1f0f52-2a4d-4b83-8c8d-5f0d6f1c2b22/bot";
    json const policy{{"platform", "slack"}, {"mode", "unrestricted"}, {"ingress_mode", "outbound_only"}};
    auto const bound =
        send("PUT", bind, json{{"secret_refs", {{"SLACK_BOT_TOKEN", ref}}}, {"channel_policy", policy}}.dump(), token);
    ASSERT_EQ(bound.status, 200) << bound.body;
    EXPECT_EQ(body(bound)["data"]["secret_refs"]["SLACK_BOT_TOKEN"], ref);
    EXPECT_EQ(vendor->employees().connector_binding("dep-1", "slack")["channel_policy"], policy);
    auto const scoped =
        body(send("GET", "/publishers/tavro-cloud/connectors?deployment_id=dep-1", "", token))["data"]["connectors"];
    for (auto const& connector : scoped) {
        EXPECT_EQ(connector["available_on_this_employee"], true);
        EXPECT_EQ(connector["connected"], connector["connector_ref"] == "slack") << connector.dump();
    }

    // A setup of the revision's own fields asks for the bound references.
    auto const setup =
        body(send("POST", "/organizations/org-acme/managed-agent-secrets/setups",
                  json{{"deployment_id", "dep-1"}, {"redirect_origin", "http://127.0.0.1"}}.dump(), token))["data"];
    auto const approval = *vendor->employees().approved_delegation("");
    EXPECT_EQ(approval["request_id"], setup["setup_id"]);
    ASSERT_EQ(approval["effective_mapping"].size(), 1u);
    EXPECT_EQ(approval["effective_mapping"][0]["environment_name"], "SLACK_BOT_TOKEN");
    EXPECT_EQ(approval["deployment_revision_id"], "rev-1");
    EXPECT_EQ(approval["effective_mapping"][0]["ref_uri"], ref) << "the custodian maps the bound field";

    // A binding of the approved result without tool refs makes a new revision; stale ones are refused.
    std::string const managed = std::string(kAgent) + "dep-1/managed";
    json bind_result{{"credentials", json::array()},
                     {"agent_identity_id", approval["agent_identity_id"]},
                     {"secret_resolution_result_id", approval["result_id"]},
                     {"expected_active_revision_id", "rev-0"}};
    EXPECT_EQ(send("PATCH", managed, bind_result.dump(), token, "application/json", "bind-1").status, 409);
    bind_result["expected_active_revision_id"] = "rev-1";
    EXPECT_EQ(send("PATCH", managed, bind_result.dump(), token, "application/json", "bind-2").status, 200);
    auto const bound_read = body(send("GET", managed, "", token))["data"];
    EXPECT_EQ(bound_read["secret_resolution_result_id"], approval["result_id"]);
    auto const revision = bound_read["active_revision_id"];
    EXPECT_NE(revision, "rev-1");

    // The connector's tool refs make a revision; the attach with those refs stays on it.
    json const refs = json::array({{{"kind", "connector"}, {"connector_ref", "slack"}, {"capability", "send"}}});
    EXPECT_EQ(send("PATCH", managed, json{{"tool_refs", refs}, {"expected_active_revision_id", revision}}.dump(), token,
                   "application/json", "prepare-1")
                  .status,
              200);
    auto const prepared = body(send("GET", managed, "", token))["data"]["active_revision_id"];
    EXPECT_NE(prepared, revision);
    json const attach{{"tool_refs", refs},
                      {"credentials", json::array()},
                      {"agent_identity_id", approval["agent_identity_id"]},
                      {"secret_resolution_result_id", "result-attach"},
                      {"expected_active_revision_id", prepared}};
    EXPECT_EQ(send("PATCH", managed, attach.dump(), token, "application/json", "attach-1").status, 200);
    auto const attached = body(send("GET", managed, "", token))["data"];
    EXPECT_EQ(attached["active_revision_id"], prepared);
    EXPECT_EQ(attached["secret_resolution_result_id"], "result-attach");
}

}  // namespace

// ---- Memory publisher ----

TEST(VendorStandInMemoryModel, RemembersRecallsByWordAndForgetsPerProfile) {
    tavro::support::MemoryRoutes memory;
    auto const post = [&](std::string path, json body, std::string profile = "p1") {
        tavro::support::RecordedRequest request;
        request.method = "POST";
        request.path = std::string(tavro::support::MemoryRoutes::kPrefix) + path;
        request.body = body.dump();
        request.headers.push_back({"x-tavro-scoped-profile", std::move(profile)});
        auto const reply = memory.answer(request);
        return std::pair{reply.status, json::parse(reply.body, nullptr, false)};
    };
    auto const [stored, remembered] =
        post("remember", {{"content", "Ana drinks green tea"}, {"memory_type", "preference"}});
    ASSERT_EQ(stored, 200);
    std::string const id = remembered["data"]["memory_id"].get<std::string>();
    post("remember", {{"content", "Ana drinks green tea"}}, "p2");

    auto const [found, recalled] = post("recall", {{"query", "what tea?"}, {"limit", 5}});
    ASSERT_EQ(found, 200);
    ASSERT_EQ(recalled["data"]["memories"].size(), 1U);
    EXPECT_EQ(recalled["data"]["memories"][0]["memory_type"], "preference");
    EXPECT_TRUE(post("recall", {{"query", "coffee"}}).second["data"]["memories"].empty());

    auto const [boot_status, boot] = post("bootstrap", json::object());
    EXPECT_EQ(boot["data"]["total_memories"], 1);

    auto const [processed_status, processed] = post(
        "process_conversation", {{"transcript", "User: hi\n\nAssistant: Paris is the capital\n\nMetadata:\nModel: m"}});
    ASSERT_EQ(processed_status, 200);
    EXPECT_EQ(processed["data"]["episodic"][0]["content"], "Paris is the capital");
    EXPECT_EQ(processed["data"]["stored_memory_ids"].size(), 1U);

    EXPECT_EQ(post("forget", {{"memory_id", id}}, "p2").first, 404);
    EXPECT_EQ(post("forget", {{"memory_id", id}}).first, 200);
    EXPECT_EQ(post("remember", json::object()).first, 422);
    EXPECT_EQ(post("nothing", json::object()).first, 404);
    EXPECT_EQ(memory.calls().size(), 10U);
}

TEST_F(VendorStandInTest, MemoryPublisherWantsTheSessionAndHoldsADelayedBody) {
    auto const token = signed_in_token();
    EXPECT_EQ(send("POST", "/publishers/tavro-memory/recall", R"({"query":"x"})").status, 401);
    vendor->memory().delay_next(std::chrono::milliseconds(150));
    auto const started = std::chrono::steady_clock::now();
    auto const answer = send("POST", "/publishers/tavro-memory/recall", R"({"query":"x"})", token);
    EXPECT_EQ(answer.status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
    EXPECT_EQ(body(answer)["data"]["memories"], json::array());
    vendor->script("POST", "/publishers/tavro-memory/recall",
                   tavro::support::Reply::json(503, R"({"message":"down"})"));
    EXPECT_EQ(send("POST", "/publishers/tavro-memory/recall", R"({"query":"x"})", token).status, 503);
}
