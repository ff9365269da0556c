/*
 * Works on UTF-8 text by code point, with ICU supplying the decoding, character properties, case
 * mapping and normalisation. Scanning, trimming and cutting go through a few small helpers that
 * step forwards or backwards over one code point and report ill-formed bytes as a negative value.
 * Cutting and trimming pass such bytes on unchanged, whereas case mapping and normalisation first
 * replace them with U+FFFD. Offsets and lengths are in bytes unless a name speaks of scalars.
 */
#include "core/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tavro::unicode {
namespace {

// ICU's UTF-8 macros work on unsigned bytes, while plain char may be signed.
std::uint8_t const* bytes_of(std::string_view text) { return reinterpret_cast<std::uint8_t const*>(text.data()); }

// The next code point from `i`, advancing past it; negative for an ill-formed part, which is
// skipped as one unit.
UChar32 next_code_point(std::string_view text, std::size_t& i) {
    UChar32 c = 0;
    // The macro reads the first byte without a bounds check, so `i` must be below text.size() on
    // entry.
    U8_NEXT(bytes_of(text), i, text.size(), c);  // NOLINT(bugprone-inc-dec-in-conditions): ICU's macro
    return c;
}

// ICU's backward helpers take int32_t offsets; a code point spans at most 4 bytes, so a short
// window ending at `i` keeps them correct on texts of any length.
struct Window {
    // `base` is the window's first byte, `index` a position within the window, and `origin` the
    // offset of `base` in the whole text. For i = 10 the window starts at origin 6 with index 4;
    // stepping back over a three-byte character leaves index 1, which is offset 7.
    std::uint8_t const* base;
    std::int32_t index;
    std::size_t origin;
};
Window window_before(std::string_view text, std::size_t i) {
    std::size_t const back = std::min<std::size_t>(i, 4);
    return {bytes_of(text) + (i - back), static_cast<std::int32_t>(back), i - back};
}

// Mirror of next_code_point: `i` must be above 0 on entry and ends at the start of the code point
// just read.
UChar32 previous_code_point(std::string_view text, std::size_t& i) {
    auto w = window_before(text, i);
    UChar32 c = 0;
    U8_PREV(w.base, 0, w.index, c);
    i = w.origin + static_cast<std::size_t>(w.index);
    return c;
}

// Start of the code point that contains byte `i` (i itself when it starts one or the bytes
// before it do not form a sequence reaching it).
std::size_t code_point_start(std::string_view text, std::size_t i) {
    auto w = window_before(text, i);
    U8_SET_CP_START(w.base, 0, w.index);
    return w.origin + static_cast<std::size_t>(w.index);
}

std::size_t leading_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        UChar32 c = next_code_point(text, next);
        // An ill-formed byte counts as text and ends the white space, so trimming never removes
        // it.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = next;
    }
    return i;
}

// `floor` keeps the backward scan out of the space already skipped at the front. For a text of
// three blanks trim() passes 3, gets 3 back and takes a length of 0; scanning on to 0 would make
// its subtraction wrap around.
std::size_t end_without_trailing_space(std::string_view text, std::size_t floor) {
    std::size_t end = text.size();
    while (end > floor) {
        std::size_t previous = end;
        UChar32 c = previous_code_point(text, previous);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    return end;
}

// Gives the ICU calls below well-formed input; text that is already valid is copied unchanged.
std::string valid_or_repaired(std::string_view text) {
    return is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
}

}  // namespace

// Uses the Unicode White_Space property, which includes the no-break space U+00A0.
bool is_white_space(char32_t code_point) { return u_isUWhiteSpace(static_cast<UChar32>(code_point)); }

std::string trim(std::string_view text) {
    std::size_t const start = leading_space(text);
    return std::string(text.substr(start, end_without_trailing_space(text, start) - start));
}

std::string trim_start(std::string_view text) { return std::string(text.substr(leading_space(text))); }

std::string trim_end(std::string_view text) { return std::string(text.substr(0, end_without_trailing_space(text, 0))); }

// Empty text is blank; text holding an ill-formed byte is not.
bool is_blank(std::string_view text) { return leading_space(text) == text.size(); }

// Folding makes texts comparable regardless of case and may change their length: "ß" becomes "ss".
// If ICU reports an error, the repaired but unfolded text is returned.
std::string fold_case(std::string_view text) {
    std::string input = valid_or_repaired(text);
    std::string out;
    // The sink appends to `out`; the size is only a first reservation, and the result may grow
    // beyond it.
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(input.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())),
                           sink, nullptr, status);
    return U_SUCCESS(status) ? out : input;
}

// Mapping depends on context as well as on the single character: a capital sigma at the end of a
// word becomes the final form "ς".
std::string to_lower(std::string_view text) {
    std::string input = valid_or_repaired(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(input.size()));
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale; nullptr would be the user's, and Turkish rules would change "I".
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())), sink,
                              nullptr, status);
    return U_SUCCESS(status) ? out : input;
}

// Uses the root locale as to_lower does, so "i" becomes "I" under any user setting. The text can
// grow in characters: "ß" becomes "SS".
std::string to_upper(std::string_view text) {
    std::string input = valid_or_repaired(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(input.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())), sink,
                              nullptr, status);
    return U_SUCCESS(status) ? out : input;
}

