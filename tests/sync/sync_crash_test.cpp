// Kill -9 at the push's fault points (after a remote write, before its outbox removal; after the
// removal, before the synced mark) and at a schema statement, then run again as the next start
// (in the test's own process: nothing kills it): every message is remote with its local
// row_version, no outbox entry is lost, nothing is doubled.
#include <gtest/gtest.h>

#include <cstdlib>

#include "credentials/credential_store.hpp"
#include "search/conversation_index.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/scoped_variable.hpp"
#include "sync/connection_cache.hpp"
#include "sync/remote_wipe.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

constexpr char kChildService[] = "TAVRO_SYNC_CHILD_SERVICE";
constexpr char kChildTest[] = "SyncCrashChild.RunsOnce";

HistorySyncConfig child_config(RemovalApp& app) {
    auto const profile = app.db([](database::Db& db) {
        return db.query_one<std::string>("SELECT id FROM profiles WHERE account_user_id = 'user-ana'");
    });
    return HistorySyncConfig{.profile_id = profile,
                             .project_id = "prj",
                             .branch_id = "main",
                             .database_name = "hist",
                             .excluded_conversation_ids = {}};
}

// A new launch's one whole run for the profile the test made, over the test's files.
void run_once(std::string const& service) {
    RemovalApp app(service);
    auto const done = app.run(run_history_sync_once(app.app(), child_config(app)));
    ASSERT_TRUE(done) << done.error().message;
}

// A new launch's remote wipe of that profile.
void wipe_once(std::string const& service) {
    RemovalApp app(service);
    auto const done = app.run(wipe_remote_history(app.app(), child_config(app)));
    ASSERT_TRUE(done) << done.error().message;
}

// The child: one whole run for the profile the parent made.
TAVRO_CHILD_ACTION(SyncCrashChild, RunsOnce) {
    char const* service = std::getenv(kChildService);
    if (service == nullptr) GTEST_SKIP() << "runs only as the child of SyncCrash";
    set_test_ca_file_for_testing(support::postgres_cluster()->ca_file);
    run_once(service);
}

// The child: the remote wipe of the profile the parent made.
TAVRO_CHILD_ACTION(SyncCrashChild, WipesOnce) {
    char const* service = std::getenv(kChildService);
    if (service == nullptr) GTEST_SKIP() << "runs only as the child of SyncCrash";
    set_test_ca_file_for_testing(support::postgres_cluster()->ca_file);
    wipe_once(service);
}

// The child: a run, then another device's conversation below the conversations cursor with a message
// above the messages cursor, then a second run, whose pull must fetch the conversation as a parent.
TAVRO_CHILD_ACTION(SyncCrashChild, RunsThenResolvesAParent) {
    char const* service = std::getenv(kChildService);
    char const* url = std::getenv("TAVRO_SYNC_CHILD_REMOTE");
    if (service == nullptr || url == nullptr) GTEST_SKIP() << "runs only as the child of SyncCrash";
    set_test_ca_file_for_testing(support::postgres_cluster()->ca_file);
    RemovalApp app(service);
    auto const config = child_config(app);
    auto const first = app.run(run_history_sync_once(app.app(), config));
    ASSERT_TRUE(first) << first.error().message;
    auto other = must(connect_client(url));
    ASSERT_TRUE(
        other->execute("INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload, "
                       "row_version) VALUES ('late', 't', 1, 1, '{}', 1)"));
    ASSERT_TRUE(
        other->execute("INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, "
                       "created_at, updated_at, payload, row_version) VALUES ('late-m', 'late', 1, 'user', "
                       "'x', 1, 1, '{}', 1000)"));
    auto const second = app.run(run_history_sync_once(app.app(), config));
    ASSERT_TRUE(second) << second.error().message;
}

