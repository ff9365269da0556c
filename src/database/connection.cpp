/*
 * Opens SQLite connections and lets one opener per path do the schema work while the others block
 * until it ends. init_db opens the file and hands it to prepare_or_follow, which asks a
 * process-wide registry whether this connection prepares or follows. The preparer holds a ticket
 * that reports the outcome when destroyed, so an early return from TRY frees the path for the next
 * opener. DbPool wraps one such connection, and open_pool_with_retry repeats the whole sequence
 * while the error text looks like a busy database.
 */
#include "database/connection.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <system_error>
#include <thread>

#include "core/logging.hpp"
#include "database/checkpoint.hpp"
#include "database/db_log.hpp"
#include "database/schema.hpp"

namespace tavro::database {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t elapsed_ms(SteadyClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

// One entry per database path: in progress while a connection prepares the schema, ready once
// it did in this launch. Absent paths were never prepared (or their preparer failed).
class SchemaPreparationRegistry {
public:
    static SchemaPreparationRegistry& instance() {
        static SchemaPreparationRegistry registry;
        return registry;
    }

    enum class Turn { Prepare, Follow };

    // Claims the path or blocks until its state is settled. If A and B open together, A finds no
    // entry, inserts InProgress and gets Prepare; B waits and gets Follow once the entry is Ready.
    // Whoever gets Prepare must call release for the key, or later openers stay blocked.
    Turn enter(std::filesystem::path const& key) {
        std::unique_lock lock(m_mutex);
        while (true) {
            auto const found = m_paths.find(key);
            if (found == m_paths.end()) {
                m_paths.emplace(key, State::InProgress);
                return Turn::Prepare;
            }
            if (found->second == State::Ready) return Turn::Follow;
            // A failed preparer removes the path, so after waking the first waiter to look
            // again becomes the new preparer.
            ++m_waiters[key];
            m_changed.notify_all();
            // The wait gives up the mutex so that release can change the map. The loop then looks
            // the key up afresh, because the entry may be gone and a wake-up alone proves nothing.
            m_changed.wait(lock);
            --m_waiters[key];
        }
    }

    void release(std::filesystem::path const& key, bool succeeded) {
        {
            std::lock_guard lock(m_mutex);
            if (succeeded) {
                m_paths[key] = State::Ready;
            } else {
                // Erasing the entry, rather than storing a failed state, is what makes the next
                // enter answer Prepare.
                m_paths.erase(key);
            }
        }
        m_changed.notify_all();
    }

    // A finished preparation only: one in progress keeps its preparer and its waiters.
    void forget(std::filesystem::path const& key) {
        std::lock_guard lock(m_mutex);
        auto const found = m_paths.find(key);
        if (found != m_paths.end() && found->second == State::Ready) m_paths.erase(found);
    }

    void wait_for_waiters(std::filesystem::path const& key, std::size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_waiters[key] >= count; });
    }

private:
    enum class State { InProgress, Ready };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::filesystem::path, State> m_paths;  // path comparison is component by component
    std::map<std::filesystem::path, std::size_t> m_waiters;
};

// Held by the one connection that prepares a path. Released on every way out, so a failed or
// abandoned preparation never leaves waiters blocked.
class PreparationTicket {
public:
    explicit PreparationTicket(std::filesystem::path path) : m_path(std::move(path)) {}
    PreparationTicket(PreparationTicket const&) = delete;
    PreparationTicket& operator=(PreparationTicket const&) = delete;
    ~PreparationTicket() { release(); }
    void succeed() {
        m_succeeded = true;
        release();
    }

private:
    void release() {
        if (m_released) return;
        // Makes the destructor do nothing after succeed. A second report would mark the path Ready
        // again, even if forget had removed it in between.
        m_released = true;
        SchemaPreparationRegistry::instance().release(m_path, m_succeeded);
    }
    std::filesystem::path m_path;
    bool m_succeeded = false;
    bool m_released = false;
};

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<Result<void>(Db&)>& preparation_hook() {
    static std::function<Result<void>(Db&)> hook;
    return hook;
}

