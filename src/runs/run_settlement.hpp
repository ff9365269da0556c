#pragma once
// What the scheduler derives rather than is told: a run's status from its tasks, the tasks a
// failed or cancelled dependency strands, the tasks that became ready, the budget readings, and
// the start-up pass over runs the last process left running. All of it runs on the scheduler's
// connection, one step after another without a transaction: what a failing step leaves written
// stays.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "runs/run_records.hpp"

namespace tavro::runs {

bool is_terminal(TaskState state);
bool is_open(RunStatus status);

// First rule that applies: cancel requested; no tasks (running); an open task (`open_status`);
// all done (completed); some done (partial); none done (failed).
RunStatus derive_run_status(std::vector<TaskState> const& states, bool cancel_requested, RunStatus open_status);

// The one refusal of new work (tasks, agents, attempts, findings, coverage gaps, checks) for a run
// that was cancelled or has settled.
inline constexpr std::string_view kRunStopped = "the run has stopped and takes nothing new";
// kRunStopped for a run that is neither running nor interrupted; a missing run passes, for the
// caller's own answer.
Result<void> ensure_run_takes_work(database::Db& db, std::string_view run_id);

// A stored text outside the enumeration: "invalid run status in database: {}".
Result<RunStatus> load_run_status(database::Db& db, std::string_view run_id);
// "run not found" when there is no such run.
Result<Run> load_run(database::Db& db, std::string_view run_id);
// Writes the derived status on every call (completed_at now for a terminal one, cleared for an
// open one); a run_finalized event, not yet appended, only when an open run has just settled.
Result<std::optional<NewRunEvent>> settle_run_status(database::Db& db, std::string_view run_id);
// Pending tasks with a failed or cancelled dependency go to cancelled, pass after pass, so a
// chain falls one link per pass; their events, not yet appended, in that order.
Result<std::vector<NewRunEvent>> cancel_unsatisfiable_tasks(database::Db& db, std::string_view run_id);
// The pass after a change: the cascade, the newly ready tasks (oldest first), the settlement,
// each move announced.
Result<void> recompute_ready_and_status(AppHandle& app, database::Db& db, std::string_view run_id);

struct BudgetStanding {
    std::optional<std::int64_t> budget_micros;
    std::int64_t total_micros = 0;
    bool exhausted = false;
    bool reached() const { return budget_micros && total_micros >= *budget_micros; }
};
Result<BudgetStanding> run_budget_standing(database::Db& db, std::string_view run_id);
// Whether the task has fewer attempts (finished or not) than the run allows.
Result<bool> task_budget_remaining(database::Db& db, std::string_view run_id, std::string_view task_id);
// Whether the run has any agent assignment that could take another attempt.
Result<bool> attempt_budget_remaining(database::Db& db, std::string_view run_id);

// Marks every run left running as interrupted (oldest first) and returns one run_interrupted
// event per run, not yet appended. The first error drops the events built so far.
Result<std::vector<NewRunEvent>> reconcile_interrupted(database::Db& db);
// The cascade and the settlement of every open run, appending as it goes; the first error ends it.
Result<void> settle_stranded_runs(AppHandle& app, database::Db& db);

}  // namespace tavro::runs
