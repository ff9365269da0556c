// Two devices, each with its own data folder and keyring service, on one remote database.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "conversations/input_history.hpp"
#include "database/sync_outbox.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/memory_source_erase.hpp"
#include "meetings/note_deletes.hpp"
#include "search/conversation_index.hpp"
#include "search/transcript_index.hpp"
#include "search/vector_store.hpp"
#include "support/scoped_variable.hpp"
#include "sync/remote_wipe.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

class TwoDevices : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        if (HasFatalFailure()) return;
        home_b.emplace();
        b.emplace(profiles::test::test_service());
        bea = b->add("user-ana", "org-a");
        b->store(bea.id, ProfileCredentialKind::AccessToken, "tok");
        b->store(bea.id, ProfileCredentialKind::RefreshToken, "refresh");
    }
    // The deletion commands' memory erases and note deletes run on in the background: they are
    // over before the application they use goes.
    static void settle() {
        for (int i = 0; i < 3000 && (erasure::memory_erases_in_flight() > 0 || meetings::note_deletes_in_flight() > 0);
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void TearDown() override {
        settle();
        set_below_cursor_check_every_for_testing(std::nullopt);
        b.reset();
        home_b.reset();
        SyncTest::TearDown();
    }
    Result<HistorySyncSummary> run_b() {
        HistorySyncConfig const config{.profile_id = bea.id,
                                       .project_id = "prj",
                                       .branch_id = "main",
                                       .database_name = "hist",
                                       .excluded_conversation_ids = {}};
        return b->run(run_history_sync_once(b->app(), config));
    }
    static std::vector<std::string> rows(RemovalApp& device, std::string const& table) {
        return device.db([&](database::Db& db) {
            return db.query_all<std::string>(fmt::format("SELECT id || ':' || row_version FROM {} ORDER BY id", table));
        });
    }
    std::vector<std::string> remote_rows(std::string const& table) {
        std::vector<std::string> out;
        // A row under a deleted conversation is an orphan that no device applies.
        std::string const live_parent =
            table == "messages" ? " AND conversation_id NOT IN (SELECT id FROM tavro_desktop.conversations WHERE "
                                  "deleted_at IS NOT NULL)"
                                : "";
        for (auto const& row : remote->query(fmt::format(
                 "SELECT id || ':' || row_version FROM tavro_desktop.{} WHERE deleted_at IS NULL{} ORDER BY id", table,
                 live_parent)))
            out.push_back(*row[0]);
        return out;
    }
    void expect_all_equal(std::string const& when) {
        for (auto const* table : {"conversations", "messages", "meetings", "transcript_segments"}) {
            EXPECT_EQ(rows(*app, table), remote_rows(table)) << when << " A " << table;
            EXPECT_EQ(rows(*b, table), remote_rows(table)) << when << " B " << table;
        }
    }

    Result<void> delete_on_a(std::string const& id) {
        return app->run(erasure::delete_conversation_command(app->app(), ana.id, id));
    }
    // The remote copy refuses every insert (an upsert included) of the row, as a server would that
    // rejects it for good; a tombstone is an update and passes.
    void refuse_remote_inserts(std::string const& table, std::string const& id) {
        remote->query(
            fmt::format("CREATE FUNCTION public.refuse_{0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.id "
                        "= '{1}' THEN RAISE EXCEPTION 'refused here'; END IF; RETURN NEW; END $$; CREATE TRIGGER "
                        "refuse BEFORE INSERT ON tavro_desktop.{0} FOR EACH ROW EXECUTE FUNCTION public.refuse_{0}();",
                        table, id));
    }
    std::int64_t parked(RemovalApp& device, std::string const& table, std::string const& id) {
        return device.count(fmt::format(
            "SELECT COUNT(*) FROM sync_outbox WHERE table_name = '{}' AND row_id = '{}' AND conflict = 1", table, id));
    }
    std::int64_t remote_deleted(std::string const& table, std::string const& id) {
        return remote->count(
            fmt::format("SELECT count(*) FROM tavro_desktop.{} WHERE id = '{}' AND deleted_at IS NOT NULL", table, id));
    }
    static std::int64_t present(RemovalApp& device, std::string const& table, std::string const& id) {
        return device.count(fmt::format("SELECT COUNT(*) FROM {} WHERE id = '{}'", table, id));
    }
    static void index_on(RemovalApp& device, std::string const& conversation, std::string const& meeting,
                         std::string const& profile_id) {
        auto const dir = device.paths().data_dir();
        auto index = must(search::open_index_db(dir));
        must(index.execute(
            "INSERT INTO conv_chunks (message_id, conversation_id, kind, role, title, text, timestamp, seq, "
            "indexed_at, profile_id) VALUES (?1, ?2, 'message', 'user', 't', 'indexed words', 1, 0, 1, ?3)",
            conversation + "-m", conversation, profile_id));
        must(index.execute("INSERT INTO conv_fts (rowid, text) VALUES (?1, 'indexed words')",
                           index.last_insert_rowid()));
        auto transcripts = must(search::open_transcript_db(dir));
        std::vector<float> vector(search::kEmbeddingDim, 0.25F);
        must(search::insert_transcript_chunk(transcripts, meeting, 1, 1, "meeting words", vector, 1));
    }
    static std::int64_t indexed(RemovalApp& device, std::string const& conversation, std::string const& meeting) {
        auto const dir = device.paths().data_dir();
        auto index = must(search::open_index_db(dir));
        auto transcripts = must(search::open_transcript_db(dir));
        return must(index.query_one<std::int64_t>("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = ?1",
                                                  conversation)) +
               must(transcripts.query_one<std::int64_t>("SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = ?1",
                                                        meeting));
    }

    std::optional<::tavro::test::TempAppData> home_b;
    std::optional<RemovalApp> b;
    profiles::Profile bea;
};

TEST_F(TwoDevices, RowsTravelBothWaysAndADeletionOnOneIsNeverUndoneByTheOther) {
    conversation("c", "first");
    message("m1", "c", 1);
    meeting("mt");
    segment("s", "mt", 1);
    must(run_now());
    must(run_b());
    expect_all_equal("after A then B");
    EXPECT_EQ(b->count(fmt::format("SELECT count(*) FROM conversations WHERE profile_id = '{}'", bea.id)), 1);

    b->db([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m2', 'c', "
                       "'assistant', 'from b', 2)"));
        return database::mark_sync_upsert(db, "messages", "m2");
    });
    must(run_b());
    // B's new message went up at version 2, below A's message cursor: A's next run that looks
    // below the cursors finds it (each run does once 50 s have passed since the last look).
    set_below_cursor_check_every_for_testing(0);
    must(run_now());
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'm2'"), 1);
    expect_all_equal("after B's message");
    // B deletes a message A has pulled: its tombstone, below the cursor too, arrives the same way.
    b->db([&](database::Db& db) -> Result<void> {
        TRY(database::enqueue_sync_outbox(db, "messages", "m1", "tombstone"));
        TRY(db.execute("DELETE FROM messages WHERE id = 'm1'"));
        return {};
    });
    must(run_b());
    must(run_now());
    EXPECT_EQ(app->count("SELECT count(*) FROM messages WHERE id = 'm1'"), 0);
    set_below_cursor_check_every_for_testing(std::nullopt);
    app->restart();
    must(run_now());
    expect_all_equal("after B's message");

    // A deletes the conversation; B renames it and adds a message before it hears of that.
    app->db([&](database::Db& db) -> Result<void> {
        TRY(database::enqueue_sync_outbox(db, "conversations", "c", "tombstone"));
        TRY(db.execute("DELETE FROM conversations WHERE id = 'c'"));
        return {};
    });
    b->db([&](database::Db& db) -> Result<void> {
        TRY(db.execute("UPDATE conversations SET title = 'renamed' WHERE id = 'c'"));
        TRY(database::mark_sync_upsert(db, "conversations", "c"));
        TRY(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m3', 'c', "
                       "'user', 'late', 3)"));
        return database::mark_sync_upsert(db, "messages", "m3");
    });
    must(run_now());
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations WHERE deleted_at IS NOT NULL"), 1);
    must(run_b());  // pushes the rename (refused by the tombstone), pulls the deletion
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations WHERE title = 'renamed'"), 0);
    must(run_now());
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c'"), 0);
    EXPECT_EQ(b->count("SELECT count(*) FROM conversations WHERE id = 'c'"), 0);
    EXPECT_EQ(b->count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(app->count("SELECT count(*) FROM messages"), 0);
    expect_all_equal("after the deletion");
}

