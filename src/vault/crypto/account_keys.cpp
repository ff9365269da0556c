/*
 * Builds an account's key hierarchy at setup and reopens it at unlock. Setup draws the random keys
 * and derives two wrapping keys, then wraps from the top down: master key over account key,
 * account key over both identity private keys. Unlock walks the same chain with the same labels,
 * then recomputes each public key and compares it with the stored one before handing out secrets.
 * A step that fails ends the call through CRYPTO_TRY, so a caller gets a complete bundle or an
 * error.
 */
#include "vault/crypto/account_keys.hpp"

#include <sodium.h>

#include <utility>

#include "vault/crypto/labels.hpp"
#include "vault/crypto/random.hpp"

namespace tavro::vault {

// Lets the `SecretKey::random` template in the header reach the random source without including
// `random.hpp` there. The fixed-extent span makes a buffer of another length a compile error.
CryptoResult<void> fill_key_random(std::span<std::uint8_t, kKeyBytes> bytes) { return fill_random(bytes); }

namespace {

// Reads exactly 32 bytes without looking at `bytes.size()`, so each caller has to check the length
// first. The key gets its own copy; `bytes` keeps its contents until its owner drops it.
template <class Key>
Key key_from(SecretBytes const& bytes) {
    return Key(KeyView(bytes.data(), kKeyBytes));
}

// A derivation under parameters that passed the accept-list, as one 32-byte key.
template <class Key, std::size_t N>
CryptoResult<Key> derive_32(std::string_view password, KdfParams const& params, char const (&wrong_length)[N]) {
    auto derived = CRYPTO_TRY(derive_key(password, params));
    if (derived.size() != kKeyBytes) return std::unexpected(CryptoError::kdf(wrong_length));
    return key_from<Key>(derived);
}

}  // namespace

// 32 bytes are 256 bits: 51 symbols take 255 of them and a 52nd carries the last bit. With 12
// dashes that makes 64 characters.
ZeroingString RecoveryKey::to_display_string() const {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    ZeroingString symbols;
    symbols.reserve(52);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t const byte : bytes()) {
        // Used bits are never masked off; they drift up and fall out of the top of the unsigned
        // value. At most 4 bits wait from the byte before, so 12 are live at once. Example: 0x4D
        // (01001101) emits 01001 = 9, "J", and leaves 101; a following 0x80 completes 10110 = 22,
        // "W", then 00000, "A", and leaves one bit.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            symbols.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
        }
    }
    // The one bit left over is moved to the top of a 5-bit group, so the index is 0 ("A") or 16
    // ("Q").
    if (bits > 0) symbols.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
    ZeroingString out;
    out.reserve(64);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Dashes go before symbols 4, 8, ... 48; the test for 0 keeps one from leading the text.
        if (i > 0 && i % 4 == 0) out.push_back('-');
        out.push_back(symbols[i]);
    }
    tavro::wipe(symbols);
    // The buffer still holds the last four bytes of the key here.
    wipe_memory(&buffer, sizeof buffer);
    return out;
}

// Tests the length alone, so a low-order key passes; use `from_peer` for a key that something will
// be sealed to.
CryptoResult<IdentityKemPublicKey> IdentityKemPublicKey::from_slice(ByteView bytes) {
    if (bytes.size() != kKeyBytes)
        return std::unexpected(CryptoError::invalid_key("X25519 public key must be 32 bytes"));
    IdentityKemPublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.m_bytes.begin());
    return key;
}

// The check draws a random scalar, so this can also fail with the random source's error, not just
// InvalidKey.
CryptoResult<IdentityKemPublicKey> IdentityKemPublicKey::from_peer(ByteView bytes) {
    auto key = CRYPTO_TRY(from_slice(bytes));
    CRYPTO_TRY(check_x25519_public_key(key.bytes()));
    return key;
}

// Only the length is tested; whether the bytes encode a curve point is not.
CryptoResult<IdentitySigningPublicKey> IdentitySigningPublicKey::from_slice(ByteView bytes) {
    if (bytes.size() != kKeyBytes) {
        return std::unexpected(CryptoError::invalid_key("Ed25519 public key must be 32 bytes"));
    }
    IdentitySigningPublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.m_bytes.begin());
    return key;
}

