#pragma once
// Byte <-> text encodings. Decoders are strict: a text another encoder would not have produced fails,
// with a message that says what and where (offsets count bytes from 0).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tavro {

using Bytes = std::vector<std::uint8_t>;

enum class Base64Alphabet {
    Standard,      // A-Z a-z 0-9 + /, "=" padding required (RFC 4648 section 4)
    UrlSafeNoPad,  // A-Z a-z 0-9 - _, no padding accepted (RFC 4648 section 5)
    UrlSafe,       // A-Z a-z 0-9 - _, "=" padding required, as Standard
};

std::string base64_encode(std::span<std::uint8_t const> bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The same symbols appended to `out`, for writers that wrap them in a larger text.
void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Fails (ErrorKind::InvalidInput) with:
//   "Invalid symbol {byte}, offset {offset}."        a byte outside the alphabet (white space and "=" before
//                                                     the final padding included)
//   "Invalid input length."                           a length no encoder produces
//   "Invalid padding"                                 missing, extra or misplaced "="
//   "Invalid last symbol {byte}, offset {offset}."    unused bits of the last symbol not zero
Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The decoded bytes as a std::string (no UTF-8 check).
Result<std::string> base64_decode_to_string(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Lower-case hex.
std::string hex_encode(std::span<std::uint8_t const> bytes);
std::string hex_encode(std::string_view bytes);
// Either letter case. Fails with "Odd number of digits" or "Invalid character '{c}' at position {i}".
Result<Bytes> hex_decode(std::string_view text);

}  // namespace tavro
