// AsyncMutex and AsyncRwLock share one fair wait queue: a mutex is a lock with writers only.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "core/async_mutex.hpp"
#include "core/async_rwlock.hpp"
#include "core/async_wait.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace detail {

enum class Cancellable { No, Yes };

// The state shared by a lock object, its holds and its waits. `mutex` guards everything but
// `poisoned`, and the methods ending in _locked expect the caller to hold it. A writer and readers
// never hold at the same time.
struct LockState {
    // Shared by the queue, the waiting coroutine and its cancel handler; leave_line finds it by
    // pointer.
    struct Waiter {
        explicit Waiter(LockMode wanted) : mode(wanted) {}
        LockMode const mode;
        Waker waker;
        bool granted = false;  // under `mutex`
    };

    // With two readers in, another reader would fit but a writer would not: it needs `readers`
    // back at 0.
    bool is_free_for_locked(LockMode mode) const {
        return mode == LockMode::Exclusive ? !writer && readers == 0 : !writer;
    }
    // Only when nobody waits: a newcomer never overtakes the line.
    bool can_take_now_locked(LockMode mode) const { return queue.empty() && is_free_for_locked(mode); }

    // Does not check; callers first make sure the mode is free.
    void take_locked(LockMode mode) {
        if (mode == LockMode::Exclusive) {
            writer = true;
        } else {
            ++readers;
        }
    }

    // Hands the lock to the head of the line: one writer, or every reader up to the next writer.
    void grant_waiters_locked() {
        // With the lock free and reader, reader, writer, reader in line, the first two are
        // admitted and `readers` becomes 2; the writer then fails the check, and the last reader
        // stays behind it.
        while (!queue.empty() && is_free_for_locked(queue.front()->mode)) {
            auto waiter = std::move(queue.front());
            queue.pop_front();
            // Taken on the waiter's behalf before it runs, so a newcomer arriving before it
            // resumes finds the lock held.
            take_locked(waiter->mode);
            waiter->granted = true;
            // Waking under `mutex` works because wake only schedules the coroutine; run inline, it
            // could try to lock `mutex` again.
            waiter->waker.wake(WakeReason::Ready);
            if (waiter->mode == LockMode::Exclusive) break;
        }
    }

    void release(LockMode mode) {
        std::lock_guard lock(mutex);
        if (mode == LockMode::Exclusive) {
            writer = false;
        } else {
            --readers;
        }
        // While other readers remain, a writer at the head keeps waiting; the last reader out
        // brings the count to 0 and lets it in.
        grant_waiters_locked();
    }

    // True when the waiter was still queued. False means it was granted, had already left or never
    // joined. Granting uses the same mutex, so a waiter is either granted or removed, never both.
    bool leave_line(std::shared_ptr<Waiter> const& waiter) {
        std::lock_guard lock(mutex);
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (*it != waiter) continue;
            queue.erase(it);
            waiter->waker.wake(WakeReason::Cancelled);
            // A writer leaving the head may let the readers behind it in.
            grant_waiters_locked();
            return true;
        }
        return false;
    }

    std::mutex mutex;
    std::size_t readers = 0;
    bool writer = false;
    std::deque<std::shared_ptr<Waiter>> queue;
    // Set and read without `mutex`; nothing clears it.
    std::atomic<bool> poisoned{false};
};

namespace {

// The path without suspension: check and take happen under one lock, so nobody gets in between.
std::optional<LockHold> try_take(std::shared_ptr<LockState> const& state, LockMode mode) {
    std::lock_guard lock(state->mutex);
    if (!state->can_take_now_locked(mode)) return std::nullopt;
    state->take_locked(mode);
    return LockHold(state, mode);
}

// Waits in line. An empty hold means the wait was cancelled.
asio::awaitable<LockHold> wait_in_line(std::shared_ptr<LockState> state, LockMode mode, Cancellable cancellable) {
    auto waiter = std::make_shared<LockState::Waiter>(mode);

    // If this frame is destroyed while parked or between the hand-off and its resumption (its
    // execution context shut down), it must neither stay in line nor take the hold with it.
    struct ReleaseUnclaimed {
        std::shared_ptr<LockState> const& state;
        std::shared_ptr<LockState::Waiter> const& waiter;
        bool claimed = false;
        ~ReleaseUnclaimed() {
            // When leave_line finds nothing, `granted` tells a hand-off that must be given back
            // from a wait that never got as far as parking.
            if (claimed || state->leave_line(waiter)) return;
            bool granted = false;
            {
                std::lock_guard lock(state->mutex);
                granted = waiter->granted;
            }
            // Outside the block above, because release locks the same non-recursive mutex.
            if (granted) state->release(waiter->mode);
        }
    } unclaimed{state, waiter};

    std::move_only_function<void()> on_cancel;
    if (cancellable == Cancellable::Yes) {
        // The result is ignored on purpose: a cancellation that comes after the hand-off changes
        // nothing, and the wait still ends with the lock.
        on_cancel = [state, waiter] { state->leave_line(waiter); };
    }
    auto reason = co_await suspend(
        [&](Waker waker) {
            // Checks again under the mutex, since the lock may have been released after try_take
            // failed; queueing blindly could leave this waiter with no release to wake it.
            std::lock_guard lock(state->mutex);
            // Stored before the waiter joins the queue, because a grant may use it as soon as
            // `mutex` is free.
            waiter->waker = std::move(waker);
            if (state->can_take_now_locked(mode)) {
                state->take_locked(mode);
                waiter->granted = true;
                waiter->waker.wake(WakeReason::Ready);
            } else {
                state->queue.push_back(waiter);
            }
        },
        std::move(on_cancel));
    // From here the returned LockHold answers for the release; without this the destructor would
    // release a second time.
    unclaimed.claimed = true;
    if (reason == WakeReason::Cancelled) co_return LockHold{};
    co_return LockHold(state, mode);
}

std::unexpected<Error> lock_wait_cancelled() { return fail(ErrorKind::Cancelled, "cancelled"); }

}  // namespace

