/*
 * Runs setup scripts and check commands through the same script runner, turns their outcomes into
 * CheckResult records, and derives from stored records what keeps a task from completing. The
 * records are returned, not stored here; completion_gates later reads them back from
 * run_check_results. Its gates go to completion_blockers, which decides from them without touching
 * the database.
 */
#include "runs/run_checks.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/spawn_env.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"

namespace tavro::runs {

std::optional<std::string> check_search_path() {
    auto path = embedded_path();
    if (path.empty()) return std::nullopt;
    return path;
}

std::expected<ProvisionedWorkspace, std::string> provision_and_setup(ProvisionRequest const& request,
                                                                     std::chrono::milliseconds time_limit,
                                                                     std::shared_ptr<SetupStop const> const& stop) {
    auto workspace = provision(request);
    if (!workspace) return std::unexpected(workspace.error().display());
    auto script = request.setup_script;
    // Modes other than these two get a script only when the request brings one. With no script at
    // all, `setup` is left as provision() made it.
    if (!script && (request.mode == LeaseMode::Worktree || request.mode == LeaseMode::Scratch))
        script = default_setup_script(workspace->root_path);
    if (script) {
        workspace->setup =
            run_setup_script(workspace->root_path, *script, check_search_path(), time_limit, kPipeDrainLimit, stop);
    }
    return std::move(*workspace);
}

CheckResult check_result_from_setup(std::string check_id, std::optional<std::string> task_id, std::string_view kind,
                                    SetupResult const& outcome) {
    // Each call makes a new id, so repeated runs of one check stay separate records. Only a
    // baseline can set the failure flag: exit code 1 gives true for "baseline" and false for
    // "verify".
    return CheckResult{.id = new_uuid_v4_string(),
                       .check_id = std::move(check_id),
                       .task_id = std::move(task_id),
                       .attempt_id = std::nullopt,
                       .kind = std::string(kind),
                       .exit_code = outcome.exit_code,
                       .duration_ms = static_cast<std::int64_t>(outcome.duration_ms),
                       .output_tail = outcome.output_tail,
                       .pre_existing_failure = kind == kBaselineKind && outcome.exit_code != 0,
                       .created_at = database::database_now_ms(system_clock())};
}

std::vector<CheckResult> run_check_commands(std::filesystem::path const& root, std::vector<RunCheck> const& checks,
                                            std::string_view kind, std::optional<std::string> const& task_id,
                                            std::chrono::milliseconds time_limit,
                                            std::shared_ptr<SetupStop const> const& stop) {
    auto const search_path = check_search_path();
    std::vector<CheckResult> results;
    results.reserve(checks.size());
    for (auto const& check : checks) {
        // Tested before each start, so after a stop the result can be shorter than `checks`. The
        // command that was running when the stop came still gets its record.
        if (stop && stop->stopped()) break;
        auto const outcome = run_setup_script(root, check.command, search_path, time_limit, kPipeDrainLimit, stop);
        results.push_back(check_result_from_setup(check.id, task_id, kind, outcome));
    }
    return results;
}

std::vector<RunCheck> approved_checks(std::vector<RunCheck> const& checks) {
    std::vector<RunCheck> approved;
    for (auto const& check : checks) {
        if (check.approved) approved.push_back(check);
    }
    return approved;
}

Result<std::vector<CheckGate>> completion_gates(database::Db& db, std::string_view task_id,
                                                std::vector<RunCheck> const& approved) {
    std::vector<CheckGate> gates;
    for (auto const& check : approved) {
        // The baseline is looked up by check alone, while the verify query also asks for the task.
        // The kinds are written out in the SQL and must stay equal to kBaselineKind and
        // kVerifyKind. An error in either query ends the call without partial gates.
        auto const baseline = TRY(db.query_optional<bool>(
            "SELECT pre_existing_failure FROM run_check_results\n                     WHERE check_id = ?1 AND kind = "
            "'baseline'\n                     ORDER BY created_at DESC, id DESC LIMIT 1",
            check.id));
        auto const verified = TRY(db.query_optional<std::optional<std::int32_t>>(
            "SELECT exit_code FROM run_check_results\n                     WHERE check_id = ?1 AND task_id = ?2 AND "
            "kind = 'verify'\n                     ORDER BY created_at DESC, id DESC LIMIT 1",
            check.id, task_id));
        // The outer optional means a row was found, the inner one that its exit code is not NULL;
        // lacking either, the check counts as not verified. Without a baseline row the check is
        // taken as passing before, so it can block.
        gates.push_back(CheckGate{.name = check.name,
                                  .verify_exit_code = verified ? *verified : std::nullopt,
                                  .pre_existing_failure = baseline.value_or(false)});
    }
    return gates;
}

// An empty result means nothing blocks. With evidence, lint at exit code 0, test at 1 and build
// without a code, the answer is "check test regressed", "check build not verified", in gate order.
std::vector<std::string> completion_blockers(bool has_evidence, std::vector<CheckGate> const& gates) {
    std::vector<std::string> blockers;
    if (!has_evidence) blockers.emplace_back("no finding with evidence");
    for (auto const& gate : gates) {
        // Skipped before the verify code is looked at, so such a check need not even have been
        // verified.
        if (gate.pre_existing_failure) continue;
        if (!gate.verify_exit_code) {
            blockers.push_back(fmt::format("check {} not verified", gate.name));
        } else if (*gate.verify_exit_code != 0) {
            blockers.push_back(fmt::format("check {} regressed", gate.name));
        }
    }
    return blockers;
}

}  // namespace tavro::runs
