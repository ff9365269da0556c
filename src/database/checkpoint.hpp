#pragma once
// Checkpoints of the write-ahead log of "chat.db": at start-up (inside the schema preparation),
// every 10 s while the program runs, when a window loses focus and at exit. Each managed
// checkpoint on the shared connection first purges expired retained tool results.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"

namespace tavro::database {

inline constexpr std::chrono::milliseconds kCheckpointInterval{10'000};
// Reason labels of managed checkpoints; they only appear in log lines.
inline constexpr std::string_view kCheckpointPeriodic = "periodic";
inline constexpr std::string_view kCheckpointWindowBlur = "window blur";
inline constexpr std::string_view kCheckpointAppExit = "app exit";

// "PRAGMA wal_checkpoint(RESTART|TRUNCATE)". A checkpoint that readers kept from completing still
// counts as done; only a database error or a missing result row fails.
Result<void> checkpoint_wal(Db& db, CheckpointMode mode);

enum class CheckpointOutcome { Completed, Failed, Skipped };

// A TRUNCATE checkpoint of the shared connection (purge first), logged with its reason; failures
// are logged, never returned. No pool yet: nothing happens (Skipped). Blocks for the pool's
// mutex and up to the busy timeout: run it on the blocking pool, or after the GTK loop ended.
CheckpointOutcome checkpoint_managed_db(DbPool* pool, std::string_view reason, Clock const& clock = system_clock());

// For the GTK thread: skips at once when another holder has the shared connection, and does
// not wait for other connections either (busy timeout 0 for this one checkpoint).
CheckpointOutcome try_checkpoint_managed_db(DbPool* pool, std::string_view reason, Clock const& clock = system_clock());

// Focus loss: queues checkpoint_managed_db on the blocking pool and returns at once. `pool` and
// `clock` must outlive the job.
void checkpoint_managed_db_soon(boost::asio::any_io_executor const& blocking, DbPool* pool, std::string_view reason,
                                Clock const& clock = system_clock());

namespace detail {
struct CheckpointRun;
}

// The periodic checkpoint (the shell's WalCheckpointTask state). Thread-safe.
class WalCheckpointTask {
public:
    WalCheckpointTask();
    ~WalCheckpointTask();  // stops the task
    WalCheckpointTask(WalCheckpointTask const&) = delete;
    WalCheckpointTask& operator=(WalCheckpointTask const&) = delete;

    // Checkpoints at once, then every `interval`, until stopped; a task started before is stopped
    // and replaced. The timer runs on `runtime`, each checkpoint on `blocking`; the next wait
    // starts only after a checkpoint finished, so they never overlap. `pool` and `clock` must
    // outlive both executors' threads.
    void start(boost::asio::any_io_executor const& runtime, boost::asio::any_io_executor blocking, DbPool& pool,
               Clock const& clock = system_clock(), std::chrono::milliseconds interval = kCheckpointInterval);

    // Never blocks. Once it returns no periodic checkpoint starts any more: one that waits for
    // the pool's mutex gives up when it gets it, so the exit checkpoint is the last one.
    void stop();

    bool running() const;

private:
    mutable std::mutex m_mutex;  // guards only the handle, never held during a checkpoint
    std::shared_ptr<detail::CheckpointRun> m_run;
};

}  // namespace tavro::database