LockHold& LockHold::operator=(LockHold&& other) noexcept {
    if (this != &other) {
        // Gives up the current hold before adopting the other, which may belong to a different
        // lock.
        release();
        m_state = std::move(other.m_state);
        m_mode = other.m_mode;
    }
    return *this;
}

LockHold::~LockHold() { release(); }

void LockHold::release() {
    // Emptying m_state first makes a second release, or the destructor after an early unlock, do
    // nothing. The local pointer keeps the state alive during the call.
    if (auto state = std::move(m_state)) state->release(m_mode);
}

void LockHold::poison() const {
    // An empty hold has nothing to mark. The lock stays held.
    if (m_state) m_state->poisoned.store(true);
}

}  // namespace detail

using detail::Cancellable;
using detail::LockMode;

AsyncMutex::AsyncMutex() : m_state(std::make_shared<detail::LockState>()) {}
AsyncMutex::~AsyncMutex() = default;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto hold = detail::try_take(m_state, LockMode::Exclusive)) co_return Guard(std::move(*hold));
    // An uncancellable wait ends only with the lock, so the hold needs no check.
    auto hold = co_await detail::wait_in_line(m_state, LockMode::Exclusive, Cancellable::No);
    co_return Guard(std::move(hold));
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock_cancellable() {
    if (auto hold = detail::try_take(m_state, LockMode::Exclusive)) co_return Guard(std::move(*hold));
    auto hold = co_await detail::wait_in_line(m_state, LockMode::Exclusive, Cancellable::Yes);
    // An empty hold is how wait_in_line reports cancellation; it becomes an error so that no
    // caller gets a Guard without the lock.
    if (!hold.owns_lock()) co_return detail::lock_wait_cancelled();
    co_return Guard(std::move(hold));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    if (auto hold = detail::try_take(m_state, LockMode::Exclusive)) return Guard(std::move(*hold));
    return std::nullopt;
}

// Needs no guard and never blocks.
void AsyncMutex::poison() { m_state->poisoned.store(true); }
bool AsyncMutex::is_poisoned() const { return m_state->poisoned.load(); }

bool AsyncMutex::is_locked() const {
    std::lock_guard lock(m_state->mutex);
    // A mutex is only taken in Exclusive mode, so `writer` alone answers. The value may be out of
    // date once returned.
    return m_state->writer;
}

std::size_t AsyncMutex::waiter_count() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->queue.size();
}

AsyncRwLock::AsyncRwLock() : m_state(std::make_shared<detail::LockState>()) {}
AsyncRwLock::~AsyncRwLock() = default;

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
    // Fails when a writer is queued, even if only readers hold the lock; this reader then lines up
    // behind it.
    if (auto hold = detail::try_take(m_state, LockMode::Shared)) co_return ReadGuard(std::move(*hold));
    auto hold = co_await detail::wait_in_line(m_state, LockMode::Shared, Cancellable::No);
    co_return ReadGuard(std::move(hold));
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
    if (auto hold = detail::try_take(m_state, LockMode::Exclusive)) co_return WriteGuard(std::move(*hold));
    auto hold = co_await detail::wait_in_line(m_state, LockMode::Exclusive, Cancellable::No);
    co_return WriteGuard(std::move(hold));
}

asio::awaitable<Result<AsyncRwLock::ReadGuard>> AsyncRwLock::lock_shared_cancellable() {
    if (auto hold = detail::try_take(m_state, LockMode::Shared)) co_return ReadGuard(std::move(*hold));
    auto hold = co_await detail::wait_in_line(m_state, LockMode::Shared, Cancellable::Yes);
    if (!hold.owns_lock()) co_return detail::lock_wait_cancelled();
    co_return ReadGuard(std::move(hold));
}

asio::awaitable<Result<AsyncRwLock::WriteGuard>> AsyncRwLock::lock_cancellable() {
    if (auto hold = detail::try_take(m_state, LockMode::Exclusive)) co_return WriteGuard(std::move(*hold));
    // Cancelling a queued writer can admit the readers right behind it, through leave_line.
    auto hold = co_await detail::wait_in_line(m_state, LockMode::Exclusive, Cancellable::Yes);
    if (!hold.owns_lock()) co_return detail::lock_wait_cancelled();
    co_return WriteGuard(std::move(hold));
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_lock_shared() {
    if (auto hold = detail::try_take(m_state, LockMode::Shared)) return ReadGuard(std::move(*hold));
    return std::nullopt;
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_lock() {
    if (auto hold = detail::try_take(m_state, LockMode::Exclusive)) return WriteGuard(std::move(*hold));
    return std::nullopt;
}

void AsyncRwLock::poison() { m_state->poisoned.store(true); }
bool AsyncRwLock::is_poisoned() const { return m_state->poisoned.load(); }

std::size_t AsyncRwLock::reader_count() const {
    std::lock_guard lock(m_state->mutex);
    // Includes readers that were handed the lock but have not resumed yet.
    return m_state->readers;
}

bool AsyncRwLock::is_write_locked() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->writer;
}

std::size_t AsyncRwLock::waiter_count() const {
    std::lock_guard lock(m_state->mutex);
    // Waiters already granted are out of the queue and not counted, even before they resume.
    return m_state->queue.size();
}

}  // namespace tavro
