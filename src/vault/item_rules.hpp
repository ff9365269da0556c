#pragma once
// What turns the page's name/value pairs into a vault entry and a stored entry into the record that
// writes it again: the field rules (limits, the two name disciplines, the generic groups), the
// content of a new API credential, the two edit merges, the metadata of a new entry, the encrypted
// create/update record and the reference that names one stored field.
//
// Pure: no request, no state. Field values are secrets: they live in zeroing storage, and whoever
// holds a list wipes it (wipe_field_values) once it is done with it, on every path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/uuid.hpp"
#include "core/zeroing_allocator.hpp"
#include "vault/crypto/account_keys.hpp"
#include "vault/crypto/item_content.hpp"
#include "vault/passwords_records.hpp"

namespace tavro::vault {

inline constexpr std::size_t kMaxSavedFields = 16;
inline constexpr std::size_t kMaxFieldNameBytes = 128;
inline constexpr std::size_t kMaxFieldValueBytes = 32'768;

struct PasswordsSecretFieldInput {
    std::string name;
    ZString value;
};
using SecretFieldList = std::vector<PasswordsSecretFieldInput>;

// Overwrites every value over its whole storage; the names stay. Inline: the argument readers wipe
// a refused list without the item library.
inline void wipe_field_values(SecretFieldList& fields) noexcept {
    for (auto& field : fields)
        wipe(field.value);
}

// The API-credential discipline: trimmed, ASCII upper-cased, an environment-variable name; the
// first failing field in list order decides, the ones before it keep their normalised names.
Result<void> sanitize_fields_in_place(SecretFieldList& fields);
// The same over a list it owns; on a failure every value is wiped before the list goes.
Result<SecretFieldList> sanitize_fields(SecretFieldList fields);
// The login discipline: trimmed, case kept, any characters; duplicates compared ASCII lower-cased.
Result<void> sanitize_password_item_fields_in_place(SecretFieldList& fields);

enum class ApiCredentialAlias { Primary, Secondary, Notes };
// ASCII lower-cased and compared exactly; no trimming.
std::optional<ApiCredentialAlias> api_credential_alias(std::string_view name);
// "secret", "password" or "private_key" anywhere: Password (first); "api_key" anywhere or a "_key"
// ending: PrivateKey; else none.
std::optional<FieldPurpose> field_purpose_for_name(std::string_view name);

// A new API credential (kind api_key, no headers, rotation, sections or import) whose generic values
// come from the fields of the three groups and whose custom fields are all the fields, concealed.
ItemContent build_secret_reference_content(SecretFieldList const& fields);
// Only when both are API credentials: the stored kind, headers, rotation, sections and import move
// into `fresh`, and each generic value too unless a STORED custom field belongs to its group.
void merge_api_credential_content(ItemContent& fresh, ItemContent& stored);
// The submission describes the login completely: login slots set or cleared, custom fields
// rebuilt from the submission (keeping kind, section and purpose of a stored one of the same
// lower-cased name), only the first URL touched, the TOTP parameters kept.
Result<void> merge_login_content_fields(ItemContent& stored, SecretFieldList const& fields);

ItemListMetadata default_api_credential_metadata();
std::string default_item_kind();
// Compact, members in the order item_kind, favorite, sensitive, reprompt.
std::string metadata_json(ItemListMetadata const& metadata);

// "tavro-secrets://{vault}/{item}/{name}", the name inserted as stored, unescaped: the format is
// fixed, so a login label with "/" or a blank makes a reference the bindings refuse.
std::string secret_reference(Uuid const& vault_id, Uuid const& item_id, std::string_view field_name);

// Every encryption bound to the entry id's 16 bytes; `content_key_wrap` is sent as given.
Result<CreateItemRequest> build_item_request_with_content_key(
    VaultKey const& vault_key, Uuid const& item_id, ItemContentKey const& content_key, std::string content_key_wrap,
    ItemContent const& content, std::string_view title, std::optional<std::vector<std::string>> const& tags,
    ItemListMetadata const& metadata, std::int32_t wrapping_key_version);
// A fresh content key, wrapped under the vault key; the key itself is wiped on every path.
Result<CreateItemRequest> build_create_item_request(VaultKey const& vault_key, Uuid const& item_id,
                                                    ItemContent const& content, std::string_view title,
                                                    std::optional<std::vector<std::string>> const& tags,
                                                    ItemListMetadata const& metadata,
                                                    std::int32_t wrapping_key_version);

// The first 160 scalars of a title that is not blank, else "{service} API credential", else
// "Desktop API credential".
std::string sanitize_title(std::string_view title, std::string_view service_name);

}  // namespace tavro::vault
