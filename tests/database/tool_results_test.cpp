/*
 * Exercises storing tool output in SQLite and paging it back out as JSON ranges. Most tests call
 * the database functions directly on one connection and pass the clock in as an argument, so
 * expiry and purging are driven by arithmetic on one base time rather than by waiting. A capture
 * answers with a handle and its first range, and later reads pass that handle with the previous
 * next_offset. Shared expectation code checks the same kind of range table against chunked
 * payloads and against payloads held inline in the result row. The last group drives the coroutine
 * commands through a real runtime and a connection pool, where the caller's right to the
 * conversation is decided first.
 */
#include "database/tool_results.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>

#include "core/hash.hpp"
#include "core/runtime.hpp"
#include "core/uuid.hpp"
#include "database/schema.hpp"
#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using nlohmann::json;
using test::count_rows;
using test::must;

// The base clock in Unix milliseconds. Expiry literals in the expected replies are derived from
// it, so changing it also means changing 1702592000000 in the first capture test.
constexpr std::int64_t kToolResultsNow = 1'700'000'000'000;
// Compared in full, so a change to the wording of this refusal fails both the parser cases and the
// command test.
constexpr std::string_view kInvalidRequest =
    "Expected handle, nonnegative integer offset and optional integer limit; no other fields are accepted.";
// The lower bound of 4 is the longest UTF-8 character. From a character start, a range of that
// size can take in at least one whole character, so a reader following next_offset keeps moving.
constexpr std::string_view kBadBounds = "Use a UTF-8 byte offset and a limit between 4 and 4096 bytes.";

// Turns a refusal into an exception carrying its message, so a test that needs the text stops
// there instead of reading an absent value.
std::string must_reply(ToolResultReply reply) {
    if (!reply) throw std::runtime_error("unexpected result error: " + reply.error().message);
    return std::move(*reply);
}

// One input text with the request it must parse to. The label becomes the test's name suffix, so
// it may hold only letters, digits and underscores and must be unique within the suite.
struct ParseCase {
    std::string_view label;
    std::string_view text;
    std::optional<ReadRequest> expected;  // nothing: refused
};

class ReadRequestTest : public testing::TestWithParam<ParseCase> {};

// The cases without an expected request share one refusal, code and text alike, so the parser
// gives no hint about which field was wrong.
TEST_P(ReadRequestTest, AcceptsTheObjectAndArrayFormsOnly) {
    auto const parsed = ReadRequest::parse_text(GetParam().text);
    if (!GetParam().expected) {
        // The ASSERT form ends the test here, because the next line reads the error, which exists
        // only when parsing was refused.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), (ResultError{ResultErrorCode::InvalidRange, std::string(kInvalidRequest)}));
        return;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->handle, GetParam().expected->handle);
    EXPECT_EQ(parsed->offset, GetParam().expected->offset);
    EXPECT_EQ(parsed->limit, GetParam().expected->limit);
}

// A left-out limit becomes 4096, but an explicit null limit is refused in both forms. The
// member_twice case needs a parser that notices repeated keys: a plain nlohmann parse keeps one of
// them and would accept the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequestTest,
    testing::Values(ParseCase{"object", R"({"handle":"h","offset":5,"limit":100})", ReadRequest{"h", 5, 100}},
                    ParseCase{"object_default_limit", R"( {"offset":0, "handle":"h"} )", ReadRequest{"h", 0, 4096}},
                    ParseCase{"array_of_two", R"(["h", 7])", ReadRequest{"h", 7, 4096}},
                    ParseCase{"array_of_three", R"(["h", 7, 8])", ReadRequest{"h", 7, 8}},
                    ParseCase{"extra_member", R"({"handle":"h","offset":0,"x":1})", std::nullopt},
                    ParseCase{"string_offset", R"({"handle":"h","offset":"5"})", std::nullopt},
                    ParseCase{"negative_offset", R"({"handle":"h","offset":-1})", std::nullopt},
                    ParseCase{"fractional_offset", R"({"handle":"h","offset":1.5})", std::nullopt},
                    ParseCase{"null_limit", R"({"handle":"h","offset":0,"limit":null})", std::nullopt},
                    ParseCase{"missing_offset", R"({"handle":"h"})", std::nullopt},
                    ParseCase{"member_twice", R"({"handle":"h","offset":0,"offset":1})", std::nullopt},
                    ParseCase{"trailing_text", R"({"handle":"h","offset":0} x)", std::nullopt},
                    ParseCase{"array_of_four", R"(["h", 1, 2, 3])", std::nullopt},
                    ParseCase{"array_with_null_limit", R"(["h", 1, null])", std::nullopt},
                    ParseCase{"number_handle", R"({"handle":5,"offset":0})", std::nullopt},
                    ParseCase{"bare_string", R"("h")", std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

// Base for the tests on one connection. The connection is a member initializer, so it is open
// before SetUp inserts the conversation "c" owned by "p-owner" that the helpers use.
class ToolResultsTest : public test::DatabaseTest {
protected:
    void SetUp() override { test::insert_conversation(db, "c", "p-owner"); }

    // Captures and returns the parsed first range, throwing on refusal. The default call id is
    // fixed, so two captures in one test that leave it out belong to the same tool call; different
    // texts then need different ids or they conflict.
    json capture_json(std::string_view content, std::string_view call = "call-1", std::int64_t now = kToolResultsNow) {
        auto const reply = capture_in_db(db, "p-owner", "c", call, content, now);
        if (!reply) throw std::runtime_error("capture failed: " + reply.error().message);
        return json::parse(*reply);
    }
    // Reads as the owner in conversation "c". Tests of another profile or conversation call
    // read_in_db themselves.
    ToolResultReply read_range(std::string handle, std::uint64_t offset, std::uint64_t limit = kMaxReadBytes,
                               std::int64_t now = kToolResultsNow) {
        return read_in_db(db, "p-owner", "c", ReadRequest{std::move(handle), offset, limit}, now);
    }
    // Counts rows, not live payloads: a result whose bytes were purged still counts until its row
    // is deleted.
    std::int64_t artifacts() { return count_rows(db, "SELECT COUNT(*) FROM tool_result_artifacts"); }

    Db db = open();
};

// Compares the reply byte for byte, so key order and the absence of spaces are part of the
// contract. The expiry is the base clock plus 2,592,000,000 ms, which is 30 days:
// 1,700,000,000,000 becomes 1,702,592,000,000. Only the handle is random, so it is read out and
// spliced in.
TEST_F(ToolResultsTest, CaptureAnswersTheFirstRangeAsSortedCompactJson) {
    auto const reply = must_reply(capture_in_db(db, "p-owner", "c", "call-1", "hello", kToolResultsNow));
    auto const handle = json::parse(reply).at("handle").get<std::string>();
    EXPECT_TRUE(is_hyphenated_uuid(handle));
    EXPECT_EQ(reply, R"({"content":"hello","end_of_result":true,"expires_at_unix_ms":1702592000000,"handle":")" +
                         handle +
                         R"(","length_unit":"utf8_bytes","max_read_bytes":4096,"next_offset":5,"offset":0,)"
                         R"("original_format":"text","read_tool":"read_tool_result","total_length":5,)"
                         R"("truncated":false,"type":"tool_result_range"})");
}

