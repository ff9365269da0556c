/*
 * Pins the rules behind leases with fixed inputs and exact results, without a server, an app or a
 * ledger. A session id and the vendor's reply are checked before use, the request body is compared
 * as text, and an expiry decides when a lease is renewed. Clock readings and random bits are
 * passed in as arguments, which makes the limits exact. The calls that draw their own randomness
 * are checked by range, form and uniqueness instead.
 */
#include "leases/lease_rules.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace leases = tavro::leases;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using tavro::Secret;
using tavro::UnixTime;

TEST(LeaseSessionId, IsTrimmedAndLimitedTo256Bytes) {
    EXPECT_EQ(leases::validate_session_id("  s-1\t\n").value(), "s-1");
    // The limit applies after trimming: this input is 258 bytes long and still passes.
    EXPECT_EQ(leases::validate_session_id(" " + std::string(256, 'x') + " ").value(), std::string(256, 'x'));
    EXPECT_EQ(leases::validate_session_id(std::string(257, 'x')).error().message,
              "Credential lease session id is too long.");
    // 128 two-byte letters are 256 bytes; one more is too long though it is only 129 characters.
    std::string wide;
    for (int i = 0; i < 128; ++i)
        wide += "\xC3\xA9";
    EXPECT_TRUE(leases::validate_session_id(wide).has_value());
    EXPECT_FALSE(leases::validate_session_id(wide + "\xC3\xA9").has_value());
    // The last blank is a multi-byte Unicode space, so trimming is not limited to ASCII.
    for (std::string blank : {"", "   ", "\xE2\x80\x83"})
        EXPECT_EQ(leases::validate_session_id(blank).error().message, "A credential lease requires a session id.");
}

// Runs the two steps in the order they depend on each other, decoding and then validating. The
// "decode: " prefix shows which step refused a reply, and no value means that it was accepted.
std::optional<std::string> rules_created_key_error(std::string const& body) {
    auto created = leases::read_api_key_created(body);
    if (!created) return "decode: " + created.error().message;
    auto valid = leases::validate_created_key(*created);
    if (!valid) return valid.error().message;
    return std::nullopt;
}

TEST(LeaseCreatedKey, RepliesAreCheckedInOrder) {
    struct Case {
        std::string data;
        std::optional<std::string> error;
    };
    // The third and fourth rows also carry a bad expiry, so their messages prove the order: key
    // material, then revocation id, then expiry. A missing, null or blank expiry gives one message
    // and an unreadable one another. Unknown fields such as "x" are ignored.
    std::vector<Case> const cases{
        {R"({"id":"r","key_id":"k","api_key":"sk","expires_at":"2026-12-17T10:00:00Z"})", std::nullopt},
        {R"({"id":"r","key_id":"k","api_key":"sk","expires_at":"2026-12-17T10:00:00.5+02:00","x":1})", std::nullopt},
        {R"({"id":"r","key_id":"k","api_key":"  ","expires_at":"bad"})",
         "Credential lease creation response omitted key material."},
        {R"({"id":" ","key_id":"k","api_key":"sk","expires_at":"bad"})",
         "Credential lease creation response omitted its revocation id."},
        {R"({"id":"r","key_id":"k","api_key":"sk"})", "Credential lease creation response omitted expiry."},
        {R"({"id":"r","key_id":"k","api_key":"sk","expires_at":null})",
         "Credential lease creation response omitted expiry."},
        {R"({"id":"r","key_id":"k","api_key":"sk","expires_at":" "})",
         "Credential lease creation response omitted expiry."},
        {R"({"id":"r","key_id":"k","api_key":"sk","expires_at":"tomorrow"})",
         "Credential lease creation response had invalid expiry: input contains invalid characters"},
        {R"({"id":"r","api_key":"sk"})", "decode: missing field `key_id` at line 1 column 33"},
        {R"({"id":1,"key_id":"k","api_key":"sk"})",
         "decode: invalid type: integer `1`, expected a string at line 1 column 15"},
    };
    // The wrapper puts 8 characters before the row's data, and the reported columns include them.
    // The row without key_id is 25 characters long, so its error is at column 33, the closing
    // brace of the inner object.
    for (auto const& c : cases)
        EXPECT_EQ(rules_created_key_error(R"({"data":)" + c.data + "}"), c.error) << c.data;
    EXPECT_EQ(rules_created_key_error(R"({"id":"r"})"), "decode: missing field `data` at line 1 column 10");
}

TEST(LeaseCreatedKey, TheRequestBodyHasSortedKeysOneDayAndTheLeaseScopes) {
    EXPECT_EQ(leases::api_key_request_body("0f8e3c1a-1111-4222-8333-444455556666", "abc"),
              R"({"expires_in_days":1,"name":"desktop-lease:0f8e3c1a:abc","scopes":["publisher:*",)"
              R"("managed-deployment:read","managed-deployment:create","managed-deployment:preview",)"
              R"("managed-deployment:start","managed-deployment:update","managed-deployment:stop",)"
              R"("managed-deployment:delete","organization:read","publisher-definition:read",)"
              R"("publisher-definition:create","publisher-definition:update","publisher-pricing:update",)"
              R"("oauth-provider:read","oauth-provider:create","oauth-provider:update","oauth-connection:read"]})");
    // An id shorter than eight characters goes into the name whole.
    EXPECT_THAT(leases::api_key_request_body("p1", "s"), testing::HasSubstr(R"("name":"desktop-lease:p1:s")"));
}

