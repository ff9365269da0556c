#include "reports/delivery.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/service_urls.hpp"
#include "credentials/identity_audit.hpp"
#include "reports/reports_fixture.hpp"
#include "support/scoped_variable.hpp"

namespace {

namespace reports = tavro::reports;
using tavro::support::HeaderPairs;
using tavro::support::Reply;
using tavro::support::VendorStandIn;
using tavro::test::ReportsTest;

// One row of the delivery table. Posts counts requests that reached the vendor, the first one
// included, so three failures in a row give three posts but only two waits between them.
struct OutcomeCase {
    std::string_view label;
    std::vector<Reply> replies;  // answers of /support/report before the model's 201
    reports::PostOutcome outcome;
    std::size_t posts;
    std::vector<std::int64_t> waits;  // seconds, in order
    std::size_t refreshes = 0;
    // Makes a failing case print as its label instead of a dump of its bytes.
    friend void PrintTo(OutcomeCase const& c, std::ostream* out) { *out << c.label; }
};

class OutcomeTest : public ReportsTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, MapsTheAnswersToOneOutcome) {
    auto const& c = GetParam();
    // Answers are scripted before the client posts, and are played back in this order.
    for (auto const& reply : c.replies)
        vendor->script("POST", std::string(VendorStandIn::kSupportReportPath), reply);
    auto client = reports::make_delivery_client(app.handle());
    nlohmann::json const bundle = {{"signature", "s"}, {"log_slice", nlohmann::json::array()}};
    auto outcome = app.run(reports::post_with_client(*client, app.handle(), bundle));
    EXPECT_EQ(outcome, c.outcome) << reports::outcome_reason(outcome);
    auto const posts = reports_posted();
    EXPECT_EQ(posts.size(), c.posts);
    EXPECT_EQ(timers.waits(), c.waits);
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), c.refreshes);
    // A repeated post must carry the same body and content type as the first.
    for (auto const& post : posts) {
        EXPECT_EQ(post.body, bundle.dump());
        EXPECT_EQ(post.header("Content-Type"), "application/json");
    }
}

Reply status(int code, HeaderPairs headers = {}) { return Reply::json(code, "{}", std::move(headers)); }

// There are at most three attempts, with waits of 1 and 4 seconds between them. A 429 adds its own
// wait before the ordinary one: Retry-After 120 is capped, giving 60 then 1; a date or a missing
// header gives 5 then 1; zero adds nothing. On the last attempt that wait still happens, hence 1,
// 4, 7. A 401 is repeated once, straight after a token refresh, while 403, 404 and 408 end at the
// first answer. The labels become test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutcomeTest,
    testing::Values(
        OutcomeCase{"created_is_sent", {status(201)}, reports::Sent{}, 1, {}},
        OutcomeCase{"not_found_is_permanent", {status(404)}, reports::Permanent{"HTTP 404 Not Found"}, 1, {}},
        OutcomeCase{
            "timeout_status_is_permanent", {status(408)}, reports::Permanent{"HTTP 408 Request Timeout"}, 1, {}},
        OutcomeCase{"bad_gateway_three_times",
                    {status(502), status(502), status(502)},
                    reports::Retry{"HTTP 502 Bad Gateway"},
                    3,
                    {1, 4}},
        OutcomeCase{"retry_after_capped_at_sixty",
                    {status(429, {{"Retry-After", "120"}}), status(201)},
                    reports::Sent{},
                    2,
                    {60, 1}},
        OutcomeCase{"retry_after_date_waits_five",
                    {status(429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), status(201)},
                    reports::Sent{},
                    2,
                    {5, 1}},
        OutcomeCase{"retry_after_missing_waits_five", {status(429), status(201)}, reports::Sent{}, 2, {5, 1}},
        OutcomeCase{"retry_after_zero_waits_nothing",
                    {status(429, {{"Retry-After", "0"}}), status(201)},
                    reports::Sent{},
                    2,
                    {1}},
        OutcomeCase{"rate_limited_on_the_last_attempt_still_waits",
                    {status(503), status(503), status(429, {{"Retry-After", "7"}})},
                    reports::Retry{"rate limited (retry-after 7s)"},
                    3,
                    {1, 4, 7}},
        OutcomeCase{"unauthorized_then_refreshed", {status(401), status(200)}, reports::Sent{}, 2, {}, 1},
        OutcomeCase{
            "unauthorized_twice", {status(401), status(401)}, reports::Unauthorized{"HTTP 401 Unauthorized"}, 2, {}, 1},
        OutcomeCase{"forbidden_is_unauthorized", {status(403)}, reports::Unauthorized{"HTTP 403 Forbidden"}, 1, {}}),
    [](auto const& info) { return std::string(info.param.label); });

