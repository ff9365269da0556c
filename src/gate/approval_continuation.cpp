/*
 * Stores approval continuations in one SQLite table and moves them from pending to a settled
 * state. Rows go in through insert_continuation and come back through row_from_sql, which both
 * query helpers share, so the column list, the insert's parameters and the read indices must keep
 * one order. Updates of the state match pending rows alone, so the first outcome stands. The
 * sweeps select before they update, because the update removes the mark by which the rows are
 * found. Deadlines are compared as text, so stored times and `now` must share a format that sorts
 * by time.
 */
#include "gate/approval_continuation.hpp"

#include <array>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "database/sqlite.hpp"
#include "gate/capability_lease.hpp"
#include "gate/classification.hpp"

namespace tavro::gate {
namespace {

auto& continuation_log() {
    static auto& log = log::get("approval_continuation");
    return log;
}

// Indexed by the numeric value of ContinuationState, in both directions: state_name casts the
// state to an index, row_from_sql casts the index back. A reordered enum or array would give
// stored rows another meaning, and a new state needs its name at the same position.
constexpr std::array<std::string_view, 5> kStateNames{"pending", "approved", "denied", "skipped", "expired"};

// A macro rather than a constant, so that the text joins the neighbouring SQL literals at compile
// time. The order is a contract: row_from_sql reads by position, from approval_id at 0 to
// disclosed_at at 10, and the insert binds ?1 to ?11 in the same sequence.
#define CONTINUATION_COLUMNS                                                                                          \
    "approval_id, conversation_id, fingerprint, resume_token, scope, state, requested_json, created_at, expires_at, " \
    "resolved_at, disclosed_at"

// `column` is the zero-based position in the column list, so 4 points at scope, 5 at state and 6
// at requested_json.
Error continuation_conversion_error(int column, std::string_view message) {
    return Error{fmt::format("Conversion error from type Text at index: {}, {}", column, message), ErrorKind::Corrupt,
                 std::nullopt};
}

// Runs a query over the column list, skipping the rows that do not convert. A failed step is no
// end of the list: the operation fails, so no sweep updates rows it never returned.
template <class... Args>
Result<std::vector<ContinuationRow>> continuation_collect(database::Db& db, std::string_view sql, Args const&... args) {
    auto statement = TRY(db.prepare_cached(sql));
    TRY(statement.bind_all(args...));
    std::vector<ContinuationRow> rows;
    while (true) {
        auto stepped = statement.step();
        if (!stepped) {
            // The statement comes from the connection's cache and outlives this call, so it is
            // reset on the failure path too; a SELECT left in mid-run would hold its read open in
            // SQLite.
            statement.reset();
            return fail(std::move(stepped).error());
        }
        if (*stepped == database::StepResult::Done) break;
        auto row = approval_continuation::row_from_sql(statement);
        if (!row) {
            // One damaged row costs a warning and its place in the result, not the whole list.
            continuation_log().warn("[approval-continuation] Skipping unreadable row: {}", row.error().message);
            continue;
        }
        rows.push_back(std::move(*row));
    }
    statement.reset();
    return rows;
}

// Reads at most one row. No match is a success with an empty optional, while a row that does not
// convert is an error here, not skipped as in continuation_collect, so a caller cannot mistake a
// damaged row for a missing one.
template <class... Args>
Result<std::optional<ContinuationRow>> continuation_find(database::Db& db, std::string_view sql, Args const&... args) {
    auto statement = TRY(db.prepare_cached(sql));
    TRY(statement.bind_all(args...));
    auto stepped = statement.step();
    if (!stepped) {
        statement.reset();
        return fail(std::move(stepped).error());
    }
    if (*stepped == database::StepResult::Done) {
        statement.reset();
        return std::optional<ContinuationRow>();
    }
    auto row = approval_continuation::row_from_sql(statement);
    // Reset comes after the conversion, since the columns can be read only while the statement
    // stands on the row.
    statement.reset();
    if (!row) return fail(std::move(row).error());
    return std::optional<ContinuationRow>(std::move(*row));
}

// One part of a fingerprint, with "\" and "|" escaped by "\" so that parts cannot run into each
// other; a part holding neither keeps its text, which the rows stored before still carry.
std::string continuation_part(std::string_view part) {
    // Unescaped, the parts "a|b" and "c" would join to a|b|c, just as "a" and "b|c" do. Escaped,
    // they give a\|b|c and a|b\|c, which differ.
    if (part.find_first_of("|\\") == std::string_view::npos) return std::string(part);
    std::string escaped;
    escaped.reserve(part.size() + 4);
    for (char c : part) {
        if (c == '|' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

}  // namespace

std::string_view scope_name(ContinuationScope scope) {
    return scope == ContinuationScope::Linear ? "linear" : "branch";
}
std::string_view state_name(ContinuationState state) { return kStateNames[static_cast<std::size_t>(state)]; }

namespace approval_continuation {

// Can be run again on an existing file: the table and the index are made only when missing. The
// ALTER has to follow the CREATE, and its result is dropped because a duplicate column is the
// normal case.
Result<void> init_schema(database::Db& db) {
    TRY(
        db.execute_batch("CREATE TABLE IF NOT EXISTS approval_continuations ("
                         " approval_id TEXT PRIMARY KEY,"
                         " conversation_id TEXT NOT NULL,"
                         " fingerprint TEXT NOT NULL,"
                         " resume_token TEXT NOT NULL,"
                         " scope TEXT NOT NULL,"
                         " state TEXT NOT NULL,"
                         " requested_json TEXT NOT NULL,"
                         " created_at TEXT NOT NULL,"
                         " expires_at TEXT NOT NULL,"
                         " resolved_at TEXT,"
                         " disclosed_at TEXT);"));
    // Fails on every file that has the column already; adds it to files from before disclosure.
    (void)db.execute_batch("ALTER TABLE approval_continuations ADD COLUMN disclosed_at TEXT");
    return db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_approval_continuations_conversation ON "
        "approval_continuations(conversation_id);");
}

// Builds the key by which register_continuation recognises a repeated request, so whatever is left
// out here does not tell two requests apart. Shell and skill requests count by program: two
// commands for which command_program gives the same program share a fingerprint if route and
// binding agree, whatever their arguments. A changed format would stop matching the pending rows
// already stored.
std::string fingerprint(RequestedCapability const& requested) {
    std::string const binding = continuation_part(requested.binding.value_or(""));
    std::string const route_text = continuation_part(requested.route);
    auto const route = parse_route(requested.route);
    if (route && (*route == ToolRoute::Shell || *route == ToolRoute::Skill)) {
        std::string program;
        // No command, or one without a recognisable program, leaves this part empty; the
        // separators stay, so the binding keeps its position.
        if (requested.command) program = command_program(*requested.command).value_or("");
        return fmt::format("{}|{}|{}", route_text, continuation_part(program), binding);
    }
    if (route && *route == ToolRoute::Web) {
        // Trimmed and lower-cased, so " Example.COM " and "example.com" give the same key. A
        // missing host counts as an empty one.
        std::string host = requested.host ? unicode::to_lower(unicode::trim(*requested.host)) : std::string();
        return fmt::format("web|{}|{}", continuation_part(host), binding);
    }
    // The remaining routes, and a route text that does not parse, are told apart by publisher,
    // tool and target. An absent target gives the same key as an empty one.
    return fmt::format("{}|{}|{}|{}|{}", route_text, continuation_part(requested.publisher_slug),
                       continuation_part(requested.tool_name), continuation_part(requested.target.value_or("")),
                       binding);
}

// The capability is stored as the text of requested_text, which read_requested_text must be able
// to read back in row_from_sql. A repeated approval_id breaks the primary key and comes back as an
// error; the existing row is not replaced.
Result<void> insert_continuation(database::Db& db, ContinuationRow const& row) {
    std::string const requested_json = requested_text(row.requested);
    TRY(db.execute("INSERT INTO approval_continuations (" CONTINUATION_COLUMNS
                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                   row.approval_id, row.conversation_id, row.fingerprint, row.resume_token, scope_name(row.scope),
                   state_name(row.state), requested_json, row.created_at, row.expires_at, row.resolved_at,
                   row.disclosed_at));
    return {};
}

Result<std::optional<ContinuationRow>> find_by_id(database::Db& db, std::string_view approval_id) {
    return continuation_find(db, "SELECT " CONTINUATION_COLUMNS " FROM approval_continuations WHERE approval_id = ?1",
                             approval_id);
}

Result<std::optional<ContinuationRow>> find_pending_by_fingerprint(database::Db& db, std::string_view conversation_id,
                                                                   std::string_view fingerprint, std::string_view now) {
    // The deadline test is the exact opposite of the one in expire_overdue: a row whose expires_at
    // equals `now` is overdue there and not found here.
    return continuation_find(db,
                             "SELECT " CONTINUATION_COLUMNS
                             " FROM approval_continuations WHERE conversation_id = ?1 AND fingerprint = ?2 AND "
                             "state = 'pending' AND expires_at > ?3 ORDER BY created_at ASC LIMIT 1",
                             conversation_id, fingerprint, now);
}

// The state test sits inside the UPDATE, so of two attempts on one row the second changes nothing
// and leaves resolved_at alone. False means that the id is unknown or the row was already settled;
// the caller has to tell these apart beforehand.
Result<bool> settle_if_pending(database::Db& db, std::string_view approval_id, ContinuationState state,
                               std::string_view at) {
    auto changed = TRY(db.execute(
        "UPDATE approval_continuations SET state = ?2, resolved_at = ?3 WHERE approval_id = ?1 AND state = 'pending'",
        approval_id, state_name(state), at));
    return changed > 0;
}

Result<std::vector<ContinuationRow>> expire_overdue(database::Db& db, std::string_view conversation_id,
                                                    std::string_view now) {
    auto rows = TRY(continuation_collect(db,
                                         "SELECT " CONTINUATION_COLUMNS
                                         " FROM approval_continuations WHERE conversation_id = ?1 AND state = "
                                         "'pending' AND expires_at <= ?2",
                                         conversation_id, now));
    // Repeats the condition of the SELECT with the same `now`. The two must be edited together, or
    // the returned rows, which the gate audits, would no longer be those that were updated.
    TRY(db.execute(
        "UPDATE approval_continuations SET state = 'expired', resolved_at = ?2 WHERE conversation_id = ?1 AND state = "
        "'pending' AND expires_at <= ?2",
        conversation_id, now));
    return rows;
}

Result<std::vector<ContinuationRow>> expire_overdue_all(database::Db& db, std::string_view now) {
    auto rows = TRY(continuation_collect(
        db, "SELECT " CONTINUATION_COLUMNS " FROM approval_continuations WHERE state = 'pending' AND expires_at <= ?1",
        now));
    TRY(db.execute(
        "UPDATE approval_continuations SET state = 'expired', resolved_at = ?1 WHERE state = 'pending' AND expires_at "
        "<= ?1",
        now));
    return rows;
}

// Takes the deadline out of the condition: rows with time left expire as well, and `now` serves
// just as their resolved_at.
Result<std::vector<ContinuationRow>> expire_pending_for_conversation(database::Db& db, std::string_view conversation_id,
                                                                     std::string_view now) {
    auto rows = TRY(continuation_collect(
        db,
        "SELECT " CONTINUATION_COLUMNS " FROM approval_continuations WHERE conversation_id = ?1 AND state = 'pending'",
        conversation_id));
    TRY(db.execute(
        "UPDATE approval_continuations SET state = 'expired', resolved_at = ?2 WHERE conversation_id = ?1 AND state = "
        "'pending'",
        conversation_id, now));
    return rows;
}

Result<std::vector<ContinuationRow>> expire_all_pending(database::Db& db, std::string_view now) {
    auto rows = TRY(continuation_collect(
        db, "SELECT " CONTINUATION_COLUMNS " FROM approval_continuations WHERE state = 'pending'"));
    TRY(db.execute("UPDATE approval_continuations SET state = 'expired', resolved_at = ?1 WHERE state = 'pending'",
                   now));
    return rows;
}

// Reports each refusal once: the counted rows get a disclosed_at, so a second call with no new
// refusals returns zeros. Approved and pending rows are neither counted nor marked. With two
// denied and one expired row the result is 2, 0, 1.
Result<DisclosedCounts> disclose_settled(database::Db& db, std::string_view conversation_id, std::string_view now) {
    auto counts = TRY(db.query_all<std::tuple<std::string, std::int64_t>>(
        "SELECT state, COUNT(*) FROM approval_continuations WHERE conversation_id = ?1 AND disclosed_at IS NULL AND "
        "state IN ('denied', 'skipped', 'expired') GROUP BY state",
        conversation_id));
    DisclosedCounts disclosed;
    for (auto const& [state, count] : counts) {
        if (state == "denied") disclosed.denied = count;
        if (state == "skipped") disclosed.skipped = count;
        if (state == "expired") disclosed.expired = count;
    }
    // With nothing to disclose the write is spared. The UPDATE must keep the same state list as
    // the count above, or rows would be marked without having been reported.
    if (disclosed.denied + disclosed.skipped + disclosed.expired > 0) {
        TRY(db.execute(
            "UPDATE approval_continuations SET disclosed_at = ?2 WHERE conversation_id = ?1 AND disclosed_at IS NULL "
            "AND state IN ('denied', 'skipped', 'expired')",
            conversation_id, now));
    }
    return disclosed;
}

Result<std::vector<ContinuationRow>> rows_for_conversation(database::Db& db, std::string_view conversation_id) {
    return continuation_collect(db,
                                "SELECT " CONTINUATION_COLUMNS
                                " FROM approval_continuations WHERE conversation_id = ?1 ORDER BY created_at ASC",
                                conversation_id);
}

Result<std::vector<ContinuationRow>> pending_rows(database::Db& db) {
    return continuation_collect(db, "SELECT " CONTINUATION_COLUMNS
                                    " FROM approval_continuations WHERE state = 'pending' ORDER BY created_at ASC");
}

// Fails at the first column that cannot be read or has an unknown value, so no half-filled row
// gets out. The statement must stand on a result row and select exactly the shared column list.
Result<ContinuationRow> row_from_sql(database::Statement const& statement) {
    ContinuationRow row;
    auto scope = TRY(statement.get<std::string>(4));
    if (scope == "linear") {
        row.scope = ContinuationScope::Linear;
    } else if (scope == "branch") {
        row.scope = ContinuationScope::Branch;
    } else {
        return fail(continuation_conversion_error(4, fmt::format("Unknown continuation scope: {}", scope)));
    }
    auto state = TRY(statement.get<std::string>(5));
    // The position of the match is the enum value: "denied" is found at 2, which is
    // ContinuationState::Denied. A text outside the list is an error, not a default state.
    bool known = false;
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        if (kStateNames[i] == state) {
            row.state = static_cast<ContinuationState>(i);
            known = true;
        }
    }
    if (!known) return fail(continuation_conversion_error(5, fmt::format("Unknown continuation state: {}", state)));
    auto requested_json = TRY(statement.get<std::string>(6));
    auto requested = read_requested_text(requested_json);
    if (!requested) return fail(continuation_conversion_error(6, requested.error().message));
    row.requested = std::move(*requested);
    row.approval_id = TRY(statement.get<std::string>(0));
    row.conversation_id = TRY(statement.get<std::string>(1));
    row.fingerprint = TRY(statement.get<std::string>(2));
    row.resume_token = TRY(statement.get<std::string>(3));
    row.created_at = TRY(statement.get<std::string>(7));
    row.expires_at = TRY(statement.get<std::string>(8));
    // These two columns may be NULL, hence the optionals: a row has no resolved_at while pending
    // and no disclosed_at until disclose_settled marks it.
    row.resolved_at = TRY(statement.get<std::optional<std::string>>(9));
    row.disclosed_at = TRY(statement.get<std::optional<std::string>>(10));
    return row;
}

}  // namespace approval_continuation
}  // namespace tavro::gate
#undef CONTINUATION_COLUMNS
