/*
 * Puts the changes to a run through one scheduler thread, so that its loop starts them one after
 * another in queue order. Each RunEngineState method packs its arguments into a command, and
 * run_engine_ask queues it with a one-use reply and waits for the answer. The thread, its queue
 * and its database connection come into being on the first call that needs a sender. Leaving means
 * setting the stop flag, closing the queue and then joining the thread. The page commands at the
 * end sit on top: those that name a run or a check test its ownership first, then call the engine
 * and turn records into JSON.
 */
#include "runs/run_engine.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "runs/run_reads.hpp"

namespace tavro::runs {
namespace {

// Shared by the three places in sender() that take the slot lock, so a caller sees the same text
// whichever of them fails.
constexpr std::string_view kSlotPoisoned = "run scheduler sender lock poisoned";

// The logger is looked up on the first call and the reference kept, so later calls skip the
// lookup.
log::Logger& run_engine_log() {
    static auto& log = log::get("run::scheduler");
    return log;
}

// Body of the scheduler thread. The start reconciliation finishes before the first receive, so
// commands sent meanwhile wait in the queue and never see the state before it. Each
// process_command call returns before the next command is taken. The loop ends when receiving
// fails or when the stop flag is found set. The three references must outlive the coroutine;
// run_scheduler_thread holds what they refer to.
boost::asio::awaitable<void> scheduler_loop(SchedulerContext& context, Receiver<SchedulerCommand>& inbox,
                                            std::atomic<bool> const& stopping) {
    reconcile_at_start(context);
    while (true) {
        auto receiving = inbox.receive();
        auto next = co_await std::move(receiving);
        // A failed receive means no further command will be taken, and it ends the loop quietly,
        // without an error in the log.
        if (!next) break;
        // Closed for the exit: what is still queued goes unanswered, each requester told so.
        if (stopping.load()) break;
        process_command(context, std::move(*next));
    }
}

// Thread entry, which owns the context and the receiving half by value. As parameters they are
// destroyed after the local loop, so the coroutine that refers to them is gone first. The stop
// flag refers to the thread's own copy of the shared pointer, so the flag stays valid even if the
// engine has detached this thread and been destroyed.
void run_scheduler_thread(std::unique_ptr<SchedulerContext> context, Receiver<SchedulerCommand> inbox,
                          std::shared_ptr<std::atomic<bool>> const& stopping) {
    // Linux takes at most 15 characters here and otherwise leaves the name unchanged;
    // "run-scheduler" has 13.
    pthread_setname_np(pthread_self(), "run-scheduler");
    boost::asio::io_context loop;
    // Keeps loop.run() from returning while the coroutine is suspended on an empty queue and no
    // handler is ready to run.
    auto work = boost::asio::make_work_guard(loop);
    // The completion handler runs whether the loop ended by itself or by an exception. It must
    // reset the guard in both cases, or run() would never return and the join in the destructor
    // would wait forever. It captures by reference, which holds because run() below stays in this
    // function until the handler is done.
    boost::asio::co_spawn(loop, scheduler_loop(*context, inbox, *stopping), [&](std::exception_ptr const& thrown) {
        if (thrown) run_engine_log().error("[run-engine] scheduler ended abnormally");
        work.reset();
    });
    // Blocks for the whole life of the scheduler; the context and its database connection are
    // destroyed only after it returns.
    loop.run();
}

}  // namespace

// Only stores the queue's capacity. No thread or connection exists until sender() is first
// awaited.
RunEngineState::RunEngineState(std::size_t capacity) : m_capacity(capacity) {}

// The order matters: the jobs are told to stop and the queue is closed before the join, because an
// idle scheduler sits in receive() and would not end without the close.
RunEngineState::~RunEngineState() {
    stop_jobs_for_exit();
    shut_down();
    // Not joinable when no scheduler was ever started or when creating its thread failed; then
    // there is nothing to wait for.
    if (!m_thread.joinable()) return;
    // The last owner may let go on the scheduler thread itself. A thread that joins itself gets a
    // std::system_error, which would end the process when thrown from a destructor, so the thread
    // is detached instead.
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();
    } else {
        m_thread.join();
    }
}

