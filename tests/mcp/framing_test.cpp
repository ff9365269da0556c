// The response reader over a real pipe: what it skips, what ends a request, and the line cap.
#include "mcp/framing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"

namespace tavro::mcp {
namespace {

// A reader over a pipe already holding `text`, its write end closed.
struct Fed {
    // Everything is set up in the constructor body, in this order: fill the pipe, close its write
    // end, then build the reader. With no writer left, a read past the text meets the end of the
    // stream instead of waiting.
    explicit Fed(std::string const& text, std::size_t max_line = kMaxLineBytes) {
        std::array<int, 2> fds{};
        EXPECT_EQ(::pipe(fds.data()), 0);
        // The whole text goes in before anything reads, so it must fit in the pipe's own buffer or
        // this write would block. The longest text used here is a little over 3000 bytes.
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        auto created = WakeFd::create();
        EXPECT_TRUE(created);
        wake = std::make_shared<WakeFd>(std::move(*created));
        reader.emplace(UniqueFd(fds[0]), wake, max_line);
    }
    std::shared_ptr<WakeFd> wake;
    // Optional because the reader can only be built once the pipe and the wake descriptor exist,
    // inside the constructor body.
    std::optional<LineReader> reader;
};

struct ReadCase {
    char const* name;
    std::string stream;
    // Success and failure share one string so that a single comparison covers both. A string
    // result keeps its JSON quotes: the result "end" is expected as "\"end\"".
    std::string outcome;  // the result's JSON, or "error: <message>"
};

class ResponseReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ResponseReading, PicksTheAwaitedResponseOutOfTheStream) {
    Fed fed(GetParam().stream);
    // Each case waits for id 5, so the streams vary what surrounds or imitates that id.
    auto read = read_response(*fed.reader, 5, "tools/list");
    auto got = read ? read->dump() : "error: " + read.error().message;
    EXPECT_EQ(got, GetParam().outcome);
}

// The first case has a server request that carries id 5 itself; its `method` member marks it as no
// response. In the second, the results are numbered 1 to 6, so the outcome "6" tells which line
// was taken: 4, "5", -5, 5.5 and a batch holding id 5 were all passed over. Lines that are not
// JSON are skipped, but a JSON object without `jsonrpc` and bytes that are not UTF-8 end the
// request with an error.
INSTANTIATE_TEST_SUITE_P(
    Framing, ResponseReading,
    testing::Values(ReadCase{"skips_blank_log_and_server_messages",
                             "\n   \nserver starting\n"
                             R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":5,"method":"roots/list"})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":5,"result":{"ok":true}})"
                             "\n",
                             R"({"ok":true})"},
                    ReadCase{"skips_stale_string_negative_fractional_and_batch_ids",
                             R"({"jsonrpc":"2.0","id":4,"result":1})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":"5","result":2})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":-5,"result":3})"
                             "\n"
                             R"({"jsonrpc":"2.0","id":5.5,"result":4})"
                             "\n"
                             R"([{"jsonrpc":"2.0","id":5,"result":5}])"
                             "\n"
                             R"({"jsonrpc":"2.0","id":5,"result":6})"
                             "\n",
                             "6"},
                    ReadCase{"null_result_is_no_result",
                             R"({"jsonrpc":"2.0","id":5,"result":null})"
                             "\n",
                             "error: No result in response"},
                    ReadCase{"error_wins_over_result",
                             R"({"jsonrpc":"2.0","id":5,"result":1,"error":{"code":-32000,"message":"nope"}})"
                             "\n",
                             "error: MCP error -32000: nope"},
                    ReadCase{"missing_jsonrpc_is_unreadable",
                             R"({"id":5,"result":1})"
                             "\n",
                             "error: Failed to parse response: missing field `jsonrpc`"},
                    ReadCase{"json_followed_by_text_is_skipped_then_stream_ends",
                             R"({"jsonrpc":"2.0","id":5,"result":1} trailing)"
                             "\n",
                             "error: MCP process closed unexpectedly"},
                    ReadCase{"last_line_without_line_feed_is_read", R"({"jsonrpc":"2.0","id":5,"result":"end"})",
                             R"("end")"},
                    ReadCase{"not_utf8_ends_the_request", "\xff\xfe\n", "error: stream did not contain valid UTF-8"}),
    [](testing::TestParamInfo<ReadCase> const& info) { return std::string(info.param.name); });

