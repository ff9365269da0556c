#pragma once
// Agent threads as rows of `conversations`: the record the page and the phone bridge get, its
// create-or-respawn, get and archive, and the single-column writes the page keeps in step with a
// live thread. Everything here takes an open connection and blocks: callers run it as one job
// through database::run_db (agent_threads/operations.hpp does).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::agent_threads {

using database::Db;

inline constexpr std::string_view kConversationArchivedEvent = "dadod-bridge://conversation-archived";
inline constexpr std::string_view kAgentConversationNotFound = "agent conversation was not found";

// Written with snake_case keys, every key present, in this order.
struct AgentConversation {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;
    std::string agent_type;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> agent_cwd;
    std::optional<std::string> agent_model_id;
    std::optional<std::string> agent_permission_mode;
    std::optional<std::string> agent_metadata;  // the stored JSON text, never parsed here
    std::optional<std::string> project_id;
    std::optional<std::string> project_root;
    bool is_archived = false;
    bool privileged = false;
    bool bound_here = false;

    bool operator==(AgentConversation const&) const = default;
};

nlohmann::ordered_json to_json(AgentConversation const& record);

// {"conversationId": id or null, "targetProviderSessionId": target}.
nlohmann::ordered_json archived_event_payload(std::optional<std::string> const& conversation_id,
                                              std::string const& target_provider_session_id);

// Raises the row version and queues the row for history sync, unless the row is soft-deleted:
// a late field write must not bring a deleted conversation back through sync.
Result<void> mark_live_conversation_for_sync(Db& db, std::string_view id, Clock const& clock);

// Inserts the thread, or merges a re-spawn into the stored row (the stored identity, title,
// profile, creation time and archived flag are kept). Answers the stored archived flag.
Result<bool> upsert_agent_conversation_in_db(Db& db, std::optional<std::string> const& profile_id,
                                             AgentConversation const& record, Clock const& clock);
// The agent thread with this id and exactly this owner (none matches only ownerless rows).
Result<std::optional<AgentConversation>> get_agent_conversation_in_db(Db& db,
                                                                      std::optional<std::string> const& profile_id,
                                                                      std::string_view id);
// True once archived; false when no agent thread has this id. No transaction of its own.
Result<bool> archive_agent_conversation_in_db(Db& db, std::string_view id, Clock const& clock);

// The field writes, one statement each plus the sync mark as the command's rule says.
enum class StoredKindColumn { Title, Cwd, Metadata };
Result<void> set_kind_guarded_column_in_db(Db& db, StoredKindColumn column, std::string_view id,
                                           std::optional<std::string> const& value, Clock const& clock);
enum class AgentTypeColumn { ModelId, PermissionMode };
// True when the row belonged to `agent_type` and was written.
Result<bool> set_agent_type_guarded_column_in_db(Db& db, AgentTypeColumn column, std::string_view id,
                                                 std::string_view agent_type, std::string_view value,
                                                 Clock const& clock);
// True when written: the id names an agent thread by its derived kind. No transaction of its own.
Result<bool> set_agent_conversation_session_id_in_db(Db& db, std::string_view id, std::string_view agent_session_id,
                                                     Clock const& clock);
// The first mark wins; never marks the row for sync.
Result<void> mark_agent_conversation_bound_here_in_db(Db& db, std::string_view id, std::int64_t now_ms);

}  // namespace tavro::agent_threads