// Goes around the queue: it acts directly on the m_stops that start_scheduler also gives to the
// context, so it need not wait behind queued commands.
void RunEngineState::stop_jobs_for_exit() { m_stops->stop_all(); }

// The flag is set before the close. In the other order the loop could take a command still in the
// queue and process it before the flag was seen. Without a started scheduler there is no sender,
// and only the flag is set.
void RunEngineState::shut_down() {
    m_stopping->store(true);
    auto slot = m_slot_lock.lock();
    if (slot && m_sender) m_sender->close();
}

// Builds the queue and the context and hands both to a new thread; the caller gets a sender back
// and has to store it. Call it only with m_start_lock held and m_sender empty, as sender() does:
// assigning to m_thread while it still holds a running thread would end the process.
Result<SchedulerSender> RunEngineState::start_scheduler(AppHandle& app, database::Db db) {
    auto channel = make_channel<SchedulerCommand>(m_capacity);
    // The context gets a copy of the sender, so the scheduler side can queue commands too. One
    // sender therefore lives as long as the loop, which is why shut_down() closes the queue
    // explicitly. The stops and jobs are the engine's own members, shared by both sides.
    auto context =
        std::make_unique<SchedulerContext>(SchedulerContext{.app = app,
                                                            .db = std::move(db),
                                                            .own_sender = channel.first,
                                                            .workspace_root = app.paths().data_dir() / "run-workspaces",
                                                            .stops = m_stops,
                                                            .jobs = m_jobs});
    // std::thread throws when the system cannot create a thread. That becomes an Internal error,
    // the context and its connection are released, and m_sender stays empty, so the next sender()
    // call tries again from the beginning.
    try {
        m_thread = std::thread(run_scheduler_thread, std::move(context), std::move(channel.second), m_stopping);
    } catch (std::system_error const& error) {
        return fail(ErrorKind::Internal, error.what());
    }
    // Reached only after the thread was created, so failed attempts are not counted.
    ++m_started;
    // The context already has its copy, so the original can be moved out. The move must be
    // written, since a member of a local pair is not moved by itself on return.
    return std::move(channel.first);
}

// Returns the sender, starting the scheduler on first use. It looks in the slot, then waits for
// the start lock, then looks again. With two callers on an empty slot, both pass the first look;
// one gets the start lock, opens the database and stores the sender, and the other then finds it
// at the second look. So one thread is started, not two.
boost::asio::awaitable<Result<SchedulerSender>> RunEngineState::sender(AppHandle& app) {
    {
        // The block ends this lock before the first co_await. Held across a suspension, it would
        // block other callers' threads for as long as the database takes to open.
        auto slot = m_slot_lock.lock();
        if (!slot) co_return fail(ErrorKind::Unavailable, std::string(kSlotPoisoned));
        if (m_sender) co_return *m_sender;
    }
    // This lock is awaited, so callers who arrive during a start are suspended and do not block
    // their thread. It is held until the coroutine returns, across opening the connection and
    // storing the sender.
    auto locking = m_start_lock.lock();
    auto start = co_await std::move(locking);
    {
        // The second look is needed because another caller may have finished the start while this
        // one waited for the start lock.
        auto slot = m_slot_lock.lock();
        if (!slot) co_return fail(ErrorKind::Unavailable, std::string(kSlotPoisoned));
        if (m_sender) co_return *m_sender;
    }
    // The connection may wait for the schema preparation: on the blocking pool, not here.
    auto options = database::job_detail::own_connection_options(app);
    // A failure from here to the start of the thread leaves the slot empty, so the error goes to
    // this caller only and the next call makes a new attempt.
    if (!options) co_return fail(std::move(options).error());
    // The lambda refers to options in this coroutine's frame. That holds because the job is
    // awaited right below, before the frame can go away.
    auto opening = run_blocking(app.runtime(), [&] { return database::init_db(*options); });
    auto db = co_await std::move(opening);
    if (!db) co_return fail(std::move(db).error());
    // The connection moves into the scheduler's context, and from here on it belongs to that
    // thread alone.
    auto started = start_scheduler(app, std::move(*db));
    if (!started) co_return fail(std::move(started).error());
    auto slot = m_slot_lock.lock();
    if (!slot) co_return fail(ErrorKind::Unavailable, std::string(kSlotPoisoned));
    // Stored only once the thread exists, so whoever finds a sender in the slot has a queue with a
    // receiver behind it. The slot keeps a copy and the caller gets the original.
    m_sender = *started;
    co_return std::move(*started);
}

