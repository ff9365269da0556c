#pragma once
// The run engine's handle (application-managed shared state): the one queue into the run
// scheduler, created with the scheduler on first use, and the sending methods behind the page's
// run commands. Every change to a run goes through here; nothing else writes run records.
//
// The scheduler is a thread of its own with its own connection: its SQLite work blocks, so it
// never runs on the run-time or the blocking pool. Before its first command it reconciles what
// the last process left running. There is no restart: once the scheduler has ended every send
// fails with "run scheduler stopped" until a new process starts.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/async_mutex.hpp"
#include "core/breakable_mutex.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"
#include "runs/run_scheduler.hpp"

namespace tavro::runs {

inline constexpr std::size_t kSchedulerQueueCapacity = 128;
inline constexpr std::string_view kSchedulerStopped = "run scheduler stopped";

class RunEngineState {
public:
    explicit RunEngineState(std::size_t capacity = kSchedulerQueueCapacity);
    // Ends the scheduler after its current command and waits for its thread.
    ~RunEngineState();
    RunEngineState(RunEngineState const&) = delete;
    RunEngineState& operator=(RunEngineState const&) = delete;

    // A copy of the queue's sender; the first call opens the scheduler's connection, starts its
    // thread and keeps the sender. Racing first callers make one queue, one connection, one thread.
    boost::asio::awaitable<Result<SchedulerSender>> sender(AppHandle& app);
    // The sender, dropped: starts the scheduler (and its start-up reconciliation) ahead of the
    // page's first run command.
    boost::asio::awaitable<Result<void>> ensure_started(AppHandle& app);

    boost::asio::awaitable<Result<Run>> create_run(AppHandle& app, std::string profile_id, std::string objective,
                                                   std::optional<std::string> root_path, std::int64_t max_attempts,
                                                   std::optional<std::int64_t> budget_micros);
    boost::asio::awaitable<Result<Task>> add_task(AppHandle& app, std::string run_id, std::string title,
                                                  std::string brief, std::vector<std::string> depends_on);
    boost::asio::awaitable<Result<AgentAssignment>> add_assignment(AppHandle& app, std::string run_id,
                                                                   std::string agent_type,
                                                                   std::optional<std::string> model_id,
                                                                   std::optional<std::string> secondary_model_id,
                                                                   std::optional<std::string> permission_mode,
                                                                   std::optional<std::string> role_label);
    boost::asio::awaitable<Result<Run>> request_cancel(AppHandle& app, std::string run_id);
    boost::asio::awaitable<Result<void>> record_spend(AppHandle& app, RunSpend spend);
    boost::asio::awaitable<Result<void>> record_finding(AppHandle& app, Finding finding);
    boost::asio::awaitable<Result<void>> record_coverage_gap(AppHandle& app, CoverageGap gap);
    boost::asio::awaitable<Result<void>> update_finding_status(AppHandle& app, std::string run_id,
                                                               std::string finding_id, std::string status);
    boost::asio::awaitable<Result<std::string>> start_attempt(AppHandle& app, std::string run_id, std::string task_id,
                                                              std::optional<std::string> agent_assignment_id,
                                                              std::optional<std::string> agent_session_id);
    boost::asio::awaitable<Result<void>> finish_attempt(AppHandle& app, std::string run_id, std::string attempt_id,
                                                        std::string outcome);
    boost::asio::awaitable<Result<Run>> relaunch(AppHandle& app, std::string run_id);
    // The lease in state "provisioning", answered before the directory exists.
    boost::asio::awaitable<Result<WorkspaceLease>> provision_workspace(AppHandle& app, std::string run_id,
                                                                       std::string task_id, LeaseMode mode,
                                                                       std::optional<std::string> source_path,
                                                                       std::optional<std::string> setup_script);
    // `kept_branch`: the branch the release kept, named in the lease's "released" event.
    boost::asio::awaitable<Result<WorkspaceLease>> release_lease(AppHandle& app, std::string lease_id,
                                                                 std::optional<std::string> kept_branch = std::nullopt);
    boost::asio::awaitable<Result<std::vector<RunCheck>>> declare_checks(AppHandle& app, std::string run_id,
                                                                         std::vector<CheckDeclaration> checks);
    boost::asio::awaitable<Result<RunCheck>> approve_check(AppHandle& app, std::string check_id);
    // Answered once the checks have run and their results are recorded.
    boost::asio::awaitable<Result<std::vector<CheckResult>>> run_baseline(AppHandle& app, std::string run_id);
    boost::asio::awaitable<Result<std::vector<CheckResult>>> verify_task(AppHandle& app, std::string run_id,
                                                                         std::string task_id);
    // The blockers; none when the task is now done.
    boost::asio::awaitable<Result<std::vector<std::string>>> complete_task(AppHandle& app, std::string run_id,
                                                                           std::string task_id);

