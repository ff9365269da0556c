/*
 * Keeps a durable list of the work a deletion leaves outside its own records (index entries, agent
 * transcripts, notes) and works it off. The queue functions insert rows into
 * `pending_erasure_cleanup` and return ids, which a caller can pass to `run_pending_cleanups`; the
 * `work_off` functions take whatever is queued. All of them go through `run_rows`, which reads the
 * rows, does the file work off the database thread and drops the rows whose work succeeded. A row
 * may name an owner record: while that record exists the deletion has not happened, so the row is
 * dropped without being worked.
 */
#include "erasure/pending_cleanups.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/app_paths.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "database/checkpoint.hpp"
#include "database/db_jobs.hpp"
#include "database/sqlite.hpp"
#include "erasure/index_cleanup.hpp"
#include "meetings/note_deletes.hpp"

namespace tavro::erasure {

namespace {

using database::Db;
using database::JobFailureText;

log::Logger& cleanup_log() {
    static auto& logger = log::get("erasure");
    return logger;
}

// The fields follow the column order of the SELECT in `read_rows`, which fills them by position.
// Null owner fields mean that no record is checked before the work; `detail` carries the target of
// a transcript row as JSON text.
struct Row {
    std::int64_t id = 0;
    std::string kind;
    std::string subject_id;
    std::optional<std::string> owner_table;
    std::optional<std::string> owner_id;
    std::optional<std::string> profile_id;
    std::optional<std::string> detail;
};

Result<std::int64_t> insert_row(Db& db, std::string_view kind, std::string_view subject,
                                std::optional<std::string_view> owner_table, std::optional<std::string_view> owner_id,
                                std::string_view profile_id, std::optional<std::string> const& detail,
                                std::int64_t now_ms) {
    auto statement = TRY(db.prepare_cached(
        "INSERT INTO pending_erasure_cleanup (kind, subject_id, owner_table, owner_id, profile_id, detail, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    // An absent owner is stored as NULL, which `read_rows` takes to mean that the row is ready to
    // work.
    auto const owner_table_value = owner_table ? std::optional<std::string>(*owner_table) : std::nullopt;
    auto const owner_id_value = owner_id ? std::optional<std::string>(*owner_id) : std::nullopt;
    TRY(statement.execute(kind, subject, owner_table_value, owner_id_value, profile_id, detail, now_ms));
    // Must directly follow the insert on the same connection, or it would give the id of another
    // row.
    return db.last_insert_rowid();
}

// The rows, and which of them still have their record (checked on the same connection).
using RowsRead = std::pair<std::vector<Row>, std::vector<std::int64_t>>;
// Returns the rows to work first and the ids of the stale ones second. A null `ids` means the
// whole table, while an empty list selects nothing.
Result<RowsRead> read_rows(Db& db, std::vector<std::int64_t> const* ids) {
    auto statement = TRY(db.prepare(
        "SELECT id, kind, subject_id, owner_table, owner_id, profile_id, detail FROM pending_erasure_cleanup "
        "ORDER BY id"));
    // The rows are collected before any owner is looked up, so the scan is finished when the other
    // queries run.
    std::vector<Row> rows;
    std::vector<std::int64_t> stale;
    std::unordered_set<std::int64_t> wanted;
    if (ids != nullptr) wanted.insert(ids->begin(), ids->end());
    while (TRY(statement.step()) == database::StepResult::Row) {
        Row row{TRY(statement.get<std::int64_t>(0)),
                TRY(statement.get<std::string>(1)),
                TRY(statement.get<std::string>(2)),
                TRY(statement.get<std::optional<std::string>>(3)),
                TRY(statement.get<std::optional<std::string>>(4)),
                TRY(statement.get<std::optional<std::string>>(5)),
                TRY(statement.get<std::optional<std::string>>(6))};
        if (ids != nullptr && !wanted.contains(row.id)) continue;
        rows.push_back(std::move(row));
    }
    std::vector<Row> live;
    for (auto& row : rows) {
        // Stays false for a row with no owner or with an owner table not named here, so such a row
        // counts as ready.
        bool present = false;
        if (row.owner_table == "conversations" && row.owner_id) {
            present = TRY(db.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM conversations WHERE id = ?1)",
                                                     *row.owner_id)) != 0;
        } else if (row.owner_table == "meetings" && row.owner_id) {
            present = TRY(db.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM meetings WHERE id = ?1)",
                                                     *row.owner_id)) != 0;
        }
        // For example, a row owned by conversation A while A is still in the table: working it
        // would strip the index of a conversation the user still has.
        if (present) {
            stale.push_back(row.id);
        } else {
            live.push_back(std::move(row));
        }
    }
    return std::pair{std::move(live), std::move(stale)};
}