// Starts the scheduler without sending it anything. Success means the thread was created; the
// reconciliation at its start may still be running.
boost::asio::awaitable<Result<void>> RunEngineState::ensure_started(AppHandle& app) {
    auto getting = sender(app);
    auto got = co_await std::move(getting);
    if (!got) co_return fail(std::move(got).error());
    co_return Result<void>{};
}

namespace {

// Sends one command and waits for its answer: the sender's error, "run scheduler stopped" for a
// closed queue, "run scheduler dropped {label} response" for a reply dropped unanswered.
template <class T, class Command>
boost::asio::awaitable<Result<T>> run_engine_ask(RunEngineState& engine, AppHandle& app, Command command,
                                                 std::string_view label) {
    // Any command can be the first one and so bring up the scheduler; a failed start is returned
    // as it is and nothing is queued.
    auto getting = engine.sender(app);
    auto queue = co_await std::move(getting);
    if (!queue) co_return fail(std::move(queue).error());
    // One half travels with the command and the other stays here. The answer is itself a
    // Result<T>, so there are two layers: the outer one tells whether an answer came at all, the
    // inner one is what the scheduler decided.
    auto reply = make_reply<Result<T>>();
    command.reply = std::move(reply.first);
    // Awaited because the queue has a fixed capacity. The command is moved away here, so nothing
    // of it may be used afterwards.
    auto sending = queue->send(SchedulerCommand(std::move(command)));
    auto sent = co_await std::move(sending);
    if (!sent) {
        // Only Unavailable is given the fixed text; an error of another kind keeps its own kind
        // and message.
        if (sent.error().kind == ErrorKind::Unavailable)
            co_return fail(ErrorKind::Unavailable, std::string(kSchedulerStopped));
        co_return fail(std::move(sent).error());
    }
    // There is no time limit: the caller stays suspended until the scheduler answers or drops its
    // half of the reply.
    auto receiving = reply.second.receive();
    auto answer = co_await std::move(receiving);
    if (!answer) {
        if (answer.error().kind == ErrorKind::Unavailable) {
            // For label "create" the text reads "run scheduler dropped create response".
            co_return fail(ErrorKind::Unavailable, fmt::format("run scheduler dropped {} response", label));
        }
        co_return fail(std::move(answer).error());
    }
    // Unwraps the outer layer only. A failure reported by the scheduler itself passes through here
    // unchanged, not through the branch above.
    co_return std::move(*answer);
}

}  // namespace

// Like the engine methods below, this is a plain function that returns the coroutine of
// run_engine_ask. The arguments are moved into the command at the call, but nothing is sent until
// the result is awaited, and the engine and app must live until then. The empty reply is filled in
// by run_engine_ask. The label is kept as a view, so it has to be a literal or something equally
// long-lived.
boost::asio::awaitable<Result<Run>> RunEngineState::create_run(AppHandle& app, std::string profile_id,
                                                               std::string objective,
                                                               std::optional<std::string> root_path,
                                                               std::int64_t max_attempts,
                                                               std::optional<std::int64_t> budget_micros) {
    return run_engine_ask<Run>(*this, app,
                               CreateRun{.profile_id = std::move(profile_id),
                                         .objective = std::move(objective),
                                         .root_path = std::move(root_path),
                                         .max_attempts = max_attempts,
                                         .budget_micros = budget_micros,
                                         .reply = {}},
                               "create");
}

