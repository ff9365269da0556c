#pragma once
// The JSON records of the passwords service. Reply records are read with core's strict reader
// (unknown members ignored, "missing field `k`", type errors naming "struct X"); request records
// are written as JSON values whose members come out sorted by key. Base64 members stay text here:
// the caller decodes each with decode_b64 and its own label, so the failure names the member.
// Every id is a Uuid (read from any usual text form, written lower-case hyphenated).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/uuid.hpp"
#include "vault/crypto/kdf.hpp"

namespace tavro::vault {

struct AccountSetupRequest {
    KdfParams kdf_params;
    KdfParams recovery_kdf_params;
    std::string account_key_wrap;
    std::string account_kem_private_wrap;
    std::string account_signing_private_wrap;
    std::string recovery_key_wrap;
    std::string display_name;
    std::string kem_public_key;
    std::string signing_public_key;
    std::string personal_vault_wrapped_key;
    Uuid personal_vault_id;
    std::string personal_vault_name_ciphertext;
};

struct AccountSetupResponse {
    Uuid personal_vault_id;
};

struct IdentityRecord {
    Uuid identity_id;
    std::optional<Uuid> owner_user_id;
    std::string kem_public_key;
    std::string signing_public_key;
};

struct VaultRecord {
    Uuid vault_id;
    std::optional<Uuid> owner_user_id;
    std::optional<std::string> name_ciphertext;
    std::optional<std::string> wrapped_vault_key;
    std::int32_t vault_key_version = 0;
};

struct MembershipRecord {
    Uuid vault_id;
    Uuid identity_id;
    std::string access_level;
};

struct SyncResponse {
    std::vector<VaultRecord> vaults;
    std::optional<std::vector<MembershipRecord>> memberships;  // absent and empty differ
};

struct ItemSummaryRecord {
    Uuid item_id;
    Uuid vault_id;
    std::string title_ciphertext;
    std::optional<std::string> tags_ciphertext;
    std::string metadata_ciphertext;
    std::string updated_at;
};

struct ItemRecord {
    ItemSummaryRecord summary;
    std::string content_ciphertext;
    std::string content_key_wrap;
};

struct AccountSecretsRecord {
    KdfParams kdf_params;
    KdfParams recovery_kdf_params;
    std::string account_key_wrap;
    std::string account_kem_private_wrap;
    std::string account_signing_private_wrap;
    std::string recovery_key_wrap;
};

struct EnsureHostedAgentIdentityRequest {
    std::int64_t issued_at = 0;
    std::string nonce;
    std::string signature;
};

struct CreateVaultRequest {
    Uuid vault_id;
    std::string name_ciphertext;
    std::optional<std::string> description_ciphertext;  // left out when none
    std::string initial_wrapped_vault_key;
    std::string granted_signature;
};

struct MembershipGrantRequest {
    Uuid identity_id;
    std::string wrapped_vault_key;
    std::string access_level;
    std::string granted_signature;
};

// The record that writes one item: POSTed whole for a new item; without `item_id` (UpdateItemRequest)
// PATCHed over a stored one. No blind index is ever computed, so `title_blind_index` is always "".
struct CreateItemRequest {
    Uuid item_id;
    std::string title_ciphertext;
    std::string content_ciphertext;
    std::optional<std::string> tags_ciphertext;  // sent as null when none
    std::string title_blind_index;
    std::string content_key_wrap;
    std::string metadata_ciphertext;
    bool sensitive = false;
    std::int32_t wrapping_key_version = 0;
};

// The plaintext of an item's metadata ciphertext.
struct ItemListMetadata {
    std::string item_kind = "secure_note";
    bool favorite = false;
    bool reprompt = false;
    bool sensitive = false;
};

// Read straight from text: members may be missing, unknown ones are ignored, a repeated one fails
// with "duplicate field `k`", and only white space may follow the object.
Result<ItemListMetadata> read_item_list_metadata(std::string_view text);

// The request writers: JSON values with every member the record writes (see the .cpp for the
// members left out or written as null).
nlohmann::json account_setup_request_value(AccountSetupRequest const& request);
// The four signed members; signature added by ensure_request_value.
nlohmann::json ensure_payload_value(std::int64_t issued_at, std::string_view nonce);
nlohmann::json ensure_request_value(EnsureHostedAgentIdentityRequest const& request);
nlohmann::json create_vault_request_value(CreateVaultRequest const& request);
nlohmann::json membership_grant_request_value(MembershipGrantRequest const& request);
nlohmann::json create_item_request_value(CreateItemRequest const& request);
// Every member but `item_id`.
nlohmann::json update_item_request_value(CreateItemRequest const& request);

}  // namespace tavro::vault

namespace tavro {

#define TAVRO_VAULT_RECORD_READER(Record)                                                     \
    template <>                                                                               \
    struct JsonRead<vault::Record> {                                                          \
        static Result<vault::Record> read(nlohmann::json const& value, ReadContext& context); \
    }
TAVRO_VAULT_RECORD_READER(AccountSetupResponse);
TAVRO_VAULT_RECORD_READER(IdentityRecord);
TAVRO_VAULT_RECORD_READER(VaultRecord);
TAVRO_VAULT_RECORD_READER(MembershipRecord);
TAVRO_VAULT_RECORD_READER(SyncResponse);
TAVRO_VAULT_RECORD_READER(ItemSummaryRecord);
TAVRO_VAULT_RECORD_READER(ItemRecord);
TAVRO_VAULT_RECORD_READER(AccountSecretsRecord);
#undef TAVRO_VAULT_RECORD_READER

}  // namespace tavro
