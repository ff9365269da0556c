#include "profiles/profile_verification.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "credentials/identity_audit.hpp"
#include "support/profile_endpoints_stand_in.hpp"

namespace tavro::profiles {
namespace {

using support::ChunkFeed;
using support::ProfileEndpointsStandIn;
using support::ProfileVendorHarness;
using support::Reply;
using testing::HasSubstr;
using testing::StartsWith;

class ProfileVerificationTest : public testing::Test {
protected:
    Result<VerifiedProfileSession> verify(std::string token) {
        return h.run(verify_session(h.client(), h.origin(), std::move(token)));
    }
    ProfileVendorHarness h;
};

TEST_F(ProfileVerificationTest, AnswersTheAccountAndItsWorkspacesInTheVendorsOrder) {
    auto account = h.account().account();
    account.workspaces_json =
        R"([{"id":"org-b","name":"Team B","is_personal":false,"plan":"pro"},{"id":"org-a","name":"Mine","is_personal":true}])";
    h.account().set_account(account);

    auto session = verify("fresh-token");

    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(to_json(*session).dump(),
              R"({"userId":"user-1","email":"ada@example.com","name":"Ada","avatarUrl":null,"workspaces":[)"
              R"({"id":"org-b","name":"Team B","isPersonal":false},{"id":"org-a","name":"Mine","isPersonal":true}]})");
    for (std::string_view path : {"/auth/me", "/users/me/organizations"}) {
        auto const sent = h.account().requests("GET", path);
        ASSERT_EQ(sent.size(), 1u) << path;
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer fresh-token");
    }
}

TEST_F(ProfileVerificationTest, SendsATokenWithSurroundingSpacesAsGivenButRefusesABlankOne) {
    // Trailing white space of a header value does not survive HTTP, so the spaces lead.
    h.account().set_verification_token("  padded");
    auto padded = verify("  padded");
    EXPECT_TRUE(padded) << padded.error().message;

    auto blank = verify(" \t ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "Account verification omitted the access token");
    EXPECT_EQ(h.account().requests("GET", "/auth/me").size(), 1u);  // only the first call's
}

// The account reply's body is held back until the workspace request has arrived: a client that
// waited for one answer before asking the other would never send the second.
TEST_F(ProfileVerificationTest, HasBothRequestsInFlightAtOnce) {
    auto feed = std::make_shared<ChunkFeed>();
    h.account().script("GET", "/auth/me", Reply::stream(feed, 200, {{"Content-Type", "application/json"}}));
    auto pending = h.start(verify_session(h.client(), h.origin(), "fresh-token"));

    bool const both_arrived = h.vendor().server().wait_for_requests(2);
    feed->send(R"({"data":{"id":"user-1","email":"ada@example.com","name":"Ada"}})");
    feed->end();
    auto session = pending.get();

    EXPECT_TRUE(both_arrived);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->avatar_url, std::nullopt);
}

struct FailureCase {
    std::string_view label;
    std::optional<Reply> account;     // nullopt: the model's answer
    std::optional<Reply> workspaces;  // nullopt: the model's answer
    std::string_view expected;        // the whole message, or its start when it ends with "*"
};

class VerificationFailureTest : public ProfileVerificationTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(VerificationFailureTest, ReportsTheFirstFaultInAFixedOrder) {
    auto const& c = GetParam();
    // A request that met a closed connection it had reused is sent once more on a fresh one: the
    // close is scripted for that second try as well.
    auto const scripted = [&](std::string path, Reply const& reply) {
        h.account().script("GET", path, reply);
        if (reply.kind == Reply::Kind::Close) h.account().script("GET", path, reply);
    };
    if (c.account) scripted("/auth/me", *c.account);
    if (c.workspaces) scripted("/users/me/organizations", *c.workspaces);

    auto session = verify("fresh-token");

