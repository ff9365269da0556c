#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "auth/refresh.hpp"
#include "core/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro {
namespace {

namespace asio = boost::asio;
using support::VendorStandIn;
using ChatAnswer = VendorStandIn::ChatAnswer;

constexpr char kStreamProfile[] = "5c1d9e2f-7a3b-4c8d-9e0f-1a2b3c4d5e6f";
constexpr char kChatPath[] = "/publishers/tavro-models/chat/completions";

// What was read once the response head had arrived. A body that breaks off keeps its earlier
// chunks and sets the error beside them; a failure before the head never gets this far and is the
// error of call() itself.
struct Collected {
    int status = 0;
    std::vector<std::string> chunks;
    std::optional<std::string> error;  // the body's transport error
};

// The streamed bearer call against the vendor's chat route, its body read piece by piece.
class AuthenticatedStreamTest : public testing::Test {
protected:
    void SetUp() override {
        // The vendor's session and the app's stored tokens have to agree, or each call would begin
        // with a 401.
        vendor->set_session({.access_token = "current-access", .refresh_token = "r0", .session_id = std::nullopt});
        app.sign_in(kStreamProfile, "current-access", "r0");
        auto made = http::HttpClient::create(app.runtime().executor());
        ASSERT_TRUE(made);
        client = std::move(*made);
    }

    // The body is taken by value, so it lives in the coroutine's frame across the suspensions. The
    // request is built by a function of the token, which lets the resend after a refresh carry the
    // new Authorization header with the same body.
    asio::awaitable<Result<Collected>> call(std::string body) {
        auto opening = auth::authenticated_stream(
            app.handle(), *client, std::string(kStreamProfile), [this, body](Secret const& token) {
                http::Request request;
                request.method = "POST";
                request.url = vendor->server().url(kChatPath);
                request.body = body;
                request.headers = {{"Content-Type", "application/json"},
                                   {"Authorization", "Bearer " + std::string(token.expose()), http::Sensitive::Yes}};
                return request;
            });
        auto opened = co_await std::move(opening);
        auto stream = CO_TRY(std::move(opened));
        Collected collected{stream.head().status, {}, std::nullopt};
        for (;;) {
            // There are three outcomes: a failed result is a transport error, an empty optional is
            // the regular end of the body, and anything else is a piece to keep.
            auto next = co_await stream.next_chunk();
            if (!next) {
                collected.error = next.error().message;
                break;
            }
            if (!*next) break;
            collected.chunks.push_back(std::move(**next));
        }
        co_return collected;
    }

    // Where the chunks are cut is up to the transport, so tests compare the joined text and not
    // the single pieces.
    std::string joined(Collected const& collected) {
        std::string all;
        for (auto const& chunk : collected.chunks)
            all += chunk;
        return all;
    }

    std::unique_ptr<VendorStandIn> vendor = VendorStandIn::start();
    support::VendorApp app;
    // Declared after app and so destroyed before it, as the client was created on the executor of
    // the app's runtime.
    std::unique_ptr<http::HttpClient> client;
};

TEST_F(AuthenticatedStreamTest, PausedBodySplitInsideACharacterArrivesWhole) {
    std::string const sse = VendorStandIn::sse_body({R"({"choices":[{"delta":{"content":"é"}}]})"});
    // "é" takes two bytes in UTF-8. find() gives the position of the first, so adding 1 puts the
    // cut between the two.
    auto const inside_character = sse.find("é") + 1;
    auto answer = ChatAnswer::streamed(sse.substr(0, inside_character), {5});
    answer.pause(std::chrono::milliseconds(50)).then(sse.substr(inside_character));
    vendor->queue_chat_answer(std::move(answer));
    auto collected = app.run(call(R"({"stream":true})"));
    ASSERT_TRUE(collected) << collected.error().message;
    EXPECT_EQ(collected->status, 200);
    EXPECT_EQ(joined(*collected), sse);
    EXPECT_FALSE(collected->error);
}

TEST_F(AuthenticatedStreamTest, UnauthorizedRefreshesOnceAndResendsTheSameBodyWithTheNewToken) {
    // Replaces the access token from SetUp while the vendor still expects "current-access", so the
    // first request is refused.
    app.sign_in(kStreamProfile, "stale-access", std::nullopt);
    // One answer is queued although two requests follow: the 401 does not use it up, and the
    // resend receives it.
    vendor->queue_chat_answer(ChatAnswer::streamed(VendorStandIn::sse_body({R"({"delta":{"content":"hi"}})"})));
    test::LogCapture capture;
    auto collected = app.run(call(R"({"messages":[],"stream":true})"));
    ASSERT_TRUE(collected) << collected.error().message;
    EXPECT_EQ(collected->status, 200);
    EXPECT_EQ(joined(*collected), VendorStandIn::sse_body({R"({"delta":{"content":"hi"}})"}));

    auto const log = vendor->chat_requests();
    // Exactly two requests: the refused one and a single resend. A third would mean that the call
    // had retried more than once.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].authorized);
    EXPECT_TRUE(log[1].authorized);
    EXPECT_EQ(log[0].body, log[1].body);
    EXPECT_EQ(log[1].slug, "tavro-models");
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 1u);
    EXPECT_EQ(vendor->requests("POST", kChatPath).back().header("Authorization"), "Bearer vendor-access-1");
    EXPECT_EQ(capture.lines_containing("[auth] Profile request returned 401; attempting refresh").size(), 1u);
    // Neither the refused token nor its replacement may show in a log line, although the refresh
    // itself is logged.
    for (auto const& line : capture.lines()) {
        EXPECT_EQ(line.find("stale-access"), std::string::npos) << line;
        EXPECT_EQ(line.find("vendor-access-1"), std::string::npos) << line;
    }
}

TEST_F(AuthenticatedStreamTest, ResetBeforeOutputEndsTheBodyWithATransportError) {
    vendor->queue_chat_answer(ChatAnswer{}.reset());
    auto collected = app.run(call("{}"));
    ASSERT_TRUE(collected) << collected.error().message;
    // The head arrived before the reset, so the call succeeds with its status, and the failure
    // shows only when the body is read.
    EXPECT_EQ(collected->status, 200);
    EXPECT_TRUE(collected->chunks.empty());
    ASSERT_TRUE(collected->error);
    EXPECT_NE(collected->error->find("error reading response body"), std::string::npos) << *collected->error;
}

TEST_F(AuthenticatedStreamTest, ConnectionDroppedBeforeTheHeadFailsTheRequest) {
    vendor->queue_chat_answer(ChatAnswer::reset_before_head());
    auto collected = app.run(call("{}"));
    ASSERT_FALSE(collected);
    // rfind with position 0 can match only at the start, so this tests for a prefix. No head
    // arrived, so the call itself fails and there is no status.
    EXPECT_EQ(collected.error().message.rfind("Request failed: ", 0), 0u) << collected.error().message;
}

TEST_F(AuthenticatedStreamTest, UnqueuedRequestsGetTheModelsDefaultAnswer) {
    auto streamed = app.run(call(R"({"stream":true})"));
    ASSERT_TRUE(streamed);
    EXPECT_EQ(joined(*streamed), VendorStandIn::sse_body({R"({"choices":[{"delta":{"content":"ok"}}]})"}));
    auto whole = app.run(call(R"({"stream":false})"));
    ASSERT_TRUE(whole);
    EXPECT_EQ(nlohmann::json::parse(joined(*whole))["choices"][0]["message"]["content"], "ok");
}

}  // namespace
}  // namespace tavro
