/*
 * Writes and reads the vault's binary blobs on top of libsodium. Writers allocate the blob at its
 * final size, fill in the two header bytes and let the library write the body in place, so
 * pointers into the blob stay valid throughout. Readers run the shared header check first, because
 * their later offsets and subtractions rely on the minimum length it enforces. Plaintext is handed
 * back only after the library has authenticated it. Sealing and unsealing both derive their nonce
 * through `sealed_box_nonce` instead of storing it.
 */
#include "vault/crypto/blob.hpp"

#include <sodium.h>

#include "core/fault_point.hpp"
#include "vault/crypto/random.hpp"

namespace tavro::vault {

namespace {

// The common first checks of every reader.
CryptoResult<void> check_blob_header(ByteView blob, BlobTag expected, std::size_t minimum) {
    // Has to come first: the next checks read bytes 0 and 1.
    if (blob.size() < 2) return std::unexpected(CryptoError::malformed_wire("blob too short"));
    // Version is judged before tag, so a version 2 blob reports its version whatever its tag is.
    if (blob[0] != kBlobVersion) return std::unexpected(CryptoError::unsupported_version(blob[0]));
    std::uint8_t const tag = blob[1];
    // Tags 3 and 5 pass this test although `BlobTag` does not name them; the next one turns them
    // away as unexpected.
    if (tag == 0 || tag > 5) return std::unexpected(CryptoError::malformed_wire("unknown tag"));
    if (tag != static_cast<std::uint8_t>(expected))
        return std::unexpected(CryptoError::malformed_wire("unexpected tag"));
    // Keeps the readers' unsigned length arithmetic from wrapping. A 42-byte AEAD blob leaves 42 -
    // 26 = 16 sealed bytes and a plaintext length of 0; one byte fewer would wrap to a huge size.
    if (blob.size() < minimum) return std::unexpected(CryptoError::invalid_ciphertext());
    return {};
}

}  // namespace

// The blob is 42 bytes longer than the plaintext, and an empty plaintext is allowed.
CryptoResult<Bytes> xchacha20_encrypt_with_aad(KeyView key, ByteView plaintext, ByteView associated_data) {
    CRYPTO_TRY(ensure_sodium_ready());
    Bytes blob(2 + kNonceBytes + plaintext.size() + kMacBytes);
    blob[0] = kBlobVersion;
    blob[1] = static_cast<std::uint8_t>(BlobTag::Aead);
    std::uint8_t* const nonce = blob.data() + 2;
    // The nonce must be new for each call under a key: reusing one would expose relations between
    // plaintexts and allow forgeries. At 24 bytes, random choice makes a repeat negligible, so no
    // counter is kept.
    CRYPTO_TRY(fill_random({nonce, kNonceBytes}));
    unsigned long long written = 0;
    // The library appends the tag to the ciphertext, and together they must fill the rest of the
    // blob exactly, hence the test of `written`. The null argument is the secret nonce, which this
    // construction does not use.
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 2 + kNonceBytes, &written, plaintext.data(),
                                                   plaintext.size(), associated_data.data(), associated_data.size(),
                                                   nullptr, nonce, key.data()) != 0 ||
        written != plaintext.size() + kMacBytes) {
        wipe_memory(blob.data(), blob.size());
        return std::unexpected(CryptoError::operation("XChaCha20-Poly1305 encrypt failed"));
    }
    return blob;
}

// Takes the associated data before the blob, while the encrypting function takes it after the
// plaintext. Both are `ByteView`, so swapped arguments still compile.
CryptoResult<SecretBytes> xchacha20_decrypt_with_aad(KeyView key, ByteView associated_data, ByteView blob) {
    CRYPTO_TRY(check_blob_header(blob, BlobTag::Aead, kAeadBlobMinimum));
    CRYPTO_TRY(ensure_sodium_ready());
    std::uint8_t const* const nonce = blob.data() + 2;
    ByteView const sealed = blob.subspan(2 + kNonceBytes);
    std::size_t const length = sealed.size() - kMacBytes;
    // One spare byte, so the library never writes through a null pointer for an empty plaintext.
    SecretBytes plaintext(length + 1);
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &opened, nullptr, sealed.data(), sealed.size(),
                                                   associated_data.data(), associated_data.size(), nonce,
                                                   key.data()) != 0) {
        // A wrong key, altered bytes and different associated data all end here and cannot be told
        // apart.
        return std::unexpected(CryptoError::auth_failure());
    }
    // Cuts off the spare byte, leaving exactly the decrypted length.
    plaintext.truncate(static_cast<std::size_t>(opened));
    return plaintext;
}

// The order of the two keys matters: swapped, they give another nonce and the box does not open.
// BLAKE2b mixes the output length into its state, so the same 24 must go to init and final, and
// the result is not a shortened longer hash.
CryptoResult<std::array<std::uint8_t, kNonceBytes>> sealed_box_nonce(KeyView ephemeral_public_key,
                                                                     KeyView recipient_public_key) {
    CRYPTO_TRY(ensure_sodium_ready());
    std::array<std::uint8_t, kNonceBytes> nonce{};
    crypto_generichash_state state;
    if (crypto_generichash_init(&state, nullptr, 0, nonce.size()) != 0 ||
        crypto_generichash_update(&state, ephemeral_public_key.data(), ephemeral_public_key.size()) != 0 ||
        crypto_generichash_update(&state, recipient_public_key.data(), recipient_public_key.size()) != 0 ||
        crypto_generichash_final(&state, nonce.data(), nonce.size()) != 0) {
        return std::unexpected(CryptoError::operation("24-byte output buffer"));
    }
    return nonce;
}