class SyncCrash : public SyncTest {
protected:
    ::tavro::test::ChildVariables child_variables() const {
        return {{kChildService, app->service()}, {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    }
    // The next start after a kill (a run, or a wipe), in this process: nothing kills it.
    bool start_again(void (*once)(std::string const&) = run_once) const {
        return ::tavro::test::start_again_here(app->file("chat.db"), [&] { once(app->service()); });
    }
    void index_message(std::string const& conversation, std::string const& message) {
        auto index = must(search::open_index_db(app->paths().data_dir()));
        must(index.execute(
            "INSERT INTO conv_chunks (message_id, conversation_id, kind, role, title, text, timestamp, seq, "
            "indexed_at, profile_id) VALUES (?1, ?2, 'message', 'user', 't', 'pulledword', 1, 0, 1, ?3)",
            message, conversation, ana.id));
        must(index.execute("INSERT INTO conv_fts (rowid, text) VALUES (?1, 'pulledword')", index.last_insert_rowid()));
    }
    std::int64_t indexed(std::string const& conversation) {
        auto index = must(search::open_index_db(app->paths().data_dir()));
        return must(
            index.query_one<std::int64_t>("SELECT COUNT(*) FROM conv_chunks WHERE conversation_id = ?1", conversation));
    }
    // A conversation synced here, then deleted by another device; this device's pull applies the
    // deletion and the run is cut short right after (`fault` "fail" or "crash").
    void pull_a_deletion_then(std::string const& fault) {
        conversation("c");
        message("c-m", "c", 1);
        ASSERT_TRUE(run_now());
        index_message("c", "c-m");
        remote->query(
            "UPDATE tavro_desktop.conversations SET deleted_at = 5, row_version = row_version + 1 WHERE id = 'c'");
        auto with_fault = child_variables();
        with_fault.emplace_back("TAVRO_TEST_FAULTS", "sync.pull.after_apply=" + fault);
        if (fault == "fail") {
            ::tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "sync.pull.after_apply=fail");
            ASSERT_FALSE(run_now());
        } else {
            ASSERT_TRUE(::tavro::test::run_child(kChildTest, with_fault).killed());
            EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup WHERE kind = 'conversation_index' "
                                 "AND subject_id = 'c'"),
                      1)
                << "queued with the local delete";
            EXPECT_TRUE(start_again());
        }
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'c'"), 0);
        EXPECT_EQ(indexed("c"), 0);
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM pending_erasure_cleanup"), 0);
    }
    std::vector<std::string> local_rows(std::string const& table) {
        return app->db([&](database::Db& db) {
            return db.query_all<std::string>(fmt::format("SELECT id || ':' || row_version FROM {} ORDER BY id", table));
        });
    }
    std::vector<std::string> remote_rows(std::string const& table) {
        std::vector<std::string> out;
        for (auto const& row :
             remote->query(fmt::format("SELECT id || ':' || row_version FROM tavro_desktop.{} ORDER BY id", table)))
            out.push_back(*row[0]);
        return out;
    }
};

