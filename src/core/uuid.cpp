/*
 * Parses, prints and makes UUIDs, held as 16 bytes in text order. parse_uuid picks the form by
 * length and lets parse_digits convert it; only when that fails does explain scan the text again
 * to word the error. canonical_uuid and the JSON reader build on parse_uuid, so different
 * spellings of one id end as the same bytes. uuid_v4 and uuid_v5 fill the bytes from random data
 * or a hash, then stamp the version and variant bits over them.
 */
#include "core/uuid.hpp"
#include "core/ascii.hpp"
#include "core/json_tagged.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <vector>

namespace tavro {

namespace {

constexpr std::size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

// Reads 32 hex digits, skipping hyphens at the hyphenated positions when `hyphenated`.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
    // The caller must pass exactly 32 characters, or 36 when hyphenated: that yields 16 bytes, and
    // a longer text could write past the array.
    Uuid uuid;
    std::size_t byte = 0;
    int high = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        int const value = hex_digit_value(text[i]);
        if (value < 0) return std::nullopt;
        // Digits pair up: high holds the first until the second arrives, so "6b" becomes 6 << 4 |
        // 11 = 0x6b. -1 means none is pending.
        if (high < 0) {
            high = value;
        } else {
            uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | value);
            high = -1;
        }
    }
    return uuid;
}

Error uuid_error(std::string message) { return Error{std::move(message), ErrorKind::InvalidInput, std::nullopt}; }

// Says why `original` is not a UUID, in the words of the uuid crate.
Error explain(std::string_view original) {
    // Characters are checked first, then the group count, then group lengths, and the first
    // mismatch is reported. offset maps positions back to the unstripped text: the 'z' in "{z}" is
    // at 2.
    std::string_view text = original;
    std::size_t offset = 0;
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
        offset = 9;
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
        offset = 1;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c != '-' && hex_digit_value(c) < 0) {
            // A multi-byte character is shown whole.
            std::size_t length = 1;
            auto const lead = static_cast<unsigned char>(c);
            if (lead >= 0xF0) {
                length = 4;
            } else if (lead >= 0xE0) {
                length = 3;
            } else if (lead >= 0xC0) {
                length = 2;
            }
            // Everything before the first bad character is ASCII, so its byte position is also its
            // character position.
            return uuid_error(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], found `" +
                std::string(text.substr(i, length)) + "` at " + std::to_string(offset + i + 1));
        }
    }
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    while (true) {
        std::size_t const hyphen = text.find('-', start);
        // A leading, trailing or doubled hyphen yields an empty group, so "ab-" counts as two
        // groups.
        groups.push_back(
            text.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start));
        if (hyphen == std::string_view::npos) break;
        start = hyphen + 1;
    }
    if (groups.size() == 1) {
        return uuid_error("invalid length: expected length 32 for simple format, found " + std::to_string(text.size()));
    }
    if (groups.size() != 5) {
        return uuid_error("invalid group count: expected 5, found " + std::to_string(groups.size()));
    }
    for (std::size_t i = 0; i < 5; ++i) {
        if (groups[i].size() != kGroupLengths[i]) {
            return uuid_error("invalid group length in group " + std::to_string(i) + ": expected " +
                              std::to_string(kGroupLengths[i]) + ", found " + std::to_string(groups[i].size()));
        }
    }
    return uuid_error("failed to parse a UUID");
}

constexpr Uuid make_namespace(std::uint8_t first) {
    // 6ba7b8x0-9dad-11d1-80b4-00c04fd430c8, x = 1 (DNS), 1 (URL: ...11), 2 (OID: ...12), 4 (X500: ...14)
    return Uuid{{0x6b, 0xa7, 0xb8, first, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8}};
}

}  // namespace

// Constant arguments to a constexpr function: these are set before any dynamic initialisation, so
// static objects elsewhere can use them.
Uuid const kUuidNamespaceDns = make_namespace(0x10);
Uuid const kUuidNamespaceUrl = make_namespace(0x11);
Uuid const kUuidNamespaceOid = make_namespace(0x12);
Uuid const kUuidNamespaceX500 = make_namespace(0x14);

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // parse_digits expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0xF]);
    }
    return out;
}

std::string Uuid::to_simple_string() const {
    std::string out = to_string();
    std::erase(out, '-');
    return out;
}

bool Uuid::is_nil() const {
    for (auto byte : bytes) {
        if (byte != 0) return false;
    }
    return true;
}

Result<Uuid> parse_uuid(std::string_view text) {
    std::optional<Uuid> parsed;
    // Each form has its own length: 32, 36, 36 + 2 braces = 38, 9 + 36 = 45. The "urn:uuid:" match
    // is case-sensitive, though the digits are not.
    if (text.size() == 32) {
        parsed = parse_digits(text, false);
    } else if (text.size() == 36) {
        parsed = parse_digits(text, true);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        parsed = parse_digits(text.substr(1, 36), true);
    } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        parsed = parse_digits(text.substr(9), true);
    }
    if (parsed) return *parsed;
    return fail(explain(text));
}

bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

// The length test must come first, as parse_digits relies on it. Bypassing parse_uuid keeps the
// other forms out and builds no error text.
bool is_hyphenated_uuid(std::string_view text) { return text.size() == 36 && parse_digits(text, true).has_value(); }

Result<std::string> canonical_uuid(std::string_view text) {
    auto uuid = TRY(parse_uuid(text));
    return uuid.to_string();
}

Uuid uuid_v4() {
    // The static runs sodium_init once, before the first draw, even when several threads arrive
    // together.
    [[maybe_unused]] static bool const sodium_ready = sodium_init() >= 0;
    Uuid uuid;
    randombytes_buf(uuid.bytes.data(), uuid.bytes.size());
    // The version goes in the high nibble of byte 6, the variant in the top two bits of byte 8:
    // 0xA7 becomes 0x47, and 0xFF becomes 0xBF. The other 122 bits stay random.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::string new_uuid_v4_string() { return uuid_v4().to_string(); }

Uuid uuid_v5(Uuid const& name_space, std::string_view name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    // Namespace first, then the name's bytes as given: equal inputs give the same id, and a name
    // in another letter case gives a different one.
    EVP_DigestUpdate(context, name_space.bytes.data(), name_space.bytes.size());
    EVP_DigestUpdate(context, name.data(), name.size());
    EVP_DigestFinal_ex(context, digest, &digest_length);
    EVP_MD_CTX_free(context);
    Uuid uuid;
    // SHA-1 gives 20 bytes; the last 4 are dropped.
    for (std::size_t i = 0; i < 16; ++i)
        uuid.bytes[i] = digest[i];
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x50);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

// The strict reader's UUID, here so the reader itself needs no UUID code.
Result<Uuid> JsonRead<Uuid>::read(nlohmann::json const& value, ReadContext& context) {
    auto text = JsonRead<std::string>::read(value, context);
    // A value the string reader refuses keeps that reader's own error.
    if (!text) return fail(std::move(text).error());
    auto parsed = parse_uuid(*text);
    if (!parsed) {
        context.clear_error_path();
        return fail(ErrorKind::InvalidInput, "UUID parsing failed: " + parsed.error().message);
    }
    return *parsed;
}

}  // namespace tavro
