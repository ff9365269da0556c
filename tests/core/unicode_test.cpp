/*
 * Pins down the Unicode text helpers with one table per topic: trimming, case mapping,
 * normalisation, UTF-8 validity and cutting to a size. Each row holds an input with the exact text
 * or count expected, and its test calls the related helpers on that same input so that their
 * answers must agree. A theme shared by the tables is ill-formed UTF-8: trimming and cutting keep
 * such bytes as they are, while case mapping, NFC and the explicit repair put U+FFFD in their
 * place.
 */
#include "core/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tavro::unicode {
namespace {

// Names a row's test after its label. It works for any row type with a `label`, which must be
// unique in its suite and made of letters, digits and underscores.
template <typename T>
std::string row_name(testing::TestParamInfo<T> const& info) {
    return std::string(info.param.label);
}

// `both`, `start` and `end` are the text left after trimming at both ends, at the start alone and
// at the end alone.
struct TrimCase {
    std::string_view label, input, both, start, end;
    bool blank;
};
class UnicodeTrim : public testing::TestWithParam<TrimCase> {};

TEST_P(UnicodeTrim, RemovesWhiteSpaceAtTheEnds) {
    auto const& c = GetParam();
    EXPECT_EQ(trim(c.input), c.both);
    EXPECT_EQ(trim_start(c.input), c.start);
    EXPECT_EQ(trim_end(c.input), c.end);
    // Blank has to match an empty result from `trim`, so the empty string counts as blank too.
    EXPECT_EQ(is_blank(c.input), c.blank);
}

// An ill-formed byte isn't white space, so it stops the trim like a letter. In the last row the
// final space goes, but the one before `\xC3` stays because that byte shields it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeTrim,
    testing::Values(
        TrimCase{"ascii", " \ta b\r\n", "a b", "a b\r\n", " \ta b", false},
        TrimCase{"no_break_space", "\u00A0x\u00A0", "x", "x\u00A0", "\u00A0x", false},
        TrimCase{"ideographic_space", "\u3000x\u3000", "x", "x\u3000", "\u3000x", false},
        TrimCase{"line_and_paragraph_separators", "\u2028x\u2029", "x", "x\u2029", "\u2028x", false},
        TrimCase{"next_line", "\u0085x\u0085", "x", "x\u0085", "\u0085x", false},
        // Not White_Space, though often invisible: must survive.
        TrimCase{"zero_width_space_kept", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", "\u200Bx\uFEFF", false},
        TrimCase{"only_white_space", " \u00A0\u3000\u2028", "", "", "", true}, TrimCase{"empty", "", "", "", "", true},
        TrimCase{"invalid_bytes_stop_the_trim", " \xFF x \xC3 ", "\xFF x \xC3", "\xFF x \xC3 ", " \xFF x \xC3", false}),
    row_name<TrimCase>);

struct CaseMappingCase {
    std::string_view label, input, folded, lowered;
};
class UnicodeCaseMapping : public testing::TestWithParam<CaseMappingCase> {};

// Folding is meant for comparing and lowering for display, so the two differ on purpose: ß folds
// to `ss` but stays ß when lowered.
TEST_P(UnicodeCaseMapping, FoldsAndLowersFully) {
    auto const& c = GetParam();
    EXPECT_EQ(fold_case(c.input), c.folded);
    EXPECT_EQ(to_lower(c.input), c.lowered);
}

// A mapping can change the length, so a result can't be assumed to fit in the input's space: İ is
// 2 bytes and becomes `i` plus a combining dot, 3 bytes, while `A\xFF` grows from 2 bytes to 4.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeCaseMapping,
                         testing::Values(CaseMappingCase{"ascii", "Hello World", "hello world", "hello world"},
                                         CaseMappingCase{"sharp_s_expands_when_folded", "Straße", "strasse", "straße"},
                                         CaseMappingCase{"capital_sharp_s", "\u1E9E", "ss", "ß"},
                                         // Root locale, not Turkish: the dot stays as a combining mark.
                                         CaseMappingCase{"dotted_capital_i", "İ", "i\u0307", "i\u0307"},
                                         CaseMappingCase{"dotless_i_untouched", "ı", "ı", "ı"},
                                         // Lower-casing knows the word-final sigma; folding maps every sigma alike.
                                         CaseMappingCase{"final_sigma", "ΣΑΣ", "σασ", "σας"},
                                         CaseMappingCase{"ligature_folds_to_letters", "\uFB01", "fi", "\uFB01"},
                                         CaseMappingCase{"invalid_bytes_replaced", "A\xFF", "a\uFFFD", "a\uFFFD"}),
                         row_name<CaseMappingCase>);

