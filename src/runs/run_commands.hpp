#pragma once
// The page's read and delete commands of runs. None goes through the run scheduler: each database
// step is a read_db job of its own. Answers are the records' snake_case JSON forms; failures the
// database's text, "run not found" or "active runs cannot be deleted".
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace tavro::runs {

// Every run of the profile, oldest first.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_list_command(AppHandle& app, std::string profile_id);
// The same runs as full snapshots, read on one connection.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_list_snapshots_command(AppHandle& app,
                                                                                  std::string profile_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_get_state_command(AppHandle& app, std::string profile_id,
                                                                             std::string run_id);
// An empty list for a run the profile does not own.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_list_events_command(AppHandle& app, std::string profile_id,
                                                                               std::string run_id,
                                                                               std::int64_t after_sequence);
// Ownership, snapshot, the settled-run delete, then the release of the snapshot's workspaces; a
// workspace that cannot be released is logged and does not fail the command.
boost::asio::awaitable<Result<void>> run_delete_command(AppHandle& app, std::string profile_id, std::string run_id);

}  // namespace tavro::runs
