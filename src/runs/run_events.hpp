#pragma once
// Run events as the scheduler makes them: the builders that fill the common fields, and the
// append that announces what it numbered as "run://event". Payloads are plain (sorted) JSON
// objects, so their members are stored and sent in key order; an absent value is a null member.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "runs/run_records.hpp"
#include "runs/run_store.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

inline constexpr std::string_view kRunEventName = "run://event";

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
