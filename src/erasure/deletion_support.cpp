/*
 * Supplies the steps that deletions of chat data share: an ownership check with a query of its
 * own, a compaction that hands its failure back as a value, and a finish that awaits the queued
 * clean-ups before it starts the memory erase in the background.
 */
#include "erasure/deletion_support.hpp"

#include "core/fault_point.hpp"
#include "core/state_registry.hpp"
#include "database/history_sync_lock.hpp"
#include "database/sqlite.hpp"
#include "erasure/index_cleanup.hpp"
#include "erasure/memory_source_erase.hpp"

namespace tavro::erasure {

using database::Db;

Result<void> check_conversation_owner(Db& db, std::string const& conversation_id, std::string const& profile_id) {
    auto const owned = TRY(db.query_one<std::int64_t>(
        "SELECT EXISTS(SELECT 1 FROM conversations WHERE id = ?1 AND profile_id = ?2)", conversation_id, profile_id));
    // Zero stands for an unknown id and for another profile's conversation alike, so the error
    // does not tell the caller which it was.
    if (owned == 0) return fail(ErrorKind::NotFound, std::string(database::kQueryReturnedNoRows));
    return {};
}

Result<std::vector<std::string>> linked_meeting_ids(Db& db, std::vector<std::string> const& conversation_ids) {
    std::vector<std::string> ids;
    auto statement = TRY(db.prepare_cached("SELECT id FROM meetings WHERE agent_conversation_id = ?1"));
    for (auto const& conversation : conversation_ids) {
        auto const found = TRY(statement.query_all<std::string>(conversation));
        ids.insert(ids.end(), found.begin(), found.end());
    }
    return ids;
}

std::optional<Error> compact_after_deletion(Db& db) {
    if (auto injected = fault_point("erasure.compaction"); !injected) return injected.error();
    if (auto compacted = compact_database_file(db, "chat.db"); !compacted) return compacted.error();
    return std::nullopt;
}

AsyncMutex& history_sync_lock(AppHandle& app) {
    static AsyncMutex fallback;
    auto shared = app.states().get<database::HistorySyncLock>();
    // Callers that find no registered lock all get the same function-local mutex, so they still
    // exclude one another.
    return shared ? static_cast<AsyncMutex&>(**shared) : fallback;
}

boost::asio::awaitable<void> finish_deletion(AppHandle& app, std::string const& profile_id,
                                             DeletionOutcome const& outcome, CleanupOptions options) {
    co_await run_pending_cleanups(app, outcome.cleanup_rows, options);
    spawn_memory_source_erase_best_effort(app, profile_id, outcome.conversation_ids);
}

}  // namespace tavro::erasure
