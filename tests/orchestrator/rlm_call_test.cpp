#include "orchestrator/rlm_call.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orchestrator/vendor_run_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::orchestrator::rlm {
namespace {

using nlohmann::json;
using support::VendorStandIn;
using ChatAnswer = VendorStandIn::ChatAnswer;

class RlmCallTest : public vendor_run::VendorRunTest {
protected:
    // Runs the coroutine to its end and hands back its result, so a test can treat the call as a
    // normal function. Profile, question and model are fixed; only history and tools vary.
    Result<std::string> simple(std::vector<json> history = {}, std::vector<json> tools = {}) {
        return app.run(call_simple(app.handle(), *client, std::string(vendor_run::kProfileId), "the question", "m/one",
                                   std::move(history), std::move(tools)));
    }
    Result<RlmStrategy> classify() {
        return app.run(classify_task(app.handle(), *client, std::string(vendor_run::kProfileId), "m/one", "Why?"));
    }
};

TEST_F(RlmCallTest, BodyWithoutToolsHasOnlyTheSystemAndUserMessages) {
    ASSERT_EQ(simple().value(), "ok");
    auto const bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(vendor->chat_requests().at(0).slug, "tavro-models");
    // The whole object is compared, so this also proves that tools and tool_choice are absent when
    // no tools are given. Member order plays no part in this comparison.
    EXPECT_EQ(bodies[0], json::parse(R"({"model":"m/one","stream":false,"messages":[
        {"role":"system","content":"You are a helpful AI assistant. You have access to tools that you can use to help answer the question. Use them when the provided text is insufficient."},
        {"role":"user","content":"the question"}]})"));
}

TEST_F(RlmCallTest, HistoryAndToolsAreSentUnchangedInOrder) {
    json const tool{{"type", "function"}, {"function", {{"name", "search"}}}};
    std::vector<json> const history{{{"role", "user"}, {"content", "h1"}}, {{"role", "assistant"}, {"content", "h2"}}};
    ASSERT_TRUE(simple(history, {tool}));
    auto const body = chat_bodies().at(0);
    // Four messages: the system message, the two of the history, and the new question last.
    ASSERT_EQ(body.at("messages").size(), 4u);
    EXPECT_EQ(body["messages"][1], history[0]);
    EXPECT_EQ(body["messages"][2], history[1]);
    EXPECT_EQ(body["messages"][3], (json{{"role", "user"}, {"content", "the question"}}));
    EXPECT_EQ(body.at("tools"), json::array({tool}));
    EXPECT_EQ(body.at("tool_choice"), "auto");
    // The raw body is searched because parsed JSON objects here sort their members and would hide
    // the order sent. Position 1 means right after the opening brace, so model comes first and
    // messages follows it directly.
    EXPECT_EQ(vendor->chat_requests().at(0).body.find(R"("model":"m/one","messages")"), 1u)
        << "members in the order model, messages, stream, tools, tool_choice";
}