CryptoResult<void> check_x25519_public_key(KeyView public_key) {
    CRYPTO_TRY(ensure_sodium_ready());
    WipedArray<kKeyBytes> scalar;
    // Raw random bytes will do as a scalar, because `crypto_scalarmult` clamps its own copy. The
    // product is discarded; only the return code counts.
    CRYPTO_TRY(fill_random(scalar.bytes));
    WipedArray<kKeyBytes> product;
    // -1 for an all-zero product: the point has small order (the scalar is clamped to a multiple
    // of the cofactor), so whatever is sealed to it is readable by anyone.
    if (crypto_scalarmult(product.data(), scalar.data(), public_key.data()) != 0)
        return std::unexpected(CryptoError::invalid_key("low-order X25519 public key"));
    return {};
}

CryptoResult<Bytes> seal(KeyView recipient_public_key, ByteView plaintext) {
    // Also readies libsodium, which this function does not do for itself.
    CRYPTO_TRY(check_x25519_public_key(recipient_public_key));
    // A new pair for each call. Its private half is not put in the blob, so the sender cannot
    // reopen the box from what it returns.
    WipedArray<kKeyBytes> ephemeral_private;
    CRYPTO_TRY(fill_random(ephemeral_private.bytes));
    Bytes blob(2 + kKeyBytes + kMacBytes + plaintext.size());
    blob[0] = kBlobVersion;
    blob[1] = static_cast<std::uint8_t>(BlobTag::SealedBox);
    std::uint8_t* const ephemeral_public = blob.data() + 2;
    if (crypto_scalarmult_base(ephemeral_public, ephemeral_private.data()) != 0)
        return std::unexpected(CryptoError::operation("sealing failed"));
    // The nonce can be a plain function of the keys because the ephemeral key, and with it the box
    // key, is fresh each time. The public half must already be in the blob, since it is hashed
    // from there.
    auto const nonce = CRYPTO_TRY(sealed_box_nonce(KeyView(ephemeral_public, kKeyBytes), recipient_public_key));
    // crypto_box_easy derives the box key (X25519, then HSalsa20) from the two keys and writes the
    // Poly1305 tag in front of the XSalsa20 ciphertext: the sealed-box body. It wipes its own key.
    if (crypto_box_easy(blob.data() + 2 + kKeyBytes, plaintext.data(), plaintext.size(), nonce.data(),
                        recipient_public_key.data(), ephemeral_private.data()) != 0) {
        wipe_memory(blob.data(), blob.size());
        return std::unexpected(CryptoError::operation("sealing failed"));
    }
    return blob;
}

CryptoResult<SecretBytes> unseal(KeyView recipient_private_key, ByteView blob) {
    CRYPTO_TRY(check_blob_header(blob, BlobTag::SealedBox, kSealedBlobMinimum));
    CRYPTO_TRY(ensure_sodium_ready());
    std::uint8_t const* const ephemeral_public = blob.data() + 2;
    {
        // Computed only to give a low-order key its own error; `crypto_box_open_easy` derives the
        // secret again, and its failure would show as AuthFailure. The block ends the secret's
        // life before the box is opened.
        WipedArray<kKeyBytes> shared;
        // -1 for an all-zero shared secret: the ephemeral key has low order.
        if (crypto_scalarmult(shared.data(), recipient_private_key.data(), ephemeral_public) != 0) {
            return std::unexpected(CryptoError::invalid_key("low-order ephemeral public key"));
        }
    }
    // The nonce covers the recipient's public key, which the blob does not carry, so it is rebuilt
    // from the private key.
    std::array<std::uint8_t, kKeyBytes> recipient_public{};
    crypto_scalarmult_base(recipient_public.data(), recipient_private_key.data());
    auto const nonce = CRYPTO_TRY(sealed_box_nonce(KeyView(ephemeral_public, kKeyBytes), recipient_public));
    ByteView const sealed = blob.subspan(2 + kKeyBytes);
    std::size_t const length = sealed.size() - kMacBytes;
    SecretBytes plaintext(length + 1);
    if (crypto_box_open_easy(plaintext.data(), sealed.data(), sealed.size(), nonce.data(), ephemeral_public,
                             recipient_private_key.data()) != 0) {
        return std::unexpected(CryptoError::auth_failure());
    }
    // Unlike the AEAD call, this one reports no length, so the computed one is used: an 82-byte
    // blob gives 82 - 34 - 16 = 32.
    plaintext.truncate(length);
    return plaintext;
}

// The message is not included in the blob, so a verifier needs it separately.
CryptoResult<Bytes> sign(KeyView signing_seed, ByteView message) {
    CRYPTO_TRY(ensure_sodium_ready());
    WipedArray<crypto_sign_SECRETKEYBYTES> expanded;
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    Bytes blob(kSignatureBlobSize);
    blob[0] = kBlobVersion;
    blob[1] = static_cast<std::uint8_t>(BlobTag::Signature);
    // The fault point stands first, so a forced failure skips both library calls. The null
    // argument declines the signature length, which is fixed at 64 bytes and fills the blob after
    // its header.
    if (!fault_point("vault.sign") ||
        crypto_sign_seed_keypair(public_key.data(), expanded.data(), signing_seed.data()) != 0 ||
        crypto_sign_detached(blob.data() + 2, nullptr, message.data(), message.size(), expanded.data()) != 0) {
        return std::unexpected(CryptoError::operation("signature operation failed"));
    }
    return blob;
}

}  // namespace tavro::vault
