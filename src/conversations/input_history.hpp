#pragma once
// The composer's two small stores of a conversation: the input history (the texts the user sent,
// newest 200 kept, local only) and the thread draft (the one unsent text, synced under
// "thread_drafts"). Both are addressed by conversation id alone; neither checks that the
// conversation exists or whose it is.
//
// Blocking; run inside one database job (database/db_jobs.hpp). Statements are committed one by
// one: a failed trim leaves the new entry, a failed sync mark leaves the new draft.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forward.hpp"
#include "core/result.hpp"

namespace tavro::database {
class Db;
}

namespace tavro::conversations {

using database::Db;

inline constexpr std::int64_t kInputHistoryLimit = 200;

// `content` trimmed of Unicode white space, or nothing when that leaves nothing to remember.
std::optional<std::string> input_history_text(std::string_view content);

// Stores the (already trimmed) entry, then trims the conversation's history to its newest 200.
Result<void> append_input_history_in_db(Db& db, std::string_view conversation_id, std::string_view text,
                                        std::int64_t timestamp);
// Oldest first; empty for an unknown conversation.
Result<std::vector<std::string>> get_input_history_in_db(Db& db, std::string_view conversation_id);

// Stores the draft byte for byte (an empty text stays empty, not NULL), then marks it for sync,
// which also raises the conversation's row version. An unknown id writes and queues nothing.
Result<void> set_thread_draft_in_db(Db& db, std::string_view thread_id, std::string_view draft, Clock const& clock);
// The draft; empty when there is none or no such conversation.
Result<std::string> get_thread_draft_in_db(Db& db, std::string_view thread_id);

}  // namespace tavro::conversations