// A status can come from two places. A real HTTP 502 gives a text starting "RLM sub-call HTTP
// 502", while an envelope with status 429 inside an HTTP 200 gives "RLM upstream HTTP 429". An
// answer with nothing but tool calls counts as a success, with an explanation as its text.
TEST_F(RlmCallTest, AnswersAndFailuresOfOneCall) {
    struct Case {
        std::string_view label;
        ChatAnswer answer;
        std::string expected;  // the answer, or the failure text
        bool succeeds;
    };
    // Kept in a variable because the expected failure text quotes this body.
    std::string const empty_content = VendorStandIn::completion_body("");
    std::string const error_body = R"({"error":{"message":"upstream said no"}})";
    // In the long HTTP 500 body, 1022 letters are followed by a character of three bytes, which
    // would end at byte 1025. It does not fit into 1024, so it is dropped whole and the text ends
    // after 1022 bytes. The long body with empty content has only single-byte characters there and
    // is cut at exactly 1024.
    std::vector<Case> const cases{
        {"plain", ChatAnswer::whole(200, VendorStandIn::completion_body("plain answer")), "plain answer", true},
        {"data-wrapped", ChatAnswer::whole(200, VendorStandIn::data_wrapped(VendorStandIn::completion_body("in data"))),
         "in data", true},
        {"publisher-wrapped",
         ChatAnswer::whole(200, VendorStandIn::publisher_wrapped(200, VendorStandIn::completion_body("pub"), true)),
         "pub", true},
        {"envelope 429 without a message", ChatAnswer::whole(200, VendorStandIn::publisher_wrapped(429, "{}")),
         "RLM upstream HTTP 429: Gateway API error", false},
        {"envelope error with a message",
         ChatAnswer::whole(200, VendorStandIn::publisher_wrapped(500, error_body, true)),
         "RLM upstream HTTP 500: upstream said no", false},
        {"HTTP 502", ChatAnswer::whole(502, "bad gateway body", "text/plain"),
         "RLM sub-call HTTP 502 Bad Gateway: bad gateway body", false},
        {"tool calls only",
         ChatAnswer::whole(
             200, VendorStandIn::publisher_wrapped(200, VendorStandIn::tool_calls_body({"web_search", "fetch_page"}))),
         "This question requires using tools (web_search, fetch_page) to retrieve external data. The tools were "
         "available but could not be executed during document processing. Please retry with a shorter conversation "
         "so the normal chat path (which supports tool execution) can handle your request.",
         true},
        {"empty content", ChatAnswer::whole(200, empty_content), "No content in RLM response: " + empty_content, false},
        // Long bodies go into the texts only up to 1 KiB, never inside a character.
        {"HTTP 500 with a long body",
         ChatAnswer::whole(500, std::string(1022, 'a') + "\xE2\x82\xAC" + std::string(5000, 'a'), "text/plain"),
         "RLM sub-call HTTP 500 Internal Server Error: " + std::string(1022, 'a'), false},
        {"empty content with a long body", ChatAnswer::whole(200, empty_content + std::string(5000, ' ')),
         "No content in RLM response: " + empty_content + std::string(1024 - empty_content.size(), ' '), false},
    };
    for (auto const& c : cases) {
        // One answer is queued for each call, so a case that sent a second request would not get
        // its own answer twice.
        vendor->queue_chat_answer(c.answer);
        auto const answer = simple();
        if (c.succeeds) {
            ASSERT_TRUE(answer) << c.label << ": " << answer.error().message;
            EXPECT_EQ(*answer, c.expected) << c.label;
        } else {
            ASSERT_FALSE(answer) << c.label;
            EXPECT_EQ(answer.error().message, c.expected) << c.label;
        }
    }
    // The status is 200, so the failure comes from parsing. Only the prefix is compared, as the
    // parser's own message follows it.
    vendor->queue_chat_answer(ChatAnswer::whole(200, "not json", "text/plain"));
    auto const unparsed = simple();
    ASSERT_FALSE(unparsed);
    EXPECT_THAT(unparsed.error().message, testing::StartsWith("Parse RLM response: "));
}

TEST_F(RlmCallTest, ToolCallsOnlyLogOneWarnAndNamelessCallsGiveEmptyParentheses) {
    tavro::test::LogCapture log;
    json const nameless = json::parse(VendorStandIn::tool_calls_body({"x"}));
    json body = nameless;
    // The tool call itself stays in the list and only its name is gone. The answer is therefore
    // still treated as tool calls, with an empty list of names.
    body["choices"][0]["message"]["tool_calls"][0]["function"].erase("name");
    vendor->queue_chat_answer(ChatAnswer::whole(200, body.dump()));
    auto const answer = simple();
    ASSERT_TRUE(answer);
    EXPECT_THAT(*answer, testing::StartsWith("This question requires using tools () to retrieve"));
    // The match is on the full list of lines, so a second warning would fail the test.
    EXPECT_THAT(
        log.lines_containing("cannot execute tools"),
        testing::ElementsAre("WARN [RLM] Model requested tool calls () but RLM sub-calls cannot execute tools"));
}

