#pragma once
// The vault's one source of randomness: every key, salt, nonce and ephemeral secret comes from here.
#include <cstdint>
#include <span>

namespace tavro::vault {

// Fills the whole buffer from the kernel (getrandom, repeated on short reads and signals; the
// random device where the call does not exist). Any other failure stops the process with
// "operating system randomness is unavailable". Thread-safe. A test build reaches that stop through
// the fault point "vault.random_source" (TAVRO_TEST_FAULTS=vault.random_source=fail).
void fill_random(std::span<std::uint8_t> buffer);

// libsodium started once (picks its fastest implementations); idempotent and thread-safe.
void ensure_sodium_ready() noexcept;

}  // namespace tavro::vault
