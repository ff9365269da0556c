// The bridge's line framing, cut into pieces anywhere: exact limit, one byte over, long lines
// spread over many pieces, invalid UTF-8 and a last line without a line feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone_bridge/line_reader.hpp"

namespace tavro::phone_bridge {
namespace {

// Feeds `bytes` in chunks of `piece` and turns every outcome into one string, so a whole run
// compares as a vector. The "L:" prefix keeps an empty line, "L:", visible and a line's text apart
// from a verdict.
std::vector<std::string> frame(std::string const& bytes, std::size_t piece, std::size_t limit) {
    BoundedLineReader reader(limit);
    std::vector<std::string> out;
    auto take = [&out](LineOutcome const& outcome) {
        switch (outcome.kind) {
            case LineOutcome::Kind::Line:
                out.push_back("L:" + outcome.text);
                break;
            case LineOutcome::Kind::TooLarge:
                out.push_back("TOO LARGE");
                break;
            case LineOutcome::Kind::NotUtf8:
                out.push_back("NOT UTF-8");
                break;
        }
    };
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.push(std::string_view(bytes).substr(at, piece));
        // Drained after each push, because one chunk can close several lines: "\n\n" in a piece of
        // 64 gives two.
        while (auto line = reader.next())
            take(*line);
    }
    // Only this call can give up a last line that has no line feed; input that ended in one yields
    // nothing more here.
    if (auto last = reader.finish()) take(*last);
    return out;
}

TEST(BridgeLineReader, LinesComeOutTheSameWhereverThePiecesAreCut) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // The limit is 8: eight digits are a line, nine are refused, and "ok" after them is still
    // framed. A carriage return stays in the text.
    std::vector<Case> const cases{
        {"a\nbb\n", {"L:a", "L:bb"}},
        {"a\r\n", {"L:a\r"}},
        {"last", {"L:last"}},
        {"\n\n", {"L:", "L:"}},
        {"12345678\nok\n", {"L:12345678", "L:ok"}},
        {"123456789\nok\n", {"TOO LARGE", "L:ok"}},
        {"ok\n123456789", {"L:ok", "TOO LARGE"}},
        {"\xff\xfe\nok\n", {"NOT UTF-8", "L:ok"}},
        {"caf\xc3\xa9\n", {"L:caf\xc3\xa9"}},
    };
    for (auto const& c : cases) {
        for (std::size_t piece : {1u, 2u, 3u, 7u, 64u})
            EXPECT_EQ(frame(c.bytes, piece, 8), c.lines) << c.bytes << " / " << piece;
    }
}

TEST(BridgeLineReader, OneMebibyteIsALineAndOneByteMoreIsNot) {
    std::string const exact(kMaxSupervisorLine, 'x');
    auto lines = frame(exact + "\n" + exact + "y\nnext\n", kSupervisorReadBuffer, kMaxSupervisorLine);
    ASSERT_EQ(lines.size(), 3u);
    // The two extra bytes are the "L:" that `frame` puts in front.
    EXPECT_EQ(lines[0].size(), kMaxSupervisorLine + 2);
    EXPECT_EQ(lines[1], "TOO LARGE");
    EXPECT_EQ(lines[2], "L:next");
}

}  // namespace
}  // namespace tavro::phone_bridge
