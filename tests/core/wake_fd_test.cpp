// Reads that a wake ends, and job threads that are counted until they return.
#include "core/wake_fd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "core/thread_job.hpp"

namespace tavro {
namespace {

// Each end closes when its `UniqueFd` is reset or destroyed. Closing `write_end` is how a test
// produces end of stream.
struct TestPipe {
    TestPipe() {
        std::array<int, 2> fds{};
        EXPECT_EQ(::pipe(fds.data()), 0);
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
    }
    UniqueFd read_end;
    UniqueFd write_end;
};

// Nothing is written and the write end stays open, so the wake is the one thing that can end this
// read. The wake may come before or after the thread starts to read, and either order must give
// Cancelled, so a wake has to be remembered.
TEST(WakeFd, AWakeEndsAReadThatAnOpenWriterWouldHoldForEver) {
    TestPipe pipe;
    auto wake = WakeFd::create();
    ASSERT_TRUE(wake) << wake.error().message;
    auto reading = std::async(std::launch::async, [&] {
        std::array<char, 16> buffer{};
        return read_unless_woken(pipe.read_end.get(), buffer, *wake);
    });
    wake->wake();
    // Waits for the reading thread, which holds the pipe and the wake by reference, before they go
    // out of scope.
    auto read = reading.get();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(read.error().message, "read abandoned");
    EXPECT_TRUE(wake->woken());
}

TEST(WakeFd, DataAndEndOfStreamComeThroughWhileNotWoken) {
    TestPipe pipe;
    auto wake = WakeFd::create();
    ASSERT_TRUE(wake);
    // Written before the read, so the data is already waiting and one thread is enough.
    ASSERT_EQ(::write(pipe.write_end.get(), "abc", 3), 3);
    std::array<char, 16> buffer{};
    auto read = read_unless_woken(pipe.read_end.get(), buffer, *wake);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(buffer.data(), *read), "abc");
    pipe.write_end.reset();
    auto end = read_unless_woken(pipe.read_end.get(), buffer, *wake);
    ASSERT_TRUE(end);
    // End of stream is a successful read of 0 bytes, which keeps it apart from the error that a
    // wake gives.
    EXPECT_EQ(*end, 0U);
    EXPECT_FALSE(wake->woken());
}

template <class T>
boost::asio::awaitable<void> wake_fd_test_wait(ThreadJob<T> job, std::chrono::milliseconds limit,
                                               std::promise<std::optional<typename ThreadJob<T>::Outcome>> done) {
    auto waiting = job.wait_for(limit);
    done.set_value(co_await std::move(waiting));
}

// Runs the wait on the runtime's executor and blocks the calling thread until it is over. The
// answer has three layers: an empty optional if the limit ran out, then an `Outcome` that fails if
// the job threw, then the job's own result.
template <class T>
std::optional<typename ThreadJob<T>::Outcome> wait_job(Runtime& runtime, ThreadJob<T> job,
                                                       std::chrono::milliseconds limit) {
    std::promise<std::optional<typename ThreadJob<T>::Outcome>> done;
    // Taken before `done` is moved into the coroutine, which leaves the local promise without a
    // state.
    auto answer = done.get_future();
    boost::asio::co_spawn(runtime.executor(), wake_fd_test_wait<T>(std::move(job), limit, std::move(done)),
                          boost::asio::detached);
    return answer.get();
}

TEST(ThreadJob, AWaitThatRunsOutLeavesTheJobRunningAndALaterWaitGetsItsOutcome) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    std::promise<void> release;
    // The job waits on its own copy of the shared future, so it can't finish before `release` is
    // set; the 20 ms wait below runs out however fast the machine is.
    auto released = release.get_future().share();
    auto job = ThreadJob<int>::start("test-job", [released]() -> Result<int> {
        released.wait();
        return 7;
    });
    ASSERT_TRUE(job);
    // The handle is passed by copy, so the first wait can give up and drop its copy while `job`
    // still refers to the same running job.
    EXPECT_FALSE(wait_job(**runtime, *job, std::chrono::milliseconds(20)));
    EXPECT_EQ(running_thread_jobs(), 1U);
    release.set_value();
    auto outcome = wait_job(**runtime, *job, std::chrono::hours(1));
    // One check per layer: the wait ended in time, the job didn't throw and its result is a value.
    ASSERT_TRUE(outcome && *outcome && **outcome);
    EXPECT_EQ(***outcome, 7);
    // Leaves the count of job threads at zero, on which the exact count checked above depends.
    EXPECT_TRUE(wait_until_no_thread_jobs(std::chrono::seconds(10)));
    (*runtime)->stop();
}

TEST(ThreadJob, AnExceptionIsTheJobsAbnormalEndNotItsOwnFailure) {
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    auto job = ThreadJob<int>::start("test-job", []() -> Result<int> { throw std::runtime_error("boom"); });
    ASSERT_TRUE(job);
    auto outcome = wait_job(**runtime, *job, std::chrono::hours(1));
    ASSERT_TRUE(outcome);
    // An exception fails the middle layer, with its text as the message. A job that returns an
    // error, as below, has a good middle layer and fails in the innermost one.
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().message, "boom");
    auto failing = ThreadJob<int>::start("test-job", []() -> Result<int> { return fail(ErrorKind::Io, "no"); });
    ASSERT_TRUE(failing);
    auto failed = wait_job(**runtime, *failing, std::chrono::hours(1));
    ASSERT_TRUE(failed && *failed);
    ASSERT_FALSE(**failed);
    EXPECT_EQ((*failed)->error().message, "no");
    EXPECT_TRUE(wait_until_no_thread_jobs(std::chrono::seconds(10)));
    (*runtime)->stop();
}

}  // namespace
}  // namespace tavro