// A row to work, with what "chat.db" holds for it: for a conversation index row whose conversation
// is still there (a clearing), the messages it holds now.
struct Work {
    Row row;
    // Empty optional: the conversation is gone and its whole index goes. A set, even an empty one,
    // means that the conversation remains and only the entries of messages not in the set go.
    std::optional<std::unordered_set<std::string>> stored_messages;
};

Result<std::vector<Work>> with_stored_messages(Db& db, std::vector<Row> rows) {
    std::vector<Work> work;
    work.reserve(rows.size());
    for (auto& row : rows) {
        Work item{std::move(row), std::nullopt};
        // Owned rows with a live conversation were already sorted out as stale, so a conversation
        // found here belongs to a row queued without an owner, as `queue_conversation_cleanups`
        // does when `deleted` is false.
        if (item.row.kind == kCleanupConversationIndex &&
            TRY(db.query_one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM conversations WHERE id = ?1)",
                                           item.row.subject_id)) != 0) {
            auto ids = TRY(
                db.query_all<std::string>("SELECT id FROM messages WHERE conversation_id = ?1", item.row.subject_id));
            item.stored_messages.emplace(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
        }
        work.push_back(std::move(item));
    }
    return work;
}

// `dropped_stale` makes `run_rows` go on to the log truncation even when no work is left, because
// the dropped rows held ids too.
struct RowsToWork {
    std::vector<Work> work;
    bool dropped_stale = false;
};

