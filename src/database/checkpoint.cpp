/*
 * Runs write-ahead log checkpoints, on request and periodically. The one-off managed calls and the
 * periodic task share managed_checkpoint, which purges first and turns errors into a log line and
 * an outcome, while the two checkpoint_wal functions return theirs. The periodic task is a
 * coroutine that sends each checkpoint to the blocking executor, then waits on a timer. It shares
 * a CheckpointRun with WalCheckpointTask, and the stop flag in it is read again once the
 * connection is held.
 */
#include "database/checkpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>

#include "core/logging.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "database/db_log.hpp"
#include "database/tool_results.hpp"

namespace tavro::database {

namespace asio = boost::asio;

namespace {

// Decides two waits at once: whether to queue for the shared connection, and whether SQLite may
// wait for locks held by other connections.
enum class LockWait { Wait, Skip };

Result<void> purge_and_checkpoint(Db& db, CheckpointMode mode, Clock const& clock) {
    TRY(purge_expired(db, database_now_ms(clock)));
    return checkpoint_wal(db, mode);
}

CheckpointOutcome managed_checkpoint(DbPool* pool, std::string_view reason, Clock const& clock, LockWait wait,
                                     std::atomic<bool> const* stopped) {
    if (pool == nullptr) return CheckpointOutcome::Skipped;
    auto op = [&](Db& db) -> Result<CheckpointOutcome> {
        // Checked under the mutex: after stop() returned, a periodic checkpoint that was still
        // waiting for the connection must not run after the exit checkpoint.
        if (stopped != nullptr && stopped->load()) return CheckpointOutcome::Skipped;
        Result<void> done;
        if (wait == LockWait::Skip) {
            // The connection is shared, so the pool's timeout is put back whether or not the
            // checkpoint worked; otherwise later users would fail at once on a lock they should
            // wait for. If the zero timeout cannot be set, the checkpoint is not tried, since it
            // could block the caller.
            done = db.set_busy_timeout(std::chrono::milliseconds(0));
            if (done) done = purge_and_checkpoint(db, CheckpointMode::Truncate, clock);
            (void)db.set_busy_timeout(pool->busy_timeout());
        } else {
            done = purge_and_checkpoint(db, CheckpointMode::Truncate, clock);
        }
        // Logged while holding the connection, so the lines of successive checkpoints keep
        // their order.
        if (!done) {
            db_log().warn("[Database] WAL checkpoint(TRUNCATE) failed during {}: {}", reason, done.error().message);
            return CheckpointOutcome::Failed;
        }
        db_log().debug("[Database] WAL checkpoint(TRUNCATE) completed: {}", reason);
        return CheckpointOutcome::Completed;
    };
    auto outcome = wait == LockWait::Wait ? pool->with_connection(op) : pool->try_with_connection(op);
    // The lambda reports its own failures as Failed, so an error here comes from the pool. Busy
    // means Skipped only for a caller that chose not to wait; with LockWait::Wait the same error
    // is warned about and counts as Failed.
    if (outcome) return *outcome;
    if (wait == LockWait::Skip && outcome.error().kind == ErrorKind::Busy) {
        db_log().debug("[Database] WAL checkpoint(TRUNCATE) during {} skipped: the shared connection is in use",
                       reason);
        return CheckpointOutcome::Skipped;
    }
    db_log().warn("[Database] WAL checkpoint(TRUNCATE) failed during {}: {}", reason, outcome.error().message);
    return CheckpointOutcome::Failed;
}

}  // namespace

Result<void> checkpoint_wal(Db& db, CheckpointMode mode) {
    auto statement = TRY(db.prepare(mode == CheckpointMode::Restart ? "PRAGMA wal_checkpoint(RESTART)"
                                                                    : "PRAGMA wal_checkpoint(TRUNCATE)"));
    auto const stepped = TRY(statement.step());
    if (stepped != StepResult::Row) return fail(ErrorKind::Database, "wal_checkpoint answered no row");
    return {};
}

Result<void> DbPool::checkpoint_wal(CheckpointMode mode, Clock const& clock) {
    return with_connection([&](Db& db) { return purge_and_checkpoint(db, mode, clock); });
}

CheckpointOutcome checkpoint_managed_db(DbPool* pool, std::string_view reason, Clock const& clock) {
    return managed_checkpoint(pool, reason, clock, LockWait::Wait, nullptr);
}

CheckpointOutcome try_checkpoint_managed_db(DbPool* pool, std::string_view reason, Clock const& clock) {
    return managed_checkpoint(pool, reason, clock, LockWait::Skip, nullptr);
}

void checkpoint_managed_db_soon(boost::asio::any_io_executor const& blocking, DbPool* pool, std::string_view reason,
                                Clock const& clock) {
    // The reason is copied into the job because the caller's string view may be gone by the time
    // it runs.
    asio::post(blocking, [pool, reason = std::string(reason), &clock] { checkpoint_managed_db(pool, reason, clock); });
}

// ---- WalCheckpointTask ----

struct detail::CheckpointRun {
    asio::any_io_executor blocking;
    DbPool* pool;
    Clock const* clock;
    std::chrono::milliseconds interval;
    std::atomic<bool> stopped{false};
    TaskHandle task;
};

namespace {

asio::awaitable<void> periodic_checkpoints(std::shared_ptr<detail::CheckpointRun> run) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Deadlines follow the schedule, not the end of the last checkpoint. With a 10 s interval, a
    // first checkpoint lasting 3 s is followed by one at 10 s. If it lasts 25 s, the next starts
    // at 25 s and the one after is due at 35 s.
    auto next = std::chrono::steady_clock::now();
    while (!run->stopped.load()) {
        // The checkpoint itself runs on the blocking pool: it may wait seconds for other
        // connections, which a run-time thread must never do.
        auto job = [&run]() -> Result<void> {
            managed_checkpoint(run->pool, kCheckpointPeriodic, *run->clock, LockWait::Wait, &run->stopped);
            return {};
        };
        auto ran = co_await run_blocking(run->blocking, std::move(job));
        (void)ran;
        if (run->stopped.load()) break;
        // After a long stall (a suspended machine) tick once, not once per missed interval.
        next = std::max(next + run->interval, std::chrono::steady_clock::now());
        timer.expires_at(next);
        // as_tuple hands back an aborted wait as a value instead of throwing, so the loop
        // condition sees the stop flag and ends the coroutine normally.
        auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
}

}  // namespace

WalCheckpointTask::WalCheckpointTask() = default;
WalCheckpointTask::~WalCheckpointTask() { stop(); }

void WalCheckpointTask::start(asio::any_io_executor const& runtime, asio::any_io_executor blocking, DbPool& pool,
                              Clock const& clock, std::chrono::milliseconds interval) {
    // Called before m_mutex is taken, because stop() locks it too and the mutex is not recursive.
    stop();
    auto run = std::make_shared<detail::CheckpointRun>();
    run->blocking = std::move(blocking);
    run->pool = &pool;
    run->clock = &clock;
    run->interval = interval;
    // Held across the spawn, so a concurrent stop() cannot take the run before its task handle is
    // set and cancel nothing.
    std::lock_guard lock(m_mutex);
    m_run = run;
    run->task = spawn_cancellable(runtime, periodic_checkpoints(run), "wal checkpoint task");
}

void WalCheckpointTask::stop() {
    std::shared_ptr<detail::CheckpointRun> run;
    {
        std::lock_guard lock(m_mutex);
        run = std::exchange(m_run, nullptr);
    }
    if (!run) return;
    // The flag first: the task checks it after every wake-up and under the pool's mutex.
    run->stopped.store(true);
    run->task.cancel();
}

bool WalCheckpointTask::running() const {
    // Tells whether a run is held, from start() until stop(), not whether a checkpoint is in
    // progress.
    std::lock_guard lock(m_mutex);
    return m_run != nullptr;
}

}  // namespace tavro::database
