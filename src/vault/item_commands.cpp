/*
 * Lists, decrypts and saves vault entries, and derives fixed ids for employee vaults and their
 * entries. The session commands take a binding to the current session, work with an unlocked
 * vault, and check the binding again before they answer, because a lock or an account change can
 * happen while a request is awaited. Saves from a session meet in one inner function that decides
 * between creating and updating. Creating with a master password stands apart: it opens the
 * account itself and does not use the unlocked session.
 */
#include "vault/item_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/encoding.hpp"
#include "core/http_client.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "vault/crypto/vault_encryption.hpp"
#include "vault/passwords_client.hpp"
#include "vault/vault_commands.hpp"

namespace tavro::vault {

namespace asio = boost::asio;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kEmployeeVaultDescription = "Credentials isolated for one Tavro Cloud employee deployment.";

// Wipes a field list whichever way the scope that holds it ends.
struct FieldValuesWipe {
    explicit FieldValuesWipe(SecretFieldList& list) : fields(list) {}
    // Held by reference, so the list must be declared before the guard and outlive it. What gets
    // wiped is whatever the list holds when the scope ends, including values that were rewritten
    // in place meanwhile.
    SecretFieldList& fields;
    FieldValuesWipe(FieldValuesWipe const&) = delete;
    FieldValuesWipe& operator=(FieldValuesWipe const&) = delete;
    ~FieldValuesWipe() { wipe_field_values(fields); }
};

// A plaintext the cryptography handed out as a plain text: zeroed when its scope ends.
struct WipedText {
    explicit WipedText(std::string plain) : text(std::move(plain)) {}
    std::string text;
    WipedText(WipedText const&) = delete;
    WipedText& operator=(WipedText const&) = delete;
    ~WipedText() { wipe(text); }
};

// The associated data binds a record to its own ids, so a record of another entry would open
// under them: the ids must be the ones asked for. The error quotes neither.
Result<void> check_asked_for(ItemRecord const& record, Uuid const& vault_id, Uuid const& item_id) {
    if (record.summary.vault_id != vault_id || record.summary.item_id != item_id)
        return fail(ErrorKind::InvalidInput, std::string(kAnotherEntryAnswered));
    return {};
}

// Empty values are left out, so a login with the username "ann" and an empty password yields one
// field, and a reader cannot tell an empty field from an absent one.
void push_field(ZVector<PasswordsItemField>& fields, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    fields.push_back(PasswordsItemField{.name = ZString(name), .value = ZString(value)});
}

// The stored notes text, else the document's own text.
void push_notes(ZVector<PasswordsItemField>& fields, std::string_view name, ZString const& notes_text,
                ProseDoc const& notes) {
    if (!notes_text.empty()) {
        push_field(fields, name, std::string_view(notes_text));
        return;
    }
    // The rendered text is a second plaintext copy of the notes. push_field makes its own copy, so
    // this one can be wiped straight away.
    ZString plain = notes.plain_text();
    push_field(fields, name, std::string_view(plain));
    wipe(plain);
}

// Unlike push_field this keeps fields with an empty value, and it does not compare names: a custom
// field called "password" is listed beside the built-in one.
void push_custom_fields(ZVector<PasswordsItemField>& fields, ZVector<CustomField> const& custom) {
    for (auto const& field : custom)
        fields.push_back(PasswordsItemField{.name = field.name, .value = field.value});
}

ordered_json detail_json(PasswordsItemDetail const& detail) {
    ordered_json reply;
    reply["vaultId"] = detail.vault_id;
    reply["itemId"] = detail.item_id;
    reply["title"] = std::string_view(detail.title);
    reply["itemKind"] = detail.item_kind;
    ordered_json fields = ordered_json::array();
    for (auto const& field : detail.fields) {
        ordered_json entry;
        entry["name"] = std::string_view(field.name);
        entry["value"] = std::string_view(field.value);
        fields.push_back(std::move(entry));
    }
    reply["fields"] = std::move(fields);
    reply["updatedAt"] = detail.updated_at;
    return reply;
}

// The two reads of one entry share every step up to the answer.
asio::awaitable<Result<PasswordsItemDetail>> read_item_detail(AppHandle& app, std::string const& vault_text,
                                                              std::string const& item_text) {
    auto const vault_id = CO_TRY(read_id_argument(vault_text, "vault_id"));
    auto const item_id = CO_TRY(read_id_argument(item_text, "item_id"));
    auto client = CO_TRY(new_passwords_client(app));
    // The binding is taken before the vault is fetched from the session, so the comparison at the
    // end covers everything done in between.
    auto checked = co_await assert_passwords_session_principal(app, *client);
    auto const binding = CO_TRY(std::move(checked));
    auto const vault = CO_TRY(unlocked_vault(app, vault_id));
    auto fetched = co_await get_item_record(app, *client, std::nullopt, vault_id, item_id);
    auto const record = CO_TRY(std::move(fetched));
    auto detail = CO_TRY(decrypt_item_detail(vault, item_id, record));
    // The fetch above suspends, and the session may have changed by the time it resumes. The check
    // comes after decryption and right before the answer; when it fails, the plaintext is wiped
    // and the error is returned instead.
    if (auto current = assert_passwords_session_binding_current(app, binding); !current) {
        detail.wipe_secrets();
        co_return fail(std::move(current).error());
    }
    co_return detail;
}

// A reference is built from the two ids and the field name, with no value in it. Fields that share
// a name collapse into one map entry, and the map orders the names alphabetically.
std::map<std::string, std::string> references_of(Uuid const& vault_id, Uuid const& item_id,
                                                 SecretFieldList const& fields) {
    std::map<std::string, std::string> references;
    for (auto const& field : fields)
        references[field.name] = secret_reference(vault_id, item_id, field.name);
    return references;
}

}  // namespace