// The format is "json" only when one JSON value fills the text, with surrounding spaces allowed. A
// bare number qualifies, while two objects in a row and the empty text count as "text".
TEST_F(ToolResultsTest, RecordsWhetherTheWholeTextIsOneJsonValue) {
    EXPECT_EQ(capture_json(R"(  {"a": [1, 2]} )", "call-json").at("original_format"), "json");
    EXPECT_EQ(capture_json("42", "call-number").at("original_format"), "json");
    EXPECT_EQ(capture_json(R"({"a": 1} {"b": 2})", "call-two-values").at("original_format"), "text");
    // An empty result is complete from the start: its first range has no bytes, ends at 0 and is
    // not truncated.
    auto const empty = capture_json("", "call-empty");
    EXPECT_EQ(empty.at("original_format"), "text");
    EXPECT_EQ(empty.at("content"), "");
    EXPECT_EQ(empty.at("next_offset"), 0);
    EXPECT_EQ(empty.at("end_of_result"), true);
    EXPECT_EQ(empty.at("truncated"), false);
}

// Capture is idempotent per tool call. A retry with equal text gets the existing handle and adds
// no row, and different text for that call is refused rather than replacing what a reader may
// already be paging through.
TEST_F(ToolResultsTest, CapturingAgainGivesTheSameHandleOrAConflict) {
    auto const first = capture_json("same text");
    auto const again = capture_json("same text");
    EXPECT_EQ(again.at("handle"), first.at("handle"));
    EXPECT_EQ(artifacts(), 1);
    auto const other = capture_in_db(db, "p-owner", "c", "call-1", "other text", kToolResultsNow);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(),
              (ResultError{ResultErrorCode::Conflict, "A different result already belongs to this tool call."}));
}

// The limit is inclusive. At exactly 64 MiB the capture succeeds with a truncated first range; one
// more byte is refused, and the row count of 1 shows that the refusal left nothing behind.
TEST_F(ToolResultsTest, AResultMayBeExactly64MiB) {
    std::string content(static_cast<std::size_t>(kMaxResultBytes), 'x');
    auto const accepted = capture_json(content, "call-exact");
    EXPECT_EQ(accepted.at("total_length"), kMaxResultBytes);
    EXPECT_EQ(accepted.at("truncated"), true);
    content.push_back('x');
    auto const refused = capture_in_db(db, "p-owner", "c", "call-over", content, kToolResultsNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ResultErrorCode::StorageLimit);
    EXPECT_THAT(refused.error().message, testing::HasSubstr("exceeds the 64 MiB retention limit"));
    EXPECT_EQ(artifacts(), 1);
}

