#pragma once
// The asynchronous run-time: one io_context run by a small pool of worker threads for every
// asynchronous command and background task, and a separate thread pool for blocking jobs
// (database, files). Coroutines are boost::asio::awaitable; run_blocking() (core/run_blocking.hpp)
// hands a job to the blocking pool and resumes the awaiting coroutine on its own executor.
//
// Threading: every member may be called from any thread. The io_context is multi-threaded, so
// a service that keeps state between awaits puts it on a strand (boost::asio::make_strand on
// executor()), never behind a mutex.
//
// GCC 12 destroys a lambda temporary with by-value captures twice when it is written inside a
// co_await expression (`co_await f([name] {...})`, checked with 12.2): name the lambda, or make
// the awaitable in its own statement and then `co_await std::move(it)`. Capturing by reference
// is unaffected.
#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro {

namespace detail {
// The Internal error for the exception being handled ("internal error: <what>"), for the
// places where a task's exception turns into a value.
Error current_exception_error();
}  // namespace detail

struct RuntimeOptions {
    std::size_t worker_threads = 4;
    std::size_t blocking_threads = 4;
};

class TaskHandle;

class Runtime {
public:
    // Starts both pools. Fails (InvalidInput) on a zero thread count, or (Internal) when a
    // thread cannot be created.
    static Result<std::unique_ptr<Runtime>> start(RuntimeOptions options = {});
    ~Runtime();  // calls stop()
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // The async run-time. Valid until the Runtime is destroyed, also after stop().
    boost::asio::any_io_executor executor() const;
    // The blocking pool, for run_blocking(). Never await on it.
    boost::asio::any_io_executor blocking_executor() const;

    // Runs `task` detached on the run-time. An exception leaving it is logged with `what`
    // and swallowed. After stop() the task is dropped without running.
    void spawn(boost::asio::awaitable<void> task, std::string_view what = "task");

    // Same, on its own strand, and cancellable through the handle (for long-lived loops that
    // must end on shutdown: a timer wait or channel receive inside then fails as Cancelled).
    TaskHandle spawn_cancellable(boost::asio::awaitable<void> task, std::string_view what = "task");

    // Stops the run-time and joins every thread. Work still queued is dropped, a blocking job
    // already running is waited for, and suspended coroutines are destroyed with the Runtime.
    // Idempotent. Call from outside the run-time's threads: from one of them it only signals
    // the stop (a thread cannot join itself) and the joining happens in the destructor.
    void stop();

    // True on one of this run-time's worker threads (not the blocking pool).
    bool running_in_runtime_thread() const;
    // True on one of this run-time's blocking threads.
    bool running_in_blocking_thread() const;

private:
    struct Impl;
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// A detached task started by Runtime::spawn_cancellable() or spawn_cancellable(). Copyable; all
// copies refer to the same task. Dropping the handle does not cancel the task.
class TaskHandle {
public:
    TaskHandle() = default;

    // Asks the task to stop: the await it is suspended in completes as cancelled (a later one
    // throws operation_aborted, which ends the task quietly). Thread-safe; does nothing once
    // the task has finished or on an empty handle.
    void cancel() const;
    // True once the task has returned or thrown, or was destroyed unfinished with its run-time.
    bool is_finished() const;
    // Suspends until the task has finished. Cancelling the waiter does not cancel the task.
    boost::asio::awaitable<void> wait() const;

    struct State;

private:
    friend TaskHandle spawn_cancellable(boost::asio::any_io_executor const&, boost::asio::awaitable<void>,
                                        std::string_view);
    explicit TaskHandle(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// Runs `task` detached on `executor`, logging an exception that leaves it (see Runtime::spawn).
void spawn_detached(boost::asio::any_io_executor const& executor, boost::asio::awaitable<void> task,
                    std::string_view what = "task");

// Runs `task` detached on a new strand of `executor`; see Runtime::spawn_cancellable.
TaskHandle spawn_cancellable(boost::asio::any_io_executor const& executor, boost::asio::awaitable<void> task,
                             std::string_view what = "task");

}  // namespace tavro
