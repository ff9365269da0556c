// Vault, item and grant encryption: round trips, blobs moved between fields, items and vaults, keys
// of wrong lengths inside valid blobs, the tags and text conversions, and the grant's signed bytes.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "core/zeroing_allocator.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

// The parse result is dereferenced without a check, so pass only literals that parse as a UUID.
Uuid id(std::string_view text) { return *parse_uuid(text); }
Uuid const kVaultId = id("2d1ac558-a79c-5a67-97f2-46f612418cd5");
Uuid const kItemId = id("0895c7cf-acc6-579d-87f6-57a6ec578128");
// Differs from kItemId only in the last byte, 0x29 against 0x28, which is a single bit. A test
// that swaps the two therefore shows that the whole id is bound, down to its final byte.
Uuid const kOtherItemId = id("0895c7cf-acc6-579d-87f6-57a6ec578129");

TEST(VaultKeyWrap, SealedTwiceOpensToTheSameKey) {
    auto const member = IdentityKemKeypair::from_private(IdentityKemPrivateKey::random().value());
    auto const key = generate_vault_key().value();
    auto const a = wrap_vault_key_for_identity(key, member.public_key.bytes()).value();
    auto const b = wrap_vault_key_for_identity(key, member.public_key.bytes()).value();
    // The 32-byte key plus 50 bytes that sealing adds. The grant test relies on the same 82 when
    // it adds up the length of the signed bytes.
    ASSERT_EQ(a.size(), 82U);
    // Sealing is randomised: the same key sealed to the same public key gives different bytes, so
    // wrapped blobs cannot be compared to tell whether they hold the same key.
    EXPECT_NE(a, b);
    for (auto const* wrapped : {&a, &b}) {
        auto const opened = unwrap_vault_key(member.private_key.bytes(), *wrapped);
        ASSERT_TRUE(opened) << opened.error().message();
        // The comparison covers length as well as content, so a key that came back shorter or
        // longer would fail here too.
        EXPECT_TRUE(std::ranges::equal(opened->bytes(), key.bytes()));
    }
    auto const stranger = IdentityKemPrivateKey::random().value();
    // Opening needs only the private key, and a key that does not match the recipient gives an
    // authentication failure rather than a wrong vault key.
    auto const refused = unwrap_vault_key(stranger.bytes(), a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), CryptoErrorKind::AuthFailure);
}

TEST(VaultKeyWrap, KeysOfWrongLengthInsideValidBlobs) {
    auto const member = IdentityKemKeypair::from_private(IdentityKemPrivateKey::random().value());
    auto const vault_key = generate_vault_key().value();
    // The two lengths next to the right one, 32, so a check that only sets a minimum or only a
    // maximum lets one of them through.
    for (std::size_t const length : {31U, 33U}) {
        // The blob is sealed to the right member and opens normally. Only the length check that
        // follows the opening can refuse it, and the message below shows that this is the check
        // that did.
        auto const sealed = seal(member.public_key.bytes(), Bytes(length, 3)).value();
        auto const vault = unwrap_vault_key(member.private_key.bytes(), sealed);
        ASSERT_FALSE(vault);
        EXPECT_EQ(vault.error().message(), "invalid key material: wrapped vault key was not 32 bytes");
        // Uses the same key, label and item id as unwrap_item_content_key expects, so
        // authentication succeeds and the refusal comes from the length of the plaintext. Unlike
        // the vault key case, the message here does not mention the length.
        auto const wrapped = xchacha20_encrypt_with_aad(vault_key.bytes(), Bytes(length, 3),
                                                        associated_data(LABEL_ITEM_CONTENT_KEY, kItemId))
                                 .value();
        auto const item = unwrap_item_content_key(vault_key, kItemId, wrapped);
        ASSERT_FALSE(item);
        EXPECT_EQ(item.error().message(), "invalid ciphertext");
    }
}

