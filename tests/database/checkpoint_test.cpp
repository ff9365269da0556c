/*
 * Runs WAL checkpoints on a real database file and judges them by the outcome returned, the size
 * of the -wal file and the captured log lines. The direct calls are tried with expired tool
 * results to purge, with a reader on an old snapshot, without a pool and while another thread
 * holds the connection. The periodic task is then tested on a real run-time, where the order of
 * shutdown matters: the task stops first, then the run-time's threads end, and the pool goes last.
 */
#include "database/checkpoint.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "database/tool_results.hpp"
#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::count_rows;
using test::must;

constexpr std::int64_t kNow = 1'700'000'000'000;

class CheckpointTest : public test::DatabaseTest {
protected:
    // A missing -wal file counts as 0 bytes, so 0 alone does not prove that a checkpoint emptied
    // it. Tests that rely on this first check that the log had grown.
    std::uintmax_t wal_bytes() const {
        std::error_code missing;
        auto const size = std::filesystem::file_size(db_path().string() + "-wal", missing);
        return missing ? 0 : size;
    }
    // Writes 200 conversations, enough to leave frames in the log. The prefix keeps the ids of two
    // calls apart, as in before-0 and after-0.
    void write_some_rows(DbPool& pool, std::string_view prefix) {
        must(pool.with_connection([&](Db& db) -> Result<void> {
            for (int i = 0; i < 200; ++i) {
                test::insert_conversation(db, std::string(prefix) + std::to_string(i), "p");
            }
            return {};
        }));
    }
};

TEST_F(CheckpointTest, AManagedCheckpointPurgesExpiredResultsThenEmptiesTheLog) {
    test::LogCapture log;
    auto pool = must(DbPool::open(options()));
    auto const handle = must(pool->with_connection([](Db& db) -> Result<std::string> {
        test::insert_conversation(db, "c", "p");
        auto const reply = capture_in_db(db, "p", "c", "call", "a retained result", kNow);
        if (!reply) return fail(reply.error().to_error());
        return std::string(*reply);
    }));
    write_some_rows(*pool, "filler-");
    ASSERT_GT(wal_bytes(), 0u);

    // The result was captured at kNow, so this clock stands exactly at the end of its retention;
    // the limit itself already counts as expired.
    ManualClock const expired(kNow + kResultRetentionMs);
    EXPECT_EQ(checkpoint_managed_db(pool.get(), kCheckpointWindowBlur, expired), CheckpointOutcome::Completed);
    // This also proves the order. The purge writes to the log itself, so a purge after the
    // checkpoint would leave bytes behind here.
    EXPECT_EQ(wal_bytes(), 0u);
    // The purge clears the payload but keeps the artifact's row, while the chunks are deleted
    // outright.
    EXPECT_EQ(must(pool->with_connection([](Db& db) {
                  return db.query_one<std::int64_t>("SELECT COUNT(*) FROM tool_result_artifacts WHERE payload IS NULL");
              })),
              1);
    EXPECT_EQ(must(pool->with_connection(
                  [](Db& db) { return db.query_one<std::int64_t>("SELECT COUNT(*) FROM tool_result_chunks"); })),
              0);
    EXPECT_THAT(log.lines_containing("WAL checkpoint(TRUNCATE)"),
                testing::ElementsAre("DEBUG [Database] WAL checkpoint(TRUNCATE) completed: window blur"));
    (void)handle;
}

TEST_F(CheckpointTest, AReaderOnAnOlderSnapshotDoesNotMakeItFail) {
    auto quick = options();
    // Keeps waits on locks short, since the open reader below will not give way by itself.
    quick.busy_timeout = std::chrono::milliseconds(50);
    auto pool = must(DbPool::open(quick));
    write_some_rows(*pool, "before-");
    auto reader = open_raw();
    must(reader.execute_batch("BEGIN"));
    // This read is needed: a plain BEGIN takes no snapshot until the first read. Without it the
    // reader would not be holding back the log written next.
    EXPECT_EQ(count_rows(reader, "SELECT COUNT(*) FROM conversations"), 200);
    write_some_rows(*pool, "after-");

    // Completed does not promise an empty log. The reader still needs the older state, so the file
    // keeps its bytes, and a later checkpoint empties it once the reader has committed.
    EXPECT_EQ(checkpoint_managed_db(pool.get(), kCheckpointPeriodic), CheckpointOutcome::Completed);
    EXPECT_GT(wal_bytes(), 0u);
    must(reader.execute_batch("COMMIT"));
    EXPECT_EQ(checkpoint_managed_db(pool.get(), kCheckpointPeriodic), CheckpointOutcome::Completed);
    EXPECT_EQ(wal_bytes(), 0u);
}

