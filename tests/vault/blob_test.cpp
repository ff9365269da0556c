// Vault blobs: the reader's check order, authentication of every region, the published
// XChaCha20-Poly1305 vector through our reader, sealed boxes against libsodium's own sealed-box
// functions, signatures, the labels and the error texts.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "support/scoped_variable.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/random.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

// Copies the head bytes and pads with 0x41 up to the total, so a case controls the header and the
// length and nothing else. The total must be at least the head's length, because resize would
// otherwise cut the header: blob_of({1, 5}, 2) is the bare header, blob_of({2, 9}, 3) has one
// padding byte.
Bytes blob_of(std::initializer_list<std::uint8_t> head, std::size_t total) {
    Bytes out(head);
    out.resize(total, 0x41);
    return out;
}

// One blob with the text expected from each of the two readers. The texts differ where the tag is
// right for one reader and wrong for the other, and agree where the blob fails before that
// distinction matters.
struct HeaderCase {
    // Becomes the test name through the generator at the end of the instantiation, so it has to be
    // unique and may hold only letters, digits and underscores, as GoogleTest requires.
    std::string_view label;
    Bytes blob;
    std::string_view aead_error;    // what the tag-1 reader says
    std::string_view sealed_error;  // what the tag-2 reader says
};

class BlobHeaderOrder : public testing::TestWithParam<HeaderCase> {};

// Feeds the same bytes to both readers and compares full message texts, since several of these
// failures share the "malformed wire format" prefix and differ only in the detail.
TEST_P(BlobHeaderOrder, FirstFailingCheckDecides) {
    auto const& c = GetParam();
    // The same 32 bytes serve as the symmetric key for the first reader and as the X25519 private
    // key for the second. Their value does not matter here, because no blob in the table is meant
    // to open.
    auto const key = test_key();
    auto const opened = xchacha20_decrypt_with_aad(key, {}, c.blob);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.aead_error);
    auto const unsealed = unseal(key, c.blob);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().message(), c.sealed_error);
}

// The rows pin this order: two header bytes present, version, known tag, tag expected by this
// reader, minimum length, authentication. Rows that break two rules at once prove the precedence.
// For example {2, 9} with 3 bytes has a bad version, an unknown tag and too little data, and must
// report the version. The length limits are 2 + 24 + 16 = 42 for tag 1 and 2 + 32 + 16 = 50 for
// tag 2, so 41 and 49 bytes are each one short, while 42 forged bytes get as far as
// authentication.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlobHeaderOrder,
    testing::Values(
        HeaderCase{"empty", {}, "malformed wire format: blob too short", "malformed wire format: blob too short"},
        HeaderCase{"one_byte", {1}, "malformed wire format: blob too short", "malformed wire format: blob too short"},
        HeaderCase{"version_2", blob_of({2, 1}, 80), "unsupported wire-format version 2",
                   "unsupported wire-format version 2"},
        HeaderCase{"version_2_bad_tag", blob_of({2, 9}, 3), "unsupported wire-format version 2",
                   "unsupported wire-format version 2"},
        HeaderCase{"tag_0", blob_of({1, 0}, 80), "malformed wire format: unknown tag",
                   "malformed wire format: unknown tag"},
        HeaderCase{"tag_6", blob_of({1, 6}, 80), "malformed wire format: unknown tag",
                   "malformed wire format: unknown tag"},
        HeaderCase{"tag_255", blob_of({1, 255}, 2), "malformed wire format: unknown tag",
                   "malformed wire format: unknown tag"},
        HeaderCase{"tag_3_reserved", blob_of({1, 3}, 80), "malformed wire format: unexpected tag",
                   "malformed wire format: unexpected tag"},
        HeaderCase{"tag_5_reserved", blob_of({1, 5}, 2), "malformed wire format: unexpected tag",
                   "malformed wire format: unexpected tag"},
        HeaderCase{"tag_4_signature", blob_of({1, 4}, 66), "malformed wire format: unexpected tag",
                   "malformed wire format: unexpected tag"},
        HeaderCase{"aead_41_bytes", blob_of({1, 1}, 41), "invalid ciphertext", "malformed wire format: unexpected tag"},
        HeaderCase{"sealed_49_bytes", blob_of({1, 2}, 49), "malformed wire format: unexpected tag",
                   "invalid ciphertext"},
        HeaderCase{"aead_42_bytes_forged", blob_of({1, 1}, 42),
                   "authentication failed: tampered ciphertext or wrong key", "malformed wire format: unexpected tag"}),
    [](auto const& info) { return std::string(info.param.label); });

