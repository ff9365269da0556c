#pragma once
// The page's commands of agent credential leases. Each runs on the run-time and answers the
// manager's result; the revoke commands answer null on success.
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "leases/lease_manager.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::leases {

boost::asio::awaitable<Result<nlohmann::ordered_json>> credential_lease_create_command(
    AppHandle& app, State<CredentialLeaseManager> manager, std::string profile_id, std::string session_id);
boost::asio::awaitable<Result<void>> credential_lease_revoke_command(AppHandle& app,
                                                                     State<CredentialLeaseManager> manager,
                                                                     std::string session_id);
// The profile id is compared as exact text; it is not checked as a UUID.
boost::asio::awaitable<Result<void>> credential_lease_revoke_profile_command(AppHandle& app,
                                                                             State<CredentialLeaseManager> manager,
                                                                             std::string profile_id);
boost::asio::awaitable<Result<void>> credential_lease_revoke_all_command(AppHandle& app,
                                                                         State<CredentialLeaseManager> manager);
// The session's last upstream fault, or null.
boost::asio::awaitable<nlohmann::ordered_json> credential_lease_last_upstream_fault_command(
    State<CredentialLeaseManager> manager, std::string session_id);
// Puts the profile's current hosted-MCP token on its routes; always null.
boost::asio::awaitable<void> credential_lease_refresh_mcp_oauth_command(AppHandle& app,
                                                                        State<CredentialLeaseManager> manager,
                                                                        std::string profile_id);

}  // namespace tavro::leases