TEST_F(CheckpointTest, WithoutAPoolNothingHappens) {
    EXPECT_EQ(checkpoint_managed_db(nullptr, kCheckpointAppExit), CheckpointOutcome::Skipped);
    EXPECT_EQ(try_checkpoint_managed_db(nullptr, kCheckpointWindowBlur), CheckpointOutcome::Skipped);
}

TEST_F(CheckpointTest, TheNonBlockingVariantSkipsWhileTheConnectionIsInUse) {
    test::LogCapture log;
    auto pool = must(DbPool::open(options()));
    std::promise<void> holding;
    std::promise<void> release;
    // The holder reports from inside with_connection and then blocks there, so once holding is
    // ready the connection is certainly in use, with no sleep or guess about timing.
    std::thread holder([&] {
        (void)pool->with_connection([&](Db&) -> Result<void> {
            holding.set_value();
            release.get_future().wait();
            return {};
        });
    });
    holding.get_future().wait();
    // The outcome is only stored here and checked after the join, so the holder is released
    // whatever the answer was.
    auto const outcome = try_checkpoint_managed_db(pool.get(), kCheckpointWindowBlur);
    release.set_value();
    holder.join();
    EXPECT_EQ(outcome, CheckpointOutcome::Skipped);
    EXPECT_EQ(try_checkpoint_managed_db(pool.get(), kCheckpointWindowBlur), CheckpointOutcome::Completed);
    // The connection is back on its usual busy timeout afterwards.
    EXPECT_EQ(must(pool->with_connection([](Db& db) { return db.query_one<std::int64_t>("PRAGMA busy_timeout"); })),
              5000);
}

class CheckpointTaskTest : public CheckpointTest {
protected:
    // The pool is opened before the run-time whose threads will use it.
    void SetUp() override {
        pool = must(DbPool::open(options()));
        runtime = must(Runtime::start(RuntimeOptions{2, 2}));
    }
    // The run-time's threads end before the pool they use goes away.
    void TearDown() override { runtime->stop(); }

    // Members are destroyed from the bottom up, so the log capture outlives both the run-time and
    // the pool and can take their last lines.
    test::LogCapture log;
    std::unique_ptr<DbPool> pool;
    std::unique_ptr<Runtime> runtime;
};

TEST_F(CheckpointTaskTest, ChecksAtOnceWhenStartedAndAgainAfterEachInterval) {
    WalCheckpointTask task;
    // With an interval of an hour, the line awaited next can only come from the check made at the
    // start.
    task.start(runtime->executor(), runtime->blocking_executor(), *pool, system_clock(), std::chrono::hours(1));
    ASSERT_TRUE(log.wait_for("completed: periodic", 1));
    // A second start replaces the first task and checks at once too.
    task.start(runtime->executor(), runtime->blocking_executor(), *pool, system_clock(), std::chrono::milliseconds(1));
    // The two starts account for two lines at most, so reaching four needs checks made by the
    // interval.
    ASSERT_TRUE(log.wait_for("completed: periodic", 4));
    EXPECT_TRUE(task.running());
    task.stop();
    EXPECT_FALSE(task.running());
}

TEST_F(CheckpointTaskTest, NoPeriodicCheckpointFollowsTheExitCheckpoint) {
    WalCheckpointTask task;
    task.start(runtime->executor(), runtime->blocking_executor(), *pool, system_clock(), std::chrono::milliseconds(1));
    ASSERT_TRUE(log.wait_for("completed: periodic", 3));
    // Stopping the task comes before the exit checkpoint. A check already under way may still
    // finish, but none may report after the exit line.
    task.stop();
    EXPECT_EQ(checkpoint_managed_db(pool.get(), kCheckpointAppExit), CheckpointOutcome::Completed);
    // TearDown stops the run-time again after this, so stop() has to bear a second call.
    runtime->stop();  // whatever was still in flight has finished now

    auto const lines = log.lines_containing("WAL checkpoint(TRUNCATE) completed");
    ASSERT_FALSE(lines.empty());
    // Earlier periodic lines are expected and their number is open; only the last line is fixed.
    EXPECT_EQ(lines.back(), "DEBUG [Database] WAL checkpoint(TRUNCATE) completed: app exit");
}

}  // namespace
}  // namespace tavro::database
