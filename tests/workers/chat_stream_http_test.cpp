// The chat stream reader over real libcurl against the vendor stand-in's chat route.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "support/vendor_stand_in.hpp"
#include "workers/chat_stream_reader.hpp"
#include "workers/chat_stream_test_support.hpp"
#include "workers/chat_transport.hpp"

namespace tavro::chat_model_worker {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::VendorStandIn;
using ChatAnswer = VendorStandIn::ChatAnswer;

constexpr char kChatProfile[] = "3e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";

// outcome holds either what describe() makes of the reader's result or {"open_error": text} when
// no response could be opened, so a test compares one value.
struct HttpRound {
    json outcome;
    std::vector<std::string> events;
};

class ChatStreamHttpTest : public testing::Test {
protected:
    void SetUp() override {
        vendor->set_session({.access_token = "live-access", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(kChatProfile, "live-access", "r0");
        auto made = http::HttpClient::create(app.runtime().executor());
        ASSERT_TRUE(made);
        client = std::move(*made);
    }

    // Takes one request through both stages, opening the response and reading it to its end. The
    // body is taken by value so that it lives in the coroutine's frame while the request runs.
    asio::awaitable<HttpRound> round(std::string body) {
        auto opening = open_chat_completions(app.handle(), *client, kChatProfile, "tavro-models", std::move(body));
        auto opened = co_await std::move(opening);
        if (!opened) co_return HttpRound{json{{"open_error", opened.error().message}}, {}};
        ResponseChunkSource source(*opened);
        chat_test::RecordingSink sink;
        CancelFlag cancel;
        auto reading = stream_response(source, sink, cancel);
        auto outcome = co_await std::move(reading);
        co_return HttpRound{chat_test::describe(outcome), sink.events};
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    std::unique_ptr<http::HttpClient> client;
};

TEST_F(ChatStreamHttpTest, PausedChunksSplitInsideCharactersAndBetweenCrAndLf) {
    std::string const sse =
        "data: {\"choices\":[{\"delta\":{\"content\":\"Grüß\"}}]}\r\n\r\n"
        "data: {\"choices\":[{\"delta\":{\"content\":\" dich\"}}],\"cost\":0.01}\r\n\r\n"
        "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\r\n\r\ndata: [DONE]\r\n\r\n";
    // ü is two bytes in UTF-8, and find gives the first, so + 1 cuts between them. The next line
    // cuts between CR and LF the same way; ü stands before the first line end, so the middle piece
    // has a positive length.
    auto const inside_u = sse.find("ü") + 1;
    auto const between_cr_lf = sse.find("\r\n") + 1;
    auto answer = ChatAnswer::streamed(sse.substr(0, inside_u));
    // Without the pauses the pieces could arrive joined, and the reader would not meet the cuts.
    answer.pause(std::chrono::milliseconds(30)).then(sse.substr(inside_u, between_cr_lf - inside_u));
    answer.pause(std::chrono::milliseconds(30)).then(sse.substr(between_cr_lf));
    vendor->queue_chat_answer(std::move(answer));
    auto got = app.run(round(R"({"stream":true})"));
    EXPECT_EQ(got.events, (std::vector<std::string>{"content:Grüß", "content: dich"}));
    EXPECT_EQ(got.outcome, json::parse(R"({"complete":{"content":"Grüß dich","thinking":null,"cost":0.01}})"));
    auto const log = vendor->chat_requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body, R"({"stream":true})");
}

TEST_F(ChatStreamHttpTest, GatewayWrapper503IsARetryableFailure) {
    // The HTTP status is 200 and the 503 stands inside the JSON, so the response opens and the
    // reader has to find the failure.
    vendor->queue_chat_answer(
        ChatAnswer::whole(200, R"({"status":503,"body":{"error":{"message":"Service Unavailable"}}})"));
    auto got = app.run(round("{}"));
    // before_output is false although nothing was sent; it does not simply mean that the events
    // are empty.
    EXPECT_EQ(
        got.outcome,
        json::parse(
            R"({"failed":{"error":"HTTP 503: Service Unavailable","cost":0.0,"retryable":true,"before_output":false}})"));
    EXPECT_TRUE(got.events.empty());
}

TEST_F(ChatStreamHttpTest, UnauthorizedThenTheRefreshedTokenReadsTheAnswer) {
    app.sign_in(kChatProfile, "expired-access", std::nullopt);
    // One answer serves two requests: the refused one does not use it up.
    vendor->queue_chat_answer(
        ChatAnswer::streamed(VendorStandIn::sse_body({R"({"delta":{"content":"after refresh"}})"})));
    auto got = app.run(round(R"({"messages":[]})"));
    EXPECT_EQ(got.events, std::vector<std::string>{"content:after refresh"});
    auto const log = vendor->chat_requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].authorized);
    EXPECT_TRUE(log[1].authorized);
    EXPECT_EQ(log[1].body, R"({"messages":[]})");
    auto const sent = vendor->requests("POST", "/publishers/tavro-models/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer vendor-access-1");
    EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
}

std::string delta_line(std::string const& text) {
    return "data: " + json{{"choices", json::array({{{"delta", {{"content", text}}}}})}}.dump() + "\n\n";
}

// Bytes without a line end, and an unstreamed answer longer than the body kept for it, end the
// round with the limit's error; a streamed answer longer than both passes whole.
TEST_F(ChatStreamHttpTest, BytesWithoutALineEndFailNamingTheLimit) {
    // 9 MiB with no line feed passes the 8 MiB limit inside a single line.
    vendor->queue_chat_answer(ChatAnswer::streamed("data: " + std::string(std::size_t{9} * 1024 * 1024, 'x')));
    auto endless = app.run(round("{}"));
    EXPECT_EQ(endless.outcome, json({{"error", "Stream line passed the 8 MiB limit"}}));
}

TEST_F(ChatStreamHttpTest, AnUnstreamedAnswerPastTheKeptBodyFailsNamingTheLimit) {
    std::string unstreamed = R"({"choices":[{"message":{"content":"late"}}],"pad":[)";
    // Each row is 4,099 bytes and ends in a line feed, so no line comes near the line limit and it
    // is the kept body that grows too long.
    std::string const row = "1," + std::string(4096, ' ') + "\n";
    while (unstreamed.size() < std::size_t{9} * 1024 * 1024)
        unstreamed += row;
    // The last row ends in a comma, so one more number is needed to close the array as valid JSON.
    unstreamed += "1]}";
    vendor->queue_chat_answer(ChatAnswer::whole(200, unstreamed));
    auto whole = app.run(round("{}"));
    EXPECT_EQ(whole.outcome, json({{"error", "Unstreamed chat answer passed the 8 MiB limit"}}));
}

TEST_F(ChatStreamHttpTest, AStreamedAnswerLongerThanTheLimitsPassesWhole) {
    std::string streamed;
    std::string const piece(std::size_t{64} * 1024, 'w');
    // 150 pieces of 64 KiB make 9.375 MiB in all, while each line stays a little over 64 KiB; the
    // limits hold for a line and an unstreamed body, not for a stream's total.
    for (int i = 0; i < 150; ++i)
        streamed += delta_line(piece);
    streamed += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
    vendor->queue_chat_answer(ChatAnswer::streamed(streamed));
    auto long_round = app.run(round("{}"));
    // Checked first because reading the content of a missing key below would throw; the cut keeps
    // a failure from printing megabytes.
    ASSERT_TRUE(long_round.outcome.contains("complete")) << long_round.outcome.dump().substr(0, 200);
    EXPECT_EQ(long_round.outcome["complete"]["content"].get<std::string>().size(), piece.size() * 150);
}

TEST_F(ChatStreamHttpTest, ResetAfterOutputIsAStreamReadError) {
    vendor->queue_chat_answer(
        ChatAnswer::streamed("data: {\"choices\":[{\"delta\":{\"content\":\"half\"}}]}\n\n").reset());
    auto got = app.run(round("{}"));
    EXPECT_EQ(got.events, std::vector<std::string>{"content:half"});
    ASSERT_TRUE(got.outcome.contains("error")) << got.outcome.dump();
    // rfind(text, 0) looks at position 0 alone, so this tests the start and leaves the rest of the
    // transport's message open.
    EXPECT_EQ(got.outcome["error"].get<std::string>().rfind("Stream read error: error reading response body", 0), 0u)
        << got.outcome.dump();
}

}  // namespace
}  // namespace tavro::chat_model_worker
