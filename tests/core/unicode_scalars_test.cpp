/*
 * Checks reading UTF-8 one scalar value at a time, and the letter-or-number test that splits text
 * into runs. Ill-formed bytes read as U+FFFD, which isn't alphanumeric, so a bad byte also ends a
 * run.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/unicode.hpp"

namespace tavro::unicode {
namespace {

TEST(UnicodeScalars, StepsOverEachScalarAndReadsIllFormedPartsAsReplacement) {
    // The literal is split after `\xFF` because a hex escape takes every hex digit that follows,
    // and `b` is one.
    std::string const text =
        "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF"
        "b";  // a é € 😀 <bad> b
    std::vector<char32_t> scalars;
    std::vector<std::size_t> offsets;
    std::size_t offset = 0;
    while (offset < text.size()) {
        // Recorded before the call, since `next_scalar` moves `offset` past what it read. Lengths
        // 1, 2, 3, 4 and 1 for the bad byte give 0, 1, 3, 6, 10 and 11. The loop ends only because
        // a bad byte also moves it on.
        offsets.push_back(offset);
        scalars.push_back(next_scalar(text, offset));
    }
    EXPECT_THAT(scalars, testing::ElementsAre(U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\uFFFD', U'b'));
    EXPECT_THAT(offsets, testing::ElementsAre(0u, 1u, 3u, 6u, 10u, 11u));
}

struct AlphanumericCase {
    std::string_view label;
    char32_t code_point;
    bool expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a parameter instead
// of its raw bytes.
void PrintTo(AlphanumericCase const& c, std::ostream* out) { *out << c.label; }

class AlphanumericTest : public testing::TestWithParam<AlphanumericCase> {};

TEST_P(AlphanumericTest, IsAlphabeticOrANumber) {
    EXPECT_EQ(is_alphanumeric(GetParam().code_point), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    CodePoints, AlphanumericTest,
    testing::Values(AlphanumericCase{"ascii_letter", U'q', true}, AlphanumericCase{"ascii_digit", U'7', true},
                    AlphanumericCase{"cjk", U'\u4E2D', true}, AlphanumericCase{"cyrillic", U'\u0416', true},
                    // Outside u_isalnum: a letter number, another number and an Alphabetic mark.
                    AlphanumericCase{"roman_numeral_nl", U'\u2163', true},
                    AlphanumericCase{"superscript_two_no", U'\u00B2', true},
                    AlphanumericCase{"ypogegrammeni_mark", U'\u0345', true},
                    AlphanumericCase{"underscore", U'_', false}, AlphanumericCase{"hyphen", U'-', false},
                    AlphanumericCase{"space", U' ', false}, AlphanumericCase{"emoji", U'\U0001F600', false},
                    AlphanumericCase{"replacement", U'\uFFFD', false}),
    [](auto const& info) { return std::string(info.param.label); });

TEST(UnicodeScalars, AlphanumericRunsSplitAtEverythingElse) {
    // Neighbouring separators such as `--` yield no empty run between them, and a letter number
    // joins the digit after it in one run.
    EXPECT_THAT(alphanumeric_runs("read_file--Größe/ⅳ2.x"), testing::ElementsAre("read", "file", "Größe", "ⅳ2", "x"));
    EXPECT_THAT(alphanumeric_runs(""), testing::IsEmpty());
    EXPECT_THAT(alphanumeric_runs(" ,;"), testing::IsEmpty());
    EXPECT_THAT(alphanumeric_runs("ab\xFF"
                                  "cd"),
                testing::ElementsAre("ab", "cd"));
}

}  // namespace
}  // namespace tavro::unicode
