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

boost::asio::awaitable<void> run_index_cleanup(AppHandle& app, std::vector<std::string> conversation_ids,
                                               std::vector<std::string> meeting_ids) {
    auto registry = app.states().get<ProfileOwnerSteps>();
    if (!registry) co_return;
    auto const& cleanup = (*registry)->index_cleanup();
    if (!cleanup) co_return;
    co_await cleanup(app, std::move(conversation_ids), std::move(meeting_ids));
}

}  // namespace tavro::profiles