TEST_F(RlmCallTest, OneResendAfter401WithTheRefreshedToken) {
    // The vendor moved on to another access token: the stored one gets 401, the refresh brings a new one.
    vendor->set_session({.access_token = "a-new", .refresh_token = "r0", .session_id = std::nullopt});
    ASSERT_EQ(simple().value(), "ok");
    auto const requests = vendor->chat_requests();
    // The refused request is recorded as well. The first carries the old token and the second the
    // refreshed one, while the body is sent again unchanged.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].authorized);
    EXPECT_TRUE(requests[1].authorized);
    EXPECT_EQ(requests[0].body, requests[1].body);
}

TEST_F(RlmCallTest, ASecond401FailsWithTheStatusAndBody) {
    // The first 401 leads to the refresh, the second answers the resend. Their bodies differ so
    // that the test can tell which of them ends up in the error.
    vendor->script("POST", std::string(vendor_run::kChatPath), support::Reply::json(401, R"({"error":"first"})"));
    vendor->script("POST", std::string(vendor_run::kChatPath), support::Reply::json(401, R"({"error":"again"})"));
    auto const answer = simple();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, R"(RLM sub-call HTTP 401 Unauthorized: {"error":"again"})");
    // The second 401 does not start another refresh, which keeps a vendor that always refuses from
    // causing an endless loop.
    EXPECT_EQ(vendor->count("POST", "/auth/refresh"), 1u);
}

TEST_F(RlmCallTest, ClassificationBodyAndAnswers) {
    ASSERT_TRUE(classify());
    // Unlike the plain question, the classification limits the answer to 10 tokens, since one word
    // is enough.
    EXPECT_EQ(chat_bodies().at(0), json::parse(R"({"model":"m/one","stream":false,"max_tokens":10,"messages":[
        {"role":"system","content":"You are a task classifier. Respond with exactly one word."},
        {"role":"user","content":"Classify this task as either \"synthesis\" (requires reasoning across a whole document: summarize, analyze, compare, find themes) or \"sequential\" (can be done chunk by chunk: translate, reformat, extract).\n\nTask: Why?\n\nRespond with exactly one word: synthesis or sequential"}]})"));
    struct Case {
        std::string content;
        RlmStrategy strategy;
    };
    // The word is found in either case and anywhere in the answer, so both "Sequential." and "not
    // SEQUENTIAL" give Sequential. Synthesis is the fallback: an empty answer and "banana" lead to
    // it without an error.
    for (auto const& c : std::vector<Case>{{"Sequential.", RlmStrategy::Sequential},
                                           {" synthesis\n", RlmStrategy::Synthesis},
                                           {"", RlmStrategy::Synthesis},
                                           {"not SEQUENTIAL", RlmStrategy::Sequential},
                                           {"banana", RlmStrategy::Synthesis}}) {
        vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::completion_body(c.content)));
        auto const strategy = classify();
        ASSERT_TRUE(strategy) << c.content;
        EXPECT_EQ(*strategy, c.strategy) << c.content;
    }
    // A null content also falls back to Synthesis. For a plain question, empty content is a
    // failure instead.
    vendor->queue_chat_answer(ChatAnswer::whole(200, R"({"choices":[{"message":{"content":null}}]})"));
    EXPECT_EQ(classify().value(), RlmStrategy::Synthesis);
}

// The same three layers as for a plain question, but with texts that begin with Classify or name
// the classify response, so a log reader can tell which call failed.
TEST_F(RlmCallTest, ClassificationFailuresHaveTheirOwnTexts) {
    vendor->queue_chat_answer(ChatAnswer::whole(503, "down", "text/plain"));
    EXPECT_EQ(classify().error().message, "Classify HTTP 503 Service Unavailable: down");
    // The HTTP status is 200 and only the envelope says 402. Its body {} has no message, so the
    // general text "Gateway API error" takes its place.
    vendor->queue_chat_answer(ChatAnswer::whole(200, VendorStandIn::publisher_wrapped(402, "{}")));
    EXPECT_EQ(classify().error().message, "Classify upstream HTTP 402: Gateway API error");
    // An HTML page sent with status 200 gets past the status check and fails in the parser.
    vendor->queue_chat_answer(ChatAnswer::whole(200, "<html>", "text/html"));
    EXPECT_THAT(classify().error().message, testing::StartsWith("Parse classify response: "));
}

}  // namespace
}  // namespace tavro::orchestrator::rlm
