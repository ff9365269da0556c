/*
 * Turns the stored states of a run's tasks into the run's own status and keeps the two in step.
 * The rows in the database are the shared state: recompute_ready_and_status cancels tasks stranded
 * by a dependency, promotes those whose dependencies are done, then has the run's status derived
 * and written. That order matters, since each stage reads back what the one before it wrote. The
 * helpers that return events have only changed rows; the passes that take an AppHandle append and
 * emit those events.
 */
#include "runs/run_settlement.hpp"

#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fault_point.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "runs/run_events.hpp"
#include "runs/run_store.hpp"

namespace tavro::runs {
namespace {

std::int64_t settlement_now() { return database::database_now_ms(system_clock()); }

Result<TaskState> settlement_task_state(std::string const& text) {
    auto state = from_text<TaskState>(text);
    if (!state) return fail(ErrorKind::Corrupt, fmt::format("invalid task state in database: {}", text));
    return *state;
}

}  // namespace

bool is_terminal(TaskState state) {
    return state == TaskState::Done || state == TaskState::Failed || state == TaskState::Cancelled;
}

// Interrupted counts as open, so an interrupted run still takes work and can still settle. The
// other statuses are final, and settle_run_status gives them a completed_at.
bool is_open(RunStatus status) { return status == RunStatus::Running || status == RunStatus::Interrupted; }

RunStatus derive_run_status(std::vector<TaskState> const& states, bool cancel_requested, RunStatus open_status) {
    if (cancel_requested) return RunStatus::Cancelled;
    // Nothing to settle yet: the run stays as it is (an interrupted one interrupted, once).
    if (states.empty()) return open_status;
    // Only Done tasks are counted, because Failed and Cancelled weigh the same here. Done, Done,
    // Cancelled gives 2 of 3, so Partial; Failed, Cancelled gives 0 of 2, so Failed. One task that
    // is not terminal ends the loop early, whatever the rest are.
    std::size_t done = 0;
    for (auto const state : states) {
        if (!is_terminal(state)) return open_status;
        if (state == TaskState::Done) ++done;
    }
    if (done == states.size()) return RunStatus::Completed;
    return done > 0 ? RunStatus::Partial : RunStatus::Failed;
}

Result<RunStatus> load_run_status(database::Db& db, std::string_view run_id) {
    auto const text = TRY(db.query_one<std::string>("SELECT status FROM runs WHERE id = ?1", run_id));
    auto status = from_text<RunStatus>(text);
    if (!status) return fail(ErrorKind::Corrupt, fmt::format("invalid run status in database: {}", text));
    return *status;
}

Result<void> ensure_run_takes_work(database::Db& db, std::string_view run_id) {
    auto const text = TRY(db.query_optional<std::string>("SELECT status FROM runs WHERE id = ?1", run_id));
    if (!text) return {};
    auto const status = from_text<RunStatus>(*text);
    if (!status) return fail(ErrorKind::Corrupt, fmt::format("invalid run status in database: {}", *text));
    if (!is_open(*status)) return fail(ErrorKind::InvalidInput, std::string(kRunStopped));
    return {};
}

// Goes through the full snapshot and keeps just the run, so a task, finding or other child row
// that cannot be read fails this call too.
Result<Run> load_run(database::Db& db, std::string_view run_id) {
    auto snapshot = TRY(load_run_snapshot(db, run_id));
    if (!snapshot) return fail(ErrorKind::NotFound, "run not found");
    return std::move(snapshot->run);
}

Result<std::optional<NewRunEvent>> settle_run_status(database::Db& db, std::string_view run_id) {
    // Read before the update below, since the old status is what tells a run that settles now from
    // one that had settled earlier.
    auto const previous = TRY(load_run_status(db, run_id));
    auto const [cancel_requested, interrupted] = TRY(db.query_one<std::tuple<std::int64_t, bool>>(
        "SELECT cancel_requested, interrupted_at IS NOT NULL FROM runs WHERE id = ?1", run_id));
    auto const texts =
        TRY(db.query_all<std::string>("SELECT state FROM run_tasks WHERE run_id = ?1 ORDER BY created_at, id", run_id));
    std::vector<TaskState> states;
    states.reserve(texts.size());
    for (auto const& text : texts)
        states.push_back(TRY(settlement_task_state(text)));
    // The open status comes from interrupted_at, not from the stored status text: while that
    // column is set, a run with unfinished tasks stays Interrupted instead of turning back to
    // Running.
    auto const next =
        derive_run_status(states, cancel_requested != 0, interrupted ? RunStatus::Interrupted : RunStatus::Running);
    auto const now = settlement_now();
    auto const completed_at = is_open(next) ? std::optional<std::int64_t>() : std::optional<std::int64_t>(now);
    auto const changed = TRY(db.execute(
        "UPDATE runs\n             SET status = ?1, updated_at = ?2, completed_at = ?3\n             WHERE id = ?4",
        text_of(next), now, completed_at, run_id));
    if (changed == 0) return fail(ErrorKind::NotFound, "run not found");
    // Written, not yet announced: a stop here leaves a settled run without its run_finalized entry.
    TRY(fault_point("run_settlement.after_write"));
    // The event marks the step from open to final. Running to Partial yields one; Partial to
    // Partial or Running to Running yields none, though the row was written again.
    if (!is_open(previous) || is_open(next)) return std::optional<NewRunEvent>();
    return std::optional<NewRunEvent>(event_for_task_or_run(std::string(run_id), std::nullopt,
                                                            RunEventType::RunFinalized, {{"status", text_of(next)}}));
}

Result<std::vector<NewRunEvent>> cancel_unsatisfiable_tasks(database::Db& db, std::string_view run_id) {
    std::vector<NewRunEvent> events;
    // Each pass works on a list read before its own updates. With A failed, B depending on A and C
    // on B, the first pass cancels B, the second finds C blocked by B, the third finds nothing and
    // returns. The loop ends because a cancelled task is no longer pending and cannot be listed
    // again.
    while (true) {
        auto const stranded = TRY(unsatisfiable_task_ids(db, run_id));
        if (stranded.empty()) return events;
        for (auto const& [task_id, blocker] : stranded) {
            auto reason = fmt::format("dependency did not complete: {}", blocker);
            TRY(transition_task(db, task_id, TaskState::Cancelled, reason));
            events.push_back(event_for_task_or_run(std::string(run_id), task_id, RunEventType::TaskStateChanged,
                                                   {{"blocked_reason", reason}, {"state", "cancelled"}}));
        }
    }
}

Result<void> recompute_ready_and_status(AppHandle& app, database::Db& db, std::string_view run_id) {
    for (auto const& event : TRY(cancel_unsatisfiable_tasks(db, run_id)))
        TRY(append_and_emit(app, db, event));
    // Announced in a second loop, so the first ready event goes out when every task of this batch
    // is already stored as ready.
    std::vector<NewRunEvent> promoted;
    for (auto const& task_id : TRY(ready_task_ids(db, run_id))) {
        TRY(transition_task(db, task_id, TaskState::Ready, std::nullopt));
        promoted.push_back(task_state_event(std::string(run_id), task_id, TaskState::Ready));
    }
    for (auto const& event : promoted)
        TRY(append_and_emit(app, db, event));
    if (auto finalized = TRY(settle_run_status(db, run_id))) TRY(append_and_emit(app, db, *finalized));
    return {};
}

Result<BudgetStanding> run_budget_standing(database::Db& db, std::string_view run_id) {
    auto const [budget, exhausted] = TRY(db.query_one<std::tuple<std::optional<std::int64_t>, bool>>(
        "SELECT budget_micros, budget_exhausted != 0 FROM runs WHERE id = ?1", run_id));
    // Spend without a usd_micros value is skipped by SUM, and COALESCE turns a run with no priced
    // spend into 0. With a budget of 500, rows of 300, NULL and 200 total 500, which already
    // counts as reached.
    auto const total =
        TRY(db.query_one<std::int64_t>("SELECT COALESCE(SUM(usd_micros), 0) FROM run_spend WHERE run_id = ?1", run_id));
    return BudgetStanding{.budget_micros = budget, .total_micros = total, .exhausted = exhausted};
}

Result<bool> task_budget_remaining(database::Db& db, std::string_view run_id, std::string_view task_id) {
    return db.query_one<bool>(
        "SELECT (SELECT COUNT(*) FROM run_attempts WHERE task_id = ?2) < r.max_attempts\n         FROM runs r\n"
        "         WHERE r.id = ?1",
        run_id, task_id);
}

Result<bool> attempt_budget_remaining(database::Db& db, std::string_view run_id) {
    return db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM run_agent_assignments WHERE run_id = ?1)", run_id);
}