TEST_F(SyncCrash, AKillAroundAnyRemoteWriteLosesAndDoublesNothing) {
    ::tavro::test::ChildVariables const child{{kChildService, app->service()},
                                              {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    int round = 0;
    for (auto const* point : {"sync.push.after_remote_write", "sync.push.after_clear", "sync.schema.step5"}) {
        ++round;
        auto const c = fmt::format("c{}", round);
        conversation(c);
        for (int i = 0; i < 3; ++i)
            message(fmt::format("{}-m{}", c, i), c, i);
        auto with_fault = child;
        with_fault.emplace_back("TAVRO_TEST_FAULTS", std::string(point) + "=crash");
        EXPECT_TRUE(::tavro::test::run_child(kChildTest, with_fault).killed()) << point;
        EXPECT_TRUE(start_again()) << point;
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0) << point;
        auto const local = app->db([](database::Db& db) {
            return db.query_all<std::string>("SELECT id || ':' || row_version FROM messages ORDER BY id");
        });
        std::vector<std::string> remote_rows;
        for (auto const& row : remote->query("SELECT id || ':' || row_version FROM tavro_desktop.messages ORDER BY id"))
            remote_rows.push_back(*row[0]);
        EXPECT_EQ(remote_rows, local) << point;
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE synced_at IS NULL"), 0) << point;
    }
}

// A kill after a remote write, before its outbox removal, leaves the entry to be pushed again. When
// another device has written a newer version of that row meanwhile, the repeated push leaves it, and
// the run brings the newer one here.
TEST_F(SyncCrash, AnEntryPushedAgainAfterAKillNeverOverwritesANewerRemoteRow) {
    ::tavro::test::ChildVariables const child{{kChildService, app->service()},
                                              {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    conversation("c");
    ASSERT_TRUE(run_now());
    message("m", "c", 1, "older");
    auto with_fault = child;
    with_fault.emplace_back("TAVRO_TEST_FAULTS", "sync.push.after_remote_write=crash");
    ASSERT_TRUE(::tavro::test::run_child(kChildTest, with_fault).killed());
    EXPECT_EQ(queued(), std::vector<std::string>{"messages:m"});
    ASSERT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages WHERE id = 'm' AND content = 'older'"), 1);
    // Another device's newer version of the message.
    remote->query("UPDATE tavro_desktop.messages SET content = 'newer', row_version = 5 WHERE id = 'm'");
    ASSERT_TRUE(start_again());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
    auto const remote_rows = remote->query("SELECT content || ':' || row_version FROM tavro_desktop.messages");
    ASSERT_EQ(remote_rows.size(), 1U);
    EXPECT_EQ(*remote_rows[0][0], "newer:5");
    auto const local = app->db([](database::Db& db) {
        return db.query_all<std::string>("SELECT content || ':' || row_version FROM messages WHERE id = 'm'");
    });
    EXPECT_EQ(local, std::vector<std::string>{"newer:5"});
}

// Rows another device pushed; a kill after applying one of them, before the cursor moves, leaves the
// next run to fetch them all again: every remote row is here once, with its version.
TEST_F(SyncCrash, AKillBetweenAnApplyAndTheCursorWriteLosesAndDoublesNothing) {
    ::tavro::test::ChildVariables const child{{kChildService, app->service()},
                                              {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    auto pg = client();
    for (int c = 0; c < 2; ++c) {
        remote->query(
            fmt::format("INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload, "
                        "row_version) VALUES ('r{}', 't', 1, 1, '{{}}', {})",
                        c, 3 + c));
        for (int m = 0; m < 3; ++m)
            remote->query(
                fmt::format("INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, "
                            "created_at, updated_at, payload, row_version) VALUES ('r{}-m{}', 'r{}', {}, "
                            "'user', 'x', {}, {}, '{{}}', {})",
                            c, m, c, m, m, m, 2 + m));
    }
    auto with_fault = child;
    with_fault.emplace_back("TAVRO_TEST_FAULTS", "sync.pull.after_apply=crash");
    EXPECT_TRUE(::tavro::test::run_child(kChildTest, with_fault).killed());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM history_sync_state WHERE last_pulled_version > 0"), 0);
    EXPECT_TRUE(start_again());
    for (auto const* table : {"conversations", "messages"}) {
        auto const local = app->db([&](database::Db& db) {
            return db.query_all<std::string>(fmt::format("SELECT id || ':' || row_version FROM {} ORDER BY id", table));
        });
        std::vector<std::string> remote_rows;
        for (auto const& row :
             remote->query(fmt::format("SELECT id || ':' || row_version FROM tavro_desktop.{} ORDER BY id", table)))
            remote_rows.push_back(*row[0]);
        EXPECT_EQ(remote_rows, local) << table;
    }
    EXPECT_EQ(app->count("SELECT last_pulled_version FROM history_sync_state WHERE table_name = 'messages'"), 4);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

// A kill after the wipe's local reset and before the drop, or after the drop and before the schema
// is made again: the next wipe finishes, and the run after it puts every local row back remotely once.
TEST_F(SyncCrash, AKillInsideTheWipeIsFinishedByTheNextWipeAndRun) {
    ::tavro::test::ChildVariables const child{{kChildService, app->service()},
                                              {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    conversation("c");
    message("m1", "c", 1);
    message("m2", "c", 2);
    ASSERT_TRUE(run_now());
    for (auto const* point : {"sync.wipe.before_drop", "sync.wipe.before_recreate"}) {
        auto with_fault = child;
        with_fault.emplace_back("TAVRO_TEST_FAULTS", std::string(point) + "=crash");
        EXPECT_TRUE(::tavro::test::run_child("SyncCrashChild.WipesOnce", with_fault).killed()) << point;
        // The reset came first: the next run will queue everything again.
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE synced_at IS NOT NULL"), 0) << point;
        EXPECT_TRUE(start_again(wipe_once)) << point;
        EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 0) << point;
        EXPECT_TRUE(start_again()) << point;
        EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0) << point;
        for (auto const* table : {"conversations", "messages"})
            EXPECT_EQ(remote_rows(table), local_rows(table)) << point << " " << table;
        EXPECT_EQ(local_rows("messages").size(), 2U) << point;
    }
}

// A deletion not yet pushed when a wipe is killed between its reset and the drop: the tombstones
// stay queued, and the next run takes the deletion to the remote copy instead of pulling the
// conversation back from it.
TEST_F(SyncCrash, AKillBeforeTheWipesDropKeepsTheUnpushedDeletions) {
    ::tavro::test::ChildVariables const child{{kChildService, app->service()},
                                              {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()}};
    conversation("c");
    message("m1", "c", 1);
    conversation("kept");
    ASSERT_TRUE(run_now());
    app->db([&](database::Db& db) -> Result<void> {
        TRY(database::enqueue_sync_outbox(db, "messages", "m1", database::kSyncTombstone));
        TRY(database::enqueue_sync_outbox(db, "conversations", "c", database::kSyncTombstone));
        TRY(db.execute("DELETE FROM messages WHERE id = 'm1'"));
        TRY(db.execute("DELETE FROM conversations WHERE id = 'c'"));
        return {};
    });
    auto with_fault = child;
    with_fault.emplace_back("TAVRO_TEST_FAULTS", "sync.wipe.before_drop=crash");
    ASSERT_TRUE(::tavro::test::run_child("SyncCrashChild.WipesOnce", with_fault).killed());
    EXPECT_EQ(queued(), (std::vector<std::string>{"messages:m1", "conversations:c"}));
    EXPECT_TRUE(start_again());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'c'"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 0);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations WHERE id = 'c' AND deleted_at IS NOT "
                            "NULL"),
              1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'kept'"), 1);
}

// A failure later in the run than the pull's apply of a deletion: the deleted conversation's index
// entries are gone after that run, without waiting for the next start's sweep.
TEST_F(SyncCrash, APulledDeletionsIndexEntriesGoEvenWhenTheRunFailsAfterIt) { pull_a_deletion_then("fail"); }

// A kill right after the apply: the clean-up queued with the delete is worked by the next run.
TEST_F(SyncCrash, APulledDeletionsIndexEntriesGoAfterAKillRightAfterItsApply) { pull_a_deletion_then("crash"); }

// A kill between the keyring write of a fetched connection string and the file's save of its time:
// the file already names the scope, so removing the profile removes the string too.
TEST_F(SyncCrash, AKillAfterTheKeyringWriteLeavesNoStringBehindAProfileRemoval) {
    auto with_fault = child_variables();
    with_fault.emplace_back("TAVRO_TEST_FAULTS", "sync.cache.after_keyring_write=crash");
    ASSERT_TRUE(::tavro::test::run_child(kChildTest, with_fault).killed());
    app->restart();  // reads the files as the child left them
    auto const descriptor = connection_string_descriptor(history_sync_scope(config()));
    auto const written = credential_store::read(app->app(), descriptor);
    ASSERT_TRUE(written && *written) << "the child wrote the string";
    auto const removed = app->remove(ana.id);
    ASSERT_TRUE(removed) << removed.error().message;
    auto const left = credential_store::read(app->app(), descriptor);
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
}

// A kill just before the pull fetches a message's conversation from the remote copy: the next run
// brings both, once, and no cursor goes back.
TEST_F(SyncCrash, AKillInsideAParentResolutionLosesAndDoublesNothing) {
    ::tavro::test::ChildVariables child{{kChildService, app->service()},
                                        {"TAVRO_TEST_SERVICE_ORIGIN", vendor->origin()},
                                        {"TAVRO_SYNC_CHILD_REMOTE", remote->url()}};
    conversation("c");
    message("m1", "c", 1);
    auto with_fault = child;
    with_fault.emplace_back("TAVRO_TEST_FAULTS", "sync.pull.before_parent_fetch=crash");
    ASSERT_TRUE(::tavro::test::run_child("SyncCrashChild.RunsThenResolvesAParent", with_fault).killed());
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE id = 'late-m'"), 0);
    auto const cursor = [&] {
        return app->count("SELECT last_pulled_version FROM history_sync_state WHERE table_name = 'messages'");
    };
    auto const before = cursor();
    EXPECT_LT(before, 1000);
    EXPECT_TRUE(start_again());
    for (auto const* table : {"conversations", "messages"})
        EXPECT_EQ(local_rows(table), remote_rows(table)) << table;
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE id = 'late-m'"), 1);
    EXPECT_EQ(cursor(), 1000);
    EXPECT_GE(cursor(), before);
}

}  // namespace
}  // namespace tavro::sync::test
