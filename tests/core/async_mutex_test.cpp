/*
 * Checks the ordering, hand-over, cancellation and release rules of AsyncMutex and AsyncRwLock.
 * Most tests drive coroutines on a single-threaded io_context that is polled by hand, so every
 * interleaving is fixed and results can be compared as exact sequences. Timeouts run on
 * ManualTimers, which the test advances itself. One test uses a real multi-threaded Runtime
 * instead, to show that the mutex also excludes across threads.
 */
#include "core/async_mutex.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "core/async_rwlock.hpp"
#include "core/runtime.hpp"
#include "core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavro::AsyncMutex;
using tavro::AsyncRwLock;
using tavro::ErrorKind;

// One thread, run until nothing is ready: waiters queue in exactly the order they are started.
class LockTest : public testing::Test {
protected:
    void run() {
        // A context that has run out of work is stopped, and poll would then return at once
        // without running anything, so it has to be restarted before each round.
        m_io.restart();
        m_io.poll();
    }
    // Returns once the task has finished or is suspended, so consecutive calls fix the order in
    // which tasks reach a lock. An exception from the task is rethrown out of poll and fails the
    // test instead of vanishing.
    void start(asio::awaitable<void> task) {
        asio::co_spawn(m_io, std::move(task), [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
        run();
    }
    asio::io_context m_io;
};

// Going through the queue lets every handler that is already ready run before the caller
// continues.
asio::awaitable<void> yield() { co_await asio::post(asio::use_awaitable); }

// Takes the mutex, records `id`, yields once while holding it, releases.
asio::awaitable<void> take_and_record(AsyncMutex& mutex, int id, std::vector<int>& order) {
    auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await yield();
}

TEST_F(LockTest, MutexHandsOverInArrivalOrderWithoutBarging) {
    AsyncMutex mutex;
    std::vector<int> order;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    // Each start polls until the task is suspended inside lock(), so the ids join the queue as 0
    // to 4.
    for (int id = 0; id < 5; ++id)
        start(take_and_record(mutex, id, order));
    EXPECT_EQ(mutex.waiter_count(), 5u);

    holder->unlock();
    // Handed to waiter 0 before it even ran: no one can slip in between.
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock());
    // A latecomer queues behind everyone already waiting.
    asio::co_spawn(m_io, take_and_record(mutex, 99, order), asio::detached);
    // The latecomer was only spawned, not polled, so it first asks for the mutex in this round,
    // while 0 to 4 are still being served.
    run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_EQ(mutex.waiter_count(), 0u);
}

TEST_F(LockTest, TryLockSucceedsOnlyWhenFreeAndTheGuardReleasesOnDestruction) {
    AsyncMutex mutex;
    {
        auto first = mutex.try_lock();
        ASSERT_TRUE(first);
        EXPECT_TRUE(first->owns_lock());
        EXPECT_FALSE(mutex.try_lock());
        // The optional still contains a guard afterwards, but an empty one. Only `moved` releases
        // at the end of the scope, so the mutex is unlocked exactly once.
        auto moved = std::move(*first);  // ownership travels with the guard
        EXPECT_FALSE(first->owns_lock());
        EXPECT_TRUE(mutex.is_locked());
    }
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

TEST_F(LockTest, MutexIsReleasedWhenTheHolderThrows) {
    AsyncMutex mutex;
    std::vector<int> order;
    bool threw = false;
    // The lambda captures nothing and takes the mutex as a parameter. The closure object is gone
    // after this statement, while parameters live in the coroutine frame until it ends; a capture
    // would dangle at the first resumption.
    asio::co_spawn(
        m_io,
        [](AsyncMutex& m) -> asio::awaitable<void> {
            auto guard = co_await m.lock();
            co_await yield();
            throw std::runtime_error("failed inside");
        }(mutex),
        [&threw](std::exception_ptr error) { threw = error != nullptr; });
    asio::co_spawn(m_io, take_and_record(mutex, 1, order), asio::detached);
    run();
    EXPECT_TRUE(threw);
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_FALSE(mutex.is_locked());
}

TEST_F(LockTest, PoisonMarksTheMutexForLaterHolders) {
    AsyncMutex mutex;
    // Stays empty if the second coroutine never gets the lock, so the final comparison proves both
    // that a poisoned mutex can still be taken and that the mark is visible.
    std::optional<bool> seen_poisoned;
    start([](AsyncMutex& m) -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        guard.poison();  // failed half-way through a change
    }(mutex));
    start([](AsyncMutex& m, std::optional<bool>& seen) -> asio::awaitable<void> {
        auto guard = co_await m.lock();
        seen = m.is_poisoned();
    }(mutex, seen_poisoned));
    EXPECT_EQ(seen_poisoned, true);
}

TEST_F(LockTest, CancelledWaiterLeavesTheLineAndGetsNoHold) {
    AsyncMutex mutex;
    tavro::ManualTimers timers;
    auto holder = mutex.try_lock();
    std::optional<ErrorKind> failed;
    std::vector<int> order;
    start([](AsyncMutex& m, tavro::ManualTimers& t, std::optional<ErrorKind>& failed) -> asio::awaitable<void> {
        auto guard = co_await tavro::with_timeout(m.lock_cancellable(), 50ms, t);
        // Left empty if the lock was acquired after all, which the check against Timeout would
        // reveal.
        if (!guard) failed = guard.error().kind;
    }(mutex, timers, failed));
    start(take_and_record(mutex, 2, order));
    EXPECT_EQ(mutex.waiter_count(), 2u);
    timers.advance(50ms);
    // Advancing the timers makes the timeout due; the cancelled coroutine still needs a poll to
    // unwind and leave the queue.
    run();
    EXPECT_EQ(failed, ErrorKind::Timeout);
    EXPECT_EQ(mutex.waiter_count(), 1u);
    // With the first waiter gone, the hold must go straight to waiter 2. Had it gone to the
    // cancelled one, nobody would release it and `order` would stay empty.
    holder->unlock();
    run();
    EXPECT_EQ(order, std::vector<int>{2});
    EXPECT_FALSE(mutex.is_locked()) << "the cancelled waiter kept a hold";
}

// A waiter whose execution context goes away must neither stay in line nor keep a hold it was
// handed but never resumed to take.
enum class DiesWhile { Queued, HandedOver };
class LockShutdownTest : public testing::TestWithParam<DiesWhile> {};

// The waiter lives on its own context so that destroying the context destroys the suspended
// coroutine. The mutex is declared outside that scope and outlives both.
TEST_P(LockShutdownTest, WaiterDestroyedWithItsContextGivesTheMutexBack) {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    {
        asio::io_context doomed;
        asio::co_spawn(
            doomed, [](AsyncMutex& m) -> asio::awaitable<void> { auto guard = co_await m.lock(); }(mutex),
            asio::detached);
        doomed.poll();
        ASSERT_EQ(mutex.waiter_count(), 1u);
        // The context is not polled again after this, so the waiter owns the mutex without ever
        // having resumed to build its guard. Tearing down the context has to give that hold back.
        if (GetParam() == DiesWhile::HandedOver) holder->unlock();
    }
    EXPECT_EQ(mutex.waiter_count(), 0u);
    // In the queued case this is the actual release. In the handed-over case the guard was already
    // unlocked, and its destruction must not release a second time.
    holder.reset();
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock());
}

