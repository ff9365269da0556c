/*
 * Supplies the work that other subsystems do when a profile is removed, as one coroutine per owner
 * step with a common signature. The steps keep no state of their own: each gets the application
 * handle and the profile, and several find their subsystem through the state registry. Where such
 * a state is not registered, there is nothing to clean and the step succeeds.
 */
#include "app/profile_removal_owners.hpp"

#include <string>
#include <utility>
#include <vector>

#include "agents/profile_session_cleanup.hpp"
#include "core/app_handle.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "gate/tool_authorization.hpp"
#include "leases/lease_manager.hpp"
#include "messaging/messaging_commands.hpp"
#include "profiles/profiles.hpp"
#include "skills/secret_broker.hpp"
#include "sync/connection_cache.hpp"
#include "terminals/terminal_buffers.hpp"
#include "vault/passwords_session.hpp"

namespace tavro {

namespace {

using profiles::Profile;

// The lease manager contributes the session ids it knows for this profile. Without a manager the
// list stays empty, but the termination still runs.
boost::asio::awaitable<Result<void>> stop_agent_sessions(AppHandle& app, Profile const& profile) {
    std::vector<std::string> known;
    if (auto manager = app.states().get<leases::CredentialLeaseManager>())
        known = (*manager)->active_profile_session_ids(profile.id);
    co_await agents::terminate_profile_agent_sessions(app, profile.id, std::move(known));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> stop_terminals(AppHandle& app, Profile const& profile) {
    auto terminals = app.states().shared<terminals::TerminalState>();
    if (!terminals) co_return Result<void>{};
    // Kills and waits for the processes: the blocking pool.
    auto removing = run_blocking(app.runtime(), [state = std::move(*terminals), profile_id = profile.id] {
        return state->remove_profile_agents(profile_id);
    });
    auto removed = co_await std::move(removing);
    co_return removed;
}

boost::asio::awaitable<Result<void>> revoke_leases(AppHandle& app, Profile const& profile) {
    auto manager = app.states().shared<leases::CredentialLeaseManager>();
    // No lease manager means no leases to revoke, which counts as success.
    if (!manager) co_return Result<void>{};
    auto revoked = co_await (*manager)->revoke_profile(app, profile.id);
    co_return revoked;
}

boost::asio::awaitable<Result<void>> wipe_gate(AppHandle& app, Profile const& profile) {
    auto gate = app.states().shared<gate::ToolAuthorizationState>();
    if (!gate) co_return Result<void>{};
    // The wipe runs on the blocking pool, with its own state handle and id as in stop_terminals.
    // The return type is spelled out because TRY returns an error while the normal path returns
    // {}, and the two would not deduce to one type.
    auto wiping = run_blocking(app.runtime(), [state = std::move(*gate), profile_id = profile.id]() -> Result<void> {
        TRY(state->wipe_profile(profile_id));
        return {};
    });
    auto wiped = co_await std::move(wiping);
    co_return wiped;
}

boost::asio::awaitable<Result<void>> stop_messaging_adapters(AppHandle& app, Profile const& profile) {
    auto stopped = co_await messaging::stop_profile_adapters(app, profile.id);
    co_return stopped;
}

boost::asio::awaitable<Result<void>> delete_secret_broker_state(AppHandle& app, Profile const& profile) {
    auto deleted = co_await secret_broker::delete_profile_state(app, profile.id);
    co_return deleted;
}

// A removed profile's vault session goes with it; another profile's stays unlocked.
boost::asio::awaitable<Result<void>> clear_vault_session(AppHandle& app, Profile const& profile) {
    // Passing the id leaves the decision to the vault state, which compares it with the session it
    // holds.
    if (auto vault = app.states().get<vault::PasswordsSessionState>())
        (*vault)->clear_passwords_session_for_profile(profile.id);
    co_return Result<void>{};
}

// The cached remote connection strings of the profile's sync scopes, file keys and keyring entries.
boost::asio::awaitable<Result<void>> delete_connection_cache(AppHandle& app, Profile const& profile) {
    // Runs straight through without suspending, so the calling thread is occupied until the
    // deletion returns.
    co_return sync::delete_profile_connection_cache(app, profile.id);
}

}  // namespace

// Registers plain function pointers, so nothing is captured here and the table can outlive this
// call. A new owner step needs a coroutine above and an entry here.
void fill_profile_removal_steps(profiles::ProfileOwnerSteps& steps) {
    using profiles::OwnerStep;
    steps.set(OwnerStep::AgentSessionsStop, &stop_agent_sessions);
    steps.set(OwnerStep::TerminalsStop, &stop_terminals);
    steps.set(OwnerStep::LeaseRevocation, &revoke_leases);
    steps.set(OwnerStep::GateWipe, &wipe_gate);
    steps.set(OwnerStep::MessagingStop, &stop_messaging_adapters);
    steps.set(OwnerStep::ConnectionCache, &delete_connection_cache);
    steps.set(OwnerStep::SecretBrokerState, &delete_secret_broker_state);
    steps.set(OwnerStep::VaultSession, &clear_vault_session);
}

}  // namespace tavro
