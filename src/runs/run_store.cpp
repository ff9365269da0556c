/*
 * Reads and writes the run tables: runs, tasks with their dependencies, attempts, spend, leases,
 * findings, checks and coverage gaps. Queries that return records go through run_collect, which
 * binds the arguments and hands each row to a mapper that picks columns by position. Writers check
 * free-text states against short lists, and task states against the transition table, before they
 * touch a row. load_run_snapshot gathers a run and its children from the same mappers and list
 * functions. Apart from add_task and the run deletion, the functions here open no savepoint or
 * transaction of their own.
 */
#include "runs/run_store.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "database/connection.hpp"
#include "database/mapped_rows.hpp"
#include "database/sqlite.hpp"

namespace tavro::runs {
namespace {

using database::Statement;
using database::StepResult;

std::int64_t run_store_now_ms() { return database::database_now_ms(system_clock()); }

// Runs a query and maps every row; the first failure ends the list.
template <class T, class Map, class... Args>
Result<std::vector<T>> run_collect(Db& db, std::string_view sql, Map map, Args const&... args) {
    auto statement = TRY(db.prepare_cached(sql));
    TRY(statement.bind_all(args...));
    return database::mapped_rows(statement, map);
}

// The transition table, one row per current state in TaskState's order.
using RunTransitionTargets = std::array<bool, 10>;
// The enumerator's position is the index into both dimensions of kTransitions, so reordering
// TaskState changes which moves are allowed without any compile error.
constexpr std::size_t run_state_index(TaskState state) { return static_cast<std::size_t>(state); }
// Starts from a row of false and switches on the listed targets, so a move nobody listed is
// refused. It runs at compile time, as the table is constexpr.
constexpr RunTransitionTargets run_targets(std::initializer_list<TaskState> allowed) {
    RunTransitionTargets row{};
    for (auto state : allowed)
        row[run_state_index(state)] = true;
    return row;
}
// No state lists itself, so repeating a transition is refused. Every state that is not final may
// go to Cancelled, Done is reached from review alone, and the three final rows are empty. A new
// TaskState needs its row at the matching position and both sizes of 10 raised: an index past the
// end would read outside the array.
constexpr std::array<RunTransitionTargets, 10> kTransitions{
    run_targets({TaskState::Ready, TaskState::Cancelled}),                                         // pending
    run_targets({TaskState::Provisioning, TaskState::Running, TaskState::Cancelled}),              // ready
    run_targets({TaskState::Ready, TaskState::Running, TaskState::Failed, TaskState::Cancelled}),  // provisioning
    run_targets({TaskState::Ready, TaskState::Blocked, TaskState::Verifying, TaskState::Failed,
                 TaskState::Cancelled}),                                                           // running
    run_targets({TaskState::Ready, TaskState::Running, TaskState::Failed, TaskState::Cancelled}),  // blocked
    run_targets({TaskState::Ready, TaskState::Running, TaskState::Review, TaskState::Failed,
                 TaskState::Cancelled}),  // verifying
    run_targets(
        {TaskState::Ready, TaskState::Running, TaskState::Done, TaskState::Failed, TaskState::Cancelled}),  // review
    run_targets({}),                                                                                        // done
    run_targets({}),                                                                                        // failed
    run_targets({}),                                                                                        // cancelled
};

// The states update_lease_state accepts. The list checks spelling, not order: a lease may move
// from any of them to any other.
constexpr std::array<std::string_view, 6> kLeaseStates{"requested",    "provisioning", "active",
                                                       "setup_failed", "failed",       "released"};
// What finish_attempt accepts from its caller. "interrupted" is left out on purpose of that check:
// finish_interrupted_attempts writes it directly.
constexpr std::array<std::string_view, 3> kAttemptOutcomes{"completed", "failed", "parse_failed"};
// The statuses a finding can be moved to. Any other text is refused, so update_finding_status
// cannot put a finding back to a status outside these three.
constexpr std::array<std::string_view, 3> kFindingStatusTargets{"accepted", "rejected", "superseded"};

// Exact comparison, case included: "Failed" does not match "failed".
template <std::size_t N>
bool run_text_one_of(std::array<std::string_view, N> const& texts, std::string_view text) {
    for (auto const candidate : texts) {
        if (candidate == text) return true;
    }
    return false;
}

// Joined into the SELECT texts as string literals. The order is a contract with run_from_row,
// which reads by index: status is column 6 there because it stands seventh here. A column added in
// the middle shifts every index after it. profile_id is absent, so a Run carries no owner.
#define RUN_COLUMNS                                                                                       \
    "id, objective, root_path, max_attempts, budget_micros, budget_exhausted, status, cancel_requested, " \
    "interrupted_at, created_at, updated_at, completed_at"
// Read by position in lease_from_row; both change together.
#define LEASE_COLUMNS "id, run_id, task_id, mode, root_path, base_revision, state, created_at, released_at"
// Read by position in check_from_row; both change together.
#define CHECK_COLUMNS "id, run_id, name, command, approved, created_at"

Result<Run> run_from_row(Statement const& row) {
    Run run;
    run.id = TRY(row.get<std::string>(0));
    run.objective = TRY(row.get<std::string>(1));
    run.root_path = TRY(row.get<std::optional<std::string>>(2));
    run.max_attempts = TRY(row.get<std::int64_t>(3));
    run.budget_micros = TRY(row.get<std::optional<std::int64_t>>(4));
    run.budget_exhausted = TRY(row.get<bool>(5));
    // The inner TRY covers reading the column, the outer one turning its text into the
    // enumeration. A text that does not parse fails the row instead of giving a default status.
    run.status = TRY(parse_run_status(TRY(row.get<std::string>(6))));
    run.cancel_requested = TRY(row.get<bool>(7));
    run.interrupted_at = TRY(row.get<std::optional<std::int64_t>>(8));
    run.created_at = TRY(row.get<std::int64_t>(9));
    run.updated_at = TRY(row.get<std::int64_t>(10));
    run.completed_at = TRY(row.get<std::optional<std::int64_t>>(11));
    return run;
}

// The column order is spelled out in load_run_snapshot's task query, not in a macro, so that query
// and these indexes have to be changed together. The same holds for dependencies, assignments,
// attempts, spend and findings.
Result<Task> task_from_row(Statement const& row) {
    Task task;
    task.id = TRY(row.get<std::string>(0));
    task.run_id = TRY(row.get<std::string>(1));
    task.title = TRY(row.get<std::string>(2));
    task.brief = TRY(row.get<std::string>(3));
    task.state = TRY(parse_task_state(TRY(row.get<std::string>(4))));
    task.blocked_reason = TRY(row.get<std::optional<std::string>>(5));
    task.created_at = TRY(row.get<std::int64_t>(6));
    task.updated_at = TRY(row.get<std::int64_t>(7));
    return task;
}

Result<TaskDependency> dependency_from_row(Statement const& row) {
    TaskDependency dependency;
    dependency.task_id = TRY(row.get<std::string>(0));
    dependency.depends_on_task_id = TRY(row.get<std::string>(1));
    return dependency;
}

Result<AgentAssignment> assignment_from_row(Statement const& row) {
    AgentAssignment assignment;
    assignment.id = TRY(row.get<std::string>(0));
    assignment.run_id = TRY(row.get<std::string>(1));
    assignment.agent_type = TRY(row.get<std::string>(2));
    assignment.model_id = TRY(row.get<std::optional<std::string>>(3));
    assignment.secondary_model_id = TRY(row.get<std::optional<std::string>>(4));
    assignment.permission_mode = TRY(row.get<std::optional<std::string>>(5));
    assignment.role_label = TRY(row.get<std::optional<std::string>>(6));
    assignment.created_at = TRY(row.get<std::int64_t>(7));
    return assignment;
}

Result<Attempt> attempt_from_row(Statement const& row) {
    Attempt attempt;
    attempt.id = TRY(row.get<std::string>(0));
    attempt.task_id = TRY(row.get<std::string>(1));
    attempt.agent_assignment_id = TRY(row.get<std::optional<std::string>>(2));
    attempt.agent_session_id = TRY(row.get<std::optional<std::string>>(3));
    attempt.attempt_number = TRY(row.get<std::int64_t>(4));
    attempt.outcome = TRY(row.get<std::optional<std::string>>(5));
    attempt.started_at = TRY(row.get<std::int64_t>(6));
    attempt.ended_at = TRY(row.get<std::optional<std::int64_t>>(7));
    return attempt;
}

Result<RunSpend> spend_from_row(Statement const& row) {
    RunSpend spend;
    spend.id = TRY(row.get<std::string>(0));
    spend.run_id = TRY(row.get<std::string>(1));
    spend.task_id = TRY(row.get<std::string>(2));
    spend.attempt_id = TRY(row.get<std::string>(3));
    spend.amount_micros = TRY(row.get<std::int64_t>(4));
    // Optional, unlike amount_micros: spend can be stored without a dollar value, and the totals
    // then pass over it.
    spend.usd_micros = TRY(row.get<std::optional<std::int64_t>>(5));
    spend.asset_symbol = TRY(row.get<std::string>(6));
    spend.kind = TRY(row.get<std::string>(7));
    spend.source = TRY(row.get<std::string>(8));
    spend.payment_source = TRY(row.get<std::optional<std::string>>(9));
    spend.input_tokens = TRY(row.get<std::optional<std::int64_t>>(10));
    spend.output_tokens = TRY(row.get<std::optional<std::int64_t>>(11));
    spend.created_at = TRY(row.get<std::int64_t>(12));
    return spend;
}

Result<Finding> finding_from_row(Statement const& row) {
    Finding finding;
    finding.id = TRY(row.get<std::string>(0));
    finding.run_id = TRY(row.get<std::string>(1));
    finding.task_id = TRY(row.get<std::optional<std::string>>(2));
    finding.attempt_id = TRY(row.get<std::optional<std::string>>(3));
    finding.claim = TRY(row.get<std::string>(4));
    finding.confidence = TRY(parse_finding_confidence(TRY(row.get<std::string>(5))));
    finding.evidence = TRY(deserialize_evidence(TRY(row.get<std::string>(6))));
    // A NULL column means the finding proposes no artifact and the field stays empty. A text that
    // is present has to parse, or the whole finding fails to load. The evidence column above is
    // not optional, as insert_finding stores an empty list as "[]".
    if (auto artifact = TRY(row.get<std::optional<std::string>>(7))) {
        finding.proposed_artifact = TRY(deserialize_artifact(*artifact));
    }
    finding.needs_approval = TRY(row.get<bool>(8));
    finding.status = TRY(parse_finding_status(TRY(row.get<std::string>(9))));
    finding.created_at = TRY(row.get<std::int64_t>(10));
    finding.updated_at = TRY(row.get<std::int64_t>(11));
    return finding;
}

Result<WorkspaceLease> lease_from_row(Statement const& row) {
    WorkspaceLease lease;
    lease.id = TRY(row.get<std::string>(0));
    lease.run_id = TRY(row.get<std::string>(1));
    lease.task_id = TRY(row.get<std::optional<std::string>>(2));
    lease.mode = TRY(parse_lease_mode(TRY(row.get<std::string>(3))));
    lease.root_path = TRY(row.get<std::optional<std::string>>(4));
    lease.base_revision = TRY(row.get<std::optional<std::string>>(5));
    // Kept as plain text without a check on reading; the check against kLeaseStates is made when
    // update_lease_state writes it.
    lease.state = TRY(row.get<std::string>(6));
    lease.created_at = TRY(row.get<std::int64_t>(7));
    lease.released_at = TRY(row.get<std::optional<std::int64_t>>(8));
    return lease;
}

Result<RunCheck> check_from_row(Statement const& row) {
    RunCheck check;
    check.id = TRY(row.get<std::string>(0));
    check.run_id = TRY(row.get<std::string>(1));
    check.name = TRY(row.get<std::string>(2));
    check.command = TRY(row.get<std::string>(3));
    check.approved = TRY(row.get<bool>(4));
    check.created_at = TRY(row.get<std::int64_t>(5));
    return check;
}

// The order matches the SELECT in list_check_results. exit_code is optional, so a result can be
// stored without one.
Result<CheckResult> check_result_from_row(Statement const& row) {
    CheckResult result;
    result.id = TRY(row.get<std::string>(0));
    result.check_id = TRY(row.get<std::string>(1));
    result.task_id = TRY(row.get<std::optional<std::string>>(2));
    result.attempt_id = TRY(row.get<std::optional<std::string>>(3));
    result.kind = TRY(row.get<std::string>(4));
    result.exit_code = TRY(row.get<std::optional<int>>(5));
    result.duration_ms = TRY(row.get<std::int64_t>(6));
    result.output_tail = TRY(row.get<std::string>(7));
    result.pre_existing_failure = TRY(row.get<bool>(8));
    result.created_at = TRY(row.get<std::int64_t>(9));
    return result;
}

Result<CoverageGap> coverage_gap_from_row(Statement const& row) {
    CoverageGap gap;
    gap.id = TRY(row.get<std::string>(0));
    gap.run_id = TRY(row.get<std::string>(1));
    gap.task_id = TRY(row.get<std::optional<std::string>>(2));
    gap.kind = TRY(row.get<std::string>(3));
    gap.subject = TRY(row.get<std::string>(4));
    gap.detail = TRY(row.get<std::optional<std::string>>(5));
    gap.created_at = TRY(row.get<std::int64_t>(6));
    return gap;
}

// Turns a parse failure into the database layer's JSON column error, keeping the parser's message,
// so a bad stored text is reported like other column failures.
template <class T>
Result<T> run_read_column_text(std::string_view text) {
    auto value = read_text<T>(text);
    if (!value) return fail(database::json_column_error(value.error().message));
    return value;
}

// Builds the array by hand, one element at a time. No evidence gives "[]" and two items give
// "[a,b]", the comma going before each element but the first. deserialize_evidence has to be able
// to read the result back.
std::string run_evidence_text(std::vector<Evidence> const& evidence) {
    std::string out = "[";
    for (std::size_t i = 0; i < evidence.size(); ++i) {
        if (i > 0) out += ',';
        append_json(out, to_ordered_json(evidence[i]));
    }
    out += ']';
    return out;
}

}  // namespace

// ---- Runs, tasks and task transitions ----

Result<void> create_run(Db& db, Run const& run, std::string_view profile_id) {
    TRY(db.execute(
        "INSERT INTO runs (id, profile_id, objective, root_path, max_attempts, budget_micros, budget_exhausted, "
        "status, cancel_requested, interrupted_at, created_at, updated_at, completed_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        run.id, profile_id, run.objective, run.root_path, run.max_attempts, run.budget_micros, run.budget_exhausted,
        text_of(run.status), run.cancel_requested, run.interrupted_at, run.created_at, run.updated_at,
        run.completed_at));
    return {};
}

Result<void> add_task(Db& db, Task const& task, std::vector<std::string> const& depends_on) {
    // The task and its dependency rows belong together: without the savepoint, a dependency insert
    // that fails would leave a task with too few dependencies, which ready_task_ids could then
    // report as ready too early. A savepoint, unlike BEGIN, also works inside a transaction that
    // is already open.
    auto savepoint = TRY(database::Savepoint::begin(db, "run_add_task"));
    TRY(
        db.execute("INSERT INTO run_tasks (id, run_id, title, brief, state, blocked_reason, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                   task.id, task.run_id, task.title, task.brief, text_of(task.state), task.blocked_reason,
                   task.created_at, task.updated_at));
    for (auto const& dependency : depends_on) {
        TRY(db.execute("INSERT INTO run_task_dependencies (task_id, depends_on_task_id) VALUES (?1, ?2)", task.id,
                       dependency));
    }
    // Reached only after the last dependency is in; each TRY above leaves before the commit.
    return savepoint.commit();
}

bool transition_allowed(TaskState from, TaskState to) {
    return kTransitions[run_state_index(from)][run_state_index(to)];
}

// The one function here that changes a task's state after its insert. It reads the stored state
// rather than trusting the caller's idea of it, so pending to running is refused with both names
// in the error and the row stays as it was.
Result<void> transition_task(Db& db, std::string_view task_id, TaskState target,
                             std::optional<std::string> const& blocked_reason) {
    auto const stored = TRY(db.query_one<std::string>("SELECT state FROM run_tasks WHERE id = ?1", task_id));
    auto const current = TRY(parse_task_state(stored));
    if (!transition_allowed(current, target)) {
        return fail(database::invalid_value_error(
            "task transition", std::string(text_of(current)) + " -> " + std::string(text_of(target))));
    }
    // The reason is overwritten on each move. Passing no value clears the old one, so a task that
    // leaves blocked does not carry its reason along unless the caller hands it in again.
    TRY(db.execute("UPDATE run_tasks SET state = ?1, blocked_reason = ?2, updated_at = ?3 WHERE id = ?4",
                   text_of(target), blocked_reason, run_store_now_ms(), task_id));
    return {};
}

// Pending tasks with no dependency that is still short of done; a task without dependencies
// qualifies at once. A failed or cancelled dependency also counts as not done, so such a task
// never shows up here and is left to unsatisfiable_task_ids. The id breaks ties between equal
// created_at values and keeps the order stable.
Result<std::vector<std::string>> ready_task_ids(Db& db, std::string_view run_id) {
    return db.query_all<std::string>(
        "SELECT t.id FROM run_tasks t WHERE t.run_id = ?1 AND t.state = 'pending' AND NOT EXISTS ("
        "SELECT 1 FROM run_task_dependencies d JOIN run_tasks dep ON dep.id = d.depends_on_task_id "
        "WHERE d.task_id = t.id AND dep.state <> 'done') "
        "ORDER BY t.created_at ASC, t.id ASC",
        run_id);
}

// Pairs each stranded pending task with a label for its blocker, the dependency's title with its
// id as the fallback. With several failed or cancelled dependencies the oldest is named. Only
// direct dependencies are looked at, which is why cancel_unsatisfiable_tasks has to call this
// again after each round of cancellations.
Result<std::vector<std::pair<std::string, std::string>>> unsatisfiable_task_ids(Db& db, std::string_view run_id) {
    auto rows = TRY(db.query_all<std::tuple<std::string, std::optional<std::string>>>(
        "SELECT t.id, (SELECT COALESCE(NULLIF(dep.title, ''), dep.id) FROM run_task_dependencies d "
        "JOIN run_tasks dep ON dep.id = d.depends_on_task_id "
        "WHERE d.task_id = t.id AND dep.state IN ('failed', 'cancelled') "
        "ORDER BY dep.created_at ASC, dep.id ASC LIMIT 1) AS blocker "
        "FROM run_tasks t WHERE t.run_id = ?1 AND t.state = 'pending' AND EXISTS ("
        "SELECT 1 FROM run_task_dependencies d JOIN run_tasks dep ON dep.id = d.depends_on_task_id "
        "WHERE d.task_id = t.id AND dep.state IN ('failed', 'cancelled')) "
        "ORDER BY t.created_at ASC, t.id ASC",
        run_id));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(rows.size());
    for (auto& [task_id, label] : rows)
        out.emplace_back(std::move(task_id), label.value_or(""));
    return out;
}

Result<std::optional<std::string>> run_profile_id(Db& db, std::string_view run_id) {
    return db.query_optional<std::string>("SELECT profile_id FROM runs WHERE id = ?1", run_id);
}

// False for a missing run and for another profile's run alike, so the caller cannot tell the two
// apart from this answer.
Result<bool> run_owned_by_profile(Db& db, std::string_view run_id, std::string_view profile_id) {
    return db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1 AND profile_id = ?2)", run_id,
                              profile_id);
}