TEST(LeaseRenewal, IsDueAtOrBeforeSixHoursAheadAndWhenTheExpiryDoesNotRead) {
    // 2026-12-17T10:00:00Z
    std::int64_t const expiry = 1'797'501'600;
    auto const text = std::string("2026-12-17T10:00:00Z");
    struct Case {
        UnixTime now;
        bool due;
    };
    // Six hours are 21,600 seconds and the limit itself counts as due. One second earlier is not
    // due, even with 999,999,999 nanoseconds added, which is one nanosecond short of the limit.
    std::vector<Case> const cases{
        {{.seconds = expiry - 21'600, .nanoseconds = 0}, true},
        {{.seconds = expiry - 21'601, .nanoseconds = 0}, false},
        {{.seconds = expiry - 21'601, .nanoseconds = 999'999'999}, false},
        {{.seconds = expiry - 21'599, .nanoseconds = 0}, true},
        {{.seconds = expiry, .nanoseconds = 0}, true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(leases::lease_needs_renewal(text, c.now), c.due) << c.now.seconds;
    // Nanoseconds of the expiry count too.
    EXPECT_FALSE(
        leases::lease_needs_renewal("2026-12-17T10:00:00.000000001Z", {.seconds = expiry - 21'600, .nanoseconds = 0}));
    EXPECT_TRUE(
        leases::lease_needs_renewal("2026-12-17T10:00:00.000000001Z", {.seconds = expiry - 21'600, .nanoseconds = 1}));
    // The offset is applied: 16:00 at +06:00 is the same instant as 10:00Z, so the limit does not
    // move.
    EXPECT_TRUE(
        leases::lease_needs_renewal("2026-12-17T16:00:00+06:00", {.seconds = expiry - 21'600, .nanoseconds = 0}));
    // An expiry that cannot be read counts as due even at time zero, so a lease with an unknown
    // end is replaced rather than kept.
    EXPECT_TRUE(leases::lease_needs_renewal("", {.seconds = 0, .nanoseconds = 0}));
    EXPECT_TRUE(leases::lease_needs_renewal("never", {.seconds = 0, .nanoseconds = 0}));
}

TEST(LeaseMaintenance, TheIntervalStaysWithinTwentyPercentOfFifteenMinutes) {
    // The argument is scaled over the range: 0 gives 80% of 900 seconds, half of the 64-bit range
    // gives 900, and the largest value stays just under 120%.
    EXPECT_EQ(leases::jittered_renewal_interval(0), seconds(720));
    EXPECT_EQ(leases::jittered_renewal_interval(std::uint64_t{1} << 63), seconds(900));
    auto const top = leases::jittered_renewal_interval(std::numeric_limits<std::uint64_t>::max());
    EXPECT_LT(top, seconds(1080));
    EXPECT_GT(top, seconds(1080) - nanoseconds(1000));
    // The low 11 bits are dropped.
    EXPECT_EQ(leases::jittered_renewal_interval(0x7ff), seconds(720));
    // Without an argument the call draws its own bits, so only the range can be checked: 720 is
    // included, 1080 is not.
    for (int i = 0; i < 1000; ++i) {
        auto const interval = leases::jittered_renewal_interval();
        ASSERT_GE(interval, seconds(720));
        ASSERT_LT(interval, seconds(1080));
    }
}

// Two hex characters stand for one byte, so a token carries 24 bytes.
TEST(BrokerTokens, AreFortyEightLowerHexCharactersAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto token = leases::random_token();
        ASSERT_EQ(token.size(), 48u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        seen.insert(token);
    }
    // A repeated token would make the set smaller than the number drawn.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(BrokerFaultBody, HeadIsCutFoldedAndRedacted) {
    struct Case {
        std::string bytes;
        std::string head;
    };
    // These lengths lie on either side of the threshold: 23 characters in a row are kept and 24
    // are redacted.
    std::string const run23(23, 'a');
    std::string const run24(24, 'a');
    // Letters, digits, "_" and "-" count towards a run, so 12 + 2 + 10 characters make 24 and are
    // redacted, while "+", "/" and "." end one. The cut to 256 bytes comes before folding: after
    // 250 spaces only "abcdef" is left of the 16 letters. Unicode spaces fold like ASCII ones, and
    // an invalid byte becomes the replacement character.
    std::vector<Case> const cases{
        {"", ""},
        {"  plain\n\n error\t text  ", "plain error text"},
        {"token " + run23 + " kept", "token " + run23 + " kept"},
        {"token " + run24 + " gone", "token [REDACTED] gone"},
        {"k=" + std::string(12, 'A') + "_-" + std::string(10, '9') + "!", "k=[REDACTED]!"},
        {"sk-" + std::string(21, 'x') + ".next", "[REDACTED].next"},
        {"b64 " + std::string(20, 'Q') + "+/" + std::string(20, 'Q') + "==",
         "b64 " + std::string(20, 'Q') + "+/" + std::string(20, 'Q') + "=="},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {std::string(300, 'x'), "[REDACTED]"},
        {std::string(250, ' ') + "abcdefgh" + "ijklmnop", "abcdef"},
        {"\xC2\xA0nbsp\xE2\x80\x83"
         "em",
         "nbsp em"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(leases::scrub_body_head(c.bytes), c.head) << c.bytes;
}

}  // namespace
