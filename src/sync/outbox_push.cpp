/*
 * Drains a profile's outbox to the remote database in batches. For each entry the local row is
 * loaded, checked against the held-back conversations and written remotely; the outcome then
 * decides whether the entry is deleted, parked, or left in place. Remote calls run after the
 * pooled connection callback has returned, so reading, pushing and clearing are separate steps and
 * a row can be queued again between them. One MessageSeqs lives through the whole run, and the
 * push's own local writes are wrapped so that it stays usable. A transport failure ends the run,
 * while a rejection costs only its entry an attempt.
 */
#include "sync/outbox_push.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/fault_point.hpp"
#include "core/unicode.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "sync/remote_writes.hpp"
#include "sync/row_records.hpp"

namespace tavro::sync {

using database::Db;
using database::DbPool;

namespace {

// SQL that maps table_name to its index in kSyncedTables, with the list's size for a name not in
// it. push_rank must give the same numbers, since its result is compared with this expression when
// a batch continues behind a cursor.
std::string rank_expression() {
    std::string sql = "CASE table_name";
    for (std::size_t rank = 0; rank < kSyncedTables.size(); ++rank) {
        sql += fmt::format(" WHEN '{}' THEN {}", kSyncedTables[rank], rank);
    }
    sql += fmt::format(" ELSE {} END", kSyncedTables.size());
    return sql;
}

// Built once, on first use. Parked entries (conflict = 1) are filtered out, and id breaks ties
// within a rank, so the order is total and a rank and id pair marks an exact position.
std::string const& batch_sql() {
    static std::string const sql = fmt::format(
        "SELECT id, table_name, row_id, op, enqueued_at FROM sync_outbox WHERE conflict = 0 AND profile_id = ?1 "
        "ORDER BY {} ASC, id ASC LIMIT {}",
        rank_expression(), kPushBatchSize);
    return sql;
}

// The same order, strictly behind a position: for rank 1 and id 40 it gives entries of rank 1 from
// id 41 on, then those of rank 2 and higher. Comparing the id alone would drop later tables'
// entries that have small ids.
std::string const& batch_after_sql() {
    static std::string const sql = fmt::format(
        "SELECT id, table_name, row_id, op, enqueued_at FROM sync_outbox WHERE conflict = 0 AND profile_id = ?1 "
        "AND ({0} > ?2 OR ({0} = ?2 AND id > ?3)) ORDER BY {0} ASC, id ASC LIMIT {1}",
        rank_expression(), kPushBatchSize);
    return sql;
}

// Local read errors count as rejections, so a row that cannot be loaded uses up its own attempts
// and does not end the run.
PushError rejected_from(Error const& error) { return PushError::rejected(error.message); }

// The conversation an upsert belongs to, for the exclusion check; nothing for tables that have none
// or when the local row is gone. (Messages check theirs on the row they push.)
Result<std::optional<std::string>> conversation_of(Db& db, OutboxItem const& item) {
    if (item.table_name == "conversations" || item.table_name == "thread_drafts") {
        return std::optional<std::string>(item.row_id);
    }
    if (item.table_name == "message_events") {
        auto row = TRY(load_message_event(db, item.row_id));
        // An event deleted locally is not held back; the load that follows finds nothing either,
        // and the entry is skipped and cleared.
        if (!row) return std::optional<std::string>{};
        return std::optional<std::string>(row->conversation_id);
    }
    return std::optional<std::string>{};
}

// Held back: in the page's list, or marked privileged here (the list may have failed to load).
Result<bool> conversation_held_back(Db& db, std::string const& conversation, std::set<std::string> const& excluded) {
    if (excluded.contains(conversation)) return true;
    auto const privileged = TRY(db.query_optional<std::int64_t>(
        "SELECT COALESCE(privileged, 0) FROM conversations WHERE id = ?1", conversation));
    // A conversation with no local row counts as not privileged.
    return privileged.value_or(0) != 0;
}

Result<bool> held_back(Db& db, OutboxItem const& item, std::set<std::string> const& excluded) {
    auto const conversation = TRY(conversation_of(db, item));
    if (!conversation) return false;
    return conversation_held_back(db, *conversation, excluded);
}

// A message's hold-back check and its load share one read of the row, with the seq of `seqs`: the
// row held back, nothing (no such row), or the row to push.
struct HeldOrLoaded {
    bool held = false;
    std::optional<MessageRow> row;
};
// The message is loaded first because its conversation id is known only from the row. Held back
// leaves the entry queued; a missing row lets it be cleared, so the two must stay distinct.
std::expected<PushOutcome, PushError> push_message_item(DbPool& pool, RemoteClient& client, OutboxItem const& item,
                                                        std::set<std::string> const& excluded, MessageSeqs& seqs) {
    auto loaded = pool.with_connection([&](Db& db) -> Result<HeldOrLoaded> {
        auto row = TRY(load_message(db, item.row_id, seqs));
        if (!row) return HeldOrLoaded{};
        if (TRY(conversation_held_back(db, row->conversation_id, excluded)))
            return HeldOrLoaded{.held = true, .row = std::nullopt};
        return HeldOrLoaded{.row = std::move(row)};
    });
    if (!loaded) return std::unexpected(rejected_from(loaded.error()));
    if (loaded->held) return PushOutcome::Excluded;
    if (!loaded->row) return PushOutcome::Skipped;
    if (auto pushed = push_message(client, std::move(*loaded->row)); !pushed) {
        return std::unexpected(std::move(pushed).error());
    }
    return PushOutcome::Upserted;
}

// Runs `write`, a local write of the push's own that moves no message, keeping what `seqs` holds.
template <class Write>
auto own_write(DbPool& pool, MessageSeqs& seqs, Write write) {
    // Both notices to `seqs` and the write share one connection callback. After a failed write the
    // second notice is left out, so `seqs` is not told that the write was completed. The return
    // type is spelled out because TRY returns errors from the same lambda.
    return pool.with_connection([&](Db& db) -> std::invoke_result_t<Write&, Db&> {
        TRY(seqs.before_own_write(db));
        auto written = write(db);
        if (written) TRY(seqs.after_own_write(db));
        return written;
    });
}

// A plain function pointer, so the row type is named at each call and fixes which loader signature
// is accepted.
template <class Row>
using Loader = Result<std::optional<Row>> (*)(Db&, std::string_view);

// For tables whose hold-back check is already done. Only the load runs inside the connection
// callback; the remote write comes after it, so a slow server does not keep the callback open.
template <class Row, class Push>
std::expected<PushOutcome, PushError> load_and_push(DbPool& pool, RemoteClient& client, OutboxItem const& item,
                                                    Loader<Row> load, Push push) {
    auto loaded = pool.with_connection([&](Db& db) { return load(db, item.row_id); });
    if (!loaded) return std::unexpected(rejected_from(loaded.error()));
    if (!*loaded) return PushOutcome::Skipped;
    if (auto pushed = push(client, std::move(**loaded)); !pushed) return std::unexpected(std::move(pushed).error());
    return PushOutcome::Upserted;
}

// Stamps synced_at on the local row after a successful upsert. A table name outside the list is a
// silent success, and an UPDATE that matches no row is not treated as an error.
Result<void> mark_synced(DbPool& pool, MessageSeqs& seqs, OutboxItem const& item, std::int64_t now) {
    std::string_view table = item.table_name;
    // A draft is stored in its conversation's row, and the entry's row_id is that conversation's
    // id.
    if (table == "thread_drafts") table = "conversations";
    std::string_view sql;
    if (table == "conversations") {
        sql = "UPDATE conversations SET synced_at = ?1 WHERE id = ?2";
    } else if (table == "messages") {
        sql = "UPDATE messages SET synced_at = ?1 WHERE id = ?2";
    } else if (table == "message_events") {
        sql = "UPDATE message_events SET synced_at = ?1 WHERE id = ?2";
    } else if (table == "meetings") {
        sql = "UPDATE meetings SET synced_at = ?1 WHERE id = ?2";
    } else if (table == "transcript_segments") {
        sql = "UPDATE transcript_segments SET synced_at = ?1 WHERE id = ?2";
    } else if (table == "meeting_speaker_assignments") {
        sql = "UPDATE meeting_speaker_assignments SET synced_at = ?1 WHERE id = ?2";
    } else {
        return {};
    }
    return own_write(pool, seqs, [&](Db& db) -> Result<void> {
        TRY(db.execute(sql, now, item.row_id));
        return {};
    });
}

// Records the rejection and answers whether the entry is now parked.
Result<bool> record_rejection(DbPool& pool, MessageSeqs& seqs, OutboxItem const& item, std::string const& text,
                              std::int64_t now) {
    // With a cap of five, an entry at 4 attempts gives 4 + 1 >= 5 and is parked; at 3 it stays
    // readable for another try. The stored text is cut to a fixed number of scalars, so a long
    // server message does not swell the table.
    return own_write(pool, seqs, [&](Db& db) -> Result<bool> {
        // The CASE reads attempts before the increment, so the fifth rejection parks the entry.
        TRY(
            db.execute("UPDATE sync_outbox SET attempts = attempts + 1, last_error = ?1, last_attempt_at = ?2, "
                       "conflict = CASE WHEN attempts + 1 >= ?3 THEN 1 ELSE conflict END WHERE id = ?4",
                       unicode::cut_to_scalars(text, kRejectionTextScalars), now, kAttemptCap, item.id));
        // Read back within the same callback, so the answer is what the row holds and the
        // threshold is not worked out a second time here.
        auto const conflict =
            TRY(db.query_one<std::int64_t>("SELECT conflict FROM sync_outbox WHERE id = ?1", item.id));
        return conflict == 1;
    });
}

// Deletes the entry only in the state in which it was read. If the row was queued again under the
// same id during the push, with a later enqueued_at or another op, nothing matches and the newer
// change stays queued.
Result<void> clear_item(Db& db, OutboxItem const& item) {
    TRY(db.execute("DELETE FROM sync_outbox WHERE id = ?1 AND op = ?2 AND enqueued_at = ?3", item.id, item.op,
                   item.enqueued_at));
    return {};
}

Result<void> clear_outbox_item(DbPool& pool, MessageSeqs& seqs, OutboxItem const& item) {
    return own_write(pool, seqs, [&](Db& db) { return clear_item(db, item); });
}

// Sends one entry and says what became of it, without touching the outbox; the caller clears or
// keeps the entry by the outcome.
std::expected<PushOutcome, PushError> push_outbox_item(DbPool& pool, RemoteClient& client, OutboxItem const& item,
                                                       std::set<std::string> const& excluded, MessageSeqs& seqs) {
    // A tombstone needs only the table, the id and the queue time, since the local row may be
    // gone. It is sent before the hold-back check, which applies to upserts alone.
    if (item.op == "tombstone") {
        if (auto done = push_tombstone(client, item.table_name, item.row_id, item.enqueued_at); !done) {
            return std::unexpected(std::move(done).error());
        }
        return PushOutcome::Tombstoned;
    }
    std::string_view const table = item.table_name;
    if (table == "messages") return push_message_item(pool, client, item, excluded, seqs);

    auto const held = pool.with_connection([&](Db& db) { return held_back(db, item, excluded); });
    if (!held) return std::unexpected(rejected_from(held.error()));
    if (*held) return PushOutcome::Excluded;

    if (table == "conversations") {
        return load_and_push<ConversationRow>(pool, client, item, &load_conversation, &push_conversation);
    }
    if (table == "thread_drafts") {
        return load_and_push<ThreadDraftRow>(pool, client, item, &load_thread_draft, &push_thread_draft);
    }
    if (table == "message_events") {
        return load_and_push<MessageEventRow>(pool, client, item, &load_message_event, &push_message_event);
    }
    if (table == "meetings") return load_and_push<MeetingRow>(pool, client, item, &load_meeting, &push_meeting);
    if (table == "transcript_segments") {
        return load_and_push<TranscriptSegmentRow>(pool, client, item, &load_transcript_segment,
                                                   &push_transcript_segment);
    }
    if (table == "meeting_speaker_assignments") {
        return load_and_push<MeetingSpeakerAssignmentRow>(pool, client, item, &load_meeting_speaker_assignment,
                                                          &push_meeting_speaker_assignment);
    }
    // An unknown table counts as skipped, so push_outbox clears its entry and it does not come
    // back in each batch.
    return PushOutcome::Skipped;
}

}  // namespace

int push_rank(std::string_view table) {
    for (std::size_t rank = 0; rank < kSyncedTables.size(); ++rank) {
        if (kSyncedTables[rank] == table) return static_cast<int>(rank);
    }
    return static_cast<int>(kSyncedTables.size());
}

Result<std::vector<OutboxItem>> read_outbox_batch(Db& db, std::string_view profile_id,
                                                  std::optional<BatchCursor> after) {
    using Row = std::tuple<std::int64_t, std::string, std::string, std::string, std::int64_t>;
    // The cursor's rank and id bind to ?2 and ?3, which only the second statement has.
    auto rows = after ? TRY(db.query_all<Row>(batch_after_sql(), profile_id, after->rank, after->id))
                      : TRY(db.query_all<Row>(batch_sql(), profile_id));
    std::vector<OutboxItem> items;
    items.reserve(rows.size());
    for (auto& [id, table, row_id, op, enqueued_at] : rows) {
        items.push_back(OutboxItem{id, std::move(table), std::move(row_id), std::move(op), enqueued_at});
    }
    return items;
}

// For a single entry on its own: it starts with an empty MessageSeqs, so nothing is carried over
// between calls.
std::expected<PushOutcome, PushError> push_outbox_item(DbPool& pool, RemoteClient& client, OutboxItem const& item,
                                                       std::set<std::string> const& excluded) {
    MessageSeqs seqs;
    return push_outbox_item(pool, client, item, excluded, seqs);
}

Result<void> clear_outbox_item(DbPool& pool, OutboxItem const& item) {
    return pool.with_connection([&](Db& db) { return clear_item(db, item); });
}

// The result counts entries written remotely, upserts and tombstones; skipped ones are not
// included. An error return drops the count, but entries already cleared stay cleared.
Result<std::uint64_t> push_outbox(DbPool& pool, std::string_view profile_id, RemoteClient& client,
                                  std::vector<std::string> const& excluded_conversation_ids, Clock const& clock) {
    std::set<std::string> const excluded(excluded_conversation_ids.begin(), excluded_conversation_ids.end());
    MessageSeqs seqs;
    std::uint64_t pushed = 0;
    std::optional<BatchCursor> after;
    // Ends on an empty batch. The cursor only moves forward, so entries passed over, and later
    // ones that sort before it, wait for the next call.
    while (true) {
        auto batch = TRY(pool.with_connection([&](Db& db) { return read_outbox_batch(db, profile_id, after); }));
        if (batch.empty()) return pushed;
        // How many entries were cleared or parked. Anything above zero means that reading again
        // from the same position gives a different batch.
        std::size_t left = 0;
        for (auto const& item : batch) {
            auto outcome = push_outbox_item(pool, client, item, excluded, seqs);
            if (!outcome) {
                // No attempt is recorded here: an unreachable server says nothing about the entry,
                // and counting it would park good entries during an outage.
                if (outcome.error().kind == PushError::Kind::Transport) {
                    return fail(ErrorKind::Network,
                                fmt::format("push aborted on transport failure: {}", outcome.error().text));
                }
                if (TRY(record_rejection(pool, seqs, item, outcome.error().text, database::database_now_ms(clock))))
                    ++left;
                continue;
            }
            switch (*outcome) {
                case PushOutcome::Upserted:
                    TRY(fault_point("sync.push.after_remote_write"));
                    // Cleared only after the remote write has succeeded. A stop between the two
                    // leaves the entry queued, so the row is sent a second time rather than lost.
                    TRY(clear_outbox_item(pool, seqs, item));
                    TRY(fault_point("sync.push.after_clear"));
                    TRY(mark_synced(pool, seqs, item, database::database_now_ms(clock)));
                    ++pushed;
                    ++left;
                    break;
                case PushOutcome::Tombstoned:
                    TRY(fault_point("sync.push.after_remote_write"));
                    TRY(clear_outbox_item(pool, seqs, item));
                    ++pushed;
                    ++left;
                    break;
                // There is nothing left to send, so the entry goes without being counted as
                // pushed.
                case PushOutcome::Skipped:
                    TRY(clear_outbox_item(pool, seqs, item));
                    ++left;
                    break;
                // The entry stays queued with its attempts unchanged, and goes out in a later run
                // once its conversation is no longer held back.
                case PushOutcome::Excluded:
                    break;
            }
        }
        // A batch that emptied nothing would come back unchanged: read on behind it instead, so
        // held-back or rejected entries at the head hold nothing else back.
        if (left == 0) after = BatchCursor{push_rank(batch.back().table_name), batch.back().id};
    }
}

}  // namespace tavro::sync
