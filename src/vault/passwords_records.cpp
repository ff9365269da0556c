#include "vault/passwords_records.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_tagged.hpp"

namespace tavro::vault {

namespace {

// The crypto library writes its parameters in declaration order; a request object sorts them.
nlohmann::json sorted(nlohmann::ordered_json const& value) { return nlohmann::json::parse(value.dump()); }

}  // namespace

nlohmann::json account_setup_request_value(AccountSetupRequest const& request) {
    return nlohmann::json{
        {"kdf_params", sorted(kdf_params_json(request.kdf_params))},
        {"recovery_kdf_params", sorted(kdf_params_json(request.recovery_kdf_params))},
        {"account_key_wrap", request.account_key_wrap},
        {"account_kem_private_wrap", request.account_kem_private_wrap},
        {"account_signing_private_wrap", request.account_signing_private_wrap},
        {"recovery_key_wrap", request.recovery_key_wrap},
        {"display_name", request.display_name},
        {"kem_public_key", request.kem_public_key},
        {"signing_public_key", request.signing_public_key},
        {"personal_vault_wrapped_key", request.personal_vault_wrapped_key},
        {"personal_vault_id", request.personal_vault_id.to_string()},
        {"personal_vault_name_ciphertext", request.personal_vault_name_ciphertext},
        // Setup gives the personal vault no description and signs no grant for it.
        {"personal_vault_description_ciphertext", nullptr},
        {"personal_vault_granted_signature", ""},
    };
}

nlohmann::json ensure_payload_value(std::int64_t issued_at, std::string_view nonce) {
    return nlohmann::json{
        {"display_name", "Tavro Desktop"},
        {"issued_at", issued_at},
        {"key_provenance", {{"kind", "hosted_mcp"}, {"context", "tavro-desktop"}, {"client", "tavro-desktop"}}},
        {"nonce", std::string(nonce)},
    };
}

nlohmann::json ensure_request_value(EnsureHostedAgentIdentityRequest const& request) {
    auto value = ensure_payload_value(request.issued_at, request.nonce);
    value["signature"] = request.signature;
    return value;
}

nlohmann::json create_vault_request_value(CreateVaultRequest const& request) {
    nlohmann::json value{
        {"vault_id", request.vault_id.to_string()},
        {"name_ciphertext", request.name_ciphertext},
        {"owner_kind", "user"},
        {"access_level", "admin"},
        {"initial_wrapped_vault_key", request.initial_wrapped_vault_key},
        {"granted_signature", request.granted_signature},
    };
    if (request.description_ciphertext) value["description_ciphertext"] = *request.description_ciphertext;
    return value;
}

nlohmann::json membership_grant_request_value(MembershipGrantRequest const& request) {
    return nlohmann::json{
        {"identity_id", request.identity_id.to_string()},
        {"wrapped_vault_key", request.wrapped_vault_key},
        {"access_level", request.access_level},
        {"granted_signature", request.granted_signature},
    };
}

nlohmann::json update_item_request_value(CreateItemRequest const& request) {
    return nlohmann::json{
        {"title_ciphertext", request.title_ciphertext},
        {"content_ciphertext", request.content_ciphertext},
        {"tags_ciphertext", request.tags_ciphertext ? nlohmann::json(*request.tags_ciphertext) : nlohmann::json()},
        {"title_blind_index", request.title_blind_index},
        {"content_key_wrap", request.content_key_wrap},
        {"metadata_ciphertext", request.metadata_ciphertext},
        {"sensitive", request.sensitive},
        {"wrapping_key_version", request.wrapping_key_version},
    };
}

nlohmann::json create_item_request_value(CreateItemRequest const& request) {
    auto value = update_item_request_value(request);
    value["item_id"] = request.item_id.to_string();
    return value;
}

}  // namespace tavro::vault