// Composes sequences into single characters where Unicode defines one: "e" followed by U+0301,
// three bytes, becomes "é", two bytes. Texts that look alike can then be compared byte by byte.
std::string to_nfc(std::string_view text) {
    std::string input = valid_or_repaired(text);
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be deleted here.
    icu::Normalizer2 const* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return input;
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<std::int32_t>(input.size()));
    nfc->normalizeUTF8(0, icu::StringPiece(input.data(), static_cast<std::int32_t>(input.size())), sink, nullptr,
                       status);
    return U_SUCCESS(status) ? out : input;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes skip the decoder. Without the cast, a signed char of 0x80 or more would be
        // negative and pass as ASCII.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // The decoder also refuses overlong forms and encoded surrogates, so those make the text
        // invalid too.
        if (next_code_point(bytes, i) < 0) return false;
    }
    return true;
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    // A starting size only: a replacement takes three bytes, so a lone bad byte makes the output
    // longer than the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, most of any text, are copied whole.
        std::size_t run = i;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80)
            ++run;
        if (run > i) {
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        std::size_t const start = i;
        // Each ill-formed unit yields one replacement, not each byte: E2 82 followed by "x" gives
        // a single U+FFFD and then "x".
        if (next_code_point(bytes, i) < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(start, i - start));
        }
    }
    return out;
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    // The decoder moves `i` and the loop header only counts. An ill-formed unit counts as one,
    // matching the single U+FFFD that to_valid_utf8 writes for it.
    for (std::size_t i = 0; i < text.size(); ++count) {
        next_code_point(text, i);
    }
    return count;
}

// "aé€" cut to 2 scalars keeps 1 + 2 = 3 bytes. A limit of 0 gives an empty string, and ill-formed
// units are kept as they are.
std::string cut_to_scalars(std::string_view text, std::size_t max_scalars) {
    std::size_t i = 0;
    for (std::size_t taken = 0; taken < max_scalars && i < text.size(); ++taken) {
        next_code_point(text, i);
    }
    return std::string(text.substr(0, i));
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    // The early return ensures that a byte exists at max_bytes. If it continues a character, the
    // cut moves back to that character's start: "a€" is 4 bytes, and a limit of 3 gives 1.
    return code_point_start(text, max_bytes);
}

// Rounds the other way from utf8_prefix_length: a character split by the cut is dropped from the
// front of the suffix. For "a€b", 5 bytes, and a limit of 3, the cut is at 2, the character starts
// at 1 and ends at 4, so only "b" remains.
std::size_t utf8_suffix_offset(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return 0;
    std::size_t const cut = text.size() - max_bytes;
    std::size_t const start = code_point_start(text, cut);
    if (start == cut) return cut;
    // The cut falls inside a character: skip to the byte after it.
    std::size_t end = start;
    U8_FWD_1(bytes_of(text), end, text.size());  // NOLINT(bugprone-inc-dec-in-conditions): ICU's macro
    // Taking the larger offset keeps the suffix within max_bytes even if the step forward stops
    // short of the cut.
    return std::max(end, cut);
}

// The result can be up to three bytes shorter than the limit, since a split character is left out
// whole.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes) {
    return std::string(text.substr(0, utf8_prefix_length(text, max_bytes)));
}

std::string cut_to_last_bytes(std::string_view text, std::size_t max_bytes) {
    return std::string(text.substr(utf8_suffix_offset(text, max_bytes)));
}

// `offset` must be below text.size(). It moves on even over ill-formed bytes, so a loop calling
// this always makes progress. A real U+FFFD in the text gives the same return value as an
// ill-formed part.
char32_t next_scalar(std::string_view text, std::size_t& offset) {
    UChar32 const c = next_code_point(text, offset);
    return c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c);
}

bool is_alphanumeric(char32_t code_point) {
    auto const c = static_cast<UChar32>(code_point);
    // The Alphabetic property covers more than letters, for instance many dependent vowel signs,
    // which keeps words whole in scripts that use them.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto const mask = U_GET_GC_MASK(c);
    // Accepts decimal digits, letter-like numbers such as Roman numerals, and other numbers such
    // as "½".
    return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// The views point into `text`, whose buffer must outlive them. Ill-formed bytes read as U+FFFD,
// which is not alphanumeric, and so separate runs.
std::vector<std::string_view> alphanumeric_runs(std::string_view text) {
    std::vector<std::string_view> runs;
    std::size_t start = 0;
    bool in_run = false;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t const at = i;
        bool const word = is_alphanumeric(next_scalar(text, i));
        if (word && !in_run) start = at;
        // `at` is the offset before the current character, so the separator stays out of the run:
        // in "ab-c" the hyphen at 2 closes the run from 0 to 2.
        if (!word && in_run) runs.push_back(text.substr(start, at - start));
        in_run = word;
    }
    // A run reaching the end of the text meets no separator and is closed here, like the "c" of
    // "ab-c".
    if (in_run) runs.push_back(text.substr(start));
    return runs;
}

// Returns a view into `text`, empty when there is nothing but white space.
std::string_view first_word(std::string_view text) {
    std::size_t const start = leading_space(text);
    std::size_t end = start;
    while (end < text.size()) {
        std::size_t next = end;
        UChar32 c = next_code_point(text, next);
        // Only real white space ends the word; ill-formed bytes give a negative value and stay
        // part of it.
        if (c >= 0 && u_isUWhiteSpace(c)) break;
        end = next;
    }
    return text.substr(start, end - start);
}

}  // namespace tavro::unicode
