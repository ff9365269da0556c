#pragma once
// A task whose result is awaited later, and which can be aborted without waiting for it.
//
//     auto task = JoinableTask<Result<void>>::spawn(executor, worker->execute(std::move(job)));
//     ...
//     auto joined = co_await task.join();  // the task's value, or a join failure
//     task.abort();                        // or: ask it to stop and go on
//
// An exception escaping the task is a join failure (Internal "task failed: <what>"); a task that
// an abort ended first fails the join with Cancelled "task was aborted". Abort is a request: the
// await the task is suspended in completes as cancelled, and the task winds down on its own, so it
// must hold only values and shared pointers, never the spawner's locals.
//
// Thread-safe: join, abort and is_finished may be called from any thread; join by one waiter.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tavro {

namespace detail {
Error task_failed_error(std::string_view what);
Error task_aborted_error();
}  // namespace detail

template <class T>
class JoinableTask {
public:
    JoinableTask() = default;

    static JoinableTask spawn(boost::asio::any_io_executor const& executor, boost::asio::awaitable<T> task,
                              std::string_view what = "task") {
        auto outcome = std::make_shared<Outcome>();
        auto handle = spawn_cancellable(executor, body(std::move(task), outcome), what);
        return JoinableTask(std::move(handle), std::move(outcome));
    }

    // Waits for the end of the task. Cancelling the waiter does not stop the task.
    boost::asio::awaitable<Result<T>> join() {
        if (!m_outcome) co_return fail(detail::task_aborted_error());
        co_await m_handle.wait();
        std::lock_guard lock(m_outcome->mutex);
        if (m_outcome->value) co_return std::move(*m_outcome->value);
        if (m_outcome->aborted || !m_outcome->failure) co_return fail(detail::task_aborted_error());
        co_return fail(detail::task_failed_error(*m_outcome->failure));
    }

    // Asks the task to stop and returns at once.
    void abort() const {
        if (!m_outcome) return;
        {
            std::lock_guard lock(m_outcome->mutex);
            if (!m_outcome->value && !m_outcome->failure) m_outcome->aborted = true;
        }
        m_handle.cancel();
    }

    bool is_finished() const { return m_handle.is_finished(); }

private:
    struct Outcome {
        std::mutex mutex;
        std::optional<T> value;
        std::optional<std::string> failure;  // what escaped
        bool aborted = false;
    };

    JoinableTask(TaskHandle handle, std::shared_ptr<Outcome> outcome)
        : m_handle(std::move(handle)), m_outcome(std::move(outcome)) {}

    static boost::asio::awaitable<void> body(boost::asio::awaitable<T> task, std::shared_ptr<Outcome> outcome) {
        std::optional<std::string> escaped;
        try {
            T value = co_await std::move(task);
            std::lock_guard lock(outcome->mutex);
            outcome->value.emplace(std::move(value));
            co_return;
        } catch (std::exception const& error) {
            escaped = error.what();
        } catch (...) {
            escaped = "unknown exception";
        }
        std::lock_guard lock(outcome->mutex);
        outcome->failure = std::move(escaped);
    }

    TaskHandle m_handle;
    std::shared_ptr<Outcome> m_outcome;
};

}  // namespace tavro
