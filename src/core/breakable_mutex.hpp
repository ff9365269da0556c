#pragma once
// A blocking mutex that becomes unusable for good when a holder ends abnormally (an exception
// leaves the guarded section): what it guards may be half-changed, so no later caller may go on
// as if nothing happened. C++ mutexes have no such notion; the guard notices the unwinding.
//
// Not re-entrant: the thread that holds it must not lock it again (debug builds assert this
// rather than deadlock).
#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tavro {

class BreakableMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_exceptions(other.m_exceptions) {}
        Guard& operator=(Guard&&) = delete;
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;
        ~Guard() {
            if (m_owner == nullptr) return;
            // More exceptions in flight than when the lock was taken: the holder is being unwound.
            if (std::uncaught_exceptions() > m_exceptions) m_owner->m_broken.store(true);
            m_owner->m_holder.store(std::thread::id{});
            m_owner->m_mutex.unlock();
        }

    private:
        friend class BreakableMutex;
        explicit Guard(BreakableMutex& owner) : m_owner(&owner), m_exceptions(std::uncaught_exceptions()) {}
        BreakableMutex* m_owner;
        int m_exceptions;
    };

    BreakableMutex() = default;
    BreakableMutex(BreakableMutex const&) = delete;
    BreakableMutex& operator=(BreakableMutex const&) = delete;

    // Blocks until the lock is free; nullopt (and not held) when it is broken.
    std::optional<Guard> lock() {
        assert(m_holder.load() != std::this_thread::get_id() && "BreakableMutex is not re-entrant");
        m_mutex.lock();
        if (m_broken.load()) {
            m_mutex.unlock();
            return std::nullopt;
        }
        m_holder.store(std::this_thread::get_id());
        return Guard(*this);
    }

    bool broken() const { return m_broken.load(); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_broken{false};
    std::atomic<std::thread::id> m_holder{};
};

}  // namespace tavro
