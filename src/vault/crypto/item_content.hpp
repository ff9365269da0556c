#pragma once
// The content of one decrypted vault item: one of 13 kinds, each a record of its own fields, with
// the JSON text every client of the passwords service exchanges. Each record's fields are listed
// once, in item_content.cpp, as a table (key, written rule, required) that drives reading, writing,
// copying and wiping; a field's type and its default member value below give its reading rule and
// its value when the key is absent.
//
// Texts, lists and JSON values live in zeroing storage. Releasing a content does not wipe it: call
// `wipe`, or hold it in a `WipedOnRelease`.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "vault/crypto/prose.hpp"

namespace tavro::vault {

using OptionalText = std::optional<ZString>;

enum class FieldPurpose : std::uint8_t { Username, Password, Notes, Otp, PrivateKey, PublicKey, CardNumber, Cvv, Pin };
enum class CustomFieldKind : std::uint8_t { String, Concealed, Url, Email, Date };
enum class UrlMatchType : std::uint8_t { Exact, StartsWith, Host, Never, Regex };
enum class TotpAlgorithm : std::uint8_t { Sha1, Sha256, Sha512 };
enum class ApiCredentialKind : std::uint8_t { ApiKey, Oauth2Token, Basic, Mtls, AwsSigV4, GcpServiceAccount };
enum class RotationPolicyKind : std::uint8_t { Manual, Scheduled };

struct Section {
    ZString id;
    ZString title;
};

struct CustomField {
    ZString name;
    CustomFieldKind kind = CustomFieldKind::String;
    ZString value;
    std::optional<FieldPurpose> purpose;
    OptionalText section_id;
};

struct Fido2Credential {
    ZString credential_id;
    ZString user_handle;
    ZString rp_id;
    ZString rp_name;
    ZString user_name;
    ZString user_display_name;
    ZString algorithm;
    ZString private_key;
    std::uint32_t counter = 0;
    bool discoverable = false;
    ZString created_at;
};

struct GeneratorRecipe {
    std::uint32_t length = 0;
    bool include_letters = false;
    bool include_numbers = false;
    bool include_symbols = false;
    ZString excluded_characters;
    bool words_mode = false;
    ZString word_delimiter;
};

struct LoginUrl {
    ZString url;
    std::optional<UrlMatchType> match_type;
};

struct PasswordHistoryEntry {
    ZString password;
    ZString changed_at;
};

struct TotpConfig {
    ZString secret_base32;
    TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
    std::uint8_t digits = 6;
    std::uint32_t period_seconds = 30;
};

struct RotationPolicy {
    RotationPolicyKind policy = RotationPolicyKind::Manual;
    OptionalText next_rotation_at;
};

struct PostalAddress {
    ZString street;
    ZString city;
    ZString region;
    ZString postal_code;
    ZString country;
};

struct EmailEntry {
    ZString label;
    ZString value;
};

struct PhoneEntry {
    ZString label;
    ZString value;
};

struct GovernmentId {
    ZString label;
    ZString number;
    OptionalText issued_on;
    OptionalText expires_on;
    ZString issuer;
};

struct WalletAddress {
    ZString label;
    ZString address;
};

// The five fields every kind carries ("body" and "body_text" name the first two in a secure note).
#define TAVRO_VAULT_COMMON_FIELDS       \
    ZVector<CustomField> custom_fields; \
    ZVector<Section> sections;          \
    ZeroizableJson raw_import;

struct LoginContent {
    ZString username;
    ZString password;
    ZVector<LoginUrl> urls;
    std::optional<TotpConfig> totp;
    ProseDoc notes;
    ZString notes_text;
    ZVector<CustomField> custom_fields;
    ZVector<PasswordHistoryEntry> password_history;
    std::optional<GeneratorRecipe> generator_recipe;
    std::optional<bool> autofill_on_page_load;
    ZVector<Fido2Credential> fido2_credentials;
    ZVector<Section> sections;
    ZeroizableJson raw_import;
};

struct SecureNoteContent {
    ProseDoc body;
    ZString body_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct ApiCredentialContent {
    ApiCredentialKind credential_kind = ApiCredentialKind::ApiKey;
    ZString primary_value;
    ZString secondary_value;
    ZeroizableBTreeMap headers;
    std::optional<RotationPolicy> rotation;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct CardContent {
    ZString cardholder_name;
    ZString number;
    ZString brand;
    ZString expiry;
    ZString cvv;
    ZString pin;
    std::optional<PostalAddress> billing_address;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct IdentityContent {
    ZString first_name;
    ZString middle_name;
    ZString last_name;
    ZString username;
    ZString company;
    ZString job_title;
    ZString gender;
    OptionalText date_of_birth;
    ZVector<EmailEntry> emails;
    ZVector<PhoneEntry> phones;
    ZVector<PostalAddress> addresses;
    ZVector<GovernmentId> government_ids;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct DocumentContent {
    ZString filename;
    ZString content_type;
    std::optional<std::uint64_t> size_bytes;
    ZString alt_text;
    ZString attachment_uri;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct SshKeyContent {
    ZString private_key;
    ZString public_key;
    ZString passphrase;
    ZString fingerprint;
    ZString key_type;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct ServerContent {
    ZString hostname;
    std::optional<std::uint32_t> port;
    ZString protocol;
    ZString username;
    ZString password;
    ZString ssh_key_reference;
    ZString admin_console_url;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct DatabaseContent {
    ZString database_type;
    ZString server;
    std::optional<std::uint32_t> port;
    ZString database_name;
    ZString username;
    ZString password;
    ZString sid;
    ZString schema;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct BankAccountContent {
    ZString bank_name;
    ZString account_holder;
    ZString account_number;
    ZString routing_number;
    ZString account_type;
    ZString iban;
    ZString swift;
    ZString branch;
    ZString pin;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct PassportContent {
    ZString number;
    ZString passport_type;
    ZString full_name;
    ZString surname;
    ZString given_names;
    ZString nationality;
    OptionalText date_of_birth;
    ZString place_of_birth;
    ZString gender;
    ZString issuing_country;
    ZString issuing_authority;
    OptionalText issued_on;
    OptionalText expires_on;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct DriverLicenseContent {
    ZString number;
    ZString full_name;
    OptionalText date_of_birth;
    ZString gender;
    std::optional<PostalAddress> address;
    ZString country;
    ZString state;
    ZString license_class;
    ZString conditions;
    OptionalText issued_on;
    OptionalText expires_on;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

struct CryptoWalletContent {
    ZString wallet_name;
    ZString network;
    ZString seed_phrase;
    ZString private_key;
    ZString password;
    ZString derivation_path;
    ZVector<WalletAddress> addresses;
    ProseDoc notes;
    ZString notes_text;
    TAVRO_VAULT_COMMON_FIELDS
};

#undef TAVRO_VAULT_COMMON_FIELDS

// In the order of the kind tags: "login", "secure_note", "api_credential", "card", "identity",
// "document", "ssh_key", "server", "database", "bank_account", "passport", "driver_license",
// "crypto_wallet".
using ItemKinds = std::variant<LoginContent, SecureNoteContent, ApiCredentialContent, CardContent, IdentityContent,
                               DocumentContent, SshKeyContent, ServerContent, DatabaseContent, BankAccountContent,
                               PassportContent, DriverLicenseContent, CryptoWalletContent>;

class ItemContent {
public:
    explicit ItemContent(ItemKinds kind) : m_kind(std::move(kind)) {}

    // One JSON text, nothing but white space after it. Envelope and syntax faults end with
    // " at line {L} column {C}"; a record's fault has no position and wins over trailing characters.
    // A refused text yields no content.
    static Result<ItemContent> deserialize(std::string_view text);
    // Appends compact JSON: "kind" first, then the kind's fields in declaration order, each under its
    // written rule. The array form is never written. Cannot fail.
    Result<void> serialize(ZString& out) const;

    // A deep copy; it shares no storage with this one and is wiped by whoever made it.
    ItemContent clone() const;
    // Empties every text over its storage, sets optionals to none, integers to 0 and flags to false,
    // empties lists and maps, empties every string inside the JSON values; kinds and enumerations
    // stay. Allocates nothing; wiping twice is wiping once.
    void wipe() noexcept;

    std::string_view kind_tag() const;
    ItemKinds const& kind() const { return m_kind; }
    ItemKinds& kind() { return m_kind; }

private:
    ItemKinds m_kind;
};

// Holds a content and wipes it before it is released (or replaced); `take` hands it out unwiped and
// leaves the holder empty.
class WipedOnRelease {
public:
    WipedOnRelease() = default;
    explicit WipedOnRelease(ItemContent content) : m_content(std::move(content)) {}
    WipedOnRelease(WipedOnRelease&& other) noexcept : m_content(std::move(other.m_content)) { other.m_content.reset(); }
    WipedOnRelease& operator=(WipedOnRelease&& other) noexcept {
        if (this != &other) {
            release();
            m_content = std::move(other.m_content);
            other.m_content.reset();
        }
        return *this;
    }
    ~WipedOnRelease() { release(); }

    bool has_value() const { return m_content.has_value(); }
    ItemContent& operator*() { return *m_content; }
    ItemContent const& operator*() const { return *m_content; }
    ItemContent* operator->() { return &*m_content; }
    ItemContent const* operator->() const { return &*m_content; }
    std::optional<ItemContent> take() {
        auto out = std::move(m_content);
        m_content.reset();
        return out;
    }

private:
    void release() noexcept {
        if (m_content) m_content->wipe();
        m_content.reset();
    }
    std::optional<ItemContent> m_content;
};

}  // namespace tavro::vault
