/*
 * Feeds event-stream text to the reader in pieces and checks that the parsed events do not depend
 * on where the pieces end. Each row of the stream table is read whole, then once for every single
 * cut, then one byte at a time, with finish() closing each run. Smaller tests take the line
 * splitter, the parser for one data line and the done marker on their own.
 */
#include "core/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using tavro::sse::Event;
using tavro::sse::EventReader;
using tavro::sse::LineReader;

// Leaves id and retry unset, so a row built with this also checks that the reader filled in
// neither.
Event data_event(std::string data, std::string name = "") { return Event{std::move(name), std::move(data), {}, {}}; }

struct StreamCase {
    std::string_view label;
    std::string_view body;
    std::vector<Event> events;  // including the one finish() gives
};

// Cuts are ascending offsets into body: {3, 5} feeds bytes 0 to 2, then 3 to 4, then the rest.
// With no cuts the last feed gets the whole body.
std::vector<Event> read_in_pieces(std::string_view body, std::vector<std::size_t> const& cuts) {
    EventReader reader;
    std::vector<Event> events;
    std::size_t start = 0;
    for (auto cut : cuts) {
        for (auto& event : reader.feed(body.substr(start, cut - start)))
            events.push_back(std::move(event));
        start = cut;
    }
    for (auto& event : reader.feed(body.substr(start)))
        events.push_back(std::move(event));
    if (auto last = reader.finish()) events.push_back(std::move(*last));
    return events;
}

class SseStreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(SseStreamTest, ReadsTheSameEventsWhereverTheBodyIsCut) {
    auto const& c = GetParam();
    EXPECT_EQ(read_in_pieces(c.body, {}), c.events) << "whole";
    // Cuts run from 1 to size - 1, so neither piece is empty. In crlf_normalised, cut 11 falls
    // between the first CR and its LF.
    for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
        EXPECT_EQ(read_in_pieces(c.body, {cut}), c.events) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 1; cut < c.body.size(); ++cut)
        every_byte.push_back(cut);
    EXPECT_EQ(read_in_pieces(c.body, every_byte), c.events) << "byte by byte";
}

// A block of comments alone gives no event, yet one with just an id or a name does. In
// id_and_retry the second event has no retry: "soon" is not a number, and the 3000 of the first
// block is not carried over.
INSTANTIATE_TEST_SUITE_P(
    Streams, SseStreamTest,
    testing::Values(
        StreamCase{"one_event", "data: {\"a\":1}\n\n", {data_event("{\"a\":1}")}},
        StreamCase{"data_lines_joined", "data: one\ndata: two\n\n", {data_event("one\ntwo")}},
        StreamCase{"crlf_normalised",
                   "event: run\r\ndata: x\r\n\r\ndata: y\r\n\r\n",
                   {data_event("x", "run"), data_event("y")}},
        StreamCase{"lone_cr_kept", "data: a\rb\n\n", {data_event("a\rb")}},
        StreamCase{
            "no_space_and_two_spaces", "data:tight\n\ndata:  loose\n\n", {data_event("tight"), data_event(" loose")}},
        StreamCase{"empty_data_line", "data\n\n", {data_event("")}},
        StreamCase{"comments_and_keep_alives_skipped", ": ping\n\n\n\ndata: x\n: mid\n\n", {data_event("x")}},
        StreamCase{"id_and_retry",
                   "id: 7\nretry: 3000\ndata: x\n\nretry: soon\nid: 8\n\n",
                   {Event{"", "x", "7", 3000}, Event{"", "", "8", std::nullopt}}},
        StreamCase{"unknown_fields_ignored", "foo: bar\ndata: x\n\n", {data_event("x")}},
        StreamCase{"event_without_data", "event: end\n\n", {data_event("", "end")}},
        StreamCase{"utf8_character_split", "data: caf\xC3\xA9\n\n", {data_event("caf\xC3\xA9")}},
        StreamCase{"done_marker", "data: {}\n\ndata: [DONE]\n\n", {data_event("{}"), data_event("[DONE]")}},
        StreamCase{"unterminated_last_block", "data: a\n\ndata: b", {data_event("a"), data_event("b")}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(SseEvent, RecognisesOnlyTheExactDoneMarker) {
    EXPECT_TRUE(data_event("[DONE]").is_done());
    EXPECT_FALSE(data_event(" [DONE]").is_done());
    EXPECT_FALSE(data_event("[DONE]\n{}").is_done());
}

TEST(SseLineReader, DropsACarriageReturnThatArrivedInAnEarlierChunk) {
    LineReader reader;
    EXPECT_THAT(reader.feed("first\r"), testing::IsEmpty());
    // The CR from the first feed is dropped once its LF arrives. The blank line comes out as an
    // empty string, and the unfinished "thi" waits for finish(), which hands it over once.
    EXPECT_THAT(reader.feed("\nsecond\r\n\nthi"), testing::ElementsAre("first", "second", ""));
    EXPECT_EQ(reader.finish(), "thi");
    EXPECT_EQ(reader.finish(), std::nullopt);
}

struct DataLineCase {
    std::string_view label, line;
    std::optional<std::string_view> value;
};
class SseDataLineTest : public testing::TestWithParam<DataLineCase> {};

TEST_P(SseDataLineTest, TakesTheValueAfterTheFieldName) {
    EXPECT_EQ(tavro::sse::data_value(GetParam().line), GetParam().value);
}

// One space after the colon is a separator and a second one is data, so two spaces leave " x".
INSTANTIATE_TEST_SUITE_P(DataLines, SseDataLineTest,
                         testing::Values(DataLineCase{"with_space", "data: x", "x"},
                                         DataLineCase{"without_space", "data:x", "x"},
                                         DataLineCase{"one_space_only", "data:  x", " x"},
                                         DataLineCase{"other_field", "event: x", std::nullopt},
                                         DataLineCase{"bare_json", "{\"a\":1}", std::nullopt}),
                         [](auto const& info) { return std::string(info.param.label); });

}  // namespace