Result<std::vector<NewRunEvent>> reconcile_interrupted(database::Db& db) {
    auto const ids =
        TRY(db.query_all<std::string>("SELECT id FROM runs WHERE status = 'running' ORDER BY created_at, id"));
    std::vector<NewRunEvent> events;
    for (auto const& id : ids) {
        // One reading serves the row and its event, so both carry the same interrupted_at.
        auto const now = settlement_now();
        TRY(
            db.execute("UPDATE runs\n             SET status = 'interrupted', interrupted_at = ?1, updated_at = ?1,\n"
                       "                 completed_at = NULL\n             WHERE id = ?2 AND status = 'running'",
                       now, id));
        events.push_back(
            event_for_task_or_run(id, std::nullopt, RunEventType::RunInterrupted, {{"interrupted_at", now}}));
    }
    return events;
}

Result<void> settle_stranded_runs(AppHandle& app, database::Db& db) {
    // Interrupted runs are included because reconcile_interrupted has by then moved the running
    // ones there. Unlike recompute_ready_and_status, this pass promotes no pending task to ready.
    auto const ids = TRY(db.query_all<std::string>(
        "SELECT id FROM runs WHERE status IN ('running', 'interrupted') ORDER BY created_at, id"));
    for (auto const& id : ids) {
        for (auto const& event : TRY(cancel_unsatisfiable_tasks(db, id)))
            TRY(append_and_emit(app, db, event));
        if (auto finalized = TRY(settle_run_status(db, id))) TRY(append_and_emit(app, db, *finalized));
    }
    return {};
}

}  // namespace tavro::runs
