#pragma once
// The vault's one source of randomness: every key, salt, nonce and ephemeral secret comes from here.
#include <cstdint>
#include <span>

#include "vault/crypto/crypto_error.hpp"

namespace tavro::vault {

inline constexpr char kRandomUnavailable[] = "operating system randomness is unavailable";
inline constexpr char kSodiumUnavailable[] = "the cryptography library could not start";

// Fills the whole buffer from the kernel (getrandom, repeated on short reads and signals; the
// random device where the call does not exist). Any other failure is Operation "operating system
// randomness is unavailable", with the buffer zeroed. Thread-safe. A test build reaches that error
// through the fault point "vault.random_source" (TAVRO_TEST_FAULTS=vault.random_source=fail).
CryptoResult<void> fill_random(std::span<std::uint8_t> buffer);

// libsodium started once (picks its fastest implementations); idempotent and thread-safe. A start
// that failed is Operation "the cryptography library could not start", at every call.
CryptoResult<void> ensure_sodium_ready() noexcept;

}  // namespace tavro::vault
