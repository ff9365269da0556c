// The pull and the local apply of pulled rows, against a real remote database and a real "chat.db".
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "support/log_capture.hpp"
#include "support/tcp_relay.hpp"

#include "sync/apply_remote_row.hpp"
#include "sync/pull_remote.hpp"
#include "sync/sync_scope.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

class Pull : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        if (HasFatalFailure()) return;
        pg = client();
    }
    void TearDown() override {
        pg.reset();
        SyncTest::TearDown();
    }

    std::string scope() const { return history_sync_scope(config()); }
    Result<std::uint64_t> pull() { return pull_remote(app->pool(), ana.id, *pg, scope()); }
    std::optional<std::int64_t> cursor(std::string const& table) {
        return app->db([&](database::Db& db) {
            return db.query_optional<std::int64_t>(
                "SELECT last_pulled_version FROM history_sync_state WHERE table_name = ?1 AND sync_scope = ?2", table,
                scope());
        });
    }
    void set_cursor(std::string const& table, std::int64_t version) {
        app->db([&](database::Db& db) -> Result<void> {
            TRY(
                db.execute("INSERT OR REPLACE INTO history_sync_state (table_name, sync_scope, last_pulled_version, "
                           "first_backfill_completed, updated_at) VALUES (?1, ?2, ?3, 1, 0)",
                           table, scope(), version));
            return {};
        });
    }
    std::optional<std::string> local(std::string const& sql) {
        return app->db([&](database::Db& db) { return db.query_optional<std::optional<std::string>>(sql); })
            .value_or(std::nullopt);
    }

    // ---- remote rows, written as another device's push leaves them ----
    void remote_conversation(std::string const& id, std::int64_t version, std::string const& payload = "{}",
                             std::string const& title = "remote", std::string const& deleted_at = "NULL",
                             std::int64_t updated_at = 2'000) {
        remote->query(
            fmt::format("INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, "
                        "deleted_at, payload, row_version) VALUES ('{}', '{}', 1000, {}, {}, '{}', {})",
                        id, title, updated_at, deleted_at, payload, version));
    }
    void remote_message(std::string const& id, std::string const& conversation_id, std::int64_t version,
                        std::string const& content = "'hi'", std::string const& deleted_at = "NULL") {
        remote->query(
            fmt::format("INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, "
                        "created_at, updated_at, deleted_at, payload, row_version) VALUES ('{}', '{}', 0, "
                        "'user', {}, 5, 5, {}, '{{}}', {})",
                        id, conversation_id, content, deleted_at, version));
    }
    void remote_meeting(std::string const& id, std::int64_t version, std::string const& title = "remote meeting") {
        remote->query(
            fmt::format("INSERT INTO tavro_desktop.meetings (id, title, started_at, status, created_at, "
                        "updated_at, payload, row_version) VALUES ('{}', '{}', 10, 'done', 10, 10, '{{}}', {})",
                        id, title, version));
    }
    void remote_segment(std::string const& id, std::string const& meeting_id, std::int64_t version) {
        remote->query(
            fmt::format("INSERT INTO tavro_desktop.transcript_segments (id, meeting_id, seq, speaker, text, "
                        "start_ms, end_ms, status, created_at, updated_at, payload, row_version) VALUES "
                        "('{}', '{}', 1, 'A', 'words', 0, 5, 'final', 10, 10, '{{}}', {})",
                        id, meeting_id, version));
    }
    void remote_assignment(std::string const& id, std::string const& meeting_id, std::string const& segment_id,
                           std::int64_t version) {
        remote->query(
            fmt::format("INSERT INTO tavro_desktop.meeting_speaker_assignments (id, meeting_id, source, "
                        "source_key, display_name, scope, segment_id, created_at, updated_at, row_version) "
                        "VALUES ('{}', '{}', 'manual', 'A', 'Ana', 'segment', '{}', 10, 10, {})",
                        id, meeting_id, segment_id, version));
    }
    PgRows select(std::string const& sql, std::vector<PgParam> const& params = {}) {
        auto rows = pg->execute(sql, params);
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().text);
        return rows ? std::move(*rows) : PgRows{};
    }
    // One remote row, applied as the pull applies it.
    Result<void> apply(std::string const& table, std::string const& id, int depth = -1) {
        auto const key = table == "thread_drafts" ? "conversation_id" : "id";
        auto rows =
            select(fmt::format("SELECT * FROM tavro_desktop.{} WHERE {} = $1", table, key), {PgParam::text(id)});
        EXPECT_EQ(rows.size(), 1U) << table << " " << id;
        if (depth >= 0) return apply_remote_row_resolving_parents(app->pool(), ana.id, *pg, table, rows, 0, depth);
        return apply_remote_row(app->pool(), ana.id, table, rows, 0);
    }

    std::unique_ptr<RemoteClient> pg;
};

