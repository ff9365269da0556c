/*
 * Checks three readers of cloud run JSON (the run creation reply, a stream snapshot and its output
 * events), mostly by the exact error text they give. Each reader has an outcome helper that turns
 * its result into a string, a table of rows run through that helper, and a plain test for the
 * values read. The first two readers take raw text, so their errors end in a line and column. The
 * events reader takes an already parsed value, so its errors carry no position.
 */
#include "workers/cloud_run_records.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace tavro::cloud_agent_worker {
namespace {

using nlohmann::json;

// One row shape serves all three tables; a row differs only in the text it feeds in and the error
// it expects.
struct ReaderCase {
    // Becomes part of the test name, so it must be unique within its table and hold only letters,
    // digits and underscores.
    char const* label;
    char const* input;
    char const* error;  // empty: reads
};

std::string reader_row(testing::TestParamInfo<ReaderCase> const& info) { return info.param.label; }

// Success maps to the empty string, so one comparison covers both the rows that read and the rows
// that fail.
std::string creation_outcome(std::string_view body) {
    auto reply = read_run_creation_reply(body);
    if (!reply) return reply.error().message;
    return "";
}

class CreationReplyTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(CreationReplyTable, ErrorText) { EXPECT_EQ(creation_outcome(GetParam().input), GetParam().error); }

// Columns count from 1 and mark where reading stopped. In not_a_uuid that is the closing quote of
// "abc", column 25. In duplicate_run_id it is the end of the second key, column 34, so the repeat
// is refused before its value is read. In no_data it is the closing brace, column 16, since only
// there is the field known to be absent. A missing run_id and a null one both read, and unknown
// members are skipped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreationReplyTable,
    testing::Values(ReaderCase{"empty_data", R"({"data": {}})", ""},
                    ReaderCase{"null_run_id", R"({"data": {"run_id": null}})", ""},
                    ReaderCase{"extra_members", R"({"data": {"run_id": null, "x": 1}, "meta": []})", ""},
                    ReaderCase{
                        "not_a_uuid", R"({"data": {"run_id": "abc"}})",
                        "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 "
                        "column 25"},
                    ReaderCase{"no_data", R"({"run_id": null})", "missing field `data` at line 1 column 16"},
                    ReaderCase{"data_a_string", R"({"data": "x"})",
                               "invalid type: string \"x\", expected struct RunInvocationResponse at line 1 column 12"},
                    ReaderCase{"not_an_object", "[]",
                               "invalid length 0, expected struct DataEnvelope with 1 element at line 1 column 2"},
                    ReaderCase{"run_id_a_number", R"({"data": {"run_id": 5}})",
                               "invalid type: integer `5`, expected a string at line 1 column 21"},
                    ReaderCase{"duplicate_run_id", R"({"data": {"run_id": null, "run_id": null}})",
                               "duplicate field `run_id` at line 1 column 34"},
                    ReaderCase{"trailing", R"({"data": {}} x)", "trailing characters at line 1 column 14"}),
    reader_row);

// Upper case, no hyphens, braces and the urn prefix must all come back as the same lower-case
// hyphenated text.
TEST(CreationReply, RunIdInEveryTextForm) {
    for (char const* id : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "67e5504410b1426f9247bb680e5fe0c8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        auto reply = read_run_creation_reply(json{{"data", {{"run_id", id}}}}.dump());
        // ASSERT, not EXPECT, because the lines below dereference the reply and then its run_id.
        ASSERT_TRUE(reply) << id << ": " << reply.error().message;
        ASSERT_TRUE(reply->data.run_id);
        EXPECT_EQ(reply->data.run_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    }
}

std::string snapshot_outcome(std::string_view data) {
    auto payload = read_stream_snapshot(data);
    if (!payload) return payload.error().message;
    return "";
}

class SnapshotTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(SnapshotTable, ErrorText) { EXPECT_EQ(snapshot_outcome(GetParam().input), GetParam().error); }

// A repeated status is refused, yet a repeat inside output_events passes, and so does a list that
// is really an object: the snapshot reader leaves the shape of the events to read_output_events.
// Only status is required here.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotTable,
    testing::Values(
        ReaderCase{"status_only", R"({"data": {"status": "running"}})", ""},
        ReaderCase{"no_status", R"({"data": {"output_events": []}})", "missing field `status` at line 1 column 30"},
        ReaderCase{"status_twice", R"({"data": {"status": "a", "status": "b"}})",
                   "duplicate field `status` at line 1 column 33"},
        ReaderCase{"events_an_object_reads", R"({"data": {"status": "running", "output_events": {}}})", ""},
        ReaderCase{"repeat_inside_events_reads",
                   R"({"data": {"status": "running", "output_events": [{"type": "text", "text": "a", "text": "b"}]}})",
                   ""},
        ReaderCase{"message_a_number", R"({"data": {"status": "failed", "status_message": 3}})",
                   "invalid type: integer `3`, expected a string at line 1 column 49"},
        ReaderCase{"not_json", R"({"data": )", "EOF while parsing a value at line 1 column 9"}),
    reader_row);

