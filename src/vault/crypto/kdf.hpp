#pragma once
// Argon2id key derivation under stored parameters, and the accept-list those parameters must pass
// before any memory is committed to a derivation.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "vault/crypto/crypto_error.hpp"
#include "vault/crypto/secret_bytes.hpp"

namespace tavro::vault {

enum class KdfAlgorithm : std::uint8_t { Argon2id };

struct KdfParams {
    std::uint8_t version = 1;
    KdfAlgorithm algorithm = KdfAlgorithm::Argon2id;
    std::uint32_t memory_kib = 65'536;
    std::uint32_t time_cost = 2;
    std::uint32_t parallelism = 1;
    std::uint32_t output_len = 32;
    std::vector<std::uint8_t> salt;

    bool operator==(KdfParams const&) const = default;
};

// The defaults of a new account, with 16 fresh random salt bytes (the random source's error else).
CryptoResult<KdfParams> default_kdf_params();

// While on, a new account gets the cheapest accepted profile (19456 KiB, 2 passes) instead: the vault
// service tests set up and unlock hundreds of accounts, and the defaults' own cost is theirs to test.
void use_cheapest_kdf_profile_for_testing(bool on);

// Kdf "unsupported KDF version" / "... parallelism" / "... output length" / "... salt length" /
// "... salt value" / "unsupported KDF memory/time profile", checked in that order. Accepted:
// version 1, one lane, 32 output bytes, a 16-byte salt not all zero, and (memory KiB, passes) one
// of (19456, 2), (32768, 2), (65536, 1), (65536, 2).
CryptoResult<void> validate_stored_params(KdfParams const& params);

// Argon2id v0x13 of `password` (no secret, no associated data) into `output_len` zero-initialised
// bytes. Checks only Argon2's own limits (Kdf "invalid Argon2 parameters"). libsodium's Argon2id
// takes one lane, a 16-byte salt and at least 16 output bytes; parameters past those, which the
// accept-list never lets through, fail with Kdf "argon2 derivation failed". Blocking: the default
// profile holds 64 MiB for a few hundred milliseconds.
CryptoResult<SecretBytes> derive_key(std::string_view password, KdfParams const& params);

// The JSON form: an object with the keys in declaration order, the salt as standard Base64.
nlohmann::ordered_json kdf_params_json(KdfParams const& params);

}  // namespace tavro::vault

template <>
struct tavro::JsonEnum<tavro::vault::KdfAlgorithm> {
    static constexpr std::array<std::pair<tavro::vault::KdfAlgorithm, std::string_view>, 1> kTags{
        {{tavro::vault::KdfAlgorithm::Argon2id, "argon2id"}}};
};

// Keys in any order, unknown keys ignored, all required; or the seven values as an array in field
// order ("struct KdfParams with 7 elements"). The salt must be a string of canonical standard Base64.
template <>
struct tavro::JsonRead<tavro::vault::KdfParams> {
    static Result<tavro::vault::KdfParams> read(nlohmann::json const& value, ReadContext& context);
};
