/*
 * Tests the queue of rows waiting to be synced and the message saves that feed it. Raising or
 * saving a row stamps the row itself and puts an entry in sync_outbox; there is one entry per
 * table and row id, so queuing a row again updates it. A save also writes an event and, beyond
 * kMessageCap messages in a conversation, tombstones and deletes the oldest. Time comes from an
 * injected clock: a fixed one makes stamps exact, a ticking one makes order visible.
 */
#include "database/sync_outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::count_rows;
using test::must;
using testing::ElementsAre;

// Moves one millisecond at every reading, so the order of enqueues shows in enqueued_at.
class TickingClock final : public Clock {
public:
    ~TickingClock() override = default;
    // fetch_add returns the value before the addition, so the readings are 1000, 1001 and so on.
    // The counter is mutable because now_ms is const.
    std::int64_t now_ms() const override { return m_next.fetch_add(1); }

private:
    mutable std::atomic<std::int64_t> m_next{1'000};
};

using OutboxRow = std::tuple<std::string, std::string, std::optional<std::string>, std::string, std::int64_t>;

class SyncOutboxTest : public test::DatabaseTest {
protected:
    // Ordered by id, the order in which entries were first queued. enqueued_at would not do, since
    // queuing an entry again changes it.
    std::vector<OutboxRow> outbox() {
        return must(db.query_all<OutboxRow>(
            "SELECT table_name, row_id, profile_id, op, enqueued_at FROM sync_outbox ORDER BY id"));
    }
    // content is built from m.id because the parameter id has been moved from by then. model,
    // provider and metadata are left for the test to set.
    PersistedMessage message(std::string id, std::int64_t timestamp, std::string conversation = "c") {
        PersistedMessage m;
        m.id = std::move(id);
        m.conversation_id = std::move(conversation);
        m.role = "assistant";
        m.content = "content of " + m.id;
        m.timestamp = timestamp;
        return m;
    }

    Db db = open();
    // The rows of MarkSyncUpsertTest use 1 and 5 as times, so a 777 found there must have come
    // from this clock.
    ManualClock clock{777};
};

struct RaiseCase {
    // The name a caller queues under, which ends up in table_name. It differs from the physical
    // table for thread_drafts, whose rows live in conversations.
    std::string_view sync_table;
    std::string_view physical_table;
    std::string_view row_id;
    std::string_view owner;
    // False for meetings: raising one leaves its updated_at as it was.
    bool stamps_updated_at;
};

class MarkSyncUpsertTest : public SyncOutboxTest, public testing::WithParamInterface<RaiseCase> {
protected:
    // The conversation and the meeting have different owners, and no other row names one, so the
    // expected owner shows which parent the lookup followed. Every row starts at version 3,
    // deleted at 5 and updated at 1, so an increment, a cleared deletion and a new time each show
    // as a change. The raw statements queue nothing, which is why the test can expect exactly one
    // entry.
    void SetUp() override {
        must(db.execute_batch(R"sql(
INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c', 'p-conversation', 't', 1);
INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m', 'c', 'u', 'x', 1);
INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES ('e', 'c', 'm', 'x', 1);
INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at)
    VALUES ('mt', 'p-meeting', 't', 1, 'done', 1, 1);
INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at)
    VALUES ('s', 'mt', 1, 'a', 'x', 0, 1, 'final', 1);
INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, scope, created_at, updated_at)
    VALUES ('a', 'mt', 'src', 'k', 'n', 'meeting', 1, 1);
UPDATE conversations SET row_version = 3, deleted_at = 5, updated_at = 1;
UPDATE messages SET row_version = 3, deleted_at = 5, updated_at = 1;
UPDATE message_events SET row_version = 3, deleted_at = 5, updated_at = 1;
UPDATE meetings SET row_version = 3, deleted_at = 5, updated_at = 1;
UPDATE transcript_segments SET row_version = 3, deleted_at = 5, updated_at = 1;
UPDATE meeting_speaker_assignments SET row_version = 3, deleted_at = 5, updated_at = 1;
)sql"));
    }
};

