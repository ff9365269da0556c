#include "profiles/profile_owner_steps.hpp"

#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "profiles/profiles.hpp"

namespace tavro::profiles {

boost::asio::awaitable<Result<void>> run_owner_step(AppHandle& app, OwnerStep slot, Profile const& profile) {
    auto registry = app.states().get<ProfileOwnerSteps>();
    if (!registry) co_return Result<void>{};
    auto const& step = (*registry)->get(slot);
    if (!step) co_return Result<void>{};
    co_return co_await step(app, profile);
}

}  // namespace tavro::profiles
