#pragma once
// The account's keys: Argon2id of the master password wraps a random account key, which wraps the
// private halves of the identity's X25519 (receives vault keys) and Ed25519 (signs) pairs; a second
// wrap of the account key under a key derived from a random recovery key is made at setup.
//
// Every private or symmetric key type is its own move-only type that zeroes its bytes when dropped
// (a moved-from key is zero). Pure and reentrant; setup and unlock block for their Argon2 runs.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/zeroing_allocator.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/crypto_error.hpp"
#include "vault/crypto/kdf.hpp"

namespace tavro::vault {

// 32 secret bytes, zeroed when dropped or wiped. `Self` makes each key its own type.
template <class Self>
class SecretKey {
public:
    ~SecretKey() { wipe(); }
    SecretKey(SecretKey const&) = delete;
    SecretKey& operator=(SecretKey const&) = delete;

    // 32 bytes from the operating system's random source; its failure is the random source's error.
    static CryptoResult<Self> random();

    KeyView bytes() const { return KeyView(m_bytes); }
    // The same bytes as text, for a derivation that takes a password.
    std::string_view view() const { return {reinterpret_cast<char const*>(m_bytes.data()), m_bytes.size()}; }
    void wipe() noexcept { wipe_memory(m_bytes.data(), m_bytes.size()); }

private:
    // Only the key type itself makes one: a SecretKey<T> of its own would be no key type.
    friend Self;
    SecretKey() = default;
    explicit SecretKey(KeyView bytes) {
        for (std::size_t i = 0; i < kKeyBytes; ++i)
            m_bytes[i] = bytes[i];
    }
    SecretKey(SecretKey&& other) noexcept : m_bytes(other.m_bytes) { other.wipe(); }
    SecretKey& operator=(SecretKey&& other) noexcept {
        if (this != &other) {
            m_bytes = other.m_bytes;
            other.wipe();
        }
        return *this;
    }

    std::array<std::uint8_t, kKeyBytes> m_bytes{};
};

CryptoResult<void> fill_key_random(std::span<std::uint8_t, kKeyBytes> bytes);

template <class Self>
CryptoResult<Self> SecretKey<Self>::random() {
    Self key;
    CRYPTO_TRY(fill_key_random(std::span<std::uint8_t, kKeyBytes>(key.m_bytes)));
    return key;
}

// NOLINTBEGIN(bugprone-macro-parentheses): a class name, which cannot stand in parentheses
#define TAVRO_VAULT_SECRET_KEY(Name)                             \
    class Name : public SecretKey<Name> {                        \
    public:                                                      \
        Name() = default;                                        \
        explicit Name(KeyView bytes) : SecretKey<Name>(bytes) {} \
        Name(Name&&) noexcept = default;                         \
        Name& operator=(Name&&) noexcept = default;              \
    }
// NOLINTEND(bugprone-macro-parentheses)

TAVRO_VAULT_SECRET_KEY(MasterKey);
TAVRO_VAULT_SECRET_KEY(RecoveryDerivedKey);
TAVRO_VAULT_SECRET_KEY(AccountKey);
TAVRO_VAULT_SECRET_KEY(VaultKey);
TAVRO_VAULT_SECRET_KEY(ItemContentKey);
TAVRO_VAULT_SECRET_KEY(IdentityKemPrivateKey);
TAVRO_VAULT_SECRET_KEY(IdentitySigningPrivateKey);

#undef TAVRO_VAULT_SECRET_KEY

// Shown to the user once at setup and never stored by the client.
class RecoveryKey : public SecretKey<RecoveryKey> {
public:
    RecoveryKey() = default;
    explicit RecoveryKey(KeyView bytes) : SecretKey<RecoveryKey>(bytes) {}
    RecoveryKey(RecoveryKey&&) noexcept = default;
    RecoveryKey& operator=(RecoveryKey&&) noexcept = default;
    // RFC 4648 base32 (upper case, no padding; 52 characters) in 13 groups of 4 joined by "-":
    // always 64 characters, the last one A or Q. In zeroing storage: wiped when released.
    ZeroingString to_display_string() const;
};

class IdentityKemPublicKey {
public:
    // Exactly 32 bytes, else InvalidKey "X25519 public key must be 32 bytes".
    static CryptoResult<IdentityKemPublicKey> from_slice(ByteView bytes);
    // A key another party names, to seal to: 32 bytes, then `check_x25519_public_key` (InvalidKey
    // "low-order X25519 public key").
    static CryptoResult<IdentityKemPublicKey> from_peer(ByteView bytes);
    KeyView bytes() const { return KeyView(m_bytes); }
    bool operator==(IdentityKemPublicKey const&) const = default;

private:
    std::array<std::uint8_t, kKeyBytes> m_bytes{};
};

class IdentitySigningPublicKey {
public:
    // Exactly 32 bytes, else InvalidKey "Ed25519 public key must be 32 bytes".
    static CryptoResult<IdentitySigningPublicKey> from_slice(ByteView bytes);
    KeyView bytes() const { return KeyView(m_bytes); }
    bool operator==(IdentitySigningPublicKey const&) const = default;

private:
    std::array<std::uint8_t, kKeyBytes> m_bytes{};
};

struct IdentityKemKeypair {
    IdentityKemPublicKey public_key;
    IdentityKemPrivateKey private_key;
    // The public key by X25519 base-point multiplication.
    static IdentityKemKeypair from_private(IdentityKemPrivateKey private_key);
};

struct IdentitySigningKeypair {
    IdentitySigningPublicKey public_key;
    IdentitySigningPrivateKey private_key;  // the Ed25519 seed
    // Operation "signature operation failed" when the library cannot expand the seed.
    static CryptoResult<IdentitySigningKeypair> from_private(IdentitySigningPrivateKey seed);
    static CryptoResult<IdentitySigningKeypair> generate();
    // A tag-4 blob over `message` (`sign` with this seed).
    CryptoResult<Bytes> sign(ByteView message) const;
};

// What the service keeps for an account, decoded.
struct AccountSecrets {
    KdfParams kdf_params;
    KdfParams recovery_kdf_params;
    Bytes account_key_wrap;
    Bytes account_kem_private_wrap;
    Bytes account_signing_private_wrap;
    Bytes recovery_key_wrap;
    std::array<std::uint8_t, kKeyBytes> kem_public_key{};
    std::array<std::uint8_t, kKeyBytes> signing_public_key{};
};

struct AccountSetupBundle {
    AccountSecrets secrets;
    RecoveryKey recovery_key;
    IdentityKemKeypair kem;
    IdentitySigningKeypair signing;
};

struct UnlockedAccount {
    AccountKey account_key;
    IdentityKemPrivateKey kem_private;
    IdentitySigningPrivateKey signing_private;
};

// The default parameters with two fresh salts (the master one drawn first), then
// account_setup_with_params. Two 64 MiB derivations.
CryptoResult<AccountSetupBundle> account_setup(std::string_view password);
// Both parameter sets pass the accept-list first; the master key, recovery-derived key and account
// key are wiped before it returns.
CryptoResult<AccountSetupBundle> account_setup_with_params(std::string_view password, KdfParams const& master,
                                                           KdfParams const& recovery);
// Reverses setup with the master password; a wrong password is AuthFailure at the account-key
// wrap, after the full derivation. Every intermediate is wiped on every path.
CryptoResult<UnlockedAccount> unlock_account(std::string_view password, AccountSecrets const& secrets);

}  // namespace tavro::vault
