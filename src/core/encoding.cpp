// Hand-written rather than libsodium's sodium_base642bin: that one says only "failed", and callers
// put the reason ("Invalid symbol 32, offset 4.") in their own messages.
#include "core/encoding.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavro {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table(std::string_view alphabet) {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto kStandardTable = make_decode_table(kStandard);
constexpr auto kUrlSafeTable = make_decode_table(kUrlSafe);

Error invalid(std::string message) { return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt}; }

Error invalid_symbol(char const* what, unsigned char byte, std::size_t offset) {
    return invalid(std::string(what) + " " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Every 12-bit group as its two symbols: two look-ups per three bytes instead of four.
using PairTable = std::array<std::array<char, 2>, 4096>;
constexpr PairTable make_pair_table(std::string_view alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i)
        table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    return table;
}
constexpr auto kStandardPairs = make_pair_table(kStandard);
constexpr auto kUrlSafePairs = make_pair_table(kUrlSafe);

bool pads(Base64Alphabet alphabet) { return alphabet != Base64Alphabet::UrlSafeNoPad; }

std::size_t encoded_size(std::size_t size, bool pad) {
    std::size_t const rest = size % 3;
    return size / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

#if defined(__x86_64__)
// Twelve bytes to sixteen symbols per step with SSSE3 byte shuffles (Mula and Lemire's scheme): the
// bytes are spread so each 32-bit lane holds one group of three, the four 6-bit indices are moved
// into their own bytes by two multiplies, and a 16-entry shuffle table turns each index into its
// symbol by adding the offset of its range. Reads 16 bytes per step, so it stops 4 short of the end.
__attribute__((target("ssse3"))) std::size_t encode_blocks_ssse3(char* next, std::uint8_t const* data, std::size_t size,
                                                                 Base64Alphabet alphabet) {
    bool const standard = alphabet == Base64Alphabet::Standard;
    __m128i const spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
    __m128i const offsets = _mm_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        static_cast<char>((standard ? '+' : '-') - 62), static_cast<char>((standard ? '/' : '_') - 63), 'A', 0, 0);
    std::size_t done = 0;
    for (; done + 16 <= size; done += 12) {
        __m128i const in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(data + done)), spread);
        __m128i const high = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
        __m128i const low = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
        __m128i const indices = _mm_or_si128(high, low);
        // 0-25 pick 13 ('A'), 26-51 pick 0, 52-61 pick 1-10 (digits), 62 and 63 pick 11 and 12.
        __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
        range = _mm_or_si128(range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), indices), _mm_set1_epi8(13)));
        __m128i const symbols = _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(next), symbols);
        next += 16;
    }
    return done;
}

// The same step on both 128-bit lanes at once: twenty-four bytes to thirty-two symbols, the shuffles
// being per lane. Each lane loads its own sixteen bytes (the second from twelve on), so it stops
// 4 short of the end as well, and leaves the rest to the 16-byte step.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(char* next, std::uint8_t const* data, std::size_t size,
                                                               Base64Alphabet alphabet) {
    bool const standard = alphabet == Base64Alphabet::Standard;
    __m256i const spread = _mm256_broadcastsi128_si256(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
    __m256i const offsets = _mm256_broadcastsi128_si256(_mm_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        static_cast<char>((standard ? '+' : '-') - 62), static_cast<char>((standard ? '/' : '_') - 63), 'A', 0, 0));
    std::size_t done = 0;
    for (; done + 28 <= size; done += 24) {
        __m128i const first = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + done));
        __m128i const second = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + done + 12));
        __m256i const in =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(first), second, 1), spread);
        __m256i const high =
            _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        __m256i const low =
            _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        __m256i const indices = _mm256_or_si256(high, low);
        __m256i range = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        range = _mm256_or_si256(
            range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices), _mm256_set1_epi8(13)));
        __m256i const symbols = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), indices);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(next), symbols);
        next += 32;
    }
    return done;
}

bool has_ssse3() {
    static bool const supported = __builtin_cpu_supports("ssse3");
    return supported;
}

