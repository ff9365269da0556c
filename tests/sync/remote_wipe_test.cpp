// The remote wipe, the local reset it makes and the pending count, through the commands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "support/scoped_variable.hpp"
#include "sync/remote_wipe.hpp"
#include "sync/sync_test_support.hpp"

namespace tavro::sync::test {
namespace {

// Wipes the remote history copy, through the command dispatcher or by calling wipe_remote_history,
// and compares the remote tables with the local outbox, sync state and synced marks. A typical
// test syncs with run_now first, so there is a remote copy and a completed back-fill to lose, then
// wipes and checks what is left. The local reset comes before the remote drop, so a failure
// between them leaves the remote rows in place and the next run starting over. Queued deletions
// survive the reset, while queued upserts are dropped because the back-fill queues those rows
// again.
class RemoteWipe : public SyncTest {
protected:
    // The confirmation has to equal databaseName, "hist", exactly; the other fields match what the
    // fixture's run syncs to.
    nlohmann::json wipe_args(std::string confirmation) const {
        return {{"profileId", ana.id},
                {"projectId", "prj"},
                {"branchId", "main"},
                {"databaseName", "hist"},
                {"confirmation", confirmation}};
    }
    std::size_t fetches() const {
        return vendor->count("GET", support::VendorStandIn::connection_string_path("prj", "main"));
    }
};

TEST_F(RemoteWipe, AConfirmationThatDiffersInCaseOrSpacesTouchesNothing) {
    conversation("c");
    ASSERT_TRUE(run_now());
    CommandDispatcher dispatcher{command_table(), app->app()};
    HeadlessCaller caller{dispatcher};
    // One wrong in case, one with a leading space, one with a trailing space and one empty: the
    // comparison must neither trim nor fold case.
    for (auto const* wrong : {"Hist", " hist", "hist ", ""}) {
        auto const answer = caller.call("history_sync_wipe_remote", wipe_args(wrong));
        ASSERT_FALSE(answer.resolved()) << wrong;
        EXPECT_EQ(answer.value(), "Type hist to wipe the remote history copy");
    }
    // The run above accounts for the single fetch, so the four refused wipes added none.
    EXPECT_EQ(fetches(), 1U);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 1);
    // A reset sets this flag back to 0 on the state rows, so 7 means none of them was touched.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM history_sync_state WHERE first_backfill_completed = 1"), 7);
    // Fields missing altogether fail while the arguments are read, with a different error from the
    // one for a wrong confirmation.
    auto const mistyped = caller.call("history_sync_wipe_remote", nlohmann::json{{"profileId", ana.id}});
    ASSERT_FALSE(mistyped.resolved());
    EXPECT_NE(mistyped.json.find("invalid args"), std::string::npos) << mistyped.json;
}

TEST_F(RemoteWipe, AProfileBeingRemovedOrUnknownGetsTheRunsRefusalAndKeepsItsState) {
    conversation("c");
    ASSERT_TRUE(run_now());
    // Written after the run, so its upsert is still queued. A reset would drop that entry, which
    // the outbox comparison below would catch.
    conversation("d");
    auto const outbox_before = app->count("SELECT COUNT(*) FROM sync_outbox");
    auto const state_before = app->count("SELECT COUNT(*) FROM history_sync_state WHERE first_backfill_completed = 1");
    auto const fetched_before = fetches();
    CommandDispatcher dispatcher{command_table(), app->app()};
    HeadlessCaller caller{dispatcher};
    auto unknown = wipe_args("hist");
    unknown["profileId"] = "nobody";
    auto const refused = caller.call("history_sync_wipe_remote", unknown);
    ASSERT_FALSE(refused.resolved());
    EXPECT_EQ(refused.value(), "history sync refused for profile nobody: profile is not registered on this device");
    // There is no WHERE, so every profile on the device is marked as being removed.
    app->sql("UPDATE profiles SET state = 'removing'");
    auto const removing = caller.call("history_sync_wipe_remote", wipe_args("hist"));
    ASSERT_FALSE(removing.resolved());
    EXPECT_EQ(removing.value(), "history sync refused for profile " + ana.id + ": profile is being removed");
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), outbox_before);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM history_sync_state WHERE first_backfill_completed = 1"), state_before);
    EXPECT_EQ(fetches(), fetched_before) << "no string is fetched for a refused profile";
    // One and not two: c went up with the run, d was never pushed.
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 1) << "the remote copy stays";
}

