#pragma once
// The vendor tokens of a scope and the page's token, session and provider-key commands. A scope
// is a profile id (its per-profile slots) or none (the profile-less ".v1" slots from before
// profiles existed). Every value lives in the credential store; nothing here keeps state.
//
// Blocking (keyring round trips): the functions may be called from any thread but not with the
// credential-store mutation lock held; the refresh calls store_tokens / clear_tokens with its
// own refresh lock held, which comes first.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro {

class AppHandle;

namespace auth {

using Scope = std::optional<std::string_view>;

inline constexpr std::string_view kNoAccessToken = "No access token in OS credential store";
inline constexpr std::string_view kInvalidRefreshSessionId = "Token refresh returned an invalid session_id";
inline constexpr std::string_view kInvalidUserSessionId = "user session id must be a UUID";

// The profile named by the page, else the active profile, else none. Fails only when the active
// profile cannot be read (the settings store's error).
Result<std::optional<std::string>> resolve_scope(AppHandle const& app, std::optional<std::string> const& named);

// A missing token is the error kNoAccessToken (NotFound).
Result<Secret> get_scoped_access_token(AppHandle const& app, Scope scope);
Result<std::optional<Secret>> get_scoped_refresh_token(AppHandle const& app, Scope scope);

// Checks the session id first (kInvalidRefreshSessionId, nothing written), then writes the
// refresh token (when given), the access token, and the session id (deleted when not given),
// stopping at the first failure; earlier writes stay.
Result<void> store_tokens(AppHandle const& app, Scope scope, Secret const& access_token,
                          std::optional<Secret> const& refresh_token, std::optional<std::string_view> session_id);
// Deletes the refresh token, the access token and the session id, in that order.
Result<void> clear_tokens(AppHandle const& app, Scope scope);

// Whether the active scope holds an access token or, failing that, a refresh token.
Result<bool> has_stored_credentials(AppHandle const& app);
Result<bool> has_stored_profile_credentials(AppHandle const& app, std::string_view profile_id);

// ---- Commands (registered in commands/auth_commands.cpp; errors reach the page unchanged) ----
boost::asio::awaitable<Result<void>> store_token_command(AppHandle& app, std::string token,
                                                         std::optional<std::string> profile_id);
Result<std::optional<std::string>> get_token_command(AppHandle& app, std::optional<std::string> const& profile_id);
boost::asio::awaitable<Result<void>> clear_token_command(AppHandle& app, std::optional<std::string> profile_id);
Result<void> store_refresh_token_command(AppHandle& app, std::string token,
                                         std::optional<std::string> const& profile_id);
Result<std::optional<std::string>> get_refresh_token_command(AppHandle& app,
                                                             std::optional<std::string> const& profile_id);
Result<void> clear_refresh_token_command(AppHandle& app, std::optional<std::string> const& profile_id);
Result<void> store_user_session_id_command(AppHandle& app, std::string const& session_id,
                                           std::optional<std::string> const& profile_id);
Result<void> clear_user_session_id_command(AppHandle& app, std::optional<std::string> const& profile_id);

Result<void> store_provider_key_command(AppHandle& app, std::string const& profile_id, std::string const& provider,
                                        std::string api_key);
Result<std::optional<std::string>> get_provider_key_command(AppHandle& app, std::string const& profile_id,
                                                            std::string const& provider);
Result<void> clear_provider_key_command(AppHandle& app, std::string const& profile_id, std::string const& provider);
Result<void> store_oauth_credentials_command(AppHandle& app, std::string const& profile_id, std::string const& provider,
                                             std::string credentials);
Result<std::optional<std::string>> get_oauth_credentials_command(AppHandle& app, std::string const& profile_id,
                                                                 std::string const& provider);
Result<void> clear_oauth_credentials_command(AppHandle& app, std::string const& profile_id,
                                             std::string const& provider);

Result<std::vector<std::string>> get_configured_providers_command(AppHandle& app, std::string const& profile_id);
Result<std::vector<std::string>> get_oauth_providers_command(AppHandle& app, std::string const& profile_id);

}  // namespace auth
}  // namespace tavro
