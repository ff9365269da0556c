#pragma once
// Vault and item encryption. A vault's random key reaches each member only sealed to that member's
// X25519 key; under it live the vault's name and description and each item's title, tags, metadata
// text and wrapped content key. Every ciphertext is a tag-1 blob whose associated data is its label
// followed by the record's 16 raw id bytes (never the id's text), so a blob moved to another field,
// item or vault fails with AuthFailure. A grant is an Ed25519 signature over the grant's fields.
// Pure and reentrant; no partial result on any failure. Every writer answers the random source's
// and the library's errors (`blob.hpp`) rather than a blob.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/blob.hpp"
#include "vault/crypto/crypto_error.hpp"

namespace tavro::vault {

CryptoResult<VaultKey> generate_vault_key();
// `seal` of the 32 key bytes: an 82-byte tag-2 blob (a low-order member key is InvalidKey).
CryptoResult<Bytes> wrap_vault_key_for_identity(VaultKey const& vault_key, KeyView member_kem_public_key);
// The plaintext must be 32 bytes, else InvalidKey "wrapped vault key was not 32 bytes".
CryptoResult<VaultKey> unwrap_vault_key(KeyView own_kem_private_key, ByteView wrapped);

CryptoResult<Bytes> encrypt_vault_name(VaultKey const& vault_key, Uuid const& vault_id, std::string_view name);
// Not UTF-8: InvalidCiphertext.
CryptoResult<std::string> decrypt_vault_name(VaultKey const& vault_key, Uuid const& vault_id, ByteView blob);
CryptoResult<Bytes> encrypt_vault_description(VaultKey const& vault_key, Uuid const& vault_id,
                                              std::string_view description);

CryptoResult<ItemContentKey> generate_item_content_key();
CryptoResult<Bytes> wrap_item_content_key(VaultKey const& vault_key, Uuid const& item_id,
                                          ItemContentKey const& item_key);
// The plaintext must be 32 bytes, else InvalidCiphertext.
CryptoResult<ItemContentKey> unwrap_item_content_key(VaultKey const& vault_key, Uuid const& item_id, ByteView blob);

CryptoResult<Bytes> encrypt_title(VaultKey const& vault_key, Uuid const& item_id, std::string_view title);
CryptoResult<std::string> decrypt_title(VaultKey const& vault_key, Uuid const& item_id, ByteView blob);
// A compact JSON array of strings; a tag that is not UTF-8 is Export "tags json".
CryptoResult<Bytes> encrypt_tags(VaultKey const& vault_key, Uuid const& item_id, std::vector<std::string> const& tags);
// Anything but a JSON array of strings: Import "tags json".
CryptoResult<std::vector<std::string>> decrypt_tags(VaultKey const& vault_key, Uuid const& item_id, ByteView blob);
// The metadata JSON text's bytes, unchanged.
CryptoResult<Bytes> encrypt_metadata_json(VaultKey const& vault_key, Uuid const& item_id, std::string_view metadata);
CryptoResult<std::string> decrypt_metadata_json(VaultKey const& vault_key, Uuid const& item_id, ByteView blob);

// LABEL_MEMBERSHIP_GRANT, vault id, member identity id, access level (one byte), then the raw bytes of
// the sealed vault key: 63 + n bytes.
Bytes membership_grant_signing_bytes(Uuid const& vault_id, Uuid const& member_identity_id, std::uint8_t access_level,
                                     ByteView wrapped_vault_key);
// The tag-4 signature of those bytes with the granting identity's seed.
CryptoResult<Bytes> sign_membership_grant(KeyView granting_signing_seed, Uuid const& vault_id,
                                          Uuid const& member_identity_id, std::uint8_t access_level,
                                          ByteView wrapped_vault_key);

// A label followed by an id's 16 bytes, the associated data of the records that have an id.
Bytes associated_data(std::string_view label, Uuid const& id);

}  // namespace tavro::vault
