#include "employees/archived_employees.hpp"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"

namespace tavro::employees {

using database::Db;
using database::JobFailureText;
using database::run_db;

void to_json(nlohmann::json& out, ArchivedEmployeeRow const& row) {
    out = nlohmann::json{{"id", row.id},
                         {"slug", row.slug},
                         {"name", row.name},
                         {"mode", row.mode},
                         {"avatar_seed", row.avatar_seed},
                         {"archived_at", row.archived_at}};
}

Result<void> archive_employee_row(Db& db, std::string const& profile_id, ArchivedEmployeeRow const& row) {
    // Only the profile that archived the id first may archive it again; another's archive changes
    // nothing and is refused.
    auto const changed = TRY(
        db.execute("INSERT INTO archived_employees (id, profile_id, slug, name, mode, avatar_seed, archived_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
                   "ON CONFLICT(id) DO UPDATE SET slug = excluded.slug, name = excluded.name, mode = excluded.mode, "
                   "avatar_seed = excluded.avatar_seed, archived_at = excluded.archived_at "
                   "WHERE archived_employees.profile_id = excluded.profile_id",
                   row.id, profile_id, row.slug, row.name, row.mode, row.avatar_seed, row.archived_at));
    if (changed == 0) {
        return fail(ErrorKind::AlreadyExists,
                    "This employee was already archived by another profile on this device, so its record was left as "
                    "it is.");
    }
    return {};
}

Result<std::vector<ArchivedEmployeeRow>> list_archived_employee_rows(Db& db, std::string const& profile_id) {
    using Columns = std::tuple<std::string, std::string, std::string, std::string, std::string, std::int64_t>;
    auto rows =
        TRY(db.query_all<Columns>("SELECT id, slug, name, mode, avatar_seed, archived_at FROM archived_employees "
                                  "WHERE profile_id = ?1 ORDER BY archived_at DESC",
                                  profile_id));
    std::vector<ArchivedEmployeeRow> out;
    out.reserve(rows.size());
    for (auto& [id, slug, name, mode, avatar_seed, archived_at] : rows) {
        out.push_back(
            {std::move(id), std::move(slug), std::move(name), std::move(mode), std::move(avatar_seed), archived_at});
    }
    return out;
}

Result<void> delete_archived_employee_row(Db& db, std::string const& profile_id, std::string const& id) {
    TRY(db.execute("DELETE FROM archived_employees WHERE id = ?1 AND profile_id = ?2", id, profile_id));
    return {};
}

boost::asio::awaitable<Result<void>> archive_employee_command(AppHandle& app, std::string profile_id, std::string id,
                                                              std::string slug, std::string name, std::string mode,
                                                              std::string avatar_seed, std::int64_t archived_at) {
    ArchivedEmployeeRow const row{std::move(id),   std::move(slug),        std::move(name),
                                  std::move(mode), std::move(avatar_seed), archived_at};
    co_return co_await run_db(app, JobFailureText::TaskFailure,
                              [&](Db& db) { return archive_employee_row(db, profile_id, row); });
}

boost::asio::awaitable<Result<std::vector<ArchivedEmployeeRow>>> list_archived_employees_command(
    AppHandle& app, std::string profile_id) {
    co_return co_await run_db(app, JobFailureText::TaskFailure,
                              [&](Db& db) { return list_archived_employee_rows(db, profile_id); });
}

boost::asio::awaitable<Result<void>> delete_archived_employee_command(AppHandle& app, std::string profile_id,
                                                                      std::string id) {
    co_return co_await run_db(app, JobFailureText::TaskFailure,
                              [&](Db& db) { return delete_archived_employee_row(db, profile_id, id); });
}

}  // namespace tavro::employees
