/*
 * Applies commands that change a run to the database and repairs what a restart left half done.
 * process_command picks a handler by the command's type; most go through scheduler_answer, which
 * runs the handler in one run transaction and sends its result on the command's reply. Handlers
 * follow much the same path: check the input and the run's state, write rows, append events, and,
 * where tasks or the run may move, recompute readiness and status last. RunJobs keeps job counts
 * and pending deletes under one mutex, so that a run is not deleted while a job holds it.
 * reconcile_at_start belongs before any new job, since it treats unfinished leases as dead.
 */
#include "runs/run_scheduler.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "runs/run_events.hpp"
#include "runs/run_job_handlers.hpp"
#include "runs/run_settlement.hpp"
#include "runs/run_store.hpp"
#include "runs/workspace.hpp"
#include "runs/worktree_housekeeping.hpp"

namespace tavro::runs {
namespace {

using database::Db;
using nlohmann::json;

// The logger is looked up on the first call and the reference kept for later ones; the language
// lets just one thread do that initialisation.
log::Logger& run_scheduler_log() {
    static auto& log = log::get("run::scheduler");
    return log;
}

// Two calls may give different times, so a handler that needs one instant in several places calls
// this once and keeps the value.
std::int64_t scheduler_now() { return database::database_now_ms(system_clock()); }

// Text of spaces alone counts as blank, but the trimmed copy is thrown away: an accepted "  fix it
// " is stored with its spaces.
bool scheduler_blank(std::string_view text) { return unicode::trim(text).empty(); }

// Returning std::unexpected instead of a Result lets handlers with different success types use the
// same helper, since it converts to each of them.
std::unexpected<Error> scheduler_refuse(std::string_view message) {
    return fail(ErrorKind::InvalidInput, std::string(message));
}

// The message is a pattern with one {} for the stored text. fmt::runtime turns off the
// compile-time check of the pattern, so a malformed one would show up only as an exception when a
// bad state is met.
Result<TaskState> scheduler_task_state(std::string const& text, std::string_view message) {
    auto state = from_text<TaskState>(text);
    if (!state) return fail(ErrorKind::Corrupt, fmt::format(fmt::runtime(message), text));
    return *state;
}

Result<void> scheduler_append_all(AppHandle& app, Db& db, std::vector<NewRunEvent> const& events) {
    // Order is kept, and the first failure ends the loop with earlier events already appended; the
    // caller's transaction is what takes those back.
    for (auto const& event : events)
        TRY(append_and_emit(app, db, event));
    return {};
}

// ---- Creating runs, tasks and assignments ----

Result<Run> create_run_handler(SchedulerContext& context, CreateRun const& command) {
    // Everything that can be refused on the input alone is checked before the first write.
    if (scheduler_blank(command.objective)) return scheduler_refuse("objective must not be empty");
    if (scheduler_blank(command.profile_id)) return scheduler_refuse("profile_id must not be empty");
    if (command.max_attempts < 1 || command.max_attempts > 3)
        return scheduler_refuse("max_attempts must be between 1 and 3");
    // An absent budget passes unchecked. A budget of 0 is refused, and 1 is the smallest accepted.
    if (command.budget_micros && *command.budget_micros < 1) {
        return scheduler_refuse("budget_micros must be positive when provided");
    }
    // One reading serves created_at, updated_at and the RunCreated event, so the row and its event
    // carry the same time.
    auto const now = scheduler_now();
    Run run;
    run.id = new_uuid_v4_string();
    run.objective = command.objective;
    run.root_path = command.root_path;
    run.max_attempts = command.max_attempts;
    run.budget_micros = command.budget_micros;
    run.created_at = now;
    run.updated_at = now;
    TRY(create_run(context.db, run, command.profile_id));
    // A failure returned here leaves the handler with the run written but no event for it, a gap
    // that the surrounding transaction has to undo.
    TRY(fault_point("run_scheduler.create_run.after_write"));
    auto created =
        event_for_task_or_run(run.id, std::nullopt, RunEventType::RunCreated, {{"objective", run.objective}});
    created.created_at = run.created_at;
    TRY(append_and_emit(context.app, context.db, created));
    TRY(recompute_ready_and_status(context.app, context.db, run.id));
    // This is the value built above, not a fresh read, so nothing the recompute wrote to the row
    // shows in it. add_task_handler, by contrast, reads its task again.
    return run;
}

Result<Task> add_task_handler(SchedulerContext& context, AddTask const& command) {
    // The run is checked before the title, so a run that takes no more work is reported first even
    // when the title is blank too.
    TRY(ensure_run_takes_work(context.db, command.run_id));
    if (scheduler_blank(command.title)) return scheduler_refuse("task title must not be empty");
    auto const now = scheduler_now();
    Task task;
    task.id = new_uuid_v4_string();
    task.run_id = command.run_id;
    task.title = command.title;
    task.brief = command.brief;
    task.created_at = now;
    task.updated_at = now;
    // The task and its dependencies are handed over together, before any event, so a refused
    // dependency leaves nothing announced.
    TRY(add_task(context.db, task, command.depends_on));
    TRY(fault_point("run_scheduler.add_task.after_write"));
    TRY(append_and_emit(context.app, context.db,
                        event_for_task_or_run(task.run_id, task.id, RunEventType::TaskAdded, {{"title", task.title}})));
    // One event goes out for each entry of depends_on, in the order given and after TaskAdded, so
    // whoever reads the events in order meets the task before its dependencies.
    for (auto const& dependency : command.depends_on) {
        auto added = event_for_task_or_run(task.run_id, task.id, RunEventType::DependencyAdded,
                                           {{"depends_on_task_id", dependency}});
        added.created_at = task.created_at;
        TRY(append_and_emit(context.app, context.db, added));
    }
    TRY(recompute_ready_and_status(context.app, context.db, task.run_id));
    // The recompute may have changed the new task's stored state, so the answer is taken from the
    // database and not from the local task. The snapshot is local too, which is why the match can
    // be moved out of it.
    auto snapshot = TRY(load_run_snapshot(context.db, task.run_id));
    if (snapshot) {
        for (auto& stored : snapshot->tasks) {
            if (stored.id == task.id) return std::move(stored);
        }
    }
    // Reached when the run has no snapshot or the snapshot does not list the new id.
    return fail(ErrorKind::NotFound, "task disappeared after insertion");
}

Result<AgentAssignment> add_assignment_handler(SchedulerContext& context, AddAssignment const& command) {
    TRY(ensure_run_takes_work(context.db, command.run_id));
    if (scheduler_blank(command.agent_type)) return scheduler_refuse("agent_type must not be empty");
    // The id and time are made here, not by the database, so the row, the event and the returned
    // value agree without a second read.
    AgentAssignment assignment{.id = new_uuid_v4_string(),
                               .run_id = command.run_id,
                               .agent_type = command.agent_type,
                               .model_id = command.model_id,
                               .secondary_model_id = command.secondary_model_id,
                               .permission_mode = command.permission_mode,
                               .role_label = command.role_label,
                               .created_at = scheduler_now()};
    // Values are bound by position: the arguments after the SQL must stay in the order of the
    // column list, ?1 for id through ?8 for created_at.
    TRY(context.db.execute(
        "INSERT INTO run_agent_assignments\n            (id, run_id, agent_type, model_id, secondary_model_id, "
        "permission_mode, role_label, created_at)\n         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        assignment.id, assignment.run_id, assignment.agent_type, assignment.model_id, assignment.secondary_model_id,
        assignment.permission_mode, assignment.role_label, assignment.created_at));
    TRY(fault_point("run_scheduler.add_assignment.after_write"));
    auto added = event_for_task_or_run(assignment.run_id, std::nullopt, RunEventType::AssignmentAdded,
                                       {{"agent_type", assignment.agent_type},
                                        {"model_id", member_of(assignment.model_id)},
                                        {"permission_mode", member_of(assignment.permission_mode)},
                                        {"role_label", member_of(assignment.role_label)},
                                        {"secondary_model_id", member_of(assignment.secondary_model_id)}});
    // event_for_task_or_run takes just a run and a task, so the assignment's id and the row's own
    // time are filled in afterwards.
    added.agent_id = assignment.id;
    added.created_at = assignment.created_at;
    TRY(append_and_emit(context.app, context.db, added));
    TRY(recompute_ready_and_status(context.app, context.db, assignment.run_id));
    return assignment;
}

// ---- Attempts and spend ----

Result<std::string> start_attempt_handler(SchedulerContext& context, StartAttempt const& command) {
    // Each check below ends the command before anything is written: the run exists and takes work,
    // the task is ready, the budget has room, and an attempt is left.
    auto& db = context.db;
    // Read early because its absence shows that the run does not exist; the value itself is used
    // only in the AttemptStarted event.
    auto const profile_id = TRY(run_profile_id(db, command.run_id));
    if (!profile_id) return fail(ErrorKind::NotFound, "run not found");
    TRY(ensure_run_takes_work(db, command.run_id));
    // The query matches on both ids, so a task of another run yields no row even though its id
    // exists.
    auto const [state, max_attempts] = TRY(db.query_one<std::tuple<std::string, std::int64_t>>(
        "SELECT t.state, r.max_attempts\n             FROM run_tasks t\n             JOIN runs r ON r.id = t.run_id\n"
        "             WHERE t.id = ?1 AND t.run_id = ?2",
        command.task_id, command.run_id));
    // The comparison is on the stored text, so a text that names no known state is refused as well
    // and appears in the message.
    if (state != text_of(TaskState::Ready)) {
        return scheduler_refuse(
            fmt::format("task must be ready before starting an attempt; current state is {}", state));
    }
    auto const standing = TRY(run_budget_standing(db, command.run_id));
    // Either sign is enough: a run already marked exhausted takes no new attempt, nor does one
    // whose total has reached the budget.
    if (standing.exhausted || standing.reached()) return scheduler_refuse("run budget exhausted");
    // Numbers continue from the highest one used. With max_attempts 2 and a highest number of 1,
    // the new attempt is 2 and goes ahead; with a highest number of 2 it would be 3, and 2 < 3
    // refuses it.
    auto const number = TRY(max_attempt_number(db, command.task_id)) + 1;
    if (max_attempts < number)
        return scheduler_refuse(fmt::format("task attempt budget exhausted ({} attempts)", max_attempts));
    // An active lease for this very task decides the route: with one, the task passes through
    // Provisioning on its way to Running; without one, it goes from Ready straight to Running.
    auto const leased = TRY(db.query_one<bool>(
        "SELECT EXISTS(\n                 SELECT 1 FROM run_workspace_leases\n                 WHERE run_id = ?1 AND "
        "task_id = ?2 AND state = 'active'\n             )",
        command.run_id, command.task_id));

    // The moves and the attempt are one savepoint: a refused attempt (an assignment id that names
    // none) must not leave the task running without an attempt, where nothing would settle it.
    Attempt attempt;
    attempt.id = new_uuid_v4_string();
    attempt.task_id = command.task_id;
    attempt.agent_assignment_id = command.agent_assignment_id;
    attempt.agent_session_id = command.agent_session_id;
    attempt.attempt_number = number;
    attempt.started_at = scheduler_now();
    {
        auto savepoint = TRY(database::Savepoint::begin(db, "run_start_attempt"));
        if (leased) TRY(transition_task(db, command.task_id, TaskState::Provisioning, std::nullopt));
        TRY(transition_task(db, command.task_id, TaskState::Running, std::nullopt));
        TRY(insert_attempt(db, attempt));
        // An early return from a TRY above skips this commit, so the state moves and the attempt
        // row stand or fall together.
        TRY(savepoint.commit());
    }
    TRY(fault_point("run_scheduler.start_attempt.after_write"));
    // Events follow the committed savepoint, so a refused attempt announces nothing. They repeat
    // the moves in the order they were made, Provisioning before Running.
    if (leased) {
        TRY(append_and_emit(context.app, db,
                            task_state_event(command.run_id, command.task_id, TaskState::Provisioning)));
    }
    TRY(append_and_emit(context.app, db, task_state_event(command.run_id, command.task_id, TaskState::Running)));
    TRY(append_and_emit(context.app, db,
                        attempt_event(command.run_id, command.task_id, attempt.id, RunEventType::AttemptStarted,
                                      {{"agent_session_id", member_of(attempt.agent_session_id)},
                                       {"attempt_number", attempt.attempt_number},
                                       {"profile_id", *profile_id}})));
    TRY(recompute_ready_and_status(context.app, db, command.run_id));
    return attempt.id;
}

// Closes an attempt and decides what becomes of its task. A "completed" outcome leaves the task's
// state alone, since completing a task is a command of its own; another outcome sends an open task
// back to Ready or on to Failed.
Result<void> finish_attempt_handler(SchedulerContext& context, FinishAttempt const& command) {
    auto& db = context.db;
    // The join ties the attempt to its task and the task to the run, so an attempt of another run
    // yields no row. The state is the one held before the attempt is closed.
    auto const [task_id, state_text] = TRY(
        db.query_one<std::tuple<std::string, std::string>>("SELECT a.task_id, t.state\n             FROM run_attempts "
                                                           "a\n             JOIN run_tasks t ON t.id = a.task_id\n"
                                                           "             WHERE a.id = ?1 AND t.run_id = ?2",
                                                           command.attempt_id, command.run_id));
    TRY(finish_attempt(db, command.attempt_id, command.outcome, scheduler_now()));
    TRY(fault_point("run_scheduler.finish_attempt.after_write"));
    TRY(append_and_emit(context.app, db,
                        attempt_event(command.run_id, task_id, command.attempt_id, RunEventType::AttemptFinished,
                                      {{"outcome", command.outcome}})));
    auto const state = from_text<TaskState>(state_text);
    // Text that names no state counts as not terminal here, whereas scheduler_task_state would
    // return an error for it.
    bool const terminal = state && is_terminal(*state);
    // A task may have been cancelled while its attempt was still working. The late report is then
    // recorded and announced, but the task stays cancelled and is not offered again.
    if (command.outcome != "completed" && !terminal) {
        // Going back to Ready takes two things: budget left for the task, and at least one agent
        // assignment in the run. The assignment query is skipped when the first answer is already
        // no.
        bool retry = TRY(task_budget_remaining(db, command.run_id, task_id));
        if (retry) {
            retry = TRY(db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM run_agent_assignments WHERE run_id = ?1)",
                                           command.run_id));
        }
        auto const next = retry ? TaskState::Ready : TaskState::Failed;
        TRY(transition_task(db, task_id, next, std::nullopt));
        TRY(append_and_emit(context.app, db, task_state_event(command.run_id, task_id, next)));
    }
    return recompute_ready_and_status(context.app, db, command.run_id);
}