TEST(ItemContentKeyWrap, RoundTripAndBoundToItsItem) {
    auto const vault_key = generate_vault_key().value();
    auto const item_key = generate_item_content_key().value();
    auto const wrapped = wrap_item_content_key(vault_key, kItemId, item_key).value();
    // The 42 bytes are what an encrypted blob carries beyond its plaintext: a 32-byte key gives
    // 74, and the two-byte empty tag list further down gives 44.
    EXPECT_EQ(wrapped.size(), 42U + 32U);
    auto const opened = unwrap_item_content_key(vault_key, kItemId, wrapped);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::ranges::equal(opened->bytes(), item_key.bytes()));
    // Key and blob stay the same and only the item id changes, so the failure can come from
    // nothing but the associated data.
    auto const other = unwrap_item_content_key(vault_key, kOtherItemId, wrapped);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), CryptoErrorKind::AuthFailure);
}

// Associated data is the label then the id's 16 raw bytes in the order of its text form.
TEST(VaultAssociatedData, LabelThenRawIdBytes) {
    auto const aad = associated_data(LABEL_ITEM_CONTENT_KEY, kItemId);
    // 17 bytes of label and 16 of id. The offset 17 in the next check follows from this, and
    // changing the label's length moves it.
    ASSERT_EQ(aad.size(), 33U);
    EXPECT_EQ(hex_encode(std::span<std::uint8_t const>(aad).subspan(17)), "0895c7cfacc6579d87f657a6ec578128");
    auto const vault_key = generate_vault_key().value();
    auto const title = encrypt_title(vault_key, kItemId, "GitHub").value();
    // Puts the associated data together by hand instead of calling associated_data. A round trip
    // would still pass if writer and reader changed the layout together; this check would not, and
    // blobs already stored depend on the layout.
    auto const direct =
        xchacha20_decrypt_with_aad(vault_key.bytes(), concat(as_bytes(LABEL_ITEM_TITLE), kItemId.bytes), title);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->view(), "GitHub");
    // The id's text in its place does not open.
    auto const as_text = xchacha20_decrypt_with_aad(
        vault_key.bytes(), concat(as_bytes(LABEL_ITEM_TITLE), as_bytes("0895c7cf-acc6-579d-87f6-57a6ec578128")), title);
    EXPECT_FALSE(as_text);
}

TEST(VaultTexts, RoundTripsAndMovedBlobsFail) {
    auto const key = generate_vault_key().value();
    auto const other_key = generate_vault_key().value();
    auto const name = encrypt_vault_name(key, kVaultId, "Personal ✓").value();
    auto const title = encrypt_title(key, kItemId, "Bank").value();
    // The uneven spaces around the comma and colon are deliberate: the text must come back byte
    // for byte, which a parse and rewrite of the JSON on either side would not give.
    auto const metadata = encrypt_metadata_json(key, kItemId, R"({"kind":"login", "x" : 1})").value();
    EXPECT_EQ(*decrypt_vault_name(key, kVaultId, name), "Personal ✓");
    EXPECT_EQ(*decrypt_title(key, kItemId, title), "Bank");
    EXPECT_EQ(*decrypt_metadata_json(key, kItemId, metadata), R"({"kind":"login", "x" : 1})");
    auto const description = encrypt_vault_description(key, kVaultId, "work things").value();
    // Opened with the raw cipher call, which pins the description to its own label and to the
    // vault's id.
    auto const described =
        xchacha20_decrypt_with_aad(key.bytes(), associated_data(LABEL_VAULT_DESCRIPTION, kVaultId), description);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->view(), "work things");

    // Each attempt is held as a function so that it runs inside the loop, next to its label. The
    // lambdas refer to the test's locals, which outlive the list.
    struct Case {
        std::string_view label;
        std::function<CryptoResult<std::string>()> open;
    };
    // Each row changes exactly one of key, label and id. title_as_name_same_key passes the item's
    // id where a vault id belongs, so that only the label differs; title_of_another_item changes
    // only the id; wrong_vault_key changes only the key. A row that changed two things could pass
    // while one of the two was not bound.
    std::vector<Case> const moved{
        {"title_as_name_same_key", [&] { return decrypt_vault_name(key, kItemId, title); }},
        {"title_of_another_item", [&] { return decrypt_title(key, kOtherItemId, title); }},
        {"title_as_metadata", [&] { return decrypt_metadata_json(key, kItemId, title); }},
        {"name_of_another_vault", [&] { return decrypt_vault_name(key, kItemId, name); }},
        {"description_as_name", [&] { return decrypt_vault_name(key, kVaultId, description); }},
        {"wrong_vault_key", [&] { return decrypt_title(other_key, kItemId, title); }},
    };
    for (auto const& c : moved) {
        auto const opened = c.open();
        ASSERT_FALSE(opened) << c.label;
        // The kind matters as much as the failure: the blob must be refused by authentication, not
        // by a later look at the decrypted text.
        EXPECT_EQ(opened.error().kind(), CryptoErrorKind::AuthFailure) << c.label;
    }
}

