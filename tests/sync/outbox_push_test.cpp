// The outbox push and the row records against the real remote copy: order, guarded removal,
// rejections and parking, transport aborts, held-back conversations, and the server's guards.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/scoped_variable.hpp"
#include "support/tcp_relay.hpp"
#include "sync/initial_backfill.hpp"
#include "sync/outbox_push.hpp"
#include "sync/remote_writes.hpp"
#include "sync/row_records.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

// Pushes from the local database of `app` to the server behind `remote`, always for ana's profile.
// The tests check both ends: what the server now holds, and what is still queued locally with its
// attempt count.
class OutboxPush : public SyncTest {
protected:
    // `excluded` holds conversation ids to hold back. The returned number counts the entries that
    // went, not those that were looked at.
    Result<std::uint64_t> push(RemoteClient& client, std::vector<std::string> excluded = {}) {
        return push_outbox(app->pool(), ana.id, client, excluded);
    }
    // Gives the first column of the first row as text. No row and a NULL column both come back as
    // "NULL", so a test that must tell them apart has to count rows instead.
    std::string remote_text(std::string const& sql) {
        auto const rows = remote->query(sql);
        return rows.empty() || rows[0].empty() || !rows[0][0] ? "NULL" : *rows[0][0];
    }
};

// Within one table the order is that of the outbox entry's id, not of the row's id or timestamp:
// m2 was queued before m1, so it goes first although m1 is the earlier message.
TEST_F(OutboxPush, GoesByTableRankThenIdAndMarksRowsSynced) {
    auto made = client();
    meeting("mt");  // queued first, pushed after the conversation and its messages
    conversation("c");
    message("m2", "c", 20);
    message("m1", "c", 10);
    // Record the order the server sees.
    remote->query(
        "CREATE TABLE public.seen (n serial, what text); CREATE FUNCTION public.note() RETURNS trigger LANGUAGE "
        "plpgsql "
        "AS $$ BEGIN INSERT INTO public.seen (what) VALUES (TG_TABLE_NAME || ':' || NEW.id); RETURN NEW; END $$;"
        "CREATE TRIGGER n1 AFTER INSERT ON tavro_desktop.conversations FOR EACH ROW EXECUTE FUNCTION public.note();"
        "CREATE TRIGGER n2 AFTER INSERT ON tavro_desktop.messages FOR EACH ROW EXECUTE FUNCTION public.note();"
        "CREATE TRIGGER n3 AFTER INSERT ON tavro_desktop.meetings FOR EACH ROW EXECUTE FUNCTION public.note();");
    auto const pushed = push(*made);
    ASSERT_TRUE(pushed) << pushed.error().message;
    // One conversation, two messages and one meeting.
    EXPECT_EQ(*pushed, 4U);
    EXPECT_EQ(remote_text("SELECT string_agg(what, ',' ORDER BY n) FROM public.seen"),
              "conversations:c,messages:m2,messages:m1,meetings:mt");
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE synced_at IS NULL"), 0);
    // seq counts by (timestamp, id): m1 is first.
    EXPECT_EQ(remote_text("SELECT seq FROM tavro_desktop.messages WHERE id = 'm1'"), "1");
    // An empty outbox: nothing to do.
    EXPECT_EQ(*push(*made), 0U);
}

// Runs the steps of a push by hand, read, send and remove, so that a local edit can be placed
// exactly between sending and removing.
TEST_F(OutboxPush, ARowChangedDuringItsPushStaysQueued) {
    auto made = client();
    conversation("c", "first");
    auto const item = app->db([&](database::Db& db) { return read_outbox_batch(db, ana.id); });
    ASSERT_EQ(item.size(), 1U);
    // Pushed as read, then re-queued by a writer before the removal.
    auto const outcome = push_outbox_item(app->pool(), *made, item[0], {});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, PushOutcome::Upserted);
    app->db([&](database::Db& db) -> Result<void> {
        TRY(db.execute("UPDATE conversations SET title = 'second' WHERE id = 'c'"));
        // The fixed clock stamps the new entry 5 later than the one already read. With the real
        // clock both could fall on the same instant, and the two entries could not be told apart
        // by their time.
        return database::enqueue_sync_outbox(db, "conversations", "c", "upsert", ManualClock(item[0].enqueued_at + 5));
    });
    // Removal is given the entry as it was read. It succeeds even though it removes nothing here,
    // since the queue now holds the newer entry; dropping that one would leave the title "second"
    // unsent.
    ASSERT_TRUE(clear_outbox_item(app->pool(), item[0]));
    EXPECT_EQ(queued(), std::vector<std::string>{"conversations:c"});
    ASSERT_TRUE(push(*made));
    EXPECT_EQ(remote_text("SELECT title FROM tavro_desktop.conversations"), "second");
    EXPECT_TRUE(queued().empty());
}

