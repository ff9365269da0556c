#pragma once
// An item's full content, encrypted under its own content key as compact JSON, and the holder that
// keeps a decrypted content in memory and wipes it when dropped.
#include <functional>
#include <optional>

#include "core/uuid.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/crypto_error.hpp"
#include "vault/crypto/item_content.hpp"

namespace tavro::vault {

// One decrypted item. Every string of the content is overwritten before its memory is released when
// the holder is dropped. Reading an empty holder (one moved from) answers InvalidKey
// "decrypted item content already consumed".
class DecryptedItemContent {
public:
    explicit DecryptedItemContent(ItemContent content) : m_slot(std::move(content)) {}
    DecryptedItemContent(DecryptedItemContent&&) noexcept = default;
    DecryptedItemContent& operator=(DecryptedItemContent&&) noexcept = default;

    CryptoResult<std::reference_wrapper<ItemContent const>> as_ref() const;
    CryptoResult<std::reference_wrapper<ItemContent>> as_mut();

private:
    WipedOnRelease m_slot;
};

// Compact JSON of `content` ("kind" first) under LABEL_ITEM_BODY and the item id; the JSON buffer is
// wiped. A writing failure is Export "item content json".
CryptoResult<Bytes> encrypt_item_with_content_key(ItemContentKey const& item_key, Uuid const& item_id,
                                                  ItemContent const& content);
// Opens the blob and reads the content by its kind tag; any reading failure (trailing characters
// included) is Import "item content json". The plaintext is wiped on every path.
CryptoResult<DecryptedItemContent> decrypt_item_with_content_key(ItemContentKey const& item_key, Uuid const& item_id,
                                                                 ByteView blob);

}  // namespace tavro::vault
