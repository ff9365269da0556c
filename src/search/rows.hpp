/*
 * Steps a bound statement to its end and collects the rows that convert to T; a failed bind or
 * step still fails the whole read, and the overload taking a Db only prepares the statement first.
 */
#pragma once
// Reads of the index files that leave out a row they cannot read instead of failing.
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search::detail {

template <class T, class... Args>
Result<std::vector<T>> readable_rows(database::Statement& statement, Args const&... args) {
    TRY(statement.bind_all(args...));
    std::vector<T> rows;
    while (true) {
        auto stepped = statement.step();
        if (!stepped) {
            // Reset here as well as after the loop, so a cached statement is not left in
            // mid-query.
            statement.reset();
            return fail(std::move(stepped).error());
        }
        if (*stepped == database::StepResult::Done) break;
        if (auto value = statement.template row<T>(); value) rows.push_back(std::move(*value));
    }
    statement.reset();
    return rows;
}

template <class T, class... Args>
Result<std::vector<T>> readable_rows(database::Db& db, std::string_view sql, Args const&... args) {
    auto statement = TRY(db.prepare_cached(sql));
    return readable_rows<T>(statement, args...);
}

}  // namespace tavro::search::detail
