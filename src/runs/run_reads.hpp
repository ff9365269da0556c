#pragma once
// Database work of the run read commands: each step one job on the blocking pool with a
// connection of its own, opened with init_db for the job and closed after it. Never the shared
// connection: these reads run beside the run scheduler's own connection at any time, and WAL lets
// them see what was committed without holding up a writer.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/db_jobs.hpp"
#include "runs/run_records.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

inline constexpr std::string_view kRunNotFound = "run not found";

// `work(Db&)` as one blocking job on a fresh connection. The database's error text comes back
// unchanged; a job that throws gives "Join error: {}". Give `work` owned copies of what it needs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, database::Db&>> read_db(AppHandle& app, F work) {
    using R = std::invoke_result_t<F&, database::Db&>;
    auto options = database::job_detail::own_connection_options(app);
    if (!options) co_return R(std::unexpected(std::move(options).error()));
    auto job =
        database::run_db_on_own_connection(app.runtime().blocking_executor(), std::move(*options), std::move(work));
    auto result = co_await std::move(job);
    co_return result;
}

// Success when the profile owns the run; "run not found" alike for another profile's run, a run
// without a profile and a missing one.
boost::asio::awaitable<Result<void>> ensure_run_owned(AppHandle& app, std::string profile_id, std::string run_id);
// The same for the run of a declared check; a check that is not there passes, for the
// scheduler's own answer.
boost::asio::awaitable<Result<void>> ensure_check_owned(AppHandle& app, std::string profile_id, std::string check_id);

// A lease about to be released, with its run's root path as the source repository (none when the
// run has none or is gone).
struct LeaseForRelease {
    WorkspaceLease lease;
    std::optional<std::string> source_repo;
};
// An unknown lease fails with "Query returned no rows".
boost::asio::awaitable<Result<LeaseForRelease>> read_lease_for_release(AppHandle& app, std::string lease_id);
// `release` on the blocking pool, its answer unchanged.
boost::asio::awaitable<Result<Released>> release_workspace_job(AppHandle& app, std::string root_path,
                                                               std::optional<std::string> source_repo, LeaseMode mode);

}  // namespace tavro::runs
