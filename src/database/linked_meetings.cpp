/*
 * Deletes meetings by conversation or by id, and compacts the database file afterwards. The
 * conversation path only looks up meeting ids and passes them to the id path, which gathers the
 * note ids before it removes the records. Compaction is a separate call that the deletions do not
 * make.
 */
#include "database/linked_meetings.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "database/meeting_deletion.hpp"
#include "database/sqlite.hpp"

namespace tavro::database {

namespace {

// Well below SQLite's parameter limit.
constexpr std::size_t kIdsPerStatement = 500;

}  // namespace

Result<LinkedMeetingErasure> cascade_delete_linked_meetings(Db& db, std::vector<std::string> const& conversation_ids) {
    if (conversation_ids.empty()) return LinkedMeetingErasure{};
    std::vector<std::string> meeting_ids;
    for (std::size_t start = 0; start < conversation_ids.size(); start += kIdsPerStatement) {
        // With 1200 ids the slices are 0 to 500, 500 to 1000 and 1000 to 1200. Parameter numbers
        // restart at 1 in each, so index 500 binds to parameter 1.
        std::size_t const end = std::min(conversation_ids.size(), start + kIdsPerStatement);
        std::string sql = "SELECT id FROM meetings WHERE agent_conversation_id IN (";
        for (std::size_t index = start; index < end; ++index)
            sql += index == start ? "?" : ",?";
        sql += ")";
        auto statement = TRY(db.prepare(sql));
        for (std::size_t index = start; index < end; ++index)
            TRY(statement.bind(static_cast<int>(index - start + 1), conversation_ids[index]));
        while (TRY(statement.step()) == StepResult::Row)
            meeting_ids.push_back(TRY(statement.get<std::string>(0)));
    }
    return delete_meetings_by_id(db, std::move(meeting_ids));
}

Result<LinkedMeetingErasure> delete_meetings_by_id(Db& db, std::vector<std::string> meeting_ids) {
    LinkedMeetingErasure erasure;
    for (std::size_t start = 0; start < meeting_ids.size(); start += kIdsPerStatement) {
        std::size_t const end = std::min(meeting_ids.size(), start + kIdsPerStatement);
        std::vector<std::string> const slice(meeting_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             meeting_ids.begin() + static_cast<std::ptrdiff_t>(end));
        auto notes = TRY(collect_meeting_note_ids(db, slice));
        erasure.note_ids.insert(erasure.note_ids.end(), notes.begin(), notes.end());
    }
    // An error here returns without the erasure, so the caller does not learn which meetings were
    // already deleted.
    for (auto const& id : meeting_ids)
        TRY(delete_meeting_record(db, id));
    erasure.meeting_ids = std::move(meeting_ids);
    return erasure;
}

Result<bool> vacuum_database(Db& db) {
    // VACUUM fails inside a transaction. In WAL mode the rebuilt pages go to the log first, hence
    // the checkpoint after it.
    TRY(db.execute_batch("VACUUM"));
    auto checkpoint = TRY(db.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (TRY(checkpoint.step()) != StepResult::Row) return fail(ErrorKind::Database, "wal_checkpoint answered no row");
    auto const busy = TRY(checkpoint.get<std::int64_t>(0));
    return busy == 0;
}

}  // namespace tavro::database
