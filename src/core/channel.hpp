#pragma once
// Channels between tasks: many senders, one receiver, in order.
//
//     auto [commands, inbox] = make_channel<Command>(128);    // bounded: send waits when full
//     auto [events, feed] = make_unbounded_channel<Event>();  // send never waits
//     auto [answer, reply] = make_reply<Answer>();             // one value, once
//
// Closing: the channel closes when any side calls close(), when the last Sender is destroyed
// or when the Receiver is destroyed. After that every send fails; the receiver still drains
// what was queued and then fails. Waiting senders and the waiting receiver are woken.
//
// Failures: send to a closed channel and receive from a closed, drained one fail with
// ErrorKind::Unavailable "channel closed"; try_send to a full channel with ErrorKind::Busy
// "channel full"; a wait whose coroutine is cancelled with ErrorKind::Cancelled "cancelled".
//
// Thread-safe: senders may live on any thread (try_send also from threads outside the
// run-time, like the GTK main thread). One coroutine receives at a time.
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/async_wait.hpp"
#include "core/result.hpp"

namespace tavro {

namespace detail {

inline constexpr std::size_t kUnboundedCapacity = std::numeric_limits<std::size_t>::max();

template <class T>
struct ChannelState {
    struct ReceiveWaiter {
        Waker waker;
        bool cancel_requested = false;  // set under the lock, also after the waiter was woken
    };
    struct SendWaiter {
        std::optional<T> value;
        Waker waker;
        bool accepted = false;  // the value went into the queue
    };

    explicit ChannelState(std::size_t limit) : capacity(limit == 0 ? 1 : limit) {}

    bool has_room_locked() const { return items.size() < capacity; }

    template <class Queue, class Node>
    static bool erase_locked(Queue& queue, Node const& node) {
        for (auto it = queue.begin(); it != queue.end(); ++it) {
            if (*it == node) {
                queue.erase(it);
                return true;
            }
        }
        return false;
    }

    void wake_receiver_locked() {
        if (receive_waiters.empty()) return;
        auto waiter = std::move(receive_waiters.front());
        receive_waiters.pop_front();
        waiter->waker.wake(WakeReason::Ready);
    }

    // Takes the oldest value and lets the first waiting sender's value in behind it.
    std::optional<T> pop_locked() {
        if (items.empty()) return std::nullopt;
        std::optional<T> value(std::move(items.front()));
        items.pop_front();
        while (!send_waiters.empty() && has_room_locked()) {
            auto waiter = std::move(send_waiters.front());
            send_waiters.pop_front();
            if (auto& pending = waiter->value) items.push_back(std::move(*pending));
            waiter->value.reset();
            waiter->accepted = true;
            waiter->waker.wake(WakeReason::Ready);
        }
        return value;
    }

    void close_locked() {
        if (closed) return;
        closed = true;
        while (!receive_waiters.empty())
            wake_receiver_locked();
        while (!send_waiters.empty()) {
            auto waiter = std::move(send_waiters.front());
            send_waiters.pop_front();
            waiter->waker.wake(WakeReason::Ready);  // not accepted: the sender reports the close
        }
    }

    void close() {
        std::lock_guard lock(mutex);
        close_locked();
    }

    std::mutex mutex;
    std::size_t const capacity;
    std::deque<T> items;
    bool closed = false;
    std::size_t senders = 1;
    std::deque<std::shared_ptr<ReceiveWaiter>> receive_waiters;
    std::deque<std::shared_ptr<SendWaiter>> send_waiters;
};

// The texts of the header comment, kept in one place for the channel templates.
std::unexpected<Error> channel_closed_error();
std::unexpected<Error> channel_full_error();
std::unexpected<Error> wait_cancelled_error();

}  // namespace detail

template <class T>
class Receiver;

// The sending side. Copy it to have several producers; the channel closes when the last copy
// goes away.
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(Sender const& other) : m_state(other.m_state) { add_sender(); }
    Sender(Sender&& other) noexcept : m_state(std::move(other.m_state)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { drop_sender(); }

    // Queues `value`, waiting for room when a bounded channel is full (senders are let in in
    // arrival order). Cancelling the awaiting coroutine abandons the value.
    boost::asio::awaitable<Result<void>> send(T value) {
        auto state = m_state;
        if (!state) co_return detail::channel_closed_error();
        auto node = std::make_shared<typename State::SendWaiter>();
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) co_return detail::channel_closed_error();
            if (state->send_waiters.empty() && state->has_room_locked()) {
                state->items.push_back(std::move(value));
                state->wake_receiver_locked();
                co_return Result<void>{};
            }
            node->value.emplace(std::move(value));
        }
        // Named, not written inside the co_await: GCC 12 destroys a capturing lambda
        // temporary in a co_await expression twice.
        std::move_only_function<void()> on_cancel = [state, node] {
            std::lock_guard lock(state->mutex);
            if (State::erase_locked(state->send_waiters, node)) node->waker.wake(detail::WakeReason::Cancelled);
        };
        auto reason = co_await detail::suspend(
            [&](detail::Waker waker) {
                std::lock_guard lock(state->mutex);
                node->waker = std::move(waker);
                if (state->closed) {
                    node->waker.wake(detail::WakeReason::Ready);
                } else if (state->send_waiters.empty() && state->has_room_locked()) {
                    if (auto& pending = node->value) state->items.push_back(std::move(*pending));
                    node->value.reset();
                    node->accepted = true;
                    state->wake_receiver_locked();
                    node->waker.wake(detail::WakeReason::Ready);
                } else {
                    state->send_waiters.push_back(node);
                }
            },
            std::move(on_cancel));
        if (reason == detail::WakeReason::Cancelled) co_return detail::wait_cancelled_error();
        std::lock_guard lock(state->mutex);
        if (!node->accepted) co_return detail::channel_closed_error();
        co_return Result<void>{};
    }

    // Queues `value` without waiting: Busy when a bounded channel is full (or senders are
    // already waiting for room), Unavailable when closed.
    Result<void> try_send(T value) const {
        if (!m_state) return detail::channel_closed_error();
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed) return detail::channel_closed_error();
        if (!m_state->send_waiters.empty() || !m_state->has_room_locked()) return detail::channel_full_error();
        m_state->items.push_back(std::move(value));
        m_state->wake_receiver_locked();
        return {};
    }

    void close() const {
        if (m_state) m_state->close();
    }
    bool is_closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }

