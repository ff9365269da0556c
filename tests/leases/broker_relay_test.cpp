/*
 * Checks what is sent upstream for an admitted request and what comes back: the URL built from a
 * target and two fixed bases, the headers let through in each direction, the chunk framing, and
 * the records and log lines about upstream faults. The functions are called directly with values
 * and no connection is made. The fault log gate alone carries state from call to call, so the
 * order and the times of its calls matter.
 */
#include "leases/broker_relay.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace {

namespace leases = tavro::leases;
using leases::BrokerTarget;
using leases::BrokerTargetKind;
using leases::FaultLogGate;
using leases::HeaderField;
using std::chrono::seconds;

// The route id serves the local side only: it appears in none of the upstream URLs expected below.
std::string const kRelayRoute(48, 'a');
constexpr char kRelayApi[] = "https://api.vendor.test";
constexpr char kRelayMcp[] = "https://mcp.vendor.test/mcp";

// An mcp target uses its base unchanged, while a publisher target appends its path after a slash.
// The question mark is added only for a query that is not empty, and escapes such as %20 and %2F
// are passed on as they are.
TEST(BrokerUpstream, UrlsComeFromTheFixedBasesOnlyAndMustBeHttps) {
    struct Case {
        BrokerTarget target;
        std::string url;
    };
    std::vector<Case> const cases{
        {{.route_id = kRelayRoute, .kind = BrokerTargetKind::Mcp, .publisher_path = std::nullopt, .query = ""},
         kRelayMcp},
        {{.route_id = kRelayRoute, .kind = BrokerTargetKind::Mcp, .publisher_path = std::nullopt, .query = "x=1"},
         std::string(kRelayMcp) + "?x=1"},
        {{.route_id = kRelayRoute,
          .kind = BrokerTargetKind::PublisherApi,
          .publisher_path = "publishers/a%20b/c",
          .query = ""},
         std::string(kRelayApi) + "/publishers/a%20b/c"},
        {{.route_id = kRelayRoute,
          .kind = BrokerTargetKind::PublisherApi,
          .publisher_path = "publishers/a/",
          .query = "q=%2F"},
         std::string(kRelayApi) + "/publishers/a/?q=%2F"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(leases::upstream_url(c.target, kRelayApi, kRelayMcp).value(), c.url);
    BrokerTarget const api{
        .route_id = kRelayRoute, .kind = BrokerTargetKind::PublisherApi, .publisher_path = "publishers/a", .query = ""};
    // The plain-http base stands in the slot this target uses and the other base is https, so the
    // refusal can come only from the base in question. The mcp check below does the same the other
    // way round.
    EXPECT_FALSE(leases::upstream_url(api, "http://api.vendor.test", kRelayMcp).has_value());
    EXPECT_FALSE(leases::upstream_url(api, "ftp://127.0.0.1:9", kRelayMcp).has_value());
    BrokerTarget const mcp{
        .route_id = kRelayRoute, .kind = BrokerTargetKind::Mcp, .publisher_path = std::nullopt, .query = ""};
    EXPECT_FALSE(leases::upstream_url(mcp, kRelayApi, "http://mcp.vendor.test/mcp").has_value());
    // This is a test build: its loopback stand-in is plain http.
    EXPECT_EQ(leases::upstream_url(api, "http://127.0.0.1:9", kRelayMcp).value(), "http://127.0.0.1:9/publishers/a");
    EXPECT_EQ(leases::upstream_url(mcp, kRelayApi, "http://127.0.0.1:9/mcp").value(), "http://127.0.0.1:9/mcp");
}

// The release build refuses every plain-http base; a test build takes plain http to loopback only.
TEST(BrokerUpstream, PlainHttpIsRefusedByTheReleaseRuleAndTakenForLoopbackInATestBuild) {
    struct Case {
        std::string_view base;
        bool release;
        bool test_build;
    };
    std::vector<Case> const cases{
        {"https://api.vendor.test", true, true},
        {"HTTPS://api.vendor.test", true, true},
        {"https://127.0.0.1:9/mcp", true, true},
        {"http://127.0.0.1:9", false, true},
        {"http://127.0.0.1:9/mcp", false, true},
        {"HTTP://localhost:9/mcp", false, true},
        {"http://[::1]:9/mcp", false, true},
        {"http://api.vendor.test", false, false},
        {"http://127.0.0.2:9", false, false},
        {"http://127.0.0.1.vendor.test:9", false, false},
        {"http://localhost.vendor.test/mcp", false, false},
        {"ws://127.0.0.1:9/mcp", false, false},
        {"file:///tmp/mcp", false, false},
        {"127.0.0.1:9", false, false},
        {"", false, false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(leases::upstream_base_allowed(c.base, leases::LoopbackHttp::Refused), c.release) << c.base;
        EXPECT_EQ(leases::upstream_base_allowed(c.base, leases::LoopbackHttp::Allowed), c.test_build) << c.base;
    }
    EXPECT_EQ(leases::kUpstreamLoopbackHttp, leases::LoopbackHttp::Allowed);
}

// Order and duplicates survive: both accept values arrive, in their original places. The agent's
// Authorization is dropped, because it holds the capability meant for the broker and not a
// credential for the upstream.
TEST(BrokerHeaders, OnlyListedRequestHeadersGoUpstreamLowerCased) {
    std::vector<HeaderField> const agent{
        {"Authorization", "Bearer capability"},
        {"Host", "127.0.0.1:4100"},
        {"Cookie", "a=b"},
        {"X-Payment", "pay"},
        {"Mcp-Session-Id", "m-1"},
        {"Accept", "text/event-stream"},
        {"Content-Length", "3"},
        {"Last-Event-ID", "7"},
        {"X-Tavro-OAuth-Connection-Id", "c"},
        {"Origin", "http://127.0.0.1"},
        {"accept", "second"},
    };
    auto kept = leases::forwarded_request_headers(agent);
    ASSERT_TRUE(kept.has_value());
    std::vector<std::string> lines;
    for (auto const& header : *kept)
        lines.push_back(header.name + ": " + header.value);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"x-payment: pay", "mcp-session-id: m-1", "accept: text/event-stream",
                                        "last-event-id: 7", "x-tavro-oauth-connection-id: c", "accept: second"}));

    // The explicit length 3 is needed, as a string built from the bare literal would end at the
    // zero byte and hold just "a". A line break or zero byte in a listed header refuses the whole
    // set, since a line break could start a further header.
    for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(leases::forwarded_request_headers(std::vector<HeaderField>{{"content-type", bad}}).has_value());
        // An unlisted header is dropped before its value matters.
        EXPECT_TRUE(leases::forwarded_request_headers(std::vector<HeaderField>{{"x-other", bad}}).has_value());
    }
}

