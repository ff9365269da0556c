#pragma once
// Asynchronous locks for coroutines: AsyncMutex here, AsyncRwLock in core/async_rwlock.hpp.
//
// Fair: waiters are served strictly in arrival order and the lock is handed to the first
// waiter on release, so a newcomer (lock() or try_lock()) never overtakes a queued one. The
// woken waiter resumes on its own executor; release never runs a waiter inline.
//
// Thread-safe: any coroutine on any executor may lock, a guard may be released on any thread.
// The lock must outlive its guards and waiters.
//
// Broken-lock flag: a holder that fails half-way through a change marks the lock poisoned, so
// later holders see that the guarded state may be inconsistent. Poisoning does not stop anyone
// from acquiring; callers check is_poisoned() after acquiring and answer with their own text.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro {

namespace detail {

struct LockState;
enum class LockMode { Exclusive, Shared };

// One hold on a lock; releases it when destroyed. Move-only.
class LockHold {
public:
    LockHold() = default;
    LockHold(std::shared_ptr<LockState> state, LockMode mode) noexcept : m_state(std::move(state)), m_mode(mode) {}
    LockHold(LockHold&& other) noexcept = default;
    LockHold& operator=(LockHold&& other) noexcept;
    ~LockHold();

    bool owns_lock() const { return m_state != nullptr; }
    void release();
    void poison() const;

private:
    std::shared_ptr<LockState> m_state;
    LockMode m_mode = LockMode::Exclusive;
};

}  // namespace detail

class AsyncMutex {
public:
    // Proof of holding the mutex; unlocks when destroyed (also during stack unwinding).
    class [[nodiscard]] Guard {
    public:
        explicit Guard(detail::LockHold hold) noexcept : m_hold(std::move(hold)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;

        bool owns_lock() const { return m_hold.owns_lock(); }
        // Releases early; the destructor then does nothing.
        void unlock() { m_hold.release(); }
        // Marks the mutex poisoned (see the top of this file).
        void poison() const { m_hold.poison(); }

    private:
        detail::LockHold m_hold;
    };

    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(AsyncMutex const&) = delete;
    AsyncMutex& operator=(AsyncMutex const&) = delete;

    // Waits in line for the mutex. Ignores cancellation: the wait ends only with the lock.
    boost::asio::awaitable<Guard> lock();
    // Waits in line; cancelling the awaiting coroutine (with_timeout, a cancelled task) leaves
    // the line and fails with ErrorKind::Cancelled.
    boost::asio::awaitable<Result<Guard>> lock_cancellable();
    // The mutex now, or nothing when it is held or anyone is waiting.
    std::optional<Guard> try_lock();

    void poison();
    bool is_poisoned() const;

    bool is_locked() const;
    std::size_t waiter_count() const;

private:
    std::shared_ptr<detail::LockState> m_state;
};

}  // namespace tavro
