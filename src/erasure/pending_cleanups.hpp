#pragma once
// What a deletion still has to clean after its commit, kept in "chat.db" (`pending_erasure_cleanup`)
// so that a crash between the commit and the clean-ups loses none of it: the conversation index
// entries, the agent transcripts, the meetings' transcript vectors and published notes. Rows are
// written inside the deleting transaction (a meeting's just before its own), worked off right
// after the commit and again at start-up.
//
// Each row names the record whose absence allows it (a conversation or a meeting); a row whose
// record is still there belongs to a deletion that did not happen and is dropped unworked.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "database/forward.hpp"
#include "erasure/agent_transcripts.hpp"

namespace tavro::erasure {

inline constexpr std::string_view kCleanupConversationIndex = "conversation_index";
inline constexpr std::string_view kCleanupMeetingIndex = "meeting_index";
inline constexpr std::string_view kCleanupTranscript = "transcript";
inline constexpr std::string_view kCleanupNote = "note";

// The conversations' index entries and their agents' transcripts. `deleted`: they go only once
// their conversation row is gone; otherwise (history clearing) always.
Result<std::vector<std::int64_t>> queue_conversation_cleanups(database::Db& db, std::string_view profile_id,
                                                              std::vector<std::string> const& conversation_ids,
                                                              std::vector<AgentTranscriptTarget> const& targets,
                                                              bool deleted, std::int64_t now_ms);
// The meetings' transcript vectors and published notes, each once its meeting row is gone; in a
// transaction of its own, before the meetings are deleted.
Result<std::vector<std::int64_t>> queue_meeting_cleanups(database::Db& db, std::string_view profile_id,
                                                         std::vector<std::string> const& meeting_ids,
                                                         std::int64_t now_ms);

// The index entries of one conversation or meeting (`owner_table` "conversations" or "meetings")
// that the caller deletes in the same transaction: a deletion pulled from another device.
Result<void> queue_index_cleanup(database::Db& db, std::string_view profile_id, std::string_view owner_table,
                                 std::string const& id, std::int64_t now_ms);

// Drops the rows (the clean-up they asked for was made or is no longer wanted).
Result<void> drop_pending_cleanups(database::Db& db, std::vector<std::int64_t> const& ids);
// Drops the note rows of these note ids.
Result<void> drop_pending_note_cleanups(database::Db& db, std::vector<std::string> const& note_ids);

struct CleanupOptions {
    // Compact the conversation index even when no row asks for an index delete.
    bool always_compact_index = false;
};

// Works off the given rows in the deletions' order: index deletes, index compaction, transcripts,
// transcript vectors, then the notes in a background task. A row goes once its work succeeded (an
// entry or file already absent counts), or when it asks for nothing this build can do (unknown
// kind, unreadable detail, a note id that is not a UUID), with a warning; a failed one stays for
// the next start. A cleared conversation's index row, worked again, removes only the entries of
// messages "chat.db" no longer holds. Never fails; logs.
boost::asio::awaitable<void> run_pending_cleanups(AppHandle& app, std::vector<std::int64_t> ids,
                                                  CleanupOptions options = {});

// At start-up: every row left by a deletion cut short or failed, then the index entries of
// conversations, messages and meetings "chat.db" no longer holds.
boost::asio::awaitable<void> work_off_pending_cleanups(AppHandle& app);
// The index rows only (conversations and meetings), as after a history-sync run.
boost::asio::awaitable<void> work_off_index_cleanups(AppHandle& app);

}  // namespace tavro::erasure
