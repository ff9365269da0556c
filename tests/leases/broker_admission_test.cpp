/*
 * Checks the decisions taken on a request from its own data: what its target names, whether peer,
 * Host and Origin are local, whether its bearer matches, and whether its method and declared
 * length are accepted. The tests feed tables of values straight into the functions, so no socket
 * is opened. A refusal is a value with a status, an error word and a rule that may be empty, and
 * refusal_body turns it into the JSON the agent sees.
 */
#include "leases/broker_admission.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

namespace {

namespace leases = tavro::leases;
using leases::BrokerRefusal;
using leases::BrokerTargetKind;
using leases::HeaderField;

// The id is 48 hexadecimal digits long. The table below derives its bad routes from that shape:
// one digit fewer, one more, or a letter outside the hexadecimal range.
std::string const kAdmissionRoute = "0123456789abcdef0123456789abcdef0123456789abcdef";

// What the agent sees for a request target: "ok" or the refusal body.
std::string admission_target_outcome(std::string const& target) {
    auto parsed = leases::parse_broker_target(target);
    // Status and body are joined into one text, so a single comparison covers both, for example
    // 404 {"error":"unknown_route"}.
    if (!parsed) return std::to_string(parsed.error().status) + " " + leases::refusal_body(parsed.error());
    return "ok";
}

struct AdmissionTargetCase {
    std::string target;
    std::string expected;
};

// The answers fall into two groups. A malformed route id, or a first segment after it that leads
// nowhere, gives 404 and no hint why; once the target is under api, a bad path gives 400 with the
// name of the broken rule. Hexadecimal digits of either case are accepted, and so are a doubled
// slash at the very front and one slash at the end.
TEST(BrokerTarget, PathAndRouteRulesAnswerTheirRefusals) {
    // The prefix stops inside the JSON string, so each row that uses it appends a rule name and
    // the closing quote and brace.
    std::string const rejected = R"(400 {"error":"publisher_path_rejected","rule":")";
    // Path rules look at decoded text: %2e%2e is a dot segment, %2f%2f a double slash and %5c a
    // backslash. The word publishers must be written literally, though, so %70ublishers is outside
    // even if it decodes to the same word. The slug is judged before the later segments, which is
    // why ".." in its place reports bad_slug and not dot_segment. %FF is no valid UTF-8, while
    // %C3%A9 is. The query is not examined: ?q=1/../x passes.
    std::vector<AdmissionTargetCase> const cases{
        {"/" + kAdmissionRoute + "/mcp", "ok"},
        {"/" + kAdmissionRoute + "/mcp/", "ok"},
        {"/" + kAdmissionRoute + "/mcp?x=1", "ok"},
        {"//" + kAdmissionRoute + "/mcp/", "ok"},
        {"/" + kAdmissionRoute + "/mcp/extra", R"(404 {"error":"unknown_route"})"},
        {"/" + kAdmissionRoute + "/other", R"(404 {"error":"unknown_route"})"},
        {"/" + kAdmissionRoute, R"(404 {"error":"unknown_route"})"},
        {"/" + kAdmissionRoute.substr(1) + "/mcp", R"(404 {"error":"unknown_route"})"},
        {"/" + kAdmissionRoute + "0/mcp", R"(404 {"error":"unknown_route"})"},
        {"/" + std::string(47, 'a') + "g/mcp", R"(404 {"error":"unknown_route"})"},
        {"/0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF/mcp", "ok"},
        {"/" + kAdmissionRoute + "/api", rejected + R"(outside_publishers"})"},
        {"/" + kAdmissionRoute + "/api/", rejected + R"(outside_publishers"})"},
        {"/" + kAdmissionRoute + "/api/publisher/a", rejected + R"(outside_publishers"})"},
        {"/" + kAdmissionRoute + "/api/publishers/", rejected + R"(bad_slug"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/b/", "ok"},
        {"/" + kAdmissionRoute + "/api/publishers/a/b?q=1/../x", "ok"},
        {"/" + kAdmissionRoute + "/api/publishers/a/b//c", rejected + R"(double_slash"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/../b", rejected + R"(dot_segment"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%2e%2e/b", rejected + R"(dot_segment"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%2E/b", rejected + R"(dot_segment"})"},
        {"/" + kAdmissionRoute + "/api/publishers/..", rejected + R"(bad_slug"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a%40evil/x", rejected + R"(bad_slug"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a@evil/x", rejected + R"(bad_slug"})"},
        {"/" + kAdmissionRoute + "/api/publishers/host:1/x", rejected + R"(bad_slug"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%FF", rejected + R"(bad_encoding"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%zz", rejected + R"(bad_encoding"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%4", rejected + R"(bad_encoding"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%", rejected + R"(bad_encoding"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%C3%A9", "ok"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%2f%2fb", rejected + R"(double_slash"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%5cb", rejected + R"(forbidden_character"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%23b", rejected + R"(forbidden_character"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/b\\c", rejected + R"(forbidden_character"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%0ab", rejected + R"(control_character"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/%7f", rejected + R"(control_character"})"},
        {"/" + kAdmissionRoute + "/api/publishers/a/b\tc", rejected + R"(control_character"})"},
        {"/" + kAdmissionRoute + "/api/%70ublishers/a", rejected + R"(outside_publishers"})"},
        {"/" + kAdmissionRoute + "/api/publishers%2fa/b", rejected + R"(outside_publishers"})"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(admission_target_outcome(c.target), c.expected) << c.target;
}

// The limit counts from "publishers/" on, without the route and "/api/". The head is 13 bytes, so
// 2035 letters fill it to exactly 2048, which still passes; one more byte makes 2049 and is
// refused.
TEST(BrokerTarget, PublisherRemainderIsLimitedTo2048Bytes) {
    std::string const head = "publishers/a/";
    std::string const fits = head + std::string(2048 - head.size(), 'x');
    EXPECT_EQ(admission_target_outcome("/" + kAdmissionRoute + "/api/" + fits), "ok");
    EXPECT_EQ(admission_target_outcome("/" + kAdmissionRoute + "/api/" + fits + "x"),
              R"(400 {"error":"publisher_path_rejected","rule":"too_long"})");
}

// Although the rules judge decoded text, the parsed target keeps the escapes as they came: a%20b
// is not turned into a blank, and %2F in the query stays escaped. Decoding here would change the
// address that is later requested. The query is kept without its question mark.
TEST(BrokerTarget, KeepsTheRawRemainderAndTheQuery) {
    auto parsed = leases::parse_broker_target("//" + kAdmissionRoute + "/api/publishers/a%20b/c?x=1&y=%2F");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->route_id, kAdmissionRoute);
    EXPECT_EQ(parsed->kind, BrokerTargetKind::PublisherApi);
    EXPECT_EQ(parsed->publisher_path, "publishers/a%20b/c");
    EXPECT_EQ(parsed->query, "x=1&y=%2F");

    auto mcp = leases::parse_broker_target("/" + kAdmissionRoute + "/mcp");
    ASSERT_TRUE(mcp.has_value());
    EXPECT_EQ(mcp->kind, BrokerTargetKind::Mcp);
    // An mcp target has no publisher path at all, which is told apart from an empty one.
    EXPECT_EQ(mcp->publisher_path, std::nullopt);
    EXPECT_EQ(mcp->query, "");
}

TEST(BrokerPeer, OnlyLoopbackAddressesAreLocal) {
    struct Case {
        std::optional<std::string> address;
        bool loopback;
    };
    std::vector<Case> const cases{
        {"127.0.0.1", true}, {"127.0.0.2", true},   {"127.255.255.254", true},   {"128.0.0.1", false},
        {"10.0.0.1", false}, {"::1", true},         {"::ffff:127.0.0.1", false}, {"::2", false},
        {"::", false},       {std::nullopt, false},
    };
    for (auto const& c : cases) {
        std::optional<boost::asio::ip::address> peer;
        if (c.address) peer = boost::asio::ip::make_address(*c.address);
        EXPECT_EQ(leases::is_loopback_peer(peer), c.loopback) << c.address.value_or("unknown");
    }
}

TEST(BrokerSource, HostAndOriginMustNameThisMachine) {
    struct Case {
        std::vector<HeaderField> headers;
        std::optional<std::string> refused;
    };
    std::vector<Case> const cases{
        {{}, std::nullopt},
        {{{"Host", "127.0.0.1:4100"}}, std::nullopt},
        {{{"host", "localhost:4100"}}, std::nullopt},
        {{{"HOST", "[::1]:4100"}}, std::nullopt},
        {{{"Host", "LOCALHOST:4100"}}, "host_mismatch"},
        {{{"Host", "127.0.0.1"}}, "host_mismatch"},
        {{{"Host", "127.0.0.1:4101"}}, "host_mismatch"},
        {{{"Host", "127.0.0.1:4100 "}}, "host_mismatch"},
        {{{"Host", "evil.example:4100"}, {"Host", "127.0.0.1:4100"}}, "host_mismatch"},
        {{{"Host", "127.0.0.1:4100"}, {"Host", "evil.example"}}, std::nullopt},
        {{{"Origin", "http://127.0.0.1:5173"}}, std::nullopt},
        {{{"Origin", "http://127.0.0.1"}}, std::nullopt},
        {{{"Origin", "http://localhost:5173"}}, "origin_rejected"},
        {{{"Origin", "https://127.0.0.1:5173"}}, "origin_rejected"},
        {{{"Origin", "null"}}, "origin_rejected"},
        {{{"Origin", ""}}, "origin_rejected"},
        {{{"Origin", "http://127.0.0.1.evil.example"}}, "origin_rejected"},
        {{{"Host", "nope"}, {"Origin", "null"}}, "host_mismatch"},
    };
    auto const peer = std::optional(boost::asio::ip::make_address("127.0.0.1"));
    for (auto const& c : cases) {
        auto refusal = leases::check_request_source(peer, c.headers, 4100);
        // Left empty when nothing is refused, so one comparison below covers both admitted and
        // refused rows.
        std::optional<std::string> got;
        if (refusal) {
            EXPECT_EQ(refusal->status, 403);
            got = std::string(refusal->error);
        }
        EXPECT_EQ(got, c.refused) << (c.headers.empty() ? "(none)" : c.headers[0].name + ": " + c.headers[0].value);
    }
    // No headers are given, so the peer address alone must cause this refusal.
    auto outside = leases::check_request_source(boost::asio::ip::make_address("192.168.1.2"), {}, 4100);
    ASSERT_TRUE(outside.has_value());
    EXPECT_EQ(*outside, (BrokerRefusal{.status = 403, .error = "not_loopback", .rule = {}}));
}

// The header name ignores case, but "Bearer" and its single blank must match exactly; with two
// blanks the second becomes part of the token. Only the first Authorization header is read, so a
// valid one behind "Basic abc" does not help. The row ending in "d" has the right length and
// differs in its last character alone, which shows that the whole text is compared.
TEST(BrokerCapability, OnlyTheExactBearerPrefixOfTheFirstHeaderCounts) {
    std::string const capability(48, 'c');
    struct Case {
        std::vector<HeaderField> headers;
        bool admitted;
    };
    std::vector<Case> const cases{
        {{{"Authorization", "Bearer " + capability}}, true},
        {{{"authorization", "Bearer " + capability}}, true},
        {{{"Authorization", "bearer " + capability}}, false},
        {{{"Authorization", "Bearer  " + capability}}, false},
        {{{"Authorization", "Bearer " + capability + "c"}}, false},
        {{{"Authorization", "Bearer " + capability.substr(1)}}, false},
        {{{"Authorization", "Bearer " + capability.substr(1) + "d"}}, false},
        {{{"Authorization", "Bearer "}}, false},
        {{{"Authorization", "Basic abc"}, {"Authorization", "Bearer " + capability}}, false},
        {{}, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(leases::capability_matches(leases::bearer_capability(c.headers), capability), c.admitted)
            << (c.headers.empty() ? "(none)" : c.headers[0].value);
    }
    // The prefix with nothing behind it yields an empty text; the table above shows that such a
    // token does not match the 48-character capability.
    EXPECT_EQ(leases::bearer_capability(std::vector<HeaderField>{{"Authorization", "Bearer "}}), "");
}

// Method names are matched with their case, so "get" is refused where "GET" is allowed. PUT and
// PATCH depend on the target: they pass for the publisher API and are refused for mcp.
TEST(BrokerMethod, EachTargetHasItsOwnMethods) {
    struct Case {
        BrokerTargetKind kind;
        std::string method;
        bool allowed;
    };
    std::vector<Case> const cases{
        {BrokerTargetKind::Mcp, "POST", true},
        {BrokerTargetKind::Mcp, "GET", true},
        {BrokerTargetKind::Mcp, "DELETE", true},
        {BrokerTargetKind::Mcp, "PUT", false},
        {BrokerTargetKind::Mcp, "HEAD", false},
        {BrokerTargetKind::Mcp, "PATCH", false},
        {BrokerTargetKind::PublisherApi, "PATCH", true},
        {BrokerTargetKind::PublisherApi, "PUT", true},
        {BrokerTargetKind::PublisherApi, "GET", true},
        {BrokerTargetKind::PublisherApi, "OPTIONS", false},
        {BrokerTargetKind::PublisherApi, "TRACE", false},
        {BrokerTargetKind::PublisherApi, "CONNECT", false},
        {BrokerTargetKind::PublisherApi, "get", false},
        {BrokerTargetKind::PublisherApi, "BREW", false},
    };
    for (auto const& c : cases) {
        auto refusal = leases::check_method(c.kind, c.method);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.method;
        if (refusal) {
            EXPECT_EQ(*refusal, (BrokerRefusal{.status = 405, .error = "method_not_allowed", .rule = {}}));
        }
    }
}

// The limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes pass and one more is refused with 413. A
// request that declares no length passes too, so this check bounds declared lengths only.
TEST(BrokerBody, ADeclaredLengthOverEightMebibytesIsRefused) {
    EXPECT_FALSE(leases::check_declared_body_length(std::nullopt).has_value());
    EXPECT_FALSE(leases::check_declared_body_length(8'388'608).has_value());
    auto refusal = leases::check_declared_body_length(8'388'609);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(leases::refusal_body(*refusal), R"({"error":"body_too_large"})");
    EXPECT_EQ(refusal->status, 413);
}

}  // namespace
