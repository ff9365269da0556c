#pragma once
// The clean-ups of the two search indexes after a deletion, and the compaction of a database file
// a deletion worked on. Blocking: plain file and SQLite work on the caller's thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "database/forward.hpp"

namespace tavro::erasure {

// VACUUM, then a TRUNCATE checkpoint, retried a few times while a reader's snapshot keeps part of
// the log (logged when it still does: the log is truncated by a later checkpoint). `what` names
// the file in that line.
Result<void> compact_database_file(database::Db& db, std::string_view what);

// The best-effort clean-ups log a failure and answer whether the work was done (entries that are
// already absent count as done), so that a failed one can be kept for another attempt.

// "indexes/conversations.db": the conversation's chunks, full-text rows and vectors.
bool delete_conversation_index_best_effort(std::filesystem::path const& data_dir, std::string_view conversation_id);
// The conversation's chunks whose message is not among `stored_message_ids` (those "chat.db" holds
// now): a cleared conversation's messages written since stay indexed.
bool delete_gone_messages_index_best_effort(std::filesystem::path const& data_dir, std::string_view conversation_id,
                                            std::unordered_set<std::string> const& stored_message_ids);
// The full-text index merged first (so deleted words leave its segments), then VACUUM and a
// TRUNCATE checkpoint.
void vacuum_conversation_index_best_effort(std::filesystem::path const& data_dir);
// "indexes/transcripts.db": each meeting's chunks and vectors; an empty list opens nothing.
bool delete_meeting_transcript_vectors_best_effort(std::filesystem::path const& data_dir,
                                                   std::vector<std::string> const& meeting_ids);

// The same work as one erasure target: the first failure is the answer.
Result<void> erase_conversation_index(std::filesystem::path const& data_dir, std::vector<std::string> const& ids);
Result<void> erase_transcript_index(std::filesystem::path const& data_dir, std::vector<std::string> const& ids);

// Index entries of conversations, messages and meetings that "chat.db" no longer holds (a deletion
// cut off before its clean-ups, a deletion pulled from another device). Never fails; logs.
void sweep_orphaned_index_entries(std::filesystem::path const& data_dir, database::Db& chat);

}  // namespace tavro::erasure
