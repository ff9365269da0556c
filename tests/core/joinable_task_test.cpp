#include "core/joinable_task.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavro::ErrorKind;
using tavro::JoinableTask;
using tavro::Result;

class JoinableTaskTest : public testing::Test {
protected:
    void run() {
        m_io.restart();
        m_io.poll();
    }
    void start(asio::awaitable<void> task) {
        asio::co_spawn(m_io, std::move(task), asio::detached);
        run();
    }
    asio::io_context m_io;
    tavro::ManualTimers timers;
};

asio::awaitable<int> answer_after(tavro::TimerSource& timers, int value) {
    auto slept = co_await timers.sleep_for(5ms);
    if (!slept) co_return -1;
    co_return value;
}

asio::awaitable<int> throw_after_sleep(tavro::TimerSource& timers) {
    co_await timers.sleep_for(5ms);
    throw std::runtime_error("boom");
}

template <class T>
asio::awaitable<void> join_into(JoinableTask<T>& task, std::optional<Result<T>>& out) {
    out = co_await task.join();
}

TEST_F(JoinableTaskTest, JoinGivesTheValueOnceTheTaskEnds) {
    auto task = JoinableTask<int>::spawn(m_io.get_executor(), answer_after(timers, 42));
    std::optional<Result<int>> joined;
    start(join_into(task, joined));
    EXPECT_FALSE(joined);
    EXPECT_FALSE(task.is_finished());
    timers.advance(5ms);
    run();
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(**joined, 42);
    EXPECT_TRUE(task.is_finished());
}

TEST_F(JoinableTaskTest, AnEscapedExceptionIsAJoinFailure) {
    auto task = JoinableTask<int>::spawn(m_io.get_executor(), throw_after_sleep(timers));
    std::optional<Result<int>> joined;
    start(join_into(task, joined));
    timers.advance(5ms);
    run();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind, ErrorKind::Internal);
    EXPECT_EQ(joined->error().message, "task failed: boom");
}

TEST_F(JoinableTaskTest, AbortEndsTheWaitTheTaskIsSuspendedIn) {
    auto task = JoinableTask<int>::spawn(m_io.get_executor(), answer_after(timers, 1));
    run();
    EXPECT_EQ(timers.sleeper_count(), 1U);
    task.abort();
    run();
    EXPECT_TRUE(task.is_finished());
    std::optional<Result<int>> joined;
    start(join_into(task, joined));
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ(**joined, -1);  // the task saw its sleep cancelled and returned on its own
}

TEST_F(JoinableTaskTest, AbortOfATaskThatThrowsOnCancelIsReportedAsAborted) {
    auto task = JoinableTask<int>::spawn(m_io.get_executor(), throw_after_sleep(timers));
    run();
    task.abort();
    run();
    std::optional<Result<int>> joined;
    start(join_into(task, joined));
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(joined->error().message, "task was aborted");
}

}  // namespace