// Every task of the run that is not terminal goes to cancelled with `reason`, each announced.
Result<void> scheduler_cancel_open_tasks(SchedulerContext& context, std::string const& run_id,
                                         std::optional<std::string> const& reason) {
    // Sorting by creation time and then id gives the cancellations, and so their events, a fixed
    // order even for tasks made in the same millisecond.
    auto const tasks = TRY(context.db.query_all<std::tuple<std::string, std::string>>(
        "SELECT id, state FROM run_tasks WHERE run_id = ?1 ORDER BY created_at, id", run_id));
    for (auto const& [task_id, text] : tasks) {
        // An unreadable state stops the loop with an error, and the command's transaction then
        // drops the cancellations already made.
        auto const state = TRY(scheduler_task_state(text, "invalid task state in database: {}"));
        if (is_terminal(state)) continue;
        TRY(transition_task(context.db, task_id, TaskState::Cancelled, reason));
        TRY(append_and_emit(context.app, context.db, task_state_event(run_id, task_id, TaskState::Cancelled)));
    }
    return {};
}

// Books a spend and, the first time the budget is reached, marks the run exhausted and stops it if
// it is still open. There is no check that the run takes work, so a cost reported after the run
// has closed is still counted.
Result<void> record_spend_handler(SchedulerContext& context, RecordSpend const& command) {
    auto const& spend = command.spend;
    auto& db = context.db;
    // Zero is accepted; only negative amounts are refused. The dollar amount and the token counts
    // below are optional and are checked only when present.
    if (spend.amount_micros < 0 || (spend.usd_micros && *spend.usd_micros < 0)) {
        return scheduler_refuse("spend amounts must not be negative");
    }
    if (spend.kind != "charged" && spend.kind != "estimated")
        return scheduler_refuse("spend kind must be charged or estimated");
    if (scheduler_blank(spend.asset_symbol) || scheduler_blank(spend.source))
        return scheduler_refuse("spend asset and source must not be empty");
    if ((spend.input_tokens && *spend.input_tokens < 0) || (spend.output_tokens && *spend.output_tokens < 0)) {
        return scheduler_refuse("spend token counts must not be negative");
    }
    // The three ids have to form one chain, attempt to task to run. Checking them one by one would
    // let through an attempt booked under a different task of the same run.
    auto const belongs = TRY(db.query_one<bool>(
        "SELECT EXISTS(\n                 SELECT 1 FROM run_attempts a\n                 JOIN run_tasks t ON t.id = "
        "a.task_id\n                 WHERE a.id = ?1 AND a.task_id = ?2 AND t.run_id = ?3\n             )",
        spend.attempt_id, spend.task_id, spend.run_id));
    if (!belongs) return scheduler_refuse("spend attempt does not belong to run task");
    TRY(insert_spend(db, spend));
    TRY(fault_point("run_scheduler.record_spend.after_write"));
    TRY(append_and_emit(context.app, db,
                        attempt_event(spend.run_id, spend.task_id, spend.attempt_id, RunEventType::SpendRecorded,
                                      {{"amount_micros", spend.amount_micros},
                                       {"asset_symbol", spend.asset_symbol},
                                       {"kind", spend.kind},
                                       {"source", spend.source},
                                       {"spend_id", spend.id},
                                       {"usd_micros", member_of(spend.usd_micros)}})));
    // Read after the insert, so that the total includes the spend just booked.
    auto const standing = TRY(run_budget_standing(db, spend.run_id));
    // Below the budget there is nothing more to do. With the mark already set, an earlier spend
    // has made the cut, and leaving here keeps RunBudgetExhausted from being announced again.
    if (!standing.reached() || standing.exhausted) return {};

    bool const settled = !is_open(TRY(load_run_status(db, spend.run_id)));
    // ?1 says whether the run has already closed. A closed run with cancel_requested 0 keeps 0 and
    // gains only the budget mark; an open one gets 1 in both columns.
    TRY(
        db.execute("UPDATE runs\n         SET budget_exhausted = 1,\n             cancel_requested = CASE WHEN ?1 THEN "
                   "cancel_requested ELSE 1 END,\n             updated_at = ?2\n         WHERE id = ?3",
                   settled, scheduler_now(), spend.run_id));
    auto exhausted = event_for_task_or_run(
        spend.run_id, std::nullopt, RunEventType::RunBudgetExhausted,
        {{"budget_micros", member_of(standing.budget_micros)}, {"total_micros", standing.total_micros}});
    // Names the attempt whose spend reached the budget, although the event itself is about the
    // run.
    exhausted.attempt_id = spend.attempt_id;
    TRY(append_and_emit(context.app, db, exhausted));
    // A closed run has had its mark and event; its tasks and processes are left alone.
    if (settled) return {};
    TRY(scheduler_cancel_open_tasks(context, spend.run_id, std::string("Mission budget reached")));
    context.stops->stop_run(spend.run_id);
    return recompute_ready_and_status(context.app, db, spend.run_id);
}

