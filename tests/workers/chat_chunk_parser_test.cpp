/*
 * Runs a table of JSON payloads through parse_sse_data twice, as a streamed delta and as a whole
 * message, and compares the result field by field with the row's expectation. A row gives its
 * streamed result and, where the whole-message reading differs, a second one; otherwise the first
 * serves both modes. Rows share no state, so their order does not matter. A separate test captures
 * log output and checks which skipped payloads leave a debug line.
 */
#include "workers/chat_chunk_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace tavro::chat_model_worker {
namespace {

using Kind = StreamText::Kind;

// The defaults describe a parse that extracted nothing and met no error, so a row written as {}
// still asserts that every field stays empty. Designated initializers in the rows must follow the
// declaration order here.
struct Expected {
    std::vector<StreamText> events = {};
    std::vector<ToolCallChunk> chunks = {};
    std::optional<std::string> finish_reason = std::nullopt;
    std::optional<std::string> error = std::nullopt;
    bool retryable = false;
    // Separate from retryable: code 429 expects retryable alone, while code "upstream_error"
    // expects both flags.
    bool upstream_error = false;
    // Set from a number or numeric text: "0.0042" yields 0.0042, while "cheap" leaves it absent
    // without raising an error.
    std::optional<double> cost = std::nullopt;
    // Must be valid JSON text, because expect_result parses it before comparing.
    std::string reasoning_details = "[]";
};

// The label becomes part of the test's name, so it has to be unique in the table and use just
// letters, digits and underscores.
struct ParserCase {
    char const* label = "";
    char const* payload = "";
    Expected streamed = {};
    std::optional<Expected> whole = std::nullopt;  // when the whole-message mode reads it differently
};

std::string row_name(testing::TestParamInfo<ParserCase> const& info) { return info.param.label; }

class ChunkParserTable : public testing::TestWithParam<ParserCase> {};

// Non-fatal checks let one run report all the fields that differ. The trace adds the mode, since
// both calls for a row come through here.
void expect_result(ParseResult const& got, Expected const& want, char const* mode) {
    SCOPED_TRACE(mode);
    // Vector equality covers count and order, so content has to precede thinking where a row lists
    // them that way.
    EXPECT_EQ(got.events, want.events);
    EXPECT_EQ(got.tool_call_chunks, want.chunks);
    EXPECT_EQ(got.finish_reason, want.finish_reason);
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.retryable, want.retryable);
    EXPECT_EQ(got.upstream_error, want.upstream_error);
    EXPECT_EQ(got.cost, want.cost);
    // Comparing as JSON ignores spacing and key order. The parentheses matter: brace
    // initialization could wrap the value in one more array.
    EXPECT_EQ(nlohmann::json(got.reasoning_details), nlohmann::json::parse(want.reasoning_details));
}

TEST_P(ChunkParserTable, BothModes) {
    auto const& c = GetParam();
    expect_result(parse_sse_data(c.payload, PayloadMode::Streamed), c.streamed, "streamed");
    // value_or swaps in the complete second expectation and merges nothing, so a row with whole
    // set must repeat any streamed field that still applies.
    expect_result(parse_sse_data(c.payload, PayloadMode::WholeMessage), c.whole.value_or(c.streamed), "whole message");
}

