#pragma once
// Unicode text helpers over ICU. Text is UTF-8 in std::string / std::string_view.
//
// Invalid input: every ill-formed part counts as one unit, the way to_valid_utf8 replaces it
// with one U+FFFD (the "maximal subpart" rule, as browsers and Rust's lossy conversion do).
// Trims and cuts only remove bytes, so they keep whatever invalid bytes remain; the functions
// that rewrite text (case mapping, NFC) return valid UTF-8. Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::unicode {

// The Unicode White_Space property (not just ASCII): U+00A0, U+2028, U+3000, ... are white space.
bool is_white_space(char32_t code_point);

std::string trim(std::string_view text);
std::string trim_start(std::string_view text);
std::string trim_end(std::string_view text);
// Empty, or White_Space only.
bool is_blank(std::string_view text);

// Full case folding, for caseless comparison ("ß" and "SS" both fold to "ss").
std::string fold_case(std::string_view text);
// Full lower-casing in the root locale, whatever the user's locale ("İ" becomes "i̇").
std::string to_lower(std::string_view text);
// Full upper-casing in the root locale ("ß" becomes "SS").
std::string to_upper(std::string_view text);
// Canonical composition ("e" + U+0301 becomes "é").
std::string to_nfc(std::string_view text);

bool is_valid_utf8(std::string_view bytes);
// Each ill-formed part becomes U+FFFD; valid input comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Number of scalar values (code points).
std::size_t count_scalars(std::string_view text);
// The first `max_scalars` scalar values.
std::string cut_to_scalars(std::string_view text, std::size_t max_scalars);

// Length of the longest prefix of at most `max_bytes` bytes that does not end inside a
// well-formed sequence.
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);
// Offset of the longest suffix of at most `max_bytes` bytes that does not start inside a
// well-formed sequence.
std::size_t utf8_suffix_offset(std::string_view text, std::size_t max_bytes);
// The prefix / suffix above, as text.
std::string cut_to_bytes(std::string_view text, std::size_t max_bytes);
std::string cut_to_last_bytes(std::string_view text, std::size_t max_bytes);

// ---- Scalars one by one, and word characters ----

// The scalar value that starts at byte `offset` (which must be inside the text), moving `offset`
// past it; an ill-formed part is skipped as one unit and reads as U+FFFD.
char32_t next_scalar(std::string_view text, std::size_t& offset);
// Alphabetic (the Unicode property) or a number (general category Nd, Nl or No): the letters and
// digits of every script. Broader than ICU's u_isalnum, which leaves out Nl, No and marks such as
// U+0345 that are Alphabetic.
bool is_alphanumeric(char32_t code_point);
// The maximal runs of is_alphanumeric scalars, in order, as views into `text`; everything else
// (ill-formed bytes too) separates them.
std::vector<std::string_view> alphanumeric_runs(std::string_view text);

// The first word of `text`: leading White_Space skipped, then everything up to the next
// White_Space code point. Empty when the text is blank.
std::string_view first_word(std::string_view text);

}  // namespace tavro::unicode