TEST(Snapshot, DataLinesJoinedWithLineFeedsRead) {
    // The line feeds fall between JSON tokens, where they count as whitespace, so a payload spread
    // over several data lines still reads.
    auto payload = read_stream_snapshot("{\"data\":\n{\"status\": \"completed\",\n\"output\": \"done\"}}");
    ASSERT_TRUE(payload) << payload.error().message;
    EXPECT_EQ(payload->data.status, "completed");
    EXPECT_EQ(payload->data.output, "done");
    // An absent list reads as JSON null, which differs from an empty array.
    EXPECT_EQ(payload->data.output_events, nullptr);
}

// The text must be valid JSON, because json::parse throws on bad input before the reader is
// called.
std::string events_outcome(char const* text) {
    auto events = read_output_events(json::parse(text));
    if (!events) return events.error().message;
    return "";
}

class OutputEventsTable : public testing::TestWithParam<ReaderCase> {};

TEST_P(OutputEventsTable, ErrorText) { EXPECT_EQ(events_outcome(GetParam().input), GetParam().error); }

// A tag may be a name, matched with its case, or an index into the list in the unknown variant
// text: 0 is text, 6 is error, and 7 is one past the end. Durations must be written as integers,
// so 1000.0 fails although it is whole, and 2147483648 is one more than an i32 holds. When several
// fields are missing, only the first is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, OutputEventsTable,
    testing::Values(
        ReaderCase{"empty", "[]", ""}, ReaderCase{"not_a_list", "{}", "invalid type: map, expected a sequence"},
        ReaderCase{"a_string", R"("x")", "invalid type: string \"x\", expected a sequence"},
        ReaderCase{"element_not_an_object", R"([1])",
                   "invalid type: integer `1`, expected struct CloudRunOutputEventEnvelope"},
        ReaderCase{"no_tag", R"([{"text": "hello"}])", "missing field `type`"},
        ReaderCase{"capitalised_tag", R"([{"type": "Text", "text": "hello"}])",
                   "unknown variant `Text`, expected one of `text`, `thinking`, `tool_call`, `tool_result`, "
                   "`tool_audit`, `workflow`, `error`"},
        ReaderCase{"numeric_tag", R"([{"type": 0, "text": "hello"}, {"type": 6, "message": "m"}])", ""},
        ReaderCase{"numeric_tag_past_the_end", R"([{"type": 7}])",
                   "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        ReaderCase{"tag_a_boolean", R"([{"type": true}])", "invalid type: boolean `true`, expected variant identifier"},
        ReaderCase{"duration_fraction", R"([{"type": "thinking", "text": "x", "duration_ms": 1.5}])",
                   "invalid type: floating point `1.5`, expected i32"},
        ReaderCase{"duration_written_with_fraction", R"([{"type": "thinking", "text": "x", "duration_ms": 1000.0}])",
                   "invalid type: floating point `1000.0`, expected i32"},
        ReaderCase{"duration_whole", R"([{"type": "thinking", "text": "x", "duration_ms": 1500}])", ""},
        ReaderCase{"duration_past_i32", R"([{"type": "thinking", "text": "x", "duration_ms": 2147483648}])",
                   "invalid value: integer `2147483648`, expected i32"},
        ReaderCase{"result_without_is_error",
                   R"([{"type": "text", "text": "a"}, {"type": "tool_result", "id": "c1", "content": "ok"}])",
                   "missing field `is_error`"},
        ReaderCase{"is_error_null", R"([{"type": "tool_result", "id": "c1", "content": "ok", "is_error": null}])",
                   "invalid type: null, expected a boolean"},
        ReaderCase{"arguments_an_object", R"([{"type": "tool_call", "id": "c1", "name": "n", "arguments": {}}])",
                   "invalid type: map, expected a string"},
        ReaderCase{"first_missing_in_order", R"([{"type": "tool_audit"}])", "missing field `id`"},
        ReaderCase{"details_anything", R"([{"type": "workflow", "state": "s", "details": [1, "x"]}])", ""}),
    reader_row);

TEST(OutputEvents, FieldsReadAndTheLastRepeatWins) {
    // The parser keeps the last value of a repeated key, so "b" has already replaced "a" before
    // the reader sees the list.
    auto events = read_output_events(json::parse(
        R"([{"type": "tool_call", "id": "c1", "name": "search", "extra": 1},
            {"type": "text", "text": "a", "text": "b"},
            {"type": "workflow", "state": "awaiting_approval", "checkpoint_id": "k", "details": {"pending_approvals": [1]}}])"));
    ASSERT_TRUE(events) << events.error().message;
    ASSERT_EQ(events->size(), 3u);
    // std::get throws if the entry holds another kind, so this line also checks that the tag chose
    // the right type.
    auto const& call = std::get<output::ToolCall>((*events)[0].event);
    EXPECT_EQ(call.id, "c1");
    EXPECT_EQ(call.name, "search");
    // Absent optional fields stay empty here; the reader fills in no default.
    EXPECT_EQ(call.arguments, std::nullopt);
    EXPECT_EQ(call.status, std::nullopt);
    EXPECT_EQ(std::get<output::Text>((*events)[1].event).text, "b");
    auto const& workflow = std::get<output::Workflow>((*events)[2].event);
    EXPECT_EQ(workflow.checkpoint_id, "k");
    ASSERT_TRUE(workflow.details);
    EXPECT_EQ(*workflow.details, json::parse(R"({"pending_approvals": [1]})"));
}

}  // namespace
}  // namespace tavro::cloud_agent_worker
