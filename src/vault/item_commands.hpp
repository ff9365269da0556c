#pragma once
// The vault's entries: listing and opening them over the unlocked session, saving API credentials
// (a new entry, or an edit of a stored API credential or login), the one-shot save that unlocks
// from a master password without the session, and the per-deployment employee vaults.
//
// Each command is one task of the run-time with its own HTTP client. Ids are trimmed and read as
// UUIDs before anything else runs. Every read works on its own copy of the unlocked vault and
// answers only if the session it started under is still the one installed (the binding check
// after the decryption); a save checks that binding just before it writes too, so a lock already
// known stops it before anything reaches the service. Decrypted content sits in the item model's
// wiping holders; field values in zeroing storage, wiped on every path once a request is built.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/uuid.hpp"
#include "vault/crypto/item_encryption.hpp"
#include "vault/item_rules.hpp"
#include "vault/passwords_records.hpp"
#include "vault/passwords_session.hpp"

namespace tavro {
class AppHandle;
namespace http {
class HttpClient;
}
}  // namespace tavro

namespace tavro::vault {

inline constexpr std::string_view kDecryptFailedTitle = "(decrypt failed)";
inline constexpr std::string_view kRepromptRequired =
    "This entry requires a master password reprompt in Tavro Passwords";
inline constexpr std::string_view kEmployeeVaultNamespace = "2b72a9ce-7a94-5f81-aef7-8693ff594f1b";

struct PasswordsItemSummary {
    std::string vault_id;
    std::string item_id;
    std::string title;
    std::string item_kind;
    bool favorite = false;
    bool sensitive = false;
    bool reprompt = false;
    std::vector<std::string> tags;
    std::string updated_at;
    bool decrypt_error = false;
};

struct PasswordsItemField {
    ZString name;
    ZString value;
};

struct PasswordsItemDetail {
    std::string vault_id;
    std::string item_id;
    ZString title;
    std::string item_kind;
    ZVector<PasswordsItemField> fields;
    std::string updated_at;

    // The title and every value, over their storage.
    void wipe_secrets() noexcept;
};

struct SavePasswordsApiCredentialRequest {
    std::string vault_id;
    std::optional<std::string> item_id;
    std::string title;
    std::string service_name;
    SecretFieldList fields;
};

struct CreatePasswordsApiCredentialRequest {
    Secret master_password;
    std::string title;
    std::string service_name;
    SecretFieldList fields;
};

struct SavePasswordsEmployeeCredentialRequest {
    std::string deployment_id;
    std::string title;
    std::string service_name;
    SecretFieldList fields;
};

struct CreatePasswordsApiCredentialResponse {
    Uuid vault_id;
    Uuid item_id;
    std::map<std::string, std::string> references;  // byte order of the names
};

struct ExistingItemState {
    ItemListMetadata metadata;
    std::string content_key_wrap;
    std::optional<std::string> tags_ciphertext;
    DecryptedItemContent content;
    ItemContentKey content_key;
};

struct DecryptedItem {
    ItemContentKey content_key;
    DecryptedItemContent content;
};

inline constexpr std::string_view kAnotherEntryAnswered =
    "Tavro Passwords answered with a different entry than the one asked for; nothing was opened. Try again";

// "Invalid {name}: {reason}" for a text that, trimmed, is no UUID.
Result<Uuid> read_id_argument(std::string_view text, std::string_view name);

// Never fails: a title or metadata that does not open gives the placeholder summary.
PasswordsItemSummary decrypt_item_summary(UnlockedVault const& vault, ItemSummaryRecord const& record);
// Both open `record` only if it is the entry asked for: its vault id `vault.vault_id` and its item
// id `item_id` (else kAnotherEntryAnswered, before any decryption).
Result<PasswordsItemDetail> decrypt_item_detail(UnlockedVault const& vault, Uuid const& item_id,
                                                ItemRecord const& record);
Result<DecryptedItem> decrypt_item_content(UnlockedVault const& vault, Uuid const& item_id, ItemRecord const& record);
// By the content's own kind.
ZVector<PasswordsItemField> item_content_fields(ItemContent const& content);

nlohmann::ordered_json item_summary_json(PasswordsItemSummary const& summary);
nlohmann::ordered_json credential_response_json(CreatePasswordsApiCredentialResponse const& response);

boost::asio::awaitable<Result<ItemRecord>> get_item_record(AppHandle& app, http::HttpClient& client,
                                                           std::optional<std::string> profile_id, Uuid const& vault_id,
                                                           Uuid const& item_id);
boost::asio::awaitable<Result<ExistingItemState>> load_existing_item_state(AppHandle& app, http::HttpClient& client,
                                                                           VaultKey const& vault_key,
                                                                           Uuid const& vault_id, Uuid const& item_id);
boost::asio::awaitable<Result<ItemRecord>> post_item(AppHandle& app, http::HttpClient& client, Uuid const& vault_id,
                                                     CreateItemRequest const& record);
boost::asio::awaitable<Result<ItemRecord>> patch_item(AppHandle& app, http::HttpClient& client, Uuid const& vault_id,
                                                      Uuid const& item_id, CreateItemRequest const& record);

// At most one of the two ids. The title is stored as given; the values are wiped before it returns.
boost::asio::awaitable<Result<CreatePasswordsApiCredentialResponse>> save_passwords_api_credential_inner(
    AppHandle& app, Uuid vault_id, std::optional<Uuid> item_id, std::optional<Uuid> preferred_id, std::string title,
    SecretFieldList& fields);
boost::asio::awaitable<Result<Uuid>> ensure_passwords_employee_vault_inner(AppHandle& app, Uuid deployment_id);
Uuid employee_vault_id(Uuid const& deployment_id);
Uuid employee_entry_id(Uuid const& vault_id, std::string_view service_name);

// The commands.
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_passwords_items(AppHandle& app, std::string vault_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> get_passwords_item(AppHandle& app, std::string vault_id,
                                                                          std::string item_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_passwords_item_fields(AppHandle& app, std::string vault_id,
                                                                                  std::string item_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> save_passwords_api_credential(
    AppHandle& app, SavePasswordsApiCredentialRequest request);
boost::asio::awaitable<Result<nlohmann::ordered_json>> create_passwords_api_credential(
    AppHandle& app, CreatePasswordsApiCredentialRequest request);
boost::asio::awaitable<Result<nlohmann::ordered_json>> save_passwords_employee_credential(
    AppHandle& app, SavePasswordsEmployeeCredentialRequest request);

}  // namespace tavro::vault

namespace tavro {

template <>
struct JsonRead<vault::PasswordsSecretFieldInput> {
    static Result<vault::PasswordsSecretFieldInput> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<vault::SavePasswordsApiCredentialRequest> {
    static Result<vault::SavePasswordsApiCredentialRequest> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<vault::CreatePasswordsApiCredentialRequest> {
    static Result<vault::CreatePasswordsApiCredentialRequest> read(nlohmann::json const& value, ReadContext& context);
};
template <>
struct JsonRead<vault::SavePasswordsEmployeeCredentialRequest> {
    static Result<vault::SavePasswordsEmployeeCredentialRequest> read(nlohmann::json const& value,
                                                                      ReadContext& context);
};

}  // namespace tavro
