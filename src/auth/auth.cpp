/*
 * Maps a scope and a credential kind to one credential-store slot, and builds the token, session
 * and provider-key commands on that mapping. Token commands resolve the page's optional profile id
 * to a scope, turn it into a descriptor and then read, store or remove; the scoped functions take
 * a scope already decided. Provider commands always name their profile and append an audit line
 * after a successful change. Changing the access token by command first ends the affected vault
 * session, then does the keyring work on the blocking pool.
 */
#include "auth/auth.hpp"
#include "auth/refresh.hpp"

#include <utility>

#include "core/app_handle.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/state_registry.hpp"
#include "core/uuid.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/identity_audit.hpp"
#include "database/active_profile.hpp"

namespace tavro::auth {

namespace {

// The one place that chooses between per-profile and legacy slots: "p1" with AccessToken gives
// that profile's own access-token slot, no scope gives the legacy one of the same kind.
Result<CredentialDescriptor> slot(Scope scope, ProfileCredentialKind kind) {
    if (scope) return CredentialDescriptor::profile(*scope, kind);
    return legacy_descriptor(kind);
}

// The result is a view into the caller's string, so that string must outlive every use of the
// scope.
Scope as_scope(std::optional<std::string> const& profile_id) {
    if (!profile_id) return std::nullopt;
    return std::string_view(*profile_id);
}

// Copies the value out of its Secret into an ordinary string for the page; an absent secret stays
// absent and is no error.
std::optional<std::string> exposed(std::optional<Secret> const& secret) {
    if (!secret) return std::nullopt;
    return std::string(secret->expose());
}

// The scope of a vendor-token command, then that scope's slot of `kind`.
Result<std::optional<Secret>> read_scoped(AppHandle const& app, std::optional<std::string> const& named,
                                          ProfileCredentialKind kind) {
    // Held in a named local because as_scope only views the id it owns.
    auto const scope = TRY(resolve_scope(app, named));
    auto const descriptor = TRY(slot(as_scope(scope), kind));
    return credential_store::read(app, descriptor);
}

Result<void> store_scoped(AppHandle const& app, std::optional<std::string> const& named, ProfileCredentialKind kind,
                          Secret const& value) {
    auto const scope = TRY(resolve_scope(app, named));
    auto const descriptor = TRY(slot(as_scope(scope), kind));
    return credential_store::store(app, descriptor, value);
}

Result<void> delete_scoped(AppHandle const& app, std::optional<std::string> const& named, ProfileCredentialKind kind) {
    // Scope is resolved afresh on each call, so with no profile named the deletion hits whichever
    // profile is active at that moment.
    auto const scope = TRY(resolve_scope(app, named));
    auto const descriptor = TRY(slot(as_scope(scope), kind));
    return credential_store::remove(app, descriptor);
}

// The refresh slot is read only when there is no access token. A failed read is returned as an
// error and never counts as "no tokens".
Result<bool> has_tokens(AppHandle const& app, Scope scope) {
    auto const access_slot = TRY(slot(scope, ProfileCredentialKind::AccessToken));
    auto const access = TRY(credential_store::read(app, access_slot));
    if (access) return true;
    auto const refresh = TRY(get_scoped_refresh_token(app, scope));
    return refresh.has_value();
}

// The audit line of a provider credential change. It names the sort only: the provider id and
// the value never reach the log. Its failure does not undo the change, so it is dropped.
void audit_provider_change(AppHandle const& app, std::string_view profile_id, std::string_view event,
                           std::string_view sort) {
    if (auto audited = identity_audit::append(app, profile_id, event, sort); !audited) {
        static log::Logger& logger = log::get("auth");
        logger.debug("[auth] Could not audit a provider credential change: {}", audited.error().message);
    }
}

}  // namespace

Result<std::optional<std::string>> resolve_scope(AppHandle const& app, std::optional<std::string> const& named) {
    // A named id is passed on without looking it up, and the active profile is not read at all, so
    // an unreadable active profile cannot fail a command that names its own.
    if (named) return named;
    return database::active_profile_id(app.stores());
}

Result<Secret> get_scoped_access_token(AppHandle const& app, Scope scope) {
    auto const descriptor = TRY(slot(scope, ProfileCredentialKind::AccessToken));
    auto token = TRY(credential_store::read(app, descriptor));
    // Absence is an error here, whereas get_scoped_refresh_token reports it as an empty optional.
    if (!token) return fail(std::string(kNoAccessToken), ErrorKind::NotFound);
    return std::move(*token);
}

Result<std::optional<Secret>> get_scoped_refresh_token(AppHandle const& app, Scope scope) {
    auto const descriptor = TRY(slot(scope, ProfileCredentialKind::RefreshToken));
    return credential_store::read(app, descriptor);
}

Result<void> store_tokens(AppHandle const& app, Scope scope, Secret const& access_token,
                          std::optional<Secret> const& refresh_token, std::optional<std::string_view> session_id) {
    // Must stay ahead of the first write: a bad session id then leaves the stored tokens as they
    // were.
    if (session_id && !is_uuid(*session_id))
        return fail(std::string(kInvalidRefreshSessionId), ErrorKind::InvalidInput);
    // Without a new refresh token the stored one is left in place, not deleted.
    if (refresh_token) {
        auto const refresh_slot = TRY(slot(scope, ProfileCredentialKind::RefreshToken));
        TRY(credential_store::store(app, refresh_slot, *refresh_token));
    }
    // Written after the refresh token, so if this write fails the new refresh token is already
    // kept beside the old access token.
    auto const access_slot = TRY(slot(scope, ProfileCredentialKind::AccessToken));
    TRY(credential_store::store(app, access_slot, access_token));
    auto const session_slot = TRY(slot(scope, ProfileCredentialKind::UserSessionId));
    // A reply without a session id means the old one no longer applies.
    if (!session_id) return credential_store::remove(app, session_slot);
    return credential_store::store(app, session_slot, Secret(*session_id));
}

Result<void> clear_tokens(AppHandle const& app, Scope scope) {
    // The first failure ends the loop: if removing the access token fails, the refresh token is
    // already gone and the session id remains.
    for (auto kind : {ProfileCredentialKind::RefreshToken, ProfileCredentialKind::AccessToken,
                      ProfileCredentialKind::UserSessionId}) {
        auto const descriptor = TRY(slot(scope, kind));
        TRY(credential_store::remove(app, descriptor));
    }
    return {};
}

Result<bool> has_stored_credentials(AppHandle const& app) {
    // With no active profile this is empty, and has_tokens then looks in the legacy slots.
    auto const active = TRY(database::active_profile_id(app.stores()));
    return has_tokens(app, as_scope(active));
}

Result<bool> has_stored_profile_credentials(AppHandle const& app, std::string_view profile_id) {
    return has_tokens(app, profile_id);
}

// ---- Commands ----

namespace {

// Only the session of the profile whose token changes (the active one when none is named): a new
// profile's token, as an import of several accounts stores them, leaves another's session open. No
// profile to name (the legacy slot, an unreadable settings file): any session goes.
boost::asio::awaitable<void> clear_vault_session_first(AppHandle& app, std::optional<std::string> const& profile_id) {
    // Without states or a registered VaultSessionClearing there is no session to end, and the
    // token change goes ahead.
    if (!app.has_states()) co_return;
    auto vault = app.states().get<VaultSessionClearing>();
    if (!vault) co_return;
    auto const scope = resolve_scope(app, profile_id);
    // A scope that cannot be resolved is passed as none instead of stopping the command; the store
    // or delete that follows resolves it again and reports the error itself.
    co_await (*vault)->clear_session(scope ? *scope : std::nullopt);
}

}  // namespace

// Token and profile id are taken by value so that the coroutine frame owns them across its
// suspensions.
boost::asio::awaitable<Result<void>> store_token_command(AppHandle& app, std::string token,
                                                         std::optional<std::string> profile_id) {
    Secret value = Secret::take(token);
    // A new token may be another account's: that profile's vault session goes first.
    co_await clear_vault_session_first(app, profile_id);
    // The lambda captures by reference, which holds only because the job is awaited here, keeping
    // the frame and its locals alive until it ends.
    auto stored = co_await run_blocking(
        app.runtime(), [&] { return store_scoped(app, profile_id, ProfileCredentialKind::AccessToken, value); });
    co_return stored;
}

// A missing token reaches the page as null, not as the kNoAccessToken error.
Result<std::optional<std::string>> get_token_command(AppHandle& app, std::optional<std::string> const& profile_id) {
    auto const token = TRY(read_scoped(app, profile_id, ProfileCredentialKind::AccessToken));
    return exposed(token);
}

// Removes the access token alone; the refresh token and session id have commands of their own. The
// vault session is ended first, so it is gone even when the deletion then fails.
boost::asio::awaitable<Result<void>> clear_token_command(AppHandle& app, std::optional<std::string> profile_id) {
    co_await clear_vault_session_first(app, profile_id);
    auto cleared = co_await run_blocking(
        app.runtime(), [&] { return delete_scoped(app, profile_id, ProfileCredentialKind::AccessToken); });
    co_return cleared;
}

// Unlike the access token's command, this one leaves the vault session open and does its keyring
// work on the calling thread.
Result<void> store_refresh_token_command(AppHandle& app, std::string token,
                                         std::optional<std::string> const& profile_id) {
    Secret const value = Secret::take(token);
    return store_scoped(app, profile_id, ProfileCredentialKind::RefreshToken, value);
}

Result<std::optional<std::string>> get_refresh_token_command(AppHandle& app,
                                                             std::optional<std::string> const& profile_id) {
    auto const token = TRY(read_scoped(app, profile_id, ProfileCredentialKind::RefreshToken));
    return exposed(token);
}

Result<void> clear_refresh_token_command(AppHandle& app, std::optional<std::string> const& profile_id) {
    return delete_scoped(app, profile_id, ProfileCredentialKind::RefreshToken);
}

Result<void> store_user_session_id_command(AppHandle& app, std::string const& session_id,
                                           std::optional<std::string> const& profile_id) {
    // Checked before the scope, so a bad session id is reported whatever the profile.
    if (!is_uuid(session_id)) return fail(std::string(kInvalidUserSessionId), ErrorKind::InvalidInput);
    return store_scoped(app, profile_id, ProfileCredentialKind::UserSessionId, Secret(session_id));
}

// Needs no UUID check, since no session id is passed in; only the slot is removed.
Result<void> clear_user_session_id_command(AppHandle& app, std::optional<std::string> const& profile_id) {
    return delete_scoped(app, profile_id, ProfileCredentialKind::UserSessionId);
}

Result<void> store_provider_key_command(AppHandle& app, std::string const& profile_id, std::string const& provider,
                                        std::string api_key) {
    Secret const value = Secret::take(api_key);
    // A failed store returns here, so the audit line is written only for a change that took place.
    TRY(credential_store::store_profile_provider_api_key(app, profile_id, provider, value));
    audit_provider_change(app, profile_id, "provider_credential_stored", "API key");
    return {};
}

Result<std::optional<std::string>> get_provider_key_command(AppHandle& app, std::string const& profile_id,
                                                            std::string const& provider) {
    auto const key = TRY(credential_store::get_profile_provider_api_key(app, profile_id, provider));
    return exposed(key);
}

Result<void> clear_provider_key_command(AppHandle& app, std::string const& profile_id, std::string const& provider) {
    TRY(credential_store::clear_profile_provider_api_key(app, profile_id, provider));
    // The sort passed here is what tells this line from the OAuth one, which uses the same event
    // name.
    audit_provider_change(app, profile_id, "provider_credential_deleted", "API key");
    return {};
}

Result<void> store_oauth_credentials_command(AppHandle& app, std::string const& profile_id, std::string const& provider,
                                             std::string credentials) {
    // The credentials are stored as one opaque value; nothing here parses them.
    Secret const value = Secret::take(credentials);
    TRY(credential_store::store_profile_provider_oauth(app, profile_id, provider, value));
    audit_provider_change(app, profile_id, "provider_credential_stored", "OAuth");
    return {};
}

Result<std::optional<std::string>> get_oauth_credentials_command(AppHandle& app, std::string const& profile_id,
                                                                 std::string const& provider) {
    // No record for this provider gives null; only a store failure is an error.
    auto const record = TRY(credential_store::get_profile_provider_oauth(app, profile_id, provider));
    return exposed(record);
}

Result<void> clear_oauth_credentials_command(AppHandle& app, std::string const& profile_id,
                                             std::string const& provider) {
    // Clears the OAuth record only; an API key of the same provider is cleared by its own command.
    TRY(credential_store::clear_profile_provider_oauth(app, profile_id, provider));
    audit_provider_change(app, profile_id, "provider_credential_deleted", "OAuth");
    return {};
}

Result<std::vector<std::string>> get_configured_providers_command(AppHandle& app, std::string const& profile_id) {
    // Lists the providers of the API-key sort only; the next command asks the same store function
    // for the OAuth sort, so a provider with both can appear in both lists.
    return credential_store::configured_profile_providers(app, profile_id, kProviderApiKeys);
}

Result<std::vector<std::string>> get_oauth_providers_command(AppHandle& app, std::string const& profile_id) {
    return credential_store::configured_profile_providers(app, profile_id, kProviderOAuth);
}

}  // namespace tavro::auth
