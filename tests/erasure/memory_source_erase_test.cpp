// The cloud memory-source queue: the reply readers, the backoff, the due query, and erases
// against the vendor stand-in.
#include "erasure/memory_source_erase.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_client.hpp"
#include "core/service_urls.hpp"
#include "erasure/erasure_test_support.hpp"

namespace tavro::erasure::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MemorySourceEraseBody, EveryWrapperAndTheUpstreamStatus) {
    struct Case {
        std::string body;
        // An empty optional marks a body that must be rejected; only then is the error text
        // compared.
        std::optional<MemorySourceEraseCounts> counts;
        std::string error;  // a part of the message otherwise
    };
    std::string const long_body(1000, 'x');
    // The accepted rows fix what may be nested: a data wrapper, a status with its body, a body
    // that is itself JSON text and is parsed again, and a data wrapper inside that text. Status
    // 399 still counts as success while 404 does not. A bare array is read by position, so it
    // needs exactly two numbers, whereas an unknown key in an object is ignored.
    Case const cases[] = {
        {R"({"sources_deleted":1,"memories_deleted":4})", MemorySourceEraseCounts{1, 4}, ""},
        {R"({"data":{"sources_deleted":2,"memories_deleted":3}})", MemorySourceEraseCounts{2, 3}, ""},
        {R"({"data":{"status":200,"body":{"sources_deleted":1,"memories_deleted":2}}})", MemorySourceEraseCounts{1, 2},
         ""},
        {R"({"status":200,"body":"{\"sources_deleted\":5,\"memories_deleted\":6}"})", MemorySourceEraseCounts{5, 6},
         ""},
        {R"({"data":{"status":200,"body":"{\"data\":{\"sources_deleted\":7,\"memories_deleted\":8}}"}})",
         MemorySourceEraseCounts{7, 8}, ""},
        {"[1,2]", MemorySourceEraseCounts{1, 2}, ""},
        {R"({"sources_deleted":1,"memories_deleted":2,"extra":true})", MemorySourceEraseCounts{1, 2}, ""},
        {R"({"status":399,"body":{"sources_deleted":1,"memories_deleted":1}})", MemorySourceEraseCounts{1, 1}, ""},
        {"[1,2,3]", std::nullopt, "invalid memory source erase response: invalid length 3"},
        {R"({"sources_deleted":1})", std::nullopt, "missing field `memories_deleted`"},
        {R"({"sources_deleted":1.5,"memories_deleted":1})", std::nullopt, "invalid memory source erase response"},
        {R"({"sources_deleted":1,"sources_deleted":2,"memories_deleted":1})", std::nullopt,
         "duplicate field `sources_deleted`"},
        {"", std::nullopt, "invalid memory source erase response"},
        {"42", std::nullopt, "expected struct MemorySourceEraseCounts"},
        {R"("text")", std::nullopt, "invalid memory source erase response"},
        {R"({"status":404,"body":{"error":"gone"}})", std::nullopt,
         R"(memory source erase failed (upstream 404): {"error":"gone"})"},
        {R"({"data":{"status":500,"body":")" + long_body + R"("}})", std::nullopt,
         "memory source erase failed (upstream 500): \"" + std::string(239, 'x')},
    };
    for (auto const& c : cases) {
        auto const read = parse_memory_source_erase_body(c.body);
        // The ASSERT in each branch guards the access after it: reading the value of a failed
        // result, or the error of a good one, would not be valid. The body is printed because the
        // rows have no labels.
        if (c.counts) {
            ASSERT_TRUE(read) << c.body << ": " << read.error().message;
            EXPECT_EQ(*read, *c.counts) << c.body;
        } else {
            ASSERT_FALSE(read) << c.body;
            EXPECT_THAT(read.error().message, HasSubstr(c.error)) << c.body;
        }
    }
    // The upstream body is cut at 240 characters, quote included.
    auto const cut = parse_memory_source_erase_body(R"({"status":500,"body":")" + long_body + R"("})");
    ASSERT_FALSE(cut);
    // Here the exact length is pinned, which the substring match in the table cannot do. The text
    // body is quoted again as JSON, so the 240 characters are one opening quote and 239 x's, after
    // a prefix of 43, giving 283 in all.
    EXPECT_EQ(cut.error().message.size(), std::string("memory source erase failed (upstream 500): ").size() + 240);
}