// Clears the title and the field values but leaves the field names, which the command that lists
// names reads after calling this. The ids, the kind and the update time stay as well.
void PasswordsItemDetail::wipe_secrets() noexcept {
    wipe(title);
    for (auto& field : fields)
        wipe(field.value);
}

// Returns a row for any record instead of an error, so one damaged entry cannot fail a whole
// listing. Failures are shown in the row itself through a placeholder title and decrypt_error.
PasswordsItemSummary decrypt_item_summary(UnlockedVault const& vault, ItemSummaryRecord const& record) {
    PasswordsItemSummary summary;
    summary.vault_id = record.vault_id.to_string();
    summary.item_id = record.item_id.to_string();
    summary.updated_at = record.updated_at;
    Uuid const& item_id = record.item_id;
    std::vector<std::string> tags;
    // Tags are optional to the row: if they are absent, badly encoded or do not decrypt, the list
    // stays empty and decrypt_error is not set on their account.
    if (record.tags_ciphertext) {
        if (auto blob = decode_b64(*record.tags_ciphertext, "tags_ciphertext")) {
            if (auto opened = decrypt_tags(vault.vault_key, item_id, *blob)) tags = std::move(*opened);
        }
    }
    std::optional<std::string> title;
    if (auto blob = decode_b64(record.title_ciphertext, "title_ciphertext")) {
        if (auto opened = decrypt_title(vault.vault_key, item_id, *blob)) title = std::move(*opened);
    }
    std::optional<ItemListMetadata> metadata;
    if (auto blob = decode_b64(record.metadata_ciphertext, "metadata_ciphertext")) {
        if (auto opened = decrypt_metadata_json(vault.vault_key, item_id, *blob)) {
            WipedText plain{std::move(*opened)};
            if (auto read = read_item_list_metadata(plain.text)) metadata = std::move(*read);
        }
    }
    summary.tags = std::move(tags);
    // Title and metadata are both needed. If the title opens but the metadata cannot be read, the
    // title is wiped and the row gets the placeholder, the default kind and decrypt_error, while
    // tags that did open are kept. The favorite, sensitive and reprompt flags then stay at their
    // defaults.
    if (title && metadata) {
        summary.title = std::move(*title);
        summary.item_kind = metadata->item_kind;
        summary.favorite = metadata->favorite;
        summary.sensitive = metadata->sensitive;
        summary.reprompt = metadata->reprompt;
        return summary;
    }
    if (title) wipe(*title);
    summary.title = std::string(kDecryptFailedTitle);
    summary.item_kind = default_item_kind();
    summary.decrypt_error = true;
    return summary;
}

