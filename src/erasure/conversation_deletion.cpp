/*
 * Deletes or empties conversations in the local database and starts the clean-ups that follow.
 * Each command takes the history-sync lock, runs one database job that yields a DeletionOutcome,
 * and passes that outcome to finish_deletion before it answers. Inside the job, whatever must be
 * known about the rows is collected first, then the rows go and their clean-up rows are queued in
 * the same transaction, and the compaction comes last. The three deleting commands share
 * delete_selected and differ in how they choose the ids; clearing one conversation has its own,
 * shorter path.
 */
#include "erasure/conversation_deletion.hpp"

#include <optional>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/fault_point.hpp"
#include "core/logging.hpp"
#include "core/state_registry.hpp"
#include "database/db_jobs.hpp"
#include "database/history_sync_lock.hpp"
#include "database/linked_meetings.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"
#include "erasure/agent_transcripts.hpp"
#include "erasure/deletion_support.hpp"
#include "erasure/index_cleanup.hpp"
#include "erasure/memory_source_erase.hpp"
#include "erasure/pending_cleanups.hpp"

namespace tavro::erasure {

namespace {

using database::Db;
using database::JobFailureText;

// Statements 8 to 19 of one conversation, after its tombstones.
constexpr std::string_view kConversationDeletes[] = {
    "DELETE FROM eval_signals WHERE message_id IN (SELECT id FROM messages WHERE conversation_id = ?1)",
    "DELETE FROM plan_subtasks WHERE plan_id IN (SELECT id FROM orchestration_plans WHERE conversation_id = ?1)",
    "DELETE FROM orchestration_plans WHERE conversation_id = ?1",
    "DELETE FROM input_history WHERE conversation_id = ?1",
    "DELETE FROM thread_skills WHERE thread_id = ?1",
    "DELETE FROM thread_skill_override_state WHERE thread_id = ?1",
    "DELETE FROM dadod_provider_session_lifecycle WHERE conversation_id = ?1",
    "DELETE FROM session_events WHERE session_id IN (SELECT id FROM runtime_sessions WHERE thread_id = ?1)",
    "DELETE FROM runtime_sessions WHERE thread_id = ?1",
    "DELETE FROM message_events WHERE conversation_id = ?1",
    "DELETE FROM messages WHERE conversation_id = ?1",
};

// The events' and messages' tombstones of one conversation, in that order.
Result<void> queue_event_and_message_tombstones(Db& db, std::string const& id, Clock const& clock) {
    // Must run before the messages and events are deleted, since the ids come from those rows.
    // Both lists are read in full before the first tombstone is queued: two events and three
    // messages make five enqueue calls, events first.
    auto events = TRY(db.prepare_cached("SELECT id FROM message_events WHERE conversation_id = ?1"));
    auto const event_ids = TRY(events.query_all<std::string>(id));
    auto messages = TRY(db.prepare_cached("SELECT id FROM messages WHERE conversation_id = ?1"));
    auto const message_ids = TRY(messages.query_all<std::string>(id));
    for (auto const& event : event_ids) {
        TRY(database::enqueue_sync_outbox(db, database::kSyncTableMessageEvents, event, database::kSyncTombstone,
                                          clock));
    }
    for (auto const& message : message_ids)
        TRY(database::enqueue_sync_outbox(db, database::kSyncTableMessages, message, database::kSyncTombstone, clock));
    return {};
}

}  // namespace

Result<std::int64_t> delete_conversation_records(Db& db, std::vector<std::string> const& ids,
                                                 InsideDeletion const& inside, Clock const& clock) {
    // IMMEDIATE takes SQLite's write lock at the start, so no other connection can write between
    // reading the ids for the tombstones and deleting their rows. An empty id list still runs the
    // hook and commits, and answers 0.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    std::int64_t deleted = 0;
    for (auto const& id : ids) {
        TRY(TRY(db.prepare_cached("DELETE FROM tool_result_artifacts WHERE conversation_id = ?1")).execute(id));
        TRY(queue_event_and_message_tombstones(db, id, clock));
        // The draft has no id of its own here: its tombstone carries the conversation's id, like
        // the one queued next.
        TRY(database::enqueue_sync_outbox(db, database::kSyncTableThreadDrafts, id, database::kSyncTombstone, clock));
        TRY(database::enqueue_sync_outbox(db, database::kSyncTableConversations, id, database::kSyncTombstone, clock));
        // The order of the list matters. The deletes for eval_signals, plan_subtasks and
        // session_events find their rows through messages, orchestration_plans and
        // runtime_sessions, so each must run before its parent table is emptied; afterwards the
        // subquery would match nothing and the rows would stay.
        for (auto const sql : kConversationDeletes)
            TRY(TRY(db.prepare_cached(sql)).execute(id));
        // A meeting still linked here belongs to another profile (full erasure keeps it): it
        // loses the link rather than blocking the delete.
        TRY(TRY(db.prepare_cached("UPDATE meetings SET agent_conversation_id = NULL WHERE agent_conversation_id = ?1"))
                .execute(id));
        // Counts conversation rows only, not the dependent ones. An id that has no row, or that is
        // repeated in the list, adds 0.
        deleted += TRY(TRY(db.prepare_cached("DELETE FROM conversations WHERE id = ?1")).execute(id));
    }
    // The hook runs after the deletes and before the commit, so what it writes is kept or rolled
    // back together with them. It can no longer read the deleted conversations: callers must
    // collect what they need beforehand.
    if (inside) TRY(inside(db));
    TRY(transaction.commit());
    return deleted;
}

// Leaves the conversation row, its draft, plans, skills and runtime sessions alone, and so queues
// no tombstone for the conversation or the draft.
Result<void> clear_conversation_history_records(Db& db, std::string const& conversation_id,
                                                InsideDeletion const& inside, Clock const& clock) {
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    TRY(db.execute("DELETE FROM tool_result_artifacts WHERE conversation_id = ?1", conversation_id));
    TRY(queue_event_and_message_tombstones(db, conversation_id, clock));
    // Comes before the delete on messages, because the signals are found through the message ids.
    TRY(db.execute("DELETE FROM eval_signals WHERE message_id IN (SELECT id FROM messages WHERE conversation_id = ?1)",
                   conversation_id));
    TRY(db.execute("DELETE FROM message_events WHERE conversation_id = ?1", conversation_id));
    TRY(db.execute("DELETE FROM messages WHERE conversation_id = ?1", conversation_id));
    TRY(db.execute("DELETE FROM input_history WHERE conversation_id = ?1", conversation_id));
    if (inside) TRY(inside(db));
    return transaction.commit();
}

namespace {

// The job's work for a list of conversations, once selected: transcript targets, linked meetings
// (with their clean-up rows first), then the conversations with their clean-up rows and memory
// sources in one transaction, then the compaction.
Result<DeletionOutcome> delete_selected(Db& db, std::string const& profile_id, std::vector<std::string> ids,
                                        Clock const& clock) {
    DeletionOutcome outcome;
    // One timestamp is shared by all clean-up rows this job queues.
    auto const now = clock.now_ms();
    // Session ids and folders live in the conversation rows, so they are read now and carried into
    // the hook, which runs when those rows are gone.
    auto const targets = TRY(collect_agent_transcript_targets(db, ids));
    auto const meeting_ids = TRY(linked_meeting_ids(db, ids));
    // The meetings are handled before the conversations' transaction opens, so a later failure
    // there does not bring them back. Queuing their clean-up rows ahead of the delete means the
    // record of what to clean exists before the meetings vanish.
    auto meeting_rows = TRY(queue_meeting_cleanups(db, profile_id, meeting_ids, now));
    outcome.cleanup_rows = meeting_rows;
    TRY(fault_point("erasure.before_meetings"));
    outcome.meetings = TRY(database::delete_meetings_by_id(db, meeting_ids));
    TRY(fault_point("erasure.after_meetings"));
    // The hook holds ids, targets and outcome by reference, which is why ids is moved into the
    // outcome only after this call. If the hook or the commit fails, the job returns the error and
    // the partly filled outcome is dropped.
    outcome.deleted = TRY(delete_conversation_records(
        db, ids,
        [&](Db& inside) -> Result<void> {
            TRY(queue_memory_sources(inside, profile_id, ids, now));
            // Added to the meetings' rows already in the outcome, so finish_deletion receives both
            // sets.
            auto rows = TRY(queue_conversation_cleanups(inside, profile_id, ids, targets, true, now));
            outcome.cleanup_rows.insert(outcome.cleanup_rows.end(), rows.begin(), rows.end());
            return {};
        },
        clock));
    // An error here ends the job after the commit: the deletion stands and the clean-up rows are
    // stored, but the command returns without reaching finish_deletion.
    TRY(fault_point("erasure.after_commit"));
    outcome.conversation_ids = std::move(ids);
    // SQLite refuses VACUUM inside a transaction, so this follows the commit. Its result is stored
    // and not passed through TRY, since an early return would lose the outcome that the clean-ups
    // need.
    outcome.compaction = compact_after_deletion(db);
    return outcome;
}

}  // namespace

boost::asio::awaitable<Result<void>> delete_conversation_command(AppHandle& app, std::string profile_id,
                                                                 std::string id) {
    // The guard is a local of the coroutine, so the lock is held across each suspension until the
    // command returns. The job may capture the parameters by reference because the awaiting frame
    // keeps them alive.
    auto guard = co_await history_sync_lock(app).lock();
    auto job = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<DeletionOutcome> {
        // Checked inside the job and before anything is written, so a conversation that fails the
        // owner check leaves the database unchanged.
        TRY(check_conversation_owner(db, id, profile_id));
        return delete_selected(db, profile_id, {id}, system_clock());
    });
    // A failed job ends the command here, without clean-ups.
    auto outcome = CO_TRY(std::move(job));
    co_await finish_deletion(app, profile_id, outcome, CleanupOptions{});
    // Reported last: the caller can get an error although the conversation is already deleted and
    // its clean-ups have been run.
    CO_TRY(outcome.compaction_result());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> clear_conversation_history_command(AppHandle& app, std::string profile_id,
                                                                        std::string conversation_id) {
    auto guard = co_await history_sync_lock(app).lock();
    auto job = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<DeletionOutcome> {
        TRY(check_conversation_owner(db, conversation_id, profile_id));
        DeletionOutcome outcome;
        auto const now = system_clock().now_ms();
        // Read before the clearing, like in delete_selected. Linked meetings are not looked up on
        // this path, because the conversation they point to stays.
        auto const targets = TRY(collect_agent_transcript_targets(db, {conversation_id}));
        TRY(clear_conversation_history_records(db, conversation_id, [&](Db& inside) -> Result<void> {
            TRY(queue_memory_sources(inside, profile_id, {conversation_id}, now));
            // Passes false where delete_selected passes true, the one argument that tells clearing
            // from deleting. Plain assignment is enough, as no meeting rows were queued before.
            outcome.cleanup_rows =
                TRY(queue_conversation_cleanups(inside, profile_id, {conversation_id}, targets, false, now));
            return {};
        }));
        TRY(fault_point("erasure.after_commit"));
        outcome.conversation_ids = {conversation_id};
        outcome.compaction = compact_after_deletion(db);
        return outcome;
    });
    auto outcome = CO_TRY(std::move(job));
    co_await finish_deletion(app, profile_id, outcome, CleanupOptions{});
    CO_TRY(outcome.compaction_result());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> clear_all_history_command(AppHandle& app, std::string profile_id) {
    auto guard = co_await history_sync_lock(app).lock();
    auto job = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<DeletionOutcome> {
        // The ids are selected inside the job, under the lock. A profile without conversations
        // still goes through the compaction and finish_deletion.
        auto ids = TRY(db.query_all<std::string>("SELECT id FROM conversations WHERE profile_id = ?1", profile_id));
        return delete_selected(db, profile_id, std::move(ids), system_clock());
    });
    auto outcome = CO_TRY(std::move(job));
    co_await finish_deletion(app, profile_id, outcome, CleanupOptions{.always_compact_index = true});
    CO_TRY(outcome.compaction_result());
    co_return Result<void>{};
}

boost::asio::awaitable<Result<std::int64_t>> delete_conversations_by_employee_command(AppHandle& app,
                                                                                      std::string profile_id,
                                                                                      std::string employee_id) {
    auto guard = co_await history_sync_lock(app).lock();
    auto job = co_await database::run_db(app, JobFailureText::TaskFailure, [&](Db& db) -> Result<DeletionOutcome> {
        // Both conditions are needed: conversations of the same employee under another profile are
        // not selected.
        auto ids = TRY(db.query_all<std::string>(
            "SELECT id FROM conversations WHERE employee_id = ?1 AND profile_id = ?2", employee_id, profile_id));
        return delete_selected(db, profile_id, std::move(ids), system_clock());
    });
    auto outcome = CO_TRY(std::move(job));
    co_await finish_deletion(app, profile_id, outcome, CleanupOptions{.always_compact_index = true});
    CO_TRY(outcome.compaction_result());
    // The number of conversation rows removed, for example 3 for an employee with three
    // conversations; linked meetings are not counted. A compaction error on the line before
    // replaces this number, although the rows are gone.
    co_return outcome.deleted;
}

}  // namespace tavro::erasure