// ---- Attempts and spend ----

Result<void> insert_attempt(Db& db, Attempt const& attempt) {
    TRY(db.execute(
        "INSERT INTO run_attempts (id, task_id, agent_assignment_id, agent_session_id, attempt_number, outcome, "
        "started_at, ended_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        attempt.id, attempt.task_id, attempt.agent_assignment_id, attempt.agent_session_id, attempt.attempt_number,
        attempt.outcome, attempt.started_at, attempt.ended_at));
    return {};
}

Result<void> finish_attempt(Db& db, std::string_view attempt_id, std::string_view outcome, std::int64_t ended_at) {
    if (!run_text_one_of(kAttemptOutcomes, outcome))
        return fail(database::invalid_value_error("attempt outcome", outcome));
    // The first outcome wins. The condition on NULL keeps a later call from replacing it or its
    // ended_at.
    auto const changed =
        TRY(db.execute("UPDATE run_attempts SET outcome = ?1, ended_at = ?2 WHERE id = ?3 AND outcome IS NULL", outcome,
                       ended_at, attempt_id));
    if (changed > 0) return {};
    // Zero changed rows can mean a finished attempt or none at all, and this query tells them
    // apart. Finishing a "completed" attempt again as "failed" succeeds and leaves "completed" in
    // place; an unknown id is NotFound.
    auto const exists = TRY(db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM run_attempts WHERE id = ?1)", attempt_id));
    if (!exists) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return {};
}