// There are two layers: the vault key opens the entry's content key, and that key opens the
// content. The content key is returned along with the content because an update encrypts the new
// content under the same key.
Result<DecryptedItem> decrypt_item_content(UnlockedVault const& vault, Uuid const& item_id, ItemRecord const& record) {
    TRY(check_asked_for(record, vault.vault_id, item_id));
    auto const wrapped = TRY(decode_b64(record.content_key_wrap, "content_key_wrap"));
    auto key = unwrap_item_content_key(vault.vault_key, item_id, wrapped);
    if (!key) return fail(key.error().to_error());
    auto const blob = TRY(decode_b64(record.content_ciphertext, "content_ciphertext"));
    auto content = decrypt_item_with_content_key(*key, item_id, blob);
    if (!content) return fail(content.error().to_error());  // the key wipes itself as it goes
    return DecryptedItem{.content_key = std::move(*key), .content = std::move(*content)};
}

// Flattens typed content into name and value pairs in a fixed order. Kinds other than login and
// API credential give an empty list.
ZVector<PasswordsItemField> item_content_fields(ItemContent const& content) {
    ZVector<PasswordsItemField> fields;
    if (auto const* login = std::get_if<LoginContent>(&content.kind())) {
        push_field(fields, "username", std::string_view(login->username));
        push_field(fields, "password", std::string_view(login->password));
        // A login may hold several addresses, but one "url" field is shown, taken from the first.
        // The emptiness test must come first, since front() on an empty list is undefined.
        if (!login->urls.empty()) push_field(fields, "url", std::string_view(login->urls.front().url));
        if (login->totp) push_field(fields, "totp", std::string_view(login->totp->secret_base32));
        push_notes(fields, "notes", login->notes_text, login->notes);
        push_custom_fields(fields, login->custom_fields);
    } else if (auto const* api = std::get_if<ApiCredentialContent>(&content.kind())) {
        // Custom fields take precedence. A credential with a custom field API_KEY and a primary
        // value lists API_KEY alone; PRIMARY, SECONDARY and NOTES appear when there are no custom
        // fields.
        if (!api->custom_fields.empty()) {
            push_custom_fields(fields, api->custom_fields);
        } else {
            push_field(fields, "PRIMARY", std::string_view(api->primary_value));
            push_field(fields, "SECONDARY", std::string_view(api->secondary_value));
            push_notes(fields, "NOTES", api->notes_text, api->notes);
        }
    }
    return fields;
}

// Decrypts in steps, title, then metadata, then content, so that the metadata can decide whether
// the content is opened at all. Error paths after the title has been stored wipe it explicitly
// when they call wipe_secrets.
Result<PasswordsItemDetail> decrypt_item_detail(UnlockedVault const& vault, Uuid const& item_id,
                                                ItemRecord const& record) {
    TRY(check_asked_for(record, vault.vault_id, item_id));
    PasswordsItemDetail detail;
    detail.vault_id = record.summary.vault_id.to_string();
    detail.item_id = item_id.to_string();
    detail.updated_at = record.summary.updated_at;
    auto const title_blob = TRY(decode_b64(record.summary.title_ciphertext, "title_ciphertext"));
    auto title = decrypt_title(vault.vault_key, item_id, title_blob);
    if (!title) return fail(title.error().to_error());
    WipedText title_text{std::move(*title)};
    detail.title = ZString(title_text.text);

    auto const metadata_blob = TRY(decode_b64(record.summary.metadata_ciphertext, "metadata_ciphertext"));
    auto opened = decrypt_metadata_json(vault.vault_key, item_id, metadata_blob);
    if (!opened) return fail(opened.error().to_error());
    WipedText plain{std::move(*opened)};
    auto metadata = read_item_list_metadata(plain.text);
    // Metadata that decrypts but cannot be read is tolerated: the entry comes back with its title,
    // the default kind and no fields. Metadata that does not decrypt has already failed the call
    // above.
    if (!metadata) {
        detail.item_kind = default_item_kind();
        return detail;
    }
    detail.item_kind = metadata->item_kind;
    // This test stands before the content is decrypted, so for an entry that asks for a new prompt
    // no field value is brought into plaintext here. Moving it below the content step would lose
    // that.
    if (metadata->reprompt) {
        detail.wipe_secrets();
        return fail(ErrorKind::InvalidInput, std::string(kRepromptRequired));
    }
    // An entry of another kind is answered with its title and kind and an empty field list; its
    // content is not decrypted.
    if (metadata->item_kind == "login" || metadata->item_kind == "api_credential") {
        auto decrypted = decrypt_item_content(vault, item_id, record);
        if (!decrypted) {
            detail.wipe_secrets();
            return fail(std::move(decrypted).error());
        }
        auto content = decrypted->content.as_ref();
        if (!content) {
            detail.wipe_secrets();
            return fail(content.error().to_error());
        }
        detail.fields = item_content_fields(content->get());
    }
    return detail;
}