// Without a profile nothing is posted, yet each try counts as an attempt that may succeed later,
// so the usual waits of 1 and 4 seconds are used up before the outcome is Retry.
TEST_F(ReportsTest, WithoutAnActiveProfileEveryAttemptIsRetried) {
    set_active_profile(std::nullopt);
    auto client = reports::make_delivery_client(app.handle());
    auto outcome = app.run(reports::post_with_client(*client, app.handle(), nlohmann::json::object()));
    EXPECT_EQ(outcome, reports::PostOutcome(reports::Retry{"No active account profile"}));
    EXPECT_TRUE(reports_posted().empty());
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(timers.waits(), (std::vector<std::int64_t>{1, 4}));
}

// Accepts digits with an optional plus sign and nothing else: no spaces, unit, minus sign or date.
// 18446744073709551616 is 2^64, one more than 64 bits hold, and must give no value instead of
// wrapping round to 0.
TEST(RetryAfter, ReadsOnlyPlainSeconds) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint64_t> seconds;
    };
    std::vector<Case> const cases{{"120", 120},
                                  {"+7", 7},
                                  {"0", 0},
                                  {std::nullopt, std::nullopt},
                                  {"", std::nullopt},
                                  {" 5", std::nullopt},
                                  {"5s", std::nullopt},
                                  {"-1", std::nullopt},
                                  {"18446744073709551616", std::nullopt},
                                  {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}};
    for (auto const& c : cases) {
        tavro::http::Headers headers;
        // The odd spelling checks that the header's name is matched without regard to case. A case
        // without a value leaves the list empty.
        if (c.value) headers.push_back({"rEtRy-AfTeR", *c.value});
        EXPECT_EQ(reports::parse_retry_after(headers), c.seconds) << c.value.value_or("(none)");
    }
}

TEST(SupportReportUrl, TakesTheFirstSetVariable) {
    struct Case {
        std::optional<std::string> tavro, vite_tavro, vite;
        std::string url;  // "{builtin}" stands for the built-in base
    };
    // A variable that is set but blank still ends the search: the second case falls back to the
    // built-in base although a later variable has a value. Slashes at the end are dropped, however
    // many there are. Spaces are kept, so in the last case the slash is not at the end and stays.
    std::vector<Case> const cases{
        {std::nullopt, std::nullopt, std::nullopt, "{builtin}/support/report"},
        {"   ", std::nullopt, "http://127.0.0.1:9/v", "{builtin}/support/report"},
        {"http://127.0.0.1:9/base//", std::nullopt, std::nullopt, "http://127.0.0.1:9/base/support/report"},
        {std::nullopt, "http://127.0.0.1:8", "http://127.0.0.1:9", "http://127.0.0.1:8/support/report"},
        {std::nullopt, std::nullopt, " http://127.0.0.1:9/ ", " http://127.0.0.1:9/ /support/report"},
    };
    auto const builtin = tavro::vendor_api_origin();
    for (auto const& c : cases) {
        tavro::test::ScopedVariable a("TAVRO_API_BASE", c.tavro);
        tavro::test::ScopedVariable b("VITE_TAVRO_API_URL", c.vite_tavro);
        tavro::test::ScopedVariable d("VITE_API_BASE", c.vite);
        auto expected = c.url;
        // The marker "{builtin}" is 9 characters long, so the rest of the string is the path.
        if (expected.starts_with("{builtin}")) expected = builtin + expected.substr(9);
        EXPECT_EQ(reports::support_report_url(), expected);
    }
}

