/*
 * Keeps the conversation index in step with "chat.db". The free functions work on connections the
 * caller has opened: some read from the chat database what is private, stored or ready to index,
 * and others compare those sets with the index and delete or add chunks. The store class handles
 * single changes instead and opens the index anew for each call that has work to do. The last two
 * functions remove deleted conversations and meetings from both indexes, as best they can and off
 * the calling coroutine's thread.
 */
#include "search/conversation_upkeep.hpp"

#include <iterator>
#include <tuple>
#include <utility>

#include "conversations/derived_kind_sql.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "database/connection.hpp"
#include "search/conversation_index.hpp"
#include "search/transcript_index.hpp"

namespace tavro::search {

using database::Db;

namespace {

log::Logger& upkeep_log() {
    static log::Logger& logger = log::get("search");
    return logger;
}

using Text = std::optional<std::string>;

// A conversation counts as soon as one of three places names the private model: its current
// selection, its runtime session or any one of its messages. One that used it once and then
// switched to another provider is therefore still found. UNION removes the repeats.
constexpr std::string_view kPrivateModelConversations =
    "SELECT id FROM conversations WHERE selected_provider = 'tavro-private' "
    "UNION SELECT thread_id FROM provider_session_runtime WHERE provider = 'tavro-private' "
    "UNION SELECT conversation_id FROM messages WHERE provider = 'tavro-private'";

// An 'agent' message without an agent type on its conversation takes the provider of the runtime
// session; other kinds keep the empty value. The LEFT JOIN keeps conversations that have no such
// session. The project root is the first non-NULL of three columns. The selected columns must stay
// in the order of BackfillColumns.
constexpr std::string_view kBackfillMessages =
    "SELECT m.id, m.conversation_id, " TAVRO_DERIVED_KIND_SQL
    " AS derived_kind, m.role, c.title, "
    "CASE WHEN " TAVRO_DERIVED_KIND_SQL
    " = 'agent' THEN COALESCE(c.agent_type, psr.provider) ELSE c.agent_type END AS agent_type, "
    "COALESCE(c.project_root, c.agent_cwd, c.project_id) AS project_root, c.is_archived, c.privileged, "
    "m.timestamp, m.content, c.profile_id "
    "FROM messages m JOIN conversations c ON c.id = m.conversation_id "
    "LEFT JOIN provider_session_runtime psr ON psr.thread_id = c.id "
    "WHERE c.privileged = 0 AND c.profile_id = ?1 AND NOT " TAVRO_PRIVILEGED_STAMP_SQL(
        "m.metadata") " ORDER BY m.timestamp ASC";
using BackfillColumns = std::tuple<std::string, std::string, std::string, std::string, Text, Text, Text, bool, bool,
                                   std::int64_t, std::string, Text>;

}  // namespace

// Ids are read as optional text, and a NULL is skipped because it names no conversation.
Result<ConversationIdSet> private_model_conversation_ids(Db& chat) {
    auto rows = TRY(chat.query_all<Text>(kPrivateModelConversations));
    ConversationIdSet ids;
    for (auto& id : rows) {
        if (id) ids.insert(std::move(*id));
    }
    return ids;
}

// Any value but 0 counts as privileged, the counterpart of the "privileged = 0" test in the
// backfill query.
Result<ConversationIdSet> privileged_conversation_ids(Db& chat) {
    auto rows = TRY(chat.query_all<std::string>("SELECT id FROM conversations WHERE privileged != 0"));
    return ConversationIdSet(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// Looks only at each message's own stamp. Unstamped messages of a privileged conversation are
// still listed here; privileged_conversation_ids covers those.
Result<std::unordered_set<std::string>> stored_message_ids(Db& chat) {
    // A message saved in Privacy Mode counts as gone: no row of it stays.
    auto rows =
        TRY(chat.query_all<std::string>("SELECT id FROM messages WHERE NOT " TAVRO_PRIVILEGED_STAMP_SQL("metadata")));
    return std::unordered_set<std::string>(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
}

// An empty answer means there is no such conversation. A conversation without a title answers a
// value whose title is empty, so the two cases can be told apart.
Result<std::optional<ConversationMeta>> load_conversation_meta(Db& chat, std::string_view conversation_id) {
    auto found = TRY(chat.query_optional<std::tuple<Text, bool>>(
        "SELECT title, is_archived FROM conversations WHERE id = ?1", conversation_id));
    if (!found) return std::optional<ConversationMeta>{};
    auto& [title, archived] = *found;
    return std::optional<ConversationMeta>{ConversationMeta{.title = std::move(title), .archived = archived}};
}

// Messages come oldest first. The query admits only conversations that are not privileged, so
// is_private is false in each one. The names in the loop follow the order of the selected columns.
Result<std::vector<conversations::IndexableMessage>> backfill_messages(Db& chat, std::string_view profile_id) {
    auto rows = TRY(chat.query_all<BackfillColumns>(kBackfillMessages, profile_id));
    std::vector<conversations::IndexableMessage> messages;
    messages.reserve(rows.size());
    for (auto& [id, conversation, kind, role, title, agent, root, archived, privileged, timestamp, content, profile] :
         rows) {
        messages.push_back(conversations::IndexableMessage{.message_id = std::move(id),
                                                           .conversation_id = std::move(conversation),
                                                           .kind = std::move(kind),
                                                           .role = std::move(role),
                                                           .content = std::move(content),
                                                           .title = std::move(title),
                                                           .agent_type = std::move(agent),
                                                           .project_root = std::move(root),
                                                           .archived = archived,
                                                           .is_private = privileged,
                                                           .profile_id = std::move(profile),
                                                           .timestamp = timestamp});
    }
    return messages;
}

// Walks the indexed ids rather than the private ones, so a private conversation that has no chunks
// costs no delete. The first failure ends the loop and is returned.
Result<void> purge_private_conversations(Db& index, ConversationIdSet const& private_ids) {
    for (auto const& id : TRY(indexed_conversation_ids(index))) {
        if (private_ids.contains(id)) TRY(delete_conversation_chunks(index, id));
    }
    return {};
}

// With a, b and c indexed and a and c stored, b is deleted and the answer is 1: messages are
// counted, not chunks. An empty `stored` makes every indexed message gone, so a failed read must
// never be passed on as an empty set.
Result<std::uint64_t> remove_gone_messages(Db& index, std::vector<std::string> const& indexed,
                                           std::unordered_set<std::string> const& stored) {
    std::vector<std::string> gone;
    for (auto const& id : indexed) {
        if (!stored.contains(id)) gone.push_back(id);
    }
    // One call for the whole list, so the deletes share a single transaction.
    if (!gone.empty()) TRY(delete_message_chunks(index, gone));
    return static_cast<std::uint64_t>(gone.size());
}

// Answers chunks written, not messages: of three messages, if one is already indexed, one is in a
// private conversation and the third makes 2 chunks, the answer is 2. An id already indexed is
// skipped without comparing its text, so a changed message has to go through reindex_message. A
// blank message leaves no chunk behind and is simply tried again on the next run.
Result<std::uint64_t> index_unindexed_messages(Db& index, std::vector<conversations::IndexableMessage> const& messages,
                                               ConversationIdSet const& private_ids, Clock const& clock) {
    auto const indexed_list = TRY(indexed_message_ids(index));
    std::unordered_set<std::string> const indexed(indexed_list.begin(), indexed_list.end());
    std::uint64_t count = 0;
    for (auto const& message : messages) {
        if (indexed.contains(message.message_id) || private_ids.contains(message.conversation_id)) continue;
        count += TRY(reindex_message(index, message, database::database_now_ms(clock)));
    }
    return count;
}

// Only the clock's address is kept: it must not be null and must outlive the store.
ConversationIndexStore::ConversationIndexStore(std::filesystem::path data_dir, Clock const* clock)
    : m_data_dir(std::move(data_dir)), m_clock(clock) {}

Result<void> ConversationIndexStore::reindex_message(conversations::IndexableMessage const& message) {
    auto db = TRY(open_index_db(m_data_dir));
    // Private (Privacy Mode, the private model): the whole conversation leaves in this step, its
    // vectors too, not only this message.
    if (message.is_private) return delete_conversation_chunks(db, message.conversation_id);
    // The qualifier is needed: the bare name would find this member function, not the free one.
    // The count of chunks is dropped.
    TRY(search::reindex_message(db, message, database::database_now_ms(*m_clock)));
    return {};
}

Result<void> ConversationIndexStore::update_conversation_meta(std::string_view conversation_id,
                                                              std::optional<std::string> const& title,
                                                              std::optional<conversations::ArchiveFlag> archived) {
    auto db = TRY(open_index_db(m_data_dir));
    // An absent flag stays absent; turning it into false would mark the conversation as not
    // archived.
    std::optional<bool> flag;
    if (archived) flag = *archived == conversations::ArchiveFlag::Archived;
    return search::update_conversation_meta(db, conversation_id, title, flag);
}

Result<void> ConversationIndexStore::delete_conversation(std::string_view conversation_id) {
    auto db = TRY(open_index_db(m_data_dir));
    return delete_conversation_chunks(db, conversation_id);
}

Result<void> ConversationIndexStore::delete_messages(std::vector<std::string> const& message_ids) {
    // Returns before opening the index, which would run its schema and migration steps for
    // nothing.
    if (message_ids.empty()) return {};
    auto db = TRY(open_index_db(m_data_dir));
    return delete_message_chunks(db, message_ids);
}

// Returns nothing, so a caller cannot tell whether all chunks went. A failed conversation is
// logged and the next one tried, and an index that will not open does not keep the transcripts
// from being handled.
void delete_index_chunks(std::filesystem::path const& data_dir, std::vector<std::string> const& conversation_ids,
                         std::vector<std::string> const& meeting_ids) {
    if (auto index = open_index_db(data_dir); index) {
        for (auto const& id : conversation_ids) {
            if (auto deleted = delete_conversation_chunks(*index, id); !deleted) {
                upkeep_log().warn("[ConversationIndex] Failed to delete index for conversation {}: {}", id,
                                  deleted.error().message);
            }
        }
    } else {
        upkeep_log().warn("[ConversationIndex] Failed to open the conversation index: {}", index.error().message);
    }
    // On this side a failed open or delete is neither logged nor returned; the loop goes on with
    // the next meeting.
    if (auto transcripts = open_transcript_db(data_dir); transcripts) {
        for (auto const& id : meeting_ids)
            (void)delete_meeting_chunks(*transcripts, id);
    }
}

// The id lists are taken by value so that they live in the coroutine's frame. A reference to a
// caller's temporary could dangle by the time the coroutine runs.
boost::asio::awaitable<void> delete_index_chunks_job(AppHandle& app, std::vector<std::string> conversation_ids,
                                                     std::vector<std::string> meeting_ids) {
    // Copied before the job starts, so the job itself does not use `app`.
    auto const data_dir = app.paths().data_dir();
    // Capturing by reference works because the frame stays suspended at the co_await until the job
    // is done; the job must not be started without awaiting it. It always answers success, as
    // delete_index_chunks reports no failure.
    auto job = [&]() -> Result<void> {
        delete_index_chunks(data_dir, conversation_ids, meeting_ids);
        return {};
    };
    (void)co_await run_blocking(app.runtime(), job);
}

}  // namespace tavro::search