ordered_json item_summary_json(PasswordsItemSummary const& summary) {
    ordered_json entry;
    entry["vaultId"] = summary.vault_id;
    entry["itemId"] = summary.item_id;
    entry["title"] = summary.title;
    entry["itemKind"] = summary.item_kind;
    entry["favorite"] = summary.favorite;
    entry["sensitive"] = summary.sensitive;
    entry["reprompt"] = summary.reprompt;
    entry["tags"] = summary.tags;
    entry["updatedAt"] = summary.updated_at;
    entry["decryptError"] = summary.decrypt_error;
    return entry;
}

// Starting from an explicit object makes an empty set of references serialize as {} and not as
// null.
ordered_json credential_response_json(CreatePasswordsApiCredentialResponse const& response) {
    ordered_json reply;
    reply["vaultId"] = response.vault_id.to_string();
    reply["itemId"] = response.item_id.to_string();
    ordered_json references = ordered_json::object();
    for (auto const& [name, reference] : response.references)
        references[name] = reference;
    reply["references"] = std::move(references);
    return reply;
}

// The record is returned as the service sent it, without comparing its ids to the ones asked for.
// Callers do that through check_asked_for or one of the decrypt functions before they trust the
// contents.
asio::awaitable<Result<ItemRecord>> get_item_record(AppHandle& app, http::HttpClient& client,
                                                    std::optional<std::string> profile_id, Uuid const& vault_id,
                                                    Uuid const& item_id) {
    co_return co_await get_data<ItemRecord>(
        app, client, std::move(profile_id),
        fmt::format("/vaults/{}/items/{}", vault_id.to_string(), item_id.to_string()));
}

// Collects what an update has to carry over from the stored entry: the metadata, the content key
// with its wrapped form, the tags ciphertext and the decrypted content. The vault key comes as a
// parameter, so this function does not look at the session.
asio::awaitable<Result<ExistingItemState>> load_existing_item_state(AppHandle& app, http::HttpClient& client,
                                                                    VaultKey const& vault_key, Uuid const& vault_id,
                                                                    Uuid const& item_id) {
    auto fetched = co_await get_item_record(app, client, std::nullopt, vault_id, item_id);
    auto record = CO_TRY(std::move(fetched));
    CO_TRY(check_asked_for(record, vault_id, item_id));
    auto const metadata_blob = CO_TRY(decode_b64(record.summary.metadata_ciphertext, "metadata_ciphertext"));
    auto opened = decrypt_metadata_json(vault_key, item_id, metadata_blob);
    if (!opened) co_return fail(opened.error().to_error());
    WipedText plain{std::move(*opened)};
    auto metadata = read_item_list_metadata(plain.text);
    // The detail read falls back to a default kind at this point, but here the metadata decides
    // how fields are merged and is passed into the new record, so unreadable metadata has to stop
    // the update.
    if (!metadata) {
        co_return fail(ErrorKind::InvalidInput,
                       fmt::format("Existing item metadata is malformed: {}", metadata.error().message));
    }
    // The content read takes an unlocked vault; this one carries only its own copy of the key.
    UnlockedVault const view{.name = {},
                             .vault_id = vault_id,
                             .vault_key = VaultKey(vault_key.bytes()),
                             .item_count = 0,
                             .vault_key_version = 0,
                             .writable = false};
    auto decrypted = CO_TRY(decrypt_item_content(view, item_id, record));
    // The record is moved from only now, after decrypt_item_content has read the wrapped key out
    // of it; moving earlier would hand that call an empty string.
    co_return ExistingItemState{.metadata = std::move(*metadata),
                                .content_key_wrap = std::move(record.content_key_wrap),
                                .tags_ciphertext = std::move(record.summary.tags_ciphertext),
                                .content = std::move(decrypted.content),
                                .content_key = std::move(decrypted.content_key)};
}