// Takes no profile: at this level ownership is not looked at, and run_add_task_command does that
// before calling.
boost::asio::awaitable<Result<Task>> RunEngineState::add_task(AppHandle& app, std::string run_id, std::string title,
                                                              std::string brief, std::vector<std::string> depends_on) {
    return run_engine_ask<Task>(*this, app,
                                AddTask{.run_id = std::move(run_id),
                                        .title = std::move(title),
                                        .brief = std::move(brief),
                                        .depends_on = std::move(depends_on),
                                        .reply = {}},
                                "add-task");
}

boost::asio::awaitable<Result<AgentAssignment>> RunEngineState::add_assignment(
    AppHandle& app, std::string run_id, std::string agent_type, std::optional<std::string> model_id,
    std::optional<std::string> secondary_model_id, std::optional<std::string> permission_mode,
    std::optional<std::string> role_label) {
    return run_engine_ask<AgentAssignment>(*this, app,
                                           AddAssignment{.run_id = std::move(run_id),
                                                         .agent_type = std::move(agent_type),
                                                         .model_id = std::move(model_id),
                                                         .secondary_model_id = std::move(secondary_model_id),
                                                         .permission_mode = std::move(permission_mode),
                                                         .role_label = std::move(role_label),
                                                         .reply = {}},
                                           "add-assignment");
}

// Cancelling is a queued command like the others, so it takes its turn behind those sent earlier.
// The answer is the run's record, not just a success.
boost::asio::awaitable<Result<Run>> RunEngineState::request_cancel(AppHandle& app, std::string run_id) {
    return run_engine_ask<Run>(*this, app, RequestCancel{.run_id = std::move(run_id), .reply = {}}, "cancel");
}

// The run is named inside the spend itself, so there is no separate run id to keep in step with
// it. The finding and the coverage gap below work the same way.
boost::asio::awaitable<Result<void>> RunEngineState::record_spend(AppHandle& app, RunSpend spend) {
    return run_engine_ask<void>(*this, app, RecordSpend{.spend = std::move(spend), .reply = {}}, "spend");
}

boost::asio::awaitable<Result<void>> RunEngineState::record_finding(AppHandle& app, Finding finding) {
    return run_engine_ask<void>(*this, app, RecordFinding{.finding = std::move(finding), .reply = {}}, "finding");
}

boost::asio::awaitable<Result<void>> RunEngineState::record_coverage_gap(AppHandle& app, CoverageGap gap) {
    return run_engine_ask<void>(*this, app, RecordCoverageGap{.gap = std::move(gap), .reply = {}}, "coverage-gap");
}

boost::asio::awaitable<Result<void>> RunEngineState::update_finding_status(AppHandle& app, std::string run_id,
                                                                           std::string finding_id, std::string status) {
    return run_engine_ask<void>(
        *this, app,
        UpdateFindingStatus{
            .run_id = std::move(run_id), .finding_id = std::move(finding_id), .status = std::move(status), .reply = {}},
        "finding-status");
}

// The assignment and the session may each be missing; an empty optional reaches the scheduler as
// such and is not replaced by a default.
boost::asio::awaitable<Result<std::string>> RunEngineState::start_attempt(
    AppHandle& app, std::string run_id, std::string task_id, std::optional<std::string> agent_assignment_id,
    std::optional<std::string> agent_session_id) {
    return run_engine_ask<std::string>(*this, app,
                                       StartAttempt{.run_id = std::move(run_id),
                                                    .task_id = std::move(task_id),
                                                    .agent_assignment_id = std::move(agent_assignment_id),
                                                    .agent_session_id = std::move(agent_session_id),
                                                    .reply = {}},
                                       "start-attempt");
}

boost::asio::awaitable<Result<void>> RunEngineState::finish_attempt(AppHandle& app, std::string run_id,
                                                                    std::string attempt_id, std::string outcome) {
    return run_engine_ask<void>(*this, app,
                                FinishAttempt{.run_id = std::move(run_id),
                                              .attempt_id = std::move(attempt_id),
                                              .outcome = std::move(outcome),
                                              .reply = {}},
                                "finish-attempt");
}

