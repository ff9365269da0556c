// An item's content under its content key: the JSON round trip, blobs moved to another item or
// opened with another key, plaintexts that are no item, and the holder's empty-slot stop.
#include <gtest/gtest.h>

#include <string>

#include "core/uuid.hpp"
#include "core/zeroing_allocator.hpp"
#include "vault/crypto/item_encryption.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/crypto_test_support.hpp"

namespace tavro::vault {
namespace {

using namespace testing_support;

// Seals login items under a content key and checks when they open again: the key, the item id and
// the body label must all match, and the plaintext must then parse as an item. login() builds the
// content and json_of() gives the text the tests compare. The expected errors tell the failures
// apart: a blob too short to be one, failed authentication, and JSON that is no item. The last
// test works on the holder alone, without a key.
Uuid const kBodyItemId = *parse_uuid("0895c7cf-acc6-579d-87f6-57a6ec578128");
Uuid const kNeighbourItemId = *parse_uuid("0895c7cf-acc6-579d-87f6-57a6ec578129");

// The password is pasted into the JSON unescaped, so pass text without quotes, backslashes or
// control characters; otherwise there is no parsed content to dereference.
ItemContent login(std::string_view password) {
    auto content = ItemContent::deserialize(std::string(R"({"kind":"login","username":"ada","password":")") +
                                            std::string(password) + R"(","urls":[{"url":"https://example.test"}]})");
    return std::move(*content);
}

std::string json_of(ItemContent const& content) {
    ZString out;
    (void)content.serialize(out);
    return std::string(out);
}

TEST(ItemContentEncryption, RoundTripThroughTheContentKey) {
    auto const key = generate_item_content_key().value();
    auto const content = login(kTestPlaintext);
    auto const blob = encrypt_item_with_content_key(key, kBodyItemId, content);
    ASSERT_TRUE(blob) << blob.error().message();
    // Encryption adds a fixed 42 bytes to the compact JSON: 100 bytes of JSON would give a blob of
    // 142.
    EXPECT_EQ(blob->size(), 42 + json_of(content).size());
    auto opened = decrypt_item_with_content_key(key, kBodyItemId, *blob);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->as_ref()->get().kind_tag(), "login");
    EXPECT_EQ(json_of(opened->as_ref()->get()), json_of(content));
    EXPECT_EQ(std::get<LoginContent>(opened->as_ref()->get().kind()).password, kTestPlaintext);
    // An edit through as_mut reaches the content the holder owns, not a copy, so the next as_ref
    // sees it.
    std::get<LoginContent>(opened->as_mut()->get().kind()).password = "changed";
    EXPECT_EQ(std::get<LoginContent>(opened->as_ref()->get().kind()).password, "changed");
    // The plaintext is the compact JSON under the body label and the raw id.
    auto const plain = xchacha20_decrypt_with_aad(key.bytes(), associated_data(LABEL_ITEM_BODY, kBodyItemId), *blob);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->view(), json_of(content));
}

TEST(ItemContentEncryption, MovedBlobsAndOtherKeysFailAuthentication) {
    auto const key = generate_item_content_key().value();
    auto const other_key = generate_item_content_key().value();
    auto const blob = *encrypt_item_with_content_key(key, kBodyItemId, login("p"));
    // The two ids differ only in their last digit, 8 against 9. The id is part of the associated
    // data, so that is enough to fail.
    auto const moved = decrypt_item_with_content_key(key, kNeighbourItemId, blob);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), CryptoErrorKind::AuthFailure);
    auto const wrong = decrypt_item_with_content_key(other_key, kBodyItemId, blob);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), CryptoErrorKind::AuthFailure);
    // A title blob of the same item under the same bytes as a key: other label, no opening.
    auto const vault_key = VaultKey(key.bytes());
    auto const title = encrypt_title(vault_key, kBodyItemId, R"({"kind":"login"})").value();
    auto const as_body = decrypt_item_with_content_key(key, kBodyItemId, title);
    ASSERT_FALSE(as_body);
    EXPECT_EQ(as_body.error().kind(), CryptoErrorKind::AuthFailure);
    // 41 bytes is one less than the blob of an empty plaintext, so this counts as malformed and
    // not as an authentication failure.
    auto const short_blob = decrypt_item_with_content_key(key, kBodyItemId, ByteView(blob).first(41));
    ASSERT_FALSE(short_blob);
    EXPECT_EQ(short_blob.error().message(), "invalid ciphertext");
}

TEST(ItemContentEncryption, PlaintextThatIsNoItemIsAnImportError) {
    auto const key = generate_item_content_key().value();
    // In order: an unknown kind, text after a complete object, no kind, an array, no JSON,
    // nothing, and a number as username. Each is sealed with the right key, label and id, so
    // authentication passes and the parse alone can fail.
    for (std::string_view const plaintext : {R"({"kind":"spaceship"})", R"({"kind":"login"} x)", R"({"username":"u"})",
                                             "[]", "not json", "", R"({"kind":"login","username":5})"}) {
        auto const blob =
            xchacha20_encrypt_with_aad(key.bytes(), as_bytes(plaintext), associated_data(LABEL_ITEM_BODY, kBodyItemId))
                .value();
        auto const read = decrypt_item_with_content_key(key, kBodyItemId, blob);
        ASSERT_FALSE(read) << plaintext;
        EXPECT_EQ(read.error().message(), "import error: item content json") << plaintext;
    }
    // Trailing whitespace is accepted, unlike the trailing x in the list above.
    auto const spaced = xchacha20_encrypt_with_aad(key.bytes(), as_bytes("{\"kind\":\"login\"} \n\t"),
                                                   associated_data(LABEL_ITEM_BODY, kBodyItemId))
                            .value();
    EXPECT_TRUE(decrypt_item_with_content_key(key, kBodyItemId, spaced));
}

TEST(DecryptedItemContent, AnEmptySlotAnswersAnErrorAndTheProcessLives) {
    DecryptedItemContent held(login("p"));
    // The move leaves held with an empty slot, so both of its accessors must return an error
    // instead of ending the process.
    DecryptedItemContent taken = std::move(held);
    // NOLINTBEGIN(bugprone-use-after-move): the point
    auto const read = held.as_ref();
    auto const written = held.as_mut();
    // NOLINTEND(bugprone-use-after-move)
    for (auto const& error : {read.error(), written.error()})
        EXPECT_EQ(error.message(), "invalid key material: decrypted item content already consumed");
    ASSERT_TRUE(taken.as_ref());
    EXPECT_EQ(taken.as_ref()->get().kind_tag(), "login");
}

}  // namespace
}  // namespace tavro::vault