// The path names the vault alone. The entry id was already fixed when the record was built, so it
// is not something the service's reply has to supply.
asio::awaitable<Result<ItemRecord>> post_item(AppHandle& app, http::HttpClient& client, Uuid const& vault_id,
                                              CreateItemRequest const& record) {
    auto sent = co_await passwords_request(app, client, std::nullopt, "POST",
                                           fmt::format("/vaults/{}/items", vault_id.to_string()),
                                           create_item_request_value(record).dump());
    auto response = CO_TRY(std::move(sent));
    co_return parse_data_response<ItemRecord>(response);
}

asio::awaitable<Result<ItemRecord>> patch_item(AppHandle& app, http::HttpClient& client, Uuid const& vault_id,
                                               Uuid const& item_id, CreateItemRequest const& record) {
    auto sent =
        co_await passwords_request(app, client, std::nullopt, "PATCH",
                                   fmt::format("/vaults/{}/items/{}", vault_id.to_string(), item_id.to_string()),
                                   update_item_request_value(record).dump());
    auto response = CO_TRY(std::move(sent));
    co_return parse_data_response<ItemRecord>(response);
}

// Wipes the caller's field list when it ends, on success as well as on error, so a caller must not
// expect to reuse the values. At most one of the two ids matters: item_id names an entry to edit
// and wins, preferred_id names an entry to create or edit, and with neither a new entry is made.
asio::awaitable<Result<CreatePasswordsApiCredentialResponse>> save_passwords_api_credential_inner(
    AppHandle& app, Uuid vault_id, std::optional<Uuid> item_id, std::optional<Uuid> preferred_id, std::string title,
    SecretFieldList& fields) {
    FieldValuesWipe const wiping{fields};
    auto client = CO_TRY(new_passwords_client(app));
    auto checked = co_await assert_passwords_session_principal(app, *client);
    auto const binding = CO_TRY(std::move(checked));
    auto const vault = CO_TRY(unlocked_vault(app, vault_id));
    if (!vault.writable) co_return fail(ErrorKind::InvalidInput, "Selected vault is read-only");

    bool update = false;
    Uuid entry_id;
    if (item_id) {
        update = true;
        entry_id = *item_id;
    } else if (preferred_id) {
        entry_id = *preferred_id;
        // A preferred id does not tell whether the entry exists, so the vault's listing decides.
        // The first save under such an id finds no match and creates the entry; the next one finds
        // it and updates it.
        auto listed = co_await list_item_summaries(app, *client, std::nullopt, vault_id);
        auto const summaries = CO_TRY(std::move(listed));
        update = std::any_of(summaries.begin(), summaries.end(),
                             [&](ItemSummaryRecord const& summary) { return summary.item_id == entry_id; });
    } else {
        // The id is chosen on this side because the title, metadata and content are encrypted
        // under it before the service hears of the entry.
        entry_id = uuid_v4();
    }

    std::optional<CreateItemRequest> record;
    if (update) {
        auto loaded = co_await load_existing_item_state(app, *client, vault.vault_key, vault_id, entry_id);
        auto existing = CO_TRY(std::move(loaded));
        auto stored = existing.content.as_mut();
        if (!stored) co_return fail(stored.error().to_error());
        WipedOnRelease content;
        if (existing.metadata.item_kind == "login") {
            // For a login the fields are merged into the stored content and the result is cloned.
            // For an API credential it runs the other way: new content is built from the fields
            // and the stored content is then merged into it. The two kinds also use different
            // sanitizers, so the kind must be known before the fields are touched.
            CO_TRY(sanitize_password_item_fields_in_place(fields));
            CO_TRY(merge_login_content_fields(stored->get(), fields));
            content = WipedOnRelease(stored->get().clone());
        } else if (existing.metadata.item_kind == "api_credential") {
            CO_TRY(sanitize_fields_in_place(fields));
            content = WipedOnRelease(build_secret_reference_content(fields));
            merge_api_credential_content(*content, stored->get());
        } else {
            co_return fail(ErrorKind::InvalidInput,
                           fmt::format("Existing entry is a {} item; only login and API credential entries can be "
                                       "edited here",
                                       existing.metadata.item_kind));
        }
        // The existing content key and its wrapped form are reused, so the entry keeps its key
        // across edits, and its metadata is passed on from the stored state.
        auto built = build_item_request_with_content_key(vault.vault_key, entry_id, existing.content_key,
                                                         existing.content_key_wrap, *content, title, std::nullopt,
                                                         existing.metadata, vault.vault_key_version);
        record = CO_TRY(std::move(built));
        // This save takes no tags, so the stored ciphertext is copied over unread. Without this
        // line the update would not carry the entry's existing tags.
        record->tags_ciphertext = existing.tags_ciphertext;
    } else {
        CO_TRY(sanitize_fields_in_place(fields));
        WipedOnRelease const content(build_secret_reference_content(fields));
        auto built = build_create_item_request(vault.vault_key, entry_id, *content, title, std::nullopt,
                                               default_api_credential_metadata(), vault.vault_key_version);
        record = CO_TRY(std::move(built));
    }

    // A lock or an account change already known stops the save before it writes anything.
    CO_TRY(assert_passwords_session_binding_current(app, binding));
    if (update) {
        auto patched = co_await patch_item(app, *client, vault_id, entry_id, *record);
        // The returned record is not used, but the result must still be examined: this is where a
        // rejected write becomes an error.
        CO_TRY(std::move(patched));
    } else {
        auto posted = co_await post_item(app, *client, vault_id, *record);
        CO_TRY(std::move(posted));
    }
    // Checked a second time because the write suspends. A failure here withholds the references
    // from the caller; it does not undo the write.
    CO_TRY(assert_passwords_session_binding_current(app, binding));
    // The references are built from the sanitized fields, so their names match what was stored,
    // and they are built before the guard at the top wipes the list.
    co_return CreatePasswordsApiCredentialResponse{
        .vault_id = vault_id, .item_id = entry_id, .references = references_of(vault_id, entry_id, fields)};
}