TEST_F(TwoDevices, DraftsTravelTwiceWithEventsAndAssignmentsAndAClearStaysCleared) {
    conversation("c");
    message("m1", "c", 1);
    message("m2", "c", 2);
    meeting("mt");
    segment("s", "mt", 1);
    app->db([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES "
                       "('e1', 'c', 'm1', 'tool_call', 1)"));
        TRY(database::mark_sync_upsert(db, "message_events", "e1"));
        TRY(
            db.execute("INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, "
                       "scope, segment_id, created_at, updated_at) VALUES ('a1', 'mt', 'diarization', 'A', 'Ana', "
                       "'segment', 's', 10, 10)"));
        TRY(database::mark_sync_upsert(db, "meeting_speaker_assignments", "a1"));
        TRY(db.execute("UPDATE conversations SET draft = 'from a' WHERE id = 'c'"));
        return database::mark_sync_upsert(db, "thread_drafts", "c");
    });
    must(run_now());
    must(run_b());
    expect_all_equal("after A then B");
    EXPECT_EQ(rows(*b, "message_events"), rows(*app, "message_events"));
    EXPECT_EQ(b->count("SELECT count(*) FROM meeting_speaker_assignments WHERE id = 'a1' AND segment_id = 's'"), 1);
    auto const draft = [](RemovalApp& device) {
        return device.db([](database::Db& db) {
            return db.query_one<std::optional<std::string>>("SELECT draft FROM conversations WHERE id = 'c'");
        });
    };
    EXPECT_EQ(draft(*b), "from a");

    // The draft goes back the other way, written later on B.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    b->db([&](database::Db& db) -> Result<void> {
        TRY(db.execute("UPDATE conversations SET draft = 'from b' WHERE id = 'c'"));
        return database::mark_sync_upsert(db, "thread_drafts", "c");
    });
    must(run_b());
    must(run_now());
    EXPECT_EQ(draft(*app), "from b");

    // B clears the conversation: its messages and their events go on both devices and remotely,
    // the conversation stays.
    auto const versions_before =
        remote->query("SELECT string_agg(id || ':' || row_version, ',' ORDER BY id) FROM tavro_desktop.messages");
    b->db([&](database::Db& db) { return erasure::clear_conversation_history_records(db, "c"); });
    must(run_b());
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE deleted_at IS NULL"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.message_events WHERE deleted_at IS NULL"), 0);
    // Each blanked message is one version past the one it had.
    auto const versions_after =
        remote->query("SELECT string_agg(id || ':' || (row_version - 1), ',' ORDER BY id) FROM tavro_desktop.messages");
    EXPECT_EQ(versions_after, versions_before);
    app->restart();
    must(run_now());
    EXPECT_EQ(app->count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(app->count("SELECT count(*) FROM message_events"), 0);
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations WHERE id = 'c'"), 1);
    // A's next run pushes nothing that brings them back.
    must(run_now());
    must(run_b());
    EXPECT_EQ(b->count("SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE deleted_at IS NULL"), 0);
    // A draft raises its conversation's local version but travels in its own table, so the
    // conversation is compared by id here; the rest by id and version.
    for (auto const* table : {"messages", "meetings", "transcript_segments"}) {
        EXPECT_EQ(rows(*app, table), remote_rows(table)) << table;
        EXPECT_EQ(rows(*b, table), remote_rows(table)) << table;
    }
    EXPECT_EQ(app->count("SELECT count(*) FROM conversations"), 1);
    EXPECT_EQ(b->count("SELECT count(*) FROM conversations"), 1);
}