bool has_avx2() {
    static bool const supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

// Writes encoded_size(size, pad) symbols at `next`.
void encode_into(char* next, std::uint8_t const* data, std::size_t size, Base64Alphabet alphabet) {
    char const* const symbols = alphabet == Base64Alphabet::Standard ? kStandard.data() : kUrlSafe.data();
    auto const& pairs = alphabet == Base64Alphabet::Standard ? kStandardPairs : kUrlSafePairs;
    bool const pad = pads(alphabet);
    std::size_t const rest = size % 3;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
        i = encode_blocks_avx2(next, data, size, alphabet);
        next += i / 3 * 4;
    }
    if (has_ssse3()) {
        std::size_t const done = encode_blocks_ssse3(next, data + i, size - i, alphabet);
        i += done;
        next += done / 3 * 4;
    }
#endif
    for (; i + 3 <= size; i += 3) {
        std::uint32_t const n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(next, pairs[n >> 12].data(), 2);
        std::memcpy(next + 2, pairs[n & 0xFFF].data(), 2);
        next += 4;
    }
    if (rest == 1) {
        std::uint32_t const n = std::uint32_t{data[i]} << 16;
        *next++ = symbols[(n >> 18) & 63];
        *next++ = symbols[(n >> 12) & 63];
        if (pad) {
            *next++ = '=';
            *next++ = '=';
        }
    } else if (rest == 2) {
        std::uint32_t const n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        *next++ = symbols[(n >> 18) & 63];
        *next++ = symbols[(n >> 12) & 63];
        *next++ = symbols[(n >> 6) & 63];
        if (pad) *next++ = '=';
    }
}

// Bodies of many megabytes pass through here: the text is sized once and written in place, never
// zero-filled first.
void encode_append(std::string& out, std::uint8_t const* data, std::size_t size, Base64Alphabet alphabet) {
    std::size_t const start = out.size();
    std::size_t const length = encoded_size(size, pads(alphabet));
    // The size is returned as computed: some library versions hand the callback the capacity.
    out.resize_and_overwrite(start + length, [&](char* text, std::size_t) {
        encode_into(text + start, data, size, alphabet);
        return start + length;
    });
}

std::string encode(std::uint8_t const* data, std::size_t size, Base64Alphabet alphabet) {
    std::string out;
    encode_append(out, data, size, alphabet);
    return out;
}

}  // namespace

std::string base64_encode(std::span<std::uint8_t const> bytes, Base64Alphabet alphabet) {
    return encode(bytes.data(), bytes.size(), alphabet);
}
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    return encode(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), alphabet);
}
void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
    encode_append(out, reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), alphabet);
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    auto const& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
    bool const padded = pads(alphabet);

    // Symbols first: a stray byte is reported where it is, before any length or padding fault.
    std::size_t symbols = text.size();
    if (padded) {
        while (symbols > 0 && text[symbols - 1] == '=')
            --symbols;
    }
    for (std::size_t i = 0; i < symbols; ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (table[c] == kInvalid) return fail(invalid_symbol("Invalid symbol", c, i));
    }
    std::size_t const padding = text.size() - symbols;
    if (symbols % 4 == 1) return fail(invalid("Invalid input length."));
    if (padded) {
        if (text.size() % 4 != 0) return fail(invalid("Invalid padding"));
        std::size_t const expected_padding = symbols % 4 == 0 ? 0 : 4 - symbols % 4;
        if (padding != expected_padding) return fail(invalid("Invalid padding"));
    }

    Bytes out;
    out.reserve(symbols / 4 * 3 + 2);
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        std::uint32_t const n = (std::uint32_t{table[static_cast<unsigned char>(text[i])]} << 18) |
                                (std::uint32_t{table[static_cast<unsigned char>(text[i + 1])]} << 12) |
                                (std::uint32_t{table[static_cast<unsigned char>(text[i + 2])]} << 6) |
                                table[static_cast<unsigned char>(text[i + 3])];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    std::size_t const rest = symbols - i;
    if (rest >= 2) {
        std::uint32_t n = (std::uint32_t{table[static_cast<unsigned char>(text[i])]} << 18) |
                          (std::uint32_t{table[static_cast<unsigned char>(text[i + 1])]} << 12);
        if (rest == 3) n |= std::uint32_t{table[static_cast<unsigned char>(text[i + 2])]} << 6;
        // Bits below the last whole byte must be zero, or two texts would decode to the same bytes.
        std::uint32_t const unused_mask = rest == 2 ? 0xFFFF : 0xFF;
        if ((n & unused_mask) != 0) {
            std::size_t const last = i + rest - 1;
            return fail(invalid_symbol("Invalid last symbol", static_cast<unsigned char>(text[last]), last));
        }
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (rest == 3) out.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    return out;
}

Result<std::string> base64_decode_to_string(std::string_view text, Base64Alphabet alphabet) {
    auto bytes = TRY(base64_decode(text, alphabet));
    return std::string(bytes.begin(), bytes.end());
}

std::string hex_encode(std::span<std::uint8_t const> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
    return out;
}
std::string hex_encode(std::string_view bytes) {
    return hex_encode(std::span(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()));
}

Result<Bytes> hex_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit(text[i]) < 0) {
            return fail(
                invalid("Invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i)));
        }
    }
    if (text.size() % 2 != 0) return fail(invalid("Odd number of digits"));
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(digit(text[i]) << 4 | digit(text[i + 1])));
    }
    return out;
}

}  // namespace tavro
