#pragma once
// The chat conversation rows of "chat.db": create, read, change, archive, and the unified
// listing of chats and local-agent threads.
//
// The *_in_db functions run their statements on the connection they are given, inside one
// database job (database/db_jobs.hpp); they block. Each write of a row is followed by its
// history-sync mark. Errors are SQLite's own texts ("UNIQUE constraint failed: conversations.id")
// or "Query returned no rows", which the page matches, so they are passed on unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/forward.hpp"
#include "core/result.hpp"

namespace tavro::database {
class Db;
}

namespace tavro::conversations {

using database::Db;

// One chat conversation as the page receives it: snake_case keys in this order, every key
// present, null for an absent value.
struct Conversation {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;  // Unix milliseconds
    std::optional<std::string> selected_model;
    std::optional<std::string> selected_provider;
    std::optional<std::string> project_root;
    bool is_archived = false;
    std::optional<std::string> employee_id;
    bool privileged = false;
    std::optional<std::string> routing_preference;

    bool operator==(Conversation const&) const = default;
};
void to_json(nlohmann::ordered_json& out, Conversation const& conversation);

// One row of the combined list of chats and agent threads; 18 keys, same rules.
struct UnifiedConversationRow {
    std::string id;
    std::string title;
    std::int64_t created_at = 0;
    std::string kind;  // the derived kind, "chat" or "agent"
    std::optional<std::string> project_root;
    bool is_archived = false;
    std::optional<std::string> selected_provider;  // a chat falls back to its runtime row's provider
    std::optional<std::string> selected_model;
    std::optional<std::string> employee_id;
    std::optional<std::string> agent_type;  // an agent thread falls back to its runtime row's provider
    std::optional<std::string> agent_session_id;
    std::optional<std::string> agent_cwd;
    std::optional<std::string> agent_model_id;
    std::optional<std::string> agent_permission_mode;
    std::optional<std::string> agent_metadata;
    std::optional<std::string> project_id;
    bool privileged = false;
    std::optional<std::string> routing_preference;

    bool operator==(UnifiedConversationRow const&) const = default;
};
void to_json(nlohmann::ordered_json& out, UnifiedConversationRow const& row);

// Trims Unicode white space, makes a relative path absolute against the working directory and
// canonicalizes it when it exists (else keeps it as it is). Nothing for blank text, or for a
// relative path when the working directory cannot be read. Invalid UTF-8 becomes U+FFFD.
std::optional<std::string> normalize_project_root(std::string_view raw);

// The creation time of a new conversation: `given` when it is above 0, else the clock's now.
std::int64_t creation_time(std::optional<std::int64_t> given, Clock const& clock);

struct NewConversation {
    std::string profile_id;  // stored as given, never checked
    std::string id;
    std::string title;
    std::optional<std::string> selected_model;
    std::optional<std::string> selected_provider;
    std::optional<std::string> project_root;  // already normalized
    std::optional<std::string> employee_id;
    std::optional<std::string> routing_preference;
    std::int64_t created_at = 0;
};

// Inserts the row (unarchived, not privileged, kind 'chat') and marks it for sync; answers the
// record built from `conversation`, not read back. An existing id fails with SQLite's
// primary-key message and writes nothing.
Result<Conversation> create_conversation_in_db(Db& db, NewConversation const& conversation, Clock const& clock);

// The profile's chat conversation with that id; nothing for an unknown id, another profile's
// conversation or an agent thread.
Result<std::optional<Conversation>> get_conversation_in_db(Db& db, std::string_view profile_id, std::string_view id);

// The fields to change; a field left out keeps its value (none can be set back to NULL).
struct ConversationChanges {
    std::optional<std::string> title;
    std::optional<std::string> selected_model;
    std::optional<std::string> selected_provider;
    std::optional<std::string> routing_preference;
};
// One statement and one sync mark per given field, in the order above, without a transaction:
// the first failure ends it and the fields before it stay written. An unknown id changes nothing.
Result<void> update_conversation_in_db(Db& db, std::string_view id, ConversationChanges const& changes,
                                       Clock const& clock);

enum class PrivacyMode { Off, On };
// Sets the flag; switching it on also stamps the conversation's live messages. An unknown id
// fails with "Query returned no rows". No transaction: a later failure leaves the flag written.
Result<void> set_conversation_privileged_in_db(Db& db, std::string_view id, PrivacyMode mode, Clock const& clock);

// An unknown id changes nothing and succeeds.
Result<void> archive_conversation_in_db(Db& db, std::string_view id, Clock const& clock);

enum class UnarchiveOutcome { Unarchived, NotFound };
// In one transaction: clears the archive mark of a live (not deleted) conversation and of its
// phone-bridge provider-session rows, and marks it for sync. NotFound changes nothing.
Result<UnarchiveOutcome> unarchive_conversation_in_db(Db& db, std::string_view id, Clock const& clock);

// The listing's filters, checked and prepared before any database work.
struct ConversationListQuery {
    std::optional<std::string> profile_id;  // none: the conversations without an owner
    std::optional<std::string> kind;        // "chat" or "agent"; none: both
    // Both none: no project filter. Otherwise a row matches either text exactly.
    std::optional<std::string> trimmed_root;
    std::optional<std::string> normalized_root;
    std::int64_t limit = -1;  // negative: no limit
};
// Fails with "invalid kind filter: {kind}" for any kind but "chat" and "agent".
Result<ConversationListQuery> make_list_query(std::optional<std::string> profile_id, std::optional<std::string> kind,
                                              std::optional<std::string> const& project_root,
                                              std::optional<std::int32_t> limit);

// Unarchived conversations of the profile, newest first. With a project filter a row is kept
// when its project_root, project_id or agent_cwd equals one of the roots, and every chat
// without a project_root is kept too.
Result<std::vector<UnifiedConversationRow>> list_conversations_in_db(Db& db, ConversationListQuery const& query);

}  // namespace tavro::conversations
