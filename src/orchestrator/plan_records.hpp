#pragma once
// The record of a plan of several sub-tasks in "chat.db": one orchestration_plans row and one
// plan_subtasks row per sub-task, written before the plan runs and brought to their final status
// when it ends. A log only: nothing reads the rows back, and every database error is swallowed
// without a log line, so a missing database never changes how a plan runs.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::orchestrator {

struct PlanSubtaskRow {
    std::string id;
    std::string prompt;
    std::string task_type;
    std::string worker_type;  // worker_type_text of the first routing
    std::string model_id;
    std::string depends_on;  // compact JSON array; "[]" is stored as NULL
};

struct PlanRecord {
    std::string plan_id;
    std::string conversation_id;
    std::string prompt;  // the whole request
    std::int64_t created_at = 0;
    std::vector<PlanSubtaskRow> rows;  // plan order
};

// Compact JSON text of the ids, in their order.
std::string depends_on_json(std::vector<std::string> const& ids);

// Blocking. The plan row 'active', then each sub-task row 'pending', each statement on its own
// (no transaction): a failed insert leaves out that row only.
void write_plan_rows(database::Db& db, PlanRecord const& plan);

// Blocking. Sets each listed sub-task that is still pending of this plan to its status, then every
// other pending row of the plan to 'cancelled', all with `completed_at`. Stops at the first failed
// statement and answers its error.
Result<void> finalize_subtask_rows(database::Db& db, std::string const& plan_id,
                                   std::map<std::string, std::string> const& statuses, std::int64_t completed_at);

// Blocking. The plan's status and completion time, then finalize_subtask_rows; errors ignored.
void write_plan_final_status(database::Db& db, std::string const& plan_id, std::string const& status,
                             std::map<std::string, std::string> const& statuses, std::int64_t completed_at);

// The two jobs on the blocking pool, each on a connection of its own (none: nothing written).
boost::asio::awaitable<void> record_plan(AppHandle& app, PlanRecord plan);
boost::asio::awaitable<void> finalize_plan(AppHandle& app, std::string plan_id, std::string status,
                                           std::map<std::string, std::string> statuses);

}  // namespace tavro::orchestrator