// A rejection by the server is not an error of the push: each run still returns success, and the
// refusal is recorded on the entry in attempts, last_error and, once parked, conflict.
TEST_F(OutboxPush, TheFifthRejectionParksAndTheRestGoesOn) {
    auto made = client();
    meeting("mt");
    segment("s1", "mt", 1);
    ASSERT_TRUE(push(*made));
    // Another segment with the same (meeting, seq) remotely: refused with 23505 every time.
    app->db([&](database::Db& db) -> Result<void> {
        // Only the local row goes. The server keeps s1 with the pair (mt, 1), which s2 is about to
        // claim.
        TRY(db.execute("DELETE FROM transcript_segments WHERE id = 's1'"));
        return {};
    });
    segment("s2", "mt", 1);
    conversation("later");
    // The first run meets it twice (its batch emptied "later", so the head is read again), every
    // later run once; the fifth rejection parks it.
    for (int run = 1; run <= 4; ++run) {
        ASSERT_TRUE(push(*made)) << run;
        auto const [attempts, conflict] = app->db([](database::Db& db) {
            return db.query_one<std::tuple<std::int64_t, std::int64_t>>(
                "SELECT attempts, conflict FROM sync_outbox WHERE row_id = 's2'");
        });
        // Because the first run counts two rejections, attempts reads 2, 3, 4 and 5 after runs 1
        // to 4, and conflict turns to 1 only with the last of these.
        EXPECT_EQ(attempts, run + 1);
        EXPECT_EQ(conflict, run == 4 ? 1 : 0) << run;
        if (run == 1)
            EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations WHERE id = 'later'"), 1);
    }
    // Parked: never read again.
    ASSERT_TRUE(push(*made));
    // Attempts would read 6 had this run tried the entry again.
    EXPECT_EQ(app->count("SELECT attempts FROM sync_outbox WHERE row_id = 's2'"), 5);
    auto const error = app->db([](database::Db& db) {
        return db.query_one<std::string>("SELECT last_error FROM sync_outbox WHERE row_id = 's2'");
    });
    // The stored text starts with the severity and the SQLSTATE, followed by the server's message,
    // which here names the violated constraint.
    EXPECT_TRUE(error.starts_with("ERROR 23505: ")) << error;
    EXPECT_NE(error.find("transcript_segments_meeting_id_seq_key"), std::string::npos);
    // Edited again, the row is queued again and goes with the next push.
    app->db([&](database::Db& db) -> Result<void> {
        // Moving the segment to seq 2 removes the clash with s1. The plain UPDATE does not release
        // the parked entry; mark_sync_upsert does that.
        TRY(db.execute("UPDATE transcript_segments SET seq = 2 WHERE id = 's2'"));
        return database::mark_sync_upsert(db, "transcript_segments", "s2");
    });
    ASSERT_TRUE(push(*made));
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.transcript_segments WHERE id = 's2' AND seq = 2"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// The limit counts characters, not bytes, and it includes the "ERROR P0001: " prefix. A cut at 500
// bytes would leave 487 bytes for two-byte letters and so split the last one.
TEST_F(OutboxPush, ALongMultibyteRejectionIsKeptAsItsFirst500Characters) {
    auto made = client();
    conversation("c");
    // The server refuses the insert with a 600-character message of two-byte letters.
    remote->query(
        "CREATE FUNCTION public.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION '%', "
        "repeat('\xC3\xA9', 600); END $$; CREATE TRIGGER r BEFORE INSERT ON tavro_desktop.conversations FOR EACH ROW "
        "EXECUTE FUNCTION public.refuse();");
    ASSERT_TRUE(push(*made));
    auto const error = app->db([](database::Db& db) {
        return db.query_one<std::string>("SELECT last_error FROM sync_outbox WHERE row_id = 'c'");
    });
    std::string expected = "ERROR P0001: ";
    // The prefix is 13 characters long, so the loop adds 487 letters: 500 characters in 987 bytes.
    for (std::size_t i = expected.size(); i < 500; ++i)
        expected += "\xC3\xA9";
    EXPECT_EQ(error, expected);
}

// A lost connection differs from a rejection: the push stops at once with an error, entries
// already sent stay removed, and the one under way is not charged with an attempt.
TEST_F(OutboxPush, ALostConnectionOnTheThirdEntryEndsThePushAndKeepsTheRest) {
    auto made = client();
    conversation("c");
    message("m1", "c", 1);
    message("m2", "c", 2);
    message("m3", "c", 3);
    // The server ends this very connection when m2 arrives.
    remote->query(
        "CREATE FUNCTION public.cut() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id = 'm2' THEN PERFORM "
        "pg_terminate_backend(pg_backend_pid()); END IF; RETURN NEW; END $$; CREATE TRIGGER cut BEFORE INSERT ON "
        "tavro_desktop.messages FOR EACH ROW EXECUTE FUNCTION public.cut();");
    auto const pushed = push(*made);
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().message.starts_with("push aborted on transport failure: ")) << pushed.error().message;
    // c and m1 were accepted before the cut. The insert of m2 was undone with its session, and m3
    // was never tried.
    EXPECT_EQ(queued(), (std::vector<std::string>{"messages:m2", "messages:m3"}));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE attempts > 0"), 0);
    // The trigger has to go first, or m2 would end the next session as well. A new client is
    // needed because the server closed the old one's session.
    remote->query("DROP TRIGGER cut ON tavro_desktop.messages");
    auto again = client();
    ASSERT_TRUE(push(*again));
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 3);
}

