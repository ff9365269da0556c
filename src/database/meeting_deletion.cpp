/*
 * Removes a meeting together with its child rows, and looks up published note ids for a batch of
 * meetings. The deletion opens its own transaction, reads the child ids, queues a tombstone per
 * row and then deletes children before the parent. The lookup only reads, and sizes its SQL to the
 * number of ids it gets.
 */
#include "database/meeting_deletion.hpp"

#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"

namespace tavro::database {

Result<std::int64_t> delete_meeting_record(Db& db, std::string_view meeting_id, Clock const& clock) {
    // Not Savepoint: inside a caller's transaction this must fail rather than nest.
    TRY(db.execute_batch("BEGIN IMMEDIATE"));
    // Wrapped in a lambda so that a failing TRY lands in `deleted` instead of leaving the
    // function, which lets the rollback below run.
    auto deleted = [&]() -> Result<std::int64_t> {
        auto const segments =
            TRY(db.query_all<std::string>("SELECT id FROM transcript_segments WHERE meeting_id = ?1", meeting_id));
        auto const assignments = TRY(
            db.query_all<std::string>("SELECT id FROM meeting_speaker_assignments WHERE meeting_id = ?1", meeting_id));
        for (auto const& id : segments) {
            TRY(database::enqueue_sync_outbox(db, database::kSyncTableTranscriptSegments, id, database::kSyncTombstone,
                                              clock));
        }
        for (auto const& id : assignments) {
            TRY(database::enqueue_sync_outbox(db, database::kSyncTableSpeakerAssignments, id, database::kSyncTombstone,
                                              clock));
        }
        TRY(database::enqueue_sync_outbox(db, database::kSyncTableMeetings, meeting_id, database::kSyncTombstone,
                                          clock));
        // Assignments can point at segments through segment_id, so they go first, then segments,
        // then the meeting.
        TRY(db.execute("DELETE FROM meeting_speaker_assignments WHERE meeting_id = ?1", meeting_id));
        TRY(db.execute("DELETE FROM transcript_segments WHERE meeting_id = ?1", meeting_id));
        auto const rows = TRY(db.execute("DELETE FROM meetings WHERE id = ?1", meeting_id));
        TRY(db.execute_batch("COMMIT"));
        return rows;
    }();
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail; the
    // autocommit check skips it. The caller gets the original error.
    if (!deleted && !db.is_autocommit()) (void)db.execute_batch("ROLLBACK");
    return deleted;
}

Result<std::vector<std::string>> collect_meeting_note_ids(Db& db, std::vector<std::string> const& meeting_ids) {
    if (meeting_ids.empty()) return std::vector<std::string>{};
    std::string sql = "SELECT tavro_notes_id FROM meetings\n         WHERE id IN (";
    // Three ids give "?,?,?".
    for (std::size_t index = 0; index < meeting_ids.size(); ++index)
        sql += index == 0 ? "?" : ",?";
    sql += ") AND tavro_notes_id IS NOT NULL";
    auto statement = TRY(db.prepare(sql));
    // SQLite counts parameters from 1, so element 0 binds to parameter 1.
    for (std::size_t index = 0; index < meeting_ids.size(); ++index)
        TRY(statement.bind(static_cast<int>(index + 1), meeting_ids[index]));
    std::vector<std::string> notes;
    while (TRY(statement.step()) == StepResult::Row)
        notes.push_back(TRY(statement.get<std::string>(0)));
    return notes;
}

}  // namespace tavro::database