// A version 5 UUID depends on its input alone, so one deployment leads to the same vault id on
// each call without a stored mapping. The input is the 16 raw bytes of the id, not its text;
// changing that or the namespace would point existing deployments at a different vault.
Uuid employee_vault_id(Uuid const& deployment_id) {
    static Uuid const kNamespace = *parse_uuid(kEmployeeVaultNamespace);
    return uuid_v5(kNamespace, std::string_view(reinterpret_cast<char const*>(deployment_id.bytes.data()),
                                                deployment_id.bytes.size()));
}

// The vault id serves as the namespace, so the same service name gives different entries in
// different vaults. The name is hashed byte for byte: "mail" and "Mail" are two entries.
Uuid employee_entry_id(Uuid const& vault_id, std::string_view service_name) { return uuid_v5(vault_id, service_name); }

asio::awaitable<Result<Uuid>> ensure_passwords_employee_vault_inner(AppHandle& app, Uuid deployment_id) {
    Uuid const vault_id = employee_vault_id(deployment_id);
    auto* state = CO_TRY(passwords_state(app));
    auto client = CO_TRY(new_passwords_client(app));
    auto checked = co_await assert_passwords_session_principal(app, *client);
    auto const binding = CO_TRY(std::move(checked));
    // Three states: empty means the session does not hold this vault, so it must be created; false
    // means it is held but read-only; true means it can be used as it is.
    std::optional<bool> writable;
    {
        // The block ends the lock before the next co_await. Held across a suspension, a std::mutex
        // would keep other users of the session waiting and might be unlocked on another thread.
        // For the same reason the flag is copied out, since the session reference is good only
        // under the lock.
        std::lock_guard lock(state->PASSWORDS_SESSION.mutex);
        auto const& session = state->PASSWORDS_SESSION.session;
        if (!session) co_return fail(ErrorKind::InvalidInput, std::string(kUnlockFirst));
        if (auto found = session->vaults.find(vault_id); found != session->vaults.end())
            writable = found->second.writable;
    }
    if (writable && !*writable)
        co_return fail(ErrorKind::InvalidInput, "The managed employee credential vault is read-only");
    if (!writable) {
        auto created = co_await create_passwords_vault_with_id_inner(
            app, vault_id, fmt::format("Tavro Cloud employee credentials ({})", deployment_id.to_string()),
            std::string(kEmployeeVaultDescription));
        CO_TRY(std::move(created));
        co_return vault_id;
    }
    CO_TRY(assert_passwords_session_binding_current(app, binding));
    co_return vault_id;
}

