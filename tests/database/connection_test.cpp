/*
 * Opens real database files and checks what callers can rely on, from the first open to sharing
 * one connection. Schema preparation runs once per file within a process: openers that arrive
 * meanwhile wait for it, and after a failure the next one prepares again. The startup open adds
 * retries, but only for a locked database; a damaged file or a bad path fails at once. Once a pool
 * exists, its callers take turns on one connection, and the later tests check what one holder
 * leaves behind for the next. The preparation tests need TAVRO_TEST_BUILD because they use its
 * hooks.
 */
#include "database/connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "database/db_jobs.hpp"
#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::must;
using testing::HasSubstr;

class ConnectionTest : public test::DatabaseTest {};

#ifdef TAVRO_TEST_BUILD
// Installs a preparation hook for one test and always takes it away again.
class PreparationHook {
public:
    explicit PreparationHook(std::function<Result<void>(Db&)> hook) {
        set_schema_preparation_hook_for_testing(std::move(hook));
    }
    // The hook is set through a free function and belongs to no single connection, while the
    // tests' lambdas refer to their own locals. Left installed, it would run in a later test's
    // open with references to variables that are gone. Declare it after whatever it captures, so
    // that it is destroyed first.
    ~PreparationHook() { set_schema_preparation_hook_for_testing({}); }
};
#endif

TEST_F(ConnectionTest, EveryConnectionGetsTheSameSettings) {
    // The first open prepares the schema and the second finds it done. Both are checked because,
    // apart from journal_mode, which the file remembers, these settings belong to a connection and
    // must be applied on every open.
    auto preparer = open();
    auto follower = open();
    struct Setting {
        std::string_view pragma;
        std::string expected;
    };
    Setting const settings[] = {
        {"PRAGMA foreign_keys", "1"},  {"PRAGMA journal_mode", "wal"},       {"PRAGMA synchronous", "1"},
        {"PRAGMA secure_delete", "1"}, {"PRAGMA wal_autocheckpoint", "200"}, {"PRAGMA busy_timeout", "5000"},
    };
    for (Db* db : {&preparer, &follower}) {
        for (auto const& setting : settings) {
            auto statement = must(db->prepare(setting.pragma));
            ASSERT_EQ(must(statement.step()), StepResult::Row);
            // journal_mode answers text and the others integers, so the column type decides how to
            // read the value before comparing it as a string.
            std::string value = statement.column_type(0) == ColumnType::Text
                                    ? must(statement.get<std::string>(0))
                                    : std::to_string(must(statement.get<std::int64_t>(0)));
            EXPECT_EQ(value, setting.expected) << setting.pragma;
        }
    }
}

#ifdef TAVRO_TEST_BUILD
TEST_F(ConnectionTest, ConcurrentFirstOpenersPrepareTheSchemaOnce) {
    constexpr std::size_t kOpeners = 4;
    std::atomic<int> preparations{0};
    // The preparer holds on until every other opener waits for it, so they truly overlap.
    PreparationHook hook([&](Db&) -> Result<void> {
        ++preparations;
        // With four openers the preparer waits here for the other three. Without this wait the
        // first could finish before the rest begin, and the test would pass without any overlap.
        wait_for_schema_waiters_for_testing(db_path(), kOpeners - 1);
        return {};
    });
    std::vector<std::thread> openers;
    // Each thread writes only its own element, so no lock is needed. The elements are int and not
    // bool because a vector of bool packs its values together, and neighbouring writes would race.
    std::vector<int> schema_seen(kOpeners, 0);
    for (std::size_t i = 0; i < kOpeners; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        openers.emplace_back([&, i] {
            auto db = init_db(options());
            // A failed open leaves the slot at 0, which the check for all ones then catches.
            if (!db) return;
            // Returning only after the schema exists: the table is there at once.
            auto tables = db->query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages'");
            schema_seen[i] = tables ? static_cast<int>(*tables) : 0;
        });
    }
    for (auto& opener : openers)
        opener.join();
    EXPECT_EQ(preparations.load(), 1);
    EXPECT_THAT(schema_seen, testing::Each(1));
}

