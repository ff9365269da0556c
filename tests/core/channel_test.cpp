/*
 * Checks the bounded and unbounded channels and the one-shot reply: order, back-pressure, closing
 * and cancellation. Small producer and consumer coroutines run on a hand-polled io_context and
 * report through references, so a test can stop at any suspension and look at the state. Closing
 * is reached by several routes, as the lifetime of the Sender copies matters as much as an
 * explicit close. The last test repeats the ordering check with several producers on real threads.
 */
#include "core/channel.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/timeout.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavro::ErrorKind;
using tavro::Receiver;
using tavro::Result;
using tavro::Sender;

class ChannelTest : public testing::Test {
protected:
    void run() {
        // Needed because poll does nothing on a context that stopped when its work ran out in an
        // earlier round.
        m_io.restart();
        m_io.poll();
    }
    void start(asio::awaitable<void> task) {
        // The detached token discards the coroutine's result, so each task has to write its
        // outcome into variables of the test.
        asio::co_spawn(m_io, std::move(task), asio::detached);
        run();
    }
    asio::io_context m_io;
};

// Sends `values` one by one, counting each accepted send; stops at the first failure.
asio::awaitable<void> send_all(Sender<int> tx, std::vector<int> values, int& accepted,
                               std::optional<tavro::Error>& failed) {
    // The sender is taken by value, so the coroutine frame counts as a producer of its own until
    // the loop ends. A bounded channel cannot close for lack of senders while this is still
    // sending.
    for (int value : values) {
        auto sent = co_await tx.send(value);
        if (!sent) {
            failed = sent.error();
            co_return;
        }
        ++accepted;
    }
}

// Receives until the channel fails; the failure ends up in `ended`.
asio::awaitable<void> receive_all(Receiver<int>& rx, std::vector<int>& got, std::optional<tavro::Error>& ended) {
    for (;;) {
        auto value = co_await rx.receive();
        if (!value) {
            // Closing is the normal way out of this loop, so tests must close the channel or drop
            // every sender to see `ended` filled.
            ended = value.error();
            co_return;
        }
        got.push_back(*value);
    }
}

TEST_F(ChannelTest, BoundedSendWaitsForRoomAndKeepsOrder) {
    auto [tx, rx] = tavro::make_channel<int>(2);
    int accepted = 0;
    std::optional<tavro::Error> failed;
    // With room for two, 1 and 2 are accepted and the coroutine suspends on 3.
    start(send_all(tx, {1, 2, 3, 4, 5}, accepted, failed));
    EXPECT_EQ(accepted, 2) << "the producer ran past a full channel";
    EXPECT_EQ(rx.size(), 2u);
    // Unlike send(), this reports a full channel at once. The refused 9 must not turn up among the
    // received values.
    auto busy = tx.try_send(9);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), (tavro::Error{"channel full", ErrorKind::Busy, std::nullopt}));

    // Taking 1 frees one slot. The next poll accepts 3 and suspends on 4, which makes three
    // accepted sends.
    EXPECT_EQ(rx.try_receive(), 1);
    run();
    EXPECT_EQ(accepted, 3) << "a freed slot must let exactly one waiting send in";
    std::vector<int> got;
    std::optional<tavro::Error> ended;
    tx = Sender<int>();  // with the producer's own copy gone, the channel closes after 5
    // Receiving and sending now alternate in one poll: each value taken lets the producer
    // continue, until its coroutine ends and the last sender disappears with it.
    start(receive_all(rx, got, ended));
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_FALSE(failed);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, (tavro::Error{"channel closed", ErrorKind::Unavailable, std::nullopt}));
}

enum class CloseBy { SenderClose, LastSenderDropped, ReceiverClose };
struct CloseCase {
    std::string_view label;
    CloseBy how;
};
class ChannelCloseTest : public ChannelTest, public testing::WithParamInterface<CloseCase> {};