// ---- Findings and coverage gaps ----

Result<void> record_finding_handler(SchedulerContext& context, RecordFinding const& command) {
    auto const& finding = command.finding;
    // A finding sent as the run was stopped comes after the stop here, and is refused.
    TRY(ensure_run_takes_work(context.db, finding.run_id));
    // The event that follows carries just the claim and the id, so a listener needing more of the
    // finding has to read the row.
    TRY(insert_finding(context.db, finding));
    TRY(fault_point("run_scheduler.record_finding.after_write"));
    TRY(append_and_emit(context.app, context.db,
                        event_for_task_or_run(finding.run_id, finding.task_id, RunEventType::FindingRecorded,
                                              {{"claim", finding.claim}, {"finding_id", finding.id}})));
    return {};
}

// Unlike recording a finding, this does not ask whether the run takes work, so a finding can still
// change status after its run has ended.
Result<void> update_finding_status_handler(SchedulerContext& context, UpdateFindingStatus const& command) {
    auto const run_id =
        TRY(context.db.query_one<std::string>("SELECT run_id FROM run_findings WHERE id = ?1", command.finding_id));
    // The row is looked up by finding id alone and the run compared afterwards, which gives a
    // finding of another run its own message.
    if (run_id != command.run_id) return scheduler_refuse("finding does not belong to run");
    TRY(update_finding_status(context.db, command.finding_id, command.status));
    TRY(append_and_emit(context.app, context.db,
                        event_for_task_or_run(command.run_id, std::nullopt, RunEventType::FindingStatusChanged,
                                              {{"finding_id", command.finding_id}, {"status", command.status}})));
    return {};
}