INSTANTIATE_TEST_SUITE_P(Cases, LockShutdownTest, testing::Values(DiesWhile::Queued, DiesWhile::HandedOver),
                         [](auto const& info) {
                             return std::string(info.param == DiesWhile::Queued ? "queued" : "handed_over");
                         });

// Each task reads the counter, sometimes suspends, then writes the old value plus one. If two
// tasks were ever inside together, one increment would be lost and the total would fall short of 8
// * 2000 = 16000.
TEST(AsyncMutex, ExcludesAcrossRuntimeThreads) {
    auto runtime = tavro::Runtime::start({.worker_threads = 4, .blocking_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error().message;
    AsyncMutex mutex;
    constexpr int kTasks = 8;
    constexpr int kRounds = 2000;
    long counter = 0;  // deliberately unsynchronised but for the mutex
    std::atomic<int> remaining{kTasks};
    std::promise<void> done;
    for (int t = 0; t < kTasks; ++t) {
        (*runtime)->spawn(
            [](AsyncMutex& m, long& c, std::atomic<int>& left, std::promise<void>& d) -> asio::awaitable<void> {
                for (int i = 0; i < kRounds; ++i) {
                    auto guard = co_await m.lock();
                    auto seen = c;
                    if (i % 7 == 0) co_await yield();  // hold it across a suspension now and then
                    c = seen + 1;
                }
                // The decrement reaches 0 for exactly one task, which matters because a promise
                // may be set only once.
                if (--left == 0) d.set_value();
            }(mutex, counter, remaining, done));
    }
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    (*runtime)->stop();
    EXPECT_EQ(counter, long{kTasks} * kRounds);
}

// Rw lock: records (id, readers holding at that moment) on acquisition.
struct Entry {
    std::string id;
    std::size_t readers;
    bool operator==(Entry const&) const = default;
};
// GoogleTest picks this up for failure messages, printing for example "r1/2" instead of raw bytes.
void PrintTo(Entry const& e, std::ostream* os) { *os << e.id << "/" << e.readers; }

asio::awaitable<void> read_once(AsyncRwLock& lock, std::string id, std::vector<Entry>& log) {
    auto guard = co_await lock.lock_shared();
    // The count is read after resuming, so readers admitted as a group each see the whole group.
    log.push_back({id, lock.reader_count()});
    // Holding on for two rounds keeps neighbouring readers inside at the same time.
    co_await yield();
    co_await yield();
}

asio::awaitable<void> write_once(AsyncRwLock& lock, std::string id, std::vector<Entry>& log) {
    auto guard = co_await lock.lock();
    log.push_back({id, lock.reader_count()});
    co_await yield();
}

TEST_F(LockTest, RwLockQueuesReadersBehindAWaitingWriter) {
    AsyncRwLock lock;
    std::vector<Entry> log;
    auto reading = lock.try_lock_shared();
    ASSERT_TRUE(reading);
    // This second shared guard is a temporary and is released at the end of the statement, so only
    // `reading` holds the writer back.
    EXPECT_TRUE(lock.try_lock_shared()) << "readers share while nobody waits";
    start(write_once(lock, "w1", log));
    // Readers hold the lock, but a writer waits: a new reader must not overtake it.
    EXPECT_FALSE(lock.try_lock_shared());
    start(read_once(lock, "r1", log));
    start(read_once(lock, "r2", log));
    start(write_once(lock, "w2", log));
    start(read_once(lock, "r3", log));
    EXPECT_TRUE(log.empty());

    // Releasing the last reader starts the whole chain: w1 alone, then r1 and r2 together with a
    // count of 2, then w2 alone, then r3 with a count of 1. A writer logs 0 because no reader may
    // be inside with it.
    reading->unlock();
    run();
    // The readers between the writers go in together; the last one after the second writer.
    EXPECT_EQ(log, (std::vector<Entry>{{"w1", 0}, {"r1", 2}, {"r2", 2}, {"w2", 0}, {"r3", 1}}));
    EXPECT_EQ(lock.reader_count(), 0u);
    EXPECT_FALSE(lock.is_write_locked());
}

// The first reader keeps its hold throughout, so the writer can never get in and r1 is blocked
// only by the writer's place in the queue. Once the writer times out, r1 must be woken without any
// unlock; its count of 2 is `reading` plus itself.
TEST_F(LockTest, RwLockLetsReadersInWhenTheWriterAheadOfThemGivesUp) {
    AsyncRwLock lock;
    tavro::ManualTimers timers;
    std::vector<Entry> log;
    std::optional<ErrorKind> writer_failed;
    auto reading = lock.try_lock_shared();
    start([](AsyncRwLock& l, tavro::ManualTimers& t, std::optional<ErrorKind>& failed) -> asio::awaitable<void> {
        auto guard = co_await tavro::with_timeout(l.lock_cancellable(), 10ms, t);
        if (!guard) failed = guard.error().kind;
    }(lock, timers, writer_failed));
    start(read_once(lock, "r1", log));
    EXPECT_TRUE(log.empty());
    timers.advance(10ms);
    run();
    EXPECT_EQ(writer_failed, ErrorKind::Timeout);
    EXPECT_EQ(log, (std::vector<Entry>{{"r1", 2}}));
}

}  // namespace
