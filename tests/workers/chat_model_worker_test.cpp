/*
 * Checks the chat worker from outside: the tools and publisher it starts with, the request body a
 * routing decision produces, when a failed stream may be retried, and how cancelling shows in its
 * flag. The sink tests feed in-memory SSE text through stream_response into a WorkerEventSink and
 * read the events from the other end of a channel. Coroutines run one at a time through
 * run_coroutine, so streaming finishes before receiving starts.
 */
#include "workers/chat_model_worker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "workers/chat_stream_test_support.hpp"
#include "workers/chat_turn_guards.hpp"
#include "workers/file_tool_definitions.hpp"

namespace tavro::chat_model_worker {
namespace {

using nlohmann::json;

// Keeps list order, so the tests can check the order of tools without repeating their schemas.
std::vector<std::string> tool_names(std::vector<json> const& tools) {
    std::vector<std::string> names;
    for (auto const& tool : tools)
        names.push_back(tool["function"]["name"].get<std::string>());
    return names;
}

TEST(ChatModelWorkerTools, BuiltInPdfToolFirstUnlessTheListHasOne) {
    // Declared before the workers so that it is destroyed after them. It is never run and just
    // supplies the executor.
    boost::asio::io_context io;
    // With no publisher given, the slug falls back to "tavro-models". The six file tools gain the
    // PDF tool in front, making seven.
    auto worker = ChatModelWorker::with_tools(io.get_executor(), chat_test::file_tool_definitions(), std::nullopt, {});
    EXPECT_EQ(tool_names(worker->tools()),
              (std::vector<std::string>{"write_pdf_from_html", "read_file", "read_file_base64", "list_directory",
                                        "write_file", "path_exists", "create_directory"}));
    EXPECT_EQ(worker->publisher_slug(), "tavro-models");
    EXPECT_EQ(worker->id(), "chat_model");
    EXPECT_NE(worker->client(), nullptr);

    auto own = json{{"type", "function"}, {"function", {{"name", "write_pdf_from_html"}, {"description", "page's"}}}};
    auto given = chat_test::file_tool_definitions();
    // With a PDF tool already in second place, the list must come back equal to the input: not
    // reordered, not extended, and with the given description kept.
    given.insert(given.begin() + 1, own);
    auto unchanged = ChatModelWorker::with_tools(io.get_executor(), given, "acme", {});
    EXPECT_EQ(unchanged->tools(), given);
    EXPECT_EQ(unchanged->publisher_slug(), "acme");
}

TEST(ChatModelWorkerTools, PdfToolDefinitionIsExact) {
    auto const tool = write_pdf_from_html_definition();
    // Pins the description by byte count, so an edit that changes its length must update 390.
    EXPECT_EQ(tool["function"]["description"].get<std::string>().size(), 390u);
    // dump writes object keys alphabetically, which puts html before path, while the required
    // array keeps its own order, path then html.
    EXPECT_EQ(
        tool["function"]["parameters"].dump(),
        R"({"properties":{"html":{"description":"Complete, self-contained HTML document (should begin with <!DOCTYPE html>). Inline all CSS; external assets are not fetched.","type":"string"},)"
        R"("path":{"description":"Absolute or ~/-relative output path ending in .pdf, e.g. '~/Downloads/invoice.pdf'.","type":"string"}},)"
        R"("required":["path","html"],"type":"object"})");
    EXPECT_EQ(tool["type"], "function");
}

TEST(ChatModelWorkerBody, DecisionAndAttachmentsReachTheBody) {
    orchestrator::RoutingDecision routing;
    routing.model_id = "anthropic/claude-haiku-4.5";
    routing.reasoning_effort = "low";
    routing.provider_sort = "price";
    // With empty history the user message is messages[1]. Its first content part is the prompt, so
    // the attachment lands in content[1].
    auto const body = ChatModelWorker::build_request_body("tavro-models", "Look", {}, routing, "", {},
                                                          {{"a.txt", "text/plain", base64_encode("hi")}}, std::nullopt);
    EXPECT_EQ(body["reasoning"], json({{"effort", "low"}}));
    EXPECT_EQ(body["provider"], json({{"sort", "price"}}));
    EXPECT_EQ(body["messages"][1]["content"][1]["text"], "```txt (a.txt)\nhi\n```");
    auto const system = body["messages"][0]["content"].get<std::string>();
    EXPECT_NE(system.find("Model identity: you are Claude Haiku (`anthropic/claude-haiku-4.5`)"), std::string::npos);
    // rfind from position 0 can match just at the start, which makes this a prefix test: the date
    // line must open the prompt.
    EXPECT_EQ(system.rfind("Current date (UTC): " + utc_date_today() + ". ", 0), 0u);
}

struct FailureCase {
    char const* label;
    char const* error;
    bool round_retryable;
    std::uint64_t fired;
    bool retryable;
};

std::string failure_row(testing::TestParamInfo<FailureCase> const& info) { return info.param.label; }

class StreamFailureEventTable : public testing::TestWithParam<FailureCase> {};

TEST_P(StreamFailureEventTable, Retryable) {
    auto const& c = GetParam();
    auto const event = stream_failure_event(c.error, c.round_retryable, 0.25, c.fired);
    EXPECT_EQ(event.message, c.error);
    EXPECT_EQ(event.retryable, c.retryable);
    EXPECT_EQ(event.cost, 0.25);
}

// A context overflow is retryable even when the round is not: "400: context_length_exceeded" with
// fired 0 gives true, but with fired 1 gives false. Other errors follow round_retryable, as "HTTP
// 503: busy" does with fired 0, and a count of 3 again turns it to false. The overflow phrases are
// matched with case, so "Prompt Is Too Long" stays false.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFailureEventTable,
    testing::Values(FailureCase{"overflow_without_tool_calls", "400: context_length_exceeded", false, 0, true},
                    FailureCase{"overflow_after_a_tool_call", "400: context_length_exceeded", false, 1, false},
                    FailureCase{"retryable_round_after_a_tool_call", "HTTP 503: busy", true, 3, false},
                    FailureCase{"retryable_round", "HTTP 503: busy", true, 0, true},
                    FailureCase{"prompt_too_long", "prompt is too long: 300000 tokens", false, 0, true},
                    FailureCase{"maximum_context_length", "This model's maximum context length is 8192", false, 0,
                                true},
                    FailureCase{"overflow_test_is_case_sensitive", "Prompt Is Too Long", false, 0, false},
                    FailureCase{"plain_failure", "boom", false, 0, false}),
    failure_row);

// An unknown cost must stay absent and not turn into 0, which would read as a known cost.
TEST(StreamFailureEvent, CostStaysAbsent) {
    EXPECT_EQ(stream_failure_event("boom", false, std::nullopt, 0).cost, std::nullopt);
}

TEST(WorkerEventSink, ReaderEventsReachTheTaskChannelInOrder) {
    // The stream runs to its end before the first receive, so the channel needs room for all three
    // events.
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(8);
    WorkerEventSink sink(sender);
    // The first data line carries content and thinking together and yields two events. The second
    // yields the tool call, even though no finish_reason arrives.
    chat_test::MemoryChunkSource source({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\",\"thinking\":\"hm\"}}]}\n",
                                         "data: "
                                         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c1\",\"function\":{"
                                         "\"name\":\"read_file\",\"arguments\":\"{}\"}}]}}]}\n"});
    CancelFlag cancel;
    auto outcome = chat_test::run_coroutine(stream_response(source, sink, cancel));
    ASSERT_TRUE(outcome);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto event = chat_test::run_coroutine(receiver.receive());
        ASSERT_TRUE(event);
        // The ordered form keeps type first, so these strings also pin the key order.
        seen.push_back(orchestrator::to_ordered_json(*event).dump());
    }
    EXPECT_EQ(
        seen,
        (std::vector<std::string>{
            R"({"type":"content","text":"Hi"})", R"({"type":"thinking","text":"hm"})",
            R"({"type":"tool_call","tool_call_id":"c1","name":"read_file","arguments":"{}","title":"read_file"})"}));
}

TEST(WorkerEventSink, ClosedChannelEndsTheRoundWithTheSendText) {
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(8);
    // Closing before the stream starts makes the first send fail, so the expected error comes from
    // the sink and not from the source.
    receiver.close();
    WorkerEventSink sink(sender);
    chat_test::MemoryChunkSource source({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n"});
    CancelFlag cancel;
    auto outcome = chat_test::run_coroutine(stream_response(source, sink, cancel));
    EXPECT_EQ(chat_test::describe(outcome), json({{"error", "Failed to send event: channel closed"}}));
}

// Reading the flag as false first shows that cancel() made the change, and that cancel_flag()
// exposes the same flag.
TEST(ChatModelWorkerCancel, SetsTheSharedFlag) {
    boost::asio::io_context io;
    auto worker = ChatModelWorker::with_tools(io.get_executor(), {}, std::nullopt, {});
    EXPECT_FALSE(chat_test::run_coroutine(worker->cancel_flag().is_set()));
    ASSERT_TRUE(chat_test::run_coroutine(worker->cancel()));
    EXPECT_TRUE(chat_test::run_coroutine(worker->cancel_flag().is_set()));
}

}  // namespace
}  // namespace tavro::chat_model_worker
