/*
 * Stores runtime sessions and their events in SQLite and reads them back for one profile. Reads
 * select a fixed column list into a tuple, which is then moved field by field into a record, so
 * column list, tuple type and record must keep the same order. Most writers first call
 * require_session_owner, because several of their statements name only the session id; the event
 * reader and the event status update test the owner inside their own SQL instead. Adding an event
 * also writes the parent session's updated_at, the column the session lists sort by.
 */
#include "conversations/runtime_sessions.hpp"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "conversations/record_json.hpp"
#include "database/sqlite.hpp"

namespace tavro::conversations {

namespace {

using Text = std::optional<std::string>;

// The order here is the order of SessionColumns and of the bindings in session_from; change all
// three together. The space after runtime_sessions is needed, since the WHERE text is joined
// straight onto it.
#define TAVRO_SESSION_COLUMNS                                                                       \
    "SELECT id, profile_id, title, status, environment, context, policy, thread_id, project_root, " \
    "created_at, updated_at, resumed_at FROM runtime_sessions "

constexpr std::string_view kSelectSession = TAVRO_SESSION_COLUMNS "WHERE id = ?1 AND profile_id = ?2";
// Two texts rather than "?2 IS NULL OR ...", so each uses its own index.
constexpr std::string_view kListSessions =
    TAVRO_SESSION_COLUMNS "WHERE profile_id = ?1 ORDER BY updated_at DESC LIMIT ?2";
// The thread is ?3, not ?2, so that ?1 and ?2 mean profile and limit in both list texts; the
// caller therefore passes the thread last.
constexpr std::string_view kListThreadSessions =
    TAVRO_SESSION_COLUMNS "WHERE profile_id = ?1 AND thread_id = ?3 ORDER BY updated_at DESC LIMIT ?2";
#undef TAVRO_SESSION_COLUMNS
using SessionColumns = std::tuple<std::string, std::string, std::string, std::string, std::string, Text, Text, Text,
                                  Text, std::int64_t, std::int64_t, std::optional<std::int64_t>>;

// The EXISTS clause yields no rows when session ?1 is not owned by profile ?2. The limit counts
// from the oldest event: with 600 events and a limit of 500, the first 500 come back and the
// newest 100 do not.
constexpr std::string_view kSelectEvents =
    "SELECT e.id, e.session_id, e.event_type, e.title, e.content, e.metadata, e.status, e.created_at "
    "FROM session_events e WHERE e.session_id = ?1 "
    "AND EXISTS (SELECT 1 FROM runtime_sessions s WHERE s.id = ?1 AND s.profile_id = ?2) "
    "ORDER BY e.created_at ASC, e.rowid ASC LIMIT ?3";
using EventColumns =
    std::tuple<std::string, std::string, std::string, std::string, Text, Text, std::string, std::int64_t>;

// Empties the row it is given. The first five fields are all plain strings, in the tuple as in the
// record, so swapping two of them would still compile and silently mix up the values.
RuntimeSession session_from(SessionColumns&& c) {
    auto& [id, profile, title, status, environment, context, policy, thread, root, created, updated, resumed] = c;
    return RuntimeSession{std::move(id),
                          std::move(profile),
                          std::move(title),
                          std::move(status),
                          std::move(environment),
                          std::move(context),
                          std::move(policy),
                          std::move(thread),
                          std::move(root),
                          created,
                          updated,
                          resumed};
}

// Takes the query's Result whole, so both list queries can hand theirs over unopened: an error
// passes through as it is, and no rows give an empty list, not a failure.
Result<std::vector<RuntimeSession>> sessions_from(Result<std::vector<SessionColumns>> rows) {
    if (!rows) return fail(std::move(rows).error());
    std::vector<RuntimeSession> sessions;
    sessions.reserve(rows->size());
    for (auto& row : *rows)
        sessions.push_back(session_from(std::move(row)));
    return sessions;
}

// Every `sql` given here must bind the value as ?1, the time as ?2 and the session id as ?3. The
// statements carry no profile, so the caller must have checked the owner first. An absent value
// succeeds without running anything; an empty string is a present value and is written.
Result<void> set_session_field(Db& db, std::string_view sql, std::string_view id,
                               std::optional<std::string> const& value, std::int64_t now) {
    if (!value) return {};
    TRY(db.execute(sql, *value, now, id));
    return {};
}

}  // namespace

// Starting from a fresh object drops whatever `out` held. ordered_json keeps insertion order, so
// the order of these assignments is the key order the reader sees.
void to_json(nlohmann::ordered_json& out, RuntimeSession const& s) {
    out = nlohmann::ordered_json::object();
    out["id"] = s.id;
    out["profile_id"] = s.profile_id;
    out["title"] = s.title;
    out["status"] = s.status;
    out["environment"] = s.environment;
    // Context and policy go out as JSON strings holding the caller's text; they are not parsed
    // into nested objects.
    out["context"] = nullable(s.context);
    out["policy"] = nullable(s.policy);
    out["thread_id"] = nullable(s.thread_id);
    out["project_root"] = nullable(s.project_root);
    out["created_at"] = s.created_at;
    out["updated_at"] = s.updated_at;
    out["resumed_at"] = nullable(s.resumed_at);
}

void to_json(nlohmann::ordered_json& out, SessionEvent const& e) {
    out = nlohmann::ordered_json::object();
    out["id"] = e.id;
    out["session_id"] = e.session_id;
    out["event_type"] = e.event_type;
    out["title"] = e.title;
    out["content"] = nullable(e.content);
    out["metadata"] = nullable(e.metadata);
    out["status"] = e.status;
    out["created_at"] = e.created_at;
}

// The selected 1 is thrown away; what counts is whether query_one finds a row. Callers wrap this
// in TRY, so a missing or foreign session stops them before their first write.
Result<void> require_session_owner(Db& db, std::string_view session_id, std::string_view profile_id) {
    TRY(db.query_one<std::int64_t>("SELECT 1 FROM runtime_sessions WHERE id = ?1 AND profile_id = ?2", session_id,
                                   profile_id));
    return {};
}

Result<void> create_runtime_session_in_db(Db& db, RuntimeSession const& s) {
    // Columns, placeholders and arguments are matched by position alone: thread_id, for example,
    // is the eighth of each. A new column has to go into the same place in all three.
    TRY(db.execute(
        "INSERT INTO runtime_sessions (id, profile_id, title, status, environment, context, policy, thread_id, "
        "project_root, created_at, updated_at, resumed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        s.id, s.profile_id, s.title, s.status, s.environment, s.context, s.policy, s.thread_id, s.project_root,
        s.created_at, s.updated_at, s.resumed_at));
    return {};
}

Result<std::optional<RuntimeSession>> get_runtime_session_in_db(Db& db, std::string_view profile_id,
                                                                std::string_view id) {
    // The statement wants the id first and the profile second, the reverse of this function's
    // parameters. Both are string views, so a swap would compile and simply find nothing.
    auto found = TRY(db.query_optional<SessionColumns>(kSelectSession, id, profile_id));
    if (!found) return std::optional<RuntimeSession>{};
    return std::optional<RuntimeSession>{session_from(std::move(*found))};
}

Result<std::vector<RuntimeSession>> list_runtime_sessions_in_db(Db& db, std::string_view profile_id, std::int32_t limit,
                                                                std::optional<std::string> const& thread_id) {
    // Only an absent thread id lists the whole profile. An empty string is present, so it selects
    // the sessions whose thread_id equals the empty string.
    if (thread_id)
        return sessions_from(db.query_all<SessionColumns>(kListThreadSessions, profile_id, limit, *thread_id));
    return sessions_from(db.query_all<SessionColumns>(kListSessions, profile_id, limit));
}

Result<void> update_runtime_session_in_db(Db& db, std::string_view profile_id, std::string_view id,
                                          RuntimeSessionChanges const& changes, std::int64_t now) {
    // Must come first: the updates below match on the id alone and would otherwise change another
    // profile's session. It also makes a call with no fields fail for a session the profile does
    // not own. With title and status given, two updates run, both stamping the same `now`.
    TRY(require_session_owner(db, id, profile_id));
    TRY(set_session_field(db, "UPDATE runtime_sessions SET title = ?1, updated_at = ?2 WHERE id = ?3", id,
                          changes.title, now));
    TRY(set_session_field(db, "UPDATE runtime_sessions SET status = ?1, updated_at = ?2 WHERE id = ?3", id,
                          changes.status, now));
    TRY(set_session_field(db, "UPDATE runtime_sessions SET context = ?1, updated_at = ?2 WHERE id = ?3", id,
                          changes.context, now));
    TRY(set_session_field(db, "UPDATE runtime_sessions SET policy = ?1, updated_at = ?2 WHERE id = ?3", id,
                          changes.policy, now));
    TRY(set_session_field(db, "UPDATE runtime_sessions SET thread_id = ?1, updated_at = ?2 WHERE id = ?3", id,
                          changes.thread_id, now));
    return {};
}

Result<void> resume_runtime_session_in_db(Db& db, std::string_view profile_id, std::string_view id, std::int64_t now) {
    // An UPDATE that matches no row is not an error in SQL, so without this check resuming an
    // unknown session would look like a success.
    TRY(require_session_owner(db, id, profile_id));
    // Using ?1 twice gives resumed_at and updated_at the same value, and the resumed session sorts
    // by that time in the lists.
    TRY(
        db.execute("UPDATE runtime_sessions SET status = 'running', resumed_at = ?1, updated_at = ?1 "
                   "WHERE id = ?2 AND profile_id = ?3",
                   now, id, profile_id));
    return {};
}

Result<void> delete_runtime_session_in_db(Db& db, std::string_view profile_id, std::string_view id) {
    // The event delete below filters by session id only, so this check is what keeps it away from
    // another profile's events.
    TRY(require_session_owner(db, id, profile_id));
    // Deleted explicitly as well: the cascade is the safety net, not the contract.
    TRY(db.execute("DELETE FROM session_events WHERE session_id = ?1", id));
    // The session row goes last. If this statement fails, the events are already gone but the
    // session remains, so the owner check still passes and the delete can be repeated.
    TRY(db.execute("DELETE FROM runtime_sessions WHERE id = ?1 AND profile_id = ?2", id, profile_id));
    return {};
}

Result<void> add_session_event_in_db(Db& db, std::string_view profile_id, SessionEvent const& e) {
    // The session id comes from the event itself, so its owner is checked before the event is
    // attached to it.
    TRY(require_session_owner(db, e.session_id, profile_id));
    TRY(db.execute(
        "INSERT INTO session_events (id, session_id, event_type, title, content, metadata, status, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        e.id, e.session_id, e.event_type, e.title, e.content, e.metadata, e.status, e.created_at));
    // A new event counts as a change of its session, which moves it up the session list.
    TRY(db.execute("UPDATE runtime_sessions SET updated_at = ?1 WHERE id = ?2", e.created_at, e.session_id));
    return {};
}

Result<std::vector<SessionEvent>> get_session_events_in_db(Db& db, std::string_view profile_id,
                                                           std::string_view session_id, std::int32_t limit) {
    // No require_session_owner here: the query tests the owner itself, which is why a foreign
    // session gives an empty list where the writers give an error.
    auto rows = TRY(db.query_all<EventColumns>(kSelectEvents, session_id, profile_id, limit));
    std::vector<SessionEvent> events;
    events.reserve(rows.size());
    for (auto& row : rows) {
        // The names refer into `row`, so the moves below empty it; `rows` must not be read again
        // after the loop.
        auto& [id, session, type, title, content, metadata, status, created] = row;
        events.push_back(SessionEvent{std::move(id), std::move(session), std::move(type), std::move(title),
                                      std::move(content), std::move(metadata), std::move(status), created});
    }
    return events;
}

// Reaches the owner through the event's session, as an event row has no profile of its own. The
// number of changed rows is not looked at, so no match still succeeds. The session's updated_at
// stays as it was, so a status change does not move the session in the lists.
Result<void> update_session_event_status_in_db(Db& db, std::string_view profile_id, std::string_view id,
                                               std::string_view status) {
    TRY(
        db.execute("UPDATE session_events SET status = ?1 WHERE id = ?2 AND EXISTS ("
                   "SELECT 1 FROM runtime_sessions s WHERE s.id = session_events.session_id AND s.profile_id = ?3)",
                   status, id, profile_id));
    return {};
}

}  // namespace tavro::conversations