TEST_F(ReportsTest, AddsTheNewestFiftyAuditEntriesOnceWithProfileNumbers) {
    tavro::ManualClock clock;
    for (int i = 0; i < 70; ++i) {
        // Even events belong to one profile and odd ones to the other, so the expected number can
        // be told from the event's own.
        auto const profile = i % 2 == 0 ? "p-even-id" : "p-odd-id";
        ASSERT_TRUE(tavro::identity_audit::append(app.handle(), profile, "event" + std::to_string(i),
                                                  "by someone@example.com", clock));
    }
    nlohmann::json bundle = {{"log_slice", nlohmann::json::array()}};
    auto prepared = reports::include_identity_audit(app.handle(), bundle);
    auto const& slice = prepared.at("log_slice");
    ASSERT_EQ(slice.size(), 50u);
    // Of events 0 to 69 the newest fifty are 20 to 69, oldest first. The real profile id is
    // replaced by a number, and the address in the text is masked.
    EXPECT_EQ(slice.front().at("message"), "profile-1 event20: by [REDACTED_EMAIL]");
    EXPECT_EQ(slice[1].at("message"), "profile-2 event21: by [REDACTED_EMAIL]");
    EXPECT_EQ(slice.back().at("message"), "profile-2 event69: by [REDACTED_EMAIL]");
    EXPECT_EQ(slice.front().at("module"), "identity-audit");
    EXPECT_EQ(slice.front().at("level"), "INFO");
    // Searches the whole written bundle, so an id left in any other field would be found too.
    EXPECT_FALSE(prepared.dump().contains("p-even-id"));
    // A prepared bundle is not extended again.
    EXPECT_EQ(reports::include_identity_audit(app.handle(), prepared), prepared);
}

// Many small entries whose written sizes differ from their lengths (escapes, multi-byte text): the cut
// must count each one's written size and its comma exactly.
TEST_F(ReportsTest, CutsSmallEntriesExactlyAtTheLimit) {
    // For i = 3 the message is 207 bytes long: one digit, 200 spaces, three quotes, two bytes for
    // the accented letter and a line break. Written as JSON it takes 211, since each quote and the
    // line break become two bytes.
    auto const entry = [](int i) {
        return nlohmann::json{
            {"module", "console"},
            {"message", std::to_string(i) + std::string(200, ' ') + std::string(static_cast<std::size_t>(i % 5), '"') +
                            (i % 3 == 0 ? "\u00e9\n" : "\t")}};
    };
    nlohmann::json bundle = {{"log_slice", nlohmann::json::array()}, {"truncated", false}};
    for (int i = 0; i < 25'000; ++i)
        bundle["log_slice"].push_back(entry(i));
    auto prepared = reports::include_identity_audit(app.handle(), bundle);
    // "true" is one byte shorter than the "false" the cut measured with.
    auto const measured = prepared.dump().size() + 1;
    EXPECT_LE(measured, reports::kMaxReportBytes);
    auto const& slice = prepared.at("log_slice");
    // The message starts with the entry's number and stoi stops at the first space, so this
    // recovers which entry is now the oldest.
    auto const first = std::stoi(slice.front().at("message").get<std::string>());
    // Shows that something was cut at all, and makes first - 1 a real entry for the next check.
    ASSERT_GT(first, 0);
    // Putting back the newest entry that was cut, plus one byte for its comma, must exceed the
    // limit; otherwise too much was removed.
    EXPECT_GT(measured + entry(first - 1).dump().size() + 1, reports::kMaxReportBytes);
    EXPECT_EQ(slice.back(), entry(24'999));
}

TEST_F(ReportsTest, CutsTheOldestLogEntriesUntilTheBundleFits) {
    nlohmann::json bundle = {{"log_slice", nlohmann::json::array()}, {"truncated", false}};
    // The filler alone comes to 300 * 20,000 = 6,000,000 bytes, and each message starts with its
    // number so that the survivors can be recognised.
    for (int i = 0; i < 300; ++i)
        bundle["log_slice"].push_back(
            {{"module", "console"}, {"message", std::to_string(i) + std::string(20'000, 'x')}});
    auto prepared = reports::include_identity_audit(app.handle(), bundle);
    auto const text = prepared.dump();
    EXPECT_LE(text.size(), reports::kMaxReportBytes);
    // The flag went in as false: cutting entries must switch it on, so that the reader of the
    // report knows the log is incomplete.
    EXPECT_EQ(prepared.at("truncated"), true);
    auto const& slice = prepared.at("log_slice");
    // Removing one fewer would not fit: the cut stops as soon as it does.
    EXPECT_GT(text.size() + slice.front().dump().size() + 20'000, reports::kMaxReportBytes);
    EXPECT_TRUE(slice.back().at("message").get<std::string>().starts_with("299"));
}

}  // namespace
