/*
 * Encrypts and decrypts a vault's records under its key, and seals and signs that key for members.
 * Every record operation passes associated_data with a field label and a record id, so reading
 * must repeat the label and id used in writing. Text fields come back through open_text, which
 * adds a UTF-8 check to decryption, while keys get a length check and tags are parsed as JSON. To
 * grant membership, the vault key is wrapped first, because the signature covers the wrapped
 * bytes. There is no shared state, and failures return as CryptoResult errors.
 */
#include "vault/crypto/vault_encryption.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vault/crypto/labels.hpp"
#include "vault/crypto/prose.hpp"

namespace tavro::vault {

namespace {

CryptoResult<std::string> open_text(KeyView key, ByteView aad, ByteView blob) {
    auto const plaintext = CRYPTO_TRY(xchacha20_decrypt_with_aad(key, aad, blob));
    // Runs after decryption has succeeded, so InvalidCiphertext here means that the blob opened
    // under this key and associated data but its content is not text.
    if (!unicode::is_valid_utf8(plaintext.view())) return std::unexpected(CryptoError::invalid_ciphertext());
    return std::string(plaintext.view());
}

}  // namespace

Bytes associated_data(std::string_view label, Uuid const& id) {
    Bytes out(label.begin(), label.end());
    // No separator is needed: the id is a fixed 16 bytes at the end, so different pairs of label
    // and id cannot produce the same bytes. Changing this layout would make existing blobs fail to
    // open.
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
    return out;
}

CryptoResult<VaultKey> generate_vault_key() { return VaultKey::random(); }

CryptoResult<Bytes> wrap_vault_key_for_identity(VaultKey const& vault_key, KeyView member_kem_public_key) {
    // No vault id is passed to seal; membership_grant_signing_bytes is what ties this blob to a
    // vault and a member.
    return seal(member_kem_public_key, vault_key.bytes());
}

CryptoResult<VaultKey> unwrap_vault_key(KeyView own_kem_private_key, ByteView wrapped) {
    auto const plaintext = CRYPTO_TRY(unseal(own_kem_private_key, wrapped));
    // Must come before the view below, which covers kKeyBytes bytes from the pointer whatever the
    // plaintext's real length.
    if (plaintext.size() != kKeyBytes) {
        return std::unexpected(CryptoError::invalid_key("wrapped vault key was not 32 bytes"));
    }
    return VaultKey(KeyView(plaintext.data(), kKeyBytes));
}

CryptoResult<Bytes> encrypt_vault_name(VaultKey const& vault_key, Uuid const& vault_id, std::string_view name) {
    // The name's bytes are taken unchecked, so the caller must pass UTF-8: decrypt_vault_name
    // refuses anything else.
    return xchacha20_encrypt_with_aad(vault_key.bytes(), as_bytes(name), associated_data(LABEL_VAULT_NAME, vault_id));
}

CryptoResult<std::string> decrypt_vault_name(VaultKey const& vault_key, Uuid const& vault_id, ByteView blob) {
    return open_text(vault_key.bytes(), associated_data(LABEL_VAULT_NAME, vault_id), blob);
}

CryptoResult<Bytes> encrypt_vault_description(VaultKey const& vault_key, Uuid const& vault_id,
                                              std::string_view description) {
    // The description has a label of its own, so its blob does not open as the name, although key
    // and id are the same.
    return xchacha20_encrypt_with_aad(vault_key.bytes(), as_bytes(description),
                                      associated_data(LABEL_VAULT_DESCRIPTION, vault_id));
}

CryptoResult<ItemContentKey> generate_item_content_key() { return ItemContentKey::random(); }

CryptoResult<Bytes> wrap_item_content_key(VaultKey const& vault_key, Uuid const& item_id,
                                          ItemContentKey const& item_key) {
    // Tied to the item's id, so a wrapped key copied to another item does not unwrap there.
    return xchacha20_encrypt_with_aad(vault_key.bytes(), item_key.bytes(),
                                      associated_data(LABEL_ITEM_CONTENT_KEY, item_id));
}

CryptoResult<ItemContentKey> unwrap_item_content_key(VaultKey const& vault_key, Uuid const& item_id, ByteView blob) {
    auto const plaintext = CRYPTO_TRY(
        xchacha20_decrypt_with_aad(vault_key.bytes(), associated_data(LABEL_ITEM_CONTENT_KEY, item_id), blob));
    // Guards the fixed-size view below, as in unwrap_vault_key, but reports InvalidCiphertext
    // instead of InvalidKey.
    if (plaintext.size() != kKeyBytes) return std::unexpected(CryptoError::invalid_ciphertext());
    return ItemContentKey(KeyView(plaintext.data(), kKeyBytes));
}

CryptoResult<Bytes> encrypt_title(VaultKey const& vault_key, Uuid const& item_id, std::string_view title) {
    return xchacha20_encrypt_with_aad(vault_key.bytes(), as_bytes(title), associated_data(LABEL_ITEM_TITLE, item_id));
}

CryptoResult<std::string> decrypt_title(VaultKey const& vault_key, Uuid const& item_id, ByteView blob) {
    return open_text(vault_key.bytes(), associated_data(LABEL_ITEM_TITLE, item_id), blob);
}

CryptoResult<Bytes> encrypt_tags(VaultKey const& vault_key, Uuid const& item_id, std::vector<std::string> const& tags) {
    // Written into zeroing storage: the text and every block its growth left behind are zeroed.
    ZString text;
    {
        // The inner scope ends the writer before encryption starts, so its scratch copy of the
        // last tag is already wiped by then.
        prose::JsonOut out(text);
        out.raw('[');
        for (std::size_t i = 0; i < tags.size(); ++i) {
            // One bad tag rejects the whole list. The tags written so far are wiped here, and the
            // writer's destructor clears its scratch on the way out.
            if (!unicode::is_valid_utf8(tags[i])) {
                wipe(text);
                return std::unexpected(CryptoError::export_error("tags json"));
            }
            if (i > 0) out.raw(',');
            out.string(tags[i]);
        }
        // An empty list gives "[]", so it is still encrypted as a valid array.
        out.raw(']');
    }
    // Kept in a variable instead of returned at once, so the text is wiped whether encryption
    // succeeded or failed.
    auto blob = xchacha20_encrypt_with_aad(vault_key.bytes(), as_bytes(std::string_view(text)),
                                           associated_data(LABEL_ITEM_TAGS, item_id));
    wipe(text);
    return blob;
}

CryptoResult<std::vector<std::string>> decrypt_tags(VaultKey const& vault_key, Uuid const& item_id, ByteView blob) {
    auto const plaintext =
        CRYPTO_TRY(xchacha20_decrypt_with_aad(vault_key.bytes(), associated_data(LABEL_ITEM_TAGS, item_id), blob));
    auto tags = read_text<std::vector<std::string>>(plaintext.view());
    // The blob has already been authenticated, so this error concerns the content's form; a wrong
    // key, item or label fails in the decryption above.
    if (!tags) return std::unexpected(CryptoError::import("tags json"));
    return std::move(*tags);
}

CryptoResult<Bytes> encrypt_metadata_json(VaultKey const& vault_key, Uuid const& item_id, std::string_view metadata) {
    // The text is not parsed: bytes that are not JSON are encrypted as given, and
    // decrypt_metadata_json checks for UTF-8 alone.
    return xchacha20_encrypt_with_aad(vault_key.bytes(), as_bytes(metadata),
                                      associated_data(LABEL_ITEM_METADATA, item_id));
}

CryptoResult<std::string> decrypt_metadata_json(VaultKey const& vault_key, Uuid const& item_id, ByteView blob) {
    return open_text(vault_key.bytes(), associated_data(LABEL_ITEM_METADATA, item_id), blob);
}

Bytes membership_grant_signing_bytes(Uuid const& vault_id, Uuid const& member_identity_id, std::uint8_t access_level,
                                     ByteView wrapped_vault_key) {
    Bytes out(LABEL_MEMBERSHIP_GRANT.begin(), LABEL_MEMBERSHIP_GRANT.end());
    // Reserves the exact total, so the appends below do not reallocate. With an 82-byte sealed key
    // the result is 145 bytes.
    out.reserve(LABEL_MEMBERSHIP_GRANT.size() + 16 + 16 + 1 + wrapped_vault_key.size());
    out.insert(out.end(), vault_id.bytes.begin(), vault_id.bytes.end());
    out.insert(out.end(), member_identity_id.bytes.begin(), member_identity_id.bytes.end());
    out.push_back(access_level);
    // The one field of variable length comes last; with fixed sizes before it, the bytes split in
    // one way without a length prefix.
    out.insert(out.end(), wrapped_vault_key.begin(), wrapped_vault_key.end());
    return out;
}

CryptoResult<Bytes> sign_membership_grant(KeyView granting_signing_seed, Uuid const& vault_id,
                                          Uuid const& member_identity_id, std::uint8_t access_level,
                                          ByteView wrapped_vault_key) {
    // A verifier has to rebuild exactly these bytes, so a change to the field order or the label
    // invalidates grants already signed.
    return sign(granting_signing_seed,
                membership_grant_signing_bytes(vault_id, member_identity_id, access_level, wrapped_vault_key));
}

}  // namespace tavro::vault
