/*
 * Turns an item's content into an encrypted blob and back, with compact JSON as the form in
 * between. Both directions tie the blob to the item id and the same label, so a blob stored under
 * another id does not open. An opened content is returned in a holder that lends out references.
 */
#include "vault/crypto/item_encryption.hpp"

#include "core/zeroing_allocator.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/vault_encryption.hpp"

namespace tavro::vault {

// The reference points into this holder and dangles once the holder is destroyed, moved from or
// assigned to.
CryptoResult<std::reference_wrapper<ItemContent const>> DecryptedItemContent::as_ref() const {
    if (!m_slot.has_value())
        return std::unexpected(CryptoError::invalid_key("decrypted item content already consumed"));
    return std::cref(*m_slot);
}

CryptoResult<std::reference_wrapper<ItemContent>> DecryptedItemContent::as_mut() {
    if (!m_slot.has_value())
        return std::unexpected(CryptoError::invalid_key("decrypted item content already consumed"));
    return std::ref(*m_slot);
}

CryptoResult<Bytes> encrypt_item_with_content_key(ItemContentKey const& item_key, Uuid const& item_id,
                                                  ItemContent const& content) {
    ZString json;
    if (!content.serialize(json)) {
        // A failed write may have left part of the content in the buffer.
        wipe(json);
        return std::unexpected(CryptoError::export_error("item content json"));
    }
    auto blob = xchacha20_encrypt_with_aad(item_key.bytes(), as_bytes(json), associated_data(LABEL_ITEM_BODY, item_id));
    wipe(json);
    return blob;
}

CryptoResult<DecryptedItemContent> decrypt_item_with_content_key(ItemContentKey const& item_key, Uuid const& item_id,
                                                                 ByteView blob) {
    auto plaintext =
        CRYPTO_TRY(xchacha20_decrypt_with_aad(item_key.bytes(), associated_data(LABEL_ITEM_BODY, item_id), blob));
    auto content = ItemContent::deserialize(plaintext.view());
    // Wiped before the result is tested, so a refused text is cleared too.
    plaintext.wipe();
    if (!content) return std::unexpected(CryptoError::import("item content json"));
    return DecryptedItemContent(std::move(*content));
}

}  // namespace tavro::vault
