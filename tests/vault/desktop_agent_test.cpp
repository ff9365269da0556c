// The hosted desktop agent: the signed ensure request, the grant reply reader, and the service's
// reply shapes, faults and conflicts as the unlock meets them on the stand-in.
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "passwords_fixture.hpp"
#include "support/log_capture.hpp"
#include "vault/desktop_agent.hpp"

namespace tavro::vault {
namespace {

using json = nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::PasswordsStandIn;
using testing_support::PasswordsTest;
using testing_support::Reply;

TEST(SignedAgentRequest, SignsTheFourMembersWithAFreshNonce) {
    auto const pair = IdentitySigningKeypair::generate().value();
    auto const first = test::must(signed_desktop_mcp_agent_request(pair.private_key));
    auto const second = test::must(signed_desktop_mcp_agent_request(pair.private_key));
    EXPECT_NE(first.nonce, second.nonce);
    EXPECT_TRUE(is_hyphenated_uuid(first.nonce));
    for (auto const* request : {&first, &second}) {
        std::string const payload = ensure_payload_value(request->issued_at, request->nonce).dump();
        EXPECT_THAT(payload, StartsWith(R"({"display_name":"Tavro Desktop","issued_at":)"));
        EXPECT_THAT(payload, testing::Not(HasSubstr("signature")));
        auto const blob = *base64_decode(request->signature);
        ASSERT_EQ(blob.size(), 66u);
        EXPECT_EQ(blob[0], 1);
        EXPECT_EQ(blob[1], 4);
        EXPECT_EQ(crypto_sign_verify_detached(blob.data() + 2, reinterpret_cast<unsigned char const*>(payload.data()),
                                              payload.size(), pair.public_key.bytes().data()),
                  0);
    }
}

TEST(SignedAgentRequest, RefusesAClockBeforeTheEpoch) {
    auto const pair = IdentitySigningKeypair::generate().value();
    auto const refused = signed_desktop_mcp_agent_request_at(pair.private_key, -5);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, StartsWith("system clock is before unix epoch: "));
}

struct GrantCase {
    std::string_view label;
    std::string_view body;
    std::string_view outcome;  // "granted", "already", or the error's start
};

class GrantOutcomeTest : public testing::TestWithParam<GrantCase> {};

TEST_P(GrantOutcomeTest, ReadsTheReplyOfA2xxGrant) {
    auto const& c = GetParam();
    auto const outcome = membership_grant_outcome_from_body(c.body);
    if (c.outcome == "granted" || c.outcome == "already") {
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(*outcome, c.outcome == "granted" ? GrantOutcome::Granted : GrantOutcome::AlreadyGranted);
        return;
    }
    ASSERT_FALSE(outcome);
    EXPECT_THAT(outcome.error().message, StartsWith(std::string(c.outcome)));
}

INSTANTIATE_TEST_SUITE_P(
    GrantReplies, GrantOutcomeTest,
    testing::Values(GrantCase{"inner_409_any_body", R"({"data":{"status":409,"body":"whatever"}})", "already"},
                    GrantCase{"inner_502_string", R"({"data":{"status":502,"body":"x"}})",
                              R"(Tavro Passwords request failed with upstream HTTP 502: "x")"},
                    GrantCase{"inner_201_with_data", R"({"status":201,"body":{"data":{}}})", "granted"},
                    GrantCase{"inner_201_without_data", R"({"status":201,"body":{"ok":true}})", "missing field `data`"},
                    GrantCase{"status_text_is_no_status", R"({"status":"409","body":{"data":null}})", "granted"},
                    GrantCase{"not_json", "<html>", "expected value"}),
    [](auto const& info) { return std::string(info.param.label); });

class AgentOnTheStandInTest : public PasswordsTest {
protected:
    void SetUp() override {
        PasswordsTest::SetUp();
        ASSERT_TRUE(setup());
        lock();
    }
};

TEST_F(AgentOnTheStandInTest, EveryReplyShapeUnlocks) {
    for (auto shape : {PasswordsStandIn::Shape::VendorPublisher, PasswordsStandIn::Shape::Publisher,
                       PasswordsStandIn::Shape::VendorPublisherString, PasswordsStandIn::Shape::PublisherString,
                       PasswordsStandIn::Shape::VendorService}) {
        passwords().set_shape(shape);
        auto const reply = unlock();
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ((*reply)["vaults"].size(), 1u);
        EXPECT_TRUE(reply->contains("mcpAgentIdentityId"));
        lock();
    }
}

TEST_F(AgentOnTheStandInTest, AFailedEnsureIsAWarningAndTheUnlockGoesOn) {
    for (auto const& reply : {Reply::json(200, ""), Reply::json(500, std::string(300, 'e')),
                              Reply::json(200, R"({"data":{"status":503,"body":"maintenance"}})")}) {
        vendor->script("POST", PasswordsStandIn::path_of("/identities/agents/hosted/ensure"), reply);
        test::LogCapture logs;
        auto const unlocked_reply = unlock();
        ASSERT_TRUE(unlocked_reply) << unlocked_reply.error().message;
        EXPECT_FALSE(unlocked_reply->contains("mcpAgentIdentityId"));
        EXPECT_EQ(logs.lines_containing("Failed to provision Tavro Passwords Desktop MCP agent: ").size(), 1u);
        lock();
    }
}

TEST_F(AgentOnTheStandInTest, AnAgentKeyOfTheWrongLengthIsRefused) {
    vendor->script("POST", PasswordsStandIn::path_of("/identities/agents/hosted/ensure"),
                   Reply::json(200, json{{"data",
                                          {{"data",
                                            {{"identity_id", uuid_v4().to_string()},
                                             {"kem_public_key", base64_encode(std::string(31, 'k'))},
                                             {"signing_public_key", base64_encode(std::string(32, 's'))}}}}}}
                                        .dump()));
    test::LogCapture logs;
    auto const reply = unlock();
    ASSERT_TRUE(reply);
    EXPECT_EQ(logs.lines_containing("X25519 public key must be 32 bytes").size(), 1u);
}

TEST_F(AgentOnTheStandInTest, AGrantAlreadyMadeCountsAsDoneInBothForms) {
    passwords().set_memberships(PasswordsStandIn::Memberships::Absent);
    for (auto conflict : {PasswordsStandIn::Conflict::Http, PasswordsStandIn::Conflict::Inner}) {
        passwords().set_membership_conflict(conflict);
        test::LogCapture logs;
        auto const reply = unlock();
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_TRUE(reply->contains("mcpAgentIdentityId"));
        EXPECT_TRUE(logs.lines_containing("Failed to grant").empty());
        lock();
    }
}

TEST_F(AgentOnTheStandInTest, AFailedGrantIsAWarningNamingAgentAndVault) {
    passwords().set_memberships(PasswordsStandIn::Memberships::Absent);
    auto const vault_id = passwords().vault_ids("alice").front();
    vendor->script("POST", PasswordsStandIn::path_of("/vaults/" + vault_id + "/memberships"),
                   Reply::json(502, "bad gateway"));
    test::LogCapture logs;
    auto const reply = unlock();
    ASSERT_TRUE(reply);
    EXPECT_EQ(logs.lines_containing("Failed to grant Tavro Passwords Desktop MCP agent " +
                                    passwords().agent_identity_id("alice") + " access to vault " + vault_id +
                                    ": Tavro Passwords request failed with HTTP 502 Bad Gateway: bad gateway")
                  .size(),
              1u);
}

}  // namespace
}  // namespace tavro::vault