// A's rename is refused by the server until its entry parks; A then deletes the conversation.
// The deletion leaves the parked state with the entry, reaches the remote copy and B, and no pull
// of A's next launch brings the conversation back.
TEST_F(TwoDevices, AConversationDeletedOverAParkedUpsertStaysDeletedEverywhere) {
    conversation("c", "first");
    message("m1", "c", 1);
    app->db([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at, "
                       "agent_conversation_id) VALUES ('lm', ?1, 'linked', 10, 'done', 10, 10, 'c')",
                       ana.id));
        return database::mark_sync_upsert(db, "meetings", "lm");
    });
    must(run_now());
    must(run_b());
    ASSERT_EQ(present(*b, "conversations", "c"), 1);
    ASSERT_EQ(present(*b, "meetings", "lm"), 1);
    index_on(*b, "c", "lm", bea.id);

    refuse_remote_inserts("conversations", "c");
    app->db([&](database::Db& db) -> Result<void> {
        TRY(db.execute("UPDATE conversations SET title = 'second' WHERE id = 'c'"));
        return database::mark_sync_upsert(db, "conversations", "c");
    });
    for (int run = 0; run < 5 && parked(*app, "conversations", "c") == 0; ++run)
        must(run_now());
    ASSERT_EQ(parked(*app, "conversations", "c"), 1);

    ASSERT_TRUE(delete_on_a("c"));
    EXPECT_EQ(parked(*app, "conversations", "c"), 0);
    settle();
    app->restart();
    for (int round = 0; round < 3; ++round) {
        must(run_now());
        must(run_b());
    }
    EXPECT_EQ(present(*app, "conversations", "c"), 0);
    EXPECT_EQ(present(*b, "conversations", "c"), 0);
    EXPECT_EQ(remote_deleted("conversations", "c"), 1);
    EXPECT_EQ(present(*b, "meetings", "lm"), 0);
    EXPECT_EQ(indexed(*b, "c", "lm"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// A wipe whose drop fails after the local reset: the deletion A had not pushed yet stays queued,
// and turning sync on again leaves the conversation deleted on both devices.
TEST_F(TwoDevices, AFailedWipeKeepsTheDeletionsItHadNotPushed) {
    conversation("c");
    message("m1", "c", 1);
    conversation("kept");
    must(run_now());
    must(run_b());
    ASSERT_TRUE(delete_on_a("c"));
    {
        ::tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "sync.wipe.before_drop=fail");
        ASSERT_FALSE(app->run(wipe_remote_history(app->app(), config())));
    }
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE op = 'tombstone' AND conflict = 0"), 3);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE op <> 'tombstone'"), 0);
    ASSERT_EQ(remote_deleted("conversations", "c"), 0) << "the remote copy still holds it live";

    settle();
    app->restart();
    must(run_now());
    must(run_b());
    must(run_now());
    EXPECT_EQ(present(*app, "conversations", "c"), 0);
    EXPECT_EQ(present(*b, "conversations", "c"), 0);
    EXPECT_EQ(present(*b, "messages", "m1"), 0);
    EXPECT_EQ(remote_deleted("conversations", "c"), 1);
    EXPECT_EQ(present(*b, "conversations", "kept"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// B writes a draft and a message in a conversation A has deleted, before B hears of it: the
// remote copy takes neither, and B's own pull then deletes them here too.
TEST_F(TwoDevices, ADraftAndAMessageWrittenOnBAfterADeletionOnAStayOffTheRemote) {
    conversation("c");
    message("m1", "c", 1);
    must(run_now());
    must(run_b());
    ASSERT_TRUE(delete_on_a("c"));
    must(run_now());
    ASSERT_EQ(remote_deleted("conversations", "c"), 1);

    b->db([&](database::Db& db) -> Result<void> {
        TRY(db.execute("UPDATE conversations SET draft = 'late draft' WHERE id = 'c'"));
        TRY(database::mark_sync_upsert(db, "thread_drafts", "c"));
        return database::save_message_record(db, database::PersistedMessage{.id = "m2",
                                                                            .conversation_id = "c",
                                                                            .role = "user",
                                                                            .content = "late",
                                                                            .model = std::nullopt,
                                                                            .timestamp = 2,
                                                                            .metadata = std::nullopt,
                                                                            .provider = std::nullopt});
    });
    ASSERT_EQ(b->count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'message_events'"), 1);
    must(run_b());
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.thread_drafts"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE id = 'm2'"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.message_events WHERE deleted_at IS NULL"), 0);
    EXPECT_EQ(present(*b, "conversations", "c"), 0);
    EXPECT_EQ(present(*b, "messages", "m2"), 0);
    EXPECT_EQ(b->count("SELECT COUNT(*) FROM sync_outbox"), 0) << "the writes that changed nothing leave the queue";
    // A conversation nobody deleted still takes B's draft and messages.
    b->db([&](database::Db& db) -> Result<void> {
        TRY(
            db.execute("INSERT INTO conversations (id, profile_id, title, created_at, draft) VALUES "
                       "('live', ?1, 't', 1, 'draft')",
                       bea.id));
        TRY(database::mark_sync_upsert(db, "conversations", "live"));
        TRY(database::mark_sync_upsert(db, "thread_drafts", "live"));
        return database::save_message_record(db, database::PersistedMessage{.id = "m3",
                                                                            .conversation_id = "live",
                                                                            .role = "user",
                                                                            .content = "x",
                                                                            .model = std::nullopt,
                                                                            .timestamp = 3,
                                                                            .metadata = std::nullopt,
                                                                            .provider = std::nullopt});
    });
    must(run_b());
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.thread_drafts WHERE conversation_id = 'live'"), 1);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE id = 'm3'"), 1);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.message_events WHERE conversation_id = 'live'"), 1);
}

// A message saved again with a later time (the page keeps its compaction summary newest so): the
// remote copy keeps the first time, and the pull of A's own push must not hand it back to A.
TEST_F(TwoDevices, AMessageSavedAgainWithALaterTimeKeepsItThroughItsOwnPushAndPull) {
    conversation("c");
    auto const save_at = [&](std::int64_t timestamp) {
        app->db([&](database::Db& db) -> Result<void> {
            return database::save_message_record(db, database::PersistedMessage{.id = "kept-row",
                                                                                .conversation_id = "c",
                                                                                .role = "system",
                                                                                .content = "summary",
                                                                                .model = std::nullopt,
                                                                                .timestamp = timestamp,
                                                                                .metadata = std::nullopt,
                                                                                .provider = std::nullopt});
        });
    };
    auto const local_time = [](RemovalApp& device) {
        return device.count("SELECT timestamp FROM messages WHERE id = 'kept-row'");
    };
    save_at(10);
    must(run_now());
    save_at(5'000);
    must(run_now());
    EXPECT_EQ(remote->count("SELECT row_version FROM tavro_desktop.messages WHERE id = 'kept-row'"),
              app->count("SELECT row_version FROM messages WHERE id = 'kept-row'"))
        << "the second save reached the remote copy";
    EXPECT_EQ(local_time(*app), 5'000);
    // The launch's first run of a scope reads every row again from version 0.
    app->sql("UPDATE history_sync_state SET last_pulled_version = 0");
    must(run_now());
    EXPECT_EQ(local_time(*app), 5'000);
    // B never held the row: it takes the remote's time, as any newer version does.
    must(run_b());
    EXPECT_EQ(local_time(*b), 10);
    EXPECT_EQ(b->count("SELECT content = 'summary' FROM messages WHERE id = 'kept-row'"), 1);
}

TEST_F(TwoDevices, AU0000BecomesUFFFDEverywhereAndCutsNothing) {
    std::string const title("ti\0tle", 6);
    std::string const content("a\0b", 3);
    conversation("c", title);
    message("m", "c", 1, content);
    // A text inside the conversation's payload, which jsonb refuses with the escape "\u0000".
    app->db([](database::Db& db) -> Result<void> {
        TRY(db.execute("UPDATE conversations SET project_root = ?1 WHERE id = 'c'", std::string("/p\0q", 4)));
        return database::mark_sync_upsert(db, "conversations", "c");
    });
    auto const pushed = must(run_now());
    EXPECT_EQ(pushed.conflicts, 0U);
    EXPECT_TRUE(queued().empty());
    std::string const replaced_title = "ti\xEF\xBF\xBDtle";
    std::string const replaced_content =
        "a\xEF\xBF\xBD"
        "b";
    std::string const replaced_root = "/p\xEF\xBF\xBDq";
    EXPECT_EQ(remote->query("SELECT content FROM tavro_desktop.messages WHERE id = 'm'")[0][0], replaced_content);
    EXPECT_EQ(remote->query("SELECT title FROM tavro_desktop.conversations WHERE id = 'c'")[0][0], replaced_title);
    EXPECT_EQ(remote->query("SELECT payload->>'project_root' FROM tavro_desktop.conversations WHERE id = 'c'")[0][0],
              replaced_root);
    must(run_b());
    app->restart();
    must(run_now());
    for (auto* device : {&*app, &*b}) {
        EXPECT_EQ(device->db([](database::Db& db) {
            return db.query_one<std::string>("SELECT content FROM messages WHERE id = 'm'");
        }),
                  replaced_content);
        EXPECT_EQ(device->db([](database::Db& db) {
            return db.query_one<std::string>("SELECT title FROM conversations WHERE id = 'c'");
        }),
                  replaced_title);
        EXPECT_EQ(device->db([](database::Db& db) {
            return db.query_one<std::string>("SELECT project_root FROM conversations WHERE id = 'c'");
        }),
                  replaced_root);
    }
}

TEST_F(TwoDevices, ADraftCarriesItsConversationsVersionSoALaterRenameIsNeverRefused) {
    conversation("c", "old");
    must(run_now());
    must(run_b());
    app->db([](database::Db& db) -> Result<void> {
        TRY(conversations::set_thread_draft_in_db(db, "c", "one", system_clock()));
        return conversations::set_thread_draft_in_db(db, "c", "two", system_clock());
    });
    must(run_now());
    auto const title = [](RemovalApp& device) {
        return device.db([](database::Db& db) {
            return db.query_one<std::string>("SELECT title FROM conversations WHERE id = 'c'");
        });
    };
    auto const rename = [&](std::string const& to) {
        b->db([&](database::Db& db) -> Result<void> {
            TRY(db.execute("UPDATE conversations SET title = ?1 WHERE id = 'c'", to));
            return database::mark_sync_upsert(db, "conversations", "c");
        });
    };
    // B renames before it has heard of A's drafts: the remote copy, past B's version, keeps its title.
    rename("new");
    must(run_b());
    must(run_now());
    must(run_b());
    EXPECT_EQ(title(*app), title(*b));
    // Having pulled A's drafts, B renames past them and A takes it.
    rename("newer");
    must(run_b());
    must(run_now());
    EXPECT_EQ(title(*app), "newer");
    EXPECT_EQ(title(*b), "newer");
}

}  // namespace
}  // namespace tavro::sync::test