TEST_P(MarkSyncUpsertTest, RaisesTheRowAndQueuesItWithItsOwner) {
    auto const& c = GetParam();
    must(mark_sync_upsert(db, c.sync_table, c.row_id, clock));
    using Raised = std::tuple<std::int64_t, std::optional<std::int64_t>, std::int64_t>;
    auto const raised = must(db.query_one<Raised>(
        "SELECT row_version, deleted_at, updated_at FROM " + std::string(c.physical_table) + " WHERE id = ?1",
        c.row_id));
    // Version 3 becomes 4 and the deletion mark is cleared, so raising a deleted row brings it
    // back. updated_at is the clock's 777 where the table is stamped and the old 1 where it is
    // not.
    EXPECT_EQ(raised, (Raised{4, std::nullopt, c.stamps_updated_at ? 777 : 1}));
    EXPECT_THAT(outbox(), ElementsAre(OutboxRow{std::string(c.sync_table), std::string(c.row_id), std::string(c.owner),
                                                "upsert", 777}));
}

// thread_drafts and conversations raise the same row under two sync names, and the entry keeps the
// name it was queued under. Test names come from sync_table because the physical name
// conversations occurs twice.
INSTANTIATE_TEST_SUITE_P(
    Tables, MarkSyncUpsertTest,
    testing::Values(RaiseCase{"conversations", "conversations", "c", "p-conversation", true},
                    RaiseCase{"thread_drafts", "conversations", "c", "p-conversation", true},
                    RaiseCase{"messages", "messages", "m", "p-conversation", true},
                    RaiseCase{"message_events", "message_events", "e", "p-conversation", true},
                    RaiseCase{"meetings", "meetings", "mt", "p-meeting", false},
                    RaiseCase{"transcript_segments", "transcript_segments", "s", "p-meeting", true},
                    RaiseCase{"meeting_speaker_assignments", "meeting_speaker_assignments", "a", "p-meeting", true}),
    [](auto const& info) { return std::string(info.param.sync_table); });

// An unknown id is not an error: the call succeeds. The existing conversation keeps version 1, so
// the update did not reach beyond the given id.
TEST_F(SyncOutboxTest, RaisingAMissingRowChangesAndQueuesNothing) {
    test::insert_conversation(db, "c", "p");
    must(mark_sync_upsert(db, "conversations", "missing", clock));
    EXPECT_TRUE(outbox().empty());
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT row_version FROM conversations")), 1);
}

TEST(SyncRowVersion, ANullVersionCountsAsOne) {
    // Only a file whose sync columns came without NOT NULL can hold one.
    auto db = must(Db::open(":memory:"));
    must(db.execute_batch(
        "CREATE TABLE conversations (id TEXT PRIMARY KEY, profile_id TEXT, row_version INTEGER, updated_at INTEGER, "
        "deleted_at INTEGER);"
        "CREATE TABLE sync_outbox (id INTEGER PRIMARY KEY AUTOINCREMENT, table_name TEXT NOT NULL, row_id TEXT NOT "
        "NULL, profile_id TEXT, op TEXT NOT NULL, enqueued_at INTEGER NOT NULL, conflict INTEGER NOT NULL DEFAULT 0, "
        "attempts INTEGER NOT NULL DEFAULT 0, UNIQUE (table_name, row_id));"
        "INSERT INTO conversations (id, profile_id) VALUES ('c', 'p');"));
    must(mark_sync_upsert(db, "conversations", "c"));
    // NULL + 1 is NULL in SQL, so the null has to be taken as 1 before the increment for the
    // result to be 2.
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT row_version FROM conversations")), 2);
}

