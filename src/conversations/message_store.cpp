/*
 * Writes messages through database::save_message_record and turns stored rows back into records
 * for the page and for the search index. The index path joins two sources: the message's own
 * columns and the conversation's fields, which load_indexable_message_meta reads in a single
 * query. save_message_in_db takes the message half from its argument, while load_indexable_message
 * reads it back by message id. get_messages_in_db stands apart from this and serves a
 * conversation's newest messages in reading order. The functions share no state but the connection
 * they are given.
 */
#include "conversations/message_store.hpp"

#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>
#include "conversations/derived_kind_sql.hpp"

#include "conversations/record_json.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::conversations {

namespace {

using Text = std::optional<std::string>;

// The message just stored counts in the "any message" test, so a private message keeps its
// whole conversation out of the index for as long as it is stored. IS, not =, so that a NULL
// provider gives false rather than NULL.
constexpr std::string_view kSelectIndexData =
    "SELECT " TAVRO_DERIVED_KIND_SQL
    ", c.title, "
    "CASE WHEN " TAVRO_DERIVED_KIND_SQL
    " = 'agent' THEN COALESCE(c.agent_type, psr.provider) ELSE c.agent_type END, "
    "COALESCE(c.project_root, c.agent_cwd, c.project_id), c.is_archived, "
    "(c.privileged != 0 OR c.selected_provider IS 'tavro-private' OR psr.provider IS 'tavro-private' "
    "OR EXISTS (SELECT 1 FROM messages m WHERE m.conversation_id = c.id AND m.provider = 'tavro-private')), "
    "c.profile_id" TAVRO_CONVERSATION_WITH_RUNTIME_SQL "WHERE c.id = ?1";
using IndexDataColumns = std::tuple<std::string, Text, Text, Text, bool, bool, Text>;

// The column order here, the types in MessageColumns and the bindings in get_messages_in_db must
// change together, since values are matched by position only.
constexpr std::string_view kSelectNewestMessages =
    "SELECT id, conversation_id, role, content, model, timestamp, metadata, provider FROM messages "
    "WHERE conversation_id = ?1 ORDER BY timestamp DESC LIMIT ?2";
using MessageColumns = std::tuple<std::string, Text, std::string, std::string, Text, std::int64_t, Text, Text>;

}  // namespace

// Keys appear in the order they are assigned. Metadata goes out as the stored text; it is not
// parsed here.
void to_json(nlohmann::ordered_json& out, StoredMessage const& m) {
    out = nlohmann::ordered_json::object();
    out["id"] = m.id;
    out["conversation_id"] = nullable(m.conversation_id);
    out["role"] = m.role;
    out["content"] = m.content;
    out["model"] = nullable(m.model);
    out["timestamp"] = m.timestamp;
    out["metadata"] = nullable(m.metadata);
    out["provider"] = nullable(m.provider);
}

// An unknown conversation gives an empty optional, not an error. For example, a row stored as
// 'chat' with no agent_type but bound to the runtime provider 'codex' gives kind "agent" and
// agent_type "codex"; one bound to 'tavro-private' gives kind "chat" with is_private true.
Result<std::optional<ConversationIndexData>> load_indexable_message_meta(Db& db, std::string_view conversation_id) {
    auto found = TRY(db.query_optional<IndexDataColumns>(kSelectIndexData, conversation_id));
    if (!found) return std::optional<ConversationIndexData>{};
    // Title, agent type and root have the same type, so swapping two of them here or in the SELECT
    // would still compile and mix up the fields.
    auto& [kind, title, agent_type, root, archived, is_private, profile] = *found;
    return std::optional<ConversationIndexData>{ConversationIndexData{.kind = std::move(kind),
                                                                      .title = std::move(title),
                                                                      .agent_type = std::move(agent_type),
                                                                      .project_root = std::move(root),
                                                                      .archived = archived,
                                                                      .is_private = is_private,
                                                                      .profile_id = std::move(profile)}};
}

Result<SavedMessage> save_message_in_db(Db& db, database::PersistedMessage const& message, Clock const& clock) {
    SavedMessage saved;
    // The write has to come before the lookup below: is_private is computed from the messages
    // table, so reading first would miss a first private message.
    TRY(database::save_message_record(db, message, clock, &saved.pruned));
    auto data = TRY(load_indexable_message_meta(db, message.conversation_id));
    // Without a conversation row the save still succeeds and reports what was pruned, but fills in
    // no index record.
    if (!data) return saved;
    saved.indexable = IndexableMessage{.message_id = message.id,
                                       .conversation_id = message.conversation_id,
                                       .kind = std::move(data->kind),
                                       .role = message.role,
                                       .content = message.content,
                                       .title = std::move(data->title),
                                       .agent_type = std::move(data->agent_type),
                                       .project_root = std::move(data->project_root),
                                       .archived = data->archived,
                                       .is_private = data->is_private,
                                       .profile_id = std::move(data->profile_id),
                                       .timestamp = message.timestamp};
    return saved;
}

// The result is empty both for an unknown message and for one whose conversation row is missing.
// The message's own stamp is combined with the conversation's state, so a stamped message stays
// private after its conversation's flag is cleared: false || true gives true.
Result<std::optional<IndexableMessage>> load_indexable_message(Db& db, std::string_view message_id) {
    // The stamp test yields 0 for NULL or malformed metadata, so the last column always fits a
    // plain bool.
    auto row = TRY(db.query_optional<std::tuple<std::string, std::string, std::string, std::int64_t, bool>>(
        "SELECT conversation_id, role, content, timestamp, " TAVRO_PRIVILEGED_STAMP_SQL(
            "metadata") " FROM messages WHERE id = ?1",
        message_id));
    if (!row) return std::optional<IndexableMessage>{};
    auto& [conversation, role, content, timestamp, stamped] = *row;
    // This lookup reads the conversation id, so it must run before that text is moved into the
    // record below.
    auto data = TRY(load_indexable_message_meta(db, conversation));
    if (!data) return std::optional<IndexableMessage>{};
    return std::optional<IndexableMessage>{IndexableMessage{.message_id = std::string(message_id),
                                                            .conversation_id = std::move(conversation),
                                                            .kind = std::move(data->kind),
                                                            .role = std::move(role),
                                                            .content = std::move(content),
                                                            .title = std::move(data->title),
                                                            .agent_type = std::move(data->agent_type),
                                                            .project_root = std::move(data->project_root),
                                                            .archived = data->archived,
                                                            .is_private = data->is_private || stamped,
                                                            .profile_id = std::move(data->profile_id),
                                                            .timestamp = timestamp}};
}

// With messages at 10, 20 and 30 and a limit of 2, the query returns 30, 20 and the caller gets
// 20, 30. A limit of 0 gives an empty list, and a negative one means no limit to SQLite.
Result<std::vector<StoredMessage>> get_messages_in_db(Db& db, std::string_view conversation_id, std::int32_t limit) {
    auto rows = TRY(db.query_all<MessageColumns>(kSelectNewestMessages, conversation_id, limit));
    std::vector<StoredMessage> messages;
    messages.reserve(rows.size());
    // Read newest first so the limit keeps the newest; the page wants them oldest first.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        // The bindings refer into `rows`, so the moves below empty each row; it is not read again.
        auto& [id, conversation, role, content, model, timestamp, metadata, provider] = *it;
        // Filled by position, so the order of StoredMessage's fields must match the order of these
        // values.
        messages.push_back(StoredMessage{std::move(id), std::move(conversation), std::move(role), std::move(content),
                                         std::move(model), timestamp, std::move(metadata), std::move(provider)});
    }
    return messages;
}

}  // namespace tavro::conversations
