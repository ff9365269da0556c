/*
 * Exercises the run-time's two thread pools with real coroutines: tasks run on the workers,
 * blocking jobs on the other pool, and results come back to the test thread through promises. The
 * tests synchronise on those promises rather than on elapsed time, so the long sleeps inside tasks
 * are meant to be interrupted, never to expire. Many tasks hold references to locals of the test,
 * which therefore has to wait for them or stop the run-time before it returns.
 */
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/run_blocking.hpp"
#include "core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavro::ErrorKind;
using tavro::Result;
using tavro::Runtime;

// Only a guard against a hang; nothing here waits for time to pass.
constexpr auto kHangGuard = 30s;

// Gives nullptr after recording a failure, so callers need their own ASSERT_TRUE before using the
// pointer.
std::unique_ptr<Runtime> start_runtime(std::size_t workers = 2, std::size_t blocking = 2) {
    auto runtime = Runtime::start({.worker_threads = workers, .blocking_threads = blocking});
    if (!runtime) ADD_FAILURE() << runtime.error().message;
    return runtime ? std::move(*runtime) : nullptr;
}

// Waits with a limit and then hands over the value; get() also rethrows an exception stored in the
// future. It may be called once per future, as get() uses up the shared state.
template <class T>
T await_future(std::future<T>& future) {
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "never completed";
        std::abort();  // the pending task refers to this frame
    }
    return future.get();
}

TEST(Runtime, RefusesAPoolWithoutThreads) {
    for (auto options : {tavro::RuntimeOptions{.worker_threads = 0, .blocking_threads = 1},
                         tavro::RuntimeOptions{.worker_threads = 1, .blocking_threads = 0}}) {
        auto runtime = Runtime::start(options);
        ASSERT_FALSE(runtime);
        EXPECT_EQ(runtime.error().kind, ErrorKind::InvalidInput);
    }
}

// Each default is the opposite of what the test expects, so an observation that was never written
// shows up as a failure.
struct Placement {
    bool started_on_runtime = false;
    bool job_on_blocking = false;
    bool job_on_runtime = true;
    bool resumed_on_runtime = false;
    bool resumed_on_strand = false;
    int value = 0;
};

TEST(RunBlocking, RunsTheJobOffTheRuntimeAndResumesOnTheCallersStrand) {
    auto runtime = start_runtime();
    ASSERT_TRUE(runtime);
    auto strand = asio::make_strand(runtime->executor());
    std::promise<Placement> done;
    // The lambda captures nothing and takes everything as parameters: the closure is a temporary
    // that is gone after this statement, while parameters are kept in the coroutine's frame. The
    // strand is copied there; the run-time and the promise are references to the test's locals.
    tavro::spawn_detached(strand, [](Runtime& rt, auto strand, std::promise<Placement>& done) -> asio::awaitable<void> {
        Placement seen;
        seen.started_on_runtime = rt.running_in_runtime_thread();
        // The job may write to seen by reference because the coroutine stays suspended, with its
        // frame alive, until the job has answered.
        auto answer = co_await tavro::run_blocking(rt, [&]() -> Result<int> {
            seen.job_on_blocking = rt.running_in_blocking_thread();
            seen.job_on_runtime = rt.running_in_runtime_thread();
            return 42;
        });
        seen.resumed_on_runtime = rt.running_in_runtime_thread();
        seen.resumed_on_strand = strand.running_in_this_thread();
        seen.value = answer ? *answer : -1;
        done.set_value(seen);
    }(*runtime, strand, done));
    // Taking the future after the spawn is fine even if the task has already finished, since the
    // promise keeps the value.
    auto future = done.get_future();
    auto seen = await_future(future);
    EXPECT_TRUE(seen.started_on_runtime);
    EXPECT_TRUE(seen.job_on_blocking);
    EXPECT_FALSE(seen.job_on_runtime);
    EXPECT_TRUE(seen.resumed_on_runtime);
    EXPECT_TRUE(seen.resumed_on_strand);
    EXPECT_EQ(seen.value, 42);
    EXPECT_FALSE(runtime->running_in_runtime_thread());
}

enum class JobEnding { Value, Error, ThrowsException, ThrowsNonException };

