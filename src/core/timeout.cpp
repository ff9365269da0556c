/*
 * Provides sleeping on real or manual time, and the two races that put a time limit on a task.
 * Both races start a sleep on the given TimerSource next to the work and translate the winner into
 * a RaceOutcome. One races the task itself, the other only the wait for a reply from a detached
 * task, which decides what cancelling the loser reaches. In manual time, sleepers queue in a
 * mutex-guarded state until advance() or a cancellation takes them out and wakes them.
 */
#include "core/timeout.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_wait.hpp"
#include "core/channel.hpp"
#include "core/race.hpp"

namespace tavro {

namespace asio = boost::asio;

TimerSource::~TimerSource() = default;

namespace {

using detail::suspend;
using detail::Waker;
using detail::WakeReason;

class SteadyTimers final : public TimerSource {
public:
    ~SteadyTimers() override = default;

    asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        // as_tuple hands the error code back as a value instead of throwing it, so a cancelled
        // wait can be told from a broken timer below.
        auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto error = std::get<0>(waited);
        if (error == asio::error::operation_aborted) co_return detail::cancelled_error();
        if (error) co_return fail(ErrorKind::Internal, "timer failed: " + error.message());
        co_return Result<void>{};
    }
};

// The reply goes out only after the task has ended. If the task throws, the send is skipped and no
// `true` is ever delivered.
asio::awaitable<void> signal_when_done(asio::awaitable<void> task, ReplySender<bool> done) {
    co_await std::move(task);
    [[maybe_unused]] auto sent = done.send(true);  // fails only when nobody waits anymore
}

// Gives the race a branch without a return value. `out` is the caller's local, so the caller has
// to stay suspended until this coroutine has ended.
asio::awaitable<void> sleep_into(TimerSource& timers, std::chrono::milliseconds limit, Result<void>& out) {
    out = co_await timers.sleep_for(limit);
}

asio::awaitable<void> receive_into(ReplyReceiver<bool>& reply, Result<bool>& out) { out = co_await reply.receive(); }

}  // namespace

TimerSource& steady_timers() {
    // Created on first use, which C++ makes thread-safe. It has no members, so sharing one object
    // among all callers mixes nothing up.
    static SteadyTimers timers;
    return timers;
}

asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration) {
    return steady_timers().sleep_for(duration);
}

// Held by shared_ptr, so a suspended sleep and its cancel handler keep it alive even after the
// ManualTimers object is gone.
struct ManualTimers::State {
    struct Sleeper {
        // Measured on the scale of now_ms: a 50 ms sleep begun at 100 is due at 150.
        std::int64_t due_ms = 0;
        std::uint64_t order = 0;  // arrival, to break ties between equal deadlines
        detail::Waker waker;
    };

    mutable std::mutex mutex;
    std::int64_t now_ms = 0;
    std::uint64_t next_order = 0;
    // Holds the sleepers still waiting. Whoever removes an entry under the mutex is the one to
    // wake it, so a deadline and a cancellation cannot both wake the same sleeper.
    std::vector<std::shared_ptr<Sleeper>> sleepers;
};

ManualTimers::ManualTimers(ManualClock* clock) : m_state(std::make_shared<State>()), m_clock(clock) {}
ManualTimers::~ManualTimers() = default;

asio::awaitable<Result<void>> ManualTimers::sleep_for(std::chrono::milliseconds duration) {
    // The coroutine body runs only once awaited, so the ManualTimers object must still exist then;
    // from here on the frame uses its own reference.
    auto state = m_state;
    auto sleeper = std::make_shared<State::Sleeper>();
    // Named: GCC 12 destroys a capturing lambda temporary in a co_await expression twice.
    std::move_only_function<void()> on_cancel = [state, sleeper] {
        std::lock_guard lock(state->mutex);
        auto found = std::find(state->sleepers.begin(), state->sleepers.end(), sleeper);
        // Not in the list means advance() has already claimed the sleeper, whose Ready wake then
        // stands.
        if (found == state->sleepers.end()) return;
        state->sleepers.erase(found);
        sleeper->waker.wake(detail::WakeReason::Cancelled);
    };
    auto reason = co_await detail::suspend(
        [&](detail::Waker waker) {
            // Reading the time and joining the list happen under one lock; otherwise an advance()
            // in between could pass the deadline without seeing the sleeper.
            std::lock_guard lock(state->mutex);
            sleeper->due_ms = state->now_ms + duration.count();
            sleeper->order = state->next_order++;
            sleeper->waker = std::move(waker);
            // A zero or negative sleep completes without waiting for advance(). It never enters
            // the list, so sleeper_count() does not include it.
            if (duration.count() <= 0) {
                sleeper->waker.wake(detail::WakeReason::Ready);
            } else {
                state->sleepers.push_back(sleeper);
            }
        },
        std::move(on_cancel));
    if (reason == detail::WakeReason::Cancelled) co_return detail::cancelled_error();
    co_return Result<void>{};
}

