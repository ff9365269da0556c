#pragma once
// UUIDs (RFC 9562). Read from any usual text form, always written lower-case hyphenated.
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // 8-4-4-4-12, lower case.
    std::string to_string() const;
    // 32 lower-case hex digits, no hyphens.
    std::string to_simple_string() const;
    bool is_nil() const;
    int version() const { return bytes[6] >> 4; }
    // True for the RFC 4122/9562 variant (10xx in the top bits of byte 8).
    bool is_rfc_variant() const { return (bytes[8] & 0xC0) == 0x80; }

    auto operator<=>(Uuid const&) const = default;
};

// The namespaces of RFC 9562 appendix C, for name-based ids.
extern Uuid const kUuidNamespaceDns;
extern Uuid const kUuidNamespaceUrl;
extern Uuid const kUuidNamespaceOid;
extern Uuid const kUuidNamespaceX500;

// Accepts, in either letter case: hyphenated (8-4-4-4-12), 32 plain hex digits, braced
// "{...hyphenated...}" and "urn:uuid:" + hyphenated. No trimming. Fails (InvalidInput) with a text like
// "invalid length: expected length 32 for simple format, found 3",
// "invalid group count: expected 5, found 2", "invalid group length in group 4: expected 12, found 13",
// "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 3"
// (positions from 1).
Result<Uuid> parse_uuid(std::string_view text);
bool is_uuid(std::string_view text);
// Only the hyphenated form (either case), as URL hosts and path segments use it.
bool is_hyphenated_uuid(std::string_view text);
// parse_uuid, then lower-case hyphenated: two spellings of one id compare equal afterwards.
Result<std::string> canonical_uuid(std::string_view text);

// Random (version 4) from libsodium's CSPRNG.
Uuid uuid_v4();
std::string new_uuid_v4_string();
// Name-based (version 5, SHA-1).
Uuid uuid_v5(Uuid const& name_space, std::string_view name);

}  // namespace tavro