// An all-zero ephemeral key makes the X25519 shared secret zero whatever the private key is, so
// anybody could compute it. The reader must report this as a key error and not as a failed
// authentication.
TEST(SealedBoxReader, AllZeroEphemeralKeyIsLowOrder) {
    // 58 bytes clear the 50-byte minimum, so the length check cannot answer first. Bytes 2 to 33,
    // the ephemeral key, stay zero.
    Bytes blob(50 + 8, 0);
    blob[0] = 1;
    blob[1] = 2;
    auto const unsealed = unseal(test_key(), blob);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().message(), "invalid key material: low-order ephemeral public key");
    EXPECT_EQ(unsealed.error().debug_string(), "InvalidKey(\"low-order ephemeral public key\")");
}

// The AEAD_XChaCha20_Poly1305 vector of the XChaCha draft (appendix A.3.1), the header in front.
TEST(AeadBlob, PublishedVectorOpensThroughOurReader) {
    // Key, nonce, associated data and output are fixed by the draft, so this catches a mistake
    // that our writer and reader share, which a round trip would hide.
    auto const key = array_from_hex<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto const nonce = from_hex("404142434445464748494a4b4c4d4e4f5051525354555657");
    auto const aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    auto const sealed = from_hex(
        "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c"
        "54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812"
        "f615c68b13b52ec0875924c1c7987947deafd8780acf49");
    // The vector was computed without our two header bytes. That it opens with the draft's
    // associated data unchanged shows that the reader passes on the caller's data as it is and
    // does not mix the header into it.
    Bytes blob{1, 1};
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    auto const opened = xchacha20_decrypt_with_aad(key, aad, blob);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->view(),
              "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
              "would be it.");
}

// An empty plaintext is valid and gives the smallest blob: 2 header bytes, 24 nonce bytes, no
// ciphertext and a 16-byte tag, 42 in all. The cipher adds no padding, so a plaintext of n bytes
// gives exactly 42 + n.
TEST(AeadBlob, LayoutAndEmptyPlaintext) {
    auto const key = test_key();
    auto const blob = xchacha20_encrypt_with_aad(key, {}, as_bytes("ad")).value();
    ASSERT_EQ(blob.size(), 42U);
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[1], 1);
    auto const opened = xchacha20_decrypt_with_aad(key, as_bytes("ad"), blob);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(xchacha20_encrypt_with_aad(key, as_bytes(kTestPlaintext), {}).value().size(), 42 + kTestPlaintext.size());
}