// The fillers add up to 3 x 64 MiB + (64 MiB - 10) = 256 MiB - 10 bytes, so ten bytes fit and the
// eleventh does not. Their total_bytes column is 0, so this passes only if an inline payload is
// counted by its real length.
TEST_F(ToolResultsTest, TheProfileQuotaCountsOnlyLivePayloads) {
    // Three full results and one 10 bytes short of the 256 MiB quota, written directly.
    must(db.execute(
        "INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, payload, digest, "
        "total_bytes, original_format, expires_at) SELECT 'filler-' || value, 'c', 'p-owner', 'filler-' || value, "
        "zeroblob(CASE value WHEN 4 THEN ?1 - 10 ELSE ?1 END), x'00', 0, 'text', ?2 FROM "
        "(WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < 4) SELECT value FROM n)",
        kMaxResultBytes, kToolResultsNow + 1'000));
    EXPECT_TRUE(capture_in_db(db, "p-owner", "c", "fits-exactly", "0123456789", kToolResultsNow));
    auto const full = capture_in_db(db, "p-owner", "c", "one-byte-more", "x", kToolResultsNow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, ResultErrorCode::StorageLimit);
    EXPECT_THAT(full.error().message, testing::HasSubstr("256 MiB result retention quota is full"));
    // Once a filler expires its payload is purged and no longer counts.
    EXPECT_TRUE(capture_in_db(db, "p-owner", "c", "one-byte-more", "x", kToolResultsNow + 1'000));
}

// "a", a two-byte "é", 5,000 "x", a three-byte "€", "tail": 5,010 bytes.
std::string const kMixedText = "a\xC3\xA9" + std::string(5000, 'x') + "\xE2\x82\xAC" + "tail";

// A read and its outcome. In the accepted cases next_offset equals offset plus content_bytes. The
// content is not listed, because the checker cuts it from the source text.
struct RangeCase {
    std::string_view label;
    std::uint64_t offset;
    std::uint64_t limit;
    std::int64_t content_bytes;  // -1: refused with `error`
    std::int64_t next_offset;
    std::string_view error;
};

// Adds only the parameter interface, since the fixture already brings in the testing::Test base
// and TestWithParam would bring in a second one.
class ToolResultRangeTest : public ToolResultsTest, public testing::WithParamInterface<RangeCase> {};

// A range reply against the text it was read from: the refusal, or the bytes, where the next read
// starts and the flags.
void expect_range(ToolResultReply const& reply, RangeCase const& c, std::string const& text) {
    // The ASSERT macros below return from this helper alone, which is why it returns void. A
    // caller that adds steps after it would still run them following a failure.
    auto const total = static_cast<std::int64_t>(text.size());
    if (c.content_bytes < 0) {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), (ResultError{ResultErrorCode::InvalidRange, std::string(c.error)}));
        return;
    }
    ASSERT_TRUE(reply) << reply.error().message;
    auto const range = json::parse(*reply);
    // Parsing has already undone the JSON escapes, so this size counts the UTF-8 bytes of the text
    // itself, the same unit as the offsets.
    auto const content = range.at("content").get<std::string>();
    EXPECT_EQ(static_cast<std::int64_t>(content.size()), c.content_bytes);
    EXPECT_EQ(content, text.substr(c.offset, content.size()));
    EXPECT_EQ(range.at("next_offset"), c.next_offset);
    // The end is reached when nothing remains after this range, which also holds for an empty
    // range that starts at the end.
    EXPECT_EQ(range.at("end_of_result"), c.next_offset == total);
    // Truncated means that this reply is not the whole text, not that more follows. The range from
    // 5003 to 5010 ends the result and is still truncated, because it skips the beginning.
    EXPECT_EQ(range.at("truncated"), c.offset > 0 || c.next_offset < total);
    EXPECT_EQ(range.at("total_length"), total);
}

TEST_P(ToolResultRangeTest, ServesUtf8SafeRanges) {
    auto const handle = capture_json(kMixedText).at("handle").get<std::string>();
    auto const& c = GetParam();
    expect_range(read_range(handle, c.offset, c.limit), c, kMixedText);
}

// The two-byte character fills offsets 1 and 2, the three-byte one 5003 to 5005. Reading 4005
// bytes from 1000 would stop at 5005, inside the latter, so the range shrinks to 4003 bytes and
// the next starts at 5003. A start inside a character is refused, not moved. Offset 5011 is past
// this text, while 67,108,865 is one more than the 64 MiB any result may have and gets the general
// bounds message.
RangeCase const kMixedTextRanges[] = {
    RangeCase{"from_the_start", 0, 4096, 4096, 4096, ""},
    RangeCase{"cut_before_a_split_character", 1000, 4005, 4003, 5003, ""},
    RangeCase{"starting_on_a_character", 5003, 4096, 7, 5010, ""},
    RangeCase{"smallest_limit", 1, 4, 4, 5, ""},
    RangeCase{"at_the_end", 5010, 4096, 0, 5010, ""},
    RangeCase{"inside_a_character", 2, 4096, -1, 0, "Offset splits a UTF-8 code point. Use the previous next_offset."},
    RangeCase{"past_the_end", 5011, 4096, -1, 0, "Offset is past the end of the result."},
    RangeCase{"limit_too_small", 0, 3, -1, 0, kBadBounds},
    RangeCase{"limit_too_large", 0, 4097, -1, 0, kBadBounds},
    RangeCase{"offset_beyond_any_result", 67'108'865, 4096, -1, 0, kBadBounds},
};

INSTANTIATE_TEST_SUITE_P(Cases, ToolResultRangeTest, testing::ValuesIn(kMixedTextRanges),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(ToolResultsTest, AnExpiredResultLosesItsPayloadThenItsRow) {
    auto const handle = capture_json("kept for a while").at("handle").get<std::string>();
    // One millisecond before expiry the result can still be read, so the next read pins the exact
    // moment: expiry begins when the clock equals the stored time.
    EXPECT_TRUE(read_range(handle, 0, 4096, kToolResultsNow + kResultRetentionMs - 1));

    // This read both refuses and purges; no separate purge runs before the counts below.
    auto const expired = read_range(handle, 0, 4096, kToolResultsNow + kResultRetentionMs);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(),
              (ResultError{ResultErrorCode::Expired, "Result retention expired. Its payload has been removed."}));
    // A captured result has a NULL payload column from the beginning, so this count shows only
    // that the row survived. The empty chunk table is what shows that the bytes are gone.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_artifacts WHERE payload IS NULL"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_chunks"), 0);

    // The same text again for that call changes nothing while the row is kept.
    auto const recaptured =
        capture_in_db(db, "p-owner", "c", "call-1", "kept for a while", kToolResultsNow + kResultRetentionMs);
    ASSERT_FALSE(recaptured);
    EXPECT_EQ(recaptured.error().code, ResultErrorCode::Expired);
    EXPECT_EQ(artifacts(), 1);

    // The next purge (a checkpoint's) 30 days on removes the row itself.
    must(purge_expired(db, kToolResultsNow + 2 * kResultRetentionMs));
    auto const gone = read_range(handle, 0, 4096, kToolResultsNow + 2 * kResultRetentionMs);
    ASSERT_FALSE(gone);
    // The answer changes from Expired to NotFound once the row is gone, because nothing is left to
    // tell the handle from an unknown one.
    EXPECT_EQ(gone.error().code, ResultErrorCode::NotFound);
    EXPECT_EQ(artifacts(), 0);
}

TEST_F(ToolResultsTest, HandlesMustBeUuidsOfThisConversation) {
    auto const handle = capture_json("text").at("handle").get<std::string>();
    // The handle's form is checked apart from its existence: text that is not a UUID is
    // InvalidHandle, and a well-formed UUID without a row is NotFound.
    auto const not_uuid = read_range("result-1", 0);
    ASSERT_FALSE(not_uuid);
    EXPECT_EQ(not_uuid.error(), (ResultError{ResultErrorCode::InvalidHandle, "Expected an opaque result handle."}));

    auto const unknown = read_range(new_uuid_v4_string(), 0);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              (ResultError{ResultErrorCode::NotFound,
                           "Result is unavailable in this conversation (deleted, unknown, or not retained on this "
                           "device)."}));

    // Another spelling of the same id finds it; the reply echoes the handle as asked.
    std::string upper = handle;
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a signed char could produce.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
    auto const found = read_range(upper, 0);
    ASSERT_TRUE(found);
    EXPECT_EQ(json::parse(*found).at("handle"), upper);

    test::insert_conversation(db, "c-other", "p-owner");
    // The same profile owns both conversations, so it is the conversation alone that makes this
    // handle unavailable. The code is the one an unknown handle gets.
    auto const elsewhere = read_in_db(db, "p-owner", "c-other", ReadRequest{handle, 0, 4096}, kToolResultsNow);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().code, ResultErrorCode::NotFound);
}

