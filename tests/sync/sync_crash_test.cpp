// Kill -9 at the push's fault points (after a remote write, before its outbox removal; after the
// removal, before the synced mark) and at a schema statement, then run again in a fresh process:
// every message is remote with its local row_version, no outbox entry is lost, nothing is doubled.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

constexpr char kChildService[] = "TAVRO_SYNC_CHILD_SERVICE";
constexpr char kChildTest[] = "SyncCrashChild.RunsOnce";

// The child: one whole run for the profile the parent made.
TAVRO_CHILD_ACTION(SyncCrashChild, RunsOnce) {
    char const* service = std::getenv(kChildService);
    if (service == nullptr) GTEST_SKIP() << "runs only as the child of SyncCrash";
    set_test_ca_file_for_testing(support::postgres_cluster()->ca_file);
    RemovalApp app(service);
    auto const profile = app.db([](database::Db& db) {
        return db.query_one<std::string>("SELECT id FROM profiles WHERE account_user_id = 'user-ana'");
    });
    HistorySyncConfig config{.profile_id = profile,
                             .project_id = "prj",
                             .branch_id = "main",
                             .database_name = "hist",
                             .excluded_conversation_ids = {}};
    auto const done = app.run(run_history_sync_once(app.app(), config));
    ASSERT_TRUE(done) << done.error().message;
}

class SyncCrash : public SyncTest {};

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
        EXPECT_TRUE(::tavro::test::run_child(kChildTest, child).passed()) << point;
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
    EXPECT_TRUE(::tavro::test::run_child(kChildTest, child).passed());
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

}  // namespace
}  // namespace tavro::sync::test
