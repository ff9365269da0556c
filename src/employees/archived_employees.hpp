#pragma once
// The local records of deleted employees, which the sidebar keeps showing so that their old chats
// stay readable. One row per employee id, owned by the profile that archived it first. The
// commands store what the page sends: nothing is checked beyond the argument types.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::employees {

// One row as the page lists it; its JSON members are snake_case, unlike the command arguments.
struct ArchivedEmployeeRow {
    std::string id;
    std::string slug;
    std::string name;
    std::string mode;
    std::string avatar_seed;
    std::int64_t archived_at = 0;
    bool operator==(ArchivedEmployeeRow const&) const = default;
};
void to_json(nlohmann::json& out, ArchivedEmployeeRow const& row);

// Synchronous on the connection given. An id archived again gets the new values and keeps the
// profile of its first archiving.
Result<void> archive_employee_row(database::Db& db, std::string const& profile_id, ArchivedEmployeeRow const& row);
// The profile's rows, newest archiving first; a stored value that does not convert fails the
// whole list with the database's conversion error.
Result<std::vector<ArchivedEmployeeRow>> list_archived_employee_rows(database::Db& db, std::string const& profile_id);
// Deleting an absent id, or another profile's, succeeds and changes nothing.
Result<void> delete_archived_employee_row(database::Db& db, std::string const& profile_id, std::string const& id);

// The commands: one statement each, as a job on the shared connection or, before start-up has
// opened it, on a connection of their own.
boost::asio::awaitable<Result<void>> archive_employee_command(AppHandle& app, std::string profile_id, std::string id,
                                                              std::string slug, std::string name, std::string mode,
                                                              std::string avatar_seed, std::int64_t archived_at);
boost::asio::awaitable<Result<std::vector<ArchivedEmployeeRow>>> list_archived_employees_command(
    AppHandle& app, std::string profile_id);
boost::asio::awaitable<Result<void>> delete_archived_employee_command(AppHandle& app, std::string profile_id,
                                                                      std::string id);

}  // namespace tavro::employees
