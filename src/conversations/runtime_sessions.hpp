#pragma once
// Runtime sessions (one working session an agent runs for the user) and their event timelines.
// Local only: nothing here is synced, indexed or announced to the page.
//
// Ownership: every statement names the profile, directly or through require_session_owner, so
// another profile's session looks exactly like a missing one, and a session stored without a
// profile is never seen at all.
//
// Blocking; run inside one database job (database/db_jobs.hpp). No transactions: an update or a
// delete that fails half-way leaves what it already wrote.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro::database {
class Db;
}

namespace tavro::conversations {

using database::Db;

inline constexpr std::int32_t kDefaultSessionListLimit = 50;
inline constexpr std::int32_t kDefaultSessionEventLimit = 500;

// Twelve snake_case keys in this order, every key present.
struct RuntimeSession {
    std::string id;
    std::string profile_id;
    std::string title;
    std::string status;  // "idle" on creation, "running" after a resume, else what the caller wrote
    std::string environment;
    std::optional<std::string> context;  // opaque JSON text of the caller
    std::optional<std::string> policy;   // opaque JSON text of the caller
    std::optional<std::string> thread_id;
    std::optional<std::string> project_root;  // as given, never normalized
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> resumed_at;

    bool operator==(RuntimeSession const&) const = default;
};
void to_json(nlohmann::ordered_json& out, RuntimeSession const& session);

// Eight snake_case keys in this order, every key present.
struct SessionEvent {
    std::string id;
    std::string session_id;
    std::string event_type;
    std::string title;
    std::optional<std::string> content;
    std::optional<std::string> metadata;  // opaque text of the caller
    std::string status;
    std::int64_t created_at = 0;

    bool operator==(SessionEvent const&) const = default;
};
void to_json(nlohmann::ordered_json& out, SessionEvent const& event);

// Succeeds when the session exists and belongs to the profile; otherwise "Query returned no
// rows" (the two cases are not told apart).
Result<void> require_session_owner(Db& db, std::string_view session_id, std::string_view profile_id);

// Inserts `session` as given (the caller builds it: status "idle", no context, no resume, both
// times equal). An existing id fails with SQLite's primary-key message.
Result<void> create_runtime_session_in_db(Db& db, RuntimeSession const& session);
Result<std::optional<RuntimeSession>> get_runtime_session_in_db(Db& db, std::string_view profile_id,
                                                                std::string_view id);
// Most recently updated first; `limit` as SQL takes it (0: none, negative: all).
Result<std::vector<RuntimeSession>> list_runtime_sessions_in_db(Db& db, std::string_view profile_id, std::int32_t limit,
                                                                std::optional<std::string> const& thread_id);

// Fields to write; a field left out stays as it is (none can be set to NULL).
struct RuntimeSessionChanges {
    std::optional<std::string> title;
    std::optional<std::string> status;
    std::optional<std::string> context;
    std::optional<std::string> policy;
    std::optional<std::string> thread_id;
};
// After the ownership check, one statement per given field in the order above, each stamping
// updated_at = `now`. No field given: nothing is written, updated_at included.
Result<void> update_runtime_session_in_db(Db& db, std::string_view profile_id, std::string_view id,
                                          RuntimeSessionChanges const& changes, std::int64_t now);
// Any status becomes "running"; resumed_at and updated_at become `now`.
Result<void> resume_runtime_session_in_db(Db& db, std::string_view profile_id, std::string_view id, std::int64_t now);
// The session's events, then the session.
Result<void> delete_runtime_session_in_db(Db& db, std::string_view profile_id, std::string_view id);

// After the ownership check, inserts `event` and stamps its session's updated_at with the
// event's created_at. An existing event id fails with SQLite's unique-constraint message.
Result<void> add_session_event_in_db(Db& db, std::string_view profile_id, SessionEvent const& event);
// Oldest first (ties in insertion order); empty for a missing or foreign session.
Result<std::vector<SessionEvent>> get_session_events_in_db(Db& db, std::string_view profile_id,
                                                           std::string_view session_id, std::int32_t limit);
// Changes nothing, and still succeeds, for an unknown event or one of another profile's session.
Result<void> update_session_event_status_in_db(Db& db, std::string_view profile_id, std::string_view id,
                                               std::string_view status);

}  // namespace tavro::conversations