struct NfcCase {
    std::string_view label, input, expected;
};
class UnicodeNfc : public testing::TestWithParam<NfcCase> {};

TEST_P(UnicodeNfc, Composes) { EXPECT_EQ(to_nfc(GetParam().input), GetParam().expected); }

// Text that is already a single scalar can still change: the angstrom sign becomes U+00C5. Marks
// are sorted before they combine: the dot below (U+0323) goes ahead of the circumflex (U+0302),
// and only then do all three join into U+1EAD.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeNfc,
                         testing::Values(NfcCase{"combining_acute", "e\u0301", "\u00E9"},
                                         NfcCase{"already_composed", "caf\u00E9", "caf\u00E9"},
                                         NfcCase{"angstrom_sign", "\u212B", "\u00C5"},
                                         NfcCase{"marks_reordered", "a\u0302\u0323", "\u1EAD"},
                                         NfcCase{"hangul_jamo", "\u1100\u1161", "\uAC00"},
                                         NfcCase{"invalid_bytes_replaced", "e\xCC", "e\uFFFD"}),
                         row_name<NfcCase>);

// Octal escapes (\200) where a hex escape would swallow the next letter.
struct ValidityCase {
    // `lossy` is the repaired text; `scalars` is the count expected for the raw bytes and for the
    // repaired text alike.
    std::string_view label, bytes;
    bool valid;
    std::string_view lossy;
    std::size_t scalars;
};
class UnicodeValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(UnicodeValidity, ReplacesEachIllFormedPartOnce) {
    auto const& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    auto const lossy = to_valid_utf8(c.bytes);
    EXPECT_EQ(lossy, c.lossy);
    // Repair has to be final: its output must pass the check that the input may have failed.
    EXPECT_TRUE(is_valid_utf8(lossy));
    EXPECT_EQ(count_scalars(c.bytes), c.scalars);
    // Counting treats invalid input as the lossy text would read.
    EXPECT_EQ(count_scalars(lossy), c.scalars);
}

// A cut-off but well-begun sequence counts as one part, so `\xE2\x82` gives one U+FFFD. Where the
// second byte can't follow the lead, each byte stands alone: the surrogate `\xED\xA0\x80` gives
// three and `\xF4\x90\x80\x80` four. `\xC0` can't begin a sequence at all, so the overlong pair
// gives two.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeValidity,
    testing::Values(ValidityCase{"empty", "", true, "", 0}, ValidityCase{"ascii", "abc", true, "abc", 3},
                    ValidityCase{"all_lengths", "aé€😀", true, "aé€😀", 4},
                    ValidityCase{"lone_continuation", "a\200b", false, "a\uFFFDb", 3},
                    ValidityCase{"truncated_three_byte", "\xE2\x82", false, "\uFFFD", 1},
                    ValidityCase{"ascii_run_then_cut_sequence", "abc\xE2\x82", false, "abc\uFFFD", 4},
                    ValidityCase{"truncated_four_byte_then_ascii", "\xF0\x9F\230a", false, "\uFFFDa", 2},
                    ValidityCase{"overlong", "\xC0\xAF", false, "\uFFFD\uFFFD", 2},
                    ValidityCase{"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD", 3},
                    ValidityCase{"above_max_code_point", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
                    ValidityCase{"invalid_lead", "\xFF", false, "\uFFFD", 1}),
    row_name<ValidityCase>);

