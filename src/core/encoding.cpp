// Hand-written rather than libsodium's sodium_base642bin: that one says only "failed", and callers
// put the reason ("Invalid symbol 32, offset 4.") in their own messages.
#include "core/encoding.hpp"

#include <array>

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

std::string encode(std::uint8_t const* data, std::size_t size, Base64Alphabet alphabet) {
    char const* const symbols = alphabet == Base64Alphabet::Standard ? kStandard.data() : kUrlSafe.data();
    bool const pad = alphabet == Base64Alphabet::Standard;
    std::size_t const rest = size % 3;
    std::size_t const tail = rest == 0 ? 0 : pad ? 4 : rest + 1;
    // Written through a pointer into a sized string: bodies of many megabytes pass through here.
    std::string out(size / 3 * 4 + tail, '\0');
    char* next = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        std::uint32_t const n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        next[0] = symbols[(n >> 18) & 63];
        next[1] = symbols[(n >> 12) & 63];
        next[2] = symbols[(n >> 6) & 63];
        next[3] = symbols[n & 63];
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
    return out;
}

}  // namespace

std::string base64_encode(std::span<std::uint8_t const> bytes, Base64Alphabet alphabet) {
    return encode(bytes.data(), bytes.size(), alphabet);
}
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    return encode(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size(), alphabet);
}

Result<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet) {
    auto const& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;
    bool const padded = alphabet == Base64Alphabet::Standard;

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