IdentityKemKeypair IdentityKemKeypair::from_private(IdentityKemPrivateKey private_key) {
    std::array<std::uint8_t, kKeyBytes> public_bytes{};
    crypto_scalarmult_base(public_bytes.data(), private_key.bytes().data());
    // The array has exactly 32 bytes, so `from_slice` cannot fail and its result is dereferenced
    // unchecked. The private key is moved last, since a move zeroes its source.
    return {*IdentityKemPublicKey::from_slice(public_bytes), std::move(private_key)};
}

CryptoResult<IdentitySigningKeypair> IdentitySigningKeypair::from_private(IdentitySigningPrivateKey seed) {
    CRYPTO_TRY(ensure_sodium_ready());
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_bytes{};
    // libsodium signs with a 64-byte expanded key. It is needed here just to obtain the public
    // half; the pair keeps the seed, and `sign` expands it again.
    WipedArray<crypto_sign_SECRETKEYBYTES> expanded;
    if (crypto_sign_seed_keypair(public_bytes.data(), expanded.data(), seed.bytes().data()) != 0) {
        return std::unexpected(CryptoError::operation("signature operation failed"));
    }
    return IdentitySigningKeypair{*IdentitySigningPublicKey::from_slice(public_bytes), std::move(seed)};
}

CryptoResult<IdentitySigningKeypair> IdentitySigningKeypair::generate() {
    auto seed = CRYPTO_TRY(IdentitySigningPrivateKey::random());
    return from_private(std::move(seed));
}

CryptoResult<Bytes> IdentitySigningKeypair::sign(ByteView message) const {
    // The qualifier is needed: a plain `sign` would find this member instead of the free function.
    return vault::sign(private_key.bytes(), message);
}

CryptoResult<AccountSetupBundle> account_setup(std::string_view password) {
    KdfParams const master = CRYPTO_TRY(default_kdf_params());
    KdfParams const recovery = CRYPTO_TRY(default_kdf_params());
    return account_setup_with_params(password, master, recovery);
}

CryptoResult<AccountSetupBundle> account_setup_with_params(std::string_view password, KdfParams const& master,
                                                           KdfParams const& recovery) {
    // Unlock applies the same check to the stored master parameters, so setup refuses them before
    // drawing a key or running a derivation.
    CRYPTO_TRY(validate_stored_params(master));
    CRYPTO_TRY(validate_stored_params(recovery));
    auto recovery_key = CRYPTO_TRY(RecoveryKey::random());
    auto const master_key =
        CRYPTO_TRY(derive_32<MasterKey>(password, master, "master key derivation produced wrong length"));
    // The password here is the key's 32 raw bytes, not its display string, so a typed recovery key
    // has to be decoded before this derivation can be repeated. The view carries its length, so
    // zero bytes do not cut it short.
    auto const recovery_derived = CRYPTO_TRY(derive_32<RecoveryDerivedKey>(
        recovery_key.view(), recovery, "recovery-derived key derivation produced wrong length"));
    auto const account_key = CRYPTO_TRY(AccountKey::random());
    auto kem_private = CRYPTO_TRY(IdentityKemPrivateKey::random());
    auto kem = IdentityKemKeypair::from_private(std::move(kem_private));
    auto signing = CRYPTO_TRY(IdentitySigningKeypair::generate());

    // The label is authenticated but not stored in the blob, so `unlock_account` must pass the
    // same one or the wrap will not open. Each wrap of a 32-byte key is 2 + 24 + 32 + 16 = 74
    // bytes.
    auto account_key_wrap = CRYPTO_TRY(
        xchacha20_encrypt_with_aad(master_key.bytes(), account_key.bytes(), as_bytes(LABEL_ACCOUNT_KEY_WRAP)));
    auto kem_private_wrap = CRYPTO_TRY(
        xchacha20_encrypt_with_aad(account_key.bytes(), kem.private_key.bytes(), as_bytes(LABEL_KEM_PRIVATE_WRAP)));
    auto signing_private_wrap = CRYPTO_TRY(xchacha20_encrypt_with_aad(account_key.bytes(), signing.private_key.bytes(),
                                                                      as_bytes(LABEL_SIGNING_PRIVATE_WRAP)));
    // This wraps the same account key as the master wrap, so the identity keys need no second wrap
    // for recovery.
    auto recovery_key_wrap = CRYPTO_TRY(
        xchacha20_encrypt_with_aad(recovery_derived.bytes(), account_key.bytes(), as_bytes(LABEL_RECOVERY_KEY_WRAP)));
    AccountSecrets secrets{
        .kdf_params = master,
        .recovery_kdf_params = recovery,
        .account_key_wrap = std::move(account_key_wrap),
        .account_kem_private_wrap = std::move(kem_private_wrap),
        .account_signing_private_wrap = std::move(signing_private_wrap),
        .recovery_key_wrap = std::move(recovery_key_wrap),
        .kem_public_key = {},
        .signing_public_key = {},
    };
    std::ranges::copy(kem.public_key.bytes(), secrets.kem_public_key.begin());
    std::ranges::copy(signing.public_key.bytes(), secrets.signing_public_key.begin());
    // The account key is not part of the bundle; a caller that needs it after setup gets it
    // through `unlock_account`.
    return AccountSetupBundle{std::move(secrets), std::move(recovery_key), std::move(kem), std::move(signing)};
}

