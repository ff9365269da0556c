#pragma once
// The messages of chat conversations: the save that the page makes for every message it keeps
// (through the one writer of messages, database::save_message_record) and the read of a
// conversation's newest messages.
//
// Blocking; run inside one database job (database/db_jobs.hpp). Neither function looks at the
// profile: a message belongs to its conversation's profile, and ids are the page's own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conversations/conversation_indexer.hpp"
#include "core/forward.hpp"
#include "core/result.hpp"

namespace tavro::database {
class Db;
struct PersistedMessage;
}  // namespace tavro::database

namespace tavro::conversations {

using database::Db;

// One stored message as the page receives it: snake_case keys in this order, every key present.
struct StoredMessage {
    std::string id;
    std::optional<std::string> conversation_id;
    std::string role;
    std::string content;
    std::optional<std::string> model;
    std::int64_t timestamp = 0;  // Unix milliseconds, as the page gave it
    std::optional<std::string> metadata;
    std::optional<std::string> provider;

    bool operator==(StoredMessage const&) const = default;
};
void to_json(nlohmann::ordered_json& out, StoredMessage const& message);

// What the index files a conversation's messages under. Nothing for an unknown conversation.
struct ConversationIndexData {
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> agent_type;
    std::optional<std::string> project_root;  // project_root, else agent_cwd, else project_id
    bool archived = false;
    // Privileged, or its provider, its runtime row's or any of its messages' is "tavro-private".
    bool is_private = false;
    std::optional<std::string> profile_id;
};
Result<std::optional<ConversationIndexData>> load_indexable_message_meta(Db& db, std::string_view conversation_id);

// What a save leaves for the index: the message to index (nothing when its conversation is
// unknown), and the messages the 1,000-message cap removed, whose rows go too.
struct SavedMessage {
    std::optional<IndexableMessage> indexable;
    std::vector<std::string> pruned;
};

// Stores the message (stamped, evented, queued for sync, capped at 1,000 per conversation). A
// conversation id that names no row fails with "FOREIGN KEY constraint failed" and stores nothing.
Result<SavedMessage> save_message_in_db(Db& db, database::PersistedMessage const& message, Clock const& clock);

// The stored message as the index should file it now, re-read when its follow-up runs: its stored
// text, its conversation's data and privacy. Nothing when the message (or its conversation) is
// gone.
Result<std::optional<IndexableMessage>> load_indexable_message(Db& db, std::string_view message_id);

// The newest `limit` messages of the conversation, oldest first; a negative limit means all.
Result<std::vector<StoredMessage>> get_messages_in_db(Db& db, std::string_view conversation_id, std::int32_t limit);

}  // namespace tavro::conversations