// Here the link between client and server breaks while the server itself keeps running the
// statement, so the client learns of it only from its socket.
TEST_F(OutboxPush, ANetworkCutMidStatementAbortsThePushAndTheNextOneFinishes) {
    client();
    conversation("c");
    message("m1", "c", 1);
    remote->query(
        "CREATE FUNCTION public.stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; "
        "END $$; CREATE TRIGGER stall BEFORE INSERT ON tavro_desktop.messages FOR EACH ROW EXECUTE FUNCTION "
        "public.stall();");
    auto relay = support::TcpRelay::start(remote->port());
    // Full certificate checking still passes through the relay, since it compares the host name
    // and not the port.
    auto through_relay = must(connect_client(remote->url("verify-full", "localhost", relay->port())));
    // The push blocks inside the trigger, so it runs on its own thread while this one waits and
    // cuts. The lambda borrows through_relay, which therefore has to outlive the call to get()
    // below.
    auto pushing = std::async(std::launch::async, [&] { return push(*through_relay); });
    // The message's INSERT is on the server, waiting in the trigger.
    for (int i = 0; i < 500 && remote->count("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    relay->cut();
    auto const pushed = pushing.get();
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().message.starts_with("push aborted on transport failure: ")) << pushed.error().message;
    EXPECT_EQ(queued(), std::vector<std::string>{"messages:m1"});
    // The server's side of the cut session may still be asleep in the trigger, holding a lock on
    // the messages table. DROP TRIGGER needs that table exclusively and would wait for it, so the
    // session is ended first.
    remote->terminate_connections();
    remote->query("DROP TRIGGER stall ON tavro_desktop.messages");
    auto again = client();
    ASSERT_TRUE(push(*again));
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 1);
    EXPECT_TRUE(queued().empty());
}

