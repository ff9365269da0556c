#include "runs/workspace_commands.hpp"

#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/run_blocking.hpp"
#include "runs/agent_worktree.hpp"
#include "runs/run_reads.hpp"

namespace tavro::runs {

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_provision_workspace_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string task_id,
    LeaseMode mode, std::optional<std::string> source_path, std::optional<std::string> setup_script) {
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
    auto reading = read_lease_for_release(app, lease_id);
    auto found = co_await std::move(reading);
    if (!found) co_return fail(std::move(found).error());
    // Another profile's lease is no lease of this one: nothing is removed.
    auto checking = ensure_run_owned(app, std::move(profile_id), found->lease.run_id);
    if (auto owned = co_await std::move(checking); !owned) co_return fail(std::move(owned).error());
    auto const mode = found->lease.mode;
    if (!found->lease.root_path && mode == LeaseMode::Worktree)
        co_return fail(ErrorKind::InvalidInput, "worktree lease has no provisioned root path");
    auto releasing =
        release_workspace_job(app, found->lease.root_path.value_or(""), std::move(found->source_repo), mode);
    auto released = co_await std::move(releasing);
    if (!released) co_return fail(std::move(released).error());
    auto marking = engine->release_lease(app, std::move(lease_id), std::move(released->kept_branch));
    auto lease = co_await std::move(marking);
    if (!lease) co_return fail(std::move(lease).error());
    co_return to_ordered_json(*lease);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> provision_agent_worktree_command(
    AppHandle& app, std::string source_path, std::string conversation_id, std::optional<std::string> name) {
    auto provisioning = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<nlohmann::ordered_json> {
        auto made = provision_agent_worktree(source_path, name, conversation_id);
        if (made) return to_ordered_json(*made);
        if (made.error().kind == ProvisionError::Kind::NotGitRepository) return nlohmann::ordered_json(nullptr);
        return fail(ErrorKind::InvalidInput, made.error().display());
    });
    auto answer = co_await std::move(provisioning);
    co_return answer;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> inspect_agent_worktree_command(AppHandle& app,
                                                                                      std::string root_path) {
    auto inspecting = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<nlohmann::ordered_json> {
        auto inspection = TRY(inspect_agent_worktree(std::filesystem::path(root_path)));
        return to_ordered_json(inspection);
    });
    auto answer = co_await std::move(inspecting);
    co_return answer;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> remove_agent_worktree_command(AppHandle& app,
                                                                                     std::string root_path) {
    auto removing = run_blocking(app.runtime().blocking_executor(), [&]() -> Result<nlohmann::ordered_json> {
        auto inspection = TRY(remove_clean_agent_worktree(std::filesystem::path(root_path)));
        return to_ordered_json(inspection);
    });
    auto answer = co_await std::move(removing);
    co_return answer;
}

}  // namespace tavro::runs