TEST(VaultTexts, PlaintextThatIsNotUtf8IsInvalidCiphertext) {
    auto const key = generate_vault_key().value();
    // The blob is encrypted with the right key, label and id, so it authenticates and the refusal
    // comes from the text check after decryption. 0xC3 opens a two-byte UTF-8 sequence that 0x28
    // cannot continue.
    auto const blob =
        xchacha20_encrypt_with_aad(key.bytes(), from_hex("c328ff"), associated_data(LABEL_VAULT_NAME, kVaultId))
            .value();
    auto const name = decrypt_vault_name(key, kVaultId, blob);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), "invalid ciphertext");
    // 0x80 is a continuation byte with nothing before it, so a single byte is enough to make the
    // title unreadable.
    auto const title =
        xchacha20_encrypt_with_aad(key.bytes(), from_hex("80"), associated_data(LABEL_ITEM_TITLE, kItemId)).value();
    EXPECT_FALSE(decrypt_title(key, kItemId, title));
}

TEST(ItemTags, RoundTripEmptyListAndRefusedShapes) {
    auto const key = generate_vault_key().value();
    auto const empty = encrypt_tags(key, kItemId, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 42U + 2U);  // "[]"
    EXPECT_EQ(decrypt_tags(key, kItemId, *empty)->size(), 0U);
    auto const tags = encrypt_tags(key, kItemId, {"work", "ü \"q\""});
    ASSERT_TRUE(tags);
    EXPECT_EQ(*decrypt_tags(key, kItemId, *tags), (std::vector<std::string>{"work", "ü \"q\""}));
    // Valid blobs whose plaintext is not exactly a JSON list of strings: an object, a list holding
    // a number, a list with text after it, nothing at all, and null. An empty tag list must be
    // written as "[]"; neither empty text nor null stands for it.
    for (std::string_view const plaintext : {R"({"a":"b"})", R"(["a",1])", R"(["a"] x)", "", "null"}) {
        auto const blob =
            xchacha20_encrypt_with_aad(key.bytes(), as_bytes(plaintext), associated_data(LABEL_ITEM_TAGS, kItemId))
                .value();
        auto const read = decrypt_tags(key, kItemId, blob);
        ASSERT_FALSE(read) << plaintext;
        EXPECT_EQ(read.error().message(), "import error: tags json") << plaintext;
    }
    // 0xFF cannot occur in UTF-8, so the list cannot be written as JSON. The failure comes back as
    // an error of the export kind, where unreadable tags give the import one.
    auto const not_utf8 = encrypt_tags(key, kItemId, {std::string("\xff")});
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "export error: tags json");
    // Authentication comes before the JSON is read, so tags moved to another item give AuthFailure
    // and not the "tags json" error.
    auto const moved = decrypt_tags(key, kOtherItemId, *tags);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), CryptoErrorKind::AuthFailure);
}

