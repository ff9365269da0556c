#pragma once
// The commands the run scheduler takes, and the one function that applies each. Every command
// carries the answering half of a one-shot reply; the scheduler answers it once, after the work,
// with the record or the failing step's text. Only the scheduler's thread calls process_command,
// on its own connection, one command to its end before the next.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"
#include "runs/run_records.hpp"
#include "runs/setup_runner.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

struct CreateRun {
    std::string profile_id;
    std::string objective;
    std::optional<std::string> root_path;
    std::int64_t max_attempts = 2;
    std::optional<std::int64_t> budget_micros;
    ReplySender<Result<Run>> reply;
};
struct AddTask {
    std::string run_id;
    std::string title;
    std::string brief;
    std::vector<std::string> depends_on;
    ReplySender<Result<Task>> reply;
};
struct AddAssignment {
    std::string run_id;
    std::string agent_type;
    std::optional<std::string> model_id;
    std::optional<std::string> secondary_model_id;
    std::optional<std::string> permission_mode;
    std::optional<std::string> role_label;
    ReplySender<Result<AgentAssignment>> reply;
};
struct RequestCancel {
    std::string run_id;
    ReplySender<Result<Run>> reply;
};
struct RecordSpend {
    RunSpend spend;
    ReplySender<Result<void>> reply;
};
struct RecordFinding {
    Finding finding;
    ReplySender<Result<void>> reply;
};
struct RecordCoverageGap {
    CoverageGap gap;
    ReplySender<Result<void>> reply;
};
struct UpdateFindingStatus {
    std::string run_id;
    std::string finding_id;
    std::string status;
    ReplySender<Result<void>> reply;
};
struct StartAttempt {
    std::string run_id;
    std::string task_id;
    std::optional<std::string> agent_assignment_id;
    std::optional<std::string> agent_session_id;
    ReplySender<Result<std::string>> reply;
};
struct FinishAttempt {
    std::string run_id;
    std::string attempt_id;
    std::string outcome;
    ReplySender<Result<void>> reply;
};
struct Relaunch {
    std::string run_id;
    ReplySender<Result<Run>> reply;
};

struct StartProvision {
    std::string run_id;
    std::string task_id;
    LeaseMode mode = LeaseMode::Worktree;
    std::optional<std::string> source_path;
    std::optional<std::string> setup_script;
    ReplySender<Result<WorkspaceLease>> reply;
};
// Sent by the provisioning job only; nobody waits for it.
struct FinishProvision {
    std::string lease_id;
    std::string run_id;
    std::string task_id;
    std::expected<ProvisionedWorkspace, std::string> outcome;
    LeaseMode mode = LeaseMode::Worktree;  // for removing what it made when its finish cannot be stored
    std::optional<std::string> source_path;
};
struct DeclareChecks {
    std::string run_id;
    std::vector<CheckDeclaration> checks;
    ReplySender<Result<std::vector<RunCheck>>> reply;
};
struct ApproveCheck {
    std::string check_id;
    ReplySender<Result<RunCheck>> reply;
};
using CheckReply = ReplySender<Result<std::vector<CheckResult>>>;
// The reply travels on to the job and its finishing command, answered once by whoever holds it.
struct StartBaseline {
    std::string run_id;
    CheckReply reply;
};
struct FinishBaseline {
    std::string run_id;
    std::vector<CheckResult> results;
    std::optional<CheckReply> reply;
};
struct StartVerify {
    std::string run_id;
    std::string task_id;
    CheckReply reply;
};
struct FinishVerify {
    std::string run_id;
    std::string task_id;
    std::vector<CheckResult> results;
    std::optional<CheckReply> reply;
};
struct CompleteTask {
    std::string run_id;
    std::string task_id;
    ReplySender<Result<std::vector<std::string>>> reply;
};
struct ReleaseLease {
    std::string lease_id;
    std::optional<std::string> kept_branch;  // named in the lease's "released" event
    ReplySender<Result<WorkspaceLease>> reply;
};

using SchedulerCommand = std::variant<CreateRun, AddTask, AddAssignment, RequestCancel, RecordSpend, RecordFinding,
                                      RecordCoverageGap, UpdateFindingStatus, StartAttempt, FinishAttempt, Relaunch,
                                      StartProvision, FinishProvision, DeclareChecks, ApproveCheck, StartBaseline,
                                      FinishBaseline, StartVerify, FinishVerify, CompleteTask, ReleaseLease>;
using SchedulerSender = Sender<SchedulerCommand>;

// What the scheduler holds for its whole life.
// The runs the engine holds a background job of (from its start until its finish is handled), and
// the runs being deleted: a delete waits for no job, it is refused while one is held, and no job
// starts for a run while its delete runs. Thread-safe.
class RunJobs {
public:
    // False while the run is being deleted: the job must not start.
    bool start(std::string const& run_id);
    void finish(std::string const& run_id);
    // False while a job of the run is held; else the run counts as being deleted until end_delete.
    bool begin_delete(std::string const& run_id);
    void end_delete(std::string const& run_id);

private:
    std::mutex m_lock;
    std::map<std::string, std::size_t> m_held;  // under m_lock
    std::set<std::string> m_deleting;           // under m_lock
};

struct SchedulerContext {
    AppHandle& app;
    database::Db db;
    SchedulerSender own_sender;  // for the background jobs it starts
    std::filesystem::path workspace_root;
    // The stops of the setup and check jobs it starts, shared with the engine state (the exit).
    std::shared_ptr<RunSetupStops> stops = std::make_shared<RunSetupStops>();
    std::shared_ptr<RunJobs> jobs = std::make_shared<RunJobs>();
};

// Applies one command and answers it. A handler that fails or throws is answered with its text
// and nothing it wrote is undone; the caller's loop goes on with the next command either way.
void process_command(SchedulerContext& context, SchedulerCommand command);

// The start-up steps before the first command: runs left running become interrupted (each
// announced), then stranded runs are settled. Failures are logged, never fatal.
void reconcile_at_start(SchedulerContext& context);

}  // namespace tavro::runs
