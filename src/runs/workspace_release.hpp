#pragma once
// Giving up a run's workspace folders. The worktree removal itself comes with workspace
// provisioning; until then no lease ever has a root path and `release` has nothing to do.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "runs/run_records.hpp"

namespace tavro::runs {

// Removes the workspace at `root_path` when it is a worktree lease whose folder still exists;
// nothing for every other mode. Blocking (it waits for git): call it on the blocking pool.
Result<void> release(std::string_view root_path, std::optional<std::string> const& source_repo, LeaseMode mode);

struct ReleaseFailure {
    std::string lease_id;
    std::string error;
    bool operator==(ReleaseFailure const&) const = default;
};

// Offers every lease with a root path to `release`, in the given order and whatever its state,
// and carries on past a failure. Blocking.
std::vector<ReleaseFailure> release_run_workspaces(std::vector<WorkspaceLease> const& leases,
                                                   std::optional<std::string> const& source_repo);

}  // namespace tavro::runs