TEST_F(ConnectionTest, AWaiterPreparesAgainWhenThePreparerFails) {
    std::atomic<int> preparations{0};
    PreparationHook hook([&](Db&) -> Result<void> {
        // The first preparer waits until the other opener is waiting and only then fails, so the
        // second run comes from a waiter and not from a late arrival.
        if (++preparations == 1) {
            wait_for_schema_waiters_for_testing(db_path(), 1);
            return fail(ErrorKind::Database, "first preparation broke");
        }
        return {};
    });
    // A Result has to hold something before its thread assigns it; an error makes sure a thread
    // that never ran is not taken for a success.
    Result<Db> first = fail("not run");
    Result<Db> second = fail("not run");
    std::thread a([&] { first = init_db(options()); });
    std::thread b([&] { second = init_db(options()); });
    a.join();
    b.join();
    EXPECT_EQ(preparations.load(), 2);
    // Exactly one open succeeds, but which thread prepares first is up to the scheduler, so the
    // failed one is picked afterwards. Only the opener whose preparation broke gets the error; the
    // waiter does not inherit it.
    EXPECT_NE(first.has_value(), second.has_value());
    auto const& failed = first ? second : first;
    EXPECT_EQ(failed.error().message, "first preparation broke");
}

TEST_F(ConnectionTest, TheNextOpenerPreparesAgainAfterAFailureAndLaterOpenersDoNot) {
    std::atomic<int> preparations{0};
    PreparationHook hook([&](Db&) -> Result<void> {
        if (++preparations == 1) return fail(ErrorKind::Database, "first preparation broke");
        return {};
    });
    EXPECT_FALSE(init_db(options()));
    EXPECT_TRUE(init_db(options()));
    EXPECT_TRUE(init_db(options()));
    // The first open fails in run 1, the second succeeds in run 2, and the third finds the schema
    // ready and adds none.
    EXPECT_EQ(preparations.load(), 2);
}

// The crash tests' next start in their own process: a new launch prepares the file again, once.
TEST_F(ConnectionTest, AForgottenPreparationRunsAgainAtTheNextOpenerOnly) {
    std::atomic<int> preparations{0};
    PreparationHook hook([&](Db&) -> Result<void> {
        ++preparations;
        return {};
    });
    EXPECT_TRUE(init_db(options()));
    EXPECT_TRUE(init_db(options()));
    EXPECT_EQ(preparations.load(), 1);
    // Forgets only what the process remembers about this path; the file keeps its tables, so
    // preparation must also work on a file that is already prepared.
    forget_schema_preparation_for_testing(db_path());
    EXPECT_TRUE(init_db(options()));
    EXPECT_TRUE(init_db(options()));
    EXPECT_EQ(preparations.load(), 2);
}
#endif

// The label becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores. An empty owner_after means the row stays without an owner.
struct ProfileCase {
    std::string_view label;
    ActiveProfileSource source;
    std::optional<std::string> owner_after;
};

class UnownedMessagingConfigTest : public ConnectionTest, public testing::WithParamInterface<ProfileCase> {};

TEST_P(UnownedMessagingConfigTest, GoesToTheActiveProfileAtEveryOpen) {
    {
        // The first connection closes with this block. Its open has already prepared the schema,
        // so the change seen at the second open has to come from work done at every open, not from
        // the one-time preparation.
        auto db = open();
        must(db.execute("INSERT INTO messaging_config (platform, profile_id) VALUES ('telegram', NULL)"));
    }
    auto with_profile = options();
    with_profile.active_profile = GetParam().source;
    auto db = must(init_db(with_profile));
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>("SELECT profile_id FROM messaging_config")),
              GetParam().owner_after);
}

// Three cases have no usable profile and leave the row at NULL. One of them answers an error for
// its settings, and the open must still succeed. Only the last case, with profile-1 active, claims
// the row.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnownedMessagingConfigTest,
    testing::Values(
        ProfileCase{"no_source", ActiveProfileSource{}, std::nullopt},
        ProfileCase{"no_active_profile", [] { return Result<std::optional<std::string>>(std::nullopt); }, std::nullopt},
        ProfileCase{"unreadable_settings",
                    []() -> Result<std::optional<std::string>> { return fail(ErrorKind::Corrupt, "bad settings"); },
                    std::nullopt},
        ProfileCase{"active_profile",
                    [] { return Result<std::optional<std::string>>(std::optional<std::string>("profile-1")); },
                    "profile-1"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(ConnectionTest, StartupOpenRetriesABusyDatabaseThenGivesUpWithTheAttemptCount) {
    test::LogCapture log;
    // Held exclusively before the file ever went to WAL: every opener finds it locked.
    auto locker = open_raw();
    // Outside WAL mode an exclusive transaction shuts out readers as well as writers, so an opener
    // cannot get even as far as a first read.
    must(locker.execute_batch("CREATE TABLE placeholder (x); BEGIN EXCLUSIVE; INSERT INTO placeholder VALUES (1);"));

    auto busy_options = options();
    // The value is a full second because the final message repeats it as "1 s".
    busy_options.busy_timeout = std::chrono::milliseconds(1000);
    std::vector<std::chrono::milliseconds> sleeps;
    // The pauses are passed in as a function, so the test records them and does not sleep. The
    // busy timeout inside each attempt is still real time.
    auto const pool = open_pool_with_retry(busy_options, [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); });
    ASSERT_FALSE(pool);
    EXPECT_THAT(pool.error().message, HasSubstr("database is locked"));
    EXPECT_THAT(pool.error().message, testing::EndsWith("(after 4 attempts, each waiting up to 1 s)"));
    // Each pause is 500 ms longer than the one before, and there are three for four attempts,
    // since nothing follows the last one.
    EXPECT_EQ(sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                      std::chrono::milliseconds(1500)}));
    // Only attempts that will be repeated are logged. The fourth is reported through the returned
    // error instead.
    auto const warnings = log.lines_containing("found the database busy");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_THAT(warnings[0], HasSubstr("WARN [Database] startup open attempt 1/4 found the database busy: "));
    EXPECT_THAT(warnings[2], HasSubstr("attempt 3/4"));

    // Nothing of the failed attempts sticks: once the lock is gone the same launch opens.
    must(locker.execute_batch("ROLLBACK"));
    EXPECT_TRUE(open_pool_with_retry(busy_options, [](std::chrono::milliseconds) {}));
}