// `kinds`, when not empty, limits the rows worked to those kinds.
boost::asio::awaitable<void> run_rows(AppHandle& app, std::vector<std::int64_t> const* ids, CleanupOptions options,
                                      std::vector<std::string_view> const& kinds = {}) {
    // Reading, dropping the stale rows and collecting the message ids share one database job, so
    // the later steps work from a single reading of the queue.
    auto read = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<RowsToWork> {
        auto found = TRY(read_rows(db, ids));
        // Comes before the filter by kind, so a run limited to some kinds still drops stale rows
        // of the others.
        TRY(drop_pending_cleanups(db, found.second));
        std::vector<Row> wanted;
        for (auto& row : found.first) {
            if (kinds.empty() || std::find(kinds.begin(), kinds.end(), row.kind) != kinds.end())
                wanted.push_back(std::move(row));
        }
        return RowsToWork{TRY(with_stored_messages(db, std::move(wanted))), !found.second.empty()};
    });
    if (!read) {
        cleanup_log().warn("[Delete] Could not read the pending clean-ups: {}", read.error().message);
        co_return;
    }
    // Nothing to do (as after most history-sync runs): no index or log to touch.
    if (read->work.empty() && !read->dropped_stale && !options.always_compact_index) co_return;
    // `conversations` and `meetings` hold pointers into this vector, so it must not grow, shrink
    // or be moved from until the blocking work is over.
    auto& rows = read->work;
    std::vector<Work const*> conversations;
    std::vector<std::pair<std::int64_t, AgentTranscriptTarget>> targets;
    std::vector<Row const*> meetings;
    std::map<std::string, std::vector<std::string>> notes;  // by profile
    // Rows that ask for nothing this build can do go with a warning, and hold no other row back.
    std::vector<std::int64_t> done;
    for (auto const& item : rows) {
        auto const& row = item.row;
        if (row.kind == kCleanupConversationIndex) {
            conversations.push_back(&item);
        } else if (row.kind == kCleanupTranscript) {
            // Text that does not parse now will not parse on a later run either, so the row is
            // dropped and not kept for another try.
            if (auto target = row.detail ? target_from_json_text(*row.detail) : std::nullopt) {
                targets.emplace_back(row.id, *target);
            } else {
                cleanup_log().warn("[Delete] Dropped transcript clean-up {}: its detail does not parse", row.id);
                done.push_back(row.id);
            }
        } else if (row.kind == kCleanupMeetingIndex) {
            meetings.push_back(&row);
        } else if (row.kind == kCleanupNote) {
            // Note rows are not added to `done`: their erasure runs later in its own task, and the
            // callback at the end drops them.
            notes[row.profile_id.value_or("")].push_back(row.subject_id);  // dropped once the note is erased
        } else {
            cleanup_log().warn("[Delete] Dropped clean-up {} of unknown kind {}", row.id, row.kind);
            done.push_back(row.id);
        }
    }
    // Only the rows whose work succeeded go; a failed one stays for the next start.
    auto const data_dir = app.paths().data_dir();
    // File work goes to the blocking executor so that it does not hold up the coroutine's thread.
    // Capturing by reference works because the result is awaited here, with the frame still alive.
    auto worked = co_await run_blocking(app.runtime().blocking_executor(), [&]() -> Result<std::vector<std::int64_t>> {
        std::vector<std::int64_t> succeeded;
        for (auto const* item : conversations) {
            bool const ok =
                item->stored_messages
                    ? delete_gone_messages_index_best_effort(data_dir, item->row.subject_id, *item->stored_messages)
                    : delete_conversation_index_best_effort(data_dir, item->row.subject_id);
            if (ok) succeeded.push_back(item->row.id);
        }
        (void)fault_point("erasure.cleanup_after_index");
        // Once after the whole loop, not per conversation, and also when some deletions failed.
        // `always_compact_index` asks for it even with no conversation row.
        if (!conversations.empty() || options.always_compact_index) vacuum_conversation_index_best_effort(data_dir);
        if (!targets.empty()) {
            auto const roots = home_transcript_roots();
            for (auto const& [id, target] : targets) {
                // One target per call, so each row gets its own result: if the second of three
                // targets fails, the first and third rows still go.
                if (delete_agent_transcripts_best_effort({target}, roots)) succeeded.push_back(id);
            }
        }
        (void)fault_point("erasure.cleanup_after_transcripts");
        for (auto const* row : meetings) {
            if (delete_meeting_transcript_vectors_best_effort(data_dir, {row->subject_id}))
                succeeded.push_back(row->id);
        }
        return succeeded;
    });
    // If the blocking job failed as a whole, only the rows already given up are dropped. The
    // others stay queued and are worked again, so the deletions above must bear being repeated.
    if (worked) done.insert(done.end(), worked->begin(), worked->end());
    // Runs with an empty `done` as well, because the stale rows dropped earlier also have to leave
    // the log.
    auto dropped = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<void> {
        TRY(drop_pending_cleanups(db, done));
        // The rows named what was deleted: leave none of them in the log.
        return database::checkpoint_wal(db, database::CheckpointMode::Truncate);
    });
    if (!dropped) cleanup_log().warn("[Delete] Could not drop the finished clean-ups: {}", dropped.error().message);
    // Started last, one call per profile. Their rows are still in the table at this point, so a
    // stop before the notes are erased loses none of them.
    for (auto& [profile_id, ids_of_notes] : notes) {
        meetings::spawn_tavro_note_deletes_best_effort(
            app, profile_id, std::move(ids_of_notes),
            [&app](meetings::NotesErasure outcome) -> boost::asio::awaitable<void> {
                // A refused id is refused for good: its row goes with its warning.
                auto finished = std::move(outcome.erased_ids);
                finished.insert(finished.end(), outcome.refused_ids.begin(), outcome.refused_ids.end());
                // Notes neither erased nor refused are left out of `finished`, and their rows stay
                // for a later run.
                if (finished.empty()) co_return;
                auto gone = co_await database::run_db(app, JobFailureText::TaskFailure,
                                                      [&](Db& db) { return drop_pending_note_cleanups(db, finished); });
                (void)gone;
            });
    }
}

}  // namespace

// Returns the index row ids first, then those of the transcripts. It opens no transaction, so a
// failure part way leaves the earlier inserts for the caller to roll back. With `deleted` false
// the rows have no owner and are ready at once, as the conversation is meant to stay.
Result<std::vector<std::int64_t>> queue_conversation_cleanups(Db& db, std::string_view profile_id,
                                                              std::vector<std::string> const& conversation_ids,
                                                              std::vector<AgentTranscriptTarget> const& targets,
                                                              bool deleted, std::int64_t now_ms) {
    std::vector<std::int64_t> ids;
    auto const owner_table = deleted ? std::optional<std::string_view>("conversations") : std::nullopt;
    for (auto const& id : conversation_ids) {
        auto const owner = deleted ? std::optional<std::string_view>(id) : std::nullopt;
        ids.push_back(
            TRY(insert_row(db, kCleanupConversationIndex, id, owner_table, owner, profile_id, std::nullopt, now_ms)));
    }
    // A target carries no conversation id; its row is kept only by the first conversation's
    // absence when the list holds one conversation, else always (all of them are gone together).
    for (auto const& target : targets) {
        // One deleted conversation with two targets gives three rows, all owned by it. Two
        // conversations with one target give two owned index rows and a transcript row without an
        // owner.
        auto const owner = deleted && conversation_ids.size() == 1
                               ? std::optional<std::string_view>(conversation_ids.front())
                               : std::nullopt;
        ids.push_back(
            TRY(insert_row(db, kCleanupTranscript, target.agent_session_id, owner ? owner_table : std::nullopt, owner,
                           profile_id, target_to_json_text(target), now_ms)));
    }
    return ids;
}