// ---- Cancel and relaunch ----

Result<Run> request_cancel_handler(SchedulerContext& context, RequestCancel const& command) {
    auto& db = context.db;
    // Cancelling a run that is no longer open is not an error: the caller gets the run as it
    // stands, with no write and no event.
    if (!is_open(TRY(load_run_status(db, command.run_id)))) return load_run(db, command.run_id);
    auto const changed = TRY(db.execute("UPDATE runs SET cancel_requested = 1, updated_at = ?1 WHERE id = ?2",
                                        scheduler_now(), command.run_id));
    if (changed == 0) return fail(ErrorKind::NotFound, "run not found");
    TRY(fault_point("run_scheduler.request_cancel.after_write"));
    TRY(append_and_emit(
        context.app, db,
        event_for_task_or_run(command.run_id, std::nullopt, RunEventType::RunCancelRequested, json::object())));
    // Tasks are cancelled before the processes are stopped, so when the stopped jobs report back
    // their tasks are already terminal and finish_attempt_handler will not offer them again.
    TRY(scheduler_cancel_open_tasks(context, command.run_id, std::nullopt));
    // Its setup and check processes end now; their jobs report back as usual.
    context.stops->stop_run(command.run_id);
    TRY(recompute_ready_and_status(context.app, db, command.run_id));
    // Loaded after the recompute, so the caller sees the status that the cancellation led to.
    return load_run(db, command.run_id);
}