private:
    using State = detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

    explicit Sender(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void add_sender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        ++m_state->senders;
    }
    void drop_sender() {
        if (!m_state) return;
        std::lock_guard lock(m_state->mutex);
        if (--m_state->senders == 0) m_state->close_locked();
    }

    std::shared_ptr<State> m_state;
};

// The receiving side. Move-only; destroying it closes the channel and drops what is queued.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The oldest queued value, waiting for one. Fails once the channel is closed and drained,
    // or (Cancelled) when the awaiting coroutine is cancelled; no value is lost either way.
    boost::asio::awaitable<Result<T>> receive() {
        auto state = m_state;
        if (!state) co_return detail::channel_closed_error();
        for (;;) {
            std::optional<T> value;
            {
                std::lock_guard lock(state->mutex);
                value = state->pop_locked();
                if (!value && state->closed) co_return detail::channel_closed_error();
            }
            if (value) co_return std::move(*value);
            auto node = std::make_shared<typename State::ReceiveWaiter>();
            std::move_only_function<void()> on_cancel = [state, node] {
                std::lock_guard lock(state->mutex);
                node->cancel_requested = true;
                if (State::erase_locked(state->receive_waiters, node)) {
                    node->waker.wake(detail::WakeReason::Cancelled);
                }
            };
            auto reason = co_await detail::suspend(
                [&](detail::Waker waker) {
                    std::lock_guard lock(state->mutex);
                    node->waker = std::move(waker);
                    if (!state->items.empty() || state->closed) {
                        node->waker.wake(detail::WakeReason::Ready);
                    } else {
                        state->receive_waiters.push_back(node);
                    }
                },
                std::move(on_cancel));
            if (reason == detail::WakeReason::Cancelled) co_return detail::wait_cancelled_error();
            // Woken for a value, then cancelled before resuming to take it (a timer that won a
            // race in the same turn): the value stays queued for the next receive, and the
            // next waiter, if any, is woken in this one's place.
            bool gave_up = false;
            {
                std::lock_guard lock(state->mutex);
                if (node->cancel_requested) {
                    gave_up = true;
                    if (!state->items.empty() || state->closed) state->wake_receiver_locked();
                }
            }
            if (gave_up) co_return detail::wait_cancelled_error();
        }
    }

    // The oldest queued value, if any.
    std::optional<T> try_receive() {
        if (!m_state) return std::nullopt;
        std::lock_guard lock(m_state->mutex);
        return m_state->pop_locked();
    }

    // Refuses further sends; what is queued can still be received.
    void close() const {
        if (m_state) m_state->close();
    }
    bool is_closed() const {
        if (!m_state) return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->closed;
    }
    std::size_t size() const {
        if (!m_state) return 0;
        std::lock_guard lock(m_state->mutex);
        return m_state->items.size();
    }

private:
    using State = detail::ChannelState<T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

    explicit Receiver(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void drop() {
        if (!m_state) return;
        std::deque<T> dropped;  // destroyed outside the lock: a value's destructor may send
        {
            std::lock_guard lock(m_state->mutex);
            m_state->close_locked();
            dropped.swap(m_state->items);
        }
        m_state.reset();
    }

    std::shared_ptr<State> m_state;
};

// A channel holding at most `capacity` values (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(detail::kUnboundedCapacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

// One-shot reply: the answering side of a request. Move-only; dropping it unanswered makes
// the waiting side fail with ErrorKind::Unavailable "reply dropped".
template <class T>
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(Sender<T> sender) : m_sender(std::move(sender)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ReplySender(ReplySender const&) = delete;
    ReplySender& operator=(ReplySender const&) = delete;

    // Delivers the answer. Fails (Unavailable) when already answered or nobody waits anymore.
    Result<void> send(T value) {
        auto sent = m_sender.try_send(std::move(value));
        m_sender = Sender<T>();
        if (!sent) return detail::channel_closed_error();
        return {};
    }

private:
    Sender<T> m_sender;
};

template <class T>
class ReplyReceiver {
public:
    ReplyReceiver() = default;
    explicit ReplyReceiver(Receiver<T> receiver) : m_receiver(std::move(receiver)) {}

    // The answer. Fails when the ReplySender was dropped unanswered ("reply dropped"), or
    // (Cancelled) when the awaiting coroutine is cancelled; a cancelled wait may be repeated.
    boost::asio::awaitable<Result<T>> receive() {
        auto answer = co_await m_receiver.receive();
        if (!answer && answer.error().kind == ErrorKind::Unavailable)
            co_return fail(ErrorKind::Unavailable, "reply dropped");
        co_return answer;
    }

    // The answer if it has arrived.
    std::optional<T> try_receive() { return m_receiver.try_receive(); }

private:
    Receiver<T> m_receiver;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> make_reply() {
    auto [sender, receiver] = make_channel<T>(1);
    return {ReplySender<T>(std::move(sender)), ReplyReceiver<T>(std::move(receiver))};
}

}  // namespace tavro