namespace tavro {

namespace {

// The service's records are objects: the reader's array form is no form of theirs, so an array fails
// as a string or a number does.
Result<void> vault_reply_is_object(nlohmann::json const& value, ReadContext& context, std::string_view expected) {
    if (!value.is_array()) return {};
    context.clear_error_path();
    return fail(invalid_type_error(value, expected));
}

}  // namespace

Result<vault::AccountSetupResponse> JsonRead<vault::AccountSetupResponse>::read(nlohmann::json const& value,
                                                                                ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct AccountSetupResponse"));
    ObjectReader object(value, context, "struct AccountSetupResponse");
    vault::AccountSetupResponse const record{.personal_vault_id = object.required<Uuid>("personal_vault_id")};
    return object.finish(record);
}

Result<vault::IdentityRecord> JsonRead<vault::IdentityRecord>::read(nlohmann::json const& value, ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct IdentityRecord"));
    ObjectReader object(value, context, "struct IdentityRecord");
    vault::IdentityRecord record;
    record.identity_id = object.required<Uuid>("identity_id");
    record.owner_user_id = object.optional<Uuid>("owner_user_id");
    record.kem_public_key = object.required<std::string>("kem_public_key");
    record.signing_public_key = object.required<std::string>("signing_public_key");
    return object.finish(std::move(record));
}

Result<vault::VaultRecord> JsonRead<vault::VaultRecord>::read(nlohmann::json const& value, ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct VaultRecord"));
    ObjectReader object(value, context, "struct VaultRecord");
    vault::VaultRecord record;
    record.vault_id = object.required<Uuid>("vault_id");
    record.owner_user_id = object.optional<Uuid>("owner_user_id");
    record.name_ciphertext = object.optional<std::string>("name_ciphertext");
    record.wrapped_vault_key = object.optional<std::string>("wrapped_vault_key");
    record.vault_key_version = object.required<std::int32_t>("vault_key_version");
    return object.finish(std::move(record));
}

Result<vault::MembershipRecord> JsonRead<vault::MembershipRecord>::read(nlohmann::json const& value,
                                                                        ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct MembershipRecord"));
    ObjectReader object(value, context, "struct MembershipRecord");
    vault::MembershipRecord record;
    record.vault_id = object.required<Uuid>("vault_id");
    record.identity_id = object.required<Uuid>("identity_id");
    record.access_level = object.required<std::string>("access_level");
    return object.finish(std::move(record));
}

Result<vault::SyncResponse> JsonRead<vault::SyncResponse>::read(nlohmann::json const& value, ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct SyncResponse"));
    ObjectReader object(value, context, "struct SyncResponse");
    vault::SyncResponse record;
    record.vaults = object.required<std::vector<vault::VaultRecord>>("vaults");
    record.memberships = object.optional<std::vector<vault::MembershipRecord>>("memberships");
    return object.finish(std::move(record));
}

namespace {

void read_summary_members(ObjectReader& object, vault::ItemSummaryRecord& record) {
    record.item_id = object.required<Uuid>("item_id");
    record.vault_id = object.required<Uuid>("vault_id");
    record.title_ciphertext = object.required<std::string>("title_ciphertext");
    record.tags_ciphertext = object.optional<std::string>("tags_ciphertext");
    record.metadata_ciphertext = object.required<std::string>("metadata_ciphertext");
    record.updated_at = object.required<std::string>("updated_at");
}

}  // namespace

Result<vault::ItemSummaryRecord> JsonRead<vault::ItemSummaryRecord>::read(nlohmann::json const& value,
                                                                          ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct ItemSummaryRecord"));
    ObjectReader object(value, context, "struct ItemSummaryRecord");
    vault::ItemSummaryRecord record;
    read_summary_members(object, record);
    return object.finish(std::move(record));
}

Result<vault::ItemRecord> JsonRead<vault::ItemRecord>::read(nlohmann::json const& value, ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct ItemRecord"));
    ObjectReader object(value, context, "struct ItemRecord");
    vault::ItemRecord record;
    read_summary_members(object, record.summary);
    record.content_ciphertext = object.required<std::string>("content_ciphertext");
    record.content_key_wrap = object.required<std::string>("content_key_wrap");
    return object.finish(std::move(record));
}

Result<vault::AccountSecretsRecord> JsonRead<vault::AccountSecretsRecord>::read(nlohmann::json const& value,
                                                                                ReadContext& context) {
    TRY(vault_reply_is_object(value, context, "struct AccountSecretsRecord"));
    ObjectReader object(value, context, "struct AccountSecretsRecord");
    vault::AccountSecretsRecord record;
    record.kdf_params = object.required<vault::KdfParams>("kdf_params");
    record.recovery_kdf_params = object.required<vault::KdfParams>("recovery_kdf_params");
    record.account_key_wrap = object.required<std::string>("account_key_wrap");
    record.account_kem_private_wrap = object.required<std::string>("account_kem_private_wrap");
    record.account_signing_private_wrap = object.required<std::string>("account_signing_private_wrap");
    record.recovery_key_wrap = object.required<std::string>("recovery_key_wrap");
    return object.finish(std::move(record));
}

template <>
struct JsonRead<vault::ItemListMetadata> {
    static Result<vault::ItemListMetadata> read(nlohmann::json const& value, ReadContext& context) {
        TRY(vault_reply_is_object(value, context, "struct ItemListMetadata"));
        ObjectReader object(value, context, "struct ItemListMetadata");
        vault::ItemListMetadata record;
        record.item_kind = object.optional_or<std::string>("item_kind", "secure_note");
        record.favorite = object.optional_or<bool>("favorite", false);
        record.reprompt = object.optional_or<bool>("reprompt", false);
        record.sensitive = object.optional_or<bool>("sensitive", false);
        return object.finish(std::move(record));
    }
};

}  // namespace tavro

namespace tavro::vault {

Result<ItemListMetadata> read_item_list_metadata(std::string_view text) { return read_text<ItemListMetadata>(text); }

}  // namespace tavro::vault