// All failures here must have the same kind, so a caller cannot tell a damaged nonce, ciphertext
// or tag from wrong associated data or a wrong key. The loop starts at 2 because a changed header
// byte is refused earlier with a different error.
TEST(AeadBlob, EveryChangedByteOtherDataAndOtherKeyFailAuthentication) {
    auto const key = test_key();
    auto const aad = as_bytes(LABEL_ITEM_TITLE);
    auto const blob = xchacha20_encrypt_with_aad(key, as_bytes(kTestPlaintext), aad).value();
    // Nonce (2..25), ciphertext (26..), tag (last 16): every byte position.
    for (std::size_t i = 2; i < blob.size(); ++i) {
        Bytes changed = blob;
        // XOR with a nonzero mask is certain to change the byte, whereas storing a fixed value
        // could match what the random nonce or the ciphertext already holds.
        changed[i] ^= 0x01;
        auto const opened = xchacha20_decrypt_with_aad(key, aad, changed);
        ASSERT_FALSE(opened) << "byte " << i;
        EXPECT_EQ(opened.error().kind(), CryptoErrorKind::AuthFailure) << "byte " << i;
    }
    // Everything but the label is right here, so a blob written for an item title cannot be passed
    // off as a vault name under the same key.
    auto const other_aad = xchacha20_decrypt_with_aad(key, as_bytes(LABEL_VAULT_NAME), blob);
    ASSERT_FALSE(other_aad);
    EXPECT_EQ(other_aad.error().kind(), CryptoErrorKind::AuthFailure);
    auto other_key = key;
    other_key[31] ^= 0x80;
    auto const wrong_key = xchacha20_decrypt_with_aad(other_key, aad, blob);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().kind(), CryptoErrorKind::AuthFailure);
    // Without its last byte the blob still has at least 42 bytes as long as the test plaintext is
    // not empty. It therefore passes the length check, the last 16 bytes are taken one position
    // too early as the tag, and authentication fails.
    auto const truncated = xchacha20_decrypt_with_aad(key, aad, ByteView(blob).first(blob.size() - 1));
    ASSERT_FALSE(truncated);
    EXPECT_EQ(truncated.error().kind(), CryptoErrorKind::AuthFailure);
}

// The difference comes from a fresh random nonce per call. A repeated nonce under one key would
// repeat the keystream, and the XOR of two ciphertexts would then reveal the XOR of their
// plaintexts.
TEST(AeadBlob, SamePlaintextTwiceGivesDifferentBlobs) {
    auto const key = test_key();
    EXPECT_NE(xchacha20_encrypt_with_aad(key, as_bytes(kTestPlaintext), {}).value(),
              xchacha20_encrypt_with_aad(key, as_bytes(kTestPlaintext), {}).value());
}

// Raw key bytes without the project's key types, so the sealed-box tests can hand the same arrays
// to libsodium and to our functions.
struct X25519Pair {
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 32> private_key{};
};
// Any 32 random bytes will do as the private key, because crypto_scalarmult_base clamps a copy of
// the scalar itself. The private key must be filled before the public key is derived from it.
X25519Pair x25519_pair() {
    X25519Pair pair;
    fill_random(pair.private_key).value();
    crypto_scalarmult_base(pair.public_key.data(), pair.private_key.data());
    return pair;
}

// Checks both directions, since a round trip through our own code would also succeed with a
// private variation of the format.
TEST(SealedBox, OursOpensWithLibsodiumAndTheirsOpensHere) {
    auto const recipient = x25519_pair();
    auto const blob = seal(recipient.public_key, as_bytes(kTestPlaintext)).value();
    // The 50 bytes of overhead are our 2 header bytes plus libsodium's 48: a 32-byte ephemeral
    // public key and a 16-byte tag, which stands in front of the ciphertext here, unlike in the
    // tag-1 blob.
    ASSERT_EQ(blob.size(), 50 + kTestPlaintext.size());
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[1], 2);
    Bytes opened(kTestPlaintext.size());
    // libsodium knows nothing of our header, so it gets the blob from offset 2 and a length
    // shortened by the same 2 bytes.
    ASSERT_EQ(crypto_box_seal_open(opened.data(), blob.data() + 2, blob.size() - 2, recipient.public_key.data(),
                                   recipient.private_key.data()),
              0);
    EXPECT_EQ(opened, text_bytes(kTestPlaintext));

    // Builds the blob the other way round: write the header, make room for box and text, then let
    // libsodium fill everything after the header. The resize must come before data() is taken,
    // because it may move the storage.
    Bytes theirs{1, 2};
    theirs.resize(2 + crypto_box_SEALBYTES + kTestPlaintext.size());
    ASSERT_EQ(crypto_box_seal(theirs.data() + 2, reinterpret_cast<std::uint8_t const*>(kTestPlaintext.data()),
                              kTestPlaintext.size(), recipient.public_key.data()),
              0);
    // unseal takes the private key alone, although the nonce also depends on the recipient's
    // public key, so it has to derive that key from the private one.
    auto const unsealed = unseal(recipient.private_key, theirs);
    ASSERT_TRUE(unsealed) << unsealed.error().message();
    EXPECT_EQ(unsealed->view(), kTestPlaintext);
}

