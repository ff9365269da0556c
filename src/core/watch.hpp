#pragma once
// One value that changes over time, seen by any number of receivers: a sender replaces it, a
// receiver reads the newest value or waits for a change it has not seen yet.
//
//     auto [cancel, cancelled] = make_watch(false);
//     cancel.send(true);                       // every receiver sees a change
//     auto seen = cancelled;                   // a copy has the same unseen changes
//     auto changed = co_await seen.changed();  // fails "watch closed" once all senders are gone
//
// Receivers only see the newest value: two sends before a wait are one change. When the last
// sender goes away, a waiting receiver wakes with Unavailable "watch closed", and later waits fail
// the same way at once (after any change still unseen); the last value stays readable.
//
// Thread-safe: senders and receivers may live on different threads. A wait whose coroutine is
// cancelled fails with Cancelled "cancelled" and leaves the change unseen.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async_wait.hpp"
#include "core/result.hpp"

namespace tavro {

namespace detail {

struct WatchWaiter {
    Waker waker;
};

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    void wake_all_locked() {
        while (!waiters.empty()) {
            waiters.front()->waker.wake(WakeReason::Ready);
            waiters.pop_front();
        }
    }

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    std::deque<std::shared_ptr<WatchWaiter>> waiters;
};

std::unexpected<Error> watch_closed_error();

}  // namespace detail

template <class T>
class WatchReceiver;

// The sending side; copies share the value, and the watch closes when the last one goes away.
template <class T>
class WatchSender {
public:
    WatchSender(WatchSender const& other) : m_state(other.m_state) { add(); }
    WatchSender(WatchSender&& other) noexcept : m_state(std::move(other.m_state)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~WatchSender() { drop(); }

    // Replaces the value and wakes every waiting receiver; never waits.
    void send(T value) const {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        m_state->value = std::move(value);
        ++m_state->version;
        m_state->wake_all_locked();
    }
    T current() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // A receiver that has already seen the current value.
    WatchReceiver<T> subscribe() const;

private:
    using State = detail::WatchState<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);

    explicit WatchSender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void add() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void drop() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->wake_all_locked();
    }

    std::shared_ptr<State> m_state;
};

// The receiving side. Copyable: a copy starts with the same seen version, then goes its own way.
template <class T>
class WatchReceiver {
public:
    WatchReceiver() = default;

    // The newest value; does not mark it seen.
    T current() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }
    // The newest value, marked seen.
    T current_and_mark_seen() {
        std::lock_guard lock(m_state->mutex);
        m_seen = m_state->version;
        return m_state->value;
    }
    // Waits for a value this receiver has not seen and marks it seen; read it with current().
    boost::asio::awaitable<Result<void>> changed() {
        auto state = m_state;
        if (!state) co_return detail::watch_closed_error();
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (state->version != m_seen) {
                    m_seen = state->version;
                    co_return Result<void>{};
                }
                if (state->senders == 0) co_return detail::watch_closed_error();
            }
            auto node = std::make_shared<detail::WatchWaiter>();
            std::move_only_function<void()> on_cancel = [state, node] {
                std::lock_guard lock(state->mutex);
                for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
                    if (*it != node) continue;
                    state->waiters.erase(it);
                    node->waker.wake(detail::WakeReason::Cancelled);
                    return;
                }
            };
            std::uint64_t const seen = m_seen;
            auto reason = co_await detail::suspend(
                [&](detail::Waker waker) {
                    std::lock_guard lock(state->mutex);
                    node->waker = std::move(waker);
                    if (state->version != seen || state->senders == 0) {
                        node->waker.wake(detail::WakeReason::Ready);
                    } else {
                        state->waiters.push_back(node);
                    }
                },
                std::move(on_cancel));
            if (reason == detail::WakeReason::Cancelled) co_return fail(ErrorKind::Cancelled, "cancelled");
        }
    }
    // True when every sender is gone.
    bool is_closed() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0;
    }

private:
    using State = detail::WatchState<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
    friend class WatchSender<T>;

    WatchReceiver(std::shared_ptr<State> state, std::uint64_t seen) : m_state(std::move(state)), m_seen(seen) {}

    std::shared_ptr<State> m_state;
    std::uint64_t m_seen = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard lock(m_state->mutex);
    return WatchReceiver<T>(m_state, m_state->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace tavro