// The server ends the session from another connection while a statement of the push is running.
TEST_F(OutboxPush, ASessionTerminatedMidStatementAbortsThePushAndTheNextOneFinishes) {
    // Unlike the relay test, the client is connected directly and the server ends the session, so
    // the stalled statement is gone by the time the trigger is dropped.
    auto made = client();
    conversation("c");
    message("m1", "c", 1);
    message("m2", "c", 2);
    // Only m1 stalls, which leaves m2 as an entry that the aborted push must not go on to.
    remote->query(
        "CREATE FUNCTION public.stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id = 'm1' THEN PERFORM "
        "pg_sleep(60); END IF; RETURN NEW; END $$; CREATE TRIGGER stall BEFORE INSERT ON tavro_desktop.messages FOR "
        "EACH ROW EXECUTE FUNCTION public.stall();");
    auto pushing = std::async(std::launch::async, [&] { return push(*made); });
    for (int i = 0; i < 500 && remote->count("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // At least one session must have been ended, otherwise the failure checked below would not
    // come from this call.
    EXPECT_GE(remote->terminate_connections(), 1);
    auto const pushed = pushing.get();
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().message.starts_with("push aborted on transport failure: ")) << pushed.error().message;
    // The conversation went before the cut; both messages wait, none counted as an attempt.
    EXPECT_EQ(queued(), (std::vector<std::string>{"messages:m1", "messages:m2"}));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE attempts > 0"), 0);
    remote->query("DROP TRIGGER stall ON tavro_desktop.messages");
    auto again = client();
    ASSERT_TRUE(push(*again));
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 2);
    EXPECT_TRUE(queued().empty());
}

// Covers two ways of being held back, by the caller's list ("hidden") and by the conversation's
// own privileged flag ("secret"). In both cases the messages wait along with their conversation.
TEST_F(OutboxPush, HeldBackConversationsStayQueuedWithoutHoldingBackTheRest) {
    auto made = client();
    conversation("hidden");
    // These 520 entries are queued ahead of o1, so the push has to look past all of them to reach
    // it. Held-back entries stay in the queue, and a push that only reread its head would keep
    // meeting them.
    for (int i = 0; i < 520; ++i)
        message(fmt::format("h{:03}", i), "hidden", i);
    conversation("secret");
    app->sql("UPDATE conversations SET privileged = 1 WHERE id = 'secret'");
    message("s1", "secret", 1);
    conversation("open");
    message("o1", "open", 1);
    meeting("mt");
    auto const pushed = push(*made, {"hidden"});
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(*pushed, 3U);  // open, o1, mt
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 1);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE id = 'o1'"), 1);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.meetings"), 1);
    // Being held back is not a rejection. If it counted as an attempt, a conversation hidden for
    // long enough would end up parked.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE attempts > 0"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 523);  // hidden + 520 + secret + s1
    // A tombstone of a held-back conversation still goes.
    app->db(
        [&](database::Db& db) { return database::enqueue_sync_outbox(db, "conversations", "hidden", "tombstone"); });
    ASSERT_TRUE(push(*made, {"hidden"}));
    // The count goes by row_id alone, so it also shows that no upsert for the conversation is left
    // beside the tombstone. The messages of "hidden" are not part of this check.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE row_id = 'hidden'"), 0);
}

