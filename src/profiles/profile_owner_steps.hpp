#pragma once
// What other areas own of a profile, reached without profiles/ including them: fixed slots, each
// empty or holding the owner's own step. Owners fill their slot at start-up, before the page can
// call a command; an empty slot has nothing to do and succeeds.
//
// Two groups. The migration's slots hand account-wide state from before profiles to the first
// profile, in the order it receives that state; every such step must accept a second call after a
// partial or complete first one, moving only what is still account-wide or ownerless. The
// removal's slots stop and purge what the owner keeps of a removed profile, in the order the
// removal reaches them; each must succeed again when repeated after a kill, finding only what is
// left.
// Shared state (one per process); filled once at start-up, read afterwards, so no lock.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace profiles {

struct Profile;

enum class OwnerStep : std::size_t {
    // The migration's credentials stage, after the profile-less credentials and before and after
    // the wallet.
    SkillSecretBroker,
    PredictionMarket,
    // The migration's local records stage, after the ownerless rows of "chat.db".
    TerminalDescriptors,
    LeaseLedger,  // the profile id, and its organization for entries without one
    GateUnownedRecords,

    // The removal's agent step. Never fails the removal: stops the local agent runtime's sessions
    // of the profile's live leases, bounded in time, and only logs.
    AgentSessionsStop,
    // Kills the profile's terminals and forgets their agent descriptors; a failure fails the run.
    TerminalsStop,
    // The removal's lease step: routes cut, leases revoked at the vendor; a failure defers.
    LeaseRevocation,
    // The purge, in its order; the first failure ends it.
    GateWipe,         // the authorization records
    MessagingStop,    // the chat-platform adapters out of their table and stopped
    ConnectionCache,  // the cached remote connection strings of the profile's sync scopes
    BridgeStop,       // the phone bridge's process, when the profile owns the bridge
    VaultSession,     // the unlocked vault session, when it is the profile's
    SecretBrokerState,
};
inline constexpr std::size_t kOwnerStepCount = 14;

class ProfileOwnerSteps {
public:
    using Step = std::function<boost::asio::awaitable<Result<void>>(AppHandle& app, Profile const& profile)>;
    // The search indexes' entries of deleted conversations and meetings; never fails.
    using IndexCleanup = std::function<boost::asio::awaitable<void>(
        AppHandle& app, std::vector<std::string> conversation_ids, std::vector<std::string> meeting_ids)>;

    void set(OwnerStep slot, Step step) { m_steps[static_cast<std::size_t>(slot)] = std::move(step); }
    Step const& get(OwnerStep slot) const { return m_steps[static_cast<std::size_t>(slot)]; }
    void set_index_cleanup(IndexCleanup cleanup) { m_index_cleanup = std::move(cleanup); }
    IndexCleanup const& index_cleanup() const { return m_index_cleanup; }

private:
    std::array<Step, kOwnerStepCount> m_steps;
    IndexCleanup m_index_cleanup;
};

// Runs the slot's step; an empty slot, or no registry in the app's state, succeeds.
boost::asio::awaitable<Result<void>> run_owner_step(AppHandle& app, OwnerStep slot, Profile const& profile);

// The index clean-up, when an owner filled it.
boost::asio::awaitable<void> run_index_cleanup(AppHandle& app, std::vector<std::string> conversation_ids,
                                               std::vector<std::string> meeting_ids);

}  // namespace profiles
}  // namespace tavro
