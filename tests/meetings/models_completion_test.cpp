// The vendor models completion against the vendor stand-in: the request body, both envelopes, the
// upstream status, the one re-ask on a blank answer, no retry of an HTTP error, and the resend
// after a 401.
#include "meetings/models_completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "erasure/erasure_test_support.hpp"

namespace tavro::meetings {
namespace {

using ::testing::SizeIs;
using Answer = support::VendorStandIn::ChatAnswer;
using nlohmann::json;

// The answer, or "error: " and the message.
std::string outcome(Result<std::string> const& answer) { return answer ? *answer : "error: " + answer.error().message; }

class ModelsCompletion : public erasure::test::ErasureTest {
protected:
    // An absent system text and an empty one are different inputs: the first sends no system
    // message, the second sends one with empty content.
    Result<std::string> ask(std::optional<std::string> system = std::nullopt) {
        return app->run(complete_via_tavro_models(app->app(), "anthropic/claude-haiku-4.5", "the prompt",
                                                  std::move(system), ana.id));
    }
    static Answer reply(json const& body) { return Answer::whole(200, body.dump()); }
    // The number of braces matters. The json library reads a list of pairs that start with a
    // string as an object and other lists as an array, so the extra pair around "message" makes
    // "choices" an array of one object.
    static json choice(std::string content) { return {{"choices", {{{"message", {{"content", content}}}}}}}; }
};

// The two asks differ only in the system text. Their bodies are compared as text, which fixes the
// key order too: "model" stands before "messages", while a key-sorted object would have them the
// other way round.
TEST_F(ModelsCompletion, SendsOneUnstreamedBodyWithTheSystemMessageOnlyWhenGiven) {
    vendor->queue_chat_answer(reply(choice("a")));
    vendor->queue_chat_answer(reply(choice("b")));
    EXPECT_EQ(outcome(ask("")), "a");
    EXPECT_EQ(outcome(ask()), "b");
    auto const requests = vendor->chat_requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(requests[0].slug, "tavro-models");
    EXPECT_TRUE(requests[0].authorized);
    EXPECT_EQ(requests[0].body, R"({"model":"anthropic/claude-haiku-4.5","messages":[{"role":"system","content":""},)"
                                R"({"role":"user","content":"the prompt"}],"stream":false})");
    EXPECT_EQ(
        requests[1].body,
        R"({"model":"anthropic/claude-haiku-4.5","messages":[{"role":"user","content":"the prompt"}],"stream":false})");
}

TEST_F(ModelsCompletion, ReadsThroughTheEnvelopes) {
    // Only a non-negative number counts as a status here, so the text "500" and the number -3 are
    // ignored and the content is used. 429 becomes an error with the upstream's own message, and
    // 502 with an empty body falls back to "upstream error". Content is returned with its white
    // space untouched.
    struct Case {
        json reply;
        std::string expected;
    } const cases[] = {
        {{{"data", {{"status", 200}, {"body", choice("enveloped")}}}}, "enveloped"},
        {choice("  spaced \n"), "  spaced \n"},
        {{{"data", {{"status", "500"}, {"body", choice("text status ignored")}}}}, "text status ignored"},
        {{{"data", {{"status", -3}, {"body", choice("negative ignored")}}}}, "negative ignored"},
        {{{"data", {{"status", 429}, {"body", {{"error", {{"message", "slow down"}}}}}}}},
         "error: chat completion upstream 429: slow down"},
        {{{"data", {{"status", 502}, {"body", json::object()}}}},
         "error: chat completion upstream 502: upstream error"},
    };
    // Each case queues one answer and asks once, so the number of requests must end up equal to
    // the number of cases.
    for (auto const& item : cases) {
        vendor->queue_chat_answer(reply(item.reply));
        EXPECT_EQ(outcome(ask()), item.expected) << item.reply;
    }
    EXPECT_THAT(vendor->chat_requests(), SizeIs(std::size(cases))) << "an upstream status is not asked again";
}

TEST_F(ModelsCompletion, ABlankAnswerIsAskedOnceMore) {
    ::tavro::test::LogCapture logs;
    // An empty "choices" list counts as blank, just like a message without text.
    vendor->queue_chat_answer(reply({{"choices", json::array()}}));
    vendor->queue_chat_answer(reply(choice("second")));
    EXPECT_EQ(outcome(ask()), "second");
    EXPECT_THAT(logs.lines_containing("[meeting] empty chat completion on attempt 1/2; retrying once"), SizeIs(1));

    // Content made only of line breaks is blank too. Two blank answers use up both attempts, so
    // the third stays in the queue: four requests over both asks, and one answer left to drop.
    vendor->queue_chat_answer(reply(choice("\n\n")));
    vendor->queue_chat_answer(reply(choice("\n")));
    vendor->queue_chat_answer(reply(choice("never asked")));
    EXPECT_EQ(outcome(ask()), "error: chat completion returned no content");
    EXPECT_THAT(vendor->chat_requests(), SizeIs(4));
    EXPECT_EQ(vendor->drop_chat_answers(), 1U);
}

TEST_F(ModelsCompletion, AnHttpErrorIsNotRetriedAndA401IsResentAfterTheRefresh) {
    // The error text joins the status code, its reason phrase and the plain text body. One request
    // in total shows there was no second try.
    vendor->queue_chat_answer(Answer::whole(500, "boom", "text/plain"));
    EXPECT_EQ(outcome(ask()), "error: chat completion http 500 Internal Server Error: boom");
    EXPECT_THAT(vendor->chat_requests(), SizeIs(1));

    app->store(ana.id, ProfileCredentialKind::AccessToken, "stale");
    vendor->queue_chat_answer(reply(choice("after refresh")));
    EXPECT_EQ(outcome(ask()), "after refresh");
    auto const requests = vendor->chat_requests();
    ASSERT_THAT(requests, SizeIs(3));
    // Entry 0 is the request that got the 500. Entries 1 and 2 are the refused one and the resend
    // with the refreshed token.
    EXPECT_FALSE(requests[1].authorized);
    EXPECT_TRUE(requests[2].authorized);
}

}  // namespace
}  // namespace tavro::meetings
