// Sign-in, tokens and credential store: the commands of this subsystem.
#include <cstdint>
#include <optional>
#include <string>

#include "command_registration.hpp"
#include "commands/command_groups.hpp"

namespace tavro::commands {

void register_auth_commands(CommandRegistrar& reg) {
    reg.async<std::string, std::string>("get_oauth_redirect_url", not_available_yet, "url bearer_token");
    reg.async<std::string, std::optional<std::string>>("store_token", not_available_yet, "token profile_id");
    reg.direct<std::optional<std::string>>("get_token", not_available_yet, "profile_id");
    reg.async<std::optional<std::string>>("clear_token", not_available_yet, "profile_id");
    reg.direct<std::string, std::optional<std::string>>("store_refresh_token", not_available_yet, "token profile_id");
    reg.direct<std::optional<std::string>>("get_refresh_token", not_available_yet, "profile_id");
    reg.direct<std::optional<std::string>>("clear_refresh_token", not_available_yet, "profile_id");
    reg.direct<std::string, std::optional<std::string>>("store_user_session_id", not_available_yet,
                                                        "session_id profile_id");
    reg.direct<std::optional<std::string>>("clear_user_session_id", not_available_yet, "profile_id");
    reg.async("refresh_session", not_available_yet);
    reg.direct<std::string, std::string, std::string>("store_provider_key", not_available_yet,
                                                      "profile_id provider api_key");
    reg.direct<std::string, std::string>("get_provider_key", not_available_yet, "profile_id provider");
    reg.direct<std::string, std::string>("clear_provider_key", not_available_yet, "profile_id provider");
    reg.direct<std::string>("get_configured_providers", not_available_yet, "profile_id");
    reg.direct<std::string, std::string, std::string>("store_oauth_credentials", not_available_yet,
                                                      "profile_id provider credentials");
    reg.direct<std::string, std::string>("get_oauth_credentials", not_available_yet, "profile_id provider");
    reg.direct<std::string, std::string>("clear_oauth_credentials", not_available_yet, "profile_id provider");
    reg.direct<std::string>("get_oauth_providers", not_available_yet, "profile_id");
    reg.async<std::string, std::optional<std::uint64_t>>("start_oauth_browser_flow", not_available_yet,
                                                         "auth_url timeout_secs");
    reg.direct<std::uint16_t>("cancel_oauth_browser_flow", not_available_yet, "port");
    reg.direct("get_oauth_callback_port", not_available_yet);
    reg.direct<std::string>("get_desktop_oauth_callback_url", not_available_yet, "path");
    reg.async<std::string, std::string>("start_social_login", not_available_yet, "provider auth_url");
    reg.direct("audit_stale_publisher_selection", not_available_yet);
    reg.direct<std::optional<std::string>>("list_identity_audit", not_available_yet, "profile_id");
}

}  // namespace tavro::commands