// One value is queued before closing. Whatever the route, later sends must fail at once, while the
// queued 1 is still delivered before the receiver sees the end.
TEST_P(ChannelCloseTest, RefusesSendsAndStillDrainsWhatWasQueued) {
    auto [tx, rx] = tavro::make_channel<int>(2);
    std::optional<Sender<int>> extra{tx};  // a second producer
    ASSERT_TRUE(tx.try_send(1));
    switch (GetParam().how) {
        case CloseBy::SenderClose:
            // Closing through one copy closes the channel for the other copy too, which is why
            // `tx` is refused below.
            extra->close();
            break;
        case CloseBy::LastSenderDropped:
            extra.reset();
            EXPECT_FALSE(rx.is_closed()) << "closed while a producer was left";
            // Replacing the sender with an empty one drops the last producer. The send below then
            // goes through that empty sender, which has to report Unavailable as well.
            tx = Sender<int>();
            break;
        case CloseBy::ReceiverClose:
            rx.close();
            break;
    }
    EXPECT_TRUE(rx.is_closed());
    auto refused = tx.try_send(2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Unavailable);

    std::vector<int> got;
    std::optional<tavro::Error> ended;
    start(receive_all(rx, got, ended));
    EXPECT_EQ(got, std::vector<int>{1});
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->message, "channel closed");
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelCloseTest,
                         testing::Values(CloseCase{"sender_close", CloseBy::SenderClose},
                                         CloseCase{"last_sender_dropped", CloseBy::LastSenderDropped},
                                         CloseCase{"receiver_close", CloseBy::ReceiverClose}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST_F(ChannelTest, CloseWakesTheWaitingSenderAndTheWaitingReceiver) {
    auto [tx, rx] = tavro::make_channel<int>(1);
    int accepted = 0;
    std::optional<tavro::Error> send_failed;
    start(send_all(tx, {1, 2}, accepted, send_failed));  // 2 waits for room
    ASSERT_EQ(accepted, 1);
    // Here the value 1 still fills the only slot, so the sender is woken by the close and not by
    // free room.
    rx.close();
    run();
    ASSERT_TRUE(send_failed) << "the waiting sender was not woken";
    EXPECT_EQ(send_failed->message, "channel closed");

    auto [last, inbox] = tavro::make_channel<int>(1);
    std::vector<int> got;
    std::optional<tavro::Error> ended;
    start(receive_all(inbox, got, ended));
    EXPECT_FALSE(ended);
    // No value was ever sent, so losing the last sender is the only thing that can wake this
    // receiver.
    last = Sender<int>();
    run();
    ASSERT_TRUE(ended) << "the waiting receiver was not woken";
    EXPECT_EQ(ended->message, "channel closed");
}

TEST_F(ChannelTest, DroppingTheReceiverFailsTheSenders) {
    auto [tx, rx] = tavro::make_unbounded_channel<int>();
    EXPECT_TRUE(tx.try_send(1));
    {
        // Moving into a local of the inner block destroys the receiver at its closing brace,
        // although `rx` itself stays in scope.
        auto gone = std::move(rx);
    }
    auto sent = tx.try_send(2);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::Unavailable);
}