asio::awaitable<Result<ordered_json>> list_passwords_items(AppHandle& app, std::string vault_text) {
    auto const vault_id = CO_TRY(read_id_argument(vault_text, "vault_id"));
    auto client = CO_TRY(new_passwords_client(app));
    auto checked = co_await assert_passwords_session_principal(app, *client);
    auto const binding = CO_TRY(std::move(checked));
    auto const vault = CO_TRY(unlocked_vault(app, vault_id));
    auto listed = co_await list_item_summaries(app, *client, std::nullopt, vault_id);
    auto const records = CO_TRY(std::move(listed));
    ordered_json reply = ordered_json::array();
    // Decryption cannot fail the loop: an entry that does not open is still listed, marked by
    // decryptError.
    for (auto const& record : records)
        reply.push_back(item_summary_json(decrypt_item_summary(vault, record)));
    CO_TRY(assert_passwords_session_binding_current(app, binding));
    co_return reply;
}

asio::awaitable<Result<ordered_json>> get_passwords_item(AppHandle& app, std::string vault_text,
                                                         std::string item_text) {
    auto read = co_await read_item_detail(app, vault_text, item_text);
    auto detail = CO_TRY(std::move(read));
    // The reply takes its own copies of the title and values, so it must be built before the
    // detail is wiped.
    auto reply = detail_json(detail);
    detail.wipe_secrets();
    co_return reply;
}

asio::awaitable<Result<ordered_json>> list_passwords_item_fields(AppHandle& app, std::string vault_text,
                                                                 std::string item_text) {
    // This is the same full read as for the values, so an entry that asks for a new prompt is
    // refused here as well, although names alone would be returned.
    auto read = co_await read_item_detail(app, vault_text, item_text);
    auto detail = CO_TRY(std::move(read));
    // The values are wiped before the reply is put together, and the loop below reads nothing but
    // names.
    detail.wipe_secrets();
    ordered_json reply = ordered_json::array();
    for (auto const& field : detail.fields) {
        ordered_json entry;
        entry["name"] = std::string_view(field.name);
        reply.push_back(std::move(entry));
    }
    co_return reply;
}

asio::awaitable<Result<ordered_json>> save_passwords_api_credential(AppHandle& app,
                                                                    SavePasswordsApiCredentialRequest request) {
    // Set up before the first argument is parsed, so the field values are wiped even when an id
    // turns out to be malformed.
    FieldValuesWipe const wiping{request.fields};
    auto const vault_id = CO_TRY(read_id_argument(request.vault_id, "vault_id"));
    std::optional<Uuid> item_id;
    // An item id that is missing or blank means a new entry, so "  " creates one. Other text has
    // to parse as an id, and a mistyped one is an error, not a creation.
    if (request.item_id && !unicode::trim(*request.item_id).empty())
        item_id = CO_TRY(read_id_argument(*request.item_id, "item_id"));
    std::string title = sanitize_title(request.title, request.service_name);
    auto saved = co_await save_passwords_api_credential_inner(app, vault_id, item_id, std::nullopt, std::move(title),
                                                              request.fields);
    auto const response = CO_TRY(std::move(saved));
    co_return credential_response_json(response);
}

