#include "vault/item_rules.hpp"

#include <array>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "vault/crypto/item_encryption.hpp"
#include "vault/crypto/vault_encryption.hpp"

namespace tavro::vault {

namespace {

constexpr std::size_t kTitleScalars = 160;

std::unexpected<Error> rule_error(std::string message) { return fail(ErrorKind::InvalidInput, std::move(message)); }

bool is_env_name(std::string_view name) {
    if (name.empty()) return false;
    auto const head = name.front();
    if (head != '_' && (head < 'A' || head > 'Z')) return false;
    for (char const c : name.substr(1)) {
        if (c != '_' && (c < 'A' || c > 'Z') && (c < '0' || c > '9')) return false;
    }
    return true;
}

std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

Result<void> check_count(SecretFieldList const& fields) {
    if (fields.empty()) return rule_error("Add at least one field to store in Tavro Passwords");
    if (fields.size() > kMaxSavedFields)
        return rule_error(fmt::format("At most {} fields can be saved at once", kMaxSavedFields));
    return {};
}

Result<void> check_value(PasswordsSecretFieldInput const& field) {
    if (field.value.empty()) return rule_error(fmt::format("{} is empty", field.name));
    if (field.value.size() > kMaxFieldValueBytes) return rule_error(fmt::format("{} is too large", field.name));
    return {};
}

std::string_view alias_conflict_text(ApiCredentialAlias alias) {
    switch (alias) {
        case ApiCredentialAlias::Primary:
            return "{} conflicts with {} as a generic API key reference";
        case ApiCredentialAlias::Secondary:
            return "{} conflicts with {} as a generic API secret reference";
        case ApiCredentialAlias::Notes:
            return "{} conflicts with {} as a generic note reference";
    }
    return "{} conflicts with {}";
}

enum class LoginSlot { Username, Password, Url, Totp, Notes };

std::optional<LoginSlot> login_slot(std::string_view lowered) {
    static constexpr std::array<std::pair<std::string_view, LoginSlot>, 15> kNames{{
        {"username", LoginSlot::Username},
        {"user", LoginSlot::Username},
        {"login", LoginSlot::Username},
        {"password", LoginSlot::Password},
        {"pass", LoginSlot::Password},
        {"url", LoginSlot::Url},
        {"uri", LoginSlot::Url},
        {"site", LoginSlot::Url},
        {"website", LoginSlot::Url},
        {"totp", LoginSlot::Totp},
        {"otp", LoginSlot::Totp},
        {"one_time_password", LoginSlot::Totp},
        {"one-time password", LoginSlot::Totp},
        {"notes", LoginSlot::Notes},
        {"note", LoginSlot::Notes},
    }};
    for (auto const& [name, slot] : kNames) {
        if (name == lowered) return slot;
    }
    return std::nullopt;
}

CustomField concealed_field(PasswordsSecretFieldInput const& field) {
    return CustomField{.name = ZString(field.name),
                       .kind = CustomFieldKind::Concealed,
                       .value = field.value,
                       .purpose = field_purpose_for_name(field.name),
                       .section_id = std::nullopt};
}

bool stored_has_group(ZVector<CustomField> const& stored, ApiCredentialAlias alias) {
    for (auto const& field : stored) {
        if (api_credential_alias(std::string_view(field.name)) == alias) return true;
    }
    return false;
}

void set_notes(ProseDoc& notes, ZString& notes_text, std::string_view value) {
    auto made = from_plaintext(value);
    notes = std::move(made.first);
    notes_text = std::move(made.second);
}

}  // namespace

Result<void> sanitize_fields_in_place(SecretFieldList& fields) {
    TRY(check_count(fields));
    std::set<std::string> seen;
    std::array<std::optional<std::string>, 3> groups;
    for (auto& field : fields) {
        field.name = ascii_upper(unicode::trim(field.name));
        if (!is_env_name(field.name)) return rule_error("Each field name must be a valid environment variable");
        if (field.name.size() > kMaxFieldNameBytes) return rule_error("Field names are too long");
        TRY(check_value(field));
        if (!seen.insert(field.name).second) return rule_error(fmt::format("{} is duplicated", field.name));
        if (auto alias = api_credential_alias(field.name)) {
            auto& slot = groups[static_cast<std::size_t>(*alias)];
            if (slot) return rule_error(fmt::format(fmt::runtime(alias_conflict_text(*alias)), field.name, *slot));
            slot = field.name;
        }
    }
    return {};
}

Result<SecretFieldList> sanitize_fields(SecretFieldList fields) {
    auto checked = sanitize_fields_in_place(fields);
    if (!checked) {
        wipe_field_values(fields);
        return fail(std::move(checked).error());
    }
    return fields;
}

Result<void> sanitize_password_item_fields_in_place(SecretFieldList& fields) {
    TRY(check_count(fields));
    std::set<std::string> seen;
    for (auto& field : fields) {
        field.name = unicode::trim(field.name);
        if (field.name.empty()) return rule_error("Each field name must have a label");
        if (field.name.size() > kMaxFieldNameBytes) return rule_error("Field names are too long");
        TRY(check_value(field));
        if (!seen.insert(ascii_lower(field.name)).second)
            return rule_error(fmt::format("{} is duplicated", field.name));
    }
    return {};
}

std::optional<ApiCredentialAlias> api_credential_alias(std::string_view name) {
    std::string const lowered = ascii_lower(name);
    if (lowered == "key" || lowered == "value" || lowered == "primary" || lowered == "primary_value")
        return ApiCredentialAlias::Primary;
    if (lowered == "secret" || lowered == "secondary" || lowered == "secondary_value")
        return ApiCredentialAlias::Secondary;
    if (lowered == "note" || lowered == "notes") return ApiCredentialAlias::Notes;
    return std::nullopt;
}

std::optional<FieldPurpose> field_purpose_for_name(std::string_view name) {
    std::string const lowered = ascii_lower(name);
    auto const has = [&](std::string_view part) { return lowered.find(part) != std::string::npos; };
    if (has("secret") || has("password") || has("private_key")) return FieldPurpose::Password;
    if (has("api_key") || lowered.ends_with("_key")) return FieldPurpose::PrivateKey;
    return std::nullopt;
}

ItemContent build_secret_reference_content(SecretFieldList const& fields) {
    ApiCredentialContent content;
    content.credential_kind = ApiCredentialKind::ApiKey;
    content.notes = ProseDoc::empty();
    for (auto const& field : fields) {
        auto const alias = api_credential_alias(field.name);
        if (alias == ApiCredentialAlias::Primary) content.primary_value = field.value;
        if (alias == ApiCredentialAlias::Secondary) content.secondary_value = field.value;
        if (alias == ApiCredentialAlias::Notes)
            set_notes(content.notes, content.notes_text, std::string_view(field.value));
    }
    for (auto const& field : fields)
        content.custom_fields.push_back(concealed_field(field));
    return ItemContent(ItemKinds(std::move(content)));
}

void merge_api_credential_content(ItemContent& fresh, ItemContent& stored) {
    auto* into = std::get_if<ApiCredentialContent>(&fresh.kind());
    auto* from = std::get_if<ApiCredentialContent>(&stored.kind());
    if (into == nullptr || from == nullptr) return;
    into->credential_kind = from->credential_kind;
    into->headers.wipe();
    std::swap(into->headers, from->headers);
    into->rotation = std::move(from->rotation);
    into->sections = std::move(from->sections);
    into->raw_import = std::move(from->raw_import);
    // Decided by what was stored: a stored group field means the submission owns that value.
    if (!stored_has_group(from->custom_fields, ApiCredentialAlias::Primary)) {
        wipe(into->primary_value);
        std::swap(into->primary_value, from->primary_value);
    }
    if (!stored_has_group(from->custom_fields, ApiCredentialAlias::Secondary)) {
        wipe(into->secondary_value);
        std::swap(into->secondary_value, from->secondary_value);
    }
    if (!stored_has_group(from->custom_fields, ApiCredentialAlias::Notes)) {
        std::swap(into->notes, from->notes);
        wipe(into->notes_text);
        std::swap(into->notes_text, from->notes_text);
    }
}

Result<void> merge_login_content_fields(ItemContent& stored, SecretFieldList const& fields) {
    auto* login = std::get_if<LoginContent>(&stored.kind());
    if (login == nullptr) return rule_error("Existing item content is not a login");

    std::map<std::string, CustomField> previous;  // the last of a lower-cased name wins
    for (auto& field : login->custom_fields)
        previous.insert_or_assign(ascii_lower(std::string_view(field.name)), std::move(field));
    login->custom_fields.clear();

    std::array<std::optional<ZString>, 5> slots;
    ZVector<CustomField> rebuilt;
    for (auto const& field : fields) {
        std::string const lowered = ascii_lower(unicode::trim(field.name));
        if (auto slot = login_slot(lowered)) {
            slots[static_cast<std::size_t>(*slot)] = field.value;
            continue;
        }
        CustomField made = concealed_field(field);
        if (auto found = previous.find(lowered); found != previous.end()) {
            made.kind = found->second.kind;
            made.section_id = found->second.section_id;
            made.purpose = found->second.purpose ? found->second.purpose : field_purpose_for_name(field.name);
            previous.erase(found);
        }
        rebuilt.push_back(std::move(made));
    }
    previous.clear();

    auto take = [&](LoginSlot slot) -> std::optional<ZString>& { return slots[static_cast<std::size_t>(slot)]; };
    wipe(login->username);
    if (auto& value = take(LoginSlot::Username)) login->username = *value;
    wipe(login->password);
    if (auto& value = take(LoginSlot::Password)) login->password = *value;
    if (auto& value = take(LoginSlot::Url)) {
        if (login->urls.empty()) {
            login->urls.push_back(LoginUrl{.url = *value, .match_type = std::nullopt});
        } else {
            wipe(login->urls.front().url);
            login->urls.front().url = *value;
        }
    } else if (!login->urls.empty()) {
        login->urls.erase(login->urls.begin());
    }
    if (auto& value = take(LoginSlot::Totp)) {
        if (login->totp) {
            wipe(login->totp->secret_base32);
            login->totp->secret_base32 = *value;
        } else {
            login->totp = TotpConfig{
                .secret_base32 = *value, .algorithm = TotpAlgorithm::Sha1, .digits = 6, .period_seconds = 30};
        }
    } else {
        login->totp.reset();
    }
    wipe(login->notes_text);
    auto const& notes = take(LoginSlot::Notes);
    set_notes(login->notes, login->notes_text, notes ? std::string_view(*notes) : std::string_view());
    login->custom_fields = std::move(rebuilt);
    for (auto& slot : slots) {
        if (slot) wipe(*slot);
    }
    return {};
}

ItemListMetadata default_api_credential_metadata() {
    return ItemListMetadata{.item_kind = "api_credential", .favorite = false, .reprompt = false, .sensitive = false};
}

std::string default_item_kind() { return "secure_note"; }

std::string metadata_json(ItemListMetadata const& metadata) {
    nlohmann::ordered_json value;
    value["item_kind"] = metadata.item_kind;
    value["favorite"] = metadata.favorite;
    value["sensitive"] = metadata.sensitive;
    value["reprompt"] = metadata.reprompt;
    return value.dump();
}

std::string secret_reference(Uuid const& vault_id, Uuid const& item_id, std::string_view field_name) {
    return fmt::format("tavro-secrets://{}/{}/{}", vault_id.to_string(), item_id.to_string(), field_name);
}

Result<CreateItemRequest> build_item_request_with_content_key(
    VaultKey const& vault_key, Uuid const& item_id, ItemContentKey const& content_key, std::string content_key_wrap,
    ItemContent const& content, std::string_view title, std::optional<std::vector<std::string>> const& tags,
    ItemListMetadata const& metadata, std::int32_t wrapping_key_version) {
    auto const title_blob = encrypt_title(vault_key, item_id, title);
    if (!title_blob) return fail(title_blob.error().to_error());
    std::optional<std::string> tags_text;
    if (tags) {
        auto blob = encrypt_tags(vault_key, item_id, *tags);
        if (!blob) return fail(blob.error().to_error());
        tags_text = base64_encode(*blob);
    }
    auto content_blob = encrypt_item_with_content_key(content_key, item_id, content);
    if (!content_blob) return fail(content_blob.error().to_error());
    auto const metadata_blob = encrypt_metadata_json(vault_key, item_id, metadata_json(metadata));
    if (!metadata_blob) return fail(metadata_blob.error().to_error());
    return CreateItemRequest{.item_id = item_id,
                             .title_ciphertext = base64_encode(*title_blob),
                             .content_ciphertext = base64_encode(*content_blob),
                             .tags_ciphertext = std::move(tags_text),
                             .title_blind_index = "",
                             .content_key_wrap = std::move(content_key_wrap),
                             .metadata_ciphertext = base64_encode(*metadata_blob),
                             .sensitive = metadata.sensitive,
                             .wrapping_key_version = wrapping_key_version};
}

Result<CreateItemRequest> build_create_item_request(VaultKey const& vault_key, Uuid const& item_id,
                                                    ItemContent const& content, std::string_view title,
                                                    std::optional<std::vector<std::string>> const& tags,
                                                    ItemListMetadata const& metadata,
                                                    std::int32_t wrapping_key_version) {
    auto const content_key = generate_item_content_key();  // wiped when it goes
    if (!content_key) return fail(content_key.error().to_error());
    auto const wrapped = wrap_item_content_key(vault_key, item_id, *content_key);
    if (!wrapped) return fail(wrapped.error().to_error());
    return build_item_request_with_content_key(vault_key, item_id, *content_key, base64_encode(*wrapped), content,
                                               title, tags, metadata, wrapping_key_version);
}

std::string sanitize_title(std::string_view title, std::string_view service_name) {
    if (!unicode::trim(title).empty()) return unicode::cut_to_scalars(title, kTitleScalars);
    std::string const service = unicode::trim(service_name);
    if (!service.empty()) return fmt::format("{} API credential", service);
    return "Desktop API credential";
}

}  // namespace tavro::vault