TEST_F(ConnectionTest, StartupOpenDoesNotRetryOtherFailures) {
    std::filesystem::create_directories(home.root() / "data");
    // A plain file stands where the path needs a folder, so the database cannot be opened there
    // however often it is tried.
    std::ofstream(home.root() / "data" / "not-a-folder") << "x";
    auto bad = options();
    bad.path = home.root() / "data" / "not-a-folder" / "chat.db";
    int sleeps = 0;
    auto const pool = open_pool_with_retry(bad, [&](std::chrono::milliseconds) { ++sleeps; });
    ASSERT_FALSE(pool);
    EXPECT_EQ(sleeps, 0);
    // The attempt count is added only when retries were used up, so this error must come through
    // without it.
    EXPECT_THAT(pool.error().message, testing::Not(HasSubstr("attempts")));
}

struct UnreadableCase {
    std::string_view label;
    std::string bytes;
};

class UnreadableFileTest : public ConnectionTest, public testing::WithParamInterface<UnreadableCase> {};

// Binary mode keeps every byte, which the comparison with the original content depends on.
std::string read_bytes(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(UnreadableFileTest, IsReportedClearlyAndLeftAsItIs) {
    std::filesystem::create_directories(db_path().parent_path());
    {
        std::ofstream out(db_path(), std::ios::binary);
        out << GetParam().bytes;
    }
    // The function is called only for a pause between attempts, so being called at all means that
    // damage was taken for a lock.
    auto const pool = open_pool_with_retry(options(), [](std::chrono::milliseconds) { FAIL() << "retried"; });
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().kind, ErrorKind::Corrupt);
    EXPECT_THAT(pool.error().message, HasSubstr(db_path().string()));
    EXPECT_THAT(pool.error().message, HasSubstr("damaged or is not a database"));
    // The file must stay byte for byte as it was: opening must neither repair it nor replace it
    // with a new database.
    EXPECT_EQ(read_bytes(db_path()), GetParam().bytes);
}