// The tags text is what nlohmann writes for the list, and it is built in zeroing storage: every block
// it took is given back zeroed.
TEST(ItemTags, TheTextIsTheListsJsonWrittenInStorageThatIsZeroed) {
    auto const key = generate_vault_key().value();
    // Covers the characters JSON has to escape (quote, tab, newline, a control byte), text beyond
    // ASCII, and a 200-character tag that makes the text long.
    std::vector<std::string> const tags{"work", "ü \"q\"", "tab\tline\nend\x01", std::string(200, 't')};
    // Counting brackets encrypt_tags alone. The decryption and comparison further down stay
    // outside, so their allocations do not change the counts.
    start_counting_zeroing_releases();
    auto const blob = encrypt_tags(key, kItemId, tags);
    auto const counts = stop_counting_zeroing_releases();
    ASSERT_TRUE(blob);
    // Without this the two checks below would hold for an encrypt_tags that never used the zeroing
    // storage, with 0 released of 0 allocated.
    EXPECT_GE(counts.allocated, 1U);
    // Equal counts mean that the blocks were given back before the call returned, so nothing it
    // hands out still holds one.
    EXPECT_EQ(counts.released, counts.allocated);
    EXPECT_EQ(counts.non_zero, 0U);
    auto const plain = xchacha20_decrypt_with_aad(key.bytes(), associated_data(LABEL_ITEM_TAGS, kItemId), *blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), nlohmann::json(tags).dump());
}

TEST(MembershipGrant, SignedBytesLayoutAndSignature) {
    auto const member = IdentityKemKeypair::from_private(IdentityKemPrivateKey::random().value());
    auto const granter = IdentitySigningKeypair::generate().value();
    Uuid const identity = id("11111111-2222-4333-8444-555555555555");
    auto const wrapped = wrap_vault_key_for_identity(generate_vault_key().value(), member.public_key.bytes()).value();
    auto const bytes = membership_grant_signing_bytes(kVaultId, identity, 2, wrapped);
    // 30 bytes of label, 16 of vault id, 16 of identity id, 1 for the number and 82 of wrapped
    // key. The fixed offsets below (30, 46, 62, 63) are running sums of these, and stopping on a
    // mismatch keeps them inside the buffer.
    ASSERT_EQ(bytes.size(), 145U);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 30), LABEL_MEMBERSHIP_GRANT);
    EXPECT_TRUE(std::equal(kVaultId.bytes.begin(), kVaultId.bytes.end(), bytes.begin() + 30));
    EXPECT_TRUE(std::equal(identity.bytes.begin(), identity.bytes.end(), bytes.begin() + 46));
    // The number takes a single byte between the identity id and the wrapped key.
    EXPECT_EQ(bytes[62], 2);
    EXPECT_TRUE(std::equal(wrapped.begin(), wrapped.end(), bytes.begin() + 63));

    auto const signature = sign_membership_grant(granter.private_key.bytes(), kVaultId, identity, 2, wrapped).value();
    // Two leading bytes, then the 64-byte Ed25519 signature. Verification starts at offset 2 and
    // reads 64 bytes, so the size has to hold before it runs.
    ASSERT_EQ(signature.size(), 66U);
    // Verified with libsodium directly over membership_grant_signing_bytes, where 0 means valid.
    // This ties the signature to exactly the layout checked above.
    EXPECT_EQ(crypto_sign_verify_detached(signature.data() + 2, bytes.data(), bytes.size(),
                                          granter.public_key.bytes().data()),
              0);
    // Changing only the number from 2 to 3 changes the signature, so a grant cannot be given
    // another number and keep its signature.
    EXPECT_NE(sign_membership_grant(granter.private_key.bytes(), kVaultId, identity, 3, wrapped).value(), signature);
    // Signing is deterministic: the same key and fields give the same bytes again. The inequality
    // above therefore comes from the number and not from randomness.
    EXPECT_EQ(sign_membership_grant(granter.private_key.bytes(), kVaultId, identity, 2, wrapped).value(), signature);
}

}  // namespace
}  // namespace tavro::vault
