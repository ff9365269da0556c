#include "runs/run_commands.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "runs/run_engine.hpp"
#include "runs/run_reads.hpp"
#include "runs/run_store.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {
namespace {

constexpr std::string_view kActiveRunsCannotBeDeleted = "active runs cannot be deleted";

log::Logger& logger() {
    static auto& log = log::get("runs");
    return log;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_list_command(AppHandle& app, std::string profile_id) {
    auto reading = read_db(app, [&](database::Db& db) { return list_runs_for_profile(db, profile_id); });
    auto runs = co_await std::move(reading);
    if (!runs) co_return fail(std::move(runs).error());
    co_return to_ordered_json(*runs);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_list_snapshots_command(AppHandle& app,
                                                                                  std::string profile_id) {
    auto reading = read_db(app, [&](database::Db& db) { return list_run_snapshots_for_profile(db, profile_id); });
    auto snapshots = co_await std::move(reading);
    if (!snapshots) co_return fail(std::move(snapshots).error());
    co_return to_ordered_json(*snapshots);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_get_state_command(AppHandle& app, std::string profile_id,
                                                                             std::string run_id) {
    auto reading = read_db(app, [&](database::Db& db) -> Result<std::optional<RunSnapshot>> {
        if (!TRY(run_owned_by_profile(db, run_id, profile_id))) return std::optional<RunSnapshot>{};
        return load_run_snapshot(db, run_id);
    });
    auto snapshot = co_await std::move(reading);
    if (!snapshot) co_return fail(std::move(snapshot).error());
    if (!*snapshot) co_return fail(ErrorKind::NotFound, std::string(kRunNotFound));
    co_return to_ordered_json(**snapshot);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_list_events_command(AppHandle& app, std::string profile_id,
                                                                               std::string run_id,
                                                                               std::int64_t after_sequence) {
    auto reading = read_db(app, [&](database::Db& db) -> Result<std::vector<RunEvent>> {
        if (!TRY(run_owned_by_profile(db, run_id, profile_id))) return std::vector<RunEvent>{};
        return list_events(db, run_id, after_sequence);
    });
    auto events = co_await std::move(reading);
    if (!events) co_return fail(std::move(events).error());
    co_return to_ordered_json(*events);
}

boost::asio::awaitable<Result<void>> run_delete_command(AppHandle& app, std::string profile_id, std::string run_id) {
    // 1. Ownership, the same answer for a missing run and another profile's.
    auto checking = ensure_run_owned(app, profile_id, run_id);
    auto owned = co_await std::move(checking);
    CO_TRY(std::move(owned));

    // 2. The snapshot, read before the rows go, for the leases to release afterwards.
    auto loading = read_db(app, [&](database::Db& db) { return load_run_snapshot(db, run_id); });
    auto loaded = co_await std::move(loading);
    auto snapshot = CO_TRY(std::move(loaded));
    if (!snapshot) co_return fail(ErrorKind::NotFound, std::string(kRunNotFound));

    // While the engine holds a job of the run (a cancelled run's worktree still being added, a
    // check still running), the delete would orphan what the job makes: refused, and no job starts
    // for the run until the delete is done.
    std::shared_ptr<RunJobs> jobs;
    if (auto engine = app.states().shared<RunEngineState>())
        jobs = std::shared_ptr<RunJobs>(*engine, &(*engine)->jobs());
    if (jobs && !jobs->begin_delete(run_id))
        co_return fail(ErrorKind::InvalidInput, std::string(kActiveRunsCannotBeDeleted));
    struct DeleteHold {
        std::shared_ptr<RunJobs> jobs;
        std::string run_id;
        ~DeleteHold() {
            if (jobs) jobs->end_delete(run_id);
        }
    } const hold{jobs, run_id};

    // 3. The delete checks owner and status again inside its transaction: that moment decides.
    auto deleting =
        read_db(app, [&](database::Db& db) { return delete_settled_run_for_profile(db, run_id, profile_id); });
    auto deleted = co_await std::move(deleting);
    if (!CO_TRY(std::move(deleted))) co_return fail(ErrorKind::InvalidInput, std::string(kActiveRunsCannotBeDeleted));

    // The rows are gone and the folders not yet: a stop here leaves worktrees no lease names.
    CO_TRY(fault_point("run_commands.delete.before_release"));
    // 4. and 5. A workspace that stays behind is worth a warning, not a failed delete.
    auto const workspaces_root = app.paths().data_dir() / "run-workspaces";
    auto releasing = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<RunWorkspacesReleased> {
        return release_run_workspaces(snapshot->leases, snapshot->run.root_path, workspaces_root);
    });
    auto released = co_await std::move(releasing);
    auto const outcome = CO_TRY(std::move(released));
    for (auto const& failure : outcome.failures) {
        logger().warn("[run-engine] workspace lease {} was not released while deleting its run: {}", failure.lease_id,
                      failure.error);
    }
    // The run's events went with it: the log is where a kept branch is named.
    for (auto const& branch : outcome.kept_branches)
        logger().warn("[run-engine] {}", kept_branch_note(branch));
    co_return Result<void>{};
}

}  // namespace tavro::runs
