#pragma once
// Asynchronous reader-writer lock. Same rules as AsyncMutex (core/async_mutex.hpp): strict
// arrival order, hand-off on release, thread-safe, optional poisoning.
//
// Fair to writers: a reader that arrives while a writer waits queues behind that writer, even
// when other readers hold the lock, so a steady stream of readers cannot starve a writer.
// Consecutive readers at the head of the line are admitted together.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.hpp"
#include "core/result.hpp"

namespace tavro {

class AsyncRwLock {
public:
    // Shared (read) hold; released when destroyed.
    class [[nodiscard]] ReadGuard {
    public:
        explicit ReadGuard(detail::LockHold hold) noexcept : m_hold(std::move(hold)) {}
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&&) noexcept = default;
        bool owns_lock() const { return m_hold.owns_lock(); }
        void unlock() { m_hold.release(); }
        void poison() const { m_hold.poison(); }

    private:
        detail::LockHold m_hold;
    };

    // Exclusive (write) hold; released when destroyed.
    class [[nodiscard]] WriteGuard {
    public:
        explicit WriteGuard(detail::LockHold hold) noexcept : m_hold(std::move(hold)) {}
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&&) noexcept = default;
        bool owns_lock() const { return m_hold.owns_lock(); }
        void unlock() { m_hold.release(); }
        void poison() const { m_hold.poison(); }

    private:
        detail::LockHold m_hold;
    };

    AsyncRwLock();
    ~AsyncRwLock();
    AsyncRwLock(AsyncRwLock const&) = delete;
    AsyncRwLock& operator=(AsyncRwLock const&) = delete;

    // Wait in line; not cancellable.
    boost::asio::awaitable<ReadGuard> lock_shared();
    boost::asio::awaitable<WriteGuard> lock();
    // Wait in line; cancelling the awaiting coroutine leaves the line (ErrorKind::Cancelled).
    boost::asio::awaitable<Result<ReadGuard>> lock_shared_cancellable();
    boost::asio::awaitable<Result<WriteGuard>> lock_cancellable();
    // Nothing when the hold cannot be granted now without overtaking a waiter.
    std::optional<ReadGuard> try_lock_shared();
    std::optional<WriteGuard> try_lock();

    void poison();
    bool is_poisoned() const;

    std::size_t reader_count() const;
    bool is_write_locked() const;
    std::size_t waiter_count() const;

private:
    std::shared_ptr<detail::LockState> m_state;
};

}  // namespace tavro