TEST_F(ChannelTest, UnboundedSendNeverWaits) {
    auto [tx, rx] = tavro::make_unbounded_channel<int>();
    int accepted = 0;
    std::optional<tavro::Error> failed;
    std::vector<int> values(10'000);
    for (int i = 0; i < 10'000; ++i)
        values[i] = i;
    // A single poll is enough for all 10'000 sends with nobody receiving, which a wait for room
    // would prevent.
    start(send_all(tx, values, accepted, failed));
    EXPECT_EQ(accepted, 10'000);
    EXPECT_EQ(rx.size(), 10'000u);
}

TEST_F(ChannelTest, CancelledReceiveLosesNothing) {
    auto [tx, rx] = tavro::make_channel<int>(4);
    tavro::ManualTimers timers;
    // The outer optional tells whether the coroutine finished, the inner Result whether it got a
    // value or an error.
    std::optional<Result<int>> first;
    start([](Receiver<int>& r, tavro::ManualTimers& t, std::optional<Result<int>>& out) -> asio::awaitable<void> {
        out.emplace(co_await tavro::with_timeout(r.receive(), 15s, t));
    }(rx, timers, first));
    timers.advance(15s);
    run();
    ASSERT_TRUE(first);
    ASSERT_FALSE(*first);
    EXPECT_EQ(first->error().kind, ErrorKind::Timeout);

    // Sent only after the timeout. If the cancelled receive were still registered, 5 could be
    // handed to it and the second receive would stay suspended.
    ASSERT_TRUE(tx.try_send(5));
    std::optional<Result<int>> second;
    start([](Receiver<int>& r, std::optional<Result<int>>& out) -> asio::awaitable<void> {
        out.emplace(co_await r.receive());
    }(rx, second));
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 5);
}

TEST_F(ChannelTest, ReplyDeliversOnceAndReportsADroppedSender) {
    // A coroutine lambda without captures, so its frame does not depend on the closure; the
    // receiver and output it refers to outlive the poll that completes it.
    auto receive = [](tavro::ReplyReceiver<std::string>& r,
                      std::optional<Result<std::string>>& out) -> asio::awaitable<void> {
        out.emplace(co_await r.receive());
    };

    auto [answer, reply] = tavro::make_reply<std::string>();
    std::optional<Result<std::string>> got;
    start(receive(reply, got));
    EXPECT_FALSE(got);
    EXPECT_TRUE(answer.send("ok"));
    // The second send is refused even though the receiver has not resumed yet, and the first
    // answer stays in place.
    EXPECT_FALSE(answer.send("again"));
    run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "ok");

    auto [unanswered, orphan] = tavro::make_reply<std::string>();
    std::optional<Result<std::string>> dropped;
    start(receive(orphan, dropped));
    {
        // Destroying the sender without an answer has to wake the waiting receiver with an error
        // instead of leaving it suspended.
        auto gone = std::move(unanswered);
    }
    run();
    ASSERT_TRUE(dropped);
    ASSERT_FALSE(*dropped);
    EXPECT_EQ(dropped->error(), (tavro::Error{"reply dropped", ErrorKind::Unavailable, std::nullopt}));

    auto [late, abandoned] = tavro::make_reply<std::string>();
    {
        auto gone = std::move(abandoned);
    }
    EXPECT_FALSE(late.send("nobody listens"));
}

TEST(Channel, ManyProducersOnRuntimeThreadsKeepEachProducersOrder) {
    auto runtime = tavro::Runtime::start({.worker_threads = 4, .blocking_threads = 1});
    ASSERT_TRUE(runtime) << runtime.error().message;
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    // Far smaller than the 8000 values sent, so producers have to wait for room and compete for
    // freed slots.
    auto [tx, rx] = tavro::make_channel<int>(16);
    std::promise<std::vector<int>> done;
    (*runtime)->spawn([](Receiver<int> r, std::promise<std::vector<int>>& d) -> asio::awaitable<void> {
        std::vector<int> got;
        for (;;) {
            auto value = co_await r.receive();
            if (!value) break;
            got.push_back(*value);
        }
        d.set_value(std::move(got));
    }(std::move(rx), done));
    for (int p = 0; p < kProducers; ++p) {
        (*runtime)->spawn([](Sender<int> s, int p) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
                // The value carries its producer and position: producer 2 sends 4005 for i = 5,
                // and the check below recovers 4005 / 2000 = 2 and 4005 % 2000 = 5.
                auto sent = co_await s.send(p * kEach + i);
                if (!sent) co_return;
            }
        }(tx, p));
    }
    // Without this the test's own sender would keep the channel open, the receiver would never
    // leave its loop and the wait below would time out.
    tx = Sender<int>();  // the producers' copies close the channel when they finish
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto got = future.get();
    ASSERT_EQ(got.size(), std::size_t{kProducers} * kEach);
    // Holds the next position expected from each producer. Values of different producers may
    // interleave freely, but each producer's own must arrive without gaps or swaps.
    std::vector<int> next(kProducers);
    for (int value : got) {
        int p = value / kEach;
        EXPECT_EQ(value % kEach, next[p]) << "producer " << p << " out of order";
        next[p] = value % kEach + 1;
    }
}

}  // namespace