TEST_F(Pull, RowsAboveTheCursorAreAppliedInOrderAndTheCursorMovesToTheLargest) {
    remote_conversation("c9", 9);
    remote_conversation("c3", 3);
    remote_conversation("c5", 5);
    EXPECT_EQ(must(pull()), 3U);
    EXPECT_EQ(cursor("conversations"), 9);
    EXPECT_EQ(app->count(fmt::format("SELECT count(*) FROM conversations WHERE profile_id = '{}'", ana.id)), 3);
    EXPECT_EQ(app->count("SELECT count(*) FROM history_sync_state"), 1);  // tables without rows are not written
    EXPECT_EQ(app->count("SELECT count(*) FROM sync_outbox"), 0);         // applying queues nothing

    auto const written = local("SELECT CAST(updated_at AS TEXT) FROM history_sync_state");
    EXPECT_EQ(must(pull()), 0U);
    EXPECT_EQ(local("SELECT CAST(updated_at AS TEXT) FROM history_sync_state"), written);
    // Another device's row below the cursor is not fetched until its version passes the cursor.
    remote_conversation("c4", 4);
    EXPECT_EQ(must(pull()), 0U);
    remote->query("UPDATE tavro_desktop.conversations SET row_version = 10 WHERE id = 'c4'");
    EXPECT_EQ(must(pull()), 1U);
    EXPECT_EQ(cursor("conversations"), 10);
}

TEST_F(Pull, ARowThatFailsKeepsTheCursorAndTheNextPullFetchesAllAgain) {
    remote_conversation("c3", 3);
    remote_conversation("c5", 5);
    remote_conversation("c9", 9);
    app->sql(
        "CREATE TRIGGER refuse BEFORE INSERT ON conversations WHEN NEW.id = 'c5' "
        "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
    auto const failed = pull();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "history sync pull failed applying conversations row c5 (row_version 5): "
              "refused here");
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c3'"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c9'"), 0);
    EXPECT_EQ(cursor("conversations"), std::nullopt);
    app->sql("DROP TRIGGER refuse");
    EXPECT_EQ(must(pull()), 3U);
    EXPECT_EQ(cursor("conversations"), 9);
}

TEST_F(Pull, AMissingParentIsFetchedFirstAndNotCounted) {
    remote_conversation("c", 1);
    remote_message("m", "c", 2);
    set_cursor("conversations", 100);
    EXPECT_EQ(must(pull()), 1U);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'm' AND conversation_id = 'c'"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c'"), 1);
    EXPECT_EQ(cursor("conversations"), 100);  // a parent fetched for another table moves no cursor
    EXPECT_EQ(cursor("messages"), 2);
}

TEST_F(Pull, AnOrphanIsSkippedCountedAndPassed) {
    remote_conversation("gone", 1, "{}", "remote", "7");
    remote_message("m", "gone", 4);
    set_cursor("conversations", 100);
    EXPECT_EQ(must(pull()), 1U);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(cursor("messages"), 4);
}