TEST(Framing, SkippedLinesAreLoggedWithTheirLevels) {
    // The capture has to exist before the read, since the skipped lines are logged while
    // `read_response` runs.
    test::LogCapture logs;
    // Id 9 is ahead of the awaited 5 and is still reported as stale: the test for a match is
    // equality, not order.
    Fed fed(
        "banner\n"
        R"({"jsonrpc":"2.0","id":9,"result":1})"
        "\n"
        R"({"jsonrpc":"2.0","id":5,"result":2})"
        "\n");
    ASSERT_TRUE(read_response(*fed.reader, 5, "initialize"));
    EXPECT_EQ(
        logs.lines_containing("[MCP]"),
        (std::vector<std::string>{"WARN [MCP] Ignoring non-JSON stdout line while waiting for 'initialize' response",
                                  "WARN [MCP] Skipping stale response id 9 while waiting for id 5 ('initialize')"}));
}

TEST(Framing, AnOverLongLineFailsItsRequestAndIsDroppedUpToItsLineFeed) {
    // The first line is 3000 bytes against a cap of 1024, and a good response follows it. If the
    // tail of the long line were left in the stream, it would be read as a line of its own.
    std::string stream = std::string(3000, 'x') + "\n" +
                         R"({"jsonrpc":"2.0","id":5,"result":"next"})"
                         "\n";
    Fed fed(stream, 1024);
    auto first = read_response(*fed.reader, 5, "tools/list");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "MCP server wrote a stdout line longer than 1024 bytes; the line was discarded");
    // The same reader is used again: the error ended one request, not the stream, and the next
    // line is read from its beginning.
    auto second = read_response(*fed.reader, 5, "tools/list");
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, "next");
}

// Null parameters leave the `params` member out altogether rather than sending it as null.
TEST(Framing, RequestLinesAreCompactInMemberOrderWithSortedParameters) {
    EXPECT_EQ(request_line(2, "tools/list", nullptr), "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n");
    std::array<int, 2> fds{};
    ASSERT_EQ(::pipe(fds.data()), 0);
    StdinWriter in{UniqueFd(fds[1])};
    // The reply only lets `send_request` return, and its result is discarded. Whether or not id 0
    // is the one awaited, the stream ends after this line, so the call cannot hang.
    Fed answer(R"({"jsonrpc":"2.0","id":0,"result":1})"
               "\n");
    // The counter is shared by the whole process and other tests may have moved it, so the
    // expected id is taken from it just before the call.
    auto before = REQUEST_ID.load();
    // Members are given out of order at each level: `name` before `arguments`, `z` before `a`, `y`
    // before `b`. The line feed in `y` must leave as the two characters \n, or it would split the
    // request into two lines.
    nlohmann::json params = {{"name", "echo"}, {"arguments", {{"z", 1}, {"a", {{"y", "\n"}, {"b", 2}}}}}};
    (void)send_request(in, *answer.reader, "tools/call", params);
    std::array<char, 256> buffer{};
    auto got = ::read(fds[0], buffer.data(), buffer.size());
    ::close(fds[0]);
    // The parameters come out sorted at every depth, while the envelope keeps its fixed order of
    // jsonrpc, id, method and params.
    EXPECT_EQ(
        std::string(buffer.data(), static_cast<std::size_t>(got)),
        "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(before) +
            ",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"a\":{\"b\":2,\"y\":\"\\n\"},\"z\":1},\"name\":"
            "\"echo\"}}\n");
    // One request takes exactly one id.
    EXPECT_EQ(REQUEST_ID.load(), before + 1);
}

}  // namespace
}  // namespace tavro::mcp