boost::asio::awaitable<Result<Run>> RunEngineState::relaunch(AppHandle& app, std::string run_id) {
    return run_engine_ask<Run>(*this, app, Relaunch{.run_id = std::move(run_id), .reply = {}}, "relaunch");
}

// The source path and the setup script are handed on as given, empty optionals included. The
// answer is the lease, whose id release_lease takes later.
boost::asio::awaitable<Result<WorkspaceLease>> RunEngineState::provision_workspace(
    AppHandle& app, std::string run_id, std::string task_id, LeaseMode mode, std::optional<std::string> source_path,
    std::optional<std::string> setup_script) {
    return run_engine_ask<WorkspaceLease>(*this, app,
                                          StartProvision{.run_id = std::move(run_id),
                                                         .task_id = std::move(task_id),
                                                         .mode = mode,
                                                         .source_path = std::move(source_path),
                                                         .setup_script = std::move(setup_script),
                                                         .reply = {}},
                                          "provision");
}

// Identified by the lease alone, without run or profile, so a caller that needs an ownership check
// has to make it beforehand.
boost::asio::awaitable<Result<WorkspaceLease>> RunEngineState::release_lease(AppHandle& app, std::string lease_id,
                                                                             std::optional<std::string> kept_branch) {
    return run_engine_ask<WorkspaceLease>(
        *this, app, ReleaseLease{.lease_id = std::move(lease_id), .kept_branch = std::move(kept_branch), .reply = {}},
        "release");
}

boost::asio::awaitable<Result<std::vector<RunCheck>>> RunEngineState::declare_checks(
    AppHandle& app, std::string run_id, std::vector<CheckDeclaration> checks) {
    return run_engine_ask<std::vector<RunCheck>>(
        *this, app, DeclareChecks{.run_id = std::move(run_id), .checks = std::move(checks), .reply = {}},
        "declare-checks");
}

boost::asio::awaitable<Result<RunCheck>> RunEngineState::approve_check(AppHandle& app, std::string check_id) {
    return run_engine_ask<RunCheck>(*this, app, ApproveCheck{.check_id = std::move(check_id), .reply = {}},
                                    "approve-check");
}

// The results arrive together in a single answer, so the caller sees nothing of them until the
// scheduler replies.
boost::asio::awaitable<Result<std::vector<CheckResult>>> RunEngineState::run_baseline(AppHandle& app,
                                                                                      std::string run_id) {
    return run_engine_ask<std::vector<CheckResult>>(*this, app, StartBaseline{.run_id = std::move(run_id), .reply = {}},
                                                    "baseline");
}

boost::asio::awaitable<Result<std::vector<CheckResult>>> RunEngineState::verify_task(AppHandle& app, std::string run_id,
                                                                                     std::string task_id) {
    return run_engine_ask<std::vector<CheckResult>>(
        *this, app, StartVerify{.run_id = std::move(run_id), .task_id = std::move(task_id), .reply = {}}, "verify");
}

// A list with entries is still a successful Result. The caller must look at the list itself to
// learn whether something stands in the way.
boost::asio::awaitable<Result<std::vector<std::string>>> RunEngineState::complete_task(AppHandle& app,
                                                                                       std::string run_id,
                                                                                       std::string task_id) {
    return run_engine_ask<std::vector<std::string>>(
        *this, app, CompleteTask{.run_id = std::move(run_id), .task_id = std::move(task_id), .reply = {}},
        "completion");
}

// ---- Page commands ----

namespace {

// Starts from an explicit array, so an empty vector becomes [] and not null, which is what a
// default-made JSON value would be. It works for record types that have a to_ordered_json
// overload.
template <class T>
nlohmann::ordered_json run_engine_array(std::vector<T> const& records) {
    auto array = nlohmann::ordered_json::array();
    for (auto const& record : records)
        array.push_back(to_ordered_json(record));
    return array;
}

}  // namespace

