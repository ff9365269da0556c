#pragma once
// The address of every secret the application keeps: which account of the system credential
// store holds it, the label used in every message about it, where the non-secret index records
// that it exists, and where an older release kept it in plaintext. The account-naming scheme
// lives here and nowhere else; stored accounts depend on it, so none of these texts may change.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tavro {

// The seven per-profile credential kinds. Bulk operations walk them in this order.
enum class ProfileCredentialKind : std::uint8_t {
    AccessToken,
    RefreshToken,
    UserSessionId,
    ApiKey,
    SkillApiKey,
    McpAccessToken,
    McpRefreshToken,
};

inline constexpr std::array<ProfileCredentialKind, 7> kProfileCredentialKinds{
    ProfileCredentialKind::AccessToken,     ProfileCredentialKind::RefreshToken, ProfileCredentialKind::UserSessionId,
    ProfileCredentialKind::ApiKey,          ProfileCredentialKind::SkillApiKey,  ProfileCredentialKind::McpAccessToken,
    ProfileCredentialKind::McpRefreshToken,
};

// The two sorts of a user's own credential for an outside provider.
enum class ProviderSecret : std::uint8_t { ApiKey, OAuth };

// Whether reads, writes and deletes also look at the older plaintext location.
enum class LegacyFallback : std::uint8_t { No, Yes };

// The index categories of "credential-metadata.json".
inline constexpr std::string_view kFixedCredentials = "fixed_credentials";
inline constexpr std::string_view kProfileFixedCredentials = "profile_fixed_credentials";
inline constexpr std::string_view kProviderApiKeys = "provider_api_keys";
inline constexpr std::string_view kProviderOAuth = "provider_oauth";
inline constexpr std::string_view kSkillSecretValues = "skill_secret_values";

// The older plaintext store files.
inline constexpr std::string_view kLegacyAuthStore = "auth.json";
inline constexpr std::string_view kLegacyMcpOAuthStore = "mcp-oauth.json";
inline constexpr std::string_view kLegacyProvidersStore = "providers.json";
inline constexpr std::string_view kLegacyOAuthStore = "oauth.json";

// Account prefixes of the profile-less provider secrets, which are only read to move them.
inline constexpr std::string_view kLegacyProviderApiKeyPrefix = "tavro.provider-api-key.v1";
inline constexpr std::string_view kLegacyProviderOAuthPrefix = "tavro.provider-oauth.v1";

inline constexpr std::string_view kProviderApiKeyLabel = "provider API key";
inline constexpr std::string_view kProviderOAuthLabel = "provider OAuth credentials";

// A plain value, built per call. Made only by the constructors below.
struct CredentialDescriptor {
    std::string account;         // account of the entry in the system credential store
    std::string label;           // inserted into every message about this secret
    std::string legacy_store;    // plaintext store file of an older release ("" when none)
    std::string legacy_key;      // key inside legacy_store
    std::string index_category;  // top-level key of the index under which the secret is recorded
    std::string index_entry;     // what that category lists while the secret exists
    LegacyFallback legacy_fallback = LegacyFallback::No;

    bool operator==(CredentialDescriptor const&) const = default;

    // The kind's per-profile slot: account "{prefix}.{profile id}" with the id exactly as given.
    // Fails with "profile id must be a UUID" (InvalidInput) unless the id is a hyphenated UUID.
    static Result<CredentialDescriptor> profile(std::string_view profile_id, ProfileCredentialKind kind);

    // A profile's API key or OAuth record for a provider: account
    // "{v2 prefix}.{profile id}.{sha256 hex of the provider id}", index entry
    // "{profile id}:{provider id}". The provider id is used as given and not checked here (callers
    // refuse a blank one first). Fails like profile().
    static Result<CredentialDescriptor> profile_provider(std::string_view profile_id, std::string_view provider_id,
                                                         ProviderSecret sort);

    // A profile-less provider secret, kept only to be moved into a profile: account
    // "{prefix}.{sha256 hex}", plaintext key and index entry the provider id. No validation.
    static CredentialDescriptor provider(std::string_view account_prefix, std::string_view legacy_store,
                                         std::string_view index_category, std::string_view provider_id,
                                         std::string_view label);

    // One value of a skill's secret binding: account
    // "tavro.skill-secret.{profile id}.{sha256 hex of the binding id}.{sha256 hex of the variable}",
    // index entry "{profile id}:" followed by the compact JSON array [binding id, variable], so a
    // profile's entries are found from the index alone. Fails like profile().
    static Result<CredentialDescriptor> profile_skill_secret(std::string_view profile_id, std::string_view binding_id,
                                                             std::string_view variable);

    // The profile-less user session id ("tavro.auth.session-id.v1").
    static CredentialDescriptor user_session_id();
};

// The profile-less (".v1") slot of a kind, from before profiles existed; it still serves when no
// profile is known and keeps its plaintext location.
CredentialDescriptor legacy_descriptor(ProfileCredentialKind kind);

// The profile-less provider descriptors of the older "providers.json" and "oauth.json".
CredentialDescriptor legacy_provider_descriptor(std::string_view provider_id, ProviderSecret sort);

// The four settings whose values are secrets and so live in the credential store, never in
// their store file.
enum class ProtectedSetting : std::uint8_t { ApiKey, SkillApiKey, McpAccessToken, McpRefreshToken };

// The protected setting a (store file, key) pair names, compared byte for byte; nullopt for an
// ordinary setting. Never fails.
std::optional<ProtectedSetting> protected_setting(std::string_view store, std::string_view key);

// The per-profile kind that holds a protected setting (its number plus 3).
ProfileCredentialKind profile_kind(ProtectedSetting setting);

// The message of a profile id that is not a UUID, shared by every caller that checks one.
inline constexpr std::string_view kProfileIdNotUuid = "profile id must be a UUID";

// Profile ids are made by the application as lower-case hyphenated UUIDs. Only the hyphenated form
// is accepted (either letter case, as given), so braced or "urn:" spellings never become account
// names. Fails with kProfileIdNotUuid (InvalidInput).
Result<void> require_profile_uuid(std::string_view profile_id);

}  // namespace tavro