Result<void> run_preparation_hook(Db& db) {
    std::function<Result<void>(Db&)> hook;
    {
        std::lock_guard lock(hook_mutex());
        // Copied under the lock and called after it is released, so a long hook does not hold up
        // the setter and a hook that replaces itself does not deadlock.
        hook = preparation_hook();
    }
    if (hook) return hook(db);
    return {};
}

std::optional<std::string> read_active_profile(DbOpenOptions const& options) {
    if (!options.active_profile) return std::nullopt;
    auto profile = options.active_profile();
    if (!profile) return std::nullopt;
    return *profile;
}

// Chat-platform bridge settings left from before profiles go to whoever is active now.
Result<void> adopt_unowned_messaging_config(Db& db, std::optional<std::string> const& profile) {
    // Without a profile the rows keep their NULL owner, and a later connection opened with a
    // profile adopts them.
    if (!profile) return {};
    TRY(db.execute("UPDATE messaging_config SET profile_id = ?1 WHERE profile_id IS NULL", *profile));
    return {};
}

Error explain_unreadable(std::filesystem::path const& path, Error error) {
    if (error.kind != ErrorKind::Corrupt) return error;
    error.message = "The local database " + path.string() + " cannot be read (" + error.message +
                    "). It is damaged or is not a database; it has been left as it is.";
    return error;
}

Result<Db> prepare_or_follow(DbOpenOptions const& options, Db db, std::optional<std::string> const& profile) {
    auto const started = SteadyClock::now();
    // Normalised as text only: "data/./chat.db" and "data/chat.db" share one key, but a symbolic
    // link and its target do not. The testing functions normalise the same way to reach the same
    // entry.
    std::filesystem::path const key = options.path.lexically_normal();
    auto const turn = SchemaPreparationRegistry::instance().enter(key);

    if (turn == SchemaPreparationRegistry::Turn::Follow) {
        auto const waited = elapsed_ms(started);
        if (waited > 50) db_log().debug("[Database] connection waited {} ms for schema preparation", waited);
        // The busy timeout and foreign_keys belong to the connection, not to the file, so a
        // follower sets them too although the schema is ready.
        TRY(configure_connection_with_timeout(db, options.busy_timeout));
        TRY(adopt_unowned_messaging_config(db, profile));
        return db;
    }

    PreparationTicket ticket(key);
    TRY(configure_connection_with_timeout(db, options.busy_timeout));
    TRY(setup_schema(db, *options.clock));
    TRY(run_preparation_hook(db));
    db_log().debug("[Database] schema prepared once for this launch in {} ms", elapsed_ms(started));
    TRY(adopt_unowned_messaging_config(db, profile));
    auto const checkpoint_started = SteadyClock::now();
    // The checkpoints count as part of the preparation: if one fails, succeed is not reached, this
    // open fails, and the next opener runs the steps again from the start.
    TRY(checkpoint_wal(db, CheckpointMode::Restart));
    TRY(checkpoint_wal(db, CheckpointMode::Truncate));
    db_log().debug("[Database] startup WAL checkpoint took {} ms", elapsed_ms(checkpoint_started));
    ticket.succeed();
    return db;
}

bool is_busy_text(std::string text) {
    // Works on the by-value copy, so the caller's message keeps its case. The unsigned char
    // parameter matters because std::tolower is undefined for negative values, which bytes outside
    // ASCII can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("database is locked") != std::string::npos || text.find("busy") != std::string::npos;
}

}  // namespace

Result<std::filesystem::path> get_db_path(std::filesystem::path const& app_data_dir) {
    if (app_data_dir.empty()) return fail(ErrorKind::Io, "app data dir");
    return app_data_dir / kDbFileName;
}

Result<void> configure_connection_with_timeout(Db& db, std::chrono::milliseconds busy_timeout) {
    TRY(db.set_busy_timeout(busy_timeout));
    TRY(
        db.execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA secure_delete=ON; PRAGMA "
                         "wal_autocheckpoint=200;"));
    static_assert(kWalAutocheckpointPages == 200, "keep the pragma text in step with the constant");
    TRY(db.execute_batch("PRAGMA foreign_keys=ON;"));
    return {};
}

