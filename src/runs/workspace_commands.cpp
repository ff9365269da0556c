/*
 * Runs five page commands as coroutines that answer with JSON or an error and await one step at a
 * time. The two run commands first have `ensure_run_owned` check the profile against the run, then
 * go through the engine. The three agent worktree commands take no profile and call the git
 * helpers inside `run_blocking`. Provisioning an agent worktree also writes a database row, the
 * same record that worktree_housekeeping.cpp reads and later drops.
 */
#include "runs/workspace_commands.hpp"

#include <chrono>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/fault_point.hpp"
#include "core/run_blocking.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "runs/agent_worktree.hpp"
#include "runs/run_reads.hpp"
#include "runs/worktree_housekeeping.hpp"

namespace tavro::runs {

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_provision_workspace_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string task_id,
    LeaseMode mode, std::optional<std::string> source_path, std::optional<std::string> setup_script) {
    // `run_id` is passed without a move because `provision_workspace` takes it over afterwards;
    // `profile_id` has no later use.
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    if (auto owned = co_await std::move(checking); !owned) co_return fail(std::move(owned).error());
    auto provisioning = engine->provision_workspace(app, std::move(run_id), std::move(task_id), mode,
                                                    std::move(source_path), std::move(setup_script));
    auto lease = co_await std::move(provisioning);
    if (!lease) co_return fail(std::move(lease).error());
    co_return to_ordered_json(*lease);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_release_workspace_command(AppHandle& app,
                                                                                     State<RunEngineState> engine,
                                                                                     std::string profile_id,
                                                                                     std::string lease_id) {
    // The lease is read first because the caller gives only a lease id: the run to check ownership
    // against, the mode and the source repository come from that record.
    auto reading = read_lease_for_release(app, lease_id);
    auto found = co_await std::move(reading);
    if (!found) co_return fail(std::move(found).error());
    // Another profile's lease is no lease of this one: nothing is removed.
    auto checking = ensure_run_owned(app, std::move(profile_id), found->lease.run_id);
    if (auto owned = co_await std::move(checking); !owned) co_return fail(std::move(owned).error());
    auto const mode = found->lease.mode;
    // A worktree lease without a root path stops here and stays unreleased. For any other mode a
    // missing path is passed on as an empty string.
    if (!found->lease.root_path && mode == LeaseMode::Worktree)
        co_return fail(ErrorKind::InvalidInput, "worktree lease has no provisioned root path");
    auto releasing =
        release_workspace_job(app, found->lease.root_path.value_or(""), std::move(found->source_repo), mode);
    auto released = co_await std::move(releasing);
    if (!released) co_return fail(std::move(released).error());
    // Reached only when the release job succeeded, so a failed job leaves the lease unmarked. The
    // branch the job kept is handed to the engine in the same call.
    auto marking = engine->release_lease(app, std::move(lease_id), std::move(released->kept_branch));
    auto lease = co_await std::move(marking);
    if (!lease) co_return fail(std::move(lease).error());
    co_return to_ordered_json(*lease);
}

// The repository is recorded before the worktree is added: a stop between the add and the
// conversation row that names the worktree leaves a repository the sweep still sees.
boost::asio::awaitable<Result<nlohmann::ordered_json>> provision_agent_worktree_command(
    AppHandle& app, std::string source_path, std::string conversation_id, std::optional<std::string> name) {
    // Checked before any git or database work, so a blank id leaves no record behind.
    if (unicode::is_blank(conversation_id)) {
        co_return fail(ErrorKind::InvalidInput,
                       ProvisionError::invalid_request("conversation_id must not be empty").display());
    }
    // Capturing by reference holds because the coroutine frame keeps `source_path` alive while it
    // awaits the result. Three outcomes leave the lambda: the repository path as text, an empty
    // optional for a folder outside git, or InvalidInput for any other error.
    auto resolving = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<std::optional<std::string>> {
        auto repository = agent_worktree_repository(source_path);
        if (repository) return std::optional<std::string>(unicode::to_valid_utf8(repository->native()));
        if (repository.error().kind == ProvisionError::Kind::NotGitRepository) return std::optional<std::string>();
        return fail(ErrorKind::InvalidInput, repository.error().display());
    });
    auto repository = co_await std::move(resolving);
    if (!repository) co_return fail(std::move(repository).error());
    if (!*repository) co_return nlohmann::ordered_json(nullptr);
    // Unix milliseconds, the unit in which `forget_finished_repositories` compares `recorded_at`.
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto recording = database::run_db(app, database::JobFailureText::TaskFailure, [&](database::Db& db) {
        return record_agent_worktree_repository(db, **repository, now);
    });
    if (auto recorded = co_await std::move(recording); !recorded) co_return fail(std::move(recorded).error());
    CO_TRY(fault_point("agent_worktree.after_repository_record"));
    // The folder is looked at anew here, so it can turn out to be no repository although the first
    // step found one. The answer is then null as well, and the record made above stays until
    // housekeeping forgets it.
    auto provisioning = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<nlohmann::ordered_json> {
        auto made = provision_agent_worktree(source_path, name, conversation_id);
        if (made) return to_ordered_json(*made);
        if (made.error().kind == ProvisionError::Kind::NotGitRepository) return nlohmann::ordered_json(nullptr);
        return fail(ErrorKind::InvalidInput, made.error().display());
    });
    auto answer = co_await std::move(provisioning);
    // An error given here ends the command although the worktree is already on disk.
    if (answer) CO_TRY(fault_point("agent_worktree.after_worktree_add"));
    co_return answer;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> inspect_agent_worktree_command(AppHandle& app,
                                                                                      std::string root_path) {
    // A `TRY` inside the lambda returns from the lambda only, so its error arrives in `answer` and
    // is passed on unchanged.
    auto inspecting = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<nlohmann::ordered_json> {
        auto inspection = TRY(inspect_agent_worktree(std::filesystem::path(root_path)));
        return to_ordered_json(inspection);
    });
    auto answer = co_await std::move(inspecting);
    co_return answer;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> remove_agent_worktree_command(AppHandle& app,
                                                                                     std::string root_path) {
    // Success does not by itself mean that the folder is gone: the sweeps in
    // worktree_housekeeping.cpp read `exists` on this same result to learn whether it stayed.
    auto removing = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<nlohmann::ordered_json> {
        auto inspection = TRY(remove_clean_agent_worktree(std::filesystem::path(root_path)));
        return to_ordered_json(inspection);
    });
    auto answer = co_await std::move(removing);
    co_return answer;
}

}  // namespace tavro::runs