TEST_F(SyncOutboxTest, TheLastOpWinsAndTheEntryKeepsItsPlaceAndItsLastErrorButLeavesThePark) {
    test::insert_conversation(db, "c", "p");
    test::insert_conversation(db, "d", "p");
    must(enqueue_sync_outbox(db, "conversations", "c", "tombstone", ManualClock(1)));
    must(enqueue_sync_outbox(db, "conversations", "d", "upsert", ManualClock(2)));
    // Parks the entry of c with its push fields filled, to show which of them the next enqueue
    // resets.
    must(
        db.execute("UPDATE sync_outbox SET conflict = 1, attempts = 3, last_error = 'timeout', last_attempt_at = 9 "
                   "WHERE row_id = 'c'"));
    must(enqueue_sync_outbox(db, "conversations", "c", "upsert", ManualClock(3)));

    // c is still listed first although its time is now 3, later than the 2 of d. The entry was
    // changed in place; deleting and inserting it again would have given it a later id. Its op
    // went from tombstone to upsert.
    EXPECT_THAT(outbox(), ElementsAre(OutboxRow{"conversations", "c", "p", "upsert", 3},
                                      OutboxRow{"conversations", "d", "p", "upsert", 2}));
    using PushState = std::tuple<std::int64_t, std::int64_t, std::string, std::int64_t>;
    // conflict and attempts go back to 0, while last_error and last_attempt_at keep what the last
    // push left there.
    EXPECT_EQ(must(db.query_one<PushState>(
                  "SELECT conflict, attempts, last_error, last_attempt_at FROM sync_outbox WHERE row_id = 'c'")),
              (PushState{0, 0, "timeout", 9}));
}

// Queued again, an entry leaves the parked state: by a plain enqueue of either op, and by a saved
// message.
TEST_F(SyncOutboxTest, EveryEnqueueOverAParkedEntryQueuesItAgain) {
    test::insert_conversation(db, "c", "p");
    // Without a WHERE clause this parks every entry present at that moment, including the event of
    // an earlier save.
    auto const park = [&] {
        must(db.execute("UPDATE sync_outbox SET conflict = 1, attempts = 5, last_error = 'refused'"));
    };
    auto const parked = [&] {
        return must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM sync_outbox WHERE conflict = 1 OR attempts > 0"));
    };
    must(enqueue_sync_outbox(db, "conversations", "c", "upsert", clock));
    park();
    must(enqueue_sync_outbox(db, "conversations", "c", "tombstone", clock));
    EXPECT_EQ(parked(), 0) << "a tombstone over a parked upsert";
    park();
    must(enqueue_sync_outbox(db, "conversations", "c", "upsert", clock));
    EXPECT_EQ(parked(), 0) << "an upsert over a parked entry";

    must(save_message_record(db,
                             PersistedMessage{.id = "m",
                                              .conversation_id = "c",
                                              .role = "user",
                                              .content = "x",
                                              .model = std::nullopt,
                                              .timestamp = 1,
                                              .metadata = std::nullopt,
                                              .provider = std::nullopt},
                             clock));
    park();
    must(save_message_record(db,
                             PersistedMessage{.id = "m",
                                              .conversation_id = "c",
                                              .role = "user",
                                              .content = "y",
                                              .model = std::nullopt,
                                              .timestamp = 1,
                                              .metadata = std::nullopt,
                                              .provider = std::nullopt},
                             clock));
    // The first save's event stays parked: the second made an event of its own.
    EXPECT_EQ(must(db.query_one<std::int64_t>(
                  "SELECT COUNT(*) FROM sync_outbox WHERE conflict = 0 AND attempts = 0 AND table_name = 'messages'")),
              1)
        << "a saved message";
    EXPECT_EQ(must(db.query_one<std::int64_t>(
                  "SELECT COUNT(*) FROM sync_outbox WHERE conflict = 0 AND table_name = 'message_events'")),
              1);
}

TEST_F(SyncOutboxTest, AKnownOwnerIsNeverReplacedByNone) {
    test::insert_conversation(db, "c", std::nullopt);
    // The calls below concern the same table and row, so the outbox holds a single entry and the
    // query needs no WHERE clause.
    auto const owner = [&] {
        return must(db.query_one<std::optional<std::string>>("SELECT profile_id FROM sync_outbox"));
    };
    must(enqueue_sync_outbox(db, "conversations", "c", "upsert", clock));
    EXPECT_EQ(owner(), std::nullopt);
    must(db.execute("UPDATE conversations SET profile_id = 'p'"));
    // The owner is looked up again on this enqueue, so an entry first queued without one gains it.
    must(enqueue_sync_outbox(db, "conversations", "c", "upsert", clock));
    EXPECT_EQ(owner(), "p");
    must(db.execute("UPDATE conversations SET profile_id = NULL"));
    // The lookup now yields null, and the p already stored wins over it. Otherwise the tombstone
    // would lose the profile its row belonged to.
    must(enqueue_sync_outbox(db, "conversations", "c", "tombstone", clock));
    EXPECT_EQ(owner(), "p");
}