// Both calls would succeed for the owner: the handle exists and "call-2" is unused. The refusal
// can therefore only come from the profile, and it is the same error for reading and for
// capturing.
TEST_F(ToolResultsTest, AnotherProfileIsRefusedForCaptureAndRead) {
    auto const handle = capture_json("text").at("handle").get<std::string>();
    ResultError const refused{ResultErrorCode::AccessDenied, "Conversation is not owned by the executing profile."};
    auto const read = read_in_db(db, "p-other", "c", ReadRequest{handle, 0, 4096}, kToolResultsNow);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), refused);
    auto const capture = capture_in_db(db, "p-other", "c", "call-2", "text", kToolResultsNow);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), refused);
}

TEST_F(ToolResultsTest, DeletingTheConversationRemovesItsResults) {
    capture_json("first", "call-1");
    capture_json("second", "call-2");
    must(db.execute("DELETE FROM conversations WHERE id = 'c'"));
    EXPECT_EQ(artifacts(), 0);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_chunks"), 0);
}

// ---- payloads kept in chunks ----

constexpr std::int64_t kChunk = kResultChunkBytes;
// A shared constant, since several chunk-edge cases must give the same refusal whether the split
// character lies in one chunk or across two.
constexpr std::string_view kSplitsCodePoint = "Offset splits a UTF-8 code point. Use the previous next_offset.";

// Three chunks: a three-byte "€" across the first edge (kChunk - 1 .. kChunk + 1), a four-byte
// musical G clef across the second (2 kChunk - 2 .. 2 kChunk + 1), a two-byte "é" as the last two bytes.
std::string const kChunkEdgeText = std::string(kChunk - 1, 'a') + "\xE2\x82\xAC" + std::string(kChunk - 4, 'b') +
                                   "\xF0\x9D\x84\x9E" + std::string(100, 'c') + "\xC3\xA9";
// The sum of the pieces above: (kChunk - 1) + 3 + (kChunk - 4) + 4 + 100 + 2 = 2 kChunk + 104.
constexpr std::int64_t kChunkEdgeBytes = 2 * kChunk + 104;

class ChunkEdgeRangeTest : public ToolResultsTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(ChunkEdgeRangeTest, ServesUtf8SafeRangesAcrossChunkEdges) {
    // The case offsets are computed from kChunkEdgeBytes, so a text edited without the constant
    // stops here instead of failing in confusing ways further on.
    ASSERT_EQ(static_cast<std::int64_t>(kChunkEdgeText.size()), kChunkEdgeBytes);
    auto const handle = capture_json(kChunkEdgeText).at("handle").get<std::string>();
    auto const& c = GetParam();
    expect_range(read_range(handle, c.offset, c.limit), c, kChunkEdgeText);
}

// The three-byte character spans kChunk - 1 to kChunk + 1. From kChunk - 4095, 4096 bytes would
// end at kChunk + 1, before its last byte, so the range gives back 4094 and stops at kChunk - 1.
// Starting one byte later ends at kChunk + 2 and keeps all 4096. To make that cut, or to refuse a
// start at kChunk, the reader has to judge characters by the joined bytes and not by one chunk.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkEdgeRangeTest,
    testing::Values(
        RangeCase{"across_the_first_edge", kChunk - 100, 4096, 4096, kChunk + 3996, ""},
        RangeCase{"starting_on_a_character_across_the_edge", kChunk - 1, 4096, 4096, kChunk + 4095, ""},
        RangeCase{"starting_on_a_chunk_whose_first_byte_continues_a_character", kChunk, 4096, -1, 0, kSplitsCodePoint},
        RangeCase{"starting_on_the_last_byte_of_that_character", kChunk + 1, 4096, -1, 0, kSplitsCodePoint},
        RangeCase{"ending_inside_the_character_across_the_edge", kChunk - 4095, 4096, 4094, kChunk - 1, ""},
        RangeCase{"ending_right_after_the_character_across_the_edge", kChunk - 4094, 4096, 4096, kChunk + 2, ""},
        RangeCase{"smallest_limit_holding_the_edge_character", kChunk - 2, 4, 4, kChunk + 2, ""},
        RangeCase{"smallest_limit_cutting_the_edge_character", kChunk - 3, 4, 2, kChunk - 1, ""},
        RangeCase{"four_byte_character_across_the_second_edge", 2 * kChunk - 2, 4096, 106, kChunkEdgeBytes, ""},
        RangeCase{"inside_the_four_byte_character", 2 * kChunk - 1, 4096, -1, 0, kSplitsCodePoint},
        RangeCase{"ending_inside_the_four_byte_character", 2 * kChunk - 4096, 4096, 4094, 2 * kChunk - 2, ""},
        RangeCase{"at_the_last_character", kChunkEdgeBytes - 2, 4, 2, kChunkEdgeBytes, ""},
        RangeCase{"at_the_last_byte", kChunkEdgeBytes - 1, 4096, -1, 0, kSplitsCodePoint},
        RangeCase{"at_the_end", kChunkEdgeBytes, 4096, 0, kChunkEdgeBytes, ""},
        RangeCase{"past_the_end", kChunkEdgeBytes + 1, 4096, -1, 0, "Offset is past the end of the result."}),
    [](auto const& info) { return std::string(info.param.label); });