TEST_F(Pull, ASpeakerAssignmentFetchesOnlyTheParentThatIsMissing) {
    meeting("mt");  // local title "standup"
    remote_meeting("mt", 50);
    remote_segment("s", "mt", 51);
    remote_assignment("a", "mt", "s", 52);
    set_cursor("meetings", 100);
    set_cursor("transcript_segments", 100);
    EXPECT_EQ(must(pull()), 1U);
    EXPECT_EQ(app->count("SELECT count(*) FROM meeting_speaker_assignments WHERE segment_id = 's'"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM transcript_segments WHERE id = 's'"), 1);
    EXPECT_EQ(local("SELECT title FROM meetings WHERE id = 'mt'"), "standup");
}

TEST_F(Pull, AChainOfThreeParentsResolvesAndDepthThreeFailsWithoutAFetch) {
    remote_conversation("c", 1);
    remote_message("m", "c", 2);
    auto const at_limit = apply("messages", "m", 3);
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().message,
              "history sync pull failed applying messages row m (row_version 2): FOREIGN KEY constraint failed");
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations"), 0);

    remote_meeting("mt", 3);
    remote->query("UPDATE tavro_desktop.meetings SET agent_conversation_id = 'c' WHERE id = 'mt'");
    remote_segment("s", "mt", 4);
    remote_assignment("a", "mt", "s", 5);
    must(apply("meeting_speaker_assignments", "a", 0));
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c'"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM meetings WHERE id = 'mt'"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM meeting_speaker_assignments WHERE id = 'a'"), 1);
}

TEST_F(Pull, AForeignKeyFailureTheReferencesDoNotExplainGivesBothErrors) {
    conversation("c");
    message("m", "c", 1);
    remote_conversation("c", 1);
    remote_conversation("elsewhere", 1);
    remote_message("m", "c", 2);
    remote->query(
        "INSERT INTO tavro_desktop.message_events (id, conversation_id, message_id, event_type, status, "
        "payload, created_at, updated_at, row_version) VALUES ('e', 'elsewhere', 'm', 'tool', 'done', "
        "'{}', 5, 5, 3)");
    auto const failed = apply("message_events", "e", 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "history sync pull failed applying message_events row e (row_version 3): FOREIGN KEY constraint failed "
              "(after resolving parents); original error: FOREIGN KEY constraint failed");
}

// ---- the apply of single rows ----

TEST_F(Pull, AnEqualVersionIsWrittenAgainAndANewerLocalOneIsKept) {
    conversation("c", "local");
    auto const version = app->count("SELECT row_version FROM conversations WHERE id = 'c'");
    remote_conversation("c", version, "{}", "remote");
    must(apply("conversations", "c"));
    EXPECT_EQ(local("SELECT title FROM conversations WHERE id = 'c'"), "remote");
    EXPECT_EQ(app->count("SELECT synced_at IS NOT NULL FROM conversations WHERE id = 'c'"), 1);
    app->sql("UPDATE conversations SET title = 'newer', row_version = row_version + 1 WHERE id = 'c'");
    must(apply("conversations", "c"));
    EXPECT_EQ(local("SELECT title FROM conversations WHERE id = 'c'"), "newer");
}

TEST_F(Pull, ANewerRowUpdatesEveryColumnButTheInsertOnlyOnes) {
    remote_conversation("c", 1);
    remote_meeting("m", 1);
    must(apply("conversations", "c"));
    must(apply("meetings", "m"));
    remote_message("msg", "c", 1);
    remote_segment("s", "m", 1);
    must(apply("messages", "msg"));
    must(apply("transcript_segments", "s"));

    struct Case {
        std::string table, id, changed, kept;
    };
    std::vector<Case> const cases = {
        {"conversations", "c", "title = 'moved'", "created_at"},
        {"meetings", "m", "title = 'moved'", "started_at"},
        {"meetings", "m", "title = 'moved'", "created_at"},
        {"transcript_segments", "s", "text = 'moved'", "created_at"},
    };
    std::int64_t version = 1;
    for (auto const& c : cases) {
        auto const before =
            local(fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE id = '{}'", c.kept, c.table, c.id));
        remote->query(fmt::format("UPDATE tavro_desktop.{} SET {}, {} = {} + 500, row_version = {} WHERE id = '{}'",
                                  c.table, c.changed, c.kept, c.kept, ++version, c.id));
        must(apply(c.table, c.id));
        EXPECT_EQ(local(fmt::format("SELECT CAST({} AS TEXT) FROM {} WHERE id = '{}'", c.kept, c.table, c.id)), before)
            << c.table << "." << c.kept;
        EXPECT_EQ(local(fmt::format("SELECT CAST(row_version AS TEXT) FROM {} WHERE id = '{}'", c.table, c.id)),
                  std::to_string(version))
            << c.table;
    }
    EXPECT_EQ(local("SELECT title FROM conversations WHERE id = 'c'"), "moved");
    EXPECT_EQ(local("SELECT text FROM transcript_segments WHERE id = 's'"), "moved");
    // A message has no insert-only column: its time follows the pulled creation time.
    remote->query("UPDATE tavro_desktop.messages SET created_at = 77, row_version = 2 WHERE id = 'msg'");
    must(apply("messages", "msg"));
    EXPECT_EQ(local("SELECT CAST(timestamp AS TEXT) FROM messages WHERE id = 'msg'"), "77");
}

TEST_F(Pull, AConversationRowsPayloadBecomesItsColumns) {
    struct Case {
        std::string payload, column, expected;
    };
    std::vector<Case> const cases = {
        {R"({"is_archived": 1})", "CAST(is_archived AS TEXT)", "0"},
        {R"({"is_archived": true})", "CAST(is_archived AS TEXT)", "1"},
        {R"({})", "kind", "chat"},
        {R"({"kind": 3})", "kind", "chat"},
        {R"({"kind": "agent"})", "kind", "agent"},
        {R"({"agent_metadata": {"c": 1, "bb": {"z": 2, "y": 3}, "a": null}})", "agent_metadata",
         R"({"a":null,"bb":{"y":3,"z":2},"c":1})"},
        {R"({"agent_metadata": "raw text"})", "agent_metadata", "raw text"},
        {R"({"project_id": 5, "employee_id": "e1"})", "COALESCE(project_id, '-') || employee_id", "-e1"},
        {R"({"draft": "pulled"})", "draft", "pulled"},
    };
    int n = 0;
    for (auto const& c : cases) {
        auto const id = fmt::format("c{}", n++);
        remote_conversation(id, 1, c.payload);
        must(apply("conversations", id));
        EXPECT_EQ(local(fmt::format("SELECT {} FROM conversations WHERE id = '{}'", c.column, id)), c.expected)
            << c.payload;
    }
}

TEST_F(Pull, ALocalDraftStaysEvenEmptyAndOnlyANullOneTakesThePulledValue) {
    for (auto const* draft : {"", "mine"}) {
        std::string const id = fmt::format("d{}", std::string(draft).size());
        conversation(id);
        app->db([&](database::Db& db) -> Result<void> {
            TRY(db.execute("UPDATE conversations SET draft = ?1 WHERE id = ?2", std::string(draft), id));
            return {};
        });
        remote_conversation(id, 50, R"({"draft": "theirs"})");
        must(apply("conversations", id));
        EXPECT_EQ(local(fmt::format("SELECT draft FROM conversations WHERE id = '{}'", id)), draft);
        EXPECT_EQ(local(fmt::format("SELECT title FROM conversations WHERE id = '{}'", id)), "remote");
    }
}

TEST_F(Pull, AnotherProfilesConversationKeepsItsOwner) {
    conversation("theirs");
    app->sql("UPDATE conversations SET profile_id = 'bob' WHERE id = 'theirs'");
    conversation("unowned");
    app->sql("UPDATE conversations SET profile_id = NULL WHERE id = 'unowned'");
    remote_conversation("theirs", 50);
    remote_conversation("unowned", 50);
    meeting("mt");
    app->sql("UPDATE meetings SET profile_id = NULL");
    remote_meeting("mt", 50);
    must(apply("conversations", "theirs"));
    must(apply("conversations", "unowned"));
    must(apply("meetings", "mt"));
    EXPECT_EQ(local("SELECT profile_id FROM conversations WHERE id = 'theirs'"), "bob");
    EXPECT_EQ(local("SELECT profile_id FROM conversations WHERE id = 'unowned'"), ana.id);
    EXPECT_EQ(local("SELECT profile_id FROM meetings WHERE id = 'mt'"), ana.id);
}

TEST_F(Pull, AMessageWithoutContentIsStoredEmpty) {
    remote_conversation("c", 1);
    remote_message("m", "c", 2, "NULL");
    must(apply("conversations", "c"));
    must(apply("messages", "m"));
    EXPECT_EQ(local("SELECT content FROM messages WHERE id = 'm'"), "");
}

TEST_F(Pull, APulledDeleteCascadesToSignalsPlansAndLinkedMeetings) {
    // A tombstone for a conversation that is not here changes nothing.
    remote_conversation("never", 3, "{}", "remote", "9");
    must(apply("conversations", "never"));

    conversation("c");
    message("m", "c", 1);
    meeting("mt");
    segment("s", "mt", 1);
    app->sql(
        "UPDATE meetings SET agent_conversation_id = 'c';"
        "INSERT INTO eval_signals (message_id, task_type, satisfaction, created_at) VALUES ('m', 'chat', 1, 1);"
        "INSERT INTO orchestration_plans (id, conversation_id, original_prompt, created_at) VALUES "
        "('p', 'c', 'do', 1);"
        "INSERT INTO plan_subtasks (id, plan_id, prompt, task_type, worker_type, model_id, created_at) VALUES "
        "('st', 'p', 'x', 'chat', 'w', 'm1', 1);");
    conversation("other");
    message("m2", "other", 1);
    app->sql("PRAGMA foreign_keys = OFF");  // the cascade is the apply's own, not SQLite's
    remote_conversation("c", 1, "{}", "remote", "9");
    must(apply("conversations", "c"));
    app->sql("PRAGMA foreign_keys = ON");
    for (auto const* table : {"conversations WHERE id = 'c'", "messages WHERE conversation_id = 'c'", "eval_signals",
                              "orchestration_plans", "plan_subtasks", "meetings", "transcript_segments"})
        EXPECT_EQ(app->count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'm2'"), 1);
}

TEST_F(Pull, APulledDraftAppliesOnlyToAStrictlyOlderConversationWithoutAPendingDraft) {
    remote_conversation("c", 1, "{}", "remote", "NULL", 2'000);
    must(apply("conversations", "c"));
    remote->query(
        "INSERT INTO tavro_desktop.thread_drafts (conversation_id, text, updated_at, row_version) VALUES "
        "('c', 'same time', 2000, 7)");
    must(apply("thread_drafts", "c"));
    EXPECT_EQ(local("SELECT draft FROM conversations WHERE id = 'c'"), std::nullopt);
    remote->query("UPDATE tavro_desktop.thread_drafts SET text = 'later', updated_at = 2001");
    app->sql(
        "INSERT INTO sync_outbox (profile_id, table_name, row_id, op, enqueued_at) "
        "VALUES ('x', 'thread_drafts', 'c', 'upsert', 1)");
    must(apply("thread_drafts", "c"));
    EXPECT_EQ(local("SELECT draft FROM conversations WHERE id = 'c'"), std::nullopt);
    app->sql("DELETE FROM sync_outbox");
    must(apply("thread_drafts", "c"));
    EXPECT_EQ(local("SELECT draft || ' ' || updated_at || ' ' || row_version FROM conversations WHERE id = 'c'"),
              "later 2001 7");
}

TEST_F(Pull, AnUnreadableColumnIsAConversionErrorAndChangesNothing) {
    auto rows = select("SELECT 'c' AS id, NULL::bigint AS deleted_at, 5 AS title");
    auto const failed = apply_remote_row(app->pool(), ana.id, "conversations", rows, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations"), 0);
    // A table outside the synced ones is accepted and changes nothing.
    must(apply_remote_row(app->pool(), ana.id, "input_history", rows, 0));
}

TEST_F(Pull, PulledDeletionsOfConversationsAndMeetingsAreReportedForTheIndexCleanUp) {
    conversation("c");
    conversation("alive");
    meeting("mt");
    remote_conversation("c", 40, "{}", "remote", "9");
    remote_conversation("alive", 41);
    remote->query(
        "INSERT INTO tavro_desktop.meetings (id, title, started_at, status, created_at, updated_at, "
        "deleted_at, payload, row_version) VALUES ('mt', 't', 1, 'done', 1, 1, 9, '{}', 40)");
    PulledDeletions deletions;
    EXPECT_EQ(must(pull_remote(app->pool(), ana.id, *pg, scope(), PullFrom::Cursors, &deletions)), 3U);
    EXPECT_EQ(deletions.conversation_ids, std::vector<std::string>{"c"});
    EXPECT_EQ(deletions.meeting_ids, std::vector<std::string>{"mt"});
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM meetings"), 0);
}

// A row another device writes below this device's cursor arrives at the next launch's first run.
TEST_F(Pull, EachLaunchsFirstRunPullsEverythingOnce) {
    remote_conversation("c9", 9);
    ASSERT_TRUE(run_now());
    remote_conversation("c4", 4);
    auto const second = must(run_now());
    EXPECT_EQ(second.pulled, 0U);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c4'"), 0);
    app->restart();
    auto const relaunched = must(run_now());
    EXPECT_EQ(relaunched.pulled, 2U);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c4'"), 1);
    EXPECT_EQ(cursor("conversations"), 9);  // never moved back
}

// The connection is cut while the server is still sending the messages table's rows: the pull ends
// with the messages cursor where it was, and the next pull brings every row once.
TEST_F(Pull, ACutInTheMiddleOfATablesResultKeepsItsCursorAndTheNextPullBringsEveryRow) {
    remote_conversation("c", 1);
    remote->query(
        "INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, created_at, updated_at, payload, "
        "row_version) SELECT 'm' || lpad(g::text, 3, '0'), 'c', g, 'user', 'hi', 5, 5, '{}', g FROM generate_series(1, "
        "400) g");
    // Rows stream in row_version order from an index; the server stalls on the 300th.
    remote->query(fmt::format(
        "CREATE INDEX cut_order ON tavro_desktop.messages (row_version); ALTER DATABASE {} SET enable_seqscan = off; "
        "ALTER DATABASE {} SET enable_sort = off; CREATE FUNCTION public.stall(id text) RETURNS boolean LANGUAGE "
        "plpgsql AS $$ BEGIN IF id = 'm300' THEN PERFORM pg_sleep(60); END IF; RETURN true; END $$; ALTER TABLE "
        "tavro_desktop.messages ENABLE ROW LEVEL SECURITY; ALTER TABLE tavro_desktop.messages FORCE ROW LEVEL "
        "SECURITY; CREATE POLICY stall ON tavro_desktop.messages USING (public.stall(id));",
        remote->name(), remote->name()));
    auto relay = support::TcpRelay::start(remote->port());
    auto through_relay = must(connect_client(remote->url("verify-full", "localhost", relay->port())));
    auto pulling =
        std::async(std::launch::async, [&] { return pull_remote(app->pool(), ana.id, *through_relay, scope()); });
    for (int i = 0; i < 500 && remote->count("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'") == 0;
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    relay->cut();
    auto const pulled = pulling.get();
    ASSERT_FALSE(pulled);
    EXPECT_EQ(cursor("conversations"), 1);
    EXPECT_EQ(cursor("messages").value_or(0), 0);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages"), 0);
    remote->terminate_connections();
    remote->query(
        "DROP POLICY stall ON tavro_desktop.messages; ALTER TABLE tavro_desktop.messages DISABLE ROW LEVEL SECURITY");
    auto again = client();
    auto const second = pull_remote(app->pool(), ana.id, *again, scope());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(app->count("SELECT count(*) FROM messages"), 400);
    EXPECT_EQ(app->count("SELECT count(DISTINCT id) FROM messages"), 400);
    EXPECT_EQ(cursor("messages"), 400);
}

TEST_F(Pull, ARowPastEightMebibytesIsSkippedCountedAndTheRestApplied) {
    remote_conversation("c", 1);
    remote_message("small", "c", 2);
    remote_message("huge", "c", 3, "repeat('x', 9 * 1024 * 1024)");
    remote_message("after", "c", 4);
    tavro::test::LogCapture logs;
    EXPECT_EQ(must(pull()), 4U);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id IN ('small', 'after')"), 2);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'huge'"), 0);
    EXPECT_EQ(logs.lines_containing("[HistorySync] skipping messages row huge (row_version 3): ").size(), 1U);
    EXPECT_EQ(cursor("messages"), 4);
}

TEST_F(Pull, PagesGoInVersionThenKeyOrderAndTheCursorIsWrittenOnceAtTheEnd) {
    // Over two pages of listed keys, with one version shared across the page boundary.
    remote->query(
        "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload, row_version) "
        "SELECT 'c' || lpad(n::text, 5, '0'), 't', 1000, 2000, '{}', 1 + n / 700 FROM generate_series(0, 1499) n");
    EXPECT_EQ(must(pull()), 1500U);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations"), 1500);
    EXPECT_EQ(cursor("conversations"), 3);
    EXPECT_EQ(must(pull()), 0U);
}

TEST_F(Pull, ANullOrNonIntegerVersionEndsThePullAndMovesNoCursorOfItsTable) {
    remote_conversation("c", 5);
    remote->query("ALTER TABLE tavro_desktop.conversations ALTER COLUMN row_version DROP NOT NULL",
                  support::TestDatabase::As::Superuser);
    remote_conversation("n", 7);
    remote->query("UPDATE tavro_desktop.conversations SET row_version = NULL WHERE id = 'n'");
    auto const null_version = pull();
    ASSERT_FALSE(null_version);
    EXPECT_EQ(null_version.error().message, "row_version is NULL");
    EXPECT_FALSE(cursor("conversations"));
    auto const below = pull_below_cursors(app->pool(), ana.id, *pg);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().message, "row_version is NULL");
    remote->query("DELETE FROM tavro_desktop.conversations WHERE id = 'n'");
    remote->query("ALTER TABLE tavro_desktop.conversations ALTER COLUMN row_version TYPE text",
                  support::TestDatabase::As::Superuser);
    EXPECT_FALSE(pull());
    auto const text_version = pull_below_cursors(app->pool(), ana.id, *pg);
    ASSERT_FALSE(text_version);
    EXPECT_EQ(text_version.error().message, "error deserializing column row_version: cannot read a value of type text");
    EXPECT_FALSE(cursor("conversations"));
}

TEST_F(Pull, BelowTheCursorOnlyMissingOrNewerRowsAreFetched) {
    remote_conversation("c", 1);
    remote_message("seen", "c", 9);
    remote_message("older", "c", 2);
    must(pull());
    EXPECT_EQ(cursor("messages"), 9);
    // Another device: a new row and a tombstone below the cursor, a tombstone of a row never
    // seen here, and a row under a deleted conversation.
    remote_message("new", "c", 1);
    remote->query("UPDATE tavro_desktop.messages SET deleted_at = 7, row_version = 3 WHERE id = 'older'");
    remote_message("never", "c", 2, "NULL", "6");
    remote_conversation("dead", 4, "{}", "remote", "8");
    remote_message("under-dead", "dead", 1);
    EXPECT_EQ(must(pull()), 1U);  // only "dead", above the conversations' cursor
    tavro::test::LogCapture logs;
    EXPECT_EQ(must(pull_below_cursors(app->pool(), ana.id, *pg)), 2U);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'new'"), 1);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'older'"), 0);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id IN ('never', 'under-dead')"), 0);
    EXPECT_TRUE(logs.lines_containing("orphaned").empty());
    EXPECT_EQ(cursor("messages"), 9);
    // Nothing differs any more.
    EXPECT_EQ(must(pull_below_cursors(app->pool(), ana.id, *pg)), 0U);
}

}  // namespace
}  // namespace tavro::sync::test