Result<Run> relaunch_handler(SchedulerContext& context, Relaunch const& command) {
    auto& db = context.db;
    auto const status = TRY(db.query_one<std::string>("SELECT status FROM runs WHERE id = ?1", command.run_id));
    // The check has to come first because the update below writes 'running' over whatever status
    // is there. A finished or cancelled run would otherwise be reopened.
    if (status != text_of(RunStatus::Interrupted)) {
        return scheduler_refuse(fmt::format("run must be interrupted before relaunch; current status is {}", status));
    }
    auto const now = scheduler_now();
    // Both end times are cleared along with the status, or the running run would still look
    // interrupted or completed. The same instant closes the open attempts and goes into the
    // RunRelaunched event.
    TRY(
        db.execute("UPDATE runs\n         SET status = 'running', interrupted_at = NULL, completed_at = NULL, "
                   "updated_at = ?1\n         WHERE id = ?2",
                   now, command.run_id));
    auto const tasks = TRY(db.query_all<std::tuple<std::string, std::string>>(
        "SELECT id, state FROM run_tasks WHERE run_id = ?1 ORDER BY created_at, id", command.run_id));
    // Events are gathered here and appended once all the tasks have moved. Within a task the
    // closed attempts come before its new state, and RunRelaunched is last.
    std::vector<NewRunEvent> events;
    for (auto const& [task_id, text] : tasks) {
        auto const state = TRY(scheduler_task_state(text, "invalid task state: {}"));
        // Pending and ready tasks had no work under way and terminal ones are done, so they keep
        // their state. Those in between lost their worker and need a new start.
        if (state == TaskState::Pending || state == TaskState::Ready || is_terminal(state)) continue;
        // Its open attempts died with the app: closed, each announced, before the task moves back.
        for (auto const& attempt_id : TRY(finish_interrupted_attempts(db, task_id, now))) {
            events.push_back(attempt_event(command.run_id, task_id, attempt_id, RunEventType::AttemptFinished,
                                           {{"outcome", "interrupted"}}));
        }
        // With no budget left the task fails instead of going back to Ready. The run's assignments
        // are not consulted here, as finish_attempt_handler does.
        auto const next =
            TRY(task_budget_remaining(db, command.run_id, task_id)) ? TaskState::Ready : TaskState::Failed;
        TRY(transition_task(db, task_id, next, std::nullopt));
        events.push_back(task_state_event(command.run_id, task_id, next));
    }
    TRY(fault_point("run_scheduler.relaunch.after_write"));
    events.push_back(
        event_for_task_or_run(command.run_id, std::nullopt, RunEventType::RunRelaunched, {{"relaunched_at", now}}));
    TRY(scheduler_append_all(context.app, db, events));
    TRY(recompute_ready_and_status(context.app, db, command.run_id));
    return load_run(db, command.run_id);
}

