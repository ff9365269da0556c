// Account keys: the RFC 7748 and RFC 8032 vectors through our key-pair types, setup and unlock (the
// fast accepted profile; the defaults once), every unlock failure in its step, wrong key lengths
// inside valid blobs, and the recovery key's display form.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "core/encoding.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/random.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

std::string hex_of(KeyView key) { return hex_encode(std::span<std::uint8_t const>(key)); }

// Each private key must yield the RFC's public key, and the stored private key must come back as
// it was given. X25519 clamps the scalar before use, and the second check shows that the clamped
// form isn't written back. Clamping would turn the first vector's leading byte 0x77 into 0x70 and
// its last byte 0x2a into 0x6a.
TEST(IdentityKemKeypair, Rfc7748PublicKeysFromPrivateKeys) {
    struct Vector {
        std::string_view private_key, public_key;
    };
    for (auto const& v : {Vector{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                                 "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
                          Vector{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                                 "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}}) {
        auto const pair = IdentityKemKeypair::from_private(IdentityKemPrivateKey(array_from_hex<32>(v.private_key)));
        EXPECT_EQ(hex_of(pair.public_key.bytes()), v.public_key);
        EXPECT_EQ(hex_of(pair.private_key.bytes()), v.private_key);
    }
}

// Ed25519 signatures are deterministic: one seed and one message give one signature. That is why
// the result can be compared byte for byte with the RFC, with no need for a verify step.
TEST(IdentitySigningKeypair, Rfc8032Tests1To3) {
    struct Vector {
        std::string_view seed, public_key, message, signature;
    };
    for (auto const& v : {Vector{"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                                 "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
                                 "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3"
                                 "9701cf9b46bd25bf5f0595"
                                 "bbe24655141438e7a100b"},
                          Vector{"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
                                 "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
                                 "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3"
                                 "613d0f11d8c387b2eaeb43"
                                 "02aeeb00d291612bb0c00"},
                          Vector{"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
                                 "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
                                 "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f"
                                 "760984dc6594a7c15e9716"
                                 "ed28dc027beceea1ec40a"}}) {
        auto const pair =
            IdentitySigningKeypair::from_private(IdentitySigningPrivateKey(array_from_hex<32>(v.seed))).value();
        EXPECT_EQ(hex_of(pair.public_key.bytes()), v.public_key);
        auto const blob = pair.sign(from_hex(v.message)).value();
        // The signature travels in a blob of 2 + 64 bytes: two leading bytes, which must be 1 and
        // 4, then the raw Ed25519 signature. The size is an ASSERT because the indexing and
        // subspan(2) below need those bytes to exist.
        ASSERT_EQ(blob.size(), 66U);
        EXPECT_EQ(blob[0], 1);
        EXPECT_EQ(blob[1], 4);
        EXPECT_EQ(hex_encode(std::span<std::uint8_t const>(blob).subspan(2)), v.signature);
    }
}

TEST(IdentityPublicKeys, FromSliceTakesExactly32Bytes) {
    // Empty, one short and one long: the length check has to be an exact match, since a mere
    // minimum would let 33 through and a mere maximum would let 31 through.
    for (std::size_t const length : {0U, 31U, 33U}) {
        Bytes const bytes(length, 7);
        auto const kem = IdentityKemPublicKey::from_slice(bytes);
        ASSERT_FALSE(kem);
        EXPECT_EQ(kem.error().message(), "invalid key material: X25519 public key must be 32 bytes");
        auto const signing = IdentitySigningPublicKey::from_slice(bytes);
        ASSERT_FALSE(signing);
        EXPECT_EQ(signing.error().message(), "invalid key material: Ed25519 public key must be 32 bytes");
    }
    EXPECT_TRUE(IdentityKemPublicKey::from_slice(Bytes(32, 7)));
    EXPECT_TRUE(IdentitySigningPublicKey::from_slice(Bytes(32, 7)));
}

TEST(SecretKeys, MovedFromKeyIsZeroAndWipeZeroes) {
    auto key = VaultKey::random().value();
    std::array<std::uint8_t, 32> const zero{};
    // The hex copy has to be taken before the move, because the move zeroes the source and nothing
    // would be left to compare with.
    auto const original = hex_of(key.bytes());
    VaultKey moved = std::move(key);
    EXPECT_EQ(hex_of(moved.bytes()), original);
    EXPECT_TRUE(std::ranges::equal(key.bytes(), zero));  // NOLINT(bugprone-use-after-move): the point
    moved.wipe();
    EXPECT_TRUE(std::ranges::equal(moved.bytes(), zero));
}

// One account is set up for the whole suite and shared by its tests, since every setup costs key
// derivations. Tests treat s_bundle as read-only; one that needs altered secrets takes its own
// copy from secrets().
class AccountKeys : public testing::Test {
protected:
    static void SetUpTestSuite() {
        auto made = account_setup_with_params(kTestPassword, fast_params(), fast_params());
        ASSERT_TRUE(made) << made.error().message();
        // The suite owns this raw pointer: it is filled once before the first test and freed in
        // TearDownTestSuite. If setup fails, the ASSERT above returns first and the pointer stays
        // null.
        s_bundle = new AccountSetupBundle(std::move(*made));
    }
    static void TearDownTestSuite() {
        delete s_bundle;
        s_bundle = nullptr;
    }
    // Builds a fresh copy field by field, so a test can damage one field without touching the
    // shared bundle. A field added to AccountSecrets must be added here too, otherwise the copy
    // carries its default value and unlock sees something other than what setup made.
    static AccountSecrets secrets() {
        AccountSecrets copy{
            .kdf_params = s_bundle->secrets.kdf_params,
            .recovery_kdf_params = s_bundle->secrets.recovery_kdf_params,
            .account_key_wrap = s_bundle->secrets.account_key_wrap,
            .account_kem_private_wrap = s_bundle->secrets.account_kem_private_wrap,
            .account_signing_private_wrap = s_bundle->secrets.account_signing_private_wrap,
            .recovery_key_wrap = s_bundle->secrets.recovery_key_wrap,
            .kem_public_key = s_bundle->secrets.kem_public_key,
            .signing_public_key = s_bundle->secrets.signing_public_key,
        };
        return copy;
    }
    // Folds both outcomes into one string: the error message on failure, the word "unlocked" on
    // success. This lets the table of cases below list a change that must do no harm next to those
    // that must fail.
    static std::string unlock_error(AccountSecrets const& secrets, std::string_view password = kTestPassword) {
        auto const unlocked = unlock_account(password, secrets);
        return unlocked ? "unlocked" : unlocked.error().message();
    }
    // The account key, opened here the way unlock opens it, to build wraps of wrong lengths.
    static AccountKey account_key() {
        // The same two steps as unlock: the password and the stored parameters give the master
        // key, which opens the account key wrap with its label as associated data. The password
        // has to be the one SetUpTestSuite used, or the wrap won't open.
        auto master = derive_key(kTestPassword, s_bundle->secrets.kdf_params);
        auto opened = xchacha20_decrypt_with_aad(KeyView(master->data(), 32), as_bytes(LABEL_ACCOUNT_KEY_WRAP),
                                                 s_bundle->secrets.account_key_wrap);
        return AccountKey(KeyView(opened->data(), 32));
    }
    static inline AccountSetupBundle* s_bundle = nullptr;
};

TEST_F(AccountKeys, SetupFillsEverySecretAndUnlockGivesTheSameKeys) {
    auto const& secrets = s_bundle->secrets;
    for (auto const* wrap : {&secrets.account_key_wrap, &secrets.recovery_key_wrap, &secrets.account_kem_private_wrap,
                             &secrets.account_signing_private_wrap}) {
        // All four wraps hold a 32-byte secret, so all come to 42 + 32 = 74 bytes. A different
        // size means that the framing or the wrapped secret has changed length.
        EXPECT_EQ(wrap->size(), 42U + 32U);
        EXPECT_EQ((*wrap)[1], 1);
    }
    // The two derivations need separate salts; the password and the recovery key each get their
    // own parameter set.
    EXPECT_NE(secrets.kdf_params.salt, secrets.recovery_kdf_params.salt);
    EXPECT_EQ(hex_of(secrets.kem_public_key), hex_of(s_bundle->kem.public_key.bytes()));
    EXPECT_EQ(hex_of(secrets.signing_public_key), hex_of(s_bundle->signing.public_key.bytes()));
    auto const unlocked = unlock_account(kTestPassword, secrets);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    EXPECT_EQ(hex_of(unlocked->kem_private.bytes()), hex_of(s_bundle->kem.private_key.bytes()));
    EXPECT_EQ(hex_of(unlocked->signing_private.bytes()), hex_of(s_bundle->signing.private_key.bytes()));
    EXPECT_EQ(hex_of(unlocked->account_key.bytes()), hex_of(account_key().bytes()));
    // The recovery wrap opens under the recovery key's derivation.
    auto const recovery_derived = derive_key(s_bundle->recovery_key.view(), secrets.recovery_kdf_params);
    ASSERT_TRUE(recovery_derived);
    auto const recovered = xchacha20_decrypt_with_aad(KeyView(recovery_derived->data(), 32),
                                                      as_bytes(LABEL_RECOVERY_KEY_WRAP), secrets.recovery_key_wrap);
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(hex_encode(recovered->view()), hex_of(account_key().bytes()));
}

// Derivation succeeds for any password and merely gives another master key. The mistake first
// shows when the account key wrap fails to authenticate, so the message is the same as for a
// tampered blob.
TEST_F(AccountKeys, WrongPasswordFailsAtTheAccountKeyWrap) {
    EXPECT_EQ(unlock_error(secrets(), "quiet-mountain-river-7742"),
              "authentication failed: tampered ciphertext or wrong key");
}

// Each case damages a fresh copy of good secrets and names the exact error, which pins down the
// step that refused it. In the swap case both wraps are sealed under the same account key, so the
// label bound in as associated data is what makes the signing step reject the KEM wrap.
TEST_F(AccountKeys, UnlockFailuresInTheirSteps) {
    auto other = account_setup_with_params("another account password", fast_params(), fast_params());
    ASSERT_TRUE(other);
    auto key = account_key();
    // Seals filler of a chosen length under the real account key and the right label. Such a blob
    // authenticates, so unlock gets past decryption and the length check on the plaintext is what
    // has to stop it.
    auto wrap = [&](std::size_t length, std::string_view label) {
        return xchacha20_encrypt_with_aad(key.bytes(), Bytes(length, 9), as_bytes(label)).value();
    };
    struct Case {
        std::string_view label;
        std::function<void(AccountSecrets&)> change;
        std::string_view error;
    };
    std::vector<Case> const cases{
        {"stored_profile_refused_first",
         [](AccountSecrets& s) {
             s.kdf_params.time_cost = 3;
             s.account_key_wrap = {1};
         },
         "kdf failure: unsupported KDF memory/time profile"},
        {"recovery_params_not_looked_at", [](AccountSecrets& s) { s.recovery_kdf_params.version = 9; }, "unlocked"},
        {"account_wrap_header", [](AccountSecrets& s) { s.account_key_wrap = {1}; },
         "malformed wire format: blob too short"},
        {"account_wrap_under_other_label",
         [&](AccountSecrets& s) { s.account_key_wrap = other->secrets.account_key_wrap; },
         "authentication failed: tampered ciphertext or wrong key"},
        {"kem_wrap_of_other_account",
         [&](AccountSecrets& s) { s.account_kem_private_wrap = other->secrets.account_kem_private_wrap; },
         "authentication failed: tampered ciphertext or wrong key"},
        {"signing_wrap_swapped_with_kem",
         [](AccountSecrets& s) { s.account_signing_private_wrap = s.account_kem_private_wrap; },
         "authentication failed: tampered ciphertext or wrong key"},
        {"kem_private_31_bytes",
         [&](AccountSecrets& s) { s.account_kem_private_wrap = wrap(31, LABEL_KEM_PRIVATE_WRAP); },
         "invalid key material: X25519 private key must be 32 bytes"},
        {"signing_private_33_bytes",
         [&](AccountSecrets& s) { s.account_signing_private_wrap = wrap(33, LABEL_SIGNING_PRIVATE_WRAP); },
         "invalid key material: Ed25519 private key must be 32 bytes"},
        {"foreign_kem_public_key", [&](AccountSecrets& s) { s.kem_public_key = other->secrets.kem_public_key; },
         "invalid key material: kem public key does not match unwrapped private key"},
        {"foreign_signing_public_key",
         [&](AccountSecrets& s) { s.signing_public_key = other->secrets.signing_public_key; },
         "invalid key material: signing public key does not match unwrapped private key"},
    };
    for (auto const& c : cases) {
        auto changed = secrets();
        c.change(changed);
        EXPECT_EQ(unlock_error(changed), c.error) << c.label;
    }
}

// The wrap is sealed under the true master key and the right label, so it decrypts cleanly to 31
// or 33 bytes. Unlock must check the length before it treats the plaintext as a 32-byte key: the
// short one would be read past its end, the long one silently cut.
TEST_F(AccountKeys, AccountKeyOfWrongLengthInsideAValidWrap) {
    auto const master = derive_key(kTestPassword, s_bundle->secrets.kdf_params);
    ASSERT_TRUE(master);
    for (std::size_t const length : {31U, 33U}) {
        auto changed = secrets();
        changed.account_key_wrap =
            xchacha20_encrypt_with_aad(KeyView(master->data(), 32), Bytes(length, 5), as_bytes(LABEL_ACCOUNT_KEY_WRAP))
                .value();
        EXPECT_EQ(unlock_error(changed), "invalid key material: account key wrong length") << length;
    }
}

// The same password and cost settings go in, so any value that repeats would come from the
// password alone instead of from fresh randomness.
TEST_F(AccountKeys, TwoSetupsWithOnePasswordShareNothing) {
    auto const again = account_setup_with_params(kTestPassword, fast_params(), fast_params());
    ASSERT_TRUE(again);
    EXPECT_NE(again->secrets.kdf_params.salt, s_bundle->secrets.kdf_params.salt);
    EXPECT_NE(again->secrets.account_key_wrap, s_bundle->secrets.account_key_wrap);
    EXPECT_NE(again->secrets.kem_public_key, s_bundle->secrets.kem_public_key);
    EXPECT_NE(again->secrets.signing_public_key, s_bundle->secrets.signing_public_key);
    EXPECT_NE(hex_of(again->recovery_key.bytes()), hex_of(s_bundle->recovery_key.bytes()));
}

TEST(AccountSetup, ParametersAreCheckedBeforeAnyDerivation) {
    auto bad = fast_params();
    bad.salt.assign(16, 0);
    // 4 GiB of memory: a derivation would not come back quickly, or at all.
    auto huge = fast_params();
    huge.memory_kib = 4'000'000;
    // Both sets are unacceptable here, and the error is the one for the salt, so the master
    // parameters are checked first. The next call has good master parameters and must still be
    // refused, for its recovery set.
    auto const master_bad = account_setup_with_params(kTestPassword, bad, huge);
    ASSERT_FALSE(master_bad);
    EXPECT_EQ(master_bad.error().message(), "kdf failure: unsupported KDF salt value");
    auto const recovery_bad = account_setup_with_params(kTestPassword, fast_params(), huge);
    ASSERT_FALSE(recovery_bad);
    EXPECT_EQ(recovery_bad.error().message(), "kdf failure: unsupported KDF memory/time profile");
}

// The defaults themselves: one 64 MiB setup and its unlock.
TEST(AccountSetup, DefaultProfileForBothParameterSets) {
    auto const made = account_setup(kTestPassword);
    ASSERT_TRUE(made) << made.error().message();
    for (auto const* params : {&made->secrets.kdf_params, &made->secrets.recovery_kdf_params}) {
        // Memory is counted in KiB: 65,536 KiB is 64 MiB. Stored secrets carry these parameters
        // and unlock derives from them, so the defaults must themselves be a profile that unlock
        // accepts.
        EXPECT_EQ(params->memory_kib, 65'536U);
        EXPECT_EQ(params->time_cost, 2U);
        EXPECT_EQ(params->parallelism, 1U);
        EXPECT_EQ(params->output_len, 32U);
        EXPECT_EQ(params->salt.size(), 16U);
    }
    EXPECT_NE(made->secrets.kdf_params.salt, made->secrets.recovery_kdf_params.salt);
    auto const unlocked = unlock_account(kTestPassword, made->secrets);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
}

// 32 bytes are 256 bits, and Base32 takes 5 bits per character: 51 full characters use 255 bits
// and a 52nd holds the last one. 52 characters make 13 groups of 4, and 12 hyphens bring the text
// to 64. No "=" padding is shown.
TEST(RecoveryKey, DisplayIsThirteenGroupsOfBase32) {
    RecoveryKey const zero;
    EXPECT_EQ(zero.to_display_string(), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
    std::array<std::uint8_t, 32> ones{};
    ones.fill(0xFF);
    // The last character carries one key bit followed by four zero bits. With all bits set that is
    // 10000, or 16, which is Q; the 51 characters before it are 11111, or 31, which is 7.
    EXPECT_EQ(RecoveryKey(ones).to_display_string(),
              "7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-7777-777Q");
    // RFC 4648's "foobar" vector in the first bytes: MZXW6YTBOI.
    std::array<std::uint8_t, 32> foobar{'f', 'o', 'o', 'b', 'a', 'r'};
    EXPECT_TRUE(RecoveryKey(foobar).to_display_string().starts_with("MZXW-6YTB-OI"));
    std::set<char> last;
    for (int i = 0; i < 500; ++i) {
        auto const text = RecoveryKey::random().value().to_display_string();
        ASSERT_EQ(text.size(), 64U);
        for (std::size_t j = 0; j < text.size(); ++j) {
            // Groups of four and a hyphen repeat every five characters, so hyphens sit at 4, 9 and
            // so on up to 59; the text ends on a letter or digit group, not a hyphen.
            if (j % 5 == 4) {
                ASSERT_EQ(text[j], '-') << text;
            } else {
                ASSERT_TRUE((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= '2' && text[j] <= '7')) << text;
            }
        }
        last.insert(text.back());
    }
    // The final character depends on a single key bit, so it can be just A (00000) or Q (10000).
    // Over 500 random keys both turn up; the chance of missing one is about 1 in 2^499.
    EXPECT_EQ(last, (std::set<char>{'A', 'Q'}));
}

}  // namespace
}  // namespace tavro::vault
