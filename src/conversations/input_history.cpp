#include "conversations/input_history.hpp"

#include "core/unicode.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::conversations {

std::optional<std::string> input_history_text(std::string_view content) {
    std::string trimmed = unicode::trim(content);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Result<void> append_input_history_in_db(Db& db, std::string_view conversation_id, std::string_view text,
                                        std::int64_t timestamp) {
    TRY(db.execute("INSERT INTO input_history (conversation_id, timestamp, content) VALUES (?1, ?2, ?3)",
                   conversation_id, timestamp, text));
    // The table has no key of its own; the row id tells identical entries apart.
    TRY(
        db.execute("DELETE FROM input_history WHERE conversation_id = ?1 AND rowid NOT IN ("
                   "SELECT rowid FROM input_history WHERE conversation_id = ?1 ORDER BY timestamp DESC LIMIT ?2)",
                   conversation_id, kInputHistoryLimit));
    return {};
}

Result<std::vector<std::string>> get_input_history_in_db(Db& db, std::string_view conversation_id) {
    return db.query_all<std::string>(
        "SELECT content FROM input_history WHERE conversation_id = ?1 ORDER BY timestamp ASC", conversation_id);
}

Result<void> set_thread_draft_in_db(Db& db, std::string_view thread_id, std::string_view draft, Clock const& clock) {
    TRY(db.execute("UPDATE conversations SET draft = ?1 WHERE id = ?2", draft, thread_id));
    TRY(database::mark_sync_upsert(db, database::kSyncTableThreadDrafts, thread_id, clock));
    // The draft raised the conversation's version: the remote conversation must carry it too, or
    // another device's later change at a version this one already passed is refused here for good.
    return database::enqueue_sync_outbox(db, database::kSyncTableConversations, thread_id, database::kSyncUpsert,
                                         clock);
}

Result<std::string> get_thread_draft_in_db(Db& db, std::string_view thread_id) {
    auto draft =
        TRY(db.query_optional<std::optional<std::string>>("SELECT draft FROM conversations WHERE id = ?1", thread_id));
    if (!draft || !*draft) return std::string();
    return std::move(**draft);
}

}  // namespace tavro::conversations