std::int64_t database_now_ms(Clock const& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

Result<Db> init_db(DbOpenOptions const& options) {
    // Asked before the path is claimed, so a slow profile source does not lengthen the wait of
    // other openers.
    auto const profile = read_active_profile(options);
    std::error_code ignored;
    std::filesystem::create_directories(options.path.parent_path(), ignored);
    auto db = TRY(Db::open(options.path));
    auto prepared = prepare_or_follow(options, std::move(db), profile);
    if (!prepared) return fail(explain_unreadable(options.path, std::move(prepared).error()));
    return std::move(*prepared);
}

// ---- DbPool ----

DbPool::DbPool(Db db, std::chrono::milliseconds busy_timeout) : m_db(std::move(db)), m_busy_timeout(busy_timeout) {}
DbPool::~DbPool() = default;

Result<std::unique_ptr<DbPool>> DbPool::open(DbOpenOptions const& options) {
    auto db = TRY(init_db(options));
    return std::make_unique<DbPool>(std::move(db), options.busy_timeout);
}

// Waits for the current holder to finish. It must not be called from inside an operation on the
// same pool, as the mutex is not recursive.
bool DbPool::poisoned() const {
    std::lock_guard lock(m_mutex);
    return m_poisoned;
}

Error DbPool::poisoned_error() {
    return Error{"DB mutex poisoned: " + std::string(kPoisonedLockText), ErrorKind::Unavailable, std::nullopt};
}

Error DbPool::mark_poisoned(std::string_view what) {
    m_poisoned = true;
    db_log().error("[Database] a user of the shared connection failed inside it: {}", what);
    return Error{"database operation failed: " + std::string(what), ErrorKind::Internal, std::nullopt};
}

// Runs after an operation has returned, whether with a value or an error. After a throw it is not
// reached: the transaction stays open, but run_locked refuses further operations on the poisoned
// pool.
void DbPool::close_left_open_transaction() {
    if (m_db.is_autocommit()) return;
    db_log().error("[Database] a user of the shared connection left a transaction open; rolled back");
    (void)m_db.execute_batch("ROLLBACK");
}

Result<std::unique_ptr<DbPool>> open_pool_with_retry(DbOpenOptions const& options, RetrySleep sleep) {
    if (!sleep) sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
    for (int attempt = 1;; ++attempt) {
        // Each attempt is a full open. A failed preparation has already given its path back, so
        // the next attempt can prepare again.
        auto pool = DbPool::open(options);
        if (pool) return pool;
        Error error = std::move(pool).error();
        // Waiting helps only against a lock that someone else holds, so other errors go back at
        // once, unchanged.
        if (!is_busy_text(error.message)) return fail(std::move(error));
        if (attempt < kPoolOpenAttempts) {
            db_log().warn("[Database] startup open attempt {}/{} found the database busy: {}; retrying", attempt,
                          kPoolOpenAttempts, error.message);
            sleep(std::chrono::milliseconds(500) * attempt);
            continue;
        }
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(options.busy_timeout).count();
        error.message +=
            " (after " + std::to_string(attempt) + " attempts, each waiting up to " + std::to_string(seconds) + " s)";
        // The retry went by the message text, so the kind may still be a different one; callers
        // can now test for Busy.
        error.kind = ErrorKind::Busy;
        return fail(std::move(error));
    }
}

#ifdef TAVRO_TEST_BUILD
void set_schema_preparation_hook_for_testing(std::function<Result<void>(Db&)> hook) {
    std::lock_guard lock(hook_mutex());
    preparation_hook() = std::move(hook);
}

void wait_for_schema_waiters_for_testing(std::filesystem::path const& path, std::size_t count) {
    SchemaPreparationRegistry::instance().wait_for_waiters(path.lexically_normal(), count);
}

void forget_schema_preparation_for_testing(std::filesystem::path const& path) {
    SchemaPreparationRegistry::instance().forget(path.lexically_normal());
}
#endif

}  // namespace tavro::database
