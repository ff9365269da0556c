/*
 * Moves old secrets using the store's inner read, store and delete steps, which work on a
 * LockedStore, so each public function takes the mutation lock once and does its whole run inside
 * it. The start-up move only reads each old entry, because reading relocates it. The profile move
 * copies first and deletes last, and carries lists of what was copied from one phase to the other.
 * Both walk one table that pairs each sort of provider secret with its plaintext file and index
 * category.
 */
#include "credentials/legacy_credentials.hpp"

#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_store_steps.hpp"
#include "credentials/identity_audit.hpp"

namespace tavro::credential_store {

namespace {

// The user session id is left out: it moves on its first read.
constexpr std::array kStartupKinds{
    ProfileCredentialKind::AccessToken, ProfileCredentialKind::RefreshToken,   ProfileCredentialKind::ApiKey,
    ProfileCredentialKind::SkillApiKey, ProfileCredentialKind::McpAccessToken, ProfileCredentialKind::McpRefreshToken,
};

struct ProviderSource {
    ProviderSecret sort;
    std::string_view store;
    std::string_view category;
    std::string_view audit_name;
};

constexpr std::array kProviderSources{
    ProviderSource{ProviderSecret::ApiKey, kLegacyProvidersStore, kProviderApiKeys, "API key"},
    ProviderSource{ProviderSecret::OAuth, kLegacyOAuthStore, kProviderOAuth, "OAuth credentials"},
};

Error blank_provider_error() { return Error{std::string(kProviderIdEmpty), ErrorKind::InvalidInput, std::nullopt}; }

Result<void> migrate_plaintext(LockedStore const& locked) {
    for (auto kind : kStartupKinds) {
        auto const descriptor = legacy_descriptor(kind);
        // The store file is looked at first, so a kind without a plaintext value never reaches
        // read_inner and costs nothing more at each start.
        auto const plaintext = TRY(legacy_get(locked, descriptor.legacy_store, descriptor.legacy_key));
        // The read step does the move (or drops a blank value, or a copy the keyring already has).
        if (plaintext) TRY(read_inner(locked, descriptor));
    }
    for (auto const& source : kProviderSources) {
        // The key list is a copy taken before the loop, since the reads below can remove entries
        // from the same store file.
        auto const keys = TRY(legacy_keys(locked, source.store));
        for (auto const& provider : keys) {
            if (unicode::is_blank(provider)) return fail(blank_provider_error());
            TRY(read_inner(locked, legacy_provider_descriptor(provider, source.sort)));
        }
    }
    return {};
}

// A provider secret already stored in the profile, and so due for deletion in step 3. The sort is
// kept beside the id because one provider can have both an API key and OAuth credentials, of which
// perhaps only one was copied.
struct CopiedProvider {
    std::string id;
    ProviderSecret sort;
};

void audit_skipped(LockedStore const& locked, std::string_view profile_id, ProviderSource const& source,
                   std::string_view provider, Error const& error) {
    // The secret stays where it was either way; a lost audit line must not stop the move.
    auto audited = identity_audit::append(
        locked.app(), profile_id, "provider_credential_migration_skipped",
        fmt::format("{} for {} left in legacy storage: {}", source.audit_name, provider, error.message));
    if (!audited) {
        static log::Logger& logger = log::get("credential-store");
        logger.warn("[credential-store] Could not audit a skipped provider credential: {}", audited.error().message);
    }
}

Result<void> migrate_into_profile(LockedStore const& locked, std::string_view profile_id) {
    // 1. Copy every profile-less kind that has a value.
    std::vector<ProfileCredentialKind> copied_kinds;
    for (auto kind : kProfileCredentialKinds) {
        auto value = TRY(read_inner(locked, legacy_descriptor(kind)));
        if (!value) continue;
        auto const target = TRY(CredentialDescriptor::profile(profile_id, kind));
        TRY(store_inner(locked, target, *value));
        copied_kinds.push_back(kind);
    }

    // 2. Copy the provider secrets, from the index and from the plaintext files alike.
    std::vector<CopiedProvider> copied_providers;
    for (auto const& source : kProviderSources) {
        auto candidates = TRY(metadata_list(locked.stores(), source.category));
        auto const keys = TRY(legacy_keys(locked, source.store));
        candidates.insert(keys.begin(), keys.end());
        for (auto const& provider : candidates) {
            // An id such as work:alpha is passed over, whether it came from the index or a
            // plaintext file, while alpha goes on to be copied. No audit line is written for it.
            if (provider.find(':') != std::string::npos) continue;  // a profile's own entry
            if (unicode::is_blank(provider)) return fail(blank_provider_error());
            // No TRY from here on: one provider's failure is audited and the loop continues. A
            // failed id never reaches copied_providers, so step 3 leaves its old copy alone: with
            // alpha stored and beta refused by store_inner, only alpha is deleted.
            auto value = read_inner(locked, legacy_provider_descriptor(provider, source.sort));
            if (!value) {
                audit_skipped(locked, profile_id, source, provider, value.error());
                continue;
            }
            std::optional<Secret> const& secret = *value;
            if (!secret) continue;
            auto target = CredentialDescriptor::profile_provider(profile_id, provider, source.sort);
            if (!target) {
                audit_skipped(locked, profile_id, source, provider, target.error());
                continue;
            }
            if (auto stored = store_inner(locked, *target, *secret); !stored) {
                audit_skipped(locked, profile_id, source, provider, stored.error());
                continue;
            }
            copied_providers.push_back({provider, source.sort});
        }
    }

    // 3. Everything copied is now verified and indexed in the profile; only now do the old
    // places go.
    for (auto kind : copied_kinds)
        TRY(delete_inner(locked, legacy_descriptor(kind)));
    // A failed deletion ends the run with the profile's copies already in place; another run
    // copies whatever old entries remain again before deleting them.
    for (auto const& provider : copied_providers)
        TRY(delete_inner(locked, legacy_provider_descriptor(provider.id, provider.sort)));
    return {};
}

}  // namespace

Result<void> migrate_legacy_credentials(AppHandle const& app) {
    return with_mutation_lock(app, [](LockedStore const& locked) { return migrate_plaintext(locked); });
}

Result<bool> has_legacy_profile_credentials(AppHandle const& app) {
    return with_mutation_lock(app, [](LockedStore const& locked) -> Result<bool> {
        // An access token settles the answer, so the refresh token is then not read and, if still
        // in plaintext, stays there until a later read.
        auto access = TRY(read_inner(locked, legacy_descriptor(ProfileCredentialKind::AccessToken)));
        if (access) return true;
        auto refresh = TRY(read_inner(locked, legacy_descriptor(ProfileCredentialKind::RefreshToken)));
        return refresh.has_value();
    });
}

Result<void> migrate_legacy_profile_credentials(AppHandle const& app, std::string_view profile_id) {
    return with_mutation_lock(app, [&](LockedStore const& locked) { return migrate_into_profile(locked, profile_id); });
}

}  // namespace tavro::credential_store