Result<std::vector<std::string>> finish_interrupted_attempts(Db& db, std::string_view task_id, std::int64_t ended_at) {
    // The ids are collected before the updates, because afterwards the rows no longer match
    // outcome IS NULL. The caller gets back the attempts closed here, in attempt order, or an
    // empty list when none was open.
    auto open = TRY(db.query_all<std::string>(
        "SELECT id FROM run_attempts WHERE task_id = ?1 AND outcome IS NULL ORDER BY attempt_number, id", task_id));
    for (auto const& id : open)
        TRY(db.execute("UPDATE run_attempts SET outcome = 'interrupted', ended_at = ?1 WHERE id = ?2", ended_at, id));
    return open;
}

// The highest number in use, not a count: attempts 1 and 3 give 3. A task without attempts gives
// 0.
Result<std::int64_t> max_attempt_number(Db& db, std::string_view task_id) {
    return db.query_one<std::int64_t>("SELECT COALESCE(MAX(attempt_number), 0) FROM run_attempts WHERE task_id = ?1",
                                      task_id);
}

Result<void> insert_spend(Db& db, RunSpend const& spend) {
    TRY(db.execute(
        "INSERT INTO run_spend (id, run_id, task_id, attempt_id, amount_micros, usd_micros, asset_symbol, kind, "
        "source, payment_source, input_tokens, output_tokens, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        spend.id, spend.run_id, spend.task_id, spend.attempt_id, spend.amount_micros, spend.usd_micros,
        spend.asset_symbol, spend.kind, spend.source, spend.payment_source, spend.input_tokens, spend.output_tokens,
        spend.created_at));
    return {};
}