// The one page command here without an ownership check: there is no run yet, and the profile goes
// into the command as the new run's own.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_create_command(AppHandle& app, State<RunEngineState> engine,
                                                                          std::string profile_id, std::string objective,
                                                                          std::optional<std::string> root_path,
                                                                          std::optional<std::int64_t> max_attempts,
                                                                          std::optional<std::int64_t> budget_micros) {
    // A missing max_attempts becomes 2, while a given value, 0 included, is passed on unchanged. A
    // missing budget stays missing.
    auto creating = engine->create_run(app, std::move(profile_id), std::move(objective), std::move(root_path),
                                       max_attempts.value_or(2), budget_micros);
    auto run = co_await std::move(creating);
    if (!run) co_return fail(std::move(run).error());
    co_return to_ordered_json(*run);
}

// Shows the pattern of the commands below: check ownership, return at once if that fails, and only
// then queue the change. A refused request therefore never reaches the scheduler and does not
// start it either.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_add_task_command(AppHandle& app,
                                                                            State<RunEngineState> engine,
                                                                            std::string profile_id, std::string run_id,
                                                                            std::string title, std::string brief,
                                                                            std::vector<std::string> depends_on) {
    // The profile id is moved since this is its last use; run_id is not, because the engine call
    // still needs it.
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto adding = engine->add_task(app, std::move(run_id), std::move(title), std::move(brief), std::move(depends_on));
    auto task = co_await std::move(adding);
    if (!task) co_return fail(std::move(task).error());
    co_return to_ordered_json(*task);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_add_agent_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string agent_type,
    std::optional<std::string> model_id, std::optional<std::string> secondary_model_id,
    std::optional<std::string> permission_mode, std::optional<std::string> role_label) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto adding =
        engine->add_assignment(app, std::move(run_id), std::move(agent_type), std::move(model_id),
                               std::move(secondary_model_id), std::move(permission_mode), std::move(role_label));
    auto assignment = co_await std::move(adding);
    if (!assignment) co_return fail(std::move(assignment).error());
    co_return to_ordered_json(*assignment);
}

boost::asio::awaitable<Result<std::string>> run_start_attempt_command(AppHandle& app, State<RunEngineState> engine,
                                                                      std::string profile_id, std::string run_id,
                                                                      std::string task_id,
                                                                      std::optional<std::string> agent_assignment_id,
                                                                      std::optional<std::string> agent_session_id) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto starting = engine->start_attempt(app, std::move(run_id), std::move(task_id), std::move(agent_assignment_id),
                                          std::move(agent_session_id));
    auto started = co_await std::move(starting);
    // The engine's answer already has this command's return type, so success and failure both go
    // back without unpacking.
    co_return started;
}

boost::asio::awaitable<Result<void>> run_finish_attempt_command(AppHandle& app, State<RunEngineState> engine,
                                                                std::string profile_id, std::string run_id,
                                                                std::string attempt_id, std::string outcome) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto finishing = engine->finish_attempt(app, std::move(run_id), std::move(attempt_id), std::move(outcome));
    auto finished = co_await std::move(finishing);
    co_return finished;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_cancel_command(AppHandle& app, State<RunEngineState> engine,
                                                                          std::string profile_id, std::string run_id) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto cancelling = engine->request_cancel(app, std::move(run_id));
    auto run = co_await std::move(cancelling);
    if (!run) co_return fail(std::move(run).error());
    co_return to_ordered_json(*run);
}