struct JobCase {
    std::string_view label;
    JobEnding ending;
    Result<int> expected;
};

class RunBlockingEnding : public testing::TestWithParam<JobCase> {};

TEST_P(RunBlockingEnding, AnswersWithTheJobsResult) {
    auto const& c = GetParam();
    auto runtime = start_runtime(1, 1);
    ASSERT_TRUE(runtime);
    std::promise<Result<int>> done;
    runtime->spawn([](Runtime& rt, JobEnding ending, std::promise<Result<int>>& done) -> asio::awaitable<void> {
        auto answer = co_await tavro::run_blocking(rt, [ending]() -> Result<int> {
            switch (ending) {
                case JobEnding::Value:
                    return 7;
                case JobEnding::Error:
                    return tavro::fail(ErrorKind::Database, "database is locked");
                case JobEnding::ThrowsException:
                    throw std::runtime_error("disk on fire");
                case JobEnding::ThrowsNonException:
                    throw 3;
            }
            // Every enumerator returns or throws above; this line only gives the function a return
            // on the path after the switch.
            return 0;
        });
        done.set_value(std::move(answer));
    }(*runtime, c.ending, done));
    auto future = done.get_future();
    EXPECT_EQ(await_future(future), c.expected);
}

// A returned error passes through untouched, while anything thrown becomes an Internal error:
// runtime_error("disk on fire") turns into "internal error: disk on fire", and the thrown int 3,
// which has no text, into "internal error: unknown exception".
INSTANTIATE_TEST_SUITE_P(Cases, RunBlockingEnding,
                         testing::Values(JobCase{"value", JobEnding::Value, 7},
                                         JobCase{"error_unchanged", JobEnding::Error,
                                                 tavro::fail(ErrorKind::Database, "database is locked")},
                                         JobCase{"exception_is_internal", JobEnding::ThrowsException,
                                                 tavro::fail(ErrorKind::Internal, "internal error: disk on fire")},
                                         JobCase{
                                             "non_exception_is_internal", JobEnding::ThrowsNonException,
                                             tavro::fail(ErrorKind::Internal, "internal error: unknown exception")}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(Runtime, KeepsServingAfterATaskThrows) {
    // With a single worker, the second task can complete only if that same thread outlives the
    // exception of the first.
    auto runtime = start_runtime(1, 1);
    ASSERT_TRUE(runtime);
    runtime->spawn(
        []() -> asio::awaitable<void> {
            throw std::runtime_error("task bug");
            // Never reached, but it makes the lambda a coroutine, so the exception comes out when
            // the task runs and not while the argument to spawn is evaluated.
            co_return;
        }(),
        "throwing test task");
    std::promise<void> done;
    runtime->spawn([](std::promise<void>& d) -> asio::awaitable<void> {
        d.set_value();
        co_return;
    }(done));
    auto future = done.get_future();
    await_future(future);
}

// Records its destruction: tells whether a suspended coroutine's frame was torn down.
struct Sentinel {
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
    Sentinel() = default;
    // The source gives up its flag, so moving a Sentinel into a coroutine's parameters does not
    // count as destruction; only the last holder sets it.
    Sentinel(Sentinel&& other) noexcept : destroyed(other.destroyed) { other.destroyed = nullptr; }
    ~Sentinel() {
        if (destroyed) destroyed->store(true);
    }
};

// Sets up four kinds of pending work: a channel wait, a timer wait, a cancellable timer wait and a
// running blocking job. It then checks that stop() waits for the job, and that the suspended
// frames are gone once the run-time is destroyed.
TEST(Runtime, StopJoinsWhilePendingWorkAndTearsDownSuspendedTasks) {
    auto runtime = start_runtime(2, 1);
    ASSERT_TRUE(runtime);
    // The context behind the executor is needed so that the job below can watch for the moment the
    // run-time stops.
    auto& io = static_cast<asio::io_context&>(asio::query(runtime->executor(), asio::execution::context));

    // A task parked for good in a channel receive, one in a long timer wait.
    auto [keep_open, inbox] = tavro::make_channel<int>(1);
    Sentinel parked;
    Sentinel sleeping;
    // Copied before the moves below, which leave parked and sleeping with a null flag.
    auto parked_destroyed = parked.destroyed;
    auto sleeping_destroyed = sleeping.destroyed;
    std::promise<void> both_waiting;
    std::atomic<int> waiting{0};
    auto arrived = [&] {
        // Both tasks may arrive at once on the two workers; the atomic increment lets exactly one
        // of them see 2, and a second set_value would throw.
        if (++waiting == 2) both_waiting.set_value();
    };
    runtime->spawn([](tavro::Receiver<int> rx, Sentinel, auto arrived) -> asio::awaitable<void> {
        arrived();
        (void)co_await rx.receive();
    }(std::move(inbox), std::move(parked), arrived));
    runtime->spawn([](Sentinel, auto arrived) -> asio::awaitable<void> {
        arrived();
        (void)co_await tavro::sleep_for(24h);
    }(std::move(sleeping), arrived));
    auto future = both_waiting.get_future();
    await_future(future);
    auto handle = runtime->spawn_cancellable([]() -> asio::awaitable<void> { (void)co_await tavro::sleep_for(24h); }());

    // A blocking job that is still running when stop() begins.
    std::atomic<bool> job_finished{false};
    std::promise<void> job_started;
    runtime->spawn([](Runtime& rt, asio::io_context& io, std::promise<void>& started,
                      std::atomic<bool>& finished) -> asio::awaitable<void> {
        (void)co_await tavro::run_blocking(rt, [&]() -> Result<void> {
            started.set_value();
            // The job cannot end before the context is stopped, so it is certainly still running
            // when stop() is called. It also means that stop() has to stop the context before it
            // waits for this job, or neither would finish.
            while (!io.stopped())
                std::this_thread::yield();
            finished = true;
            return {};
        });
    }(*runtime, io, job_started, job_finished));
    auto started = job_started.get_future();
    await_future(started);

    runtime->stop();
    EXPECT_TRUE(job_finished) << "stop() returned before the running blocking job";
    runtime->stop();  // idempotent

    // A task handed over after the stop must be dropped without running its body. The flag is read
    // only after the reset, when no thread is left that could still set it.
    bool ran_after_stop = false;
    runtime->spawn([](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
    }(ran_after_stop));

    runtime.reset();
    EXPECT_FALSE(ran_after_stop);
    EXPECT_TRUE(*sleeping_destroyed) << "the timer wait outlived its run-time";
    EXPECT_TRUE(*parked_destroyed) << "the channel wait outlived its run-time";
    EXPECT_TRUE(handle.is_finished());
    handle.cancel();  // must not touch the run-time that is gone
}

// The loop has no exit of its own: it ends only because cancelling makes the pending sleep return
// an error, which the task records before it leaves.
TEST(TaskHandle, CancelEndsALongLivedLoopAndWakesItsWaiters) {
    auto runtime = start_runtime();
    ASSERT_TRUE(runtime);
    std::promise<void> looping;
    std::optional<ErrorKind> ended_with;
    auto handle = runtime->spawn_cancellable(
        [](std::promise<void>& looping, std::optional<ErrorKind>& ended_with) -> asio::awaitable<void> {
            looping.set_value();
            for (;;) {
                auto slept = co_await tavro::sleep_for(1h);
                if (!slept) {
                    ended_with = slept.error().kind;
                    co_return;
                }
            }
        }(looping, ended_with),
        "test loop");
    std::promise<void> waited;
    // The waiter gets its own copy of the handle, so cancelling through one copy has to wake a
    // wait made through another.
    runtime->spawn([](tavro::TaskHandle h, std::promise<void>& w) -> asio::awaitable<void> {
        co_await h.wait();
        w.set_value();
    }(handle, waited));
    auto future = looping.get_future();
    await_future(future);
    EXPECT_FALSE(handle.is_finished());

    handle.cancel();
    auto waited_future = waited.get_future();
    await_future(waited_future);
    EXPECT_TRUE(handle.is_finished());
    // Reading this without a lock is in order: the loop wrote it before it ended, and the waiter's
    // promise was fulfilled only after that end.
    EXPECT_EQ(ended_with, ErrorKind::Cancelled);
    handle.cancel();  // after the end: nothing happens
}

}  // namespace
