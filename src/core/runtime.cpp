#include "core/runtime.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async_wait.hpp"
#include "core/logging.hpp"
#include "core/run_blocking.hpp"

namespace tavro {

namespace asio = boost::asio;

namespace {

log::Logger& runtime_log() {
    static auto& logger = log::get("runtime");
    return logger;
}

void log_task_exception(std::string const& what, std::exception_ptr const& error) {
    try {
        std::rethrow_exception(error);
    } catch (boost::system::system_error const& e) {
        // A cancelled task usually ends with the operation_aborted its next await throws.
        if (e.code() == asio::error::operation_aborted) {
            runtime_log().debug("[Runtime] {} ended by cancellation", what);
        } else {
            runtime_log().error("[Runtime] {} failed: {}", what, e.what());
        }
    } catch (std::exception const& e) {
        runtime_log().error("[Runtime] {} failed: {}", what, e.what());
    } catch (...) {
        runtime_log().error("[Runtime] {} failed with an unknown exception", what);
    }
}

}  // namespace

namespace detail {

Error current_exception_error() {
    try {
        throw;
    } catch (std::exception const& e) {
        return fail(ErrorKind::Internal, std::string("internal error: ") + e.what()).error();
    } catch (...) {
        return fail(ErrorKind::Internal, "internal error: unknown exception").error();
    }
}

asio::awaitable<void> run_on_pool(asio::any_io_executor pool, std::move_only_function<void()> job) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &job](auto handler) {
            asio::post(pool, [job = std::move(job), handler = std::move(handler)]() mutable {
                job();
                // Back to the awaiting coroutine's executor; never resume it on the pool.
                asio::post(std::move(handler));
            });
        },
        asio::use_awaitable);
}

}  // namespace detail

struct Runtime::Impl {
    // Declared before the pool so it is destroyed after it: dropping the pool's queued jobs
    // destroys suspended coroutines, whose timers and sockets belong to the io_context.
    asio::io_context io;
    asio::thread_pool blocking;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> workers;
    std::mutex stop_mutex;
    bool joined = false;

    Impl(std::size_t worker_count, std::size_t blocking_count)
        : io(static_cast<int>(worker_count)), blocking(blocking_count), work(io.get_executor()) {}