// The seed is fixed and the standard defines this generator's sequence, so every run tests the
// same bytes and a failure can be repeated.
std::string random_bytes(std::size_t count) {
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// The last case starts with the signature of a real SQLite file and continues with noise, so it
// passes a check of the signature and fails further on. Its length of 16 is given because the
// signature ends in a zero byte, at which the string constructor would otherwise stop; 16 + 4080
// makes 4096 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableFileTest,
                         testing::Values(UnreadableCase{"random_bytes", random_bytes(8192)},
                                         UnreadableCase{"text_file", std::string(3000, 'a') + "\nnot a database\n"},
                                         UnreadableCase{"damaged_header",
                                                        std::string("SQLite format 3\0", 16) + random_bytes(4080)}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(ConnectionTest, AHolderThatThrowsPoisonsThePoolForEveryLaterCaller) {
    auto pool = must(DbPool::open(options()));
    // The exception does not reach the caller. with_connection turns it into an error and marks
    // the pool, because nobody can tell what state the callback left behind.
    auto const thrown = pool->with_connection([](Db&) -> Result<void> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
    bool ran = false;
    auto const later = pool->with_connection([&](Db&) -> Result<void> {
        ran = true;
        return {};
    });
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, "DB mutex poisoned: poisoned lock: another task failed inside");
    // The later callback must not even start; an error returned after running it would be too
    // late.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(pool->poisoned());
}

TEST_F(ConnectionTest, ATransactionLeftOpenByAHolderIsRolledBackBeforeTheNext) {
    auto pool = must(DbPool::open(options()));
    must(pool->with_connection([](Db& db) -> Result<void> {
        // The callback returns success with its transaction still open. Success does not imply a
        // commit, so the pool has to discard the insert.
        TRY(db.execute_batch("BEGIN IMMEDIATE"));
        TRY(db.execute("INSERT INTO conversations (id, title, created_at) VALUES ('c', 't', 1)"));
        return {};
    }));
    auto const state = must(pool->with_connection([](Db& db) -> Result<std::pair<bool, std::int64_t>> {
        auto const rows = TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM conversations"));
        // Autocommit shows that no transaction is open any more, and the row count shows that it
        // was rolled back and not committed.
        return std::pair{db.is_autocommit(), rows};
    }));
    EXPECT_TRUE(state.first);
    EXPECT_EQ(state.second, 0);
}

TEST_F(ConnectionTest, TryWithConnectionDoesNotWaitForAnotherHolder) {
    auto pool = must(DbPool::open(options()));
    std::promise<void> holding;
    std::promise<void> release;
    std::thread holder([&] {
        (void)pool->with_connection([&](Db&) -> Result<void> {
            holding.set_value();
            release.get_future().wait();
            return {};
        });
    });
    holding.get_future().wait();
    // The holder is inside its callback by now and leaves only after release, so this attempt is
    // sure to meet a connection in use.
    auto const attempt = pool->try_with_connection([](Db&) -> Result<void> { return {}; });
    release.set_value();
    holder.join();
    // The check waits until after the join: a failed ASSERT returns from the test, and destroying
    // a thread that is not joined would end the whole process.
    ASSERT_FALSE(attempt);
    EXPECT_EQ(attempt.error().kind, ErrorKind::Busy);
    // The same call works once the holder has left, so being busy leaves no mark on the pool,
    // unlike a thrown exception.
    EXPECT_TRUE(pool->try_with_connection([](Db&) -> Result<void> { return {}; }));
}

TEST_F(ConnectionTest, RunDbWorksOnTheBlockingPoolAndResumesOnTheRunTime) {
    auto runtime = must(Runtime::start(RuntimeOptions{1, 1}));
    auto pool = must(DbPool::open(options()));
    struct Seen {
        bool job_on_blocking = false;
        bool resumed_on_runtime = false;
        std::int64_t tables = 0;
    };
    // The coroutine reaches its captures through this lambda object, so the object must live until
    // the coroutine ends. It is a named local and the test waits for the result below, which
    // ensures that.
    auto task = [&]() -> boost::asio::awaitable<Seen> {
        Seen seen;
        // op writes to seen on a blocking thread, but the coroutine is suspended until run_db is
        // done, so the two never touch it together.
        auto op = [&](Db& db) -> Result<std::int64_t> {
            seen.job_on_blocking = runtime->running_in_blocking_thread();
            return db.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
        };
        auto tables = co_await run_db(runtime->blocking_executor(), *pool, op);
        seen.resumed_on_runtime = runtime->running_in_runtime_thread();
        // A failed query becomes -1, which the check for more than 30 tables rejects.
        seen.tables = tables ? *tables : -1;
        co_return seen;
    };
    // The test's own thread waits here. It is not one of the run-time's threads, so blocking it
    // does not hold up the coroutine.
    auto const seen = boost::asio::co_spawn(runtime->executor(), task(), boost::asio::use_future).get();
    EXPECT_TRUE(seen.job_on_blocking);
    EXPECT_TRUE(seen.resumed_on_runtime);
    EXPECT_GT(seen.tables, 30);
    // The pool was declared after the run-time and would be destroyed first, so the threads have
    // to end here while the pool still exists.
    runtime->stop();
}

TEST(DatabaseLocation, IsChatDbInTheDataFolderAndNeedsOne) {
    EXPECT_EQ(must(get_db_path("/data/tavro")), std::filesystem::path("/data/tavro/chat.db"));
    // An empty folder is an error. Joining it anyway would give a bare chat.db in whatever folder
    // the process happens to run in.
    auto const none = get_db_path({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "app data dir");
}

TEST(DatabaseClock, ReadsZeroBefore1970) {
    // Times before the epoch are cut to 0, so -5 reads as 0, while later times pass through
    // unchanged to the millisecond.
    EXPECT_EQ(database_now_ms(ManualClock(-5)), 0);
    EXPECT_EQ(database_now_ms(ManualClock(1'700'000'000'123)), 1'700'000'000'123);
}

}  // namespace
}  // namespace tavro::database