// The nonce is not stored in the blob. Both sides recompute it, so the hash input, its order and
// its output length are part of the format.
TEST(SealedBox, NonceIsBlake2bOfBothPublicKeys) {
    auto const a = x25519_pair();
    auto const b = x25519_pair();
    std::array<std::uint8_t, 24> expected{};
    auto const input = concat(a.public_key, b.public_key);
    // BLAKE2b takes the output length as a parameter, so a 24-byte hash is not the first 24 bytes
    // of a longer one. The null pointer and zero length select the unkeyed form.
    ASSERT_EQ(crypto_generichash(expected.data(), expected.size(), input.data(), input.size(), nullptr, 0), 0);
    EXPECT_EQ(sealed_box_nonce(a.public_key, b.public_key).value(), expected);
    // The ephemeral key comes first and the recipient's second. Swapping them gives another nonce,
    // and no box from libsodium would open.
    EXPECT_NE(sealed_box_nonce(b.public_key, a.public_key).value(), expected);
}

TEST(SealedBox, ChangedBytesAndAnotherRecipientFailAuthentication) {
    auto const recipient = x25519_pair();
    auto const other = x25519_pair();
    auto const blob = seal(recipient.public_key, as_bytes(kTestPlaintext)).value();
    // Offset 34 is the first byte after the header and the ephemeral key (2 + 32). Bytes 34 to 49
    // are the tag and the ciphertext starts at 50. The ephemeral key is tried separately below,
    // because it takes part in the key agreement.
    for (std::size_t i = 34; i < blob.size(); ++i) {
        Bytes changed = blob;
        changed[i] ^= 0x04;
        auto const opened = unseal(recipient.private_key, changed);
        ASSERT_FALSE(opened) << "byte " << i;
        EXPECT_EQ(opened.error().kind(), CryptoErrorKind::AuthFailure) << "byte " << i;
    }
    // A changed ephemeral key changes the shared secret and the nonce.
    Bytes changed = blob;
    changed[10] ^= 0x01;
    auto const other_ephemeral = unseal(recipient.private_key, changed);
    ASSERT_FALSE(other_ephemeral);
    EXPECT_EQ(other_ephemeral.error().kind(), CryptoErrorKind::AuthFailure);
    auto const wrong = unseal(other.private_key, blob);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), CryptoErrorKind::AuthFailure);
    // Sealing the same text to the same recipient gives a new blob, because a new ephemeral key
    // pair is drawn for it.
    EXPECT_NE(seal(recipient.public_key, as_bytes(kTestPlaintext)).value(), blob);
    auto const empty = seal(recipient.public_key, {}).value();
    ASSERT_EQ(empty.size(), 50U);
    auto const opened_empty = unseal(recipient.private_key, empty);
    ASSERT_TRUE(opened_empty);
    EXPECT_TRUE(opened_empty->empty());
}

// Ed25519 derives its per-signature secret from the seed and the message and needs no randomness,
// so the same input must give the same 66 bytes: 2 of header and 64 of signature.
TEST(SignatureBlob, DeterministicAndVerifiesWithLibsodium) {
    auto const seed = test_key();
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> expanded{};
    // libsodium expands the 32-byte seed to its 64-byte secret key form. Just the public key is
    // used below, while our sign takes the seed itself.
    crypto_sign_seed_keypair(public_key.data(), expanded.data(), seed.data());
    auto const blob = sign(seed, as_bytes(kTestPlaintext)).value();
    ASSERT_EQ(blob.size(), 66U);
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[1], 4);
    EXPECT_EQ(blob, sign(seed, as_bytes(kTestPlaintext)).value());
    // The message verified is the plain text alone, so the signature does not cover the two header
    // bytes.
    EXPECT_EQ(crypto_sign_verify_detached(blob.data() + 2, reinterpret_cast<std::uint8_t const*>(kTestPlaintext.data()),
                                          kTestPlaintext.size(), public_key.data()),
              0);
    EXPECT_NE(blob, sign(seed, as_bytes("another message")).value());
}

