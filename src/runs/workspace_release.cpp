/*
 * Hands a run's leases that have a root path one by one to `release`, which here ignores its
 * arguments and reports success, and gathers any error message under the lease's id; an empty
 * result means no release failed.
 */
#include "runs/workspace_release.hpp"

namespace tavro::runs {

Result<void> release(std::string_view /*root_path*/, std::optional<std::string> const& /*source_repo*/,
                     LeaseMode /*mode*/) {
    return {};
}

std::vector<ReleaseFailure> release_run_workspaces(std::vector<WorkspaceLease> const& leases,
                                                   std::optional<std::string> const& source_repo) {
    std::vector<ReleaseFailure> failures;
    for (auto const& lease : leases) {
        if (!lease.root_path) continue;
        auto released = release(*lease.root_path, source_repo, lease.mode);
        if (!released) failures.push_back({lease.id, std::move(released).error().message});
    }
    return failures;
}

}  // namespace tavro::runs