// Unlike on the request side, a bad value costs only its own header: Cache-Control with a line
// break vanishes and the rest still passes. Content-Length and Transfer-Encoding are not relayed,
// as the relay frames the body anew.
TEST(BrokerHeaders, OnlyListedAnswerHeadersReachTheAgent) {
    std::vector<HeaderField> const upstream{
        {"Content-Type", "text/event-stream"},
        {"Set-Cookie", "s=1"},
        {"Location", "https://evil"},
        {"X-Request-Id", "r-1"},
        {"Content-Length", "10"},
        {"Cache-Control", "no-cache\r\nX-Evil: 1"},
        {"x-tavro-reauth-required", "1"},
        {"Payment-Required", "p"},
        {"Transfer-Encoding", "chunked"},
    };
    std::vector<std::string> lines;
    for (auto const& header : leases::relayed_response_headers(upstream))
        lines.push_back(header.name + ": " + header.value);
    EXPECT_EQ(lines, (std::vector<std::string>{"content-type: text/event-stream", "x-request-id: r-1",
                                               "x-tavro-reauth-required: 1", "payment-required: p"}));
}

// The size counts the data without the line breaks around it: 8192 bytes give 2000 and 26 bytes
// give 1a, the case that shows the letter's case.
TEST(BrokerRelay, ChunksAreFramedInLowerCaseHex) {
    EXPECT_EQ(leases::chunk_frame("hello"), "5\r\nhello\r\n");
    EXPECT_EQ(leases::chunk_frame(std::string(8192, 'x')), "2000\r\n" + std::string(8192, 'x') + "\r\n");
    EXPECT_EQ(leases::chunk_frame(std::string(26, 'x')).substr(0, 4), "1a\r\n");
}

