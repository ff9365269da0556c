/*
 * Checks how watch senders and receivers pass on changes, closing and cancellation, without
 * threads or real waiting. A test starts a coroutine that awaits changed() on the fixture's
 * io_context, then sends, drops senders or advances a manual clock, and polls the context again to
 * let the coroutine go on. The coroutine writes its result into an optional owned by the test
 * body, so an empty optional means still waiting and a filled one holds success or an error.
 */
#include "core/watch.hpp"

#include <optional>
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
using tavro::Result;
using tavro::WatchReceiver;

class WatchTest : public testing::Test {
protected:
    void run() {
        // A context that has run out of work stays stopped, and poll() on a stopped context
        // returns at once, so a later run() needs this restart() to get anything done.
        m_io.restart();
        m_io.poll();
    }
    void start(asio::awaitable<void> task) {
        asio::co_spawn(m_io, std::move(task), asio::detached);
        run();
    }
    asio::io_context m_io;
};

// Keeps both references across the suspension, so receiver and out must outlive the wait.
template <class T>
asio::awaitable<void> wait_change(WatchReceiver<T>& receiver, std::optional<Result<void>>& out) {
    out = co_await receiver.changed();
}

TEST_F(WatchTest, AWaiterWakesOnASendAndReadsTheNewestValue) {
    auto [sender, receiver] = tavro::make_watch(0);
    std::optional<Result<void>> changed;
    start(wait_change(receiver, changed));
    EXPECT_FALSE(changed);
    sender.send(1);
    sender.send(2);
    run();
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(receiver.current(), 2);
    // Both sends were one change: the next wait waits.
    changed.reset();
    start(wait_change(receiver, changed));
    EXPECT_FALSE(changed);
    sender.send(3);
    run();
    EXPECT_TRUE(changed && *changed);
}

TEST_F(WatchTest, AChangeSentBeforeTheWaitIsNotLost) {
    auto [sender, receiver] = tavro::make_watch(false);
    sender.send(true);
    std::optional<Result<void>> changed;
    start(wait_change(receiver, changed));
    ASSERT_TRUE(changed && *changed);
}

TEST_F(WatchTest, CopiesSeeChangesOnTheirOwn) {
    auto [sender, first] = tavro::make_watch(0);
    sender.send(1);
    WatchReceiver<int> second = first;
    std::optional<Result<void>> a;
    std::optional<Result<void>> b;
    start(wait_change(first, a));
    start(wait_change(second, b));
    EXPECT_TRUE(a && *a);
    EXPECT_TRUE(b && *b);
    // A subscriber made now has seen the current value.
    auto late = sender.subscribe();
    std::optional<Result<void>> c;
    start(wait_change(late, c));
    EXPECT_FALSE(c);
    sender.send(5);
    run();
    EXPECT_TRUE(c && *c);
}

TEST_F(WatchTest, DroppingTheLastSenderWakesAWaiterAsClosedAndKeepsTheValue) {
    auto [sender, receiver] = tavro::make_watch(7);
    std::optional<Result<void>> changed;
    {
        auto moved = std::move(sender);
        auto copy = moved;
        start(wait_change(receiver, changed));
        moved = copy;  // still one sender left after this scope's first drop
    }
    // At the closing brace copy is destroyed first and moved second. That second drop is the last
    // one, as sender was moved from.
    run();
    ASSERT_TRUE(changed);
    ASSERT_FALSE(*changed);
    EXPECT_EQ(changed->error().kind, ErrorKind::Unavailable);
    EXPECT_EQ(changed->error().message, "watch closed");
    EXPECT_TRUE(receiver.is_closed());
    EXPECT_EQ(receiver.current(), 7);
    // Closed stays closed, at once.
    changed.reset();
    start(wait_change(receiver, changed));
    ASSERT_TRUE(changed);
    EXPECT_FALSE(*changed);
}

TEST_F(WatchTest, AnUnseenChangeIsDeliveredBeforeTheClose) {
    std::optional<WatchReceiver<int>> receiver;
    {
        auto [sender, rx] = tavro::make_watch(0);
        receiver = std::move(rx);
        sender.send(4);
    }
    std::optional<Result<void>> changed;
    start(wait_change(*receiver, changed));
    ASSERT_TRUE(changed && *changed);
    EXPECT_EQ(receiver->current(), 4);
}

TEST_F(WatchTest, ACancelledWaitLeavesTheChangeForTheNextOne) {
    auto [sender, receiver] = tavro::make_watch(0);
    tavro::ManualTimers timers;
    std::optional<Result<void>> timed;
    // The captures live in the lambda object and not in the coroutine frame, so the lambda needs a
    // name and must outlive the coroutine it returns.
    auto waiting = [&]() -> asio::awaitable<void> {
        timed = co_await tavro::with_timeout(receiver.changed(), 10ms, timers);
    };
    start(waiting());
    // Advancing by the full 10ms reaches the deadline, and the poll after it lets the coroutine
    // finish with the timeout.
    timers.advance(10ms);
    run();
    ASSERT_TRUE(timed);
    EXPECT_EQ(timed->error().kind, ErrorKind::Timeout);
    sender.send(1);
    std::optional<Result<void>> changed;
    start(wait_change(receiver, changed));
    EXPECT_TRUE(changed && *changed);
}

}  // namespace