// ---- Dispatch ----

template <class T, class Handler, class Command>
void scheduler_answer(SchedulerContext& context, Command& command, Handler handler) {
    // Result<T> needs a value before the try block; each path below replaces it. T cannot be
    // deduced from the arguments, so callers name the handler's success type.
    Result<T> outcome = fail(ErrorKind::Internal, "handler gave no answer");
    try {
        // All of the command or none of it: its writes and events commit together, and the
        // windows hear of the events only after the commit.
        outcome = in_run_transaction(context.app, context.db, [&] { return handler(context, command); });
    } catch (std::exception const& error) {
        // Exceptions end here and become an Internal error, so the requester still gets an answer
        // and the caller of process_command is not unwound.
        run_scheduler_log().error("[run-engine] command handler threw: {}", error.what());
        outcome = fail(ErrorKind::Internal, error.what());
    } catch (...) {
        run_scheduler_log().error("[run-engine] command handler threw a non-standard exception");
        outcome = fail(ErrorKind::Internal, "unknown exception");
    }
    // A requester that stopped waiting does not undo the work.
    (void)command.reply.send(std::move(outcome));
}

}  // namespace

// Counts one more job for the run, or returns false once a delete has claimed it. After false the
// job must not run and must not call finish. Two starts give a count of 2, and it takes two
// finishes to free the run.
bool RunJobs::start(std::string const& run_id) {
    std::lock_guard guard(m_lock);
    if (m_deleting.contains(run_id)) return false;
    ++m_held[run_id];
    return true;
}

void RunJobs::finish(std::string const& run_id) {
    std::lock_guard guard(m_lock);
    auto found = m_held.find(run_id);
    // A finish with no matching start is ignored, so the count cannot drop below zero.
    if (found == m_held.end()) return;
    // The entry has to go at zero: begin_delete looks for the run's presence in the map, not at
    // its count, so an entry left at 0 would block the delete for good.
    if (--found->second == 0) m_held.erase(found);
}

// Claims the run for deletion if no job holds it and no other delete is under way. The test and
// the insert share one lock, so no job can start between them. A caller that gets false must not
// call end_delete, as that would lift someone else's claim.
bool RunJobs::begin_delete(std::string const& run_id) {
    std::lock_guard guard(m_lock);
    if (m_held.contains(run_id) || m_deleting.contains(run_id)) return false;
    m_deleting.insert(run_id);
    return true;
}

// Until this is called, start keeps refusing the run, so each successful begin_delete needs it,
// also when the delete fails. Erasing an id that is not in the set does nothing.
void RunJobs::end_delete(std::string const& run_id) {
    std::lock_guard guard(m_lock);
    m_deleting.erase(run_id);
}

