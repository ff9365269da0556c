/*
 * Drives sleeps, timeouts and cancellation through a clock that moves only when a test moves it,
 * so hour-long waits finish at once. A test spawns a coroutine on the fixture's context, which
 * runs it up to its first wait, then advances the manual timers and runs the context again to
 * deliver the wakes. Results land in optionals owned by the test; an empty one means that the
 * coroutine hasn't finished. The same steps cover plain sleeps, the race that cancels its loser
 * and the race that leaves its task running.
 */
#include "core/timeout.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/channel.hpp"
#include "core/clock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavro::ErrorKind;
using tavro::ManualTimers;
using tavro::Result;

// Everything runs on one thread; a wake is posted, so time moves, then the context runs dry.
class TimeoutTest : public testing::Test {
protected:
    // A context that has run out of work is stopped, and a later `poll` would return at once
    // without `restart`. `poll` runs what is ready and never blocks, so a pending real timer can't
    // hold up the test.
    void run() {
        m_io.restart();
        m_io.poll();
    }
    void advance(std::chrono::milliseconds by) {
        m_timers.advance(by);
        run();
    }
    // Spawns `task` and runs it up to its first wait, so its timer is armed before the caller
    // moves time. `out` is filled when the task ends; it is held by reference and must outlive the
    // coroutine.
    template <class T>
    void start(asio::awaitable<T> task, std::optional<T>& out) {
        // The task and the target are passed as parameters, which are kept in the coroutine's
        // frame. Captures would live in the lambda object, a temporary that is gone before the
        // coroutine resumes.
        asio::co_spawn(
            m_io,
            [](asio::awaitable<T> t, std::optional<T>& o) -> asio::awaitable<void> {
                o.emplace(co_await std::move(t));
            }(std::move(task), out),
            asio::detached);
        run();
    }

    asio::io_context m_io;
    ManualTimers m_timers;
};

// Sleeps `ms` on the manual timers, then answers `value`; records how the sleep ended.
asio::awaitable<Result<int>> slow_answer(ManualTimers& timers, std::chrono::milliseconds ms, int value,
                                         std::optional<ErrorKind>& sleep_error, bool& ended) {
    auto slept = co_await timers.sleep_for(ms);
    // Set for a finished and for a cancelled sleep alike, because the sleep reports cancellation
    // as a value; `sleep_error` tells the two apart.
    ended = true;
    if (!slept) {
        sleep_error = slept.error().kind;
        co_return std::unexpected(slept.error());
    }
    co_return value;
}

TEST_F(TimeoutTest, SleepEndsOnlyOnceTimeReachesItsDeadline) {
    std::optional<Result<void>> slept;
    start(m_timers.sleep_for(1000ms), slept);
    // 999 ms is one short of the deadline and must not wake the sleeper; the next 1 ms reaches it
    // exactly, so the deadline itself counts as elapsed.
    advance(999ms);
    EXPECT_FALSE(slept);
    EXPECT_EQ(m_timers.sleeper_count(), 1u);
    advance(1ms);
    ASSERT_TRUE(slept);
    EXPECT_TRUE(*slept);
    EXPECT_EQ(m_timers.sleeper_count(), 0u);
}