// Labels serve as associated data, so changing a single character of one would make blobs already
// written under it fail authentication.
TEST(VaultLabels, KeepTheirLengthsAndAreDistinctAscii) {
    // Entry i belongs to kAllLabels[i]. The loop runs over kAllLabels and indexes this table, so a
    // label added, removed or moved there needs the same change here.
    std::array<std::size_t, 12> const lengths{17, 18, 25, 29, 11, 18, 17, 5, 6, 14, 5, 30};
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < kAllLabels.size(); ++i) {
        EXPECT_EQ(kAllLabels[i].size(), lengths[i]) << kAllLabels[i];
        // Allows printable ASCII without the space. A byte of 0x80 or more fails whether plain
        // char is signed or not: as a negative number it misses the lower bound, as a positive one
        // the upper.
        for (char const c : kAllLabels[i])
            EXPECT_TRUE(c > 0x20 && c < 0x7F) << kAllLabels[i];
        // Several labels share a length, so the lengths cannot reveal a duplicate. The set can,
        // since equal texts collapse and its size falls below the number of labels.
        seen.insert(kAllLabels[i]);
    }
    EXPECT_EQ(seen.size(), kAllLabels.size());
}

// The message is the display form and debug is the variant name, with its detail in parentheses
// where there is one.
struct ErrorCase {
    std::string_view label;
    CryptoError error;
    std::string_view message;
    std::string_view debug;
};

class CryptoErrorTexts : public testing::TestWithParam<ErrorCase> {};

// The converted error must carry the display form, not the debug form, so both routes show the
// same text.
TEST_P(CryptoErrorTexts, DisplayAndDebugForms) {
    auto const& c = GetParam();
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    EXPECT_EQ(c.error.to_error().message, c.message);
}

// Variants with a detail put their own prefix in front of it. Operation is the exception and
// displays the detail alone, which is why the fault tests below compare against a bare sentence.
// Variants without a detail have no parentheses in the debug form.
INSTANTIATE_TEST_SUITE_P(
    Variants, CryptoErrorTexts,
    testing::Values(
        ErrorCase{"invalid_key", CryptoError::invalid_key("account key wrong length"),
                  "invalid key material: account key wrong length", "InvalidKey(\"account key wrong length\")"},
        ErrorCase{"invalid_ciphertext", CryptoError::invalid_ciphertext(), "invalid ciphertext", "InvalidCiphertext"},
        ErrorCase{"auth_failure", CryptoError::auth_failure(),
                  "authentication failed: tampered ciphertext or wrong key", "AuthFailure"},
        ErrorCase{"unsupported_version", CryptoError::unsupported_version(200), "unsupported wire-format version 200",
                  "UnsupportedVersion(200)"},
        ErrorCase{"malformed_wire", CryptoError::malformed_wire("unknown tag"), "malformed wire format: unknown tag",
                  "MalformedWire(\"unknown tag\")"},
        ErrorCase{"invalid_signature", CryptoError::invalid_signature(), "invalid signature", "InvalidSignature"},
        ErrorCase{"kdf", CryptoError::kdf("unsupported KDF version"), "kdf failure: unsupported KDF version",
                  "Kdf(\"unsupported KDF version\")"},
        ErrorCase{"invalid_recovery_key", CryptoError::invalid_recovery_key(), "invalid recovery key encoding",
                  "InvalidRecoveryKey"},
        ErrorCase{"invalid_password_recipe", CryptoError::invalid_password_recipe("empty"),
                  "password generator received invalid recipe: empty", "InvalidPasswordRecipe(\"empty\")"},
        ErrorCase{"import", CryptoError::import("tags json"), "import error: tags json", "Import(\"tags json\")"},
        ErrorCase{"export", CryptoError::export_error("item content json"), "export error: item content json",
                  "Export(\"item content json\")"},
        ErrorCase{"canonicalization", CryptoError::canonicalization("x"), "canonicalization error: x",
                  "Canonicalization(\"x\")"},
        ErrorCase{"operation", CryptoError::operation("signature operation failed"), "signature operation failed",
                  "Operation(\"signature operation failed\")"}),
    [](auto const& info) { return std::string(info.param.label); });

