// The run event log: numbered appends and the listing from a known position.
#include <nlohmann/json.hpp>

#include "core/fault_point.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "database/mapped_rows.hpp"
#include "database/sqlite.hpp"
#include "runs/run_store.hpp"

namespace tavro::runs {
namespace {

using database::Statement;

Result<RunEvent> event_from_row(Statement const& row) {
    RunEvent event;
    event.id = TRY(row.get<std::string>(0));
    event.run_id = TRY(row.get<std::string>(1));
    event.task_id = TRY(row.get<std::optional<std::string>>(2));
    event.attempt_id = TRY(row.get<std::optional<std::string>>(3));
    event.agent_id = TRY(row.get<std::optional<std::string>>(4));
    event.sequence = TRY(row.get<std::int64_t>(5));
    event.event_type = TRY(parse_event_type(TRY(row.get<std::string>(6))));
    event.payload_json = TRY(deserialize_payload(TRY(row.get<std::string>(7))));
    event.provider_event_id = TRY(row.get<std::optional<std::string>>(8));
    event.created_at = TRY(row.get<std::int64_t>(9));
    return event;
}

// The payload as the compact text the column holds. A text that is no JSON value is the
// to-SQL conversion failure: it must never reach the NOT NULL column as anything else.
Result<std::string> run_event_payload(std::string_view text) {
    auto parsed = read_text<nlohmann::json>(text);
    if (!parsed) return fail(ErrorKind::InvalidInput, std::move(parsed).error().message);
    return write_json(*parsed);
}

Result<AppendOutcome> run_event_append_locked(Db& db, NewRunEvent const& event) {
    auto const payload = TRY(run_event_payload(event.payload_json));
    // The number comes from the same statement as the insert, under the write lock, so no two
    // appends can compute it alike. Every NOT NULL column gets a value: OR IGNORE would otherwise
    // swallow the violation and report it as a duplicate.
    auto const inserted = TRY(
        db.execute("INSERT OR IGNORE INTO run_events (id, run_id, task_id, attempt_id, agent_id, sequence, event_type, "
                   "payload_json, provider_event_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                   "(SELECT COALESCE(MAX(sequence), 0) + 1 FROM run_events WHERE run_id = ?2), ?6, ?7, ?8, ?9)",
                   event.id, event.run_id, event.task_id, event.attempt_id, event.agent_id, text_of(event.event_type),
                   payload, event.provider_event_id, event.created_at));
    if (inserted == 0) return AppendOutcome{.kind = AppendOutcome::Kind::Duplicate};
    auto const sequence = TRY(db.query_one<std::int64_t>("SELECT sequence FROM run_events WHERE id = ?1", event.id));
    return AppendOutcome{.kind = AppendOutcome::Kind::Inserted, .sequence = sequence};
}

}  // namespace

Result<AppendOutcome> append_event(Db& db, NewRunEvent const& event) {
    // Inside a command's transaction a savepoint of it; alone, BEGIN IMMEDIATE ... COMMIT.
    auto savepoint = TRY(database::Savepoint::begin(db, "run_event_append"));
    auto outcome = TRY(run_event_append_locked(db, event));
    // Numbered but not committed: a stop here must leave no entry and no gap.
    TRY(fault_point("run_event_log.before_commit"));
    TRY(savepoint.commit());
    return outcome;
}

Result<std::vector<RunEvent>> list_events(Db& db, std::string_view run_id, std::int64_t after_sequence) {
    auto statement = TRY(db.prepare_cached(
        "SELECT id, run_id, task_id, attempt_id, agent_id, sequence, event_type, payload_json, provider_event_id, "
        "created_at FROM run_events WHERE run_id = ?1 AND sequence > ?2 ORDER BY sequence ASC"));
    TRY(statement.bind_all(run_id, after_sequence));
    return database::mapped_rows(statement, event_from_row);
}

}  // namespace tavro::runs