// The recovery parameters and recovery wrap are not read here, so damage to them goes unnoticed by
// a password unlock.
CryptoResult<UnlockedAccount> unlock_account(std::string_view password, AccountSecrets const& secrets) {
    CRYPTO_TRY(validate_stored_params(secrets.kdf_params));
    auto const master_key =
        CRYPTO_TRY(derive_32<MasterKey>(password, secrets.kdf_params, "master key derivation produced wrong length"));
    auto account_plain = CRYPTO_TRY(
        xchacha20_decrypt_with_aad(master_key.bytes(), as_bytes(LABEL_ACCOUNT_KEY_WRAP), secrets.account_key_wrap));
    // Authentication proves who wrapped the bytes, not how many there are, and `key_from` reads 32
    // regardless.
    if (account_plain.size() != kKeyBytes) return std::unexpected(CryptoError::invalid_key("account key wrong length"));
    auto account_key = key_from<AccountKey>(account_plain);
    auto const kem_plain = CRYPTO_TRY(xchacha20_decrypt_with_aad(account_key.bytes(), as_bytes(LABEL_KEM_PRIVATE_WRAP),
                                                                 secrets.account_kem_private_wrap));
    auto const signing_plain = CRYPTO_TRY(xchacha20_decrypt_with_aad(
        account_key.bytes(), as_bytes(LABEL_SIGNING_PRIVATE_WRAP), secrets.account_signing_private_wrap));
    // Both wraps are opened before either length is tested, so an AuthFailure in the signing wrap
    // is reported ahead of a wrong KEM key length.
    if (kem_plain.size() != kKeyBytes) {
        return std::unexpected(CryptoError::invalid_key("X25519 private key must be 32 bytes"));
    }
    if (signing_plain.size() != kKeyBytes) {
        return std::unexpected(CryptoError::invalid_key("Ed25519 private key must be 32 bytes"));
    }
    auto kem = IdentityKemKeypair::from_private(key_from<IdentityKemPrivateKey>(kem_plain));
    // The stored public keys lie outside the wraps, so decryption says nothing about them.
    // Recomputing the key from the private half catches a mismatched pair. `sodium_memcmp` returns
    // 0 for equal and takes the same time wherever the bytes differ.
    if (sodium_memcmp(kem.public_key.bytes().data(), secrets.kem_public_key.data(), kKeyBytes) != 0) {
        return std::unexpected(CryptoError::invalid_key("kem public key does not match unwrapped private key"));
    }
    auto signing = CRYPTO_TRY(IdentitySigningKeypair::from_private(key_from<IdentitySigningPrivateKey>(signing_plain)));
    if (sodium_memcmp(signing.public_key.bytes().data(), secrets.signing_public_key.data(), kKeyBytes) != 0) {
        return std::unexpected(CryptoError::invalid_key("signing public key does not match unwrapped private key"));
    }
    // The public halves are left out; the ones in `secrets` have just been shown to match.
    return UnlockedAccount{std::move(account_key), std::move(kem.private_key), std::move(signing.private_key)};
}

}  // namespace tavro::vault
