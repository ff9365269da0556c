#pragma once
// Vault blobs: a version byte (1), a tag byte and a body. Tag 1 is an XChaCha20-Poly1305 ciphertext
// with associated data (nonce 24, ciphertext, tag 16 after it), tag 2 a sealed box to an X25519 key
// (ephemeral key 32, tag 16, XSalsa20 ciphertext: libsodium's sealed-box layout behind the header),
// tag 4 an Ed25519 signature (64 bytes). Pure functions on libsodium; reentrant on any thread.
//
// Readers check, the first failure deciding: fewer than 2 bytes MalformedWire "blob too short";
// version not 1 UnsupportedVersion; tag 0 or above 5 MalformedWire "unknown tag"; another tag
// (3 and 5 are known) MalformedWire "unexpected tag"; below the kind's minimum (42, 50)
// InvalidCiphertext; then authentication, AuthFailure. No partial plaintext is ever returned.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vault/crypto/crypto_error.hpp"
#include "vault/crypto/secret_bytes.hpp"

namespace tavro::vault {

using Bytes = std::vector<std::uint8_t>;
using KeyView = std::span<std::uint8_t const, 32>;
using ByteView = std::span<std::uint8_t const>;

enum class BlobTag : std::uint8_t { Aead = 1, SealedBox = 2, Signature = 4 };

inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kMacBytes = 16;
inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kAeadBlobMinimum = 2 + kNonceBytes + kMacBytes;  // 42
inline constexpr std::size_t kSealedBlobMinimum = 2 + kKeyBytes + kMacBytes;  // 50
inline constexpr std::size_t kSignatureBlobSize = 2 + kSignatureBytes;        // 66

// Writers answer Operation errors for a random source or library call that fails (the texts of
// `random.hpp`, "XChaCha20-Poly1305 encrypt failed", "24-byte output buffer", "sealing failed",
// "signature operation failed"), never a partial blob.

// A tag-1 blob of `plaintext` under `key`, with a fresh random nonce.
CryptoResult<Bytes> xchacha20_encrypt_with_aad(KeyView key, ByteView plaintext, ByteView associated_data);
// Opens a tag-1 blob; the plaintext is wiped when dropped.
CryptoResult<SecretBytes> xchacha20_decrypt_with_aad(KeyView key, ByteView associated_data, ByteView blob);

// BLAKE2b-24 (no key, salt or personalization) of the ephemeral then the recipient public key.
CryptoResult<std::array<std::uint8_t, kNonceBytes>> sealed_box_nonce(KeyView ephemeral_public_key,
                                                                     KeyView recipient_public_key);
// Whether `public_key` is an X25519 key something can be sealed to: its product with a fresh
// random scalar is not all zero (InvalidKey "low-order X25519 public key" for the all-zero key and
// every other point of small order).
CryptoResult<void> check_x25519_public_key(KeyView public_key);
// A tag-2 blob of `plaintext` to `recipient_public_key`; a low-order recipient key is refused as
// `check_x25519_public_key` refuses it, before anything is sealed.
CryptoResult<Bytes> seal(KeyView recipient_public_key, ByteView plaintext);
// Opens a tag-2 blob with the recipient's X25519 private key. An ephemeral key of low order
// (an all-zero shared secret) is InvalidKey "low-order ephemeral public key", before any opening.
CryptoResult<SecretBytes> unseal(KeyView recipient_private_key, ByteView blob);

// A tag-4 blob: pure Ed25519 of `message` under the 32-byte seed; deterministic. A test build
// fails it through the fault point "vault.sign".
CryptoResult<Bytes> sign(KeyView signing_seed, ByteView message);

// The text's bytes, for associated data and plaintexts given as text.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<std::uint8_t const*>(text.data()), text.size()};
}

}  // namespace tavro::vault