// Call it before the meeting is deleted: the note id is read from the meeting's row, and once that
// is gone no note clean-up would be queued.
Result<std::vector<std::int64_t>> queue_meeting_cleanups(Db& db, std::string_view profile_id,
                                                         std::vector<std::string> const& meeting_ids,
                                                         std::int64_t now_ms) {
    std::vector<std::int64_t> ids;
    if (meeting_ids.empty()) return ids;
    // Index and note rows of all the meetings are committed together, so a failure on one meeting
    // leaves none of them queued.
    auto transaction = TRY(database::Transaction::begin(db));
    for (auto const& meeting : meeting_ids) {
        ids.push_back(
            TRY(insert_row(db, kCleanupMeetingIndex, meeting, "meetings", meeting, profile_id, std::nullopt, now_ms)));
        auto const note = TRY(db.query_optional<std::optional<std::string>>(
            "SELECT tavro_notes_id FROM meetings WHERE id = ?1", meeting));
        // The outer optional is empty when the meeting does not exist, the inner one when it has
        // no note. In both cases only the index row is queued.
        if (note && *note) {
            ids.push_back(
                TRY(insert_row(db, kCleanupNote, **note, "meetings", meeting, profile_id, std::nullopt, now_ms)));
        }
    }
    TRY(transaction.commit());
    return ids;
}

// The record is both subject and owner, so the row takes effect only once the record is gone.
Result<void> queue_index_cleanup(Db& db, std::string_view profile_id, std::string_view owner_table,
                                 std::string const& id, std::int64_t now_ms) {
    if (owner_table == "conversations") {
        TRY(insert_row(db, kCleanupConversationIndex, id, owner_table, id, profile_id, std::nullopt, now_ms));
    } else if (owner_table == "meetings") {
        TRY(insert_row(db, kCleanupMeetingIndex, id, owner_table, id, profile_id, std::nullopt, now_ms));
    } else {
        // Only these two tables have an index kind; another name is refused before anything is
        // inserted.
        return fail(ErrorKind::InvalidInput, "no index clean-up for " + std::string(owner_table));
    }
    return {};
}

// An id that is no longer in the table matches nothing and is no error, so two runs may finish the
// same row.
Result<void> drop_pending_cleanups(Db& db, std::vector<std::int64_t> const& ids) {
    if (ids.empty()) return {};
    auto statement = TRY(db.prepare_cached("DELETE FROM pending_erasure_cleanup WHERE id = ?1"));
    for (auto const id : ids)
        TRY(statement.execute(id));
    return {};
}

Result<void> drop_pending_note_cleanups(Db& db, std::vector<std::string> const& note_ids) {
    // Matches by note id because the erasure reports note ids, not row ids; a note queued twice
    // loses both rows. The kind is part of the match so that a row of another kind with the same
    // subject stays.
    auto statement = TRY(db.prepare_cached("DELETE FROM pending_erasure_cleanup WHERE kind = ?1 AND subject_id = ?2"));
    for (auto const& id : note_ids)
        TRY(statement.execute(kCleanupNote, id));
    return {};
}

boost::asio::awaitable<void> run_pending_cleanups(AppHandle& app, std::vector<std::int64_t> ids,
                                                  CleanupOptions options) {
    // `ids` is a by-value parameter, so it lives in this frame for as long as `run_rows` uses the
    // pointer. An empty list works no rows and does not fall back to the whole table.
    co_await run_rows(app, &ids, options);
}

boost::asio::awaitable<void> work_off_index_cleanups(AppHandle& app) {
    // The list of kinds is a temporary that `run_rows` holds by reference. It lasts until this
    // `co_await` expression ends, so do not store the awaitable and await it in a later statement.
    co_await run_rows(app, nullptr, CleanupOptions{}, {kCleanupConversationIndex, kCleanupMeetingIndex});
}

boost::asio::awaitable<void> work_off_pending_cleanups(AppHandle& app) {
    co_await run_rows(app, nullptr, CleanupOptions{});
    auto const data_dir = app.paths().data_dir();
    // Follows the queued rows and runs even when there were none, because the early return in
    // `run_rows` ends only that call. It is a database job since the sweep needs the connection as
    // well as the index directory.
    auto swept = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<void> {
        sweep_orphaned_index_entries(data_dir, db);
        return {};
    });
    (void)swept;
}

}  // namespace tavro::erasure
