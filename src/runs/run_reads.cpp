/*
 * Answers ownership questions and prepares lease releases without using the scheduler's
 * connection. The ownership checks and the lease read go through read_db, and the check variant
 * first resolves its run id, then defers to the run variant. The release itself is separate
 * blocking work that opens no database here, taking its root path, source repository and mode as
 * arguments.
 */
#include "runs/run_reads.hpp"

#include "core/app_paths.hpp"
#include "core/run_blocking.hpp"
#include "database/sqlite.hpp"
#include "runs/run_store.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

boost::asio::awaitable<Result<void>> ensure_run_owned(AppHandle& app, std::string profile_id, std::string run_id) {
    // The lambda captures by reference, so the strings are taken by value: they live in the
    // coroutine frame while the job runs.
    auto checking = read_db(app, [&](database::Db& db) { return run_owned_by_profile(db, run_id, profile_id); });
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    if (!*owned) co_return fail(ErrorKind::NotFound, std::string(kRunNotFound));
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> ensure_check_owned(AppHandle& app, std::string profile_id, std::string check_id) {
    auto reading = read_db(app, [&](database::Db& db) {
        return db.query_optional<std::string>("SELECT run_id FROM run_checks WHERE id = ?1", check_id);
    });
    auto run_id = co_await std::move(reading);
    // Two layers: the outer result holds a database error, the inner optional is empty when no row
    // matched.
    if (!run_id) co_return fail(std::move(run_id).error());
    if (!*run_id) co_return Result<void>{};
    auto checking = ensure_run_owned(app, std::move(profile_id), std::move(**run_id));
    auto owned = co_await std::move(checking);
    co_return owned;
}

boost::asio::awaitable<Result<LeaseForRelease>> read_lease_for_release(AppHandle& app, std::string lease_id) {
    auto reading = read_db(app, [&](database::Db& db) -> Result<LeaseForRelease> {
        auto lease = TRY(get_lease(db, lease_id));
        if (!lease) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
        // Must run before the lease is moved into the result below, since it still reads the
        // lease's run_id.
        auto snapshot = TRY(load_run_snapshot(db, lease->run_id));
        LeaseForRelease found{.lease = std::move(*lease), .source_repo = std::nullopt};
        if (snapshot) found.source_repo = snapshot->run.root_path;
        return found;
    });
    auto found = co_await std::move(reading);
    co_return found;
}

boost::asio::awaitable<Result<Released>> release_workspace_job(AppHandle& app, std::string root_path,
                                                               std::optional<std::string> source_repo, LeaseMode mode) {
    auto const workspaces_root = app.paths().data_dir() / "run-workspaces";
    // Only the filesystem root is worked out beforehand; the lambda borrows it and the parameters
    // from this frame until the await completes.
    auto releasing = run_blocking(app.runtime().blocking_executor(),
                                  [&] { return release(root_path, source_repo, mode, workspaces_root); });
    auto released = co_await std::move(releasing);
    co_return released;
}

}  // namespace tavro::runs