// The first comparison is on the written text because it alone shows key order. The changed copy
// then covers the other route and bearer words.
TEST(BrokerFaults, TheRecordKeepsItsSixKeysInOrder) {
    leases::UpstreamFault const fault{.route = BrokerTargetKind::PublisherApi,
                                      .method = "POST",
                                      .status = 503,
                                      .bearer = leases::FaultBearer::ApiKey,
                                      .body_head = "busy",
                                      .at_ms = 1'700'000'000'123};
    EXPECT_EQ(
        tavro::write_json(leases::upstream_fault_json(fault)),
        R"({"route":"publisher_api","method":"POST","status":503,"bearer":"api_key","bodyHead":"busy","atMs":1700000000123})");
    auto oauth = fault;
    oauth.route = BrokerTargetKind::Mcp;
    oauth.bearer = leases::FaultBearer::OAuth;
    EXPECT_EQ(leases::upstream_fault_json(oauth)["bearer"], "oauth");
    EXPECT_EQ(leases::upstream_fault_json(oauth)["route"], "mcp");
    // The last argument is appended directly after the body head, so it has to bring its own
    // leading blank, as the text from FaultLogGate::admit does.
    EXPECT_EQ(
        leases::upstream_fault_line(fault, "s-1", " (+2 more in the last minute)"),
        "[credential-broker] publisher_api POST answered 503 to the api_key bearer for session s-1: busy (+2 more in "
        "the last minute)");
}

// The gate answers with an empty optional when a line is to be held back, and otherwise with the
// tail for that line: empty, or the number held back since the last one.
TEST(BrokerFaults, OneLinePerRouteAndStatusPerMinute) {
    FaultLogGate gate;
    // Times are passed in, so the test moves through two minutes without waiting; any fixed start
    // would do.
    FaultLogGate::TimePoint const start{};
    std::vector<std::optional<std::string>> logged;
    for (int i = 0; i < 10; ++i)
        logged.push_back(gate.admit(BrokerTargetKind::Mcp, 500, start + seconds(i)));
    EXPECT_EQ(logged[0], "");
    for (int i = 1; i < 10; ++i)
        EXPECT_EQ(logged[i], std::nullopt) << i;

    // Another status or route has its own window.
    EXPECT_EQ(gate.admit(BrokerTargetKind::Mcp, 502, start + seconds(5)), "");
    EXPECT_EQ(gate.admit(BrokerTargetKind::PublisherApi, 500, start + seconds(5)), "");

    EXPECT_EQ(gate.admit(BrokerTargetKind::Mcp, 500, start + seconds(59)), std::nullopt);
    // The window runs from the last admitted line, and 60 seconds after it is already outside.
    // Nine calls at seconds 1 to 9 and one at 59 were held back, hence 10; the calls for other
    // keys are not counted.
    EXPECT_EQ(gate.admit(BrokerTargetKind::Mcp, 500, start + seconds(60)), " (+10 more in the last minute)");
    // The line at 60 opened a new window and reset the count. At 121 that window is over and
    // nothing was held back in it, so the tail is empty again.
    EXPECT_EQ(gate.admit(BrokerTargetKind::Mcp, 500, start + seconds(121)), "");
}

}  // namespace
