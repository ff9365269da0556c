#pragma once
// Connections to "chat.db": the settings every connection gets, the once-per-launch schema
// preparation, and the shared connection (DbPool) of the long-lived services.
//
// Everything here blocks (file I/O, SQLite's 5 s busy wait, the retry sleeps at start-up): call
// it from the blocking pool (see db_jobs.hpp), never from the GTK thread or a run-time thread.
#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::database {

inline constexpr std::string_view kDbFileName = "chat.db";
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
inline constexpr int kWalAutocheckpointPages = 200;
inline constexpr int kPoolOpenAttempts = 4;
// What a poisoned lock says about itself; callers see "DB mutex poisoned: " + this.
inline constexpr std::string_view kPoisonedLockText = "poisoned lock: another task failed inside";

enum class CheckpointMode { Restart, Truncate };

// Answers the active profile id (the settings key "activeProfileId"), nothing when none is set.
// The settings store is wired in by whoever builds the options; an error counts as no profile.
using ActiveProfileSource = std::function<Result<std::optional<std::string>>()>;

struct DbOpenOptions {
    std::filesystem::path path;          // from get_db_path
    ActiveProfileSource active_profile;  // empty: no profile is active
    std::chrono::milliseconds busy_timeout = kBusyTimeout;
    Clock const* clock = &system_clock();  // the schema run's "now" (purges, repairs)
};

// "chat.db" inside the application data directory; fails with "app data dir" when there is none.
Result<std::filesystem::path> get_db_path(std::filesystem::path const& app_data_dir);

// The connection settings, in order: the busy timeout; WAL, synchronous NORMAL, secure_delete and
// an autocheckpoint every 200 pages; then foreign keys on, which Debian's SQLite leaves off by
// default although every ON DELETE CASCADE of the schema relies on them.
Result<void> configure_connection_with_timeout(Db& db, std::chrono::milliseconds busy_timeout = kBusyTimeout);

// Opens and configures a new connection; the first opener of a path in this launch prepares the
// schema (with its migrations and the start-up checkpoints) while later openers wait for it.
// A file that is not a database, or a damaged one, fails with ErrorKind::Corrupt and a message
// saying so; it is never overwritten.
Result<Db> init_db(DbOpenOptions const& options);

// Unix milliseconds of `clock`, 0 for a clock set before 1970; what every time column holds.
std::int64_t database_now_ms(Clock const& clock);

// The one shared connection, behind a mutex. Created once at start-up, never replaced.
// A holder that throws leaves the pool poisoned: every later call fails with
// "DB mutex poisoned: poisoned lock: another task failed inside" and the operation does not run.
class DbPool {
public:
    static Result<std::unique_ptr<DbPool>> open(DbOpenOptions const& options);
    explicit DbPool(Db db, std::chrono::milliseconds busy_timeout = kBusyTimeout);
    ~DbPool();
    DbPool(DbPool const&) = delete;
    DbPool& operator=(DbPool const&) = delete;

    // Runs `op(Db&)` under the mutex and answers its Result. Blocks while another holder runs.
    template <typename F>
    auto with_connection(F&& op) -> std::invoke_result_t<F&, Db&> {
        std::unique_lock lock(m_mutex);
        return run_locked(op);
    }
    // The same, but fails with ErrorKind::Busy at once when another holder has the connection;
    // for callers that must not wait (the GTK thread).
    template <typename F>
    auto try_with_connection(F&& op) -> std::invoke_result_t<F&, Db&> {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return fail(ErrorKind::Busy, "the shared database connection is in use");
        return run_locked(op);
    }

    // Purges expired retained tool results, then checkpoints the log (see checkpoint.hpp).
    Result<void> checkpoint_wal(CheckpointMode mode, Clock const& clock = system_clock());

    bool poisoned() const;
    // The busy timeout the connection was configured with.
    std::chrono::milliseconds busy_timeout() const { return m_busy_timeout; }

private:
    template <typename F>
    auto run_locked(F& op) -> std::invoke_result_t<F&, Db&> {
        if (m_poisoned) return fail(poisoned_error());
        try {
            auto result = op(m_db);
            close_left_open_transaction();
            return result;
        } catch (std::exception const& exception) {
            return fail(mark_poisoned(exception.what()));
        } catch (...) {
            return fail(mark_poisoned("unknown exception"));
        }
    }
    static Error poisoned_error();
    Error mark_poisoned(std::string_view what);
    // A holder that returns inside a transaction would drag the next holder into it.
    void close_left_open_transaction();

    mutable std::mutex m_mutex;
    Db m_db;
    std::chrono::milliseconds m_busy_timeout;
    bool m_poisoned = false;
};

// Start-up entry: DbPool::open, retried while the database is busy (4 attempts, sleeping 500,
// 1000 and 1500 ms between them). The final busy failure reads
// "{error} (after 4 attempts, each waiting up to 5 s)". `sleep` defaults to this_thread::sleep_for.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;
Result<std::unique_ptr<DbPool>> open_pool_with_retry(DbOpenOptions const& options, RetrySleep sleep = {});

#ifdef TAVRO_TEST_BUILD
// Runs on the preparing connection right after the schema run; its error fails the preparation.
void set_schema_preparation_hook_for_testing(std::function<Result<void>(Db&)> hook);
// Blocks until `count` openers are waiting for the preparation of `path` in progress.
void wait_for_schema_waiters_for_testing(std::filesystem::path const& path, std::size_t count);
// As at a new launch: the next opener of `path` prepares its schema again.
void forget_schema_preparation_for_testing(std::filesystem::path const& path);
#endif

}  // namespace tavro::database