// Two buffers that differ would not prove a full fill, since a difference in the first byte is
// enough. The check of the last eight bytes covers a fill that stops early.
TEST(VaultRandom, FillsWholeBuffersAndReturnsAtOnceForAnEmptyOne) {
    fill_random({}).value();
    std::array<std::uint8_t, 64> a{};
    std::array<std::uint8_t, 64> b{};
    fill_random(a).value();
    fill_random(b).value();
    EXPECT_NE(a, b);
    // 64 random bytes that end in eight zero bytes: one chance in 2^64.
    EXPECT_FALSE(std::all_of(a.end() - 8, a.end(), [](std::uint8_t x) { return x == 0; }));
}

// Reduces results with different value types to one type, so the outcomes of unrelated functions
// fit in one table. An empty optional means the call succeeded.
template <class R>
std::optional<CryptoError> failure_of(R const& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Every writer that draws randomness, with the source gone: the random source's error, never a
// partial blob, and the process lives.
TEST(VaultRandom, AnUnusableSourceIsAnErrorOfEveryWriter) {
    // The fault has to be in place before the table below is built, because its initializer is
    // what runs the writers.
    test::ScopedVariable const faults("TAVRO_TEST_FAULTS", "vault.random_source=fail");
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    std::array<std::uint8_t, 16> buffer{};
    // Starts with nonzero bytes, so the zeros expected at the end must come from fill_random and
    // not from the initialization.
    buffer.fill(1);
    // Made from fixed bytes instead of a random pair, as the random source is already failing at
    // this point.
    auto const recipient = IdentityKemKeypair::from_private(IdentityKemPrivateKey(KeyView(key)));
    std::vector<std::pair<std::string_view, std::optional<CryptoError>>> const outcomes{
        {"fill_random", failure_of(fill_random(buffer))},
        {"key", failure_of(VaultKey::random())},
        {"kdf salt", failure_of(default_kdf_params())},
        {"aead", failure_of(xchacha20_encrypt_with_aad(KeyView(key), as_bytes("p"), as_bytes("a")))},
        {"seal", failure_of(seal(recipient.public_key.bytes(), as_bytes("p")))},
        {"setup", failure_of(account_setup("Orchid-Lantern-42-Quiver!"))},
    };
    for (auto const& [label, error] : outcomes) {
        // An error is the wanted outcome here: a writer that returned a value despite the fault
        // leaves the optional empty and fails the test.
        ASSERT_TRUE(error) << label;
        EXPECT_EQ(error->kind(), CryptoErrorKind::Operation) << label;
        EXPECT_EQ(error->message(), "operating system randomness is unavailable") << label;
    }
    // What was drawn before the failure is not left for the caller to use as a key.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t x) { return x == 0; }));
}

TEST(VaultSigning, AFailingSignatureIsAnErrorAndNoBlob) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    // Signs once without the fault, which shows that the seed and message are good and that the
    // later failure comes from the fault.
    ASSERT_TRUE(sign(KeyView(seed), as_bytes("m")));
    test::ScopedVariable const faults("TAVRO_TEST_FAULTS", "vault.sign=fail");
    auto const signed_blob = sign(KeyView(seed), as_bytes("m"));
    ASSERT_FALSE(signed_blob);
    EXPECT_EQ(signed_blob.error().message(), "signature operation failed");
}