    void run_worker() {
        for (;;) {
            try {
                io.run();
                return;
            } catch (std::exception const& e) {
                // A plain handler (not a spawned task) threw; keep the thread serving.
                runtime_log().error("[Runtime] handler failed: {}", e.what());
            } catch (...) {
                runtime_log().error("[Runtime] handler failed with an unknown exception");
            }
        }
    }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<Runtime>> Runtime::start(RuntimeOptions options) {
    if (options.worker_threads == 0 || options.blocking_threads == 0) {
        return fail(ErrorKind::InvalidInput, "the run-time needs at least one thread of each kind");
    }
    std::unique_ptr<Impl> impl;
    try {
        impl = std::make_unique<Impl>(options.worker_threads, options.blocking_threads);
    } catch (std::exception const& e) {
        return fail(ErrorKind::Internal, std::string("could not start the blocking pool: ") + e.what());
    }
    std::unique_ptr<Runtime> runtime(new Runtime(std::move(impl)));
    try {
        for (std::size_t i = 0; i < options.worker_threads; ++i) {
            auto* state = runtime->m_impl.get();
            runtime->m_impl->workers.emplace_back([state] { state->run_worker(); });
        }
    } catch (std::system_error const& e) {
        runtime->stop();
        return fail(ErrorKind::Internal, std::string("could not start the run-time: ") + e.what());
    }
    return runtime;
}

Runtime::~Runtime() {
    stop();
    // Only when stop() could not join: the last reference died on one of our own threads.
    for (auto& worker : m_impl->workers) {
        if (!worker.joinable()) continue;
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

asio::any_io_executor Runtime::executor() const { return m_impl->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const { return m_impl->blocking.get_executor(); }

void Runtime::spawn(asio::awaitable<void> task, std::string_view what) {
    spawn_detached(executor(), std::move(task), what);
}

TaskHandle Runtime::spawn_cancellable(asio::awaitable<void> task, std::string_view what) {
    return tavro::spawn_cancellable(executor(), std::move(task), what);
}

void Runtime::stop() {
    std::lock_guard lock(m_impl->stop_mutex);
    if (m_impl->joined) return;
    m_impl->work.reset();
    m_impl->io.stop();
    m_impl->blocking.stop();
    if (running_in_runtime_thread() || running_in_blocking_thread()) {
        runtime_log().warn("[Runtime] stop() called from a run-time thread; joining later");
        return;
    }
    for (auto& worker : m_impl->workers) {
        if (worker.joinable()) worker.join();
    }
    // Waits for a job already running; queued ones are dropped with the pool.
    m_impl->blocking.join();
    m_impl->joined = true;
}

bool Runtime::running_in_runtime_thread() const { return m_impl->io.get_executor().running_in_this_thread(); }

bool Runtime::running_in_blocking_thread() const { return m_impl->blocking.get_executor().running_in_this_thread(); }

void spawn_detached(asio::any_io_executor const& executor, asio::awaitable<void> task, std::string_view what) {
    asio::co_spawn(executor, std::move(task), [what = std::string(what)](std::exception_ptr const& error) {
        if (error) log_task_exception(what, error);
    });
}

struct TaskHandle::State {
    explicit State(asio::strand<asio::any_io_executor> const& on)
        : signal(std::make_unique<asio::cancellation_signal>()), strand(on) {}

    // Called once the task's completion has run or was destroyed uncalled.
    void finish() {
        std::vector<detail::Waker> woken;
        std::unique_ptr<asio::cancellation_signal> spent_signal;
        std::optional<asio::strand<asio::any_io_executor>> spent_strand;
        {
            std::lock_guard lock(mutex);
            finished = true;
            woken.swap(waiters);
            // A handle may outlive the run-time, but neither the strand nor the signal (which
            // holds an executor of the task) may outlive the io_context.
            spent_signal = std::move(signal);
            spent_strand = std::move(strand);
            strand.reset();
        }
        for (auto const& waker : woken)
            waker.wake(detail::WakeReason::Ready);
    }

    mutable std::mutex mutex;
    std::unique_ptr<asio::cancellation_signal> signal;  // emitted only on the strand
    std::optional<asio::strand<asio::any_io_executor>> strand;
    bool finished = false;
    std::vector<detail::Waker> waiters;
};

TaskHandle spawn_cancellable(asio::any_io_executor const& executor, asio::awaitable<void> task, std::string_view what) {
    auto strand = asio::make_strand(executor);
    auto state = std::make_shared<TaskHandle::State>(strand);
    // Marks the task finished however its completion goes: called, or destroyed uncalled
    // because the run-time went away first (then cancel() must not touch the dead strand).
    struct Finisher {
        std::shared_ptr<TaskHandle::State> state;
        Finisher(Finisher&&) noexcept = default;
        explicit Finisher(std::shared_ptr<TaskHandle::State> s) : state(std::move(s)) {}
        ~Finisher() {
            if (state) state->finish();
        }
    };
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal->slot(),
                       [finisher = Finisher(state), what = std::string(what)](std::exception_ptr const& error) {
                           if (error) log_task_exception(what, error);
                       }));
    return TaskHandle(std::move(state));
}

void TaskHandle::cancel() const {
    if (!m_state) return;
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->finished) return;
        strand = m_state->strand;
    }
    if (!strand) return;
    asio::post(*strand, [state = m_state] {
        // On the strand, where the task also finishes: no emit into a finished task.
        asio::cancellation_signal* signal = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (!state->finished) signal = state->signal.get();
        }
        // Outside the lock: the cancelled operation's handler may run inline.
        if (signal) signal->emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const {
    if (!m_state) return true;
    std::lock_guard lock(m_state->mutex);
    return m_state->finished;
}

asio::awaitable<void> TaskHandle::wait() const {
    auto state = m_state;
    if (!state) co_return;
    auto node = std::make_shared<detail::Waker>();
    // Named: GCC 12 destroys a capturing lambda temporary in a co_await expression twice.
    std::move_only_function<void()> on_cancel = [state, node] {
        std::lock_guard lock(state->mutex);
        for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
            if (it->same_as(*node)) {
                state->waiters.erase(it);
                node->wake(detail::WakeReason::Cancelled);
                return;
            }
        }
    };
    co_await detail::suspend(
        [&](detail::Waker waker) {
            std::lock_guard lock(state->mutex);
            if (state->finished) {
                waker.wake(detail::WakeReason::Ready);
                return;
            }
            state->waiters.push_back(waker);
            *node = std::move(waker);
        },
        std::move(on_cancel));
}

}  // namespace tavro
