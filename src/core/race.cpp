#include "core/race.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async_wait.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace {

using detail::suspend;
using detail::Waker;
using detail::WakeReason;

// A new strand over the caller's executor. When the caller is on a strand, the new one runs
// its handlers through it, so a task raced against a timer stays serialised with the service
// that started it. Both halves of a race run on it because the winner's completion cancels the
// loser, and a cancellation signal must not race with the loser's resumption on another thread.
asio::any_io_executor race_executor(asio::any_io_executor const& executor) { return asio::make_strand(executor); }

// Two coroutines run side by side on one strand; the first to end has the other cancelled,
// and the race ends when both have. Cancelling the awaiting coroutine cancels both.
//
// Written by hand rather than with experimental::parallel_group: Asio 1.81's co_spawn lets an
// exception escape from the io_context's run() when a child is cancelled before its first
// step. Here a child is only ever cancelled once it has started; one asked to stop before
// that returns without running its body.
class Race : public std::enable_shared_from_this<Race> {
public:
    explicit Race(asio::any_io_executor strand) : m_strand(std::move(strand)) {}

    asio::awaitable<RaceWinner> run(asio::awaitable<void> first, asio::awaitable<void> second) {
        start(0, std::move(first));
        start(1, std::move(second));
        auto self = shared_from_this();
        std::move_only_function<void()> on_cancel = [self] {
            asio::post(self->m_strand, [self] {
                self->decide(RaceWinner::Neither);
                for (auto& child : self->m_children)
                    self->cancel(child);
            });
        };
        co_await suspend(
            [&](Waker waker) {
                std::lock_guard lock(m_mutex);
                if (m_ended) {
                    waker.wake(WakeReason::Ready);
                } else {
                    m_parent = std::move(waker);
                }
            },
            std::move(on_cancel));
        co_return m_winner.value_or(RaceWinner::Neither);
    }

private:
    struct Child {
        asio::cancellation_signal signal;
        bool started = false;
        bool stop_before_start = false;
        bool done = false;
    };

    static asio::awaitable<void> child_body(std::shared_ptr<Race> race, std::size_t index, asio::awaitable<void> body) {
        auto& child = race->m_children[index];
        child.started = true;
        if (child.stop_before_start) co_return;
        co_await std::move(body);
    }

    void start(std::size_t index, asio::awaitable<void> body) {
        auto self = shared_from_this();
        asio::co_spawn(
            m_strand, child_body(self, index, std::move(body)),
            asio::bind_cancellation_slot(m_children[index].signal.slot(),
                                         [self, index](std::exception_ptr const&) { self->child_done(index); }));
    }

    // On the strand from here on.
    void decide(RaceWinner winner) {
        if (!m_winner) m_winner = winner;
    }

    void cancel(Child& child) {
        if (child.done) return;
        if (!child.started) {
            child.stop_before_start = true;
            return;
        }
        child.signal.emit(asio::cancellation_type::terminal);
    }

    void child_done(std::size_t index) {
        m_children[index].done = true;
        decide(index == 0 ? RaceWinner::First : RaceWinner::Second);
        cancel(m_children[1 - index]);
        if (!m_children[0].done || !m_children[1].done) return;
        Waker parent;
        {
            std::lock_guard lock(m_mutex);
            m_ended = true;
            parent = std::move(m_parent);
        }
        parent.wake(WakeReason::Ready);
    }

    asio::any_io_executor m_strand;
    Child m_children[2];
    std::optional<RaceWinner> m_winner;  // written on the strand, read by the parent after the end
    std::mutex m_mutex;
    bool m_ended = false;
    Waker m_parent;
};

}  // namespace

asio::awaitable<RaceWinner> first_of(asio::awaitable<void> first, asio::awaitable<void> second) {
    auto race = std::make_shared<Race>(race_executor(co_await asio::this_coro::executor));
    co_return co_await race->run(std::move(first), std::move(second));
}

}  // namespace tavro
