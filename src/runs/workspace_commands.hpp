#pragma once
// The page's workspace commands: the two run ones through the scheduler, and the three agent
// worktree ones straight to git. Every git and file step runs on the blocking pool, so no
// run-time thread waits for git.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "runs/run_engine.hpp"

namespace tavro::runs {

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_provision_workspace_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string task_id,
    LeaseMode mode, std::optional<std::string> source_path, std::optional<std::string> setup_script);
// The worktree goes first, then the scheduler marks the lease released: a lease is never
// released while its folder is still there.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_release_workspace_command(AppHandle& app,
                                                                                     State<RunEngineState> engine,
                                                                                     std::string profile_id,
                                                                                     std::string lease_id);
// Null for a folder that is no git repository.
boost::asio::awaitable<Result<nlohmann::ordered_json>> provision_agent_worktree_command(
    AppHandle& app, std::string source_path, std::string conversation_id, std::optional<std::string> name);
boost::asio::awaitable<Result<nlohmann::ordered_json>> inspect_agent_worktree_command(AppHandle& app,
                                                                                      std::string root_path);
boost::asio::awaitable<Result<nlohmann::ordered_json>> remove_agent_worktree_command(AppHandle& app,
                                                                                     std::string root_path);

}  // namespace tavro::runs