    // Closes the queue: the scheduler ends after the command it is applying, and what is still
    // queued is dropped unanswered. For the exit and for tests; the slot keeps the closed sender.
    void shut_down();
    // The exit: every setup and check process of every run ends at once (its job then reports a
    // stopped result), and none starts any more.
    void stop_jobs_for_exit();
    // The runs whose background jobs the engine holds (the delete asks it).
    RunJobs& jobs() { return *m_jobs; }
    // How many schedulers this state ever started (one at most).
    std::size_t schedulers_started() const { return m_started.load(); }

private:
    struct Thread;
    Result<SchedulerSender> start_scheduler(AppHandle& app, database::Db db);

    std::size_t const m_capacity;
    BreakableMutex m_slot_lock;
    std::optional<SchedulerSender> m_sender;  // under m_slot_lock
    AsyncMutex m_start_lock;
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RunSetupStops> m_stops = std::make_shared<RunSetupStops>();
    std::shared_ptr<RunJobs> m_jobs = std::make_shared<RunJobs>();
    std::thread m_thread;  // set once, under the start lock
    std::atomic<std::size_t> m_started{0};
};

// The page's commands: decode, send one command, answer the record's JSON or the text unchanged.
// Each but run_create checks first that the profile owns the run ("run not found" alike for a
// missing run and another profile's); nothing is queued when it fails.
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_create_command(AppHandle& app, State<RunEngineState> engine,
                                                                          std::string profile_id, std::string objective,
                                                                          std::optional<std::string> root_path,
                                                                          std::optional<std::int64_t> max_attempts,
                                                                          std::optional<std::int64_t> budget_micros);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_add_task_command(AppHandle& app,
                                                                            State<RunEngineState> engine,
                                                                            std::string profile_id, std::string run_id,
                                                                            std::string title, std::string brief,
                                                                            std::vector<std::string> depends_on);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_add_agent_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string agent_type,
    std::optional<std::string> model_id, std::optional<std::string> secondary_model_id,
    std::optional<std::string> permission_mode, std::optional<std::string> role_label);
boost::asio::awaitable<Result<std::string>> run_start_attempt_command(AppHandle& app, State<RunEngineState> engine,
                                                                      std::string profile_id, std::string run_id,
                                                                      std::string task_id,
                                                                      std::optional<std::string> agent_assignment_id,
                                                                      std::optional<std::string> agent_session_id);
boost::asio::awaitable<Result<void>> run_finish_attempt_command(AppHandle& app, State<RunEngineState> engine,
                                                                std::string profile_id, std::string run_id,
                                                                std::string attempt_id, std::string outcome);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_cancel_command(AppHandle& app, State<RunEngineState> engine,
                                                                          std::string profile_id, std::string run_id);
boost::asio::awaitable<Result<void>> run_record_finding_command(AppHandle& app, State<RunEngineState> engine,
                                                                std::string profile_id, Finding finding);
boost::asio::awaitable<Result<void>> run_add_coverage_gap_command(AppHandle& app, State<RunEngineState> engine,
                                                                  std::string profile_id, CoverageGap gap);
boost::asio::awaitable<Result<void>> run_update_finding_status_command(AppHandle& app, State<RunEngineState> engine,
                                                                       std::string profile_id, std::string run_id,
                                                                       std::string finding_id, std::string status);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_relaunch_command(AppHandle& app,
                                                                            State<RunEngineState> engine,
                                                                            std::string profile_id, std::string run_id);
boost::asio::awaitable<Result<void>> run_record_spend_command(AppHandle& app, State<RunEngineState> engine,
                                                              std::string profile_id, RunSpend spend);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_declare_checks_command(AppHandle& app,
                                                                                  State<RunEngineState> engine,
                                                                                  std::string profile_id,
                                                                                  std::string run_id,
                                                                                  std::vector<CheckDeclaration> checks);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_approve_check_command(AppHandle& app,
                                                                                 State<RunEngineState> engine,
                                                                                 std::string profile_id,
                                                                                 std::string check_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_baseline_command(AppHandle& app,
                                                                            State<RunEngineState> engine,
                                                                            std::string profile_id, std::string run_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_verify_task_command(AppHandle& app,
                                                                               State<RunEngineState> engine,
                                                                               std::string profile_id,
                                                                               std::string run_id, std::string task_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> run_complete_task_command(
    AppHandle& app, State<RunEngineState> engine, std::string profile_id, std::string run_id, std::string task_id);

}  // namespace tavro::runs
