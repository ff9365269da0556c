#include "orchestrator/plan_records.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "database/active_profile.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"

namespace tavro::orchestrator {
namespace {

std::optional<database::DbOpenOptions> plan_db_options(AppHandle& app) {
    auto path = database::get_db_path(app.paths().data_dir());
    if (!path) return std::nullopt;
    database::DbOpenOptions options;
    options.path = std::move(*path);
    options.active_profile = database::active_profile_source(app.stores());
    return options;
}

// Runs `write(Db&)` on a connection of its own and forgets every failure, the job's included.
template <class F>
boost::asio::awaitable<void> run_plan_job(AppHandle& app, F write) {
    auto options = plan_db_options(app);
    if (!options) co_return;
    auto job = [&write](database::Db& db) -> Result<void> {
        write(db);
        return {};
    };
    auto done = database::run_db_on_own_connection(app.runtime().blocking_executor(), std::move(*options), job);
    [[maybe_unused]] auto ignored = co_await std::move(done);
}

}  // namespace

std::string depends_on_json(std::vector<std::string> const& ids) { return nlohmann::json(ids).dump(); }

void write_plan_rows(database::Db& db, PlanRecord const& plan) {
    [[maybe_unused]] auto plan_row = db.execute(
        "INSERT INTO orchestration_plans (id, conversation_id, original_prompt, status, created_at) "
        "VALUES (?1, ?2, ?3, 'active', ?4)",
        plan.plan_id, plan.conversation_id, plan.prompt, plan.created_at);
    for (auto const& row : plan.rows) {
        std::optional<std::string> depends_on;
        if (row.depends_on != "[]") depends_on = row.depends_on;
        [[maybe_unused]] auto subtask_row = db.execute(
            "INSERT INTO plan_subtasks (id, plan_id, prompt, task_type, worker_type, model_id, status, depends_on, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7, ?8)",
            row.id, plan.plan_id, row.prompt, row.task_type, row.worker_type, row.model_id, depends_on,
            plan.created_at);
    }
}

Result<void> finalize_subtask_rows(database::Db& db, std::string const& plan_id,
                                   std::map<std::string, std::string> const& statuses, std::int64_t completed_at) {
    for (auto const& [id, status] : statuses) {
        TRY(
            db.execute("UPDATE plan_subtasks SET status = ?1, completed_at = ?2 "
                       "WHERE id = ?3 AND plan_id = ?4 AND status = 'pending'",
                       status, completed_at, id, plan_id));
    }
    TRY(
        db.execute("UPDATE plan_subtasks SET status = 'cancelled', completed_at = ?1 "
                   "WHERE plan_id = ?2 AND status = 'pending'",
                   completed_at, plan_id));
    return {};
}

void write_plan_final_status(database::Db& db, std::string const& plan_id, std::string const& status,
                             std::map<std::string, std::string> const& statuses, std::int64_t completed_at) {
    [[maybe_unused]] auto plan_row = db.execute(
        "UPDATE orchestration_plans SET status = ?1, completed_at = ?2 WHERE id = ?3", status, completed_at, plan_id);
    [[maybe_unused]] auto rows = finalize_subtask_rows(db, plan_id, statuses, completed_at);
}

boost::asio::awaitable<void> record_plan(AppHandle& app, PlanRecord plan) {
    auto write = [&plan](database::Db& db) { write_plan_rows(db, plan); };
    co_await run_plan_job(app, write);
}

boost::asio::awaitable<void> finalize_plan(AppHandle& app, std::string plan_id, std::string status,
                                           std::map<std::string, std::string> statuses) {
    auto write = [&](database::Db& db) {
        write_plan_final_status(db, plan_id, status, statuses, database::database_now_ms(system_clock()));
    };
    co_await run_plan_job(app, write);
}

}  // namespace tavro::orchestrator
