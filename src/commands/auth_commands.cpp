// Sign-in, tokens and credential store: the commands of this subsystem.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/auth.hpp"
#include "auth/oauth.hpp"
#include "auth/refresh.hpp"
#include "auth/social_sign_in.hpp"
#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "credentials/identity_audit.hpp"

namespace tavro::commands {

void register_auth_commands(CommandRegistrar& reg) {
    reg.async("get_oauth_redirect_url", &oauth::get_oauth_redirect_url_command, "url bearer_token");
    reg.async("store_token", &auth::store_token_command, "token profile_id");
    reg.keyring("get_token", &auth::get_token_command, "profile_id");
    reg.async("clear_token", &auth::clear_token_command, "profile_id");
    reg.keyring("store_refresh_token", &auth::store_refresh_token_command, "token profile_id");
    reg.keyring("get_refresh_token", &auth::get_refresh_token_command, "profile_id");
    reg.keyring("clear_refresh_token", &auth::clear_refresh_token_command, "profile_id");
    reg.keyring("store_user_session_id", &auth::store_user_session_id_command, "session_id profile_id");
    reg.keyring("clear_user_session_id", &auth::clear_user_session_id_command, "profile_id");
    reg.async("refresh_session", &auth::refresh_session_command);
    reg.keyring("store_provider_key", &auth::store_provider_key_command, "profile_id provider api_key");
    reg.keyring("get_provider_key", &auth::get_provider_key_command, "profile_id provider");
    reg.keyring("clear_provider_key", &auth::clear_provider_key_command, "profile_id provider");
    reg.keyring("get_configured_providers", &auth::get_configured_providers_command, "profile_id");
    reg.keyring("store_oauth_credentials", &auth::store_oauth_credentials_command, "profile_id provider credentials");
    reg.keyring("get_oauth_credentials", &auth::get_oauth_credentials_command, "profile_id provider");
    reg.keyring("clear_oauth_credentials", &auth::clear_oauth_credentials_command, "profile_id provider");
    reg.keyring("get_oauth_providers", &auth::get_oauth_providers_command, "profile_id");
    reg.async("start_oauth_browser_flow", &oauth::start_oauth_browser_flow_command, "opener auth_url timeout_secs");
    reg.direct("cancel_oauth_browser_flow", &oauth::cancel_oauth_browser_flow, "port");
    reg.direct("get_oauth_callback_port", &oauth::get_oauth_callback_port);
    reg.direct("get_desktop_oauth_callback_url", &oauth::get_desktop_oauth_callback_url, "path");
    reg.async("start_social_login", &oauth::start_social_login_command, "opener provider auth_url");
    reg.direct("audit_stale_publisher_selection", &identity_audit::audit_stale_publisher_selection_command);
    reg.direct("list_identity_audit", &identity_audit::list_identity_audit_command, "profile_id");
}

}  // namespace tavro::commands