// Checks the loaders on their own, without a push: the fallbacks for NULL columns, the payload's
// JSON and the numbering of messages.
TEST_F(OutboxPush, RowRecordsCarryTheirColumnsAsTheRemoteCopyExpects) {
    app->db([&](database::Db& db) -> Result<void> {
        // Each row carries one oddity: a1 has no updated_at and an empty draft, a0 has metadata
        // that is not JSON and a NULL draft, and a2 has an is_archived value other than 0 or 1.
        TRY(
            db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at, is_archived, "
                       "agent_metadata, draft) VALUES ('a1', ?1, 't', 5, NULL, 1, '{\"z\":1,\"a\":2}', ''), "
                       "('a0', ?1, 't', 5, 9, 0, 'not json', NULL), ('a2', ?1, 't', 5, 9, 2, NULL, 'typed')",
                       ana.id));
        TRY(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
                       "('b', 'a1', 'user', 'x', 5), ('a', 'a1', 'user', 'x', 5), ('c', 'a1', 'user', 'x', 3)"));
        return {};
    });
    app->db([&](database::Db& db) -> Result<void> {
        auto const archived = TRY(load_conversation(db, "a1"));
        // With updated_at NULL both times fall back to created_at, which is 5.
        EXPECT_EQ(archived->archived_at, 5);
        EXPECT_EQ(archived->updated_at, 5);
        // The first 30 characters show two rules at once: names come in sorted order, and a column
        // that is NULL is sent as null rather than left out.
        EXPECT_EQ(archived->payload.substr(0, 30), R"({"agent_cwd":null,"agent_metad)");
        // Metadata that parses is embedded as JSON, with z and a now sorted. Text that does not
        // parse, as in a0, is carried as a plain string instead of failing the row.
        EXPECT_NE(archived->payload.find(R"("agent_metadata":{"a":2,"z":1})"), std::string::npos) << archived->payload;
        EXPECT_NE(archived->payload.find(R"("draft":"")"), std::string::npos);
        EXPECT_NE(archived->payload.find(R"("is_archived":true)"), std::string::npos);
        // An empty draft yields no draft record, even though the conversation's payload still
        // shows it as "".
        EXPECT_FALSE(TRY(load_thread_draft(db, "a1")));
        auto const plain = TRY(load_conversation(db, "a0"));
        EXPECT_EQ(plain->archived_at, std::nullopt);
        EXPECT_NE(plain->payload.find(R"("agent_metadata":"not json")"), std::string::npos);
        auto const two = TRY(load_conversation(db, "a2"));
        // The value 2 is where the two archive fields part: the payload treats any nonzero value
        // as true, while archived_at is not set for it.
        EXPECT_EQ(two->archived_at, std::nullopt);
        EXPECT_NE(two->payload.find(R"("is_archived":true)"), std::string::npos);
        EXPECT_EQ(TRY(load_thread_draft(db, "a2"))->text, "typed");
        // c comes first by timestamp 3. a and b share timestamp 5, so their ids decide, although b
        // was inserted before a.
        EXPECT_EQ(TRY(load_message(db, "c"))->seq, 1);
        EXPECT_EQ(TRY(load_message(db, "a"))->seq, 2);
        EXPECT_EQ(TRY(load_message(db, "b"))->seq, 3);
        // A missing row is a successful result holding nothing: TRY unwraps the result, and the
        // check is on the empty optional inside.
        EXPECT_FALSE(TRY(load_message(db, "none")));
        // A payload over the cap is a database error of its own words.
        TRY(db.execute("UPDATE conversations SET agent_metadata = ?1 WHERE id = 'a0'", std::string(2'100'000, 'x')));
        // Kept without TRY, which would return the expected error from the lambda before it could
        // be checked.
        auto const big = load_conversation(db, "a0");
        EXPECT_FALSE(big);
        if (!big) EXPECT_TRUE(big.error().message.starts_with("history sync payload is too large: "));
        return {};
    });
}