// One limit serves both directions: `prefix` is what fits from the front, `suffix` what fits from
// the back.
struct ByteCutCase {
    std::string_view label, text;
    std::size_t max_bytes;
    std::string_view prefix, suffix;
};
class UnicodeByteCut : public testing::TestWithParam<ByteCutCase> {};

TEST_P(UnicodeByteCut, NeverSplitsASequence) {
    auto const& c = GetParam();
    EXPECT_EQ(cut_to_bytes(c.text, c.max_bytes), c.prefix);
    EXPECT_EQ(cut_to_last_bytes(c.text, c.max_bytes), c.suffix);
    // The length and offset helpers must name the same cut as the text helpers; the suffix offset
    // is the text's size less the suffix's.
    EXPECT_EQ(utf8_prefix_length(c.text, c.max_bytes), c.prefix.size());
    EXPECT_EQ(utf8_suffix_offset(c.text, c.max_bytes), c.text.size() - c.suffix.size());
}

// A cut inside a sequence moves so that less is kept, never more. `€a€` has 7 bytes: with a limit
// of 5, the prefix falls back to 4 bytes, and the suffix moves from offset 2, inside the first €,
// on to 3. When not even one character fits, the result is empty. Stray `\xFF` bytes belong to no
// sequence, so a cut may fall between them.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnicodeByteCut,
    testing::Values(ByteCutCase{"fits", "abc", 5, "abc", "abc"}, ByteCutCase{"ascii", "abcdef", 3, "abc", "def"},
                    ByteCutCase{"zero", "abc", 0, "", ""}, ByteCutCase{"inside_two_byte", "aéb", 2, "a", "b"},
                    ByteCutCase{"inside_three_byte", "€a€", 5, "€a", "a€"},
                    ByteCutCase{"on_boundaries", "€a€", 4, "€a", "a€"},
                    ByteCutCase{"inside_four_byte", "😀😀", 5, "😀", "😀"},
                    ByteCutCase{"nothing_fits", "😀", 3, "", ""},
                    ByteCutCase{"partial_sequence_at_end", "ab\xE2\x82", 3, "ab", "b\xE2\x82"},
                    ByteCutCase{"invalid_bytes_cut_anywhere", "\xFF\xFF\xFF", 2, "\xFF\xFF", "\xFF\xFF"}),
    row_name<ByteCutCase>);

// The limit here counts scalar values, not bytes: 3 of `aé€😀` are 6 bytes.
struct ScalarCutCase {
    std::string_view label, text;
    std::size_t max_scalars;
    std::string_view expected;
};
class UnicodeScalarCut : public testing::TestWithParam<ScalarCutCase> {};

TEST_P(UnicodeScalarCut, KeepsWholeScalarValues) {
    auto const& c = GetParam();
    EXPECT_EQ(cut_to_scalars(c.text, c.max_scalars), c.expected);
}

// A limit beyond the end returns the whole text. In the last row the cut-off `\xE2\202` uses up
// one of the two places and `a` the other, and the bad bytes come back unrepaired.
INSTANTIATE_TEST_SUITE_P(Cases, UnicodeScalarCut,
                         testing::Values(ScalarCutCase{"zero", "aé€😀", 0, ""},
                                         ScalarCutCase{"some", "aé€😀", 3, "aé€"},
                                         ScalarCutCase{"exact", "aé€😀", 4, "aé€😀"},
                                         ScalarCutCase{"more_than_there_is", "aé€😀", 10, "aé€😀"},
                                         // A combining mark is its own scalar value.
                                         ScalarCutCase{"splits_before_combining_mark", "e\u0301x", 1, "e"},
                                         ScalarCutCase{"invalid_part_counts_once", "\xE2\202ab", 2, "\xE2\202a"}),
                         row_name<ScalarCutCase>);

}  // namespace
}  // namespace tavro::unicode
