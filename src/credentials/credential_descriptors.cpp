/*
 * Builds the texts that locate a secret: keyring account, message label, index place and older
 * plaintext place. It keeps no changing state and does no I/O of its own. Profile-bound functions
 * check the profile id first, so they return a Result, and set LegacyFallback::No; the
 * profile-less ones return a plain value, name a plaintext store and set Yes. Fixed kinds take
 * their texts from one table, while provider, binding and variable ids enter account names only as
 * SHA-256 digests.
 */
#include "credentials/credential_descriptors.hpp"

#include <cstddef>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json_writer.hpp"
#include "core/uuid.hpp"

namespace tavro {

namespace {

// The first two texts serve CredentialDescriptor::profile(), the four legacy ones
// legacy_descriptor(). The views in the table point at string literals and header constants, which
// live as long as the program.
struct KindNames {
    std::string_view profile_prefix;
    std::string_view profile_label;
    std::string_view legacy_account;
    std::string_view legacy_label;
    std::string_view legacy_store;
    std::string_view legacy_key;
};

// Indexed by ProfileCredentialKind.
constexpr std::array<KindNames, 7> kKindNames{{
    {"tavro.auth.access-token", "profile access token", "tavro.auth.access-token.v1", "Tavro access token",
     kLegacyAuthStore, "token"},
    {"tavro.auth.refresh-token", "profile refresh token", "tavro.auth.refresh-token.v1", "Tavro refresh token",
     kLegacyAuthStore, "refresh_token"},
    {"tavro.auth.session-id", "profile user session id", "tavro.auth.session-id.v1", "Tavro user session id",
     kLegacyAuthStore, "user_session_id"},
    {"tavro.api-key", "profile Tavro API key", "tavro.api-key.v1", "Tavro API key", kLegacyAuthStore, "tavro_api_key"},
    {"tavro.skill-api-key", "profile Tavro skill API key", "tavro.skill-api-key.v1", "Tavro skill API key",
     kLegacyAuthStore, "tavro_skill_api_key"},
    {"tavro.mcp-oauth.access-token", "profile MCP OAuth access token", "tavro.mcp-oauth.access-token.v1",
     "MCP OAuth access token", kLegacyMcpOAuthStore, "mcp_access_token"},
    {"tavro.mcp-oauth.refresh-token", "profile MCP OAuth refresh token", "tavro.mcp-oauth.refresh-token.v1",
     "MCP OAuth refresh token", kLegacyMcpOAuthStore, "mcp_refresh_token"},
}};

// No bounds check: the enum's values 0 to 6 must match the seven rows in order, so ApiKey, number
// 3, reads the fourth row. A row moved on its own would hand a kind another kind's account.
KindNames const& names_of(ProfileCredentialKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string join(std::string_view a, char separator, std::string_view b) {
    std::string out;
    // Sized exactly, so the appends need no further storage: "tavro.api-key" with a 36-character
    // profile id reserves 13 + 1 + 36 = 50.
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    out.push_back(separator);
    out.append(b);
    return out;
}

}  // namespace

Result<void> require_profile_uuid(std::string_view profile_id) {
    if (!is_hyphenated_uuid(profile_id)) return fail(std::string(kProfileIdNotUuid), ErrorKind::InvalidInput);
    return {};
}

Result<CredentialDescriptor> CredentialDescriptor::profile(std::string_view profile_id, ProfileCredentialKind kind) {
    TRY(require_profile_uuid(profile_id));
    auto const& names = names_of(kind);
    std::string account = join(names.profile_prefix, '.', profile_id);
    // The account is copied into two fields, not moved, because a fixed kind's index entry is its
    // account name.
    return CredentialDescriptor{
        .account = account,
        .label = std::string(names.profile_label),
        .legacy_store = {},
        .legacy_key = {},
        .index_category = std::string(kProfileFixedCredentials),
        .index_entry = account,
        .legacy_fallback = LegacyFallback::No,
    };
}

Result<CredentialDescriptor> CredentialDescriptor::profile_provider(std::string_view profile_id,
                                                                    std::string_view provider_id, ProviderSecret sort) {
    TRY(require_profile_uuid(profile_id));
    bool const oauth = sort == ProviderSecret::OAuth;
    std::string_view const prefix = oauth ? "tavro.provider-oauth.v2" : "tavro.provider-api-key.v2";
    // Only the digest goes into the account name: the keyring shows accounts to anyone who
    // browses it, while the provider id is needed in the clear only in our own index.
    std::string account = join(join(prefix, '.', profile_id), '.', sha256_hex(provider_id));
    // The index entry can be split at its first colon even if the provider id contains one, since
    // a hyphenated UUID has none.
    return CredentialDescriptor{
        .account = std::move(account),
        .label = std::string(oauth ? kProviderOAuthLabel : kProviderApiKeyLabel),
        .legacy_store = {},
        .legacy_key = {},
        .index_category = std::string(oauth ? kProviderOAuth : kProviderApiKeys),
        .index_entry = join(profile_id, ':', provider_id),
        .legacy_fallback = LegacyFallback::No,
    };
}

Result<CredentialDescriptor> CredentialDescriptor::profile_skill_secret(std::string_view profile_id,
                                                                        std::string_view binding_id,
                                                                        std::string_view variable) {
    TRY(require_profile_uuid(profile_id));
    // Digests in the account for the same reason as provider ids; the index keeps the clear names.
    std::string account =
        join(join(join("tavro.skill-secret", '.', profile_id), '.', sha256_hex(binding_id)), '.', sha256_hex(variable));
    // A JSON array keeps the two names distinguishable whatever they contain: binding "a:b" with
    // variable "c" gives ["a:b","c"], and "a" with "b:c" gives ["a","b:c"], where a plain colon
    // join would give "a:b:c" for both.
    nlohmann::json const names = nlohmann::json::array({std::string(binding_id), std::string(variable)});
    return CredentialDescriptor{
        .account = std::move(account),
        .label = "skill secret value",
        .legacy_store = {},
        .legacy_key = {},
        .index_category = std::string(kSkillSecretValues),
        .index_entry = join(profile_id, ':', write_json(names)),
        .legacy_fallback = LegacyFallback::No,
    };
}

CredentialDescriptor CredentialDescriptor::provider(std::string_view account_prefix, std::string_view legacy_store,
                                                    std::string_view index_category, std::string_view provider_id,
                                                    std::string_view label) {
    return CredentialDescriptor{
        .account = join(account_prefix, '.', sha256_hex(provider_id)),
        .label = std::string(label),
        .legacy_store = std::string(legacy_store),
        .legacy_key = std::string(provider_id),
        .index_category = std::string(index_category),
        .index_entry = std::string(provider_id),
        .legacy_fallback = LegacyFallback::Yes,
    };
}

CredentialDescriptor CredentialDescriptor::user_session_id() {
    return legacy_descriptor(ProfileCredentialKind::UserSessionId);
}

// Entries go under kFixedCredentials, a different category from the one profile() uses, so
// profile-less and per-profile secrets are listed apart.
CredentialDescriptor legacy_descriptor(ProfileCredentialKind kind) {
    auto const& names = names_of(kind);
    return CredentialDescriptor{
        .account = std::string(names.legacy_account),
        .label = std::string(names.legacy_label),
        .legacy_store = std::string(names.legacy_store),
        .legacy_key = std::string(names.legacy_key),
        .index_category = std::string(kFixedCredentials),
        .index_entry = std::string(names.legacy_account),
        .legacy_fallback = LegacyFallback::Yes,
    };
}

// The categories are the ones profile_provider() uses, so one list can hold both a bare "abc" from
// here and "{profile id}:abc" from there.
CredentialDescriptor legacy_provider_descriptor(std::string_view provider_id, ProviderSecret sort) {
    if (sort == ProviderSecret::OAuth) {
        return CredentialDescriptor::provider(kLegacyProviderOAuthPrefix, kLegacyOAuthStore, kProviderOAuth,
                                              provider_id, kProviderOAuthLabel);
    }
    return CredentialDescriptor::provider(kLegacyProviderApiKeyPrefix, kLegacyProvidersStore, kProviderApiKeys,
                                          provider_id, kProviderApiKeyLabel);
}

// A key counts only in its own store: "tavro_api_key" asked for in "mcp-oauth.json" gives nullopt,
// as do "token" and "refresh_token" in "auth.json", though the kind table has rows for them.
std::optional<ProtectedSetting> protected_setting(std::string_view store, std::string_view key) {
    if (store == kLegacyAuthStore) {
        if (key == "tavro_api_key") return ProtectedSetting::ApiKey;
        if (key == "tavro_skill_api_key") return ProtectedSetting::SkillApiKey;
    } else if (store == kLegacyMcpOAuthStore) {
        if (key == "mcp_access_token") return ProtectedSetting::McpAccessToken;
        if (key == "mcp_refresh_token") return ProtectedSetting::McpRefreshToken;
    }
    return std::nullopt;
}

ProfileCredentialKind profile_kind(ProtectedSetting setting) {
    // Works because ProtectedSetting repeats the last four kinds in the same order: ApiKey goes
    // from 0 to 3 and McpRefreshToken from 3 to 6. Reordering either enum alone would send a
    // secret to another kind's slot, with no compile error.
    return static_cast<ProfileCredentialKind>(static_cast<std::uint8_t>(setting) + 3);
}

}  // namespace tavro
