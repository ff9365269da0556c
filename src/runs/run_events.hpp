#pragma once
// Run events as the scheduler makes them: the builders that fill the common fields, and the
// append that announces what it numbered as "run://event". Payloads are plain (sorted) JSON
// objects, so their members are stored and sent in key order; an absent value is a null member.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "runs/run_records.hpp"
#include "runs/run_store.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

inline constexpr std::string_view kRunEventName = "run://event";

// One command's writes and events as one BEGIN IMMEDIATE transaction: the events appended on
// `db` while it is open (each a savepoint of it) reach the windows only after the COMMIT, and
// not at all when it is rolled back (dropped uncommitted). One open at a time per thread.
class [[nodiscard]] RunTransaction {
public:
    static Result<RunTransaction> begin(AppHandle& app, database::Db& db);
    RunTransaction(RunTransaction&& other) noexcept;
    RunTransaction& operator=(RunTransaction&&) = delete;
    ~RunTransaction();
    // COMMIT, then the events in their order.
    Result<void> commit();
    // Called by append_and_emit: true when `db` is this thread's open transaction's and the entry
    // waits for its commit.
    static bool defer(database::Db const& db, nlohmann::ordered_json entry);

private:
    // Out of line: the pending entries' type is complete only in the source.
    RunTransaction(AppHandle& app, database::Db& db);
    void close();
    AppHandle* m_app;
    database::Db* m_db;
    std::vector<nlohmann::ordered_json> m_pending;
};

// `body` (a Result) inside one RunTransaction: committed when it succeeds, else rolled back with
// its failure answered; a failed BEGIN or COMMIT is the answer too.
template <class Body>
auto in_run_transaction(AppHandle& app, database::Db& db, Body body) -> decltype(body()) {
    auto transaction = RunTransaction::begin(app, db);
    if (!transaction) return std::unexpected(std::move(transaction).error());
    auto outcome = body();
    if (!outcome) return outcome;
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed).error());
    return outcome;
}

// An optional text as a payload member: null when absent.
nlohmann::json member_of(std::optional<std::string> const& value);
nlohmann::json member_of(std::optional<std::int64_t> const& value);

// New UUID, created_at now; no attempt, agent or provider event id.
NewRunEvent event_for_task_or_run(std::string run_id, std::optional<std::string> task_id, RunEventType type,
                                  nlohmann::json const& payload);
NewRunEvent attempt_event(std::string run_id, std::string task_id, std::string attempt_id, RunEventType type,
                          nlohmann::json const& payload);
// task_state_changed with {"state": the state's name}.
NewRunEvent task_state_event(std::string run_id, std::string task_id, TaskState state);

// lease_state_changed: lease_id and state, the workspace's paths and notes (null without one), the
// setup's exit code and the error text (null when absent).
NewRunEvent lease_state_event(std::string run_id, std::optional<std::string> task_id, std::string lease_id,
                              std::string_view state, ProvisionedWorkspace const* workspace,
                              std::optional<std::int32_t> setup_exit_code, std::optional<std::string> const& error);
// check_result_recorded for the result's task (none for a baseline).
NewRunEvent check_result_event(std::string run_id, CheckResult const& result, std::string_view kind);

// Appends the event and, when the log took it, sends the numbered entry to every window. The
// entry stays whether or not the windows heard of it: a failed send is only logged.
Result<AppendOutcome> append_and_emit(AppHandle& app, database::Db& db, NewRunEvent const& event);

}  // namespace tavro::runs