class PageWalkTest : public ToolResultsTest, public testing::WithParamInterface<std::uint64_t> {};

// Following next_offset from 0 gives back the whole text, whatever the page edges meet.
TEST_P(PageWalkTest, FollowingNextOffsetGivesBackTheWholeText) {
    // The same three-chunk text is walked here, so each run must cross both chunk edges and the
    // characters lying on them.
    auto const handle = capture_json(kChunkEdgeText).at("handle").get<std::string>();
    std::string joined;
    std::uint64_t offset = 0;
    // The page cap turns a next_offset that stops advancing into a failed check below instead of
    // an endless loop.
    for (int pages = 0; pages < 200; ++pages) {
        auto const range = json::parse(must_reply(read_range(handle, offset, GetParam())));
        joined += range.at("content").get<std::string>();
        offset = range.at("next_offset").get<std::uint64_t>();
        if (range.at("end_of_result").get<bool>()) break;
    }
    EXPECT_EQ(offset, static_cast<std::uint64_t>(kChunkEdgeBytes));
    // Comparing to a bool keeps a mismatch from printing both long texts.
    EXPECT_TRUE(joined == kChunkEdgeText);
}

// Different limits put the page edges at different bytes, so characters are met at varying places
// within a page. A page may come back shorter than its limit without being the last.
INSTANTIATE_TEST_SUITE_P(Limits, PageWalkTest, testing::Values(4096u, 4093u, 1000u));

// A text of exactly two chunks has no chunk numbered 2, yet the offset 2 * kChunk falls there. The
// reader must answer an empty final range and not take the absent chunk for lost data.
TEST_F(ToolResultsTest, AResultOfExactlyWholeChunksEndsOnAnEmptyRange) {
    std::string const text(static_cast<std::size_t>(2 * kChunk), 'w');
    auto const handle = capture_json(text).at("handle").get<std::string>();
    auto const last = json::parse(must_reply(read_range(handle, 2 * kChunk - 4, 4)));
    EXPECT_EQ(last.at("content"), "wwww");
    EXPECT_EQ(last.at("end_of_result"), true);
    auto const end = json::parse(must_reply(read_range(handle, 2 * kChunk)));
    EXPECT_EQ(end.at("content"), "");
    EXPECT_EQ(end.at("end_of_result"), true);
}

// A payload size and the chunk lengths expected for it, in chunk order.
struct StoredFormCase {
    std::string_view label;
    std::int64_t size;
    std::vector<std::int64_t> chunk_lengths;
};

class StoredFormTest : public ToolResultsTest, public testing::WithParamInterface<StoredFormCase> {};

// No single blob longer than a chunk: that is what keeps a far range as cheap as the first.
TEST_P(StoredFormTest, APayloadIsKeptInChunksOnly) {
    auto const& c = GetParam();
    auto const handle =
        capture_json(std::string(static_cast<std::size_t>(c.size), 's')).at("handle").get<std::string>();
    // Ordering by chunk number matters, since SQLite promises no row order without it and the
    // lengths are compared as a sequence.
    EXPECT_EQ(must(db.query_all<std::int64_t>(
                  "SELECT length(bytes) FROM tool_result_chunks WHERE handle = ?1 ORDER BY chunk", handle)),
              c.chunk_lengths);
    EXPECT_EQ(must(db.query_all<std::int64_t>("SELECT chunk FROM tool_result_chunks WHERE handle = ?1 ORDER BY chunk",
                                              handle))
                  .size(),
              c.chunk_lengths.size());
    // Captures leave the payload column NULL. Code that takes NULL there to mean purged would lose
    // each chunked result.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_artifacts WHERE payload IS NOT NULL"), 0);
}

