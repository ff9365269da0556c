// A deletion made here and not yet pushed wins over what the pull fetches: rows with a queued
// tombstone (or whose parent has one) stay deleted, through the real deletion commands and runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "erasure/conversation_deletion.hpp"
#include "erasure/memory_source_erase.hpp"
#include "meetings/note_deletes.hpp"
#include "sync/pull_remote.hpp"
#include "sync/sync_scope.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

class LocalDeletions : public SyncTest {
protected:
    // The deletion commands' memory erases and note deletes run on in the background: they are
    // over before the application they use goes.
    static void settle() {
        for (int i = 0; i < 3000 && (erasure::memory_erases_in_flight() > 0 || meetings::note_deletes_in_flight() > 0);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        settle();
        SyncTest::TearDown();
    }
    std::int64_t present(std::string const& table, std::string const& id) {
        return app->count(fmt::format("SELECT COUNT(*) FROM {} WHERE id = '{}'", table, id));
    }
    std::int64_t remote_deleted(std::string const& table, std::string const& where) {
        return remote->count(
            fmt::format("SELECT count(*) FROM tavro_desktop.{} WHERE {} AND deleted_at IS NOT NULL", table, where));
    }
    // The local row goes as the deletion commands take it: its tombstone first.
    void delete_with_tombstone(std::string const& table, std::string const& id) {
        app->db([&](database::Db& db) -> Result<void> {
            TRY(database::enqueue_sync_outbox(db, table, id, database::kSyncTombstone));
            TRY(db.execute(fmt::format("DELETE FROM {} WHERE id = ?1", table), id));
            return {};
        });
    }
};

// The server refuses a tombstone once: the pull of that same run leaves the deleted rows deleted,
// and the next run pushes the tombstone.
TEST_F(LocalDeletions, ATombstoneRejectedOnceIsNotUndoneByTheSameRunsPull) {
    struct Case {
        char const* name;
        char const* refused_table;  // its tombstones fail once
        bool clear;                 // clear_conversation_history, else delete_conversation
        char const* gone_table;
        char const* gone_id;
        char const* remote_where;
    };
    Case const cases[] = {
        {"delete_conversation", "conversations", false, "conversations", "c1", "id = 'c1'"},
        {"clear_conversation_history", "messages", true, "messages", "c2-m1", "conversation_id = 'c2'"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const conversation_id = c.gone_table == std::string("conversations") ? c.gone_id : "c2";
        conversation(conversation_id);
        message(conversation_id + "-m1", conversation_id, 1);
        message(conversation_id + "-m2", conversation_id, 2);
        ASSERT_TRUE(run_now());
        remote->query(fmt::format(
            "CREATE FUNCTION public.refuse_{0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.deleted_at IS "
            "NOT NULL THEN RAISE EXCEPTION 'refused here'; END IF; RETURN NEW; END $$; CREATE TRIGGER refuse BEFORE "
            "UPDATE ON tavro_desktop.{0} FOR EACH ROW EXECUTE FUNCTION public.refuse_{0}();",
            c.refused_table));
        ASSERT_TRUE(c.clear ? app->run(erasure::clear_conversation_history_command(app->app(), ana.id, conversation_id))
                            : app->run(erasure::delete_conversation_command(app->app(), ana.id, conversation_id)));
        settle();
        app->restart();  // the first run of a launch pulls every row again
        auto const first = run_now();
        ASSERT_TRUE(first) << first.error().message;
        EXPECT_EQ(app->count(fmt::format(
                      "SELECT COUNT(*) FROM sync_outbox WHERE table_name = '{}' AND attempts > 0 AND conflict = 0",
                      c.refused_table)),
                  c.refused_table == std::string("messages") ? 2 : 1);
        EXPECT_EQ(present(c.gone_table, c.gone_id), 0);
        EXPECT_EQ(
            app->count(fmt::format("SELECT COUNT(*) FROM messages WHERE conversation_id = '{}'", conversation_id)), 0);

        remote->query(fmt::format("DROP TRIGGER refuse ON tavro_desktop.{}", c.refused_table));
        ASSERT_TRUE(run_now());
        EXPECT_GE(remote_deleted(c.gone_table, c.remote_where), 1);
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
        EXPECT_EQ(present(c.gone_table, c.gone_id), 0);
        EXPECT_EQ(
            app->count(fmt::format("SELECT COUNT(*) FROM messages WHERE conversation_id = '{}'", conversation_id)), 0);
    }
    EXPECT_EQ(present("conversations", "c2"), 1) << "a cleared conversation stays";
}

// Each synced table's pulled upsert, while the local row's tombstone waits unpushed: skipped, the
// row stays deleted. Rows are deleted leaves first, so every case leaves its parents in place.
TEST_F(LocalDeletions, APulledUpsertOfARowWithAQueuedTombstoneIsSkipped) {
    conversation("c");
    message("m", "c", 1);
    meeting("mt");
    segment("s", "mt", 1);
    app->db([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES "
                       "('e', 'c', 'm', 'tool_call', 1)"));
        TRY(database::mark_sync_upsert(db, "message_events", "e"));
        TRY(
            db.execute("INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, "
                       "scope, segment_id, created_at, updated_at) VALUES ('a', 'mt', 'diarization', 'A', 'Ana', "
                       "'segment', 's', 10, 10)"));
        return database::mark_sync_upsert(db, "meeting_speaker_assignments", "a");
    });
    ASSERT_TRUE(run_now());
    auto pg = client();
    auto const scope = history_sync_scope(config());
    struct Row {
        char const* table;
        char const* id;
    };
    Row const rows[] = {{"meeting_speaker_assignments", "a"},
                        {"transcript_segments", "s"},
                        {"message_events", "e"},
                        {"messages", "m"},
                        {"meetings", "mt"},
                        {"conversations", "c"}};
    for (std::size_t deleted = 0; deleted < std::size(rows); ++deleted) {
        delete_with_tombstone(rows[deleted].table, rows[deleted].id);
        auto const pulled = pull_remote(app->pool(), ana.id, *pg, scope, PullFrom::Start);
        ASSERT_TRUE(pulled) << rows[deleted].table << ": " << pulled.error().message;
        for (std::size_t i = 0; i < std::size(rows); ++i)
            EXPECT_EQ(present(rows[i].table, rows[i].id), i <= deleted ? 0 : 1)
                << "after deleting " << rows[deleted].table << ", " << rows[i].table;
    }
    // Another device's new message in the conversation deleted here: skipped with it, not an
    // error of the pull. A row nobody deleted here is applied as ever.
    remote->query(
        "INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, created_at, updated_at, "
        "payload, row_version) VALUES ('late', 'c', 9, 'user', 'x', 5, 5, '{}', 50)");
    remote->query(
        "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload, row_version) VALUES "
        "('fresh', 't', 1, 1, '{}', 50)");
    auto const pulled = pull_remote(app->pool(), ana.id, *pg, scope, PullFrom::Start);
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_EQ(present("messages", "late"), 0);
    EXPECT_EQ(present("conversations", "fresh"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE op = 'tombstone'"), 6);
}

}  // namespace
}  // namespace tavro::sync::test
