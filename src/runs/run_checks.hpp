#pragma once
// The shell side of a run's checks and workspaces, and the gates built from what they recorded:
// the blocking routines the scheduler's background jobs run (a workspace with its setup script,
// the approved checks one after another), the conversion of a run into a CheckResult, and the
// completion gate of a task. The blocking routines touch no database; the gate reads the
// scheduler's connection.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"
#include "runs/run_records.hpp"
#include "runs/setup_runner.hpp"
#include "runs/workspace.hpp"

namespace tavro::runs {

inline constexpr std::string_view kBaselineKind = "baseline";
inline constexpr std::string_view kVerifyKind = "verify";

// The PATH of setup scripts and checks: the embedded runtime's when set and not empty, else none
// (the command inherits ours).
std::optional<std::string> check_search_path();

// Blocking: the workspace, then the setup script (the request's, else the default one for the
// worktree and scratch modes) in its root. A failing script is not an error here; a provisioning
// error is its display text.
std::expected<ProvisionedWorkspace, std::string> provision_and_setup(
    ProvisionRequest const& request, std::chrono::milliseconds time_limit = kSetupTimeLimit,
    std::shared_ptr<SetupStop const> const& stop = nullptr);

// Blocking: every check in order, one after another, each whatever the earlier ones gave; once
// `stop` is stopped the running one ends at once and none after it starts.
std::vector<CheckResult> run_check_commands(std::filesystem::path const& root, std::vector<RunCheck> const& checks,
                                            std::string_view kind, std::optional<std::string> const& task_id,
                                            std::chrono::milliseconds time_limit = kSetupTimeLimit,
                                            std::shared_ptr<SetupStop const> const& stop = nullptr);

CheckResult check_result_from_setup(std::string check_id, std::optional<std::string> task_id, std::string_view kind,
                                    SetupResult const& outcome);

std::vector<RunCheck> approved_checks(std::vector<RunCheck> const& checks);

struct CheckGate {
    std::string name;
    std::optional<std::int32_t> verify_exit_code;
    bool pre_existing_failure = false;
    bool operator==(CheckGate const&) const = default;
};

// One gate per approved check, in order: the newest baseline flag of the check (any task) and the
// newest verify exit code of this task, newest by (created_at, id).
Result<std::vector<CheckGate>> completion_gates(database::Db& db, std::string_view task_id,
                                                std::vector<RunCheck> const& approved);
// "no finding with evidence" first, then "check {} not verified" / "check {} regressed" per gate
// in order; a check that already failed at the baseline never blocks.
std::vector<std::string> completion_blockers(bool has_evidence, std::vector<CheckGate> const& gates);

}  // namespace tavro::runs