// Dispatch is settled at compile time: each command type gets its own instantiation of the lambda
// with a single branch kept. The command is visited by mutable reference because the reply inside
// it is used to answer.
void process_command(SchedulerContext& context, SchedulerCommand command) {
    std::visit(
        [&](auto& command) {
            using C = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<C, CreateRun>) {
                scheduler_answer<Run>(context, command, create_run_handler);
            } else if constexpr (std::is_same_v<C, AddTask>) {
                scheduler_answer<Task>(context, command, add_task_handler);
            } else if constexpr (std::is_same_v<C, AddAssignment>) {
                scheduler_answer<AgentAssignment>(context, command, add_assignment_handler);
            } else if constexpr (std::is_same_v<C, RequestCancel>) {
                scheduler_answer<Run>(context, command, request_cancel_handler);
            } else if constexpr (std::is_same_v<C, RecordSpend>) {
                scheduler_answer<void>(context, command, record_spend_handler);
            } else if constexpr (std::is_same_v<C, RecordFinding>) {
                scheduler_answer<void>(context, command, record_finding_handler);
            } else if constexpr (std::is_same_v<C, RecordCoverageGap>) {
                // The lambda puts the same gate in front of a coverage gap as a finding has: once
                // the run takes no more work, the gap is refused.
                scheduler_answer<void>(context, command,
                                       [](SchedulerContext& held, RecordCoverageGap const& gap) -> Result<void> {
                                           TRY(ensure_run_takes_work(held.db, gap.gap.run_id));
                                           return record_coverage_gap(held.app, held.db, gap.gap);
                                       });
            } else if constexpr (std::is_same_v<C, UpdateFindingStatus>) {
                scheduler_answer<void>(context, command, update_finding_status_handler);
            } else if constexpr (std::is_same_v<C, StartAttempt>) {
                scheduler_answer<std::string>(context, command, start_attempt_handler);
            } else if constexpr (std::is_same_v<C, FinishAttempt>) {
                scheduler_answer<void>(context, command, finish_attempt_handler);
            } else if constexpr (std::is_same_v<C, Relaunch>) {
                scheduler_answer<Run>(context, command, relaunch_handler);
            } else if constexpr (std::is_same_v<C, StartProvision>) {
                scheduler_answer<WorkspaceLease>(context, command, start_provision_handler);
            } else if constexpr (std::is_same_v<C, FinishProvision>) {
                // This handler and the baseline and verify ones are called directly, so nothing
                // here opens a transaction, catches an exception or sends a reply for them.
                finish_provision_handler(context, command);
            } else if constexpr (std::is_same_v<C, ReleaseLease>) {
                scheduler_answer<WorkspaceLease>(context, command, release_lease_handler);
            } else if constexpr (std::is_same_v<C, DeclareChecks>) {
                scheduler_answer<std::vector<RunCheck>>(context, command, declare_checks_handler);
            } else if constexpr (std::is_same_v<C, ApproveCheck>) {
                scheduler_answer<RunCheck>(context, command, approve_check_handler);
            } else if constexpr (std::is_same_v<C, StartBaseline>) {
                start_baseline_handler(context, command);
            } else if constexpr (std::is_same_v<C, FinishBaseline>) {
                finish_baseline_handler(context, command);
            } else if constexpr (std::is_same_v<C, StartVerify>) {
                start_verify_handler(context, command);
            } else if constexpr (std::is_same_v<C, FinishVerify>) {
                finish_verify_handler(context, command);
            } else {
                // A command type added to the variant without a branch of its own ends up here and
                // stops the build, instead of being passed to complete_task_handler.
                static_assert(std::is_same_v<C, CompleteTask>);
                scheduler_answer<std::vector<std::string>>(context, command, complete_task_handler);
            }
        },
        command);
}