// The sleeps start out of order and a single 30 ms step passes every deadline. The clock goes from
// 5000 to 5030 before any sleeper resumes, so even the 10 ms sleepers read 5030. The two equal
// sleeps log the same pair, so their order between themselves isn't checked.
TEST_F(TimeoutTest, SleepersWakeInDeadlineOrderAndSeeTheAdvancedClock) {
    tavro::ManualClock clock(5'000);
    ManualTimers timers(&clock);
    std::vector<std::pair<int, std::int64_t>> woken;  // (sleep ms, clock when woken)
    for (int ms : {30, 10, 20, 10}) {
        asio::co_spawn(
            m_io,
            [](ManualTimers& t, tavro::Clock& c, int ms, auto& log) -> asio::awaitable<void> {
                auto slept = co_await t.sleep_for(std::chrono::milliseconds(ms));
                if (slept) log.emplace_back(ms, c.now_ms());
            }(timers, clock, ms, woken),
            asio::detached);
    }
    // Lets the four coroutines arm their sleeps first; a deadline counts from the moment the sleep
    // starts. The fixture's `advance` would move `m_timers`, not the local timers used here.
    run();
    timers.advance(30ms);
    run();
    std::vector<std::pair<int, std::int64_t>> expected{{10, 5'030}, {10, 5'030}, {20, 5'030}, {30, 5'030}};
    EXPECT_EQ(woken, expected);
}

TEST_F(TimeoutTest, CancellingASleepEndsItAsCancelled) {
    std::optional<Result<void>> manual;
    std::optional<Result<void>> steady;
    asio::cancellation_signal manual_signal;
    asio::cancellation_signal steady_signal;
    auto record = [](asio::awaitable<Result<void>> t, std::optional<Result<void>>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(t));
    };
    // The slot is bound to the completion token, which is how the signal reaches the spawned
    // coroutine and the sleep it is waiting in.
    asio::co_spawn(m_io, record(m_timers.sleep_for(1h), manual),
                   asio::bind_cancellation_slot(manual_signal.slot(), asio::detached));
    // The real timer too: an hour-long wait that must end without any time passing.
    asio::co_spawn(m_io, record(tavro::sleep_for(1h), steady),
                   asio::bind_cancellation_slot(steady_signal.slot(), asio::detached));
    run();
    // Confirms that the manual sleep is armed, so the signal ends a wait in progress and not one
    // that has yet to begin.
    ASSERT_EQ(m_timers.sleeper_count(), 1u);
    manual_signal.emit(asio::cancellation_type::terminal);
    steady_signal.emit(asio::cancellation_type::terminal);
    run();
    // `*slept` is the optional, which shows that the coroutine finished; `**slept` is the sleep's
    // own result, which must be an error.
    for (auto* slept : {&manual, &steady}) {
        ASSERT_TRUE(*slept);
        ASSERT_FALSE(**slept);
        EXPECT_EQ((*slept)->error().kind, ErrorKind::Cancelled);
    }
    EXPECT_EQ(m_timers.sleeper_count(), 0u);
}

struct RaceCase {
    std::string_view label;
    std::chrono::milliseconds task_ms;
    std::chrono::milliseconds limit;
    bool expect_answer;
};

class WithTimeoutTest : public TimeoutTest, public testing::WithParamInterface<RaceCase> {};

TEST_P(WithTimeoutTest, AnswersOrTimesOutAndCancelsTheTask) {
    auto const& c = GetParam();
    std::optional<ErrorKind> sleep_error;
    bool ended = false;
    std::optional<Result<int>> answer;
    start(tavro::with_timeout(slow_answer(m_timers, c.task_ms, 7, sleep_error, ended), c.limit, m_timers), answer);
    // In both rows the nearer deadline is 100 ms: at 99 ms nothing may have been decided, and 1 ms
    // more settles the race.
    advance(std::min(c.task_ms, c.limit) - 1ms);
    EXPECT_FALSE(answer) << "ended before either deadline";
    advance(1ms);
    ASSERT_TRUE(answer);
    // Either way the task has ended by the time with_timeout answers: it may use the caller's locals.
    EXPECT_TRUE(ended);
    if (c.expect_answer) {
        ASSERT_TRUE(*answer) << answer->error().message;
        EXPECT_EQ(**answer, 7);
        EXPECT_FALSE(sleep_error);
    } else {
        ASSERT_FALSE(*answer);
        EXPECT_EQ(answer->error().kind, ErrorKind::Timeout);
        EXPECT_EQ(answer->error().message, "timed out after " + std::to_string(c.limit.count()) + " ms");
        // The task sees its sleep cancelled while the caller sees a timeout, so the race replaces
        // the task's error with its own.
        EXPECT_EQ(sleep_error, ErrorKind::Cancelled);
    }
    EXPECT_EQ(m_timers.sleeper_count(), 0u) << "the losing timer is left armed";
}

INSTANTIATE_TEST_SUITE_P(Cases, WithTimeoutTest,
                         testing::Values(RaceCase{"task_first", 100ms, 500ms, true},
                                         RaceCase{"timer_first", 500ms, 100ms, false}),
                         [](auto const& info) { return std::string(info.param.label); });