// Writes rows straight to the server, without the outbox, to show that its rules hold whatever
// order writes arrive in. A write that loses to a newer row still returns success, so each step
// has to read the row back.
TEST_F(OutboxPush, TheServerGuardsVersionsDraftsAndTombstones) {
    auto made = client();
    auto conversation_row = [](std::int64_t version, std::string title) {
        return ConversationRow{.id = "c",
                               .title = std::move(title),
                               .created_at = 1,
                               .updated_at = 2,
                               .archived_at = {},
                               .deleted_at = {},
                               .payload = "{}",
                               .row_version = version};
    };
    ASSERT_TRUE(push_conversation(*made, conversation_row(3, "three")));
    // Version 2 against a stored 3 changes nothing, while an equal version is applied. This lets a
    // push be repeated after its answer was lost.
    ASSERT_TRUE(push_conversation(*made, conversation_row(2, "older")));
    EXPECT_EQ(remote_text("SELECT title FROM tavro_desktop.conversations"), "three");
    ASSERT_TRUE(push_conversation(*made, conversation_row(3, "same version")));
    EXPECT_EQ(remote_text("SELECT title FROM tavro_desktop.conversations"), "same version");
    auto created = conversation_row(4, "four");
    // An update never moves created_at: version 4 is accepted, yet the 1 from the first insert
    // stays.
    created.created_at = 999;
    ASSERT_TRUE(push_conversation(*made, std::move(created)));
    EXPECT_EQ(remote_text("SELECT created_at FROM tavro_desktop.conversations"), "1");

    // Drafts compare updated_at only.
    ASSERT_TRUE(push_thread_draft(*made, {.conversation_id = "c", .text = "new", .updated_at = 10, .row_version = 1}));
    // The higher row_version of 99 does not help, because updated_at 9 is older than the stored
    // 10.
    ASSERT_TRUE(push_thread_draft(*made, {.conversation_id = "c", .text = "old", .updated_at = 9, .row_version = 99}));
    EXPECT_EQ(remote_text("SELECT text FROM tavro_desktop.thread_drafts"), "new");

    MessageRow message{.id = "m",
                       .conversation_id = "c",
                       .seq = 1,
                       .role = "user",
                       .content = "hi",
                       .created_at = 1,
                       .updated_at = 1,
                       .deleted_at = {},
                       .payload = "{}",
                       .row_version = 1};
    ASSERT_TRUE(push_message(*made, message));
    ASSERT_TRUE(push_message_event(*made, {.id = "e",
                                           .conversation_id = "c",
                                           .message_id = "m",
                                           .event_type = "x",
                                           .status = "done",
                                           .payload = "{}",
                                           .created_at = 1,
                                           .updated_at = 1,
                                           .deleted_at = {},
                                           .row_version = 1}));
    // The conversation's tombstone blanks its dependants, +1 per run, and deletes the draft.
    ASSERT_TRUE(push_tombstone(*made, "conversations", "c", 777));
    // Running the tombstone twice shows that it is not skipped on a deleted row: the conversation
    // goes from version 4 to 5 to 6 and takes the later time 778, while its message and event go
    // from 1 to 3.
    ASSERT_TRUE(push_tombstone(*made, "conversations", "c", 778));
    EXPECT_EQ(remote_text("SELECT title || '|' || deleted_at || '|' || row_version FROM tavro_desktop.conversations"),
              "|778|6");
    EXPECT_EQ(remote_text("SELECT coalesce(content, 'NULL') || '|' || row_version FROM tavro_desktop.messages"),
              "NULL|3");
    EXPECT_EQ(remote_text("SELECT row_version FROM tavro_desktop.message_events"), "3");
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.thread_drafts"), 0);
    // Deleted stays deleted for messages and conversations.
    message.row_version = 50;
    message.content = "back";
    // Version 50 is far above the stored 3, so only the deletion itself can be what stops this
    // write. The conversation below is tested in the same way.
    ASSERT_TRUE(push_message(*made, message));
    EXPECT_EQ(remote_text("SELECT coalesce(content, 'NULL') FROM tavro_desktop.messages"), "NULL");
    ASSERT_TRUE(push_conversation(*made, conversation_row(50, "back")));
    EXPECT_EQ(remote_text("SELECT title FROM tavro_desktop.conversations"), "");

    // A segment is revived by an upsert at least as new as its tombstone.
    MeetingRow meeting_row;
    meeting_row.id = "mt";
    meeting_row.title = "m";
    meeting_row.started_at = 1;
    meeting_row.status = "s";
    meeting_row.created_at = 1;
    meeting_row.updated_at = 1;
    meeting_row.payload = "{}";
    meeting_row.row_version = 1;
    ASSERT_TRUE(push_meeting(*made, std::move(meeting_row)));
    TranscriptSegmentRow segment{.id = "s",
                                 .meeting_id = "mt",
                                 .seq = 1,
                                 .speaker = "a",
                                 .text = "words",
                                 .start_ms = 0,
                                 .end_ms = 1,
                                 .status = "f",
                                 .created_at = 1,
                                 .updated_at = 1,
                                 .deleted_at = {},
                                 .payload = "{}",
                                 .row_version = 1};
    ASSERT_TRUE(push_transcript_segment(*made, segment));
    // Deleting the meeting blanks its segment and raises it from version 1 to 2. The upsert that
    // follows carries exactly 2, the lowest version that can bring the segment back.
    ASSERT_TRUE(push_tombstone(*made, "meetings", "mt", 5));
    EXPECT_EQ(remote_text("SELECT text || '|' || row_version FROM tavro_desktop.transcript_segments"), "|2");
    segment.row_version = 2;
    segment.text = "revived";
    ASSERT_TRUE(push_transcript_segment(*made, segment));
    // An applied upsert also clears deleted_at, which is why the second part reads "live".
    EXPECT_EQ(remote_text("SELECT text || '|' || coalesce(deleted_at::text, 'live') FROM "
                          "tavro_desktop.transcript_segments"),
              "revived|live");
    // Tombstones of rows never pushed change nothing; an unknown table is refused.
    ASSERT_TRUE(push_tombstone(*made, "messages", "never", 1));
    // Called one level below push_tombstone, so that the error's own text can be compared. Drafts
    // have no tombstone of their own: they are deleted along with their conversation's.
    auto const unknown = update_tombstone_row(*made, "thread_drafts", "c", 1);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "unsupported history-sync tombstone table: thread_drafts");
}

