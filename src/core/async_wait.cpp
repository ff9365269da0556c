#include "core/async_wait.hpp"

#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavro::detail {

namespace asio = boost::asio;

namespace {

class ParkedWaits;

// Guards every parked list and WakerState's link fields. Never destroyed: a Waker may outlive
// every execution context.
std::mutex& parked_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

}  // namespace

struct WakerState {
    ~WakerState();

    // Posts the resumption; set before the Waker is handed out, taken by the winning wake.
    std::move_only_function<void(WakeReason)> resume;
    // Guarded by parked_mutex().
    bool done = false;
    ParkedWaits* parked = nullptr;
    WakerState* previous = nullptr;
    WakerState* next = nullptr;
};

namespace {

// The coroutines parked on one execution context. A coroutine parked in one of our wait lists
// is owned by that list, not by the context, so without this the context's destruction would
// leave it (and everything its frames hold) alive, to be destroyed later against a dead
// context. At shutdown the parked ones are destroyed like any other pending operation.
class ParkedWaits final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit ParkedWaits(asio::execution_context& context) : asio::execution_context::service(context) {}
    ~ParkedWaits() override = default;

    // Under parked_mutex().
    void link(WakerState* state) {
        state->parked = this;
        state->next = m_head;
        if (m_head) m_head->previous = state;
        m_head = state;
    }
    void unlink(WakerState* state) {
        if (state->previous) {
            state->previous->next = state->next;
        } else {
            m_head = state->next;
        }
        if (state->next) state->next->previous = state->previous;
        state->parked = nullptr;
        state->previous = state->next = nullptr;
    }

private:
    void shutdown() override {
        for (;;) {
            std::move_only_function<void(WakeReason)> dropped;
            {
                std::lock_guard lock(parked_mutex());
                if (!m_head) return;
                auto* state = m_head;
                unlink(state);
                state->done = true;
                dropped = std::move(state->resume);
            }
            // Destroys the suspended coroutine, outside the lock: its frames may hold Wakers.
        }
    }

    WakerState* m_head = nullptr;
};

asio::execution_context::id ParkedWaits::id;

}  // namespace

WakerState::~WakerState() {
    std::lock_guard lock(parked_mutex());
    if (parked) parked->unlink(this);
}

bool Waker::wake(WakeReason reason) const {
    if (!m_state) return false;
    std::move_only_function<void(WakeReason)> resume;
    {
        std::lock_guard lock(parked_mutex());
        if (m_state->done) return false;
        m_state->done = true;
        if (m_state->parked) m_state->parked->unlink(m_state.get());
        resume = std::move(m_state->resume);
    }
    resume(reason);
    return true;
}

asio::awaitable<WakeReason> suspend(std::move_only_function<void(Waker)> park,
                                    std::move_only_function<void()> on_cancel) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(WakeReason)>(
        [&park, &on_cancel](auto handler) {
            if (on_cancel) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
                        if (type != asio::cancellation_type::none) cancel();
                    });
                }
            }
            asio::any_io_executor executor = asio::get_associated_executor(handler);
            auto& parked = asio::use_service<ParkedWaits>(asio::query(executor, asio::execution::context));
            auto state = std::make_shared<WakerState>();
            state->resume = [handler = std::move(handler)](WakeReason reason) mutable {
                // Never inline, so a wake under the owner's lock never runs the waiter inside
                // it. Deferred rather than posted: the waiter is the continuation of whatever
                // woke it, so it runs next on that thread instead of waking an idle one (a
                // lock hand-off got four times faster under contention).
                asio::defer(asio::append(std::move(handler), reason));
            };
            {
                std::lock_guard lock(parked_mutex());
                parked.link(state.get());
            }
            park(Waker(std::move(state)));
        },
        asio::use_awaitable);
}

}  // namespace tavro::detail