    ASSERT_FALSE(session);
    std::string_view expected = c.expected;
    if (expected.ends_with('*')) {
        EXPECT_THAT(session.error().message, StartsWith(std::string(expected.substr(0, expected.size() - 1))));
    } else {
        EXPECT_EQ(session.error().message, expected);
    }
    // Nothing is kept of a failed verification.
    EXPECT_TRUE(h.app().events().events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerificationFailureTest,
    testing::Values(FailureCase{"account_status_before_workspace_status", Reply::json(401, "{}"),
                                Reply::json(500, "{}"), "Account verification failed (HTTP 401 Unauthorized)"},
                    FailureCase{"workspace_status", std::nullopt, Reply::json(403, "{}"),
                                "Workspace membership verification failed (HTTP 403 Forbidden)"},
                    FailureCase{"account_not_answered", Reply::close(), Reply::json(500, "{}"),
                                "Account verification failed: error sending request for url (*"},
                    FailureCase{"workspaces_not_answered", Reply::json(401, "{}"), Reply::close(),
                                "Workspace membership verification failed: error sending request for url (*"},
                    FailureCase{"account_without_email", Reply::json(200, R"({"data":{"id":"u","name":"Ada"}})"),
                                std::nullopt, "Account verification response was invalid: missing field `email`*"},
                    FailureCase{"account_with_trailing_text",
                                Reply::json(200, R"({"data":{"id":"u","email":"e","name":"n"}} x)"), std::nullopt,
                                "Account verification response was invalid: trailing characters*"},
                    FailureCase{"workspace_without_is_personal", std::nullopt,
                                Reply::json(200, R"({"data":[{"id":"o","name":"Team"}]})"),
                                "Workspace membership response was invalid: missing field `is_personal`*"},
                    FailureCase{"no_workspaces", std::nullopt, Reply::json(200, R"({"data":[]})"),
                                "This account has no available workspaces"}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- vorn_error ----

struct VendorErrorCase {
    std::string_view label;
    int status;
    std::string body;
    std::string content_type;
    std::string expected;
};

class VendorErrorTest : public testing::TestWithParam<VendorErrorCase> {};

TEST_P(VendorErrorTest, NamesTheStatusAndTheStartOfTheBody) {
    auto const& c = GetParam();
    http::Response response;
    response.status = c.status;
    response.headers.push_back({"Content-Type", c.content_type});
    response.body = c.body;
    EXPECT_EQ(vorn_error("Profile update", response), c.expected);
}

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VendorErrorTest,
    testing::Values(VendorErrorCase{"trimmed_body", 422, "  {\"error\":\"bad\"}\n", "application/json",
                                    "Profile update failed (HTTP 422 Unprocessable Entity): {\"error\":\"bad\"}"},
                    VendorErrorCase{"cut_at_300_characters", 422, repeated("x", 1000), "text/plain",
                                    "Profile update failed (HTTP 422 Unprocessable Entity): " + repeated("x", 300)},
                    // Characters, not bytes: 300 two-byte letters survive whole.
                    VendorErrorCase{"cut_counts_characters", 400, repeated("é", 400), "text/plain; charset=utf-8",
                                    "Profile update failed (HTTP 400 Bad Request): " + repeated("é", 300)},
                    VendorErrorCase{"blank_body", 500, " \r\n\t ", "text/plain",
                                    "Profile update failed (HTTP 500 Internal Server Error)"},
                    VendorErrorCase{"empty_body", 502, "", "", "Profile update failed (HTTP 502 Bad Gateway)"},
                    VendorErrorCase{"latin1_charset", 400, "caf\xe9", "text/plain; charset=ISO-8859-1",
                                    "Profile update failed (HTTP 400 Bad Request): café"},
                    VendorErrorCase{"quoted_charset_after_another_parameter", 400, "caf\xe9",
                                    "text/plain; format=flowed; charset=\"Latin1\"",
                                    "Profile update failed (HTTP 400 Bad Request): café"},
                    VendorErrorCase{"undecodable_bytes_replaced", 400,
                                    "a\xff"
                                    "b",
                                    "text/plain",
                                    "Profile update failed (HTTP 400 Bad Request): a\xEF\xBF\xBD"
                                    "b"}),
    [](auto const& info) { return std::string(info.param.label); });

// ---- The remote update ----

struct BodyCase {
    std::string_view label;
    std::optional<std::string> display_name;
    bool clear_avatar;
    std::string_view expected;  // the body text, or the error
};

class UpdateBodyTest : public testing::TestWithParam<BodyCase> {};

TEST_P(UpdateBodyTest, HoldsOnlyTheAskedChangesInSortedOrder) {
    auto const& c = GetParam();
    auto body = remote_profile_update_body(c.display_name, c.clear_avatar);
    if (c.expected.starts_with('{')) {
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(body->dump(), c.expected);
    } else {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateBodyTest,
    testing::Values(BodyCase{"name_trimmed", "  Ada \n", false, R"({"name":"Ada"})"},
                    BodyCase{"clear_only", std::nullopt, true, R"({"avatar_url":null})"},
                    BodyCase{"both_avatar_first", "Ada", true, R"({"avatar_url":null,"name":"Ada"})"},
                    BodyCase{"blank_name_even_when_clearing", "   ", true, "Display name must not be blank"},
                    BodyCase{"nothing_asked", std::nullopt, false, "No profile changes were provided"}),
    [](auto const& info) { return std::string(info.param.label); });

class RemoteUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        first = h.app().create(test::account("user-1", "org-1"));
        second = h.app().create(test::account("user-1", "org-2"));
        other = h.app().create(test::account("user-9", "org-1"));
        h.vendor().set_session({.access_token = "access-0", .refresh_token = "refresh-0", .session_id = std::nullopt});
        h.sign_in(first.id, "access-0", "refresh-0");
    }
    Result<Profile> update(std::optional<std::string> name, bool clear_avatar) {
        return h.run(update_remote_profile(h.app().app(), h.app().pool(), h.client(), h.origin(), first.id,
                                           std::move(name), clear_avatar, h.clock()));
    }
    ProfileVendorHarness h;
    Profile first, second, other;
};

TEST_F(RemoteUpdateTest, GivesEveryProfileOfTheAccountTheVendorsAnswer) {
    // The vendor normalises the name; the local rows take its answer, not what was sent.
    h.account().script("PATCH", "/users/me",
                       Reply::json(200, R"({"data":{"user":{"id":"user-1","email":"ada@example.com","name":"Ada L.",)"
                                        R"("avatar_url":null}}})"));
    auto updated = update("  Ada  ", true);

    ASSERT_TRUE(updated) << updated.error().message;
    auto const sent = h.account().requests("PATCH", "/users/me");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"avatar_url":null,"name":"Ada"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-0");

    std::int64_t const now = h.clock().now_ms() / 1000;
    EXPECT_EQ(updated->display_name, "Ada L.");
    for (auto const& id : {first.id, second.id}) {
        auto const row = h.app().get(id);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->display_name, "Ada L.");
        EXPECT_EQ(row->avatar_url, std::nullopt);
        EXPECT_EQ(row->avatar_updated_at, now);
    }
    EXPECT_EQ(h.app().get(other.id), other);
    EXPECT_EQ(h.app().events().events_named(kProfilesChangedEvent).size(), 1u);
    auto const audit = identity_audit::read_recent(h.app().app(), first.id);
    ASSERT_TRUE(audit);
    ASSERT_FALSE(audit->empty());
    EXPECT_EQ(audit->back().event, "account_profile_updated");
    EXPECT_EQ(audit->back().detail, "Vorn user profile");
}

TEST_F(RemoteUpdateTest, RefusesAnInvalidRequestBeforeSendingAnything) {
    auto blank = update("  ", true);
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "Display name must not be blank");
    EXPECT_TRUE(h.account().requests("PATCH", "/users/me").empty());
}

struct UpdateFailureCase {
    std::string_view label;
    Reply reply;
    std::string expected;
};

class RemoteUpdateFailureTest : public RemoteUpdateTest, public testing::WithParamInterface<UpdateFailureCase> {};

TEST_P(RemoteUpdateFailureTest, LeavesTheLocalRowsAsTheyWere) {
    auto const& c = GetParam();
    h.account().script("PATCH", "/users/me", c.reply);

    auto updated = update("Grace", false);

    ASSERT_FALSE(updated);
    EXPECT_THAT(updated.error().message, StartsWith(c.expected));
    EXPECT_EQ(h.app().get(first.id), first);
    EXPECT_EQ(h.app().get(second.id), second);
    EXPECT_TRUE(h.app().events().events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteUpdateFailureTest,
    testing::Values(UpdateFailureCase{"long_error_body_cut", Reply::json(422, repeated("e", 1000)),
                                      "Profile update failed (HTTP 422 Unprocessable Entity): " + repeated("e", 300)},
                    UpdateFailureCase{"reply_without_user", Reply::json(200, R"({"data":{}})"),
                                      "Profile update response was invalid: missing field `user`"},
                    UpdateFailureCase{
                        "user_without_name",
                        Reply::json(200, R"({"data":{"user":{"id":"user-1","email":"ada@example.com"}}})"),
                        "Profile update response was invalid: missing field `name`"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RemoteUpdateTest, ReportsASecond401AsTheVendorsRefusal) {
    h.sign_in(first.id, "stale", "refresh-0");
    h.account().script("PATCH", "/users/me", Reply::json(401, R"({"error":"still no"})"));
    h.account().script("PATCH", "/users/me", Reply::json(401, ""));

    auto updated = update("Grace", false);

    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message, "Profile update failed (HTTP 401 Unauthorized)");
    auto const sent = h.account().requests("PATCH", "/users/me");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
}

}  // namespace
}  // namespace tavro::profiles