TEST_F(RemoteWipe, DropsAndRecreatesThenTheNextRunBackfillsEverything) {
    conversation("c");
    message("m", "c", 1);
    ASSERT_TRUE(run_now());
    // A parked row counts as pending until the wipe.
    app->sql(
        "INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at, conflict, attempts) VALUES "
        "('messages', 'gone', '" +
        ana.id + "', 'upsert', 1, 1, 5)");
    CommandDispatcher dispatcher{command_table(), app->app()};
    HeadlessCaller caller{dispatcher};
    // The run emptied the outbox, so the one pending entry is the parked row inserted above.
    EXPECT_EQ(caller.call("history_sync_pending_count", nlohmann::json{{"profileId", ana.id}}).value(), 1);
    auto const wiped = caller.call("history_sync_wipe_remote", wipe_args("hist"));
    ASSERT_TRUE(wiped.resolved()) << wiped.json;
    // Success carries no data: the command answers with JSON null.
    EXPECT_EQ(wiped.value(), nullptr);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 0);
    // The wipe makes the schema again itself and does not leave that to the next run.
    EXPECT_EQ(remote->count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tavro_desktop'"), 8);
    auto const scope = history_sync_scope(config());
    // The seven state rows are still present but back at their start: version 0 makes the next
    // pull read from the beginning, and the cleared flag makes the next run back-fill.
    EXPECT_EQ(app->db([&](database::Db& db) {
        return db.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM history_sync_state WHERE sync_scope = ?1 AND last_pulled_version = 0 AND "
            "first_backfill_completed = 0",
            scope);
    }),
              7);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE synced_at IS NOT NULL"), 0);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM messages WHERE synced_at IS NOT NULL"), 0);
    EXPECT_EQ(caller.call("history_sync_pending_count", nlohmann::json{{"profileId", ana.id}}).value(), 0);
    auto const next = run_now();
    ASSERT_TRUE(next) << next.error().message;
    // Conversation c and message m, each queued once by the back-fill and pushed once.
    EXPECT_EQ(next->backfilled, 2U);
    EXPECT_EQ(next->pushed, 2U);
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.messages"), 1);
}

TEST_F(RemoteWipe, AWipeBeforeAnySchemaLeavesAnEmptyOne) {
    // No run came first, so the remote has no schema yet; the drop must accept that and the
    // creation must still follow.
    ASSERT_TRUE(app->run(wipe_remote_history(app->app(), config())));
    EXPECT_EQ(remote->count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'tavro_desktop'"), 8);
}

TEST_F(RemoteWipe, TheResetReachesTheWipedProfileOnly) {
    app->db([&](database::Db& db) -> Result<void> {
        // One profile id is a prefix of the other. A reset that matched scopes or profiles by
        // prefix would reach abc while clearing ab, and the checks on abc below would fail.
        TRY(
            db.execute("INSERT INTO conversations (id, profile_id, title, created_at, synced_at) VALUES "
                       "('ab1', 'ab', 't', 1, 5), ('abc1', 'abc', 't', 1, 5)"));
        TRY(
            db.execute("INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
                       "('conversations', 'ab1', 'ab', 'upsert', 1), ('conversations', 'abc1', 'abc', 'upsert', 1)"));
        auto const ab_scope = history_sync_scope({"ab", "p", "b", "d", {}});
        return reset_local_sync_state(db, ab_scope);
    });
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE profile_id = 'abc'"), 1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE profile_id = 'ab'"), 0);
    // The original mark of 5 is intact, not merely non-null.
    EXPECT_EQ(app->count("SELECT synced_at FROM conversations WHERE id = 'abc1'"), 5);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'ab1' AND synced_at IS NULL"), 1);
}