namespace {

// Goes only into the lease's event; the call that marks the lease failed is not given it.
constexpr char kProvisioningInterrupted[] = "workspace provisioning was interrupted by an app restart";

// No job outlives a restart: a lease still requested or provisioning fails, and the worktree its
// job had added (if git lists one at its name that no lease names) becomes its root, so a release
// or delete takes it away.
Result<void> settle_interrupted_leases(SchedulerContext& context) {
    auto& db = context.db;
    using Row = std::tuple<std::string, std::string, std::optional<std::string>, std::string,
                           std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;
    // The columns must match Row by position, and two of them are called root_path: the lease's
    // own comes first, then the run's. The left join keeps leases that have no task, with an empty
    // title.
    auto const leases =
        TRY(db.query_all<Row>("SELECT l.id, l.run_id, l.task_id, l.mode, l.root_path, r.root_path, t.title\n"
                              "         FROM run_workspace_leases l\n"
                              "         JOIN runs r ON r.id = l.run_id\n"
                              "         LEFT JOIN run_tasks t ON t.id = l.task_id\n"
                              "         WHERE l.state IN ('requested', 'provisioning')\n"
                              "         ORDER BY l.created_at, l.id"));
    for (auto const& [lease_id, run_id, task_id, mode, lease_root, run_root, title] : leases) {
        std::optional<ProvisionedWorkspace> adopted;
        // Looking for a worktree makes sense only if the lease has no root recorded yet, and it
        // takes the run's root and the task's title, since the folder's name is built from the
        // title's slug.
        if (mode == text_of(LeaseMode::Worktree) && !lease_root && run_root && title) {
            // Asked again for each lease, because an earlier turn of this loop may just have
            // recorded a root. If two leases of a run have tasks with the same title, the second
            // must see that the first has taken the folder.
            auto const named = TRY(
                db.query_all<std::string>("SELECT root_path FROM run_workspace_leases WHERE root_path IS NOT NULL"));
            if (auto found = interrupted_worktree(*run_root, context.workspace_root, run_id, slugify(*title), named))
                adopted.emplace().root_path = std::move(*found);
        }
        // A path's native bytes need not be valid UTF-8, so they are converted before going into
        // the row. With nothing adopted, the lease fails without a root.
        std::optional<std::string> const root =
            adopted ? std::optional<std::string>(unicode::to_valid_utf8(adopted->root_path.native())) : std::nullopt;
        TRY(update_lease_state(db, lease_id, "failed", root, std::nullopt));
        TRY(append_and_emit(context.app, db,
                            lease_state_event(run_id, task_id, lease_id, "failed", adopted ? &*adopted : nullptr,
                                              std::nullopt, std::string(kProvisioningInterrupted))));
    }
    return {};
}

// The worktrees of runs deleted before their release finished.
Result<void> remove_worktrees_of_deleted_runs(SchedulerContext& context) {
    // Ids of runs in every status are read, so a worktree counts as leftover only when its run's
    // row is gone, not when the run has merely ended.
    auto const ids = TRY(context.db.query_all<std::string>("SELECT id FROM runs"));
    for (auto const& removal : remove_leftover_worktrees(context.workspace_root, ids)) {
        // A folder that cannot be removed is logged and the loop goes on, so one failure does not
        // hold up the rest.
        if (removal.error) {
            run_scheduler_log().warn("[run-engine] could not remove the leftover worktree {}: {}",
                                     removal.folder.string(), *removal.error);
        } else {
            run_scheduler_log().info("[run-engine] removed the leftover worktree {}{}", removal.folder.string(),
                                     removal.branch ? fmt::format(" and its branch {}", *removal.branch) : "");
        }
    }
    return {};
}

// Agent worktrees a stop left before their conversation was made.
Result<void> remove_unnamed_agent_worktrees(SchedulerContext& context) {
    auto names = TRY(load_agent_conversation_names(context.db));
    // Copied before the recorded repositories are merged in. The last step needs to know which
    // repositories conversations name; taken after the merge, the set would hold the recorded ones
    // as well and say nothing about which can be forgotten.
    auto const named = names.repositories;
    add_recorded_repositories(names, TRY(load_recorded_repositories(context.db)));
    // The grace period protects a worktree whose conversation is still being made: it has no name
    // yet, but it is not abandoned.
    for (auto const& removal : sweep_unnamed_agent_worktrees(names, now_ms(), kUnnamedWorktreeGraceMs)) {
        if (removal.kept_reason) {
            run_scheduler_log().info("[run-engine] kept the unnamed agent worktree {}: {}", removal.folder.string(),
                                     *removal.kept_reason);
        } else {
            run_scheduler_log().info("[run-engine] removed the unnamed agent worktree {}{}", removal.folder.string(),
                                     removal.branch ? fmt::format(" and its branch {}", *removal.branch) : "");
        }
        // Checked apart from the outcome above, since a branch can stay behind even when its
        // folder was removed.
        if (removal.kept_branch) run_scheduler_log().warn("[run-engine] {}", kept_branch_note(*removal.kept_branch));
    }
    // Comes after the sweep, so that a repository whose last worktree was just removed can leave
    // the record in the same pass. This call takes a cut-off instant, now minus the grace period,
    // where the sweep took the two values separately.
    for (auto const& repository :
         TRY(forget_finished_repositories(context.db, named, now_ms() - kUnnamedWorktreeGraceMs)))
        run_scheduler_log().info("[run-engine] {} holds no agent worktree any more; it leaves the record", repository);
    return {};
}

}  // namespace

// Call this before any job starts: a lease still being provisioned is taken for the remains of an
// earlier process and failed. Errors are logged and not returned, and a failed step does not stop
// the ones after it.
void reconcile_at_start(SchedulerContext& context) {
    // Each step is one transaction: a stop or a failure inside it leaves nothing of it, and the
    // next start does it again.
    auto reconciled = in_run_transaction(context.app, context.db, [&]() -> Result<void> {
        auto const events = TRY(reconcile_interrupted(context.db));
        // Marked, not yet announced: a stop here must leave the runs as they were.
        TRY(fault_point("run_scheduler.reconcile.after_updates"));
        // Events are appended in the same transaction as the updates they describe, so a failed
        // append takes the updates back too.
        for (auto const& event : events)
            TRY(append_and_emit(context.app, context.db, event));
        return {};
    });
    if (!reconciled) {
        run_scheduler_log().error("[run-engine] startup reconciliation failed: {}", reconciled.error().message);
    }
    // A transaction of its own, so a failure here leaves the reconciliation above in place.
    auto settled =
        in_run_transaction(context.app, context.db, [&] { return settle_stranded_runs(context.app, context.db); });
    if (!settled) {
        run_scheduler_log().error("[run-engine] startup settlement failed: {}", settled.error().message);
    }
    // Leases are settled before the sweeps below, so a worktree adopted here has its root recorded
    // by the time folders are removed.
    auto leases = in_run_transaction(context.app, context.db, [&] { return settle_interrupted_leases(context); });
    if (!leases) {
        run_scheduler_log().error("[run-engine] startup lease settlement failed: {}", leases.error().message);
    }
    // The two sweeps are not wrapped in in_run_transaction. Folders they remove would not come
    // back with a rollback, and whatever remains is looked at again on the next start.
    if (auto removed = remove_worktrees_of_deleted_runs(context); !removed) {
        run_scheduler_log().error("[run-engine] startup worktree sweep failed: {}", removed.error().message);
    }
    if (auto swept = remove_unnamed_agent_worktrees(context); !swept) {
        run_scheduler_log().error("[run-engine] startup agent worktree sweep failed: {}", swept.error().message);
    }
}

}  // namespace tavro::runs
