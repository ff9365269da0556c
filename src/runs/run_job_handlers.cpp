/*
 * Carries out the scheduler's workspace and check commands, splitting the slow ones in two. A
 * start handler checks and records state on the scheduler's connection, then spawns a job whose
 * blocking work runs on the pool; the job touches no database and sends its outcome back through
 * the queue as a Finish command. The finish handler records that outcome in one transaction,
 * rereading the task's state because other commands may have run in between. A run is marked busy
 * in the shared RunJobs from the start until its finish is handled, so each successful start there
 * needs exactly one finish.
 */
#include "runs/run_job_handlers.hpp"

#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "runs/run_checks.hpp"
#include "runs/run_events.hpp"
#include "runs/run_settlement.hpp"
#include "runs/run_store.hpp"

namespace tavro::runs {
namespace {

using database::Db;

log::Logger& job_handlers_log() {
    static auto& log = log::get("run::scheduler");
    return log;
}

std::int64_t job_handlers_now() { return database::database_now_ms(system_clock()); }

std::unexpected<Error> job_handlers_refuse(std::string message) {
    return fail(ErrorKind::InvalidInput, std::move(message));
}

// Logs whatever the body throws and returns normally, so a caller's statements after the guard
// still run; the finish handlers rely on this to give their run back in RunJobs. Nothing is
// reported to the caller, and a reply the body had not sent is simply dropped.
template <class Body>
void job_handlers_guard(Body body, std::string_view what) {
    try {
        body();
    } catch (std::exception const& error) {
        job_handlers_log().error("[run-engine] {} threw: {}", what, error.what());
    } catch (...) {
        job_handlers_log().error("[run-engine] {} threw a non-standard exception", what);
    }
}

Result<void> insert_check_result(Db& db, CheckResult const& result) {
    TRY(db.execute(
        "INSERT INTO run_check_results\n            (id, check_id, task_id, attempt_id, kind, exit_code, "
        "duration_ms,\n             output_tail, pre_existing_failure, created_at)\n         VALUES (?1, ?2, "
        "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        result.id, result.check_id, result.task_id, result.attempt_id, result.kind, result.exit_code,
        result.duration_ms, result.output_tail, result.pre_existing_failure, result.created_at));
    return {};
}

// Stores each result and appends its event in turn, so the events keep the order of the results.
// The first failure stops the loop and leaves the earlier rows to the caller's transaction to roll
// back. An empty list writes nothing and succeeds.
Result<void> record_check_results(AppHandle& app, Db& db, std::string const& run_id,
                                  std::vector<CheckResult> const& results, std::string_view kind) {
    for (auto const& result : results) {
        TRY(insert_check_result(db, result));
        TRY(append_and_emit(app, db, check_result_event(run_id, result, kind)));
    }
    return {};
}

Result<std::vector<RunCheck>> approved_checks_of(Db& db, std::string const& run_id) {
    return approved_checks(TRY(list_checks(db, run_id)));
}

CoverageGap job_handlers_gap(std::string const& run_id, std::optional<std::string> task_id, std::string kind,
                             std::string subject, std::string detail) {
    return CoverageGap{.id = new_uuid_v4_string(),
                       .run_id = run_id,
                       .task_id = std::move(task_id),
                       .kind = std::move(kind),
                       .subject = std::move(subject),
                       .detail = std::move(detail),
                       .created_at = job_handlers_now()};
}

// ---- The background jobs: blocking work on the pool, the outcome back through the queue ----

boost::asio::awaitable<void> provisioning_job(boost::asio::any_io_executor pool, SchedulerSender queue,
                                              ProvisionRequest request, std::string lease_id, std::string run_id,
                                              std::string task_id, std::shared_ptr<SetupStop const> stop) {
    // Mode and source path are copied out before the request is moved into the worker: the Finish
    // command carries them so that a workspace which cannot be recorded can still be removed.
    auto const mode = request.mode;
    auto source_path = request.source_path;
    // Two kinds of failure nest here: the outer Result fails when the worker itself did, the inner
    // expected holds the text of a provisioning that went wrong.
    auto working = run_blocking(
        pool, [request = std::move(request), stop]() -> Result<std::expected<ProvisionedWorkspace, std::string>> {
            return provision_and_setup(request, kSetupTimeLimit, stop);
        });
    auto worked = co_await std::move(working);
    // Both failures are folded into one error text, so a worker that broke down also reaches
    // finish_provision and marks the lease failed instead of leaving it in provisioning.
    std::expected<ProvisionedWorkspace, std::string> outcome =
        worked ? std::move(*worked)
               : std::unexpected(fmt::format("workspace worker join failed: {}", worked.error().message));
    // A closed queue drops the outcome: the lease and task stay provisioning until a relaunch.
    auto sending = queue.send(FinishProvision{.lease_id = std::move(lease_id),
                                              .run_id = std::move(run_id),
                                              .task_id = std::move(task_id),
                                              .outcome = std::move(outcome),
                                              .mode = mode,
                                              .source_path = std::move(source_path)});
    (void)co_await std::move(sending);
}

// Everything a check run needs, owned by value, since the job outlives the command that started
// it. The dispatch leaves stop and jobs null and start_check_job fills them in.
struct CheckJob {
    std::string run_id;
    std::optional<std::string> task_id;  // none for the baseline
    std::filesystem::path root;
    std::vector<RunCheck> checks;
    // Has one owner at a time: the command, then this job, then the Finish command. Whoever holds
    // it last answers the requester.
    CheckReply reply;
    std::shared_ptr<SetupStop const> stop;
    std::shared_ptr<RunJobs> jobs;  // held by the dispatch, given back when the job cannot report
};

boost::asio::awaitable<void> check_job(boost::asio::any_io_executor pool, SchedulerSender queue, CheckJob job) {
    // The presence of a task id decides everything that differs between the two jobs: the kind
    // stored with the results and which Finish command is sent.
    std::string_view const kind = job.task_id ? kVerifyKind : kBaselineKind;
    auto running = run_blocking(pool,
                                [root = job.root, checks = job.checks, kind, task_id = job.task_id,
                                 stop = job.stop]() -> Result<std::vector<CheckResult>> {
                                    // Checks run under the same time limit as a workspace setup.
                                    return run_check_commands(root, checks, kind, task_id, kSetupTimeLimit, stop);
                                });
    auto ran = co_await std::move(running);
    std::optional<CheckReply> reply(std::move(job.reply));
    if (!ran) {
        // No Finish command follows a failed worker, so the run is given back here; otherwise it
        // would count as busy for as long as the process lives. It happens before the reply, so a
        // requester that acts on the answer finds the run free.
        if (job.jobs) job.jobs->finish(job.run_id);
        send_check_reply(
            reply, fail(ErrorKind::Internal, fmt::format("{} worker join failed: {}", kind, ran.error().message)));
        co_return;
    }
    // A closed queue drops the command with the reply, which the requester sees as lost.
    if (job.task_id) {
        auto sending = queue.send(FinishVerify{.run_id = std::move(job.run_id),
                                               .task_id = std::move(*job.task_id),
                                               .results = std::move(*ran),
                                               .reply = std::move(reply)});
        (void)co_await std::move(sending);
    } else {
        auto sending = queue.send(
            FinishBaseline{.run_id = std::move(job.run_id), .results = std::move(*ran), .reply = std::move(reply)});
        (void)co_await std::move(sending);
    }
}

// Spawns the job on the runtime's executor and returns without waiting. The caller must already
// have had a successful jobs->start for this run, and must have no step left that can fail,
// because the reply now belongs to the job.
void start_check_job(SchedulerContext& context, CheckJob job) {
    job.stop = context.stops->for_run(job.run_id);
    job.jobs = context.jobs;
    auto& runtime = context.app.runtime();
    boost::asio::co_spawn(runtime.executor(),
                          check_job(runtime.blocking_executor(), context.own_sender, std::move(job)),
                          boost::asio::detached);
}

Result<std::optional<std::string>> run_root_path(Db& db, std::string const& run_id) {
    return db.query_one<std::optional<std::string>>("SELECT root_path FROM runs WHERE id = ?1", run_id);
}

// Picks the directory to verify in: the task's newest active lease, else the run's own root, else
// nothing. A lease in state setup_failed or released does not count, so a task whose only lease
// failed its setup is checked in the run's root. COALESCE also skips an active lease whose
// root_path is null.
Result<std::optional<std::string>> task_root_path(Db& db, std::string const& run_id, std::string const& task_id) {
    return db.query_one<std::optional<std::string>>(
        "SELECT COALESCE(\n            (SELECT root_path FROM run_workspace_leases\n             WHERE run_id = ?1 AND "
        "task_id = ?2 AND state = 'active'\n             ORDER BY created_at DESC LIMIT 1),\n            (SELECT "
        "root_path FROM runs WHERE id = ?1)\n         )",
        run_id, task_id);
}

// Both ids must match, so a task id paired with another run's id finds no row.
Result<std::string> task_state_in_run(Db& db, std::string const& run_id, std::string const& task_id) {
    return db.query_one<std::string>("SELECT state FROM run_tasks WHERE id = ?1 AND run_id = ?2", task_id, run_id);
}

// The dispatch steps of a baseline: a started job answers later (true), else nothing started.
Result<bool> dispatch_baseline(SchedulerContext& context, StartBaseline& command) {
    auto& db = context.db;
    TRY(ensure_run_takes_work(db, command.run_id));
    auto const checks = TRY(list_checks(db, command.run_id));
    auto const root = TRY(run_root_path(db, command.run_id));
    // Recorded before the approved checks are looked at, so the gaps are there even when no check
    // can run.
    for (auto const& check : checks) {
        if (check.approved) continue;
        TRY(record_coverage_gap(context.app, db,
                                job_handlers_gap(command.run_id, std::nullopt, "check_unapproved", check.name,
                                                 "check was declared but not approved for baseline execution")));
    }
    auto approved = approved_checks(checks);
    if (approved.empty()) return false;
    if (root) {
        // A refused start means the run may not take a job now, and the requester gets the same
        // text as for a missing run. Nothing was started, so there is nothing to give back.
        if (!context.jobs->start(command.run_id)) return fail(ErrorKind::NotFound, "run not found");
        start_check_job(context, CheckJob{.run_id = command.run_id,
                                          .task_id = std::nullopt,
                                          .root = std::filesystem::path(*root),
                                          .checks = std::move(approved),
                                          .reply = std::move(command.reply),
                                          .stop = nullptr,
                                          .jobs = nullptr});
        return true;
    }
    for (auto const& check : approved) {
        TRY(record_coverage_gap(context.app, db,
                                job_handlers_gap(command.run_id, std::nullopt, "not_provisioned", check.name,
                                                 "run has no root path for check execution")));
    }
    return false;
}

// Moves a running task to verifying and starts its checks, with the same true and false meaning as
// dispatch_baseline. Unapproved checks leave no gap here; only approved ones that have no
// directory to run in do.
Result<bool> dispatch_verify(SchedulerContext& context, StartVerify& command) {
    auto& db = context.db;
    TRY(ensure_run_takes_work(db, command.run_id));
    auto const text = TRY(task_state_in_run(db, command.run_id, command.task_id));
    auto const state = from_text<TaskState>(text);
    // A state text the enum does not know is reported as corrupt data rather than as a task in the
    // wrong state.
    if (!state) return fail(ErrorKind::Corrupt, fmt::format("invalid task state: {}", text));
    // A task already in verifying passes through without a write or an event, so a verify can be
    // asked for again while the state stands.
    if (*state == TaskState::Running) {
        TRY(transition_task(db, command.task_id, TaskState::Verifying, std::nullopt));
        TRY(fault_point("run_scheduler.start_verify.after_write"));
        TRY(append_and_emit(context.app, db, task_state_event(command.run_id, command.task_id, TaskState::Verifying)));
    } else if (*state != TaskState::Verifying) {
        return job_handlers_refuse(fmt::format("task must be running or verifying; current state is {}", text));
    }
    auto approved = TRY(approved_checks_of(db, command.run_id));
    auto const root = TRY(task_root_path(db, command.run_id, command.task_id));
    // With no approved check the task has still moved to verifying; finish_verify, called next
    // with no results, takes it on to review in the same transaction.
    if (approved.empty()) return false;
    if (root) {
        if (!context.jobs->start(command.run_id)) return fail(ErrorKind::NotFound, "run not found");
        start_check_job(context, CheckJob{.run_id = command.run_id,
                                          .task_id = command.task_id,
                                          .root = std::filesystem::path(*root),
                                          .checks = std::move(approved),
                                          .reply = std::move(command.reply),
                                          .stop = nullptr,
                                          .jobs = nullptr});
        return true;
    }
    for (auto const& check : approved) {
        TRY(record_coverage_gap(context.app, db,
                                job_handlers_gap(command.run_id, command.task_id, "not_provisioned", check.name,
                                                 "task has no active workspace or run root")));
    }
    return false;
}

// Stores the outcome of a provisioning job on the lease and, if the task is still waiting for it,
// on the task. It runs inside the caller's transaction, so lease, task, events and run status
// change together or not at all.
Result<void> finish_provision(SchedulerContext& context, FinishProvision const& command) {
    auto& db = context.db;
    // Read now: a task cancelled meanwhile keeps its state, the lease is stored all the same.
    bool const provisioning =
        TRY(task_state_in_run(db, command.run_id, command.task_id)) == text_of(TaskState::Provisioning);
    if (!command.outcome) {
        // No root or base revision is passed, as a failed provisioning has no workspace to name;
        // the error text goes into the lease event only.
        TRY(update_lease_state(db, command.lease_id, "failed", std::nullopt, std::nullopt));
        if (provisioning) TRY(transition_task(db, command.task_id, TaskState::Failed, std::nullopt));
        TRY(append_and_emit(context.app, db,
                            lease_state_event(command.run_id, command.task_id, command.lease_id, "failed", nullptr,
                                              std::nullopt, command.outcome.error())));
        if (provisioning)
            TRY(append_and_emit(context.app, db, task_state_event(command.run_id, command.task_id, TaskState::Failed)));
        return recompute_ready_and_status(context.app, db, command.run_id);
    }
    auto const& workspace = *command.outcome;
    // The lease row gets the path in the same converted form that lease_state_event puts in the
    // payload, so the two agree even for a path with invalid bytes.
    auto const root = unicode::to_valid_utf8(workspace.root_path.native());
    std::optional<std::int32_t> const setup_exit =
        workspace.setup ? std::optional<std::int32_t>(workspace.setup->exit_code) : std::nullopt;
    // A workspace without a setup counts as good: no setup or exit code 0 gives active, exit code
    // 2 gives setup_failed. The directory exists in both cases, so its root and base revision are
    // stored either way.
    std::string_view const state = !setup_exit || *setup_exit == 0 ? "active" : "setup_failed";
    TRY(update_lease_state(db, command.lease_id, state, root, workspace.base_revision));
    if (provisioning) TRY(transition_task(db, command.task_id, TaskState::Ready, std::nullopt));
    TRY(fault_point("run_scheduler.finish_provision.after_write"));
    TRY(append_and_emit(context.app, db,
                        lease_state_event(command.run_id, command.task_id, command.lease_id, state, &workspace,
                                          setup_exit, std::nullopt)));
    if (provisioning)
        TRY(append_and_emit(context.app, db, task_state_event(command.run_id, command.task_id, TaskState::Ready)));
    // Comes last because it works from the task states written above.
    return recompute_ready_and_status(context.app, db, command.run_id);
}

}  // namespace

// ---- Workspaces ----

Result<WorkspaceLease> start_provision_handler(SchedulerContext& context, StartProvision const& command) {
    // Held from here: a delete beside it is refused until its finish is handled.
    if (!context.jobs->start(command.run_id)) return fail(ErrorKind::NotFound, "run not found");
    // Gives the run back on each early return below, such as a task that is not ready or a failed
    // insert. Once the job is spawned, finish_provision_handler does that instead, and doing both
    // would release the run twice. It keeps references only, so it must not outlive the command.
    struct Hold {
        RunJobs& jobs;
        std::string const& run_id;
        bool spawned = false;
        ~Hold() {
            if (!spawned) jobs.finish(run_id);
        }
    } hold{*context.jobs, command.run_id};
    auto& db = context.db;
    // The title is read along with the state because the workspace's slug is made from it.
    auto const [title, state] = TRY(db.query_one<std::tuple<std::string, std::string>>(
        "SELECT title, state FROM run_tasks WHERE id = ?1 AND run_id = ?2", command.task_id, command.run_id));
    // This also stops a second provisioning of the same task: the first one moves it out of ready.
    if (state != text_of(TaskState::Ready)) {
        return job_handlers_refuse(fmt::format("task must be ready before provisioning; current state is {}", state));
    }
    NewLease const lease{
        .id = new_uuid_v4_string(), .run_id = command.run_id, .task_id = command.task_id, .mode = command.mode};
    // NewLease carries no state, so the provisioning state is set by the update that follows.
    TRY(insert_lease(db, lease));
    TRY(update_lease_state(db, lease.id, "provisioning", std::nullopt, std::nullopt));
    TRY(transition_task(db, command.task_id, TaskState::Provisioning, std::nullopt));
    TRY(fault_point("run_scheduler.start_provision.after_write"));
    TRY(append_and_emit(context.app, db,
                        lease_state_event(command.run_id, command.task_id, lease.id, "provisioning", nullptr,
                                          std::nullopt, std::nullopt)));
    TRY(append_and_emit(context.app, db, task_state_event(command.run_id, command.task_id, TaskState::Provisioning)));
    TRY(recompute_ready_and_status(context.app, db, command.run_id));
    // Read back after the updates, so the answer shows the lease as stored, and before the spawn,
    // so a failure here leaves no job behind.
    auto stored = TRY(get_lease(db, lease.id));
    if (!stored) return fail(ErrorKind::NotFound, "workspace lease disappeared after insertion");

    ProvisionRequest request{.run_id = command.run_id,
                             .task_id = command.task_id,
                             .task_slug = slugify(title),
                             .workspaces_root = context.workspace_root,
                             .source_path = command.source_path,
                             .setup_script = command.setup_script,
                             .mode = command.mode};
    auto& runtime = context.app.runtime();
    // The job may begin before this command's writes are committed. That does no harm to the
    // order: its outcome comes back through the queue, and the scheduler takes it up only after
    // this command.
    boost::asio::co_spawn(
        runtime.executor(),
        provisioning_job(runtime.blocking_executor(), context.own_sender, std::move(request), lease.id, command.run_id,
                         command.task_id, context.stops->for_run(command.run_id)),
        boost::asio::detached);
    // Nothing that can return early may stand between the spawn and this line, or the run would be
    // given back while its job is working.
    hold.spawned = true;
    return std::move(*stored);
}

namespace {

void remove_unrecorded_workspace(SchedulerContext& context, FinishProvision const& command) {
    // Posted to the pool because removing a directory blocks, and with copies of every value
    // because the command is gone by the time it runs. No one waits for the result; a failure, or
    // a branch the removal kept, shows up only in the log.
    boost::asio::post(context.app.runtime().blocking_executor(),
                      [root = command.outcome->root_path.string(), source = command.source_path, mode = command.mode,
                       workspaces_root = context.workspace_root] {
                          auto removed = release(root, source, mode, workspaces_root);
                          if (!removed) {
                              job_handlers_log().warn("[run-engine] could not remove the unrecorded workspace {}: {}",
                                                      root, removed.error().message);
                          } else if (removed->kept_branch) {
                              job_handlers_log().warn("[run-engine] {}", kept_branch_note(*removed->kept_branch));
                          }
                      });
}

}  // namespace

// Records the outcome and, when that fails, has the workspace removed. Nobody is answered here, as
// the requester already got the lease in state provisioning, so a failure is only logged.
void finish_provision_handler(SchedulerContext& context, FinishProvision const& command) {
    job_handlers_guard(
        [&] {
            auto finished =
                in_run_transaction(context.app, context.db, [&] { return finish_provision(context, command); });
            if (!finished) {
                job_handlers_log().error("[run-engine] workspace provision completion failed: {}",
                                         finished.error().message);
                // No row names what the job made (its lease gone or its finish undone): it goes.
                if (command.outcome) remove_unrecorded_workspace(context, command);
            }
        },
        "workspace provision completion");
    // Stands outside the guard so that it runs after a failure or an exception too, and after the
    // transaction has ended, so a delete is not let in while the outcome is still being written.
    context.jobs->finish(command.run_id);
}

// Marks the lease released and tells the windows. The row is read after the update, so an unknown
// id shows up as not found here and the answer carries the new state.
Result<WorkspaceLease> release_lease_handler(SchedulerContext& context, ReleaseLease const& command) {
    auto& db = context.db;
    TRY(update_lease_state(db, command.lease_id, "released", std::nullopt, std::nullopt));
    auto lease = TRY(get_lease(db, command.lease_id));
    if (!lease) return fail(ErrorKind::NotFound, "workspace lease not found after release");
    // The note about a kept branch travels in the event's error member, although the release
    // succeeded; the member is null when no branch was kept.
    auto const note =
        command.kept_branch ? std::optional<std::string>(kept_branch_note(*command.kept_branch)) : std::nullopt;
    TRY(append_and_emit(
        context.app, db,
        lease_state_event(lease->run_id, lease->task_id, lease->id, "released", nullptr, std::nullopt, note)));
    TRY(recompute_ready_and_status(context.app, db, lease->run_id));
    return std::move(*lease);
}

// ---- Checks ----

Result<std::vector<RunCheck>> declare_checks_handler(SchedulerContext& context, DeclareChecks const& command) {
    auto& db = context.db;
    // Asked first so that an unknown run is answered as not found, ahead of the question whether
    // it takes work.
    if (!TRY(db.query_one<bool>("SELECT EXISTS(SELECT 1 FROM runs WHERE id = ?1)", command.run_id)))
        return fail(ErrorKind::NotFound, "run not found");
    TRY(ensure_run_takes_work(db, command.run_id));
    std::vector<RunCheck> declared;
    for (auto const& declaration : command.checks) {
        // Names and commands are tested one by one inside the loop: if the third is blank, the
        // first two are already inserted, and only a rollback of the surrounding transaction takes
        // them out again.
        if (unicode::is_blank(declaration.name)) return job_handlers_refuse("check name must not be empty");
        if (unicode::is_blank(declaration.command))
            return job_handlers_refuse(fmt::format("check {} command must not be empty", declaration.name));
        RunCheck check{.id = new_uuid_v4_string(),
                       .run_id = command.run_id,
                       .name = declaration.name,
                       .command = declaration.command,
                       .approved = false,
                       .created_at = job_handlers_now()};
        TRY(
            db.execute("INSERT INTO run_checks (id, run_id, name, command, approved, created_at)\n         VALUES (?1, "
                       "?2, ?3, ?4, ?5, ?6)",
                       check.id, check.run_id, check.name, check.command, 0, check.created_at));
        auto event = event_for_task_or_run(
            check.run_id, std::nullopt, RunEventType::CheckDeclared,
            {{"approved", false}, {"check_id", check.id}, {"command", check.command}, {"name", check.name}});
        // The event takes the row's time, since the builder read the clock a second time and could
        // differ by some milliseconds.
        event.created_at = check.created_at;
        TRY(append_and_emit(context.app, db, event));
        declared.push_back(std::move(check));
    }
    return declared;
}

// Approves one check and announces it. The run is looked up first because the command names only
// the check.
Result<RunCheck> approve_check_handler(SchedulerContext& context, ApproveCheck const& command) {
    auto const run_id =
        TRY(context.db.query_optional<std::string>("SELECT run_id FROM run_checks WHERE id = ?1", command.check_id));
    // An unknown check has no run to ask about, so it goes on to approve_check, which gives the
    // answer for that case.
    if (run_id) TRY(ensure_run_takes_work(context.db, *run_id));
    auto check = TRY(approve_check(context.db, command.check_id));
    TRY(append_and_emit(context.app, context.db,
                        event_for_task_or_run(check.run_id, std::nullopt, RunEventType::CheckApproved,
                                              {{"check_id", check.id}, {"name", check.name}})));
    return check;
}

// A baseline or verify is dispatched as a job that answers later, or, with no approved check to run,
// finished at once.
template <typename Command, typename Dispatch, typename Finish>
void start_check_handler(SchedulerContext& context, Command& command, Dispatch dispatch, Finish finish,
                         char const* label) {
    // Declared outside the guard so that, if finish throws, the transaction is rolled back during
    // unwinding before the unsent reply is dropped.
    std::optional<CheckReply> reply;
    job_handlers_guard(
        [&] {
            auto transaction = RunTransaction::begin(context.app, context.db);
            if (!transaction) {
                (void)command.reply.send(fail(std::move(transaction).error()));
                return;
            }
            // The dispatch moves the reply out of the command only when it returns true; the
            // branches below depend on that to answer exactly once.
            auto dispatched = dispatch(context, command);
            if (!dispatched) {
                // Moves the transaction into an optional to end it early: the rollback is done
                // before the requester hears of the failure, so what it reads next no longer holds
                // the undone writes.
                std::optional<RunTransaction> undone(std::move(*transaction));
                undone.reset();
                job_handlers_log().error("[run-engine] {} failed: {}", label, dispatched.error().message);
                (void)command.reply.send(fail(std::move(dispatched).error()));
                return;
            }
            if (*dispatched) {
                // The job answers later; what the dispatch wrote (the move to verifying, gaps) stands.
                if (auto committed = transaction->commit(); !committed)
                    job_handlers_log().error("[run-engine] {} commit failed: {}", label, committed.error().message);
                // No reply on this path, even if the commit failed: it already belongs to the
                // running job, which answers through its Finish command.
                return;
            }
            // Nothing was started, so the run was never marked busy and no jobs->finish is due;
            // the finish step runs in the transaction the dispatch wrote in.
            reply.emplace(std::move(command.reply));
            auto finished = finish();
            if (finished) {
                // A failed commit replaces the results, so the requester is not told of success
                // for writes that were undone.
                if (auto committed = transaction->commit(); !committed) finished = fail(std::move(committed).error());
            }
            send_check_reply(reply, std::move(finished));
        },
        label);
}

// When nothing could be started, the baseline is finished with an empty result list, so the
// requester gets a successful empty answer and the gaps tell why.
void start_baseline_handler(SchedulerContext& context, StartBaseline& command) {
    start_check_handler(
        context, command, dispatch_baseline,
        [&] { return finish_baseline(context.app, context.db, command.run_id, {}); }, "baseline dispatch");
}

void finish_baseline_handler(SchedulerContext& context, FinishBaseline& command) {
    job_handlers_guard(
        [&] {
            // The transaction is complete before the reply is sent, so a requester that is
            // answered with results finds them stored. A failed commit reaches it as the error.
            send_check_reply(command.reply, in_run_transaction(context.app, context.db, [&] {
                                 return finish_baseline(context.app, context.db, command.run_id,
                                                        std::move(command.results));
                             }));
        },
        "baseline completion");
    // Outside the guard, like the provisioning's, so the run is given back even when recording
    // failed or threw.
    context.jobs->finish(command.run_id);
}

// With nothing started, finish_verify gets no results and the task still reaches review, where
// complete_task_handler looks at the gates.
void start_verify_handler(SchedulerContext& context, StartVerify& command) {
    start_check_handler(
        context, command, dispatch_verify,
        [&] { return finish_verify(context.app, context.db, command.run_id, command.task_id, {}); }, "verify dispatch");
}

void finish_verify_handler(SchedulerContext& context, FinishVerify& command) {
    job_handlers_guard(
        [&] {
            send_check_reply(command.reply, in_run_transaction(context.app, context.db, [&] {
                                 return finish_verify(context.app, context.db, command.run_id, command.task_id,
                                                      std::move(command.results));
                             }));
        },
        "verify completion");
    // Matches the jobs->start in dispatch_verify.
    context.jobs->finish(command.run_id);
}

// Moves a task from review to done when no blocker is left, and otherwise answers the blockers. An
// empty list therefore means done.
Result<std::vector<std::string>> complete_task_handler(SchedulerContext& context, CompleteTask const& command) {
    auto& db = context.db;
    auto const state = TRY(task_state_in_run(db, command.run_id, command.task_id));
    if (state != text_of(TaskState::Review))
        return job_handlers_refuse(fmt::format("task must be in review; current state is {}", state));
    // Evidence and gates are read fresh on each call, with the checks approved at this moment, so
    // a check approved after the verify is taken into account as well.
    bool const has_evidence = TRY(task_has_evidence(db, command.task_id));
    auto const approved = TRY(approved_checks_of(db, command.run_id));
    auto const gates = TRY(completion_gates(db, command.task_id, approved));
    auto blockers = completion_blockers(has_evidence, gates);
    if (blockers.empty()) {
        TRY(transition_task(db, command.task_id, TaskState::Done, std::nullopt));
        TRY(append_and_emit(context.app, db, task_state_event(command.run_id, command.task_id, TaskState::Done)));
        TRY(recompute_ready_and_status(context.app, db, command.run_id));
        return blockers;
    }
    // A rejected completion is returned as a success carrying the blockers: a failure would make a
    // surrounding run transaction roll back and lose this event. The task stays in review and can
    // be tried again.
    TRY(append_and_emit(context.app, db,
                        event_for_task_or_run(command.run_id, command.task_id, RunEventType::TaskCompletionRejected,
                                              {{"blockers", blockers}})));
    return blockers;
}

// Records the results and refreshes the run's status. It opens no transaction of its own; both
// callers, the dispatch without a job and the completion handler, already hold one.
Result<std::vector<CheckResult>> finish_baseline(AppHandle& app, Db& db, std::string const& run_id,
                                                 std::vector<CheckResult> results) {
    TRY(record_check_results(app, db, run_id, results, kBaselineKind));
    TRY(recompute_ready_and_status(app, db, run_id));
    return results;
}

Result<std::vector<CheckResult>> finish_verify(AppHandle& app, Db& db, std::string const& run_id,
                                               std::string const& task_id, std::vector<CheckResult> results) {
    // Results are kept whatever became of the task, so checks that ran for a task cancelled
    // meanwhile still show in the log.
    TRY(record_check_results(app, db, run_id, results, kVerifyKind));
    // Read now, not when the checks started: a task cancelled meanwhile stays cancelled.
    auto const state = TRY(db.query_one<std::string>("SELECT state FROM run_tasks WHERE id = ?1", task_id));
    if (state == text_of(TaskState::Verifying)) {
        TRY(transition_task(db, task_id, TaskState::Review, std::nullopt));
        TRY(append_and_emit(app, db, task_state_event(run_id, task_id, TaskState::Review)));
    }
    TRY(recompute_ready_and_status(app, db, run_id));
    return results;
}

// Answers at most once: the reply is taken out and the optional emptied before the send, so a
// second call with the same optional does nothing, and neither does a call with an empty one.
void send_check_reply(std::optional<CheckReply>& reply, Result<std::vector<CheckResult>> result) {
    if (!reply) return;
    auto taken = std::move(*reply);
    reply.reset();
    // A requester that stopped waiting does not undo what was recorded.
    (void)taken.send(std::move(result));
}

// Stores the gap and appends its event, in that order, within whatever transaction the caller
// holds. A failed append leaves the inserted row for that transaction to undo.
Result<void> record_coverage_gap(AppHandle& app, Db& db, CoverageGap const& gap) {
    TRY(insert_coverage_gap(db, gap));
    TRY(append_and_emit(
        app, db,
        event_for_task_or_run(
            gap.run_id, gap.task_id, RunEventType::CoverageGapRecorded,
            {{"detail", member_of(gap.detail)}, {"gap_id", gap.id}, {"kind", gap.kind}, {"subject", gap.subject}})));
    return {};
}

}  // namespace tavro::runs