// Works from the master password instead of an unlocked session, so it takes no session binding.
// The profile is resolved once and that same value is used for opening the account, for the sync
// and for the write.
asio::awaitable<Result<ordered_json>> create_passwords_api_credential(AppHandle& app,
                                                                      CreatePasswordsApiCredentialRequest request) {
    Secret const password = std::move(request.master_password);
    auto sanitized = sanitize_fields(std::move(request.fields));
    // The sanitized list is a new local, and the guard below must name this one, because the
    // request's own list has been moved from.
    auto fields = CO_TRY(std::move(sanitized));
    FieldValuesWipe const wiping{fields};
    std::string const title = sanitize_title(request.title, request.service_name);

    auto client = CO_TRY(new_passwords_client(app));
    auto resolved = co_await passwords_request_profile_id(app);
    std::string const profile = CO_TRY(std::move(resolved));
    auto opening = co_await open_passwords_account(app, *client, profile, password);
    auto opened = CO_TRY(std::move(opening));

    auto sync_read = co_await get_data<SyncResponse>(app, *client, profile, "/sync");
    auto const sync = CO_TRY(std::move(sync_read));
    auto const chosen = CO_TRY(select_writable_vault(sync, opened.identity.identity_id));
    // A vault can be chosen as writable and still come without a wrapped key; dereferencing the
    // empty optional below would be undefined.
    if (!chosen.wrapped_vault_key) co_return fail(ErrorKind::InvalidInput, "Selected vault is missing its wrapped key");
    auto const wrapped = CO_TRY(decode_b64(*chosen.wrapped_vault_key, "wrapped_vault_key"));

    Uuid const entry_id = uuid_v4();
    std::optional<CreateItemRequest> record;
    {
        auto vault_key = unwrap_vault_key(opened.account->kem_private.bytes(), wrapped);
        // The account is released as soon as the vault key is out, and before the result is
        // tested, so a failed unwrap drops it too. The vault key and the plaintext content end
        // with this block, ahead of the request that suspends.
        opened.account.reset();
        if (!vault_key) co_return fail(vault_key.error().to_error());
        WipedOnRelease const content(build_secret_reference_content(fields));
        auto built = build_create_item_request(*vault_key, entry_id, *content, title, std::nullopt,
                                               default_api_credential_metadata(), chosen.vault_key_version);
        record = CO_TRY(std::move(built));
    }
    auto posted = co_await passwords_request(app, *client, profile, "POST",
                                             fmt::format("/vaults/{}/items", chosen.vault_id.to_string()),
                                             create_item_request_value(*record).dump());
    auto const response = CO_TRY(std::move(posted));
    // The reply is parsed for its errors alone; the answer uses the entry id chosen above.
    CO_TRY(parse_data_response<ItemRecord>(response));
    co_return credential_response_json(
        CreatePasswordsApiCredentialResponse{.vault_id = chosen.vault_id,
                                             .item_id = entry_id,
                                             .references = references_of(chosen.vault_id, entry_id, fields)});
}

// Chains the two inner steps: first make sure that the deployment's vault exists and is writable,
// then save into it. Both ids are derived, so the caller needs to remember neither.
asio::awaitable<Result<ordered_json>> save_passwords_employee_credential(
    AppHandle& app, SavePasswordsEmployeeCredentialRequest request) {
    FieldValuesWipe const wiping{request.fields};
    auto const deployment_id = CO_TRY(read_id_argument(request.deployment_id, "deployment_id"));
    auto ensured = co_await ensure_passwords_employee_vault_inner(app, deployment_id);
    Uuid const vault_id = CO_TRY(std::move(ensured));
    std::string title = sanitize_title(request.title, request.service_name);
    // The id comes from the service name and not from the title, so saving again under a new title
    // updates the same entry. It is passed as the preferred id because the entry may not exist
    // yet; as an item id it would force an update.
    Uuid const entry_id = employee_entry_id(vault_id, request.service_name);
    auto saved = co_await save_passwords_api_credential_inner(app, vault_id, std::nullopt, entry_id, std::move(title),
                                                              request.fields);
    auto const response = CO_TRY(std::move(saved));
    co_return credential_response_json(response);
}

}  // namespace tavro::vault
