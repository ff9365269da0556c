/*
 * Fills the sync outbox with the ids of a profile's existing rows, once per scope. A flag lookup
 * in history_sync_state decides whether there is anything to do; then one table list drives two
 * loops, the first queueing upserts and the second writing the flags. The flags come last, so a
 * run that fails while queueing is started over by the next call.
 */
#include "sync/initial_backfill.hpp"

#include <array>
#include <set>

#include "core/fault_point.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::sync {

namespace {

struct BackfillTable {
    std::string_view table;
    std::string_view ids;
    bool by_conversation_id;  // the row id is a conversation id: exclusions apply
};

// Each query takes the profile id as its one parameter and returns row ids. Tables without a
// profile_id filter of their own reach it by a join to their conversation or meeting. A draft has
// no row of its own: its id is the conversation's, and null or empty drafts are not queued.
constexpr std::array<BackfillTable, 7> kTables = {{
    {"conversations", "SELECT id FROM conversations WHERE profile_id = ?1", true},
    {"messages", "SELECT m.id FROM messages m JOIN conversations c ON c.id = m.conversation_id WHERE c.profile_id = ?1",
     false},
    {"message_events",
     "SELECT e.id FROM message_events e JOIN conversations c ON c.id = e.conversation_id WHERE c.profile_id = ?1",
     false},
    {"thread_drafts", "SELECT id FROM conversations WHERE profile_id = ?1 AND draft IS NOT NULL AND draft <> ''", true},
    {"meetings", "SELECT id FROM meetings WHERE profile_id = ?1", false},
    {"transcript_segments",
     "SELECT s.id FROM transcript_segments s JOIN meetings m ON m.id = s.meeting_id WHERE m.profile_id = ?1", false},
    {"meeting_speaker_assignments",
     "SELECT a.id FROM meeting_speaker_assignments a JOIN meetings m ON m.id = a.meeting_id WHERE m.profile_id = ?1",
     false},
}};

}  // namespace

Result<std::int64_t> enqueue_initial_backfill_for_profile(database::Db& db, std::string_view profile_id,
                                                          std::string_view scope,
                                                          std::vector<std::string> const& excluded_conversation_ids,
                                                          Clock const& clock) {
    // MAX over no rows is NULL, so a scope never seen gives an empty optional and the run goes on.
    auto const done = TRY(db.query_one<std::optional<std::int64_t>>(
        "SELECT MAX(first_backfill_completed) FROM history_sync_state WHERE sync_scope = ?1", scope));
    if (done && *done != 0) return 0;
    std::set<std::string> const excluded(excluded_conversation_ids.begin(), excluded_conversation_ids.end());
    std::int64_t queued = 0;
    for (auto const& table : kTables) {
        TRY(fault_point(std::string("sync.backfill.") + std::string(table.table)));
        auto const ids = TRY(db.query_all<std::string>(table.ids, profile_id));
        for (auto const& id : ids) {
            // Messages and events of an excluded conversation are still queued here, as their ids
            // do not name the conversation; the push holds them back.
            if (table.by_conversation_id && excluded.contains(id)) continue;
            TRY(database::enqueue_sync_outbox(db, table.table, id, database::kSyncUpsert, clock));
            ++queued;
        }
    }
    auto const now = database::database_now_ms(clock);
    for (auto const& table : kTables) {
        // A new row starts at last_pulled_version 0, while an existing one keeps its value: the
        // conflict branch touches only the flag and updated_at.
        TRY(
            db.execute("INSERT INTO history_sync_state (table_name, sync_scope, last_pulled_version, "
                       "first_backfill_completed, updated_at) VALUES (?1, ?2, 0, 1, ?3) "
                       "ON CONFLICT(table_name, sync_scope) DO UPDATE SET first_backfill_completed = 1, "
                       "updated_at = excluded.updated_at",
                       table.table, scope, now));
    }
    return queued;
}

}  // namespace tavro::sync
