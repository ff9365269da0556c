#pragma once
// Reads of a bound statement through a mapper of one row (`Statement const&` to `Result<Record>`):
// the first step or row that fails fails the whole read, and the statement is reset on every path.
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::database {

template <class Map>
using MappedRecord = typename std::invoke_result_t<Map&, Statement const&>::value_type;

template <class Map>
Result<std::vector<MappedRecord<Map>>> mapped_rows(Statement& statement, Map map) {
    std::vector<MappedRecord<Map>> records;
    while (true) {
        auto stepped = statement.step();
        if (!stepped) {
            statement.reset();
            return fail(std::move(stepped).error());
        }
        if (*stepped == StepResult::Done) break;
        auto record = map(std::as_const(statement));
        if (!record) {
            statement.reset();
            return fail(std::move(record).error());
        }
        records.push_back(std::move(*record));
    }
    statement.reset();
    return records;
}

// A list that stays readable when a row is not: a row the mapper cannot read (a status text a newer
// version wrote, say) is left out and handed to `skipped` with its error; a failed step still fails
// the read. The stored row is left as it is.
template <class Map, class Skipped>
Result<std::vector<MappedRecord<Map>>> readable_rows(Statement& statement, Map map, Skipped skipped) {
    std::vector<MappedRecord<Map>> records;
    while (true) {
        auto stepped = statement.step();
        if (!stepped) {
            statement.reset();
            return fail(std::move(stepped).error());
        }
        if (*stepped == StepResult::Done) break;
        auto record = map(std::as_const(statement));
        if (record) {
            records.push_back(std::move(*record));
        } else {
            skipped(std::as_const(statement), record.error());
        }
    }
    statement.reset();
    return records;
}

// The first row only; none: an empty optional.
template <class Map>
Result<std::optional<MappedRecord<Map>>> first_mapped_row(Statement& statement, Map map) {
    auto stepped = statement.step();
    if (!stepped) {
        statement.reset();
        return fail(std::move(stepped).error());
    }
    if (*stepped == StepResult::Done) {
        statement.reset();
        return std::optional<MappedRecord<Map>>();
    }
    auto record = map(std::as_const(statement));
    statement.reset();
    if (!record) return fail(std::move(record).error());
    return std::optional<MappedRecord<Map>>(std::move(*record));
}

}  // namespace tavro::database