// The all-zero point, x = 1 and the other points of small order, as the service could name them.
std::vector<std::pair<std::string_view, std::array<std::uint8_t, 32>>> low_order_points() {
    // Writes the head at the start, leaves the gap zero and sets byte 31 separately. The head may
    // have at most 31 bytes, as in the order-8 point. Coordinates are little-endian, so point({1},
    // 0) is the number 1.
    auto point = [](std::initializer_list<std::uint8_t> head, std::uint8_t last) {
        std::array<std::uint8_t, 32> out{};
        std::copy(head.begin(), head.end(), out.begin());
        out[31] = last;
        return out;
    };
    // The field prime is 2^255 - 19, in little-endian bytes ed, then thirty ff, then 7f. One less
    // changes just the first byte, to ec.
    std::array<std::uint8_t, 32> p_minus_1{};
    p_minus_1.fill(0xff);
    p_minus_1[0] = 0xec;
    p_minus_1[31] = 0x7f;
    return {
        {"zero", point({}, 0)},
        {"one", point({1}, 0)},
        {"order 8",
         point({0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3, 0xfa, 0xf1, 0x9f, 0xc4, 0x6a,
                0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32, 0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8},
               0x00)},
        {"p - 1", p_minus_1},
    };
}

// The same points go through the bare check, the seal function and the key type's constructor
// function, so a caller cannot get round the refusal by choosing another entry point. With such a
// point the shared secret would be predictable and the sealed vault key readable by anyone.
TEST(X25519PublicKeys, LowOrderPointsAreRefusedAndNothingIsSealedToThem) {
    for (auto const& [label, point] : low_order_points()) {
        auto const checked = check_x25519_public_key(KeyView(point));
        ASSERT_FALSE(checked) << label;
        EXPECT_EQ(checked.error().message(), "invalid key material: low-order X25519 public key") << label;
        auto const sealed = seal(KeyView(point), as_bytes("vault key"));
        ASSERT_FALSE(sealed) << label;
        EXPECT_EQ(sealed.error().kind(), CryptoErrorKind::InvalidKey) << label;
        EXPECT_FALSE(IdentityKemPublicKey::from_peer(point)) << label;
    }
    // An ordinary key must pass both checks, otherwise code that refused everything would satisfy
    // the loop above.
    std::array<std::uint8_t, 32> private_key{};
    private_key.fill(9);
    auto const pair = IdentityKemKeypair::from_private(IdentityKemPrivateKey(KeyView(private_key)));
    EXPECT_TRUE(check_x25519_public_key(pair.public_key.bytes()));
    EXPECT_TRUE(IdentityKemPublicKey::from_peer(pair.public_key.bytes()));
    // One byte short and one byte long. The length has its own message, so a key of the wrong size
    // is not reported as a bad point.
    for (std::size_t const length : {31u, 33u}) {
        std::vector<std::uint8_t> const wrong(length, 9);
        auto const refused = IdentityKemPublicKey::from_peer(wrong);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "invalid key material: X25519 public key must be 32 bytes");
    }
}

// Under AddressSanitizer's container annotations a write past size() is a report: the wipe of a
// shortened buffer stays inside what the vector holds, and still zeroes the bytes past the end.
TEST(SecretBytesWipe, ATruncatedBufferIsWipedOverItsCapacityWithinBounds) {
    SecretBytes bytes(64);
    std::fill(bytes.bytes().begin(), bytes.bytes().end(), std::uint8_t{0xa5});
    // Remembers the address so the end of the test can show that wipe kept the buffer. A
    // reallocation would release the old storage with its contents still in it.
    std::uint8_t const* const storage = bytes.data();
    // Leaves 10 bytes in use and 54 beyond the size, where the old secret would otherwise remain
    // in memory.
    bytes.truncate(10);
    bytes.wipe();
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.data(), storage) << "no reallocation";
}

}  // namespace
}  // namespace tavro::vault
