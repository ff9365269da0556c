/*
 * Removes deleted conversations, messages and meetings from the two search indexes, and compacts
 * database files so that deleted content leaves them. The best-effort functions open an index, do
 * their work and log a failure, while the erase functions stop at the first error, return it, and
 * compact once the deletes are through. The sweep works the other way round, from the entries an
 * index holds back to the rows still in chat.db. Compaction blocks the calling thread and may
 * sleep on it.
 */
#include "erasure/index_cleanup.hpp"

#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_set>

#include "core/logging.hpp"
#include "database/sqlite.hpp"
#include "search/conversation_index.hpp"
#include "search/transcript_index.hpp"

namespace tavro::erasure {

namespace {

using database::Db;

log::Logger& index_log() {
    static auto& logger = log::get("erasure");
    return logger;
}

// Five attempts have four pauses between them, so a lasting reader costs at most 400 ms of sleep
// here.
constexpr int kCheckpointAttempts = 5;
constexpr std::chrono::milliseconds kCheckpointPause{100};

// Answers whether the whole log was written back (the busy column 0).
Result<bool> truncate_checkpoint(Db& db) {
    auto checkpoint = TRY(db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (TRY(checkpoint.step()) != database::StepResult::Row)
        return fail(ErrorKind::Database, "wal_checkpoint answered no row");
    return TRY(checkpoint.get<std::int64_t>(0)) == 0;
}

Result<void> compact_index(Db& index, bool merge_fts) {
    // This insert is an FTS5 command and adds no row: it merges the index's segments. It comes
    // before VACUUM so that the pages it frees are given back in the same compaction. Callers
    // working on the transcript index pass false.
    if (merge_fts) TRY(index.execute_batch("INSERT INTO conv_fts(conv_fts) VALUES('optimize')"));
    return compact_database_file(index, "search index");
}

}  // namespace

Result<void> compact_database_file(Db& db, std::string_view what) {
    // In WAL mode the rebuilt pages pass through the log, so the checkpoint has to come after
    // VACUUM to bring them into the main file and empty the log.
    TRY(db.execute_batch("VACUUM"));
    for (int attempt = 1;; ++attempt) {
        if (TRY(truncate_checkpoint(db))) return {};
        // Leaves before the pause, as no attempt would follow it. Only a busy checkpoint is
        // repeated; an error has already been returned. Running out of attempts is logged and
        // still counts as success.
        if (attempt == kCheckpointAttempts) break;
        std::this_thread::sleep_for(kCheckpointPause);
    }
    index_log().warn("[Delete] A reader kept part of the {} log after {} checkpoints; a later checkpoint truncates it",
                     what, kCheckpointAttempts);
    return {};
}

bool delete_conversation_index_best_effort(std::filesystem::path const& data_dir, std::string_view conversation_id) {
    // The inner lambda returns a Result so that TRY can be used, and its error is turned into a
    // log line and a bool outside.
    auto deleted = [&]() -> Result<void> {
        auto index = TRY(search::open_index_db(data_dir));
        return search::delete_conversation_chunks(index, conversation_id);
    }();
    if (!deleted) {
        index_log().warn("[ConversationIndex] Failed to delete index for conversation {}: {}", conversation_id,
                         deleted.error().message);
    }
    return deleted.has_value();
}

bool delete_gone_messages_index_best_effort(std::filesystem::path const& data_dir, std::string_view conversation_id,
                                            std::unordered_set<std::string> const& stored_message_ids) {
    auto deleted = [&]() -> Result<void> {
        auto index = TRY(search::open_index_db(data_dir));
        auto const indexed = TRY(index.query_all<std::string>(
            "SELECT DISTINCT message_id FROM conv_chunks WHERE conversation_id = ?1", conversation_id));
        std::vector<std::string> gone;
        // If the index holds messages a, b and c and only b is stored, a and c are removed. An
        // empty stored set removes the whole conversation's entries.
        for (auto const& id : indexed) {
            if (!stored_message_ids.contains(id)) gone.push_back(id);
        }
        if (gone.empty()) return {};
        TRY(search::delete_message_chunks(index, gone));
        // Merged now, as a whole conversation's delete merges: the words leave the old segments.
        return index.execute_batch("INSERT INTO conv_fts (conv_fts) VALUES ('optimize')");
    }();
    if (!deleted) {
        index_log().warn("[ConversationIndex] Failed to delete index for conversation {}: {}", conversation_id,
                         deleted.error().message);
    }
    return deleted.has_value();
}

void vacuum_conversation_index_best_effort(std::filesystem::path const& data_dir) {
    auto compacted = [&]() -> Result<void> {
        auto index = TRY(search::open_index_db(data_dir));
        return compact_index(index, true);
    }();
    if (!compacted)
        index_log().warn("[ConversationIndex] Failed to vacuum index after deletion: {}", compacted.error().message);
}

bool delete_meeting_transcript_vectors_best_effort(std::filesystem::path const& data_dir,
                                                   std::vector<std::string> const& meeting_ids) {
    if (meeting_ids.empty()) return true;
    auto index = search::open_transcript_db(data_dir);
    if (!index) {
        index_log().warn("[Delete] Failed to open transcript index for meeting-vector cleanup: {}",
                         index.error().message);
        return false;
    }
    // One meeting's failure does not stop the others; it only turns the answer to false, so the
    // caller can keep the clean-up for another attempt.
    bool done = true;
    for (auto const& id : meeting_ids) {
        if (auto deleted = search::delete_meeting_chunks(*index, id); !deleted) {
            index_log().warn("[Delete] Failed to clear transcript vectors for meeting {}: {}", id,
                             deleted.error().message);
            done = false;
        }
    }
    return done;
}

// An empty list still opens and compacts the index, so content left by earlier deletes is cleared
// out as well.
Result<void> erase_conversation_index(std::filesystem::path const& data_dir, std::vector<std::string> const& ids) {
    auto index = TRY(search::open_index_db(data_dir));
    for (auto const& id : ids)
        TRY(search::delete_conversation_chunks(index, id));
    return compact_index(index, true);
}

Result<void> erase_transcript_index(std::filesystem::path const& data_dir, std::vector<std::string> const& ids) {
    auto index = TRY(search::open_transcript_db(data_dir));
    for (auto const& id : ids)
        TRY(search::delete_meeting_chunks(index, id));
    return compact_index(index, false);
}

void sweep_orphaned_index_entries(std::filesystem::path const& data_dir, Db& chat) {
    auto sweep = [&](std::string_view what, std::string_view chat_sql, auto open, std::string_view index_sql,
                     auto remove) {
        // A failed read must end the sweep here: taken as an empty set, it would make each index
        // entry look orphaned and delete the lot.
        auto kept = chat.query_all<std::string>(chat_sql);
        if (!kept) {
            index_log().warn("[Delete] Could not read the {} of chat.db for the index sweep: {}", what,
                             kept.error().message);
            return;
        }
        std::unordered_set<std::string> const present(kept->begin(), kept->end());
        auto index = open(data_dir);
        if (!index) return;  // no index yet, or unreadable: the deletions' own clean-ups log that
        auto indexed = index->template query_all<std::string>(index_sql);
        if (!indexed) return;
        std::size_t removed = 0;
        for (auto const& id : *indexed) {
            if (present.contains(id)) continue;
            // An entry that could not be removed is not counted and does not stop the loop; it is
            // still in the index for the next sweep to find.
            if (auto gone = remove(*index, id); gone) ++removed;
        }
        if (removed > 0) {
            // Nothing is compacted when nothing was removed. The label `what` also decides on the
            // full-text merge, so renaming "meetings" would run the conv_fts command against the
            // transcript index.
            index_log().info("[Delete] Removed the index entries of {} deleted {}", removed, what);
            (void)compact_index(*index, what != "meetings");
        }
    };
    // Conversations go first, so the message sweep after it has only the entries left over from
    // them to deal with.
    sweep(
        "conversations", "SELECT id FROM conversations",
        [](std::filesystem::path const& dir) { return search::open_index_db(dir); },
        "SELECT DISTINCT conversation_id FROM conv_chunks",
        [](Db& index, std::string const& id) { return search::delete_conversation_chunks(index, id); });
    // Messages gone from a conversation that stays (a clearing whose own clean-up failed, a message
    // deleted while the index could not be opened).
    sweep(
        "messages", "SELECT id FROM messages",
        [](std::filesystem::path const& dir) { return search::open_index_db(dir); },
        "SELECT DISTINCT message_id FROM conv_chunks",
        [](Db& index, std::string const& id) { return search::delete_message_chunks(index, {id}); });
    sweep(
        "meetings", "SELECT id FROM meetings",
        [](std::filesystem::path const& dir) { return search::open_transcript_db(dir); },
        "SELECT DISTINCT meeting_id FROM transcript_chunks",
        [](Db& index, std::string const& id) { return search::delete_meeting_chunks(index, id); });
}

}  // namespace tavro::erasure
