#pragma once
// What other areas own of the state from before profiles, reached without profiles/ including
// them: fixed slots, in the order the first profile receives that state, each empty or holding
// the owner's own step. Owners fill their slot at start-up, before the page can call the
// migration; an empty slot has nothing to move and succeeds.
//
// Every step must accept a second call for the same profile after a partial or complete first
// one, moving only what is still account-wide or ownerless: a cut-off stage repeats all its steps.
// Shared state (one per process); filled once at start-up, read afterwards, so no lock.
#include <array>
#include <cstddef>
#include <functional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro {

class AppHandle;

namespace profiles {

struct Profile;

enum class OwnerStep : std::size_t {
    // The credentials stage, after the profile-less credentials and before and after the wallet.
    SkillSecretBroker,
    PredictionMarket,
    // The local records stage, after the ownerless rows of "chat.db".
    TerminalDescriptors,
    LeaseLedger,  // the profile id, and its organization for entries without one
    GateUnownedRecords,
};
inline constexpr std::size_t kOwnerStepCount = 5;

class ProfileOwnerSteps {
public:
    using Step = std::function<boost::asio::awaitable<Result<void>>(AppHandle& app, Profile const& profile)>;

    void set(OwnerStep slot, Step step) { m_steps[static_cast<std::size_t>(slot)] = std::move(step); }
    Step const& get(OwnerStep slot) const { return m_steps[static_cast<std::size_t>(slot)]; }

private:
    std::array<Step, kOwnerStepCount> m_steps;
};

// Runs the slot's step; an empty slot, or no registry in the app's state, succeeds.
boost::asio::awaitable<Result<void>> run_owner_step(AppHandle& app, OwnerStep slot, Profile const& profile);

}  // namespace profiles
}  // namespace tavro
