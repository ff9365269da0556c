#pragma once
// run_blocking: the PostTaskAndReplyWithResult shape. A job runs on the blocking pool while the
// awaiting coroutine is suspended, and the coroutine resumes on its own executor (its strand,
// if it has one) with the job's Result. Light: only <boost/asio/awaitable.hpp>.
//
//     auto saved = co_await run_blocking(runtime, [&] { return store.add(name); });
//     auto tag = CO_TRY(std::move(saved));
//
// The job may capture the coroutine's locals by reference: the coroutine stays suspended until
// the job has returned. A job capturing by value (a string, a shared_ptr) must not be written
// inside the co_await expression: GCC 12 destroys a capturing lambda temporary there twice.
// Make the awaitable first:
//
//     auto saving = run_blocking(runtime, [record = std::move(record)] { ... });
//     auto saved = co_await std::move(saving); The wait is not
// cancellable (a running job cannot be interrupted), so a with_timeout() around it waits for the job. A job still
// queued when the run-time stops is dropped and the awaiting coroutine never resumes (it is destroyed with the
// run-time).
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace tavro {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// Posts `job` to `pool` and completes on the awaiting coroutine's executor once it returned.
// `job` must not throw.
boost::asio::awaitable<void> run_on_pool(boost::asio::any_io_executor pool, std::move_only_function<void()> job);

}  // namespace detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool, F job) {
    using R = std::invoke_result_t<F&>;
    static_assert(detail::IsResult<R>::value, "a run_blocking job returns Result<T>");
    std::optional<R> result;
    co_await detail::run_on_pool(std::move(pool), [&]() noexcept {
        try {
            result.emplace(std::invoke(job));
        } catch (...) {
            result.emplace(std::unexpected(detail::current_exception_error()));
        }
    });
    if (!result) co_return fail(ErrorKind::Internal, "internal error: the blocking job did not run");
    co_return std::move(*result);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& runtime, F job) {
    return run_blocking(runtime.blocking_executor(), std::move(job));
}

}  // namespace tavro
