#pragma once
// The scheduler's handlers for workspaces and checks: they record, and hand the shell work
// (provisioning with its setup script, baseline and verify check runs) to background jobs on the
// blocking pool, whose outcomes come back through the queue as FinishProvision, FinishBaseline and
// FinishVerify. The jobs touch no database. Called only by process_command, on the scheduler's
// thread and connection.
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "runs/run_records.hpp"
#include "runs/run_scheduler.hpp"

namespace tavro::runs {

Result<WorkspaceLease> start_provision_handler(SchedulerContext& context, StartProvision const& command);
// No reply: a failing step is logged.
void finish_provision_handler(SchedulerContext& context, FinishProvision const& command);
Result<WorkspaceLease> release_lease_handler(SchedulerContext& context, ReleaseLease const& command);

Result<std::vector<RunCheck>> declare_checks_handler(SchedulerContext& context, DeclareChecks const& command);
Result<RunCheck> approve_check_handler(SchedulerContext& context, ApproveCheck const& command);
// Answer their reply themselves: at once, or through the job and its finishing command.
void start_baseline_handler(SchedulerContext& context, StartBaseline& command);
void finish_baseline_handler(SchedulerContext& context, FinishBaseline& command);
void start_verify_handler(SchedulerContext& context, StartVerify& command);
void finish_verify_handler(SchedulerContext& context, FinishVerify& command);
Result<std::vector<std::string>> complete_task_handler(SchedulerContext& context, CompleteTask const& command);

// Stores each result and announces it, then recomputes the run.
Result<std::vector<CheckResult>> finish_baseline(AppHandle& app, database::Db& db, std::string const& run_id,
                                                 std::vector<CheckResult> results);
// The same, then a task still verifying moves to review (one cancelled meanwhile stays cancelled).
Result<std::vector<CheckResult>> finish_verify(AppHandle& app, database::Db& db, std::string const& run_id,
                                               std::string const& task_id, std::vector<CheckResult> results);
// Answers the slot's reply, if it still holds one, and empties it.
void send_check_reply(std::optional<CheckReply>& reply, Result<std::vector<CheckResult>> result);
// The row and its coverage_gap_recorded event.
Result<void> record_coverage_gap(AppHandle& app, database::Db& db, CoverageGap const& gap);

}  // namespace tavro::runs