// Only the last chunk may be short, and an exact multiple gets no empty chunk after it: kChunk
// gives one row, kChunk + 1 gives rows of kChunk and 1. The empty text still gets one zero-length
// row, which is what tells an empty result from one whose bytes were purged.
INSTANTIATE_TEST_SUITE_P(Cases, StoredFormTest,
                         testing::Values(StoredFormCase{"empty", 0, {0}}, StoredFormCase{"one_byte", 1, {1}},
                                         StoredFormCase{"one_whole_chunk", kChunk, {kChunk}},
                                         StoredFormCase{"one_byte_more", kChunk + 1, {kChunk, 1}},
                                         StoredFormCase{
                                             "two_chunks_and_some", 2 * kChunk + 104, {kChunk, kChunk, 104}}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(ToolResultsTest, AMissingChunkIsAStorageFailureNotAShortRange) {
    auto const handle = capture_json(kChunkEdgeText).at("handle").get<std::string>();
    // Removes the middle of three chunks while the result row keeps its full length. A read at 0
    // needs chunk 0 only and still works.
    must(db.execute("DELETE FROM tool_result_chunks WHERE chunk = 1"));
    EXPECT_TRUE(read_range(handle, 0));
    // The first offset starts in chunk 0 and runs into the gap; the second starts inside it.
    // Offset kChunk + 2 is the first byte after the split character, so a misplaced start cannot
    // be the reason for the refusal.
    for (std::uint64_t const offset :
         {static_cast<std::uint64_t>(kChunk - 100), static_cast<std::uint64_t>(kChunk + 2)}) {
        auto const reply = read_range(handle, offset);
        ASSERT_FALSE(reply) << offset;
        EXPECT_EQ(reply.error().code, ResultErrorCode::StorageFailed) << offset;
    }
}

class PurgedPayloadTest : public ToolResultsTest, public testing::WithParamInterface<std::string> {};

// A purge run on a clock ahead of this one (a later launch, then the clock set back) leaves a row
// whose time has not come by this clock but whose bytes are gone.
TEST_P(PurgedPayloadTest, AResultWhosePayloadIsGoneIsNotFound) {
    // The empty parameter matters most here: without its zero-length chunk, a purged empty result
    // would look like a valid one with no content.
    auto const handle = capture_json(GetParam()).at("handle").get<std::string>();
    // The purge runs at exactly the expiry time, which removes the bytes but keeps the row. The
    // read below goes back to the base clock, by which the row has not expired, so the answer must
    // come from the missing bytes.
    must(purge_expired(db, kToolResultsNow + kResultRetentionMs));
    auto const reply = read_range(handle, 0);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ResultErrorCode::NotFound);
}

// The names come from whether the text is empty, because the parameter itself cannot serve as a
// test name.
INSTANTIATE_TEST_SUITE_P(Texts, PurgedPayloadTest, testing::Values(std::string(), kChunkEdgeText),
                         [](auto const& info) { return std::string(info.param.empty() ? "empty" : "three_chunks"); });

// The trigger rejects chunk number 2, the third of this text, after two chunks have been accepted.
// In SQLite, RAISE(ABORT) undoes just the failing statement, so the capture itself has to roll
// back the earlier inserts for both counts to be zero.
TEST_F(ToolResultsTest, ACaptureWhoseChunkFailsLeavesNothingWritten) {
    must(
        db.execute_batch("CREATE TRIGGER refuse_third_chunk BEFORE INSERT ON tool_result_chunks WHEN NEW.chunk = 2 "
                         "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
    auto const refused = capture_in_db(db, "p-owner", "c", "call-1", kChunkEdgeText, kToolResultsNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ResultErrorCode::StorageFailed);
    EXPECT_EQ(artifacts(), 0);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_chunks"), 0);
}

// The filler holds the quota minus 2 kChunk minus 10 and lives for two retention periods. It still
// counts when the captured results expire after one, so the room for the last capture comes from
// those alone.
TEST_F(ToolResultsTest, TheQuotaCountsChunkedPayloadsByTheirBytesUntilTheyExpire) {
    // One inline filler leaves room for exactly a 2-chunk result and 10 bytes more.
    must(db.execute(
        "INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, payload, digest, "
        "total_bytes, original_format, expires_at) VALUES ('filler', 'c', 'p-owner', 'filler', zeroblob(?1), x'00', "
        "?1, 'text', ?2)",
        kProfileResultQuotaBytes - 2 * kChunk - 10, kToolResultsNow + 2 * kResultRetentionMs));
    // The chunked result has no inline payload, so a quota that summed only that column would miss
    // these 2 kChunk bytes and wrongly accept the one-byte capture below.
    capture_json(std::string(static_cast<std::size_t>(2 * kChunk), 'q'), "chunked");
    EXPECT_TRUE(capture_in_db(db, "p-owner", "c", "fits-exactly", "0123456789", kToolResultsNow));
    auto const full = capture_in_db(db, "p-owner", "c", "one-byte-more", "x", kToolResultsNow);
    ASSERT_FALSE(full);
    EXPECT_THAT(full.error().message, testing::HasSubstr("256 MiB result retention quota is full"));
    // The chunked result and the 10 bytes expire together and free their room.
    EXPECT_TRUE(capture_in_db(db, "p-owner", "c", "one-byte-more", "x", kToolResultsNow + kResultRetentionMs));
}

// The parameter says whether the deleting connection enforces foreign keys, a setting SQLite keeps
// per connection.
class ChunkDeletionTest : public ToolResultsTest, public testing::WithParamInterface<bool> {};

// The chunks go with their result whether or not the connection enforces foreign keys.
TEST_P(ChunkDeletionTest, DeletingTheConversationRemovesTheChunks) {
    capture_json(kChunkEdgeText, "call-1");
    capture_json("", "call-2");
    // Three chunks of the long text plus the single zero-length chunk of the empty one.
    ASSERT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_chunks"), 4);
    // A second connection does the delete, so the setting under test does not depend on how the
    // fixture's own connection was configured. With enforcement off no cascade runs, and the
    // schema must remove the rows by other means such as a trigger.
    Db other = open_raw();
    must(other.execute_batch(GetParam() ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF"));
    must(other.execute("DELETE FROM conversations WHERE id = 'c'"));
    EXPECT_EQ(artifacts(), 0);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_chunks"), 0);
}

INSTANTIATE_TEST_SUITE_P(ForeignKeys, ChunkDeletionTest, testing::Bool(),
                         [](auto const& info) { return std::string(info.param ? "enforced" : "not_enforced"); });

// ---- results written before the chunks ----

constexpr std::int64_t kFarFuture = 4'000'000'000'000;

// A file as the version before the chunks left it: no chunk table, each payload inline. Opening
// it again prepares the schema as a launch does.
class InlineResultTest : public ToolResultsTest {
protected:
    // Writes a row directly with its payload in the result table. The digest is the SHA-256 of the
    // same content, so capturing that text again for the call is recognized as a repeat and not a
    // conflict.
    std::string write_inline(std::string_view content, std::string_view call, std::int64_t expires_at) {
        std::string handle = new_uuid_v4_string();
        auto const digest = sha256(content);
        must(db.execute(
            "INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, payload, digest, "
            "total_bytes, original_format, expires_at) VALUES (?1, 'c', 'p-owner', ?2, ?3, ?4, ?5, 'text', ?6)",
            handle, call, as_blob(content), BlobRef{std::as_bytes(std::span(digest))},
            static_cast<std::int64_t>(content.size()), expires_at));
        return handle;
    }
    // Drops the trigger together with the table so that nothing left in the schema refers to the
    // missing chunks. Rows must be written after this and before the reopening.
    void open_as_older_file() {
        must(db.execute_batch("DROP TRIGGER delete_tool_result_chunks; DROP TABLE tool_result_chunks;"));
    }
    // Replaces the fixture's connection, then applies the connection settings and the schema setup
    // to the new one. The chunk table exists again afterwards, but inline rows stay as they were.
    void open_again() {
        db = open_raw();
        must(configure_connection_with_timeout(db, std::chrono::seconds(5)));
        must(setup_schema(db));
    }
};

// Runs the table used for chunked results, so a reader cannot tell from the replies which way a
// payload is stored.
class InlineResultRangeTest : public InlineResultTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(InlineResultRangeTest, ServesTheSameRanges) {
    open_as_older_file();
    auto const handle = write_inline(kMixedText, "call-1", kFarFuture);
    open_again();
    auto const& c = GetParam();
    expect_range(read_range(handle, c.offset, c.limit), c, kMixedText);
}

INSTANTIATE_TEST_SUITE_P(Cases, InlineResultRangeTest, testing::ValuesIn(kMixedTextRanges),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(InlineResultTest, AnInlineResultIsRecapturedCountedAndPurgedAsBefore) {
    open_as_older_file();
    // Three chunks' worth of bytes in one inline payload, so the far read below lies well beyond
    // the first chunk length.
    std::string const text(static_cast<std::size_t>(3 * kChunk), 'i');
    auto const handle = write_inline(text, "call-1", kFarFuture);
    open_again();

    // The same text for its call finds the old row; its first range comes from the inline bytes.
    auto const again = capture_json(text, "call-1");
    EXPECT_EQ(again.at("handle"), handle);
    EXPECT_EQ(again.at("content").get<std::string>().size(), 4096u);
    // Recapturing does not convert the row: the payload stays inline and no chunks are written
    // beside it, which would count its bytes twice.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM tool_result_chunks"), 0);
    // Only ten bytes remain from this offset, so the reply is shorter than the limit of 4096.
    auto const far = json::parse(must_reply(read_range(handle, 3 * kChunk - 10, 4096)));
    EXPECT_EQ(far.at("content"), std::string(10, 'i'));

    // It still counts toward the quota by its length.
    must(
        db.execute("INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, payload, "
                   "digest, total_bytes, original_format, expires_at) VALUES ('filler', 'c', 'p-owner', 'filler', "
                   "zeroblob(?1), x'00', ?1, 'text', ?2)",
                   kProfileResultQuotaBytes - 3 * kChunk, kFarFuture + kResultRetentionMs));
    // The filler takes the quota minus 3 kChunk and the inline result the rest, so the total is
    // exactly full and a single byte is refused.
    auto const full = capture_in_db(db, "p-owner", "c", "call-2", "x", kToolResultsNow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, ResultErrorCode::StorageLimit);

    // Expiry empties it, frees its room, and 30 days on removes the row.
    auto const expired = read_range(handle, 0, 4096, kFarFuture);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().code, ResultErrorCode::Expired);
    // For an inline row NULL does prove the purge, since this column held the bytes until now.
    EXPECT_EQ(must(db.query_one<std::int64_t>(
                  "SELECT COUNT(*) FROM tool_result_artifacts WHERE handle = ?1 AND payload IS NULL", handle)),
              1);
    EXPECT_TRUE(capture_in_db(db, "p-owner", "c", "call-2", "x", kFarFuture));
    must(purge_expired(db, kFarFuture + kResultRetentionMs));
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM tool_result_artifacts WHERE handle = ?1", handle)),
              0);
}

// The content form wraps code and message with a type and a recoverable flag, true for a bad
// range, which a corrected request can cure, and false for denied access. The JSON form has code
// and message only.
TEST(ResultError, WritesTheModelsToolMessageAndTheCommandRejection) {
    ResultError const range{ResultErrorCode::InvalidRange, "Offset is past the end of the result."};
    EXPECT_EQ(range.content(),
              R"({"error":{"code":"RESULT_INVALID_RANGE","message":"Offset is past the end of the result."},)"
              R"("recoverable":true,"type":"tool_result_error"})");
    ResultError const denied{ResultErrorCode::AccessDenied, "no"};
    EXPECT_EQ(
        denied.content(),
        R"({"error":{"code":"RESULT_ACCESS_DENIED","message":"no"},"recoverable":false,"type":"tool_result_error"})");
    EXPECT_EQ(denied.to_json(), R"({"code":"RESULT_ACCESS_DENIED","message":"no"})");
    EXPECT_EQ(denied.to_error().code, "RESULT_ACCESS_DENIED");
}

// ---- the commands, on a real run-time and the shared connection ----

class FakePendingCalls final : public PendingToolCalls {
public:
    ~FakePendingCalls() override = default;
    // Both ids must match the single stored pair, so a call pending in one conversation gives no
    // access to another. With nothing stored the answer is false.
    boost::asio::awaitable<bool> has_pending_call(std::string tool_call_id, std::string conversation_id) override {
        co_return pending && pending->first == tool_call_id && pending->second == conversation_id;
    }
    std::optional<std::pair<std::string, std::string>> pending;
};

// The active field tells several states apart: absent means no settings callback at all, an error
// means the settings could not be read, and a value holding nothing means that no profile is
// active.
struct AccessCase {
    std::string_view label;
    std::string_view conversation;
    std::optional<Result<std::optional<std::string>>> active;  // nothing: no settings store
    std::optional<std::pair<std::string, std::string>> pending;
    std::optional<std::string_view> error_code;  // nothing: allowed
};

// The services struct holds plain pointers into this fixture, so the pool and the pending-call
// fake must outlive any command that uses them.
class ToolResultCommandFixture : public test::DatabaseTest {
protected:
    void SetUp() override {
        runtime = must(Runtime::start(RuntimeOptions{1, 1}));
        pool = must(DbPool::open(options()));
        must(pool->with_connection([](Db& db) -> Result<void> {
            test::insert_conversation(db, "c", "p-owner");
            // A conversation without an owner, for the case where even an active profile has no
            // claim to it.
            test::insert_conversation(db, "c-unowned", std::nullopt);
            return {};
        }));
        services.pool = pool.get();
        services.blocking = runtime->blocking_executor();
        services.pending_calls = &pending;
    }
    // Members are destroyed in reverse order, the pool and the fake before the runtime. Stopping
    // it here comes ahead of that, while what its work may use still exists.
    void TearDown() override { runtime->stop(); }

    // Starts the task on the runtime and blocks the test thread until it finishes; an exception in
    // the task is rethrown here. Calling it from the runtime's own thread would wait on itself.
    template <typename Awaitable>
    auto run(Awaitable task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }

    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<DbPool> pool;
    FakePendingCalls pending;
    ToolResultServices services;
};

class ToolResultCommandTest : public ToolResultCommandFixture, public testing::WithParamInterface<AccessCase> {};

TEST_P(ToolResultCommandTest, ActsForTheOwnerWhenActiveOrWhenItsCallIsPending) {
    auto const& c = GetParam();
    // Without a value the callback stays unset, which is how a missing settings store is presented
    // to the commands.
    if (c.active) {
        auto const active = *c.active;
        services.active_profile = [active] { return active; };
    }
    pending.pending = c.pending;
    // The call id is the one the pending cases name, so whether access is granted depends on the
    // pair in the fake and not on this argument.
    auto const captured = run(capture_tool_result(services, std::string(c.conversation), "call-1", "payload"));
    if (c.error_code) {
        ASSERT_FALSE(captured);
        EXPECT_EQ(captured.error().code, std::string(*c.error_code));
        return;
    }
    ASSERT_TRUE(captured) << captured.error().message;
    auto const handle = json::parse(*captured).at("handle").get<std::string>();
    // The read repeats the access check with the same services. From offset 3, the seven bytes of
    // "payload" leave "load".
    auto const read =
        run(read_tool_result(services, std::string(c.conversation), "call-1", json{{"handle", handle}, {"offset", 3}}));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(json::parse(*read).at("content"), "load");
}

using Active = Result<std::optional<std::string>>;
using Call = std::pair<std::string, std::string>;
// Access needs an owned conversation and then either its owner active or this very call pending. A
// missing or ownerless conversation is NotFound even for an active profile, and unreadable
// settings are a storage failure, not a denial. Active(std::nullopt) is a readable answer of no
// profile, unlike a bare std::nullopt in that place.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolResultCommandTest,
    testing::Values(
        AccessCase{"owner_is_active", "c", Active(std::optional<std::string>("p-owner")), std::nullopt, std::nullopt},
        AccessCase{"another_profile_is_active", "c", Active(std::optional<std::string>("p-other")), std::nullopt,
                   "RESULT_ACCESS_DENIED"},
        AccessCase{"pending_call_of_this_conversation", "c", Active(std::optional<std::string>("p-other")),
                   Call{"call-1", "c"}, std::nullopt},
        AccessCase{"pending_call_of_another_conversation", "c", Active(std::optional<std::string>("p-other")),
                   Call{"call-1", "c-elsewhere"}, "RESULT_ACCESS_DENIED"},
        AccessCase{"no_profile_but_pending_call", "c", Active(std::nullopt), Call{"call-1", "c"}, std::nullopt},
        AccessCase{"no_settings_and_no_call", "c", std::nullopt, std::nullopt, "RESULT_ACCESS_DENIED"},
        AccessCase{"unreadable_settings", "c", Active(std::unexpected(Error{"broken", ErrorKind::Corrupt, {}})),
                   std::nullopt, "RESULT_STORAGE_FAILED"},
        AccessCase{"conversation_without_owner", "c-unowned", Active(std::optional<std::string>("p-owner")),
                   std::nullopt, "RESULT_NOT_FOUND"},
        AccessCase{"unknown_conversation", "c-missing", Active(std::optional<std::string>("p-owner")), std::nullopt,
                   "RESULT_NOT_FOUND"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(ToolResultCommandFixture, ChecksTheCallerBeforeTheRequestAndRejectsWithTheFixedTexts) {
    services.active_profile = [] { return Active(std::optional<std::string>("p-other")); };
    // Caller and request are both unacceptable here, and the denial wins, so a stranger learns
    // nothing about whether the request was well formed.
    auto const denied = run(read_tool_result(services, "c", "call-1", json("not a request")));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().code, "RESULT_ACCESS_DENIED");
    EXPECT_EQ(denied.error().message, "Result access requires the owning profile or its active tool request.");

    // Changing only the active profile lets the same request through to the parser, whose refusal
    // then shows.
    services.active_profile = [] { return Active(std::optional<std::string>("p-owner")); };
    auto const malformed = run(read_tool_result(services, "c", "call-1", json("not a request")));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().code, "RESULT_INVALID_RANGE");
    EXPECT_EQ(malformed.error().message, kInvalidRequest);
}

TEST_F(ToolResultCommandFixture, WithoutTheSharedConnectionNothingIsRetained) {
    // Copies the services so that only the pool is taken away; the executor stays usable, and the
    // null pool must give an error reply instead of being dereferenced.
    ToolResultServices no_pool = services;
    no_pool.pool = nullptr;
    auto const reply = run(capture(no_pool, "p-owner", "c", "call-1", "payload"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, ResultErrorCode::StorageFailed);
}

}  // namespace
}  // namespace tavro::database
