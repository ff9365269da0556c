#pragma once
// Database work of asynchronous commands runs here: on the blocking pool, never on a thread of
// the run-time, which must stay free for I/O and timers while SQLite waits up to 5 s on a busy
// file. The awaiting coroutine resumes on its own executor (core/run_blocking.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "core/run_blocking.hpp"
#include "database/connection.hpp"

namespace tavro::database {

// `op(Db&)` on the shared connection, as one blocking job. `op` answers a Result<T>; the pool's
// own failures ("DB mutex poisoned: ...") come back the same way.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, Db&>> run_db(boost::asio::any_io_executor blocking, DbPool& pool,
                                                             F op) {
    auto job = [&pool, &op] { return pool.with_connection(op); };
    auto result = co_await run_blocking(std::move(blocking), std::move(job));
    co_return result;
}

// `op(Db&)` on a connection of its own, opened with init_db for this job and closed after it;
// for callers that run before the shared pool exists. A job that throws gives "Join error: {}".
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, Db&>> run_db_on_own_connection(boost::asio::any_io_executor blocking,
                                                                               DbOpenOptions options, F op) {
    using R = std::invoke_result_t<F&, Db&>;
    auto job = [&options, &op]() -> R {
        try {
            auto db = init_db(options);
            if (!db) return R(std::unexpected(std::move(db).error()));
            return op(*db);
        } catch (std::exception const& error) {
            return R(std::unexpected(Error{std::string("Join error: ") + error.what(), ErrorKind::Internal, {}}));
        } catch (...) {
            return R(std::unexpected(Error{"Join error: the job failed", ErrorKind::Internal, {}}));
        }
    };
    auto result = co_await run_blocking(std::move(blocking), std::move(job));
    co_return result;
}

}  // namespace tavro::database
