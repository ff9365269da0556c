#pragma once
// Database work of asynchronous commands runs here: on the blocking pool, never on a thread of
// the run-time, which must stay free for I/O and timers while SQLite waits up to 5 s on a busy
// file. The awaiting coroutine resumes on its own executor (core/run_blocking.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/app_handle.hpp"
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

// What the page is told when a job failed inside (an exception escaped it). On the shared
// connection that also poisons the lock: later jobs answer "DB mutex poisoned: ...".
enum class JobFailureText {
    TaskFailure,  // the failure's own description
    JoinError,    // "Join error: " and the description
};

namespace job_detail {
DbPool* shared_pool(AppHandle& app);  // null when none is registered
Result<DbOpenOptions> own_connection_options(AppHandle& app);
Error job_failure(JobFailureText form, std::string_view what);
}  // namespace job_detail

// A command's SQL as one job on the blocking pool: on the shared connection (DbPool) under its
// lock for the whole job, or, before start-up has registered the pool, on a connection of the
// job's own that is closed afterwards.
//
//     auto found = co_await run_db(app, JobFailureText::TaskFailure,
//                                  [&](Db& db) { return get_conversation_in_db(db, profile_id, id); });
//
// Capture the handler's arguments by reference: the handler stays suspended until the job has
// returned (and by-value captures inside a co_await trip GCC 12, see core/runtime.hpp).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Db&>> run_db(AppHandle& app, JobFailureText form, F op) {
    using R = std::invoke_result_t<F&, Db&>;
    DbPool* const pool = job_detail::shared_pool(app);
    std::optional<std::string> thrown;
    // Notes what escaped and lets it go on, so that the pool still poisons its lock.
    auto guarded = [&op, &thrown](Db& db) -> R {
        try {
            return op(db);
        } catch (std::exception const& error) {
            thrown = error.what();
            throw;
        } catch (...) {
            thrown = "unknown exception";
            throw;
        }
    };
    auto job = [&app, &pool, &guarded]() -> R {
        if (pool != nullptr) return pool->with_connection(guarded);
        auto options = job_detail::own_connection_options(app);
        if (!options) return R(std::unexpected(std::move(options).error()));
        auto db = init_db(*options);
        if (!db) return R(std::unexpected(std::move(db).error()));
        try {
            return guarded(*db);
        } catch (...) {
            return R(std::unexpected(Error{}));  // replaced below from `thrown`
        }
    };
    auto result = co_await run_blocking(app.runtime(), job);
    if (!result && thrown) co_return R(std::unexpected(job_detail::job_failure(form, *thrown)));
    co_return result;
}

}  // namespace tavro::database