TEST(MemorySourceEraseBackoff, DoublesFromFiveMinutesToTheSixHourCap) {
    // The delay is 300,000 ms doubled once for each attempt after the first: attempt 7 gives
    // 300,000 * 64 = 19,200,000. Attempt 8 would give 38,400,000 and is held at 21,600,000, as is
    // any later one tried here. Zero attempts takes the same delay as one.
    std::pair<std::int64_t, std::int64_t> const table[] = {
        {1, 300'000},   {2, 600'000},    {3, 1'200'000},  {4, 2'400'000},   {5, 4'800'000},
        {6, 9'600'000}, {7, 19'200'000}, {8, 21'600'000}, {40, 21'600'000}, {0, 300'000},
    };
    for (auto const& [attempts, delay] : table)
        EXPECT_EQ(memory_erase_backoff_ms(attempts), delay) << attempts;
}

class MemoryQueue : public ErasureTest {};

TEST_F(MemoryQueue, RequeueKeepsTheScheduleNullOwnersAreNeverDueAndFailuresBackOff) {
    // Use EXPECT and TRY inside this lambda, not ASSERT: a fatal check does a bare return, which
    // does not compile in a function that returns a Result.
    app->db([&](database::Db& db) -> Result<void> {
        TRY(queue_memory_sources(db, ana.id, {"abc"}, 1'000));
        // The row was queued at 1,000 yet is due at time 0, so the query goes by the next attempt
        // time and not by when the row was queued.
        auto due = TRY(due_pending_memory_erases_in_db(db, 0));
        EXPECT_EQ(due,
                  (std::vector<std::pair<std::string, std::string>>{{ana.id, "tavro://desktop/conversations/abc"}}));
        TRY(record_failed_memory_erase_in_db(db, "tavro://desktop/conversations/abc", 10'000));
        // Queueing the same URI for another profile changes the owner of the existing row and
        // nothing else. It keeps the first queue time of 1,000, its one attempt, and the next
        // attempt at 10,000 + 300,000 = 310,000, so queueing again cannot cut a backoff short.
        TRY(queue_memory_sources(db, bo.id, {"abc"}, 50'000));
        auto const row = TRY(db.query_one<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>>(
            "SELECT profile_id, enqueued_at, attempts, next_attempt_at FROM pending_memory_source_erase WHERE "
            "source_uri = 'tavro://desktop/conversations/abc'"));
        EXPECT_EQ(row, std::make_tuple(bo.id, std::int64_t{1'000}, std::int64_t{1}, std::int64_t{310'000}));
        // These seven failures bring the count to 8, the first attempt held at the cap. Each delay
        // is added to the time passed in, not to the previous schedule, so the result is
        // 21,610,000.
        for (int n = 2; n <= 8; ++n)
            TRY(record_failed_memory_erase_in_db(db, "tavro://desktop/conversations/abc", 10'000));
        EXPECT_EQ(TRY(db.query_one<std::int64_t>("SELECT next_attempt_at FROM pending_memory_source_erase WHERE "
                                                 "source_uri = 'tavro://desktop/conversations/abc'")),
                  10'000 + 21'600'000);
        // A deleted row is not made again; an ownerless one is never due.
        TRY(record_failed_memory_erase_in_db(db, "tavro://desktop/conversations/gone", 10'000));
        // Written with plain SQL because the row needs a NULL owner.
        TRY(
            db.execute("INSERT INTO pending_memory_source_erase (source_uri, profile_id, enqueued_at) VALUES "
                       "('tavro://desktop/conversations/orphan', NULL, 1)"));
        // With the largest possible time no schedule can hold a row back, so a missing orphan can
        // only be due to its NULL owner.
        auto later = TRY(due_pending_memory_erases_in_db(db, INT64_MAX));
        for (auto const& [profile, uri] : later)
            EXPECT_NE(uri, "tavro://desktop/conversations/orphan");
        EXPECT_EQ(TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM pending_memory_source_erase WHERE source_uri = "
                                                 "'tavro://desktop/conversations/gone'")),
                  0);
        return {};
    });
}

TEST_F(MemoryQueue, EachWrapperOfTheServiceIsReadAndAnErasedRowLeavesTheQueue) {
    using Wrapper = support::VendorStandIn::MemoryWrapper;
    auto client = must(http::HttpClient::create(app->app().runtime().executor()));
    int n = 0;
    // Each wrapper gets a URI of its own, c1 to c6, so no round can pass on a source that an
    // earlier one erased.
    for (auto const wrapper : {Wrapper::Bare, Wrapper::Envelope, Wrapper::Publisher, Wrapper::PublisherString,
                               Wrapper::DoubleEnvelope, Wrapper::Array}) {
        vendor->set_memory_wrapper(wrapper);
        auto const uri = memory_source_uri("c" + std::to_string(++n));
        vendor->add_memory_source("tok", uri, 3);
        auto counts = app->run(erase_memory_source(app->app(), *client, ana.id, uri, vendor->origin()));
        ASSERT_TRUE(counts) << n << ": " << counts.error().message;
        EXPECT_EQ(*counts, (MemorySourceEraseCounts{1, 3})) << n;
    }
    // An unknown source: 2xx with zero counts.
    auto unknown =
        app->run(erase_memory_source(app->app(), *client, ana.id, memory_source_uri("never"), vendor->origin()));
    // Finding nothing to erase is a success and not an error.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(*unknown, (MemorySourceEraseCounts{0, 0}));
    // This status travels inside the reply, which is why the message says "upstream 404". The
    // scripted reply further down is itself an HTTP 404, and its message has the bare number
    // followed by the raw body.
    vendor->set_memory_upstream_status(404);
    auto upstream =
        app->run(erase_memory_source(app->app(), *client, ana.id, memory_source_uri("x"), vendor->origin()));
    ASSERT_FALSE(upstream);
    EXPECT_THAT(upstream.error().message, StartsWith("memory source erase failed (upstream 404): "));
    // The override has to go before the next request, so that the scripted reply alone decides its
    // outcome.
    vendor->set_memory_upstream_status(std::nullopt);
    vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath),
                   support::Reply::json(404, "not here"));
    auto missing = app->run(erase_memory_source(app->app(), *client, ana.id, memory_source_uri("x"), vendor->origin()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "memory source erase failed (404): not here");
    // The request itself: DELETE with the JSON body and the bearer token.
    auto const sent = vendor->requests("DELETE", support::VendorStandIn::kMemoryErasePath);
    ASSERT_FALSE(sent.empty());
    // The first recorded request belongs to the first round of the loop, hence c1.
    EXPECT_EQ(sent.front().body, R"({"source_uri":"tavro://desktop/conversations/c1"})");
    EXPECT_EQ(sent.front().bearer(), "tok");
}

TEST_F(MemoryQueue, TheRetryPassTakesDueRowsOfEveryProfile) {
    app->db([&](database::Db& db) -> Result<void> {
        TRY(queue_memory_sources(db, ana.id, {"a1"}, 1));
        TRY(queue_memory_sources(db, bo.id, {"b1"}, 1));
        TRY(
            db.execute("UPDATE pending_memory_source_erase SET next_attempt_at = 9223372036854775807 WHERE "
                       "source_uri LIKE 'ANA-%' OR source_uri LIKE 'BOB-%'"));
        return {};
    });
    ::tavro::test::LogCapture logs;
    // The log capture above must already exist here, since the line it looks for is written during
    // the pass.
    app->run(retry_pending_memory_erases(app->app(), vendor->origin()));
    EXPECT_EQ(vendor->memory_erases().size(), 2U);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_memory_source_erase"), 0);
    EXPECT_THAT(logs.lines_containing("[Delete] Retrying 2 pending cloud-memory source erase(s)"),
                ::testing::SizeIs(1));
    // Nothing due: no line, no request.
    app->run(retry_pending_memory_erases(app->app(), vendor->origin()));
    EXPECT_EQ(vendor->memory_erases().size(), 2U);
    EXPECT_THAT(logs.lines_containing("Retrying"), ::testing::SizeIs(1));
}

TEST_F(MemoryQueue, AHungServiceEndsAtTheTotalTimeLimit) {
    // The limits a request takes unless a test sets others.
    EXPECT_EQ(memory_erase_limits().connect_ms, kVendorConnectTimeoutMs);
    EXPECT_EQ(memory_erase_limits().total_ms, kVendorTotalTimeoutMs);
    // A shorter total limit than the real 30 s, waited out in full: the request takes whatever the
    // limits say, so a limit fixed elsewhere would outlast it.
    constexpr std::int64_t kTotalMs = 2'000;
    set_memory_erase_limits_for_testing(MemoryEraseLimits{.connect_ms = 1'000, .total_ms = kTotalMs});
    // The limits outlive this test, so a destructor restores them even when an ASSERT below
    // returns early.
    struct Undo {
        ~Undo() { set_memory_erase_limits_for_testing(std::nullopt); }
    } undo;
    // The service takes the request but holds back its answer, which leaves the total limit as the
    // one thing that can end the call.
    vendor->script("DELETE", std::string(support::VendorStandIn::kMemoryErasePath), support::Reply::hold());
    auto client = must(http::HttpClient::create(app->app().runtime().executor()));
    auto const started = std::chrono::steady_clock::now();
    auto hung = app->run(erase_memory_source(app->app(), *client, ana.id, memory_source_uri("h"), vendor->origin()));
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, ErrorKind::Timeout) << hung.error().message;
    EXPECT_LT(took, std::chrono::milliseconds(kTotalMs + 5'000));
    // Ending no sooner than 1,900 ms also shows that the 1,000 ms connect limit was not what
    // fired. The upper bound of 7,000 ms leaves room for a slow machine but stays far below the
    // usual limit.
    EXPECT_GE(took, std::chrono::milliseconds(kTotalMs - 100));
}

}  // namespace
}  // namespace tavro::erasure::test