// The same sum run_budget_standing computes in its own query, so a change in what counts as spend
// has to be made in both places.
Result<std::int64_t> total_run_usd_micros(Db& db, std::string_view run_id) {
    return db.query_one<std::int64_t>("SELECT COALESCE(SUM(usd_micros), 0) FROM run_spend WHERE run_id = ?1", run_id);
}

// ---- Workspace leases ----

Result<void> insert_lease(Db& db, NewLease const& lease) {
    TRY(
        db.execute("INSERT INTO run_workspace_leases (id, run_id, task_id, mode, state, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, 'requested', ?5)",
                   lease.id, lease.run_id, lease.task_id, text_of(lease.mode), run_store_now_ms()));
    return {};
}

// An unknown id is an empty optional, not an error; a row that cannot be mapped is an error.
Result<std::optional<WorkspaceLease>> get_lease(Db& db, std::string_view lease_id) {
    auto leases = TRY(run_collect<WorkspaceLease>(
        db, "SELECT " LEASE_COLUMNS " FROM run_workspace_leases WHERE id = ?1", lease_from_row, lease_id));
    if (leases.empty()) return std::optional<WorkspaceLease>{};
    return std::optional<WorkspaceLease>{std::move(leases.front())};
}

Result<std::vector<WorkspaceLease>> list_leases(Db& db, std::string_view run_id) {
    return run_collect<WorkspaceLease>(
        db, "SELECT " LEASE_COLUMNS " FROM run_workspace_leases WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        lease_from_row, run_id);
}

Result<void> update_lease_state(Db& db, std::string_view lease_id, std::string_view state,
                                std::optional<std::string> const& root_path,
                                std::optional<std::string> const& base_revision) {
    if (!run_text_one_of(kLeaseStates, state)) return fail(database::invalid_value_error("lease state", state));
    // Set for "released" and NULL for every other state, so moving a released lease to another
    // state also clears its release time.
    std::optional<std::int64_t> const released_at =
        state == "released" ? std::optional<std::int64_t>(run_store_now_ms()) : std::nullopt;
    // COALESCE keeps the stored path or revision when the argument is empty. A lease activated
    // with a root path and later updated with just "released" still knows its directory. It also
    // means neither column can be set back to NULL through this function.
    auto const changed =
        TRY(db.execute("UPDATE run_workspace_leases SET state = ?1, root_path = COALESCE(?2, root_path), "
                       "base_revision = COALESCE(?3, base_revision), released_at = ?4 WHERE id = ?5",
                       state, root_path, base_revision, released_at, lease_id));
    if (changed == 0) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return {};
}

// ---- Findings, checks and coverage gaps ----

Result<std::vector<Evidence>> deserialize_evidence(std::string_view text) {
    return run_read_column_text<std::vector<Evidence>>(text);
}

Result<ProposedArtifact> deserialize_artifact(std::string_view text) {
    return run_read_column_text<ProposedArtifact>(text);
}

// Parses and writes again, so broken JSON fails here instead of reaching the caller, and what
// comes back is write_json's rendering rather than the stored bytes.
Result<std::string> deserialize_payload(std::string_view text) {
    auto value = TRY(run_read_column_text<nlohmann::json>(text));
    return write_json(value);
}

Result<void> insert_finding(Db& db, Finding const& finding) {
    std::string const evidence = run_evidence_text(finding.evidence);
    std::optional<std::string> artifact;
    // Left empty when there is no artifact, which stores NULL; finding_from_row relies on that to
    // tell a missing artifact from a stored one.
    if (finding.proposed_artifact) artifact = write_json(to_ordered_json(*finding.proposed_artifact));
    TRY(db.execute(
        "INSERT INTO run_findings (id, run_id, task_id, attempt_id, claim, confidence, evidence_json, "
        "proposed_artifact_json, needs_approval, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        finding.id, finding.run_id, finding.task_id, finding.attempt_id, finding.claim, text_of(finding.confidence),
        evidence, artifact, finding.needs_approval, text_of(finding.status), finding.created_at, finding.updated_at));
    return {};
}

// The current status is not looked at: an accepted finding can be rejected later. The target list
// is checked first, so a wrong word is reported as an invalid value even when the id is unknown
// too.
Result<void> update_finding_status(Db& db, std::string_view finding_id, std::string_view status) {
    if (!run_text_one_of(kFindingStatusTargets, status))
        return fail(database::invalid_value_error("finding status", status));
    auto const changed = TRY(db.execute("UPDATE run_findings SET status = ?1, updated_at = ?2 WHERE id = ?3", status,
                                        run_store_now_ms(), finding_id));
    if (changed == 0) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return {};
}

// True as soon as one finding of the task has a non-empty evidence list. Rows are stepped by hand
// instead of through run_collect so that it can stop there: with "[]" and then one item, the
// second row answers. A text that fails to parse before that point is an error; one after it is
// not read.
Result<bool> task_has_evidence(Db& db, std::string_view task_id) {
    auto statement = TRY(
        db.prepare_cached("SELECT evidence_json FROM run_findings WHERE task_id = ?1 ORDER BY created_at ASC, id ASC"));
    TRY(statement.bind_all(task_id));
    while (true) {
        auto stepped = statement.step();
        if (!stepped) {
            // The statement comes from the cache and outlives this call, so each way out resets
            // it. Left in the middle of its rows, it would keep SQLite's read open on this
            // connection.
            statement.reset();
            return fail(std::move(stepped).error());
        }
        if (*stepped == StepResult::Done) break;
        auto text = statement.get<std::string>(0);
        // Carries a failed column read on as a failed evidence result, so both kinds of error
        // leave through the one branch below.
        auto evidence =
            text ? deserialize_evidence(*text) : Result<std::vector<Evidence>>(fail(std::move(text).error()));
        if (!evidence) {
            statement.reset();
            return fail(std::move(evidence).error());
        }
        if (!evidence->empty()) {
            statement.reset();
            return true;
        }
    }
    statement.reset();
    return false;
}

Result<std::vector<RunCheck>> list_checks(Db& db, std::string_view run_id) {
    return run_collect<RunCheck>(
        db, "SELECT " CHECK_COLUMNS " FROM run_checks WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        check_from_row, run_id);
}

// Updates first, then reads the row back so that the answer shows what is stored. Approving a
// check twice succeeds, since SQLite counts matched rows even when the value does not change.
Result<RunCheck> approve_check(Db& db, std::string_view check_id) {
    auto const changed = TRY(db.execute("UPDATE run_checks SET approved = 1 WHERE id = ?1", check_id));
    if (changed == 0) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    auto checks = TRY(
        run_collect<RunCheck>(db, "SELECT " CHECK_COLUMNS " FROM run_checks WHERE id = ?1", check_from_row, check_id));
    // The update and the read are two statements, so the row can be gone by the second one; that
    // is answered like an unknown id.
    if (checks.empty()) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return std::move(checks.front());
}

// Results are tied to a run only through their check, hence the join; the run_id condition sits on
// run_checks.
Result<std::vector<CheckResult>> list_check_results(Db& db, std::string_view run_id) {
    return run_collect<CheckResult>(
        db,
        "SELECT r.id, r.check_id, r.task_id, r.attempt_id, r.kind, r.exit_code, r.duration_ms, r.output_tail, "
        "r.pre_existing_failure, r.created_at FROM run_check_results r JOIN run_checks c ON c.id = r.check_id "
        "WHERE c.run_id = ?1 ORDER BY r.created_at ASC, r.id ASC",
        check_result_from_row, run_id);
}

Result<void> insert_coverage_gap(Db& db, CoverageGap const& gap) {
    TRY(
        db.execute("INSERT INTO run_coverage_gaps (id, run_id, task_id, kind, subject, detail, created_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                   gap.id, gap.run_id, gap.task_id, gap.kind, gap.subject, gap.detail, gap.created_at));
    return {};
}

Result<std::vector<CoverageGap>> list_coverage_gaps(Db& db, std::string_view run_id) {
    return run_collect<CoverageGap>(
        db,
        "SELECT id, run_id, task_id, kind, subject, detail, created_at FROM run_coverage_gaps "
        "WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        coverage_gap_from_row, run_id);
}

// ---- Snapshots, listing and deletion ----

Result<std::optional<RunSnapshot>> load_run_snapshot(Db& db, std::string_view run_id) {
    auto runs = TRY(run_collect<Run>(db, "SELECT " RUN_COLUMNS " FROM runs WHERE id = ?1", run_from_row, run_id));
    if (runs.empty()) return std::optional<RunSnapshot>{};
    RunSnapshot snapshot;
    snapshot.run = std::move(runs.front());
    snapshot.tasks =
        TRY(run_collect<Task>(db,
                              "SELECT id, run_id, title, brief, state, blocked_reason, created_at, updated_at "
                              "FROM run_tasks WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
                              task_from_row, run_id));
    // Dependencies and attempts have no run_id in these queries, so both reach the run through
    // run_tasks. For a dependency it is the waiting task's run that counts.
    snapshot.dependencies = TRY(run_collect<TaskDependency>(
        db,
        "SELECT d.task_id, d.depends_on_task_id FROM run_task_dependencies d JOIN run_tasks t ON t.id = d.task_id "
        "WHERE t.run_id = ?1 ORDER BY d.task_id ASC, d.depends_on_task_id ASC",
        dependency_from_row, run_id));
    snapshot.assignments = TRY(run_collect<AgentAssignment>(
        db,
        "SELECT id, run_id, agent_type, model_id, secondary_model_id, permission_mode, role_label, created_at "
        "FROM run_agent_assignments WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        assignment_from_row, run_id));
    snapshot.attempts = TRY(run_collect<Attempt>(
        db,
        "SELECT a.id, a.task_id, a.agent_assignment_id, a.agent_session_id, a.attempt_number, a.outcome, "
        "a.started_at, a.ended_at FROM run_attempts a JOIN run_tasks t ON t.id = a.task_id "
        "WHERE t.run_id = ?1 ORDER BY a.started_at ASC, a.id ASC",
        attempt_from_row, run_id));
    snapshot.spend = TRY(run_collect<RunSpend>(
        db,
        "SELECT id, run_id, task_id, attempt_id, amount_micros, usd_micros, asset_symbol, kind, source, "
        "payment_source, input_tokens, output_tokens, created_at FROM run_spend WHERE run_id = ?1 "
        "ORDER BY created_at ASC, id ASC",
        spend_from_row, run_id));
    snapshot.findings = TRY(run_collect<Finding>(
        db,
        "SELECT id, run_id, task_id, attempt_id, claim, confidence, evidence_json, proposed_artifact_json, "
        "needs_approval, status, created_at, updated_at FROM run_findings WHERE run_id = ?1 "
        "ORDER BY created_at ASC, id ASC",
        finding_from_row, run_id));
    snapshot.checks = TRY(list_checks(db, run_id));
    snapshot.leases = TRY(list_leases(db, run_id));
    snapshot.check_results = TRY(list_check_results(db, run_id));
    snapshot.coverage_gaps = TRY(list_coverage_gaps(db, run_id));
    // The run may have gone since its row was read; the snapshot then carries no owner.
    snapshot.profile_id = TRY(run_profile_id(db, run_id)).value_or("");
    return std::optional<RunSnapshot>{std::move(snapshot)};
}

Result<std::vector<Run>> list_runs_for_profile(Db& db, std::string_view profile_id) {
    return run_collect<Run>(db,
                            "SELECT " RUN_COLUMNS " FROM runs WHERE profile_id = ?1 ORDER BY created_at ASC, id ASC",
                            run_from_row, profile_id);
}

Result<std::vector<RunSnapshot>> list_run_snapshots_for_profile(Db& db, std::string_view profile_id) {
    auto const runs = TRY(list_runs_for_profile(db, profile_id));
    std::vector<RunSnapshot> snapshots;
    snapshots.reserve(runs.size());
    for (auto const& run : runs) {
        auto snapshot = TRY(load_run_snapshot(db, run.id));
        // A run deleted between the listing and its own load fails the whole list with NotFound
        // instead of being left out.
        if (!snapshot) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
        snapshots.push_back(std::move(*snapshot));
    }
    return snapshots;
}

// Deletes a run only if it belongs to the profile and has settled. The answer is false for a
// missing run, another profile's run and one still running or interrupted, with nothing removed.
// The statuses named in the DELETE are the ones is_open rejects, so a new final status has to be
// added here as well.
Result<bool> delete_settled_run_for_profile(Db& db, std::string_view run_id, std::string_view profile_id) {
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Deferred));
    auto const deleted =
        TRY(db.execute("DELETE FROM runs WHERE id = ?1 AND profile_id = ?2 "
                       "AND status IN ('completed', 'partial', 'failed', 'cancelled')",
                       run_id, profile_id));
    // The sessions go only when the run's row went, and in the same transaction, so a failure here
    // does not leave the run deleted with its sessions behind. They are found by the run's id in
    // thread_id.
    if (deleted == 1) {
        TRY(db.execute("DELETE FROM runtime_sessions WHERE thread_id = ?1 AND profile_id = ?2", run_id, profile_id));
    }
    TRY(transaction.commit());
    return deleted == 1;
}

}  // namespace tavro::runs
