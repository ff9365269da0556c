#include <gtest/gtest.h>

#include <string>

#include "search/conversation_index.hpp"
#include "support/log_capture.hpp"

namespace tavro::search::test {
namespace {

std::string repeat(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

TEST(ChunkMessage, CountsCharactersAndBreaksAfterTheLastSpaceInTheWindow) {
    // One chunk, equal to the trimmed text.
    auto const short_text = repeat("a", 1500);
    auto const one = chunk_message("  \n" + short_text + "\t ");
    ASSERT_EQ(one.size(), 1U);
    EXPECT_EQ(one[0], (ChunkInput{.text = short_text, .seq = 0}));

    // 1,501 characters whose only space is the 1,400th: the first 1,399, then the last 101.
    auto const spaced = repeat("a", 1399) + " " + repeat("b", 101);
    auto const two = chunk_message(spaced);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[0].text, repeat("a", 1399));
    EXPECT_EQ(two[1], (ChunkInput{.text = repeat("b", 101), .seq = 1}));

    // No white space: cut at exactly 1,500.
    auto const cut = chunk_message(repeat("x", 3000));
    ASSERT_EQ(cut.size(), 2U);
    EXPECT_EQ(cut[0].text.size(), 1500U);
    EXPECT_EQ(cut[1].text.size(), 1500U);

    // A space 201 characters before the cut is outside the window.
    auto const far = chunk_message(repeat("a", 1299) + " " + repeat("b", 1000));
    ASSERT_EQ(far.size(), 2U);
    EXPECT_EQ(far[0].text, repeat("a", 1299) + " " + repeat("b", 200));

    // Four-byte characters count one each; so does U+3000, which is white space.
    auto const wide = repeat("\U0001F600", 1500);
    auto const emoji = chunk_message(wide);
    ASSERT_EQ(emoji.size(), 1U);
    EXPECT_EQ(emoji[0].text, wide);
    auto const ideographic = chunk_message(repeat("\u4e00", 1450) + "\u3000" + repeat("\u4e00", 100));
    ASSERT_EQ(ideographic.size(), 2U);
    EXPECT_EQ(ideographic[0].text, repeat("\u4e00", 1450));

    EXPECT_TRUE(chunk_message(" \n\n  \u00a0\u2028 ").empty());
    EXPECT_TRUE(chunk_message("").empty());
}

TEST(ChunkMessage, KeepsTwelveChunksFromTheFirst18000CharactersWithOneWarning) {
    tavro::test::LogCapture log;
    auto const chunks = chunk_message(repeat("z", 20000));
    ASSERT_EQ(chunks.size(), 12U);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].seq, i);
        EXPECT_EQ(chunks[i].text.size(), 1500U);
    }
    EXPECT_EQ(log.lines_containing("conversation_index: message exceeded 18000 chars; indexing head only").size(), 1U);

    // With spaces: never past character 18,000, whose text is marked.
    auto const words = repeat("word ", 3600) + repeat("tail ", 4400);
    auto const spaced = chunk_message(words);
    ASSERT_LE(spaced.size(), 12U);
    for (auto const& chunk : spaced) {
        EXPECT_LE(chunk.text.size(), 1500U);
        EXPECT_EQ(chunk.text.find("tail"), std::string::npos);
    }
}

TEST(FtsDocument, PutsTheTrimmedTitleOnTheFirstLine) {
    EXPECT_EQ(fts_document(std::string("  Plan  "), "hello"), "Plan\nhello");
    EXPECT_EQ(fts_document(std::string("   "), "hello"), "hello");
    EXPECT_EQ(fts_document(std::nullopt, "hello"), "hello");
}

}  // namespace
}  // namespace tavro::search::test
