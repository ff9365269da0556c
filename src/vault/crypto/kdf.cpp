/*
 * Makes, reads, checks and writes the parameters of a password-based key derivation, and runs it.
 * Reading stored parameters from JSON does not judge their values, so a caller has to pass them
 * through validate_stored_params before derive_key, which enforces only what the algorithm and the
 * library need. One profile table serves both the accept-list and the test switch.
 */
#include "vault/crypto/kdf.hpp"

#include <sodium.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <tuple>
#include <utility>

#include "core/encoding.hpp"
#include "vault/crypto/random.hpp"

namespace tavro::vault {

namespace {

constexpr std::size_t kSaltBytes = 16;

// The (memory KiB, passes) profiles a stored account may use, the cheapest first.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> kProfiles{
    {{19'456, 2}, {32'768, 2}, {65'536, 1}, {65'536, 2}}};

// Shared by the whole process and read when new parameters are made; checking and derivation
// ignore it.
std::atomic<bool> g_cheapest_profile{false};

// The salt as it travels: a string of canonical standard Base64.
struct Base64Salt {
    std::vector<std::uint8_t> bytes;
};

}  // namespace
}  // namespace tavro::vault

// A type of its own selects this Base64 reader, where a plain byte vector would select another.
// The specialization must precede the KdfParams reader, whose required<Base64Salt> call
// instantiates it.
template <>
struct tavro::JsonRead<tavro::vault::Base64Salt> {
    static Result<tavro::vault::Base64Salt> read(nlohmann::json const& value, ReadContext& context) {
        auto text = JsonRead<std::string>::read(value, context);
        if (!text) return fail(std::move(text).error());
        auto bytes = base64_decode(*text);
        if (!bytes) {
            context.clear_error_path();
            return fail(ErrorKind::InvalidInput, std::move(bytes).error().message);
        }
        return tavro::vault::Base64Salt{std::move(*bytes)};
    }
};

tavro::Result<tavro::vault::KdfParams> tavro::JsonRead<tavro::vault::KdfParams>::read(nlohmann::json const& value,
                                                                                      ReadContext& context) {
    ObjectReader object(value, context, "struct KdfParams");
    // The initialisers run in member order, which is also the order of the array form. Nothing is
    // tested here: the parameters become a result only through finish.
    vault::KdfParams params{
        .version = object.required<std::uint8_t>("version"),
        .algorithm = object.required<vault::KdfAlgorithm>("algorithm"),
        .memory_kib = object.required<std::uint32_t>("memory_kib"),
        .time_cost = object.required<std::uint32_t>("time_cost"),
        .parallelism = object.required<std::uint32_t>("parallelism"),
        .output_len = object.required<std::uint32_t>("output_len"),
        .salt = object.required<vault::Base64Salt>("salt").bytes,
    };
    return object.finish(std::move(params));
}

namespace tavro::vault {

CryptoResult<KdfParams> default_kdf_params() {
    KdfParams params;
    if (g_cheapest_profile.load(std::memory_order_relaxed)) {
        std::tie(params.memory_kib, params.time_cost) = kProfiles.front();
    }
    // Sized first, because fill_random fills the bytes it is given; if it fails, the zero salt is
    // dropped with params.
    params.salt.assign(kSaltBytes, 0);
    CRYPTO_TRY(fill_random(params.salt));
    return params;
}

void use_cheapest_kdf_profile_for_testing(bool on) { g_cheapest_profile.store(on, std::memory_order_relaxed); }

CryptoResult<void> validate_stored_params(KdfParams const& params) {
    if (params.version != 1) return std::unexpected(CryptoError::kdf("unsupported KDF version"));
    if (params.parallelism != 1) return std::unexpected(CryptoError::kdf("unsupported KDF parallelism"));
    if (params.output_len != 32) return std::unexpected(CryptoError::kdf("unsupported KDF output length"));
    if (params.salt.size() != kSaltBytes) return std::unexpected(CryptoError::kdf("unsupported KDF salt length"));
    // all_of is true for an empty range, so the length test has to come first to report an empty
    // salt as a length fault.
    if (std::ranges::all_of(params.salt, [](std::uint8_t byte) { return byte == 0; })) {
        return std::unexpected(CryptoError::kdf("unsupported KDF salt value"));
    }
    // The pair must match as a whole: 32768 KiB with 1 pass is refused though both numbers occur
    // in the table, and so is a costlier 65536 with 3.
    if (std::ranges::find(kProfiles, std::pair{params.memory_kib, params.time_cost}) == kProfiles.end()) {
        return std::unexpected(CryptoError::kdf("unsupported KDF memory/time profile"));
    }
    return {};
}

CryptoResult<SecretBytes> derive_key(std::string_view password, KdfParams const& params) {
    // Memory must reach 8 KiB per lane. With 2 lanes, 8 KiB fails here as invalid parameters,
    // while 16 KiB passes and is refused by the next test as a failed derivation.
    if (params.output_len < 4 || params.parallelism < 1 || params.parallelism > 16'777'215 || params.time_cost < 1 ||
        params.memory_kib < 8 || params.memory_kib < 8ULL * params.parallelism) {
        return std::unexpected(CryptoError::kdf("invalid Argon2 parameters"));
    }
    // What libsodium's Argon2id cannot take (more lanes, another salt length, under 16 output
    // bytes) is refused here, before it allocates: no path of the program asks for it.
    if (params.parallelism != 1 || params.salt.size() != crypto_pwhash_SALTBYTES ||
        params.output_len < crypto_pwhash_BYTES_MIN || password.size() > crypto_pwhash_PASSWD_MAX) {
        return std::unexpected(CryptoError::kdf("argon2 derivation failed"));
    }
    CRYPTO_TRY(ensure_sodium_ready());
    SecretBytes key(params.output_len);
    // Widened before multiplying: 65536 KiB gives 67108864 bytes, and with a 64-bit size_t 4194304
    // KiB does not wrap to 0.
    std::size_t const memory_bytes = static_cast<std::size_t>(params.memory_kib) * 1024U;
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), params.salt.data(), params.time_cost,
                      memory_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return std::unexpected(CryptoError::kdf("argon2 derivation failed"));
    }
    return key;
}

// The ordered type keeps insertion order, where nlohmann::json would sort the keys. A 16-byte salt
// becomes 24 characters, which the salt reader decodes again.
nlohmann::ordered_json kdf_params_json(KdfParams const& params) {
    nlohmann::ordered_json out;
    out["version"] = params.version;
    out["algorithm"] = std::string(json_tag(params.algorithm));
    out["memory_kib"] = params.memory_kib;
    out["time_cost"] = params.time_cost;
    out["parallelism"] = params.parallelism;
    out["output_len"] = params.output_len;
    out["salt"] = base64_encode(std::span<std::uint8_t const>(params.salt));
    return out;
}

}  // namespace tavro::vault
