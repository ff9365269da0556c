#pragma once
// Timers and time limits for coroutines, with an injectable time source so tests never sleep.
//
//     auto slept = co_await sleep_for(10s);                   // fails if the task is cancelled
//     auto answer = co_await with_timeout(fetch(), 15s);       // Timeout, fetch() cancelled
//     auto done = co_await race_timer_detached(finish(), 5s);  // Timeout, finish() runs on
//
// Production code takes a TimerSource& defaulting to steady_timers(); tests pass a
// ManualTimers and call advance().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tavro {

class TimerSource {
public:
    virtual ~TimerSource();
    // Completes after `duration` on the awaiting coroutine's executor. Fails with
    // ErrorKind::Cancelled "cancelled" when the awaiting coroutine is cancelled first.
    virtual boost::asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration) = 0;
};

// Asio steady timers on the awaiting coroutine's executor.
TimerSource& steady_timers();

// A cancellable sleep on steady_timers().
boost::asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration);

// Time that moves only when a test says so. Thread-safe.
class ManualTimers final : public TimerSource {
public:
    // With a clock, advance() moves it too, so code reading now_ms() sees the same time.
    explicit ManualTimers(ManualClock* clock = nullptr);
    ~ManualTimers() override;
    ManualTimers(ManualTimers const&) = delete;
    ManualTimers& operator=(ManualTimers const&) = delete;

    boost::asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration) override;

    // Moves time on and wakes every sleeper now due, earliest deadline first. Wakes are posted
    // to the sleepers' executors: run those (io_context::poll()) to see the effect.
    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds elapsed() const;
    // Sleepers not yet woken: lets a test tell that a task has reached its wait.
    std::size_t sleeper_count() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    ManualClock* m_clock;
};

namespace detail {

enum class RaceOutcome { Finished, TimedOut, Cancelled };
enum class OnTimeout { CancelTask, DetachTask };

// Runs `task` against a timer; the loser is cancelled, and the call returns once both ended.
boost::asio::awaitable<RaceOutcome> race_cancelling(boost::asio::awaitable<void> task, std::chrono::milliseconds limit,
                                                    TimerSource& timers);
// Starts `task` detached on the awaiting coroutine's executor and waits for it at most `limit`.
boost::asio::awaitable<RaceOutcome> race_detaching(boost::asio::awaitable<void> task, std::chrono::milliseconds limit,
                                                   TimerSource& timers);

std::unexpected<Error> timeout_error(std::chrono::milliseconds limit);  // "timed out after N ms"
std::unexpected<Error> cancelled_error();                               // "cancelled"

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<Result<T>> task,
                                          std::shared_ptr<std::optional<Result<T>>> out) {
    try {
        auto result = co_await std::move(task);
        out->emplace(std::move(result));
    } catch (...) {
        out->emplace(std::unexpected(current_exception_error()));
    }
}

inline boost::asio::awaitable<Result<void>> as_result(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return Result<void>{};
}

template <class T>
boost::asio::awaitable<Result<T>> race(boost::asio::awaitable<Result<T>> task, std::chrono::milliseconds limit,
                                       TimerSource& timers, OnTimeout on_timeout) {
    // Shared, not a local: a detached task may still write it after this returned.
    auto out = std::make_shared<std::optional<Result<T>>>();
    auto wrapped = store_result(std::move(task), out);
    auto outcome = RaceOutcome::Cancelled;
    if (on_timeout == OnTimeout::DetachTask) {
        outcome = co_await race_detaching(std::move(wrapped), limit, timers);
    } else {
        outcome = co_await race_cancelling(std::move(wrapped), limit, timers);
    }
    switch (outcome) {
        case RaceOutcome::Finished:
            if (auto& stored = *out) co_return std::move(*stored);
            break;
        case RaceOutcome::TimedOut:
            co_return timeout_error(limit);
        case RaceOutcome::Cancelled:
            break;
    }
    co_return cancelled_error();
}

}  // namespace detail

// `task`'s result, or ErrorKind::Timeout "timed out after N ms" when `limit` passes first; the
// task is then cancelled (its current await fails or throws), and this returns once it has
// ended, so it may use the caller's locals. A task that ignores cancellation (AsyncMutex::lock,
// run_blocking) is waited for. An exception from the task becomes an Internal error. When the
// caller itself is cancelled: ErrorKind::Cancelled. The task runs on a strand over the caller's
// executor, so it stays serialised with the caller's strand if it has one.
template <class T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<Result<T>> task, std::chrono::milliseconds limit,
                                               TimerSource& timers = steady_timers()) {
    return detail::race(std::move(task), limit, timers, detail::OnTimeout::CancelTask);
}
inline boost::asio::awaitable<Result<void>> with_timeout(boost::asio::awaitable<void> task,
                                                         std::chrono::milliseconds limit,
                                                         TimerSource& timers = steady_timers()) {
    return detail::race(detail::as_result(std::move(task)), limit, timers, detail::OnTimeout::CancelTask);
}

// Waits for `task` at most `limit`, then fails with ErrorKind::Timeout and lets the task run on,
// detached on the caller's executor; its late result is dropped. The task must not refer to
// the caller's locals. Cancelling the caller stops the waiting, not the task.
template <class T>
boost::asio::awaitable<Result<T>> race_timer_detached(boost::asio::awaitable<Result<T>> task,
                                                      std::chrono::milliseconds limit,
                                                      TimerSource& timers = steady_timers()) {
    return detail::race(std::move(task), limit, timers, detail::OnTimeout::DetachTask);
}
inline boost::asio::awaitable<Result<void>> race_timer_detached(boost::asio::awaitable<void> task,
                                                                std::chrono::milliseconds limit,
                                                                TimerSource& timers = steady_timers()) {
    return detail::race(detail::as_result(std::move(task)), limit, timers, detail::OnTimeout::DetachTask);
}

}  // namespace tavro
