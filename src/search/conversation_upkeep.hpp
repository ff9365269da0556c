#pragma once
// Keeping the conversation index complete and current: the back-fill of a profile's unindexed
// messages with the purge of private-model conversations, the reads of "chat.db" behind it, the
// indexer the conversation commands call after their database job, and the clean-up of removed
// conversations and meetings.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "conversations/conversation_indexer.hpp"
#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search {

using ConversationIdSet = std::unordered_set<std::string>;

// ---- "chat.db" ----
// Conversations of every profile that use "tavro-private": selected, as the runtime's provider or
// as any message's provider.
Result<ConversationIdSet> private_model_conversation_ids(database::Db& chat);
// Conversations in Privacy Mode now.
Result<ConversationIdSet> privileged_conversation_ids(database::Db& chat);
// Every stored message's id, of every profile.
Result<std::unordered_set<std::string>> stored_message_ids(database::Db& chat);
struct ConversationMeta {
    std::optional<std::string> title;
    bool archived = false;
};
Result<std::optional<ConversationMeta>> load_conversation_meta(database::Db& chat, std::string_view conversation_id);
// The profile's messages outside privileged conversations, oldest first, with their
// conversation's index data; a message saved in Privacy Mode (stamped) never, whatever its
// conversation's flag is now.
Result<std::vector<conversations::IndexableMessage>> backfill_messages(database::Db& chat, std::string_view profile_id);

// ---- the index ----
// Removes every indexed conversation (of any profile) that is in `private_ids`.
Result<void> purge_private_conversations(database::Db& index, ConversationIdSet const& private_ids);
// Removes the chunks of each message of `indexed` (read from the index before `stored` was read
// from "chat.db") that "chat.db" no longer holds: removed by the cap, a delete or anything else.
// Answers how many messages it took out.
Result<std::uint64_t> remove_gone_messages(database::Db& index, std::vector<std::string> const& indexed,
                                           std::unordered_set<std::string> const& stored);
// Re-indexes each message that has no chunk and is not of a private conversation; answers how
// many chunks it wrote (a blank message writes none and is not counted).
Result<std::uint64_t> index_unindexed_messages(database::Db& index,
                                               std::vector<conversations::IndexableMessage> const& messages,
                                               ConversationIdSet const& private_ids, Clock const& clock);

// The conversation commands' indexer: each call opens "indexes/conversations.db" itself.
class ConversationIndexStore final : public conversations::ConversationIndexer {
public:
    explicit ConversationIndexStore(std::filesystem::path data_dir, Clock const* clock = &system_clock());
    Result<void> reindex_message(conversations::IndexableMessage const& message) override;
    Result<void> update_conversation_meta(std::string_view conversation_id, std::optional<std::string> const& title,
                                          std::optional<conversations::ArchiveFlag> archived) override;
    Result<void> delete_conversation(std::string_view conversation_id) override;
    Result<void> delete_messages(std::vector<std::string> const& message_ids) override;

private:
    std::filesystem::path m_data_dir;
    Clock const* m_clock;
};

// The conversations' chunks from the conversation index, then the meetings' from the transcript
// index. An index that cannot be opened is skipped and a failure for one id ignored.
void delete_index_chunks(std::filesystem::path const& data_dir, std::vector<std::string> const& conversation_ids,
                         std::vector<std::string> const& meeting_ids);
// The same on the blocking pool, for profile removal and the start-up migration.
boost::asio::awaitable<void> delete_index_chunks_job(AppHandle& app, std::vector<std::string> conversation_ids,
                                                     std::vector<std::string> meeting_ids);

}  // namespace tavro::search