boost::asio::awaitable<Result<void>> run_record_finding_command(AppHandle& app, State<RunEngineState> engine,
                                                                std::string profile_id, Finding finding) {
    // The id checked is the one inside the finding, so the run that was checked is also the run
    // that is written to. It must be read before the finding is moved into the engine call.
    auto checking = ensure_run_owned(app, std::move(profile_id), finding.run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto recording = engine->record_finding(app, std::move(finding));
    auto recorded = co_await std::move(recording);
    co_return recorded;
}

boost::asio::awaitable<Result<void>> run_add_coverage_gap_command(AppHandle& app, State<RunEngineState> engine,
                                                                  std::string profile_id, CoverageGap gap) {
    // As with findings, the checked id comes from the gap itself and is read before the gap is
    // moved.
    auto checking = ensure_run_owned(app, std::move(profile_id), gap.run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto recording = engine->record_coverage_gap(app, std::move(gap));
    auto recorded = co_await std::move(recording);
    co_return recorded;
}

boost::asio::awaitable<Result<void>> run_update_finding_status_command(AppHandle& app, State<RunEngineState> engine,
                                                                       std::string profile_id, std::string run_id,
                                                                       std::string finding_id, std::string status) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    // The run id goes along with the finding id, so the scheduler gets the finding together with
    // the run whose ownership was checked.
    auto updating = engine->update_finding_status(app, std::move(run_id), std::move(finding_id), std::move(status));
    auto updated = co_await std::move(updating);
    co_return updated;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_relaunch_command(AppHandle& app,
                                                                            State<RunEngineState> engine,
                                                                            std::string profile_id,
                                                                            std::string run_id) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto relaunching = engine->relaunch(app, std::move(run_id));
    auto run = co_await std::move(relaunching);
    if (!run) co_return fail(std::move(run).error());
    co_return to_ordered_json(*run);
}

boost::asio::awaitable<Result<void>> run_record_spend_command(AppHandle& app, State<RunEngineState> engine,
                                                              std::string profile_id, RunSpend spend) {
    // Checks the run named in the spend, so no second run id could disagree with it.
    auto checking = ensure_run_owned(app, std::move(profile_id), spend.run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto recording = engine->record_spend(app, std::move(spend));
    auto recorded = co_await std::move(recording);
    co_return recorded;
}

}  // namespace tavro::runs

namespace tavro::runs {

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_declare_checks_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id,
    std::vector<CheckDeclaration> checks) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto declaring = engine->declare_checks(app, std::move(run_id), std::move(checks));
    auto declared = co_await std::move(declaring);
    if (!declared) co_return fail(std::move(declared).error());
    // The answer holds the records the scheduler returned, not the declarations that were sent in.
    co_return run_engine_array(*declared);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_approve_check_command(AppHandle& app,
                                                                                 State<RunEngineState> engine,
                                                                                 std::string profile_id,
                                                                                 std::string check_id) {
    // The page sends only a check id, so ownership is tested through the check and not through a
    // run id.
    auto checking = ensure_check_owned(app, std::move(profile_id), check_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto approving = engine->approve_check(app, std::move(check_id));
    auto approved = co_await std::move(approving);
    if (!approved) co_return fail(std::move(approved).error());
    co_return to_ordered_json(*approved);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_baseline_command(AppHandle& app,
                                                                            State<RunEngineState> engine,
                                                                            std::string profile_id,
                                                                            std::string run_id) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto running = engine->run_baseline(app, std::move(run_id));
    auto results = co_await std::move(running);
    if (!results) co_return fail(std::move(results).error());
    // Two results give an array of two objects in the scheduler's order; none gives [].
    co_return run_engine_array(*results);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_verify_task_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string task_id) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto verifying = engine->verify_task(app, std::move(run_id), std::move(task_id));
    auto results = co_await std::move(verifying);
    if (!results) co_return fail(std::move(results).error());
    co_return run_engine_array(*results);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> run_complete_task_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string task_id) {
    auto checking = ensure_run_owned(app, std::move(profile_id), run_id);
    auto owned = co_await std::move(checking);
    if (!owned) co_return fail(std::move(owned).error());
    auto completing = engine->complete_task(app, std::move(run_id), std::move(task_id));
    auto blockers = co_await std::move(completing);
    if (!blockers) co_return fail(std::move(blockers).error());
    // The strings go out as a plain JSON array. With no blockers the page gets [], and with
    // blockers it gets a filled array, also as a success; an error is returned only when the
    // command itself failed.
    co_return nlohmann::ordered_json(*blockers);
}

}  // namespace tavro::runs
