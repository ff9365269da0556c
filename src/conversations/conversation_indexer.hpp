#pragma once
// The conversation search index as this folder sees it: three best-effort calls made after a
// command's database job, and the shared state that hands them, with the clock, to the commands.
//
// The search-index subsystem implements ConversationIndexer and start-up registers it:
//
//     states.put(std::make_shared<ConversationServices>(ConversationServices{.indexer = index}));
//
// Without a registered ConversationServices the commands use the system clock and index
// nothing. The calls run on the blocking pool, never on a run-time thread, after the job has
// released the shared connection; a failure is logged by the caller and never changes a
// command's answer.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"

namespace tavro::conversations {

// What the index keeps of one saved message, with the conversation's data it files it under.
struct IndexableMessage {
    std::string message_id;
    std::string conversation_id;
    std::string kind;  // the derived kind, "chat" or "agent"
    std::string role;
    std::string content;
    std::optional<std::string> title;
    std::optional<std::string> agent_type;
    std::optional<std::string> project_root;
    bool archived = false;
    // Private conversations get no index entries; their earlier ones are removed.
    bool is_private = false;
    std::optional<std::string> profile_id;
    std::int64_t timestamp = 0;  // Unix milliseconds

    bool operator==(IndexableMessage const&) const = default;
};

enum class ArchiveFlag { Unarchived, Archived };

// Each call opens the index itself; an error covers the opening as well as the change.
// Called from blocking-pool threads, possibly several at once.
class ConversationIndexer {
public:
    virtual ~ConversationIndexer();

    // Replaces the message's entries (none for a private conversation or blank content).
    virtual Result<void> reindex_message(IndexableMessage const& message) = 0;
    // Pushes a new title and/or archive flag into the conversation's entries; with neither it
    // may do nothing.
    virtual Result<void> update_conversation_meta(std::string_view conversation_id,
                                                  std::optional<std::string> const& title,
                                                  std::optional<ArchiveFlag> archived) = 0;
    // Removes every entry of the conversation.
    virtual Result<void> delete_conversation(std::string_view conversation_id) = 0;
    // Removes every entry of these messages (the ones the 1,000-message cap removed).
    virtual Result<void> delete_messages(std::vector<std::string> const& message_ids) = 0;
};

// What the commands of this folder take from start-up.
struct ConversationServices {
    std::shared_ptr<ConversationIndexer> indexer;  // null: nothing is indexed
    Clock const* clock = &system_clock();          // every "now" the commands stamp
};

// The registered ConversationServices, or the defaults (system clock, no index).
ConversationServices const& services_of(AppHandle& app);

}  // namespace tavro::conversations
