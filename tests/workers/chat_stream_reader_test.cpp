/*
 * Feeds prepared byte chunks to stream_response through an in-memory source and checks the events
 * that reach the sink, in order, and the final outcome as JSON. Where the plain path is enough, a
 * test goes through read_chunks, which builds source, sink and cancel flag and runs the coroutine
 * to its end; tests that break the transport, cancel midway or count the chunks taken set up these
 * parts themselves. A table of rounds covers malformed tool calls, wrapped answers and error
 * payloads, and the last test reads the log lines instead of the outcome.
 */
#include "workers/chat_stream_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "workers/chat_stream_test_support.hpp"

namespace tavro::chat_model_worker {
namespace {

using chat_test::read_chunks;
using nlohmann::json;

// A stream with every line form: CRLF ends, a comment, an event line, data with and without the
// space, a bare JSON line, multi-byte text, fragments of two tool calls arriving 1 then 0, a cost.
std::string const kRecorded =
    ": keep-alive\r\n"
    "event: message\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Grüße \"}}]}\r\n\r\n"
    "data:{\"choices\":[{\"delta\":{\"thinking\":\"denke…\"}}]}\n\n"
    "{\"choices\":[{\"delta\":{\"content\":\"🙂\"}}],\"cost\":\"0.25\"}\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":{\"name\":\"write_file\","
    "\"arguments\":\"{\\\"p\\\":\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"function\":{\"name\":\"read_file\","
    "\"arguments\":\"{}\"}}]}}]}\n\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"\",\"function\":{\"arguments\":\"1}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"cost\":0.5}\n\n"
    "data: [DONE]\n\n";

// Where a chunk ends must not show in the result, whether the cut falls inside a multi-byte
// character, between CR and LF or within the data: prefix. The uncut stream gives the expected
// values for all cuts.
TEST(ChatStreamReader, RecordedStreamSplitAtEveryByteGivesTheSameEventsAndOutcome) {
    auto const whole = read_chunks({kRecorded});
    // The calls are announced in index order after the text, though index 1 arrives first. Its
    // pieces {"p": and 1} are joined to {"p":1}, and the empty id in the later fragment does not
    // replace call_b.
    EXPECT_EQ(whole.events,
              (std::vector<std::string>{"content:Grüße ", "thinking:denke…", "content:🙂",
                                        "tool_call:call_a|read_file|{}", "tool_call:call_b|write_file|{\"p\":1}"}));
    // The costs add up, whether sent as text or number: "0.25" + 0.5 = 0.75.
    EXPECT_EQ(whole.outcome,
              json::parse(R"J({"pending":{"calls":[["call_a","read_file","{}"],["call_b","write_file","{\"p\":1}"]],
        "content":"Grüße 🙂","thinking":"denke…","reasoning_details":[],"cost":0.75}})J"));
    // Cuts run from 1 to size - 1, so both pieces have at least one byte. ASSERT stops at the
    // first bad cut instead of reporting each one.
    for (std::size_t cut = 1; cut < kRecorded.size(); ++cut) {
        auto const split = read_chunks({kRecorded.substr(0, cut), kRecorded.substr(cut)});
        ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
        ASSERT_EQ(split.outcome, whole.outcome) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char c : kRecorded)
        bytes.emplace_back(1, c);
    auto const byte_by_byte = read_chunks(bytes);
    EXPECT_EQ(byte_by_byte.events, whole.events);
    EXPECT_EQ(byte_by_byte.outcome, whole.outcome);
}

// The marker ends the round at once: the rest of its own chunk is dropped and the next chunk is
// not asked for. Calls collected until then are still announced. Neither fragment carries an
// index, and both go to the same call: {"a" + :1} gives {"a":1}.
TEST(ChatStreamReader, DoneEndsReadingAndStillAnnouncesCollectedCalls) {
    chat_test::MemoryChunkSource source(
        {"data: "
         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c1\",\"function\":{\"name\":\"ls\",\"arguments\":\"{"
         "\\\"a\\\"\"}}]}}]}\n",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\":1}\"}}]}}]}\n"
         "data: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"never read\"}}]}\n"});
    chat_test::RecordingSink sink;
    CancelFlag cancel;
    auto outcome = chat_test::run_coroutine(stream_response(source, sink, cancel));
    EXPECT_EQ(sink.events, std::vector<std::string>{"tool_call:c1|ls|{\"a\":1}"});
    EXPECT_EQ(source.taken(), 2u);
    EXPECT_EQ(chat_test::describe(outcome)["pending"]["calls"], json::parse(R"([["c1","ls","{\"a\":1}"]])"));
}

// One row of the table. chunks is what the transport delivers, one string per read; events must
// match in full and in order, so an empty list means that nothing may be sent.
struct RoundCase {
    char const* label = "";
    std::vector<std::string> chunks = {};
    char const* outcome = "";  // JSON of the outcome
    std::vector<std::string> events = {};
};

// The label becomes part of the test's name, where GoogleTest takes letters, digits and
// underscores alone, and it must differ from row to row.
std::string round_row(testing::TestParamInfo<RoundCase> const& info) { return info.param.label; }

class ChatStreamRounds : public testing::TestWithParam<RoundCase> {};

// A row whose outcome text is no valid JSON fails too, since parse throws.
TEST_P(ChatStreamRounds, Outcome) {
    auto const& c = GetParam();
    auto const got = read_chunks(c.chunks);
    EXPECT_EQ(got.outcome, json::parse(c.outcome));
    EXPECT_EQ(got.events, c.events);
}

// Some rows differ in ways that are easy to miss. Calls are checked together before the first is
// announced, so a good call at index 0 gives no event when index 1 is malformed. A last line
// without a line feed is dropped when it is a data: event, yet a whole JSON answer without one is
// read. After [DONE] inside a wrapper's body, further events still count, unlike in a plain
// stream. before_output is true in one row alone: upstream_error with no text sent, where the
// empty content before it does not count as output.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChatStreamRounds,
    testing::Values(
        RoundCase{"tool_call_without_name",
                  {"data: "
                   "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c\",\"function\":{\"arguments\":\"{"
                   "}\"}}]}}]}\n\n"
                   "data: "
                   "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"d\",\"function\":{\"name\":\"ok\"}}"
                   "]}}]}\n\n"},
                  R"J({"error":"Malformed streamed tool call at index 0: missing name"})J",
                  {}},
        RoundCase{"later_malformed_call_announces_none",
                  {"data: "
                   "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"name\":\"ok\"}}"
                   ",{\"index\":1,\"function\":{\"name\":\"x\"}}]}}]}\n"},
                  R"J({"error":"Malformed streamed tool call at index 1: missing id"})J",
                  {}},
        RoundCase{"tool_call_without_id_and_name",
                  {"data: {\"delta\":{\"tool_calls\":[{\"index\":3,\"function\":{\"arguments\":\"x\"}}]}}\n"},
                  R"J({"error":"Malformed streamed tool call at index 3: missing id and name"})J",
                  {}},
        RoundCase{
            "length_cap_without_content",
            {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n"},
            R"J({"complete":{"content":"(No response — model hit its output length cap. Try /compact or shortening the request and ask me to continue.)","thinking":null,"cost":0.0}})J",
            {}},
        RoundCase{
            "wrapper_503_without_line_feed",
            {R"({"status":503,"cost":0.01,"body":{"error":{"message":"overloaded","metadata":{"raw":"upstream said no"}}}})"},
            R"J({"failed":{"error":"HTTP 503: overloaded — upstream said no","cost":0.01,"retryable":true,"before_output":false}})J",
            {}},
        RoundCase{
            "wrapper_404_not_retryable",
            {R"({"status":404,"body":{"error":{"message":"no such model"}}})"},
            R"J({"failed":{"error":"HTTP 404: no such model","cost":0.0,"retryable":false,"before_output":false}})J",
            {}},
        RoundCase{
            "wrapper_with_embedded_events",
            {R"({"status":200,"body":"data: {\"choices\":[{\"message\":{\"content\":\"whole\"}}]}\n: note\nevent: x\ndata: [DONE]\ndata: {\"choices\":[{\"delta\":{\"content\":\" more\"}}]}\n"})"},
            R"J({"complete":{"content":"whole more","thinking":null,"cost":0.0}})J",
            {"content:whole", "content: more"}},
        RoundCase{"wrapper_with_object_body",
                  {"{\"data\":{\"status\":200,\"body\":{\"choices\":[{\"message\":{\"content\":\"obj\",\"reasoning_"
                   "content\":\"r\"}}]}}}\n"},
                  R"J({"complete":{"content":"obj","thinking":"r","cost":0.0}})J",
                  {"content:obj", "thinking:r"}},
        RoundCase{
            "bare_completion_split",
            {"{\"choices\":[{\"message\":{\"content\":\"bare\",\"tool_calls\":[{\"id\":\"t\",\"function\":",
             "{\"name\":\"n\",\"arguments\":\"{}\"}}]}}]\n,\"id\":\"x\"}"},
            R"J({"pending":{"calls":[["t","n","{}"]],"content":"bare","thinking":"","reasoning_details":[],"cost":0.0}})J",
            {"content:bare", "tool_call:t|n|{}"}},
        RoundCase{"upstream_error_before_output",
                  {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\ndata: "
                   "{\"error\":{\"code\":\"upstream_error\",\"message\":\"reset\"}}\n\n"},
                  R"J({"failed":{"error":"upstream_error: reset","cost":0.0,"retryable":true,"before_output":true}})J",
                  {}},
        RoundCase{"upstream_error_after_output",
                  {"data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\ndata: "
                   "{\"error\":{\"code\":\"upstream_error\",\"message\":\"reset\"}}\n\n"},
                  R"J({"failed":{"error":"upstream_error: reset","cost":0.0,"retryable":true,"before_output":false}})J",
                  {"content:partial"}},
        RoundCase{"other_error_before_output",
                  {"data: {\"error\":{\"code\":\"server_error\",\"message\":\"oops\"}}\n"},
                  R"J({"failed":{"error":"server_error: oops","cost":0.0,"retryable":true,"before_output":false}})J",
                  {}},
        RoundCase{"non_json_payload_skipped",
                  {"data: not json\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"fine\"}}]}\n\n"},
                  R"J({"complete":{"content":"fine","thinking":null,"cost":0.0}})J",
                  {"content:fine"}},
        RoundCase{"unterminated_last_line_not_read_as_event",
                  {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: "
                   "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
                  R"J({"complete":{"content":"a","thinking":null,"cost":0.0}})J",
                  {"content:a"}},
        RoundCase{"empty_body", {}, R"J({"complete":{"content":"","thinking":null,"cost":0.0}})J", {}}),
    round_row);

// The text sent before the failure does not save the round: the outcome is an error that carries
// the source's own message.
TEST(ChatStreamReader, TransportErrorEndsTheRound) {
    chat_test::MemoryChunkSource source({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n"});
    // Queued after the first chunk, so the second read is the one that fails.
    source.fail_next();
    chat_test::RecordingSink sink;
    CancelFlag cancel;
    auto outcome = chat_test::run_coroutine(stream_response(source, sink, cancel));
    EXPECT_EQ(chat_test::describe(outcome), json({{"error", "Stream read error: connection reset by peer"}}));
}

// Cancelling is no error: the text and calls gathered so far come back as a normal outcome, and
// the collected call is still announced.
TEST(ChatStreamReader, CancelReturnsWhatAccumulated) {
    chat_test::MemoryChunkSource source(
        {"data: {\"choices\":[{\"delta\":{\"content\":\"so far\"}}]}\n",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"n\"}}]}}]}\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\" dropped\"}}]}\n"});
    CancelFlag cancel;
    // on_take gets the number of pieces already taken, so 2 means the third read has begun. Its
    // piece is still handed over, but the reader drops it: " dropped" appears in no event.
    source.on_take = [&](std::size_t taken) {
        if (taken == 2) cancel.cancelled = true;
    };
    chat_test::RecordingSink sink;
    auto outcome = chat_test::run_coroutine(stream_response(source, sink, cancel));
    EXPECT_EQ(chat_test::describe(outcome)["pending"]["content"], "so far");
    EXPECT_EQ(sink.events, (std::vector<std::string>{"content:so far", "tool_call:c|n|"}));
}

// With accept 0 the sink is closed from the start, so the first send fails. Text and tool calls
// report this with different messages.
TEST(ChatStreamReader, ClosedChannelGivesTheSendTexts) {
    auto const content = read_chunks({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, 0);
    EXPECT_EQ(content.outcome, json({{"error", "Failed to send event: channel closed"}}));
    auto const calls = read_chunks(
        {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"c\",\"function\":{\"name\":\"n\"}}]}}]}\n"}, 0);
    EXPECT_EQ(calls.outcome, json({{"error", "Failed to send tool call event: channel closed"}}));
}

TEST(ChatStreamReader, LogsTheSkippedLinesAndTheDoneMarker) {
    // Must exist before the read, since the lines are written while it runs.
    tavro::test::LogCapture capture;
    // Holds lines the reader skips, a bare JSON line and the marker. The finish reason arrives
    // before [DONE], so the marker's log line can show it.
    read_chunks({"event: ping\nretry: 5\n{\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\ndata: [DONE]\n"});
    EXPECT_EQ(capture.lines_containing("[ChatModelWorker] Skipping unrecognized SSE line: event: ping").size(), 1u);
    EXPECT_EQ(capture.lines_containing("[ChatModelWorker] Raw JSON line (no data: prefix): {\"choices\"").size(), 1u);
    EXPECT_EQ(
        capture
            .lines_containing(
                "[ChatModelWorker] Stream [DONE] marker received — finish_reason: Some(\"stop\"), pending_tools: 0")
            .size(),
        1u);
}

}  // namespace
}  // namespace tavro::chat_model_worker
