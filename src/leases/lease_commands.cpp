/*
 * Connects the page to CredentialLeaseManager: each command passes its arguments to one manager
 * call and hands back what that call yields. The commands hold no state and do no checks of their
 * own, so validation, locking and error wording come from the manager. Commands that change leases
 * suspend until the manager has finished, while the fault lookup answers at once from memory.
 */
#include "leases/lease_commands.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"

namespace tavro::leases {

namespace asio = boost::asio;

asio::awaitable<Result<nlohmann::ordered_json>> credential_lease_create_command(AppHandle& app,
                                                                                State<CredentialLeaseManager> manager,
                                                                                std::string profile_id,
                                                                                std::string session_id) {
    // The handle comes by reference and is used after the coroutine suspends, so it must outlive
    // the command; the ids are moved in because nothing here reads them again.
    auto creating = manager->create_lease(app, std::move(profile_id), std::move(session_id));
    co_return co_await std::move(creating);
}

asio::awaitable<Result<void>> credential_lease_revoke_command(AppHandle& app, State<CredentialLeaseManager> manager,
                                                              std::string session_id) {
    auto revoking = manager->revoke_lease(app, std::move(session_id));
    co_return co_await std::move(revoking);
}

asio::awaitable<Result<void>> credential_lease_revoke_profile_command(AppHandle& app,
                                                                      State<CredentialLeaseManager> manager,
                                                                      std::string profile_id) {
    auto revoking = manager->revoke_profile(app, std::move(profile_id));
    co_return co_await std::move(revoking);
}

asio::awaitable<Result<void>> credential_lease_revoke_all_command(AppHandle& app,
                                                                  State<CredentialLeaseManager> manager) {
    auto revoking = manager->revoke_all(app);
    co_return co_await std::move(revoking);
}

asio::awaitable<nlohmann::ordered_json> credential_lease_last_upstream_fault_command(
    State<CredentialLeaseManager> manager, std::string session_id) {
    // A manager without a broker also yields no fault, so null means "nothing known" and does not
    // prove that the upstream answered well.
    auto fault = manager->last_upstream_fault(session_id);
    if (!fault) co_return nlohmann::ordered_json(nullptr);
    co_return upstream_fault_json(*fault);
}

asio::awaitable<void> credential_lease_refresh_mcp_oauth_command(AppHandle& app, State<CredentialLeaseManager> manager,
                                                                 std::string profile_id) {
    // The call reports no outcome, so the page cannot tell from the reply whether a token was
    // found.
    auto refreshing = manager->refresh_profile_oauth(app, std::move(profile_id));
    co_await std::move(refreshing);
}

}  // namespace tavro::leases