void ManualTimers::advance(std::chrono::milliseconds by) {
    // A negative step counts as zero, so manual time never runs backwards.
    auto const step = std::max<std::int64_t>(by.count(), 0);
    std::vector<std::shared_ptr<State::Sleeper>> due;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->now_ms += step;
        auto const now = m_state->now_ms;
        // Moves the due sleepers to the back, so one range can be copied and erased. A deadline
        // equal to the new time is due.
        auto split = std::stable_partition(m_state->sleepers.begin(), m_state->sleepers.end(),
                                           [now](auto const& sleeper) { return sleeper->due_ms > now; });
        due.assign(split, m_state->sleepers.end());
        m_state->sleepers.erase(split, m_state->sleepers.end());
    }
    // The clock moves before the wakes, so resumed code already reads the new time.
    if (m_clock) m_clock->advance_ms(step);
    // The list is in arrival order, not deadline order. Deadlines 30, 10, 10 wake as the two tens
    // in order of arrival, then 30.
    std::sort(due.begin(), due.end(), [](auto const& a, auto const& b) {
        return a->due_ms != b->due_ms ? a->due_ms < b->due_ms : a->order < b->order;
    });
    for (auto const& sleeper : due)
        sleeper->waker.wake(detail::WakeReason::Ready);
}

// Counts from construction, starting at 0, and is independent of what the attached clock reads.
std::chrono::milliseconds ManualTimers::elapsed() const {
    std::lock_guard lock(m_state->mutex);
    return std::chrono::milliseconds(m_state->now_ms);
}

std::size_t ManualTimers::sleeper_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->sleepers.size();
}

namespace detail {

std::unexpected<Error> timeout_error(std::chrono::milliseconds limit) {
    return fail(ErrorKind::Timeout, "timed out after " + std::to_string(limit.count()) + " ms");
}

std::unexpected<Error> cancelled_error() { return fail(ErrorKind::Cancelled, "cancelled"); }

asio::awaitable<RaceOutcome> race_cancelling(asio::awaitable<void> task, std::chrono::milliseconds limit,
                                             TimerSource& timers) {
    Result<void> slept;
    // `slept` is written by reference from the timer branch, which works because the race returns
    // only after both branches have ended.
    auto winner = co_await first_of(std::move(task), sleep_into(timers, limit, slept));
    switch (winner) {
        case RaceWinner::First:
            co_return RaceOutcome::Finished;
        case RaceWinner::Second:
            // The timer branch can also finish first because its sleep failed. The limit has not
            // passed then, so this is reported as Cancelled and not as a timeout.
            co_return slept ? RaceOutcome::TimedOut : RaceOutcome::Cancelled;
        case RaceWinner::Neither:
            break;
    }
    co_return RaceOutcome::Cancelled;
}

asio::awaitable<RaceOutcome> race_detaching(asio::awaitable<void> task, std::chrono::milliseconds limit,
                                            TimerSource& timers) {
    auto executor = co_await asio::this_coro::executor;
    // The reply is the only link to the task. Losing the race below cancels the waiting for it and
    // leaves the task alone.
    auto [done, finished] = make_reply<bool>();
    // Detached and not bound to our cancellation: the task runs on whatever happens here.
    spawn_detached(executor, signal_when_done(std::move(task), std::move(done)), "task raced against a timer");
    Result<bool> answered = false;
    Result<void> slept;
    auto winner = co_await first_of(receive_into(finished, answered), sleep_into(timers, limit, slept));
    switch (winner) {
        // No answer means the task was dropped unfinished (its run-time stopped).
        case RaceWinner::First:
            // Asks whether a reply arrived at all; the bool inside is not looked at.
            co_return answered ? RaceOutcome::Finished : RaceOutcome::Cancelled;
        case RaceWinner::Second:
            co_return slept ? RaceOutcome::TimedOut : RaceOutcome::Cancelled;
        case RaceWinner::Neither:
            break;
    }
    co_return RaceOutcome::Cancelled;
}

}  // namespace detail

}  // namespace tavro
