#pragma once
// The run store: every statement over the twelve run tables. Synchronous on the connection it is
// given, which must have foreign keys on (init_db's connections do), or the cascades of a run's
// deletion do nothing. The store writes what it is given: it makes no ids and checks no records;
// the only times it takes itself are the ones noted below (now_ms).
//
// Failures: "Query returned no rows" (NotFound), the invalid-value error "Invalid parameter name:
// invalid {what}: {text}", the JSON-column error "Conversion error from type Text at index: 0, {}",
// the column-type error, or the database's own text ("FOREIGN KEY constraint failed", "database is
// locked", ...). A list function that meets a failure returns nothing else.
//
// The run scheduler is the one writer, one command at a time on its own connection; the read
// commands read on connections of their own. Only append_event, add_task and the settled-run
// delete open a transaction (or savepoint) of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"
#include "runs/run_records.hpp"

namespace tavro::runs {

using database::Db;

// ---- Runs, tasks and task transitions ----

Result<void> create_run(Db& db, Run const& run, std::string_view profile_id);
// The task and its edges, all or nothing: a dependency that fails to insert (no such task, or
// named twice) leaves neither the task nor any earlier edge, so a readiness pass can never start
// the task with fewer prerequisites than asked.
Result<void> add_task(Db& db, Task const& task, std::vector<std::string> const& depends_on);
// Refuses a move the transition table does not allow ("invalid task transition: running ->
// pending") and a stored state outside TaskState ("invalid task state: ..."); sets the reason
// (none clears it) and updated_at = now_ms.
Result<void> transition_task(Db& db, std::string_view task_id, TaskState target,
                             std::optional<std::string> const& blocked_reason);
// Whether the table lets a task move from `from` to `to`.
bool transition_allowed(TaskState from, TaskState to);
// Pending tasks of the run whose every dependency is done, oldest first (then by id).
Result<std::vector<std::string>> ready_task_ids(Db& db, std::string_view run_id);
// Pending tasks of the run with a failed or cancelled dependency, oldest first, each with the
// title (or id, for an empty title) of its earliest such dependency.
Result<std::vector<std::pair<std::string, std::string>>> unsatisfiable_task_ids(Db& db, std::string_view run_id);
// None when no run has the id; a run without a profile fails with the column-type error.
Result<std::optional<std::string>> run_profile_id(Db& db, std::string_view run_id);
Result<bool> run_owned_by_profile(Db& db, std::string_view run_id, std::string_view profile_id);

// ---- Event log ----

struct AppendOutcome {
    enum class Kind { Inserted, Duplicate };
    Kind kind = Kind::Inserted;
    std::int64_t sequence = 0;  // only for Inserted
    bool operator==(AppendOutcome const&) const = default;
};
// Numbers the event one above the run's highest (1 for its first) inside one BEGIN IMMEDIATE
// transaction, so appends on any number of connections never share a number and leave no gap. An
// event whose id, or whose (attempt, provider event id), is already in the log is a Duplicate and
// writes nothing. A run that does not exist fails with the foreign-key error.
Result<AppendOutcome> append_event(Db& db, NewRunEvent const& event);
// The run's events with a sequence above `after_sequence`, in order.
Result<std::vector<RunEvent>> list_events(Db& db, std::string_view run_id, std::int64_t after_sequence);

// ---- Attempts and spend ----

Result<void> insert_attempt(Db& db, Attempt const& attempt);
// The first finish wins; a later one succeeds and changes nothing. The outcome must be
// "completed", "failed" or "parse_failed" ("invalid attempt outcome: ...").
Result<void> finish_attempt(Db& db, std::string_view attempt_id, std::string_view outcome, std::int64_t ended_at);
// The task's attempts still open, ended now with the outcome "interrupted" (a relaunch moving the
// task back: no job outlived the restart); their ids, oldest first.
Result<std::vector<std::string>> finish_interrupted_attempts(Db& db, std::string_view task_id, std::int64_t ended_at);
Result<std::int64_t> max_attempt_number(Db& db, std::string_view task_id);
Result<void> insert_spend(Db& db, RunSpend const& spend);
// Lines without a USD amount add nothing.
Result<std::int64_t> total_run_usd_micros(Db& db, std::string_view run_id);

// ---- Workspace leases ----

// State "requested", created_at = now_ms, no paths.
Result<void> insert_lease(Db& db, NewLease const& lease);
Result<std::optional<WorkspaceLease>> get_lease(Db& db, std::string_view lease_id);
Result<std::vector<WorkspaceLease>> list_leases(Db& db, std::string_view run_id);
// One of the six state texts ("invalid lease state: ..." otherwise, before any database work);
// paths given replace the stored ones, absent ones keep them; released_at is now_ms for
// "released" and cleared for every other state.
Result<void> update_lease_state(Db& db, std::string_view lease_id, std::string_view state,
                                std::optional<std::string> const& root_path,
                                std::optional<std::string> const& base_revision);

// ---- Findings, checks and coverage gaps ----

Result<void> insert_finding(Db& db, Finding const& finding);
// "accepted", "rejected" or "superseded" only ("open" is refused); updated_at = now_ms.
Result<void> update_finding_status(Db& db, std::string_view finding_id, std::string_view status);
// Whether some finding of the task has a non-empty evidence list. Findings are walked oldest first
// and the walk stops at the first non-empty list, so a damaged text after it is never read.
Result<bool> task_has_evidence(Db& db, std::string_view task_id);
// A JSON text column read strictly (a key repeated in an object fails); any failure is the
// JSON-column error.
Result<std::vector<Evidence>> deserialize_evidence(std::string_view text);
Result<ProposedArtifact> deserialize_artifact(std::string_view text);
// Any JSON value, as compact text.
Result<std::string> deserialize_payload(std::string_view text);
Result<std::vector<RunCheck>> list_checks(Db& db, std::string_view run_id);
Result<RunCheck> approve_check(Db& db, std::string_view check_id);
Result<std::vector<CheckResult>> list_check_results(Db& db, std::string_view run_id);
Result<void> insert_coverage_gap(Db& db, CoverageGap const& gap);
Result<std::vector<CoverageGap>> list_coverage_gaps(Db& db, std::string_view run_id);

// ---- Snapshots, listing and deletion ----

// None when no run has the id. Twelve queries, one per list, never one per task.
Result<std::optional<RunSnapshot>> load_run_snapshot(Db& db, std::string_view run_id);
// The profile's runs, oldest first.
Result<std::vector<Run>> list_runs_for_profile(Db& db, std::string_view profile_id);
// A run that vanishes between the listing and its snapshot fails the whole listing.
Result<std::vector<RunSnapshot>> list_run_snapshots_for_profile(Db& db, std::string_view profile_id);
// Deletes the run when the profile owns it and it has settled, together with the profile's
// runtime sessions whose thread is the run, in one transaction; false (nothing changed) otherwise.
Result<bool> delete_settled_run_for_profile(Db& db, std::string_view run_id, std::string_view profile_id);

}  // namespace tavro::runs