// Neither task sleeps, so both answers arrive during `start` without any time passing.
TEST_F(TimeoutTest, WithTimeoutPassesTheTasksOwnErrorAndTurnsAnExceptionIntoInternal) {
    std::optional<Result<int>> failed;
    std::optional<Result<int>> thrown;
    start(tavro::with_timeout(
              []() -> asio::awaitable<Result<int>> { co_return tavro::fail(ErrorKind::NotFound, "no such tag"); }(), 1s,
              m_timers),
          failed);
    start(tavro::with_timeout(
              []() -> asio::awaitable<Result<int>> {
                  throw std::runtime_error("boom");
                  // Never reached, but `co_return` is what makes the lambda a coroutine. Without
                  // it the exception would be thrown at the call, before `with_timeout` had a task
                  // to wrap.
                  co_return 1;
              }(),
              1s, m_timers),
          thrown);
    ASSERT_TRUE(failed && thrown);
    ASSERT_FALSE(*failed);
    EXPECT_EQ(failed->error(), (tavro::Error{"no such tag", ErrorKind::NotFound, std::nullopt}));
    ASSERT_FALSE(*thrown);
    EXPECT_EQ(thrown->error().kind, ErrorKind::Internal);
    EXPECT_EQ(thrown->error().message, "internal error: boom");
}

// Neither the task's 1 h nor the 2 h limit is reached, so the caller's signal is the sole cause of
// the end. It must reach the inner sleep and come back as Cancelled, distinct from Timeout.
TEST_F(TimeoutTest, CancellingTheCallerOfWithTimeoutFailsAsCancelled) {
    std::optional<ErrorKind> sleep_error;
    bool ended = false;
    std::optional<Result<int>> answer;
    asio::cancellation_signal signal;
    asio::co_spawn(
        m_io,
        [](asio::awaitable<Result<int>> t, std::optional<Result<int>>& o) -> asio::awaitable<void> {
            o.emplace(co_await std::move(t));
        }(tavro::with_timeout(slow_answer(m_timers, 1h, 7, sleep_error, ended), 2h, m_timers), answer),
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    run();
    signal.emit(asio::cancellation_type::terminal);
    run();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(sleep_error, ErrorKind::Cancelled);
}

TEST_F(TimeoutTest, AnAnswerThatArrivesWithTheTimerStaysForTheNextWait) {
    auto [reply, receiver] = tavro::make_reply<int>();
    std::optional<Result<int>> answer;
    start(tavro::with_timeout(receiver.receive(), 100ms, m_timers), answer);
    // The timer's wake is queued first, then the answer's: the timer wins the race while the
    // receive has already been woken to take the value.
    m_timers.advance(100ms);
    ASSERT_TRUE(reply.send(7));
    run();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ErrorKind::Timeout);
    EXPECT_EQ(receiver.try_receive(), std::optional<int>(7)) << "the answer was taken and dropped";
}

TEST_F(TimeoutTest, DetachedRaceGivesUpAtTheLimitAndLetsTheTaskFinish) {
    std::optional<ErrorKind> sleep_error;
    bool ended = false;
    std::optional<Result<int>> answer;
    // The task's state must outlive the caller's wait, so it lives in the fixture here.
    start(tavro::race_timer_detached(slow_answer(m_timers, 300ms, 7, sleep_error, ended), 100ms, m_timers), answer);
    // At 100 ms the caller has its timeout, while the task still has 200 ms of its 300 ms sleep to
    // go.
    advance(100ms);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().kind, ErrorKind::Timeout);
    EXPECT_FALSE(ended) << "the task was stopped, not detached";
    // Reaches the task's own deadline at 300 ms. It also ends the task while `ended` and
    // `sleep_error`, which it holds by reference, still exist.
    advance(200ms);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(sleep_error) << "the detached task was cancelled";
}

TEST_F(TimeoutTest, DetachedRaceAnswersWhenTheTaskIsFaster) {
    std::optional<ErrorKind> sleep_error;
    bool ended = false;
    std::optional<Result<int>> answer;
    start(tavro::race_timer_detached(slow_answer(m_timers, 50ms, 7, sleep_error, ended), 100ms, m_timers), answer);
    advance(50ms);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, 7);
    // The 100 ms timer lost at 50 ms and must be disarmed at once, not left to run out.
    EXPECT_EQ(m_timers.sleeper_count(), 0u);
}

}  // namespace
