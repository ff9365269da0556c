// The per-profile vocabulary of the credential store: the seven kinds, provider secrets, the
// listing from the index, the bulk deletion and the protected settings without a profile.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/credential_store_steps.hpp"

namespace tavro::credential_store {

namespace {

// The TRY in each of the six provider operations below passes a refusal on at once, so a blank
// provider id or a descriptor that can't be built ends the call before read, store or remove takes
// the lock.
Result<CredentialDescriptor> provider_descriptor(std::string_view profile_id, std::string_view provider_id,
                                                 ProviderSecret sort) {
    if (unicode::is_blank(provider_id)) return fail(std::string(kProviderIdEmpty), ErrorKind::InvalidInput);
    return CredentialDescriptor::profile_provider(profile_id, provider_id, sort);
}

// The colon belongs to the prefix, so one id can't match entries of a longer id that begins with
// the same text: "p1:" matches "p1:x" but not "p12:x".
std::string provider_prefix(std::string_view profile_id) {
    std::string prefix(profile_id);
    prefix.push_back(':');
    return prefix;
}

// The provider ids the index lists for the profile in one category, ascending.
Result<std::vector<std::string>> providers_of(StoreFiles& stores, std::string_view profile_id,
                                              std::string_view category) {
    // The entries arrive as a std::set and so in ascending order. Those that match share one
    // prefix, so cutting it off keeps the order that the listing promises.
    auto const entries = TRY(metadata_list(stores, category));
    std::string const prefix = provider_prefix(profile_id);
    std::vector<std::string> providers;
    for (auto const& entry : entries) {
        // Cuts by the prefix length rather than at the last colon, so a provider id with a colon
        // of its own comes back whole: "p1:a:b" gives "a:b".
        if (entry.starts_with(prefix)) providers.push_back(entry.substr(prefix.size()));
    }
    return providers;
}

// Whether the account is one of the profile's: every per-profile account carries the id as a
// whole dot-separated part.
bool names_profile(std::string_view account, std::string_view profile_id) {
    // A hit inside a longer part doesn't end the search, which goes on one character further. For
    // the id "ab" in "x.abc.ab", the hit at 2 is followed by 'c' and rejected; the next, at 6,
    // follows a dot and ends the account, so it counts.
    for (auto at = account.find(profile_id); at != std::string_view::npos; at = account.find(profile_id, at + 1)) {
        auto const end = at + profile_id.size();
        // The test of at > 0 must come first, because account[at - 1] would otherwise read before
        // the start. An account that begins with the id therefore doesn't count as a match by that
        // hit.
        if (at > 0 && account[at - 1] == '.' && (end == account.size() || account[end] == '.')) return true;
    }
    return false;
}

// What the index never listed: a write cut off between the keyring and its index mark.
Result<void> delete_unlisted(LockedStore const& locked, std::string_view profile_id,
                             std::span<ProfileCredentialKind const> kept) {
    // The listing below yields bare account names, not kinds, so the kept kinds are turned into
    // their account names to be comparable.
    std::vector<std::string> kept_accounts;
    for (auto kind : kept)
        kept_accounts.push_back(TRY(CredentialDescriptor::profile(profile_id, kind)).account);
    // Asks the keyring itself, not the index. A backend that can't list makes the whole deletion
    // answer an error here, although the listed secrets have already been deleted by then.
    auto listed = locked.backend().accounts(locked.service());
    if (!listed) return fail(credential_store_error("search", "profile credentials", listed.error().message));
    for (auto const& account : *listed) {
        if (!names_profile(account, profile_id)) continue;
        if (std::find(kept_accounts.begin(), kept_accounts.end(), account) != kept_accounts.end()) continue;
        // Goes straight to the backend because only an account name is known here, while
        // delete_inner needs a descriptor.
        if (auto removed = locked.backend().remove(locked.service(), account); !removed)
            return fail(credential_store_error("delete", "profile credential", removed.error().message));
    }
    return {};
}

// Must run under the caller's mutation lock. Secrets that a descriptor can name go first, through
// delete_inner, which also deals with their plaintext copies and index entries; the final sweep
// touches the keyring alone. `kept` covers only the profile kinds: provider secrets are deleted
// whatever it holds.
Result<void> delete_profile(LockedStore const& locked, std::string_view profile_id,
                            std::span<ProfileCredentialKind const> kept) {
    for (auto kind : kProfileCredentialKinds) {
        if (std::find(kept.begin(), kept.end(), kind) != kept.end()) continue;
        auto descriptor = TRY(CredentialDescriptor::profile(profile_id, kind));
        TRY(delete_inner(locked, descriptor));
    }
    for (auto [category, sort] :
         {std::pair{kProviderApiKeys, ProviderSecret::ApiKey}, std::pair{kProviderOAuth, ProviderSecret::OAuth}}) {
        // The names are copied out before the first deletion, so the index can change under
        // delete_inner without disturbing this loop.
        auto const providers = TRY(providers_of(locked.stores(), profile_id, category));
        for (auto const& provider : providers) {
            auto descriptor = TRY(CredentialDescriptor::profile_provider(profile_id, provider, sort));
            TRY(delete_inner(locked, descriptor));
        }
    }
    // Comes last so that its listing is taken after the deletions above and holds, for this
    // profile, only the kept accounts and those the index missed.
    return delete_unlisted(locked, profile_id, kept);
}

}  // namespace

Result<std::optional<Secret>> get_profile_credential(AppHandle const& app, std::string_view profile_id,
                                                     ProfileCredentialKind kind) {
    // An invalid profile id ends the call here, before read takes the lock.
    auto descriptor = TRY(CredentialDescriptor::profile(profile_id, kind));
    return read(app, descriptor);
}

Result<void> store_profile_credential(AppHandle const& app, std::string_view profile_id, ProfileCredentialKind kind,
                                      Secret const& value) {
    auto descriptor = TRY(CredentialDescriptor::profile(profile_id, kind));
    return store(app, descriptor, value);
}

Result<void> delete_profile_credentials(AppHandle const& app, std::string_view profile_id) {
    // The body has to stay with the unlocked steps. Calling remove() from it would take the
    // non-re-entrant lock a second time.
    return with_mutation_lock(app, [&](LockedStore const& locked) { return delete_profile(locked, profile_id, {}); });
}

Result<void> delete_profile_credentials_except(AppHandle const& app, std::string_view profile_id,
                                               ProfileCredentialKind keep_first, ProfileCredentialKind keep_second) {
    // The body runs before with_mutation_lock returns, so the span made from this local array
    // stays valid throughout. Passing the same kind twice is harmless and keeps just that one.
    std::array const kept{keep_first, keep_second};
    return with_mutation_lock(app, [&](LockedStore const& locked) { return delete_profile(locked, profile_id, kept); });
}

Result<std::optional<Secret>> get_profile_provider_api_key(AppHandle const& app, std::string_view profile_id,
                                                           std::string_view provider_id) {
    auto descriptor = TRY(provider_descriptor(profile_id, provider_id, ProviderSecret::ApiKey));
    return read(app, descriptor);
}

Result<void> store_profile_provider_api_key(AppHandle const& app, std::string_view profile_id,
                                            std::string_view provider_id, Secret const& value) {
    auto descriptor = TRY(provider_descriptor(profile_id, provider_id, ProviderSecret::ApiKey));
    return store(app, descriptor, value);
}

Result<void> clear_profile_provider_api_key(AppHandle const& app, std::string_view profile_id,
                                            std::string_view provider_id) {
    auto descriptor = TRY(provider_descriptor(profile_id, provider_id, ProviderSecret::ApiKey));
    return remove(app, descriptor);
}

Result<std::optional<Secret>> get_profile_provider_oauth(AppHandle const& app, std::string_view profile_id,
                                                         std::string_view provider_id) {
    // The sort is all that differs from the API key operations; it tells the descriptor which of
    // the provider's secrets is meant.
    auto descriptor = TRY(provider_descriptor(profile_id, provider_id, ProviderSecret::OAuth));
    return read(app, descriptor);
}

Result<void> store_profile_provider_oauth(AppHandle const& app, std::string_view profile_id,
                                          std::string_view provider_id, Secret const& value) {
    auto descriptor = TRY(provider_descriptor(profile_id, provider_id, ProviderSecret::OAuth));
    return store(app, descriptor, value);
}

Result<void> clear_profile_provider_oauth(AppHandle const& app, std::string_view profile_id,
                                          std::string_view provider_id) {
    auto descriptor = TRY(provider_descriptor(profile_id, provider_id, ProviderSecret::OAuth));
    return remove(app, descriptor);
}

Result<std::vector<std::string>> configured_profile_providers(AppHandle const& app, std::string_view profile_id,
                                                              std::string_view index_category) {
    // No descriptor is built on this path, so the id has to be checked explicitly.
    TRY(require_profile_uuid(profile_id));
    // The state itself isn't used. It is looked up so that a listing fails with the same
    // not-initialized error as the other operations.
    if (auto state = lookup_state(app); !state) return fail(std::move(state).error());
    // No lock: the index holds no secret, and a listing racing a write sees the old or new set.
    return providers_of(app.stores(), profile_id, index_category);
}

Result<std::optional<Secret>> get_protected_setting(AppHandle const& app, ProtectedSetting setting) {
    return read(app, legacy_descriptor(profile_kind(setting)));
}

Result<void> set_protected_setting(AppHandle const& app, ProtectedSetting setting, Secret const& value) {
    auto const descriptor = legacy_descriptor(profile_kind(setting));
    // store refuses a blank value, so clearing a setting has to branch off before it. A value of
    // spaces alone deletes the secret too.
    if (unicode::is_blank(value.expose())) return remove(app, descriptor);
    return store(app, descriptor, value);
}

}  // namespace tavro::credential_store