TEST_F(RemoteWipe, AFailureAtTheDropLeavesTheResetAndTheRemoteCopy) {
    conversation("c");
    conversation("gone");
    ASSERT_TRUE(run_now());
    // An unpushed deletion, parked, and an unpushed change.
    app->db([&](database::Db& db) -> Result<void> {
        TRY(database::enqueue_sync_outbox(db, "conversations", "gone", database::kSyncTombstone));
        TRY(db.execute("DELETE FROM conversations WHERE id = 'gone'"));
        // Parks every queued entry, which at this point is the tombstone alone. The upsert for c
        // is queued afterwards, so it stays unparked.
        TRY(db.execute("UPDATE sync_outbox SET conflict = 1, attempts = 5"));
        return database::mark_sync_upsert(db, "conversations", "c");
    });
    {
        // The inner block ends the fault before the later run_now, which has to succeed.
        tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "sync.wipe.before_drop=fail");
        EXPECT_FALSE(app->run(wipe_remote_history(app->app(), config())));
    }
    // Both rows are still there, "gone" included, because its deletion had not been pushed when
    // the wipe failed.
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 2);
    // The wipe reported failure, yet its reset has already taken effect; the next run therefore
    // back-fills everything.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM history_sync_state WHERE first_backfill_completed = 1"), 0);
    // The deletion stays queued, out of the parked state; the change goes (the back-fill queues it).
    EXPECT_EQ(queued(), std::vector<std::string>{"conversations:gone"});
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 1);
    CommandDispatcher dispatcher{command_table(), app->app()};
    HeadlessCaller caller{dispatcher};
    EXPECT_EQ(caller.call("history_sync_pending_count", nlohmann::json{{"profileId", ana.id}}).value(), 1);
    // The next run pushes it, and the pull from 0 leaves it deleted.
    ASSERT_TRUE(run_now());
    // This depends on the push going before the pull. The pull starts again from version 0, and if
    // the remote row were not yet marked deleted it would bring the conversation back.
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM conversations WHERE id = 'gone'"), 0);
    // A pushed deletion marks the remote row through deleted_at and keeps it, so the row can still
    // be found here.
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations WHERE id = 'gone' AND deleted_at IS "
                            "NOT NULL"),
              1);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

TEST_F(RemoteWipe, AQueuedTombstoneOutlivesASuccessfulWipeAndLeavesAtTheNextPush) {
    conversation("c");
    conversation("gone");
    ASSERT_TRUE(run_now());
    app->db([&](database::Db& db) -> Result<void> {
        TRY(database::enqueue_sync_outbox(db, "conversations", "gone", database::kSyncTombstone));
        TRY(db.execute("DELETE FROM conversations WHERE id = 'gone'"));
        return {};
    });
    ASSERT_TRUE(app->run(wipe_remote_history(app->app(), config())));
    // The wipe removed the remote row this tombstone was meant for, but the reset keeps the entry
    // all the same, just as it does when the drop fails.
    EXPECT_EQ(queued(), std::vector<std::string>{"conversations:gone"});
    auto const next = run_now();
    ASSERT_TRUE(next) << next.error().message;
    // Only c, put back by the back-fill, is remote. Pushing a deletion for a row that is not there
    // creates no empty row in its place, and the entry still leaves the outbox.
    EXPECT_EQ(remote->count("SELECT count(*) FROM tavro_desktop.conversations"), 1) << "the tombstone blanks nothing";
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox"), 0);
}

}  // namespace
}  // namespace tavro::sync::test