// The first location that exists decides, even when it is empty: a top-level delta with content ""
// hides the one in choices, and no event results. Content arrays keep strings and text members, so
// ["a",{"text":"b"},{"x":1},7] gives "ab". Tool calls take an unsigned index or else their array
// position, which numbers three calls 0, 1 and 7, while index -1 falls back to 0. An id of ""
// stays distinct from a missing one. A data object is unwrapped when alone but not beside meta.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ChunkParserTable,
    testing::Values(
        ParserCase{"delta_content", R"({"choices":[{"delta":{"content":"Hi"}}]})", {.events = {{Kind::Content, "Hi"}}}},
        ParserCase{
            "message_only_in_whole_mode",
            R"({"choices":[{"message":{"content":"Hi","reasoning_content":"hmm","tool_calls":[{"id":"c","function":{"name":"n","arguments":"{}"}}],"reasoning_details":[{"k":1}]}}]})",
            {},
            Expected{.events = {{Kind::Content, "Hi"}, {Kind::Thinking, "hmm"}},
                     .chunks = {{0, "c", "n", "{}"}},
                     .reasoning_details = R"([{"k":1}])"}},
        ParserCase{"message_thinking_member",
                   R"({"choices":[{"message":{"thinking":"deep"}}]})",
                   {},
                   Expected{.events = {{Kind::Thinking, "deep"}}}},
        ParserCase{"top_level_delta_wins",
                   R"({"delta":{"content":"top"},"choices":[{"delta":{"content":"inner"}}]})",
                   {.events = {{Kind::Content, "top"}}}},
        ParserCase{"first_existing_pointer_decides_even_empty",
                   R"({"delta":{"content":""},"choices":[{"delta":{"content":"inner"}}]})",
                   {}},
        ParserCase{"content_array_joined",
                   R"({"choices":[{"delta":{"content":["a",{"text":"b"},{"x":1},7]}}]})",
                   {.events = {{Kind::Content, "ab"}}}},
        ParserCase{"content_object_text",
                   R"({"choices":[{"delta":{"content":{"text":"t"}}}]})",
                   {.events = {{Kind::Content, "t"}}}},
        ParserCase{"content_and_thinking_content_first",
                   R"({"choices":[{"delta":{"thinking":"th","content":"co"}}]})",
                   {.events = {{Kind::Content, "co"}, {Kind::Thinking, "th"}}}},
        ParserCase{"thinking_not_text_ignored", R"({"choices":[{"delta":{"thinking":["x"]}}]})", {}},
        ParserCase{"error_message_and_numeric_code",
                   R"({"error":{"message":"rate limited","code":429}})",
                   {.error = "429: rate limited", .retryable = true}},
        ParserCase{"error_code_only_upstream",
                   R"({"error":{"code":"upstream_error"}})",
                   {.error = "upstream_error: Model stream failed", .retryable = true, .upstream_error = true}},
        ParserCase{"error_bare_text", R"({"error":"boom"})", {.error = "boom"}},
        ParserCase{"error_null_is_no_error",
                   R"({"error":null,"choices":[{"delta":{"content":"x"}}]})",
                   {.events = {{Kind::Content, "x"}}}},
        ParserCase{"error_without_message_or_code_parses_on",
                   R"({"error":{"type":"x"},"choices":[{"finish_reason":"stop"}]})",
                   {.finish_reason = "stop"}},
        ParserCase{"error_code_upper_case_retryable",
                   R"({"error":{"message":"m","code":"RATE_LIMIT_EXCEEDED"}})",
                   {.error = "RATE_LIMIT_EXCEEDED: m", .retryable = true}},
        ParserCase{
            "error_code_404_not_retryable", R"({"error":{"message":"gone","code":404}})", {.error = "404: gone"}},
        ParserCase{"error_code_digit_text_with_plus",
                   R"({"error":{"message":"busy","code":"+503"}})",
                   {.error = "+503: busy", .retryable = true}},
        ParserCase{"error_code_equal_to_message",
                   R"({"error":{"message":"timeout","code":"timeout"}})",
                   {.error = "timeout", .retryable = true}},
        ParserCase{"error_code_other_type_ignored", R"({"error":{"message":"m","code":true}})", {.error = "m"}},
        ParserCase{"gateway_wrapper_502",
                   R"({"status":502,"body":{"error":{"message":"bad upstream"}}})",
                   {.error = "HTTP 502: bad upstream", .retryable = true}},
        ParserCase{"gateway_wrapper_400_without_message",
                   R"({"status":400,"body":"nope"})",
                   {.error = "HTTP 400: Gateway API error"}},
        ParserCase{"gateway_wrapper_200_body_parsed",
                   R"({"status":200,"body":{"choices":[{"delta":{"content":"wrapped"}}]}})",
                   {.events = {{Kind::Content, "wrapped"}}}},
        ParserCase{"data_envelope_unwrapped",
                   R"({"data":{"cost":"0.5","choices":[{"delta":{"content":"d"}}]}})",
                   {.events = {{Kind::Content, "d"}}, .cost = 0.5}},
        ParserCase{
            "data_beside_meta_not_unwrapped", R"({"data":{"choices":[{"delta":{"content":"d"}}]},"meta":1})", {}},
        ParserCase{
            "tool_calls_numbered_by_position",
            R"({"choices":[{"delta":{"tool_calls":[{"id":"a","function":{"name":"x","arguments":"{"}},{"function":{"arguments":"}"}},{"index":7,"id":""}]}}]})",
            {.chunks = {{0, "a", "x", "{"}, {1, std::nullopt, std::nullopt, "}"}, {7, "", std::nullopt, ""}}}},
        ParserCase{"tool_call_index_not_unsigned_uses_position",
                   R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":5,"arguments":{}}}]}}]})",
                   {.chunks = {{0, std::nullopt, std::nullopt, ""}}}},
        ParserCase{
            "finish_reason_only", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", {.finish_reason = "stop"}},
        ParserCase{"cost_as_text",
                   R"({"cost":"0.0042","choices":[{"delta":{"content":"c"}}]})",
                   {.events = {{Kind::Content, "c"}}, .cost = 0.0042}},
        ParserCase{"cost_kept_with_error", R"({"cost":1,"error":"boom"})", {.error = "boom", .cost = 1.0}},
        ParserCase{"cost_of_other_type_ignored", R"({"cost":"cheap"})", {}},
        ParserCase{
            "reasoning_details_not_array_is_empty", R"({"choices":[{"delta":{"reasoning_details":{"a":1}}}]})", {}},
        ParserCase{"reasoning_details_copied",
                   R"({"delta":{"reasoning_details":[{"t":"x"},2]}})",
                   {.reasoning_details = R"([{"t":"x"},2])"}},
        ParserCase{"not_json", "not json {", {}}, ParserCase{"json_scalar", "42", {}},
        ParserCase{"choices_not_array",
                   R"({"choices":{"0":{"delta":{"content":"keyed"}}}})",
                   {.events = {{Kind::Content, "keyed"}}}}),
    row_name);

// The capture has to exist before the parse calls, because it is searched afterwards for the lines
// they logged.
TEST(ChunkParserLog, DebugLinesNameWhatWasSkipped) {
    test::LogCapture capture;
    parse_sse_data("{\"no\":", PayloadMode::Streamed);
    // A finish_reason alone counts as something extracted, so this payload must not produce the
    // "No events" line.
    parse_sse_data(R"({"choices":[{"finish_reason":"stop"}]})", PayloadMode::Streamed);
    parse_sse_data(R"({"unrelated":true})", PayloadMode::Streamed);
    EXPECT_EQ(capture.lines_containing("[ChatModelWorker] Non-JSON SSE data: {\"no\":").size(), 1u);
    EXPECT_EQ(
        capture.lines_containing("[ChatModelWorker] No events extracted from SSE data: {\"unrelated\":true}").size(),
        1u);
    EXPECT_EQ(capture.lines_containing("No events extracted from SSE data: {\"choices\"").size(), 0u);
}

}  // namespace
}  // namespace tavro::chat_model_worker