TEST_F(SyncOutboxTest, AGoneRowIsSkippedWithAWarning) {
    // Created before the call so that its warning is captured. The missing row is no error for the
    // caller; the log line names the operation, table and row that were skipped.
    test::LogCapture log;
    must(enqueue_sync_outbox(db, "messages", "gone", "tombstone", clock));
    EXPECT_TRUE(outbox().empty());
    EXPECT_THAT(log.lines_containing("Skipped sync outbox"),
                ElementsAre("WARN [Database] Skipped sync outbox tombstone for missing messages row gone"));
}

struct MisuseCase {
    std::string_view label;
    std::function<Result<void>(Db&)> call;
    std::string_view error;
};

class SyncMisuseTest : public SyncOutboxTest, public testing::WithParamInterface<MisuseCase> {};

TEST_P(SyncMisuseTest, FailsBeforeWritingAnything) {
    test::insert_conversation(db, "c", "p");
    auto const outcome = GetParam().call(db);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, GetParam().error);
    EXPECT_TRUE(outbox().empty());
    // An empty outbox alone would not be enough, because mark_sync_upsert also changes the row.
    // Its version must still be 1.
    EXPECT_EQ(must(db.query_one<std::int64_t>("SELECT row_version FROM conversations")), 1);
}

// The sync code matches table names exactly, although SQLite itself ignores case in them. The
// operations the other tests use are upsert and tombstone; delete is not accepted as a synonym.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncMisuseTest,
    testing::Values(MisuseCase{"unknown_table", [](Db& db) { return enqueue_sync_outbox(db, "drafts", "c", "upsert"); },
                               "unknown sync table: drafts"},
                    MisuseCase{"names_are_case_sensitive",
                               [](Db& db) { return mark_sync_upsert(db, "Conversations", "c"); },
                               "unknown sync table: Conversations"},
                    MisuseCase{"unknown_op",
                               [](Db& db) { return enqueue_sync_outbox(db, "conversations", "c", "delete"); },
                               "unknown sync operation: delete"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(SyncOutboxTest, SavingAMessageAgainReplacesItAndAddsAnEvent) {
    test::insert_conversation(db, "c", "p");
    auto first = message("m", 10);
    first.model = "model-a";
    must(save_message_record(db, first, clock));
    auto second = message("m", 20);
    second.content = "edited";
    second.provider = "openai";
    must(save_message_record(db, second, clock));

    using Stored = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::int64_t,
                              std::int64_t, std::int64_t>;
    // The second save replaces the row as a whole: model-a is gone because the second message has
    // no model. The version goes from 1 to 2. updated_at is the message's own timestamp of 20 and
    // not the clock's 777.
    EXPECT_EQ(
        must(db.query_one<Stored>("SELECT content, model, provider, timestamp, row_version, updated_at FROM messages")),
        (Stored{"edited", std::nullopt, "openai", 20, 2, 20}));
    auto const events = must(db.query_all<std::tuple<std::string, std::int64_t, std::int64_t>>(
        "SELECT event_type, created_at, updated_at FROM message_events ORDER BY created_at"));
    EXPECT_THAT(events, ElementsAre(std::tuple{"message_persisted", 10, 10}, std::tuple{"message_persisted", 20, 20}));
    // Both saves share one entry for the message since its id is the same, while each save made an
    // event with its own id and thus its own entry.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'messages'"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'message_events'"), 2);
}

TEST_F(SyncOutboxTest, TheThousandAndFirstMessagePushesOutTheOldestWithTombstones) {
    test::insert_conversation(db, "c", "p");
    // enqueued_at is the sort key further down. With the fixed clock the entries would share one
    // value and their order would be undefined.
    TickingClock ticking;
    {
        // One transaction around the loop avoids a commit for each of the saves, and it is
        // committed before the counts are read.
        auto batch = must(Transaction::begin(db));
        for (int i = 0; i < kMessageCap; ++i) {
            // Ids and timestamps rise together: m-1000 has 100, m-1001 has 101. The oldest message
            // is therefore m-1000.
            must(save_message_record(db, message("m-" + std::to_string(1000 + i), 100 + i), ticking));
        }
        must(batch.commit());
    }
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages"), kMessageCap);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sync_outbox WHERE op = 'tombstone'"), 0);

    // The oldest gets a second event, so both its events must be tombstoned before it.
    must(
        db.execute("INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) "
                   "VALUES ('extra-event', 'c', 'm-1000', 'edited', 101)"));
    must(save_message_record(db, message("m-newest", 5'000), ticking));

    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages"), kMessageCap);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages WHERE id = 'm-1000'"), 0);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM message_events WHERE message_id = 'm-1000'"), 0);
    auto const tombstones = must(db.query_all<std::tuple<std::string, std::string>>(
        "SELECT table_name, row_id FROM sync_outbox WHERE op = 'tombstone' ORDER BY enqueued_at"));
    ASSERT_EQ(tombstones.size(), 3u);
    // Events made by a save have random ids, so for the first two entries just the table is
    // checked. The message comes last, after the events that refer to it.
    EXPECT_EQ(std::get<0>(tombstones[0]), "message_events");
    EXPECT_EQ(std::get<0>(tombstones[1]), "message_events");
    EXPECT_EQ(tombstones[2], (std::tuple<std::string, std::string>{"messages", "m-1000"}));
}

// Each entry carries the owner of its row's conversation, as the owner lookup of its table finds
// it: an event filed under another conversation keeps that one's owner.
TEST_F(SyncOutboxTest, EveryEntryOfASaveNamesTheOwnerOfItsRowsConversation) {
    test::insert_conversation(db, "c", "p");
    test::insert_conversation(db, "elsewhere", "q");
    test::insert_conversation(db, "unowned");
    {
        auto batch = must(Transaction::begin(db));
        for (int i = 0; i < kMessageCap; ++i)
            must(save_message_record(db, message("m-" + std::to_string(1000 + i), 100 + i), clock));
        must(batch.commit());
    }
    must(
        db.execute("INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) "
                   "VALUES ('filed-elsewhere', 'elsewhere', 'm-1000', 'edited', 101)"));
    // Drops the entries of the setup, so the query below sees just the two saves that follow.
    must(db.execute("DELETE FROM sync_outbox"));

    must(save_message_record(db, message("m-newest", 5'000), clock));
    must(save_message_record(db, message("m-unowned", 5'001, "unowned"), clock));

    // Saved events have random ids: only the messages and the one written here are named.
    using Entry = std::tuple<std::string, std::string, std::optional<std::string>, std::string>;
    auto const entries = must(db.query_all<Entry>(
        "SELECT table_name, CASE WHEN table_name = 'messages' OR row_id = 'filed-elsewhere' THEN row_id ELSE '' END, "
        "profile_id, op FROM sync_outbox ORDER BY id"));
    // The first save queues its message and event, then the removal of m-1000: its own event, the
    // one filed under elsewhere with q as owner, and last the message. The second save goes to a
    // conversation with no other message, so it removes nothing and adds two entries with a null
    // owner.
    EXPECT_THAT(entries,
                ElementsAre(Entry{"messages", "m-newest", "p", "upsert"}, Entry{"message_events", "", "p", "upsert"},
                            Entry{"message_events", "", "p", "tombstone"},
                            Entry{"message_events", "filed-elsewhere", "q", "tombstone"},
                            Entry{"messages", "m-1000", "p", "tombstone"},
                            Entry{"messages", "m-unowned", std::nullopt, "upsert"},
                            Entry{"message_events", "", std::nullopt, "upsert"}));
}

TEST_F(SyncOutboxTest, EqualTimestampsAtTheCapTombstoneAndDeleteTheSameMessage) {
    test::insert_conversation(db, "c", "p");
    {
        auto batch = must(Transaction::begin(db));
        // The <= makes one message more than the cap, all with timestamp 42. Ids fall from m-5000
        // to m-4000 as they are saved. m-4000 is saved last and is still the one removed, so among
        // equal timestamps the first saved does not count as the oldest.
        for (int i = 0; i <= kMessageCap; ++i) {
            must(save_message_record(db, message("m-" + std::to_string(5000 - i), 42), clock));
        }
        must(batch.commit());
    }
    auto const tombstoned = must(
        db.query_all<std::string>("SELECT row_id FROM sync_outbox WHERE op = 'tombstone' AND table_name = 'messages'"));
    // Finds messages that are no longer stored, whatever the op of their entry. If the tombstone
    // and the deletion chose differently among equals, one message would vanish without a
    // tombstone and another would be tombstoned while still present.
    auto const gone = must(db.query_all<std::string>(
        "SELECT row_id FROM sync_outbox WHERE table_name = 'messages' AND row_id NOT IN (SELECT id FROM messages)"));
    EXPECT_EQ(tombstoned, (std::vector<std::string>{"m-4000"}));
    EXPECT_EQ(gone, tombstoned);
}

TEST_F(SyncOutboxTest, AFailedSaveLeavesNothingBehind) {
    test::insert_conversation(db, "c", "p");
    // The trigger refuses the event, one of several writes in a save, and a half-finished save
    // would leave the message or an outbox entry behind. The text given to RAISE is what the
    // caller must get as the error.
    must(db.execute_batch(
        "CREATE TRIGGER refuse_events BEFORE INSERT ON message_events BEGIN SELECT RAISE(ABORT, 'no events'); END;"));
    auto const saved = save_message_record(db, message("m", 1), clock);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, "no events");
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_TRUE(outbox().empty());
    // No transaction may stay open after the failure, or later writes on this connection would
    // become part of it.
    EXPECT_TRUE(db.is_autocommit());
}

TEST_F(SyncOutboxTest, ASaveInsideTheCallersTransactionGoesWithIt) {
    test::insert_conversation(db, "c", "p");
    {
        auto caller = must(Transaction::begin(db));
        must(save_message_record(db, message("m", 1), clock));
        // The save has joined the open transaction and not committed it. Leaving the block without
        // a commit then removes the message and its outbox entries together.
        EXPECT_FALSE(db.is_autocommit());
    }
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages"), 0);
    EXPECT_TRUE(outbox().empty());
}

// The cap keeps a running count of a conversation's messages: whatever changed them in between,
// on this connection or another, the next save removes exactly the messages beyond the newest
// 1,000, never one more (a message lost) and never one fewer.
struct CapCountCase {
    std::string_view label;
    std::string_view change;  // run between filling the conversation and the next save
    bool elsewhere;           // on a second connection to the same file
    std::int64_t kept;        // the conversation's messages after the save
    std::vector<std::string> gone;
};

class CapCountTest : public SyncOutboxTest, public testing::WithParamInterface<CapCountCase> {};

TEST_P(CapCountTest, TheNextSaveRemovesExactlyWhatIsBeyondTheCap) {
    auto const& c = GetParam();
    test::insert_conversation(db, "c", "p");
    test::insert_conversation(db, "other", "p");
    {
        auto batch = must(Transaction::begin(db));
        for (int i = 0; i < kMessageCap; ++i)
            must(save_message_record(db, message("m-" + std::to_string(1000 + i), 100 + i), clock));
        must(batch.commit());
    }
    // The fill is committed by now, so a second connection can see the messages and write to them.
    if (c.elsewhere) {
        auto other = open();
        must(other.execute_batch(c.change));
    } else {
        must(db.execute_batch(c.change));
    }
    must(save_message_record(db, message("m-newest", 5'000), clock));
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = 'c'"), c.kept) << c.label;
    for (auto const& id : {"m-1000", "m-1001", "m-1002"}) {
        if (c.kept < kMessageCap) break;  // the change itself took them
        bool const expected_gone = std::ranges::find(c.gone, id) != c.gone.end();
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages WHERE id = '" + std::string(id) + "'"),
                  expected_gone ? 0 : 1)
            << c.label << ": " << id;
    }
    // The plain deletions in the changes queue no tombstones, so this lists just what the save
    // itself removed.
    auto const tombstoned = must(db.query_all<std::string>(
        "SELECT row_id FROM sync_outbox WHERE op = 'tombstone' AND table_name = 'messages' ORDER BY id"));
    EXPECT_EQ(tombstoned, c.gone) << c.label;
}

// The save removes the stored messages plus one, minus 1,000. With nothing changed that is 1,001 -
// 1,000 = 1, which is m-1000. One deletion or move leaves 999 and removes none; one added message
// makes 1,002 and removes two. OR REPLACE on m-1500 deletes and inserts, so the number stays,
// while renaming it onto m-1501 loses a row. A deletion that was rolled back must count as no
// change. The events of m-1500 go before the rename so that none refers to the old id.
INSTANTIATE_TEST_SUITE_P(
    Changes, CapCountTest,
    testing::Values(
        CapCountCase{"nothing", "SELECT 1", false, kMessageCap, {"m-1000"}},
        CapCountCase{"deleted_here", "DELETE FROM messages WHERE id = 'm-1500'", false, kMessageCap, {}},
        CapCountCase{"deleted_elsewhere", "DELETE FROM messages WHERE id = 'm-1500'", true, kMessageCap, {}},
        CapCountCase{"added_elsewhere",
                     "INSERT INTO messages (id, conversation_id, role, content, timestamp) "
                     "VALUES ('m-added', 'c', 'user', 'x', 4000)",
                     true,
                     kMessageCap,
                     {"m-1000", "m-1001"}},
        CapCountCase{"moved_to_another_conversation",
                     "UPDATE messages SET conversation_id = 'other' WHERE id = 'm-1500'",
                     false,
                     kMessageCap,
                     {}},
        CapCountCase{"replaced_on_conflict",
                     "INSERT OR REPLACE INTO messages (id, conversation_id, role, content, timestamp) "
                     "VALUES ('m-1500', 'c', 'user', 'again', 600)",
                     false,
                     kMessageCap,
                     {"m-1000"}},
        CapCountCase{"renamed_onto_another",
                     "DELETE FROM message_events WHERE message_id = 'm-1500'; "
                     "UPDATE OR REPLACE messages SET id = 'm-1501' WHERE id = 'm-1500'",
                     false,
                     kMessageCap,
                     {}},
        CapCountCase{"deleted_then_rolled_back",
                     "BEGIN; DELETE FROM messages WHERE id IN ('m-1500', 'm-1501'); ROLLBACK",
                     false,
                     kMessageCap,
                     {"m-1000"}},
        CapCountCase{"conversation_deleted_and_made_again",
                     "DELETE FROM conversations WHERE id = 'c'; "
                     "INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c', 'p', 't', 1)",
                     false,
                     1,
                     {}}),
    [](auto const& info) { return std::string(info.param.label); });

struct StampCase {
    std::string_view label;
    int privileged;
    std::optional<std::string> metadata;
    // The text expected in both tables afterwards; an empty optional means NULL.
    std::optional<std::string> stored;
};

// Composes the expected JSON around the stamp. before has to end in an opening brace or a comma,
// and after closes the object or continues it: stamped("{") is an object with the stamp alone. The
// stored text is compared as a string, so key order and spacing count.
std::string stamped(std::string_view before, std::string_view after = "}") {
    return std::string(before) + "\"privileged_matter_stamp\":\"" + std::string(kPrivilegedMatterStamp) + "\"" +
           std::string(after);
}

class PrivilegedStampTest : public SyncOutboxTest, public testing::WithParamInterface<StampCase> {};

TEST_P(PrivilegedStampTest, StoresTheMetadataWithTheStampWhenPrivileged) {
    test::insert_conversation(db, "c", "p", GetParam().privileged);
    auto m = message("m", 1);
    m.metadata = GetParam().metadata;
    must(save_message_record(db, m, clock));
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>("SELECT metadata FROM messages")), GetParam().stored);
    // The event carries a copy of the message's metadata, so it needs the stamp as well.
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>("SELECT metadata FROM message_events")), GetParam().stored);
}

// Without privilege the text passes as it is, even when it is not JSON. With it the result has to
// be an object: an array moves under legacy_metadata, and unparsable text becomes a string under
// legacy_metadata_raw. An object keeps its members, with keys sorted and spaces dropped, which
// puts the stamp between a and z. An existing stamp gives way to the current one.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrivilegedStampTest,
    testing::Values(StampCase{"not_privileged_passes_text_through", 0, "not json {", "not json {"},
                    StampCase{"not_privileged_absent_stays_absent", 0, std::nullopt, std::nullopt},
                    StampCase{"absent_becomes_the_stamp", 1, std::nullopt, stamped("{")},
                    StampCase{"text_moves_under_raw", 1, "plain words",
                              stamped(R"({"legacy_metadata_raw":"plain words",)")},
                    StampCase{"array_moves_under_legacy", 1, "[1,2]", stamped(R"({"legacy_metadata":[1,2],)")},
                    StampCase{"object_is_sorted_at_every_level", 1, R"({"z":1, "a":{"y":2,"b":3}})",
                              stamped(R"({"a":{"b":3,"y":2},)", R"(,"z":1})")},
                    StampCase{"an_older_stamp_is_replaced", 1, R"({"privileged_matter_stamp":"old"})", stamped("{")}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(SyncOutboxTest, AnUnknownConversationCountsAsNotPrivileged) {
    // The lookup finds no conversation. That is neither an error nor a reason to stamp, and the
    // text comes back unchanged.
    EXPECT_EQ(must(stamp_privileged_message_metadata(db, "missing", std::optional<std::string>("x"))), "x");
}

struct RequeueCase {
    std::string_view last_error;
    // This flag and the next say which of the two requeue functions should pick the entry up; no
    // case sets both.
    bool transport;
    bool recoverable;
};

class RequeueTest : public SyncOutboxTest, public testing::WithParamInterface<RequeueCase> {};

TEST_P(RequeueTest, RequeuesOnlyParkedEntriesWhoseFailureIsNowHandled) {
    // Two entries with the same error: one parked, with conflict 1 and 5 attempts, and one still
    // active with 2 attempts. The active one must keep its count, so a matching error text is not
    // enough by itself.
    must(db.execute(
        "INSERT INTO sync_outbox (table_name, row_id, op, enqueued_at, conflict, attempts, last_error) VALUES "
        "('messages', 'parked', 'upsert', 1, 1, 5, ?1), ('messages', 'active', 'upsert', 1, 0, 2, ?1)",
        GetParam().last_error));
    // Both functions run over the same rows and return how many they requeued. An entry taken by
    // the first has conflict 0 by the time the second runs.
    auto const transport = must(requeue_transport_parked_outbox_rows(db));
    auto const recoverable = must(requeue_recoverable_rejected_outbox_rows(db));
    EXPECT_EQ(transport, GetParam().transport ? 1 : 0);
    EXPECT_EQ(recoverable, GetParam().recoverable ? 1 : 0);
    bool const requeued = GetParam().transport || GetParam().recoverable;
    using State = std::tuple<std::string, std::int64_t, std::int64_t>;
    EXPECT_THAT(must(db.query_all<State>("SELECT row_id, conflict, attempts FROM sync_outbox ORDER BY row_id")),
                ElementsAre(State{"active", 0, 2}, State{"parked", requeued ? 0 : 1, requeued ? 0 : 5}));
}

// Matching a transport text ignores case and accepts more text after the phrase. A bare "db error"
// counts as recoverable, but not with another text behind it. Among the duplicate key errors the
// constraint name decides, as the two cases differ in nothing else. GoogleTest numbers these
// cases, since the error texts would not be valid test names.
INSTANTIATE_TEST_SUITE_P(
    Errors, RequeueTest,
    testing::Values(
        RequeueCase{"connection closed before message completed", true, false},
        RequeueCase{"Connection Closed", true, false},
        RequeueCase{"error communicating with the server: reset", true, false},
        RequeueCase{"request timed out", false, false}, RequeueCase{"db error", false, true},
        RequeueCase{"db error: something else", false, false},
        RequeueCase{R"(ERROR 23505: duplicate key value violates unique constraint "messages_conversation_id_seq_key")",
                    false, true},
        RequeueCase{R"(ERROR 23505: duplicate key value violates unique constraint "other_key")", false, false},
        RequeueCase{R"(ERROR 23503: insert violates foreign key constraint "message_events_message_id_fkey")", false,
                    true},
        RequeueCase{"history sync payload is too large: 3000000 bytes", false, true}));

}  // namespace
}  // namespace tavro::database
