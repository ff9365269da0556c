#pragma once
// The one suspend-and-wake building block under the channels, the manual timers and task
// handles, so that their templates need no Asio header beyond awaitable.hpp. Not for
// subsystems: use the channel, lock and timer types instead.
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tavro::detail {

enum class WakeReason { Ready, Cancelled };

struct WakerState;

// Resumes one suspended coroutine on its own executor (posted, never inline). The first wake
// wins; later ones return false. Copyable, thread-safe.
class Waker {
public:
    Waker() = default;
    explicit Waker(std::shared_ptr<WakerState> state) : m_state(std::move(state)) {}
    bool wake(WakeReason reason) const;
    // Both resume the same coroutine.
    bool same_as(Waker const& other) const { return m_state == other.m_state; }

private:
    std::shared_ptr<WakerState> m_state;
};

// Suspends the awaiting coroutine until its Waker is woken.
// `park` runs once, after the coroutine has suspended, with that Waker: it re-checks the wait
// condition under the owner's lock and either wakes at once or stores the Waker in its wait
// list (so no wake-up is lost between the first check and the parking).
// `on_cancel`, when given, runs on the cancelling thread each time the awaiting coroutine is
// cancelled; it must wake with Cancelled only if it took the Waker out of the wait list under
// the same lock (whoever removes the Waker wakes it, exactly once). Without it, cancellation is
// ignored. Both may outlive the call; capture shared state by value in `on_cancel`.
boost::asio::awaitable<WakeReason> suspend(std::move_only_function<void(Waker)> park,
                                           std::move_only_function<void()> on_cancel = {});

}  // namespace tavro::detail