// The first backfill runs once for each sync scope and profile. It queues existing rows and
// records completion, and that record makes a second call do nothing.
TEST_F(OutboxPush, BackfillQueuesEachScopeOnceAndOnlyConversationsAndDraftsAreExcluded) {
    app->db([&](database::Db& db) -> Result<void> {
        // Each row tests a different reason for being left out: x is excluded by the caller, y has
        // only an empty draft, and "other" belongs to another profile.
        TRY(
            db.execute("INSERT INTO conversations (id, profile_id, title, created_at, draft) VALUES "
                       "('x', ?1, 't', 1, 'draft'), ('y', ?1, 't', 1, ''), ('other', 'someone-else', 't', 1, 'd')",
                       ana.id));
        TRY(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES "
                       "('xm', 'x', 'user', 'c', 1), ('om', 'other', 'user', 'c', 1)"));
        TRY(db.execute("DELETE FROM sync_outbox"));
        return {};
    });
    auto const scope = history_sync_scope(config());
    auto const first =
        app->db([&](database::Db& db) { return enqueue_initial_backfill_for_profile(db, ana.id, scope, {"x"}); });
    // Excluding x leaves out its conversation and its draft but not its message xm, which a push
    // can still hold back later.
    EXPECT_EQ(first, 2);  // y and xm
    EXPECT_EQ(queued(), (std::vector<std::string>{"conversations:y", "messages:xm"}));
    // Seven completion flags are set although only two tables had rows to queue, so an empty table
    // counts as done too.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM history_sync_state WHERE first_backfill_completed = 1"), 7);
    // The exclusion is lifted here, yet x is still not queued: the scope is already complete, and
    // the backfill does not return for rows it left out.
    EXPECT_EQ(app->db([&](database::Db& db) { return enqueue_initial_backfill_for_profile(db, ana.id, scope, {}); }),
              0);

    // A failure in the third table leaves the first two queued and no flag set.
    auto other = config();
    // Another database name gives another scope, so the flags set above do not apply and the
    // backfill starts afresh.
    other.database_name = "other";
    auto const other_scope = history_sync_scope(other);
    app->sql("DELETE FROM sync_outbox");
    tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "sync.backfill.message_events=fail");
    // Uses the pool directly because the call is expected to fail and its result has to be
    // inspected.
    auto const failed = app->pool().with_connection(
        [&](database::Db& db) { return enqueue_initial_backfill_for_profile(db, ana.id, other_scope, {}); });
    EXPECT_FALSE(failed);
    // x appears this time because nothing is excluded. Its draft does not, as the run stopped
    // before queueing it.
    EXPECT_EQ(queued(), (std::vector<std::string>{"conversations:x", "conversations:y", "messages:xm"}));
    // A flag left by the failed run would make the next one skip a table whose rows may not all be
    // queued.
    EXPECT_EQ(app->db([&](database::Db& db) {
        return db.query_one<std::int64_t>("SELECT COUNT(*) FROM history_sync_state WHERE sync_scope = ?1", other_scope);
    }),
              0);
}

}  // namespace
}  // namespace tavro::sync::test
