#pragma once
// Minisign signatures of update packages, checked with libsodium. A public key file is two lines
// (an untrusted comment, then Base64 of "Ed" + key id (8 bytes) + Ed25519 key (32 bytes)); a
// signature file four (untrusted comment; Base64 of "Ed" or "ED" + key id + signature (64 bytes);
// "trusted comment: " + text; Base64 of the global signature over signature + trusted text).
// "Ed" signs the bytes themselves, "ED" their BLAKE2b-512 digest. Every part is checked: the key
// id, the signature over the data and the global signature over the trusted comment, so an edited
// comment fails like changed bytes. No state; any thread.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro::maintenance {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text. Fails with "invalid update public key: {why}".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The configuration's form: Base64 of the whole key file.
Result<MinisignPublicKey> parse_configured_public_key(std::string_view base64_text);
// The signature file's text. Fails with "invalid update signature: {why}".
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks `data` against the signature; answers the trusted comment. Fails with "update signature
// was made with another key" or "update signature does not verify" (data or comment changed).
Result<std::string> verify_minisign(MinisignPublicKey const& key, MinisignSignature const& signature,
                                    std::span<std::uint8_t const> data);

}  // namespace tavro::maintenance
