#pragma once
// How the commands of this folder reach "chat.db": each command's SQL is one job on the blocking
// pool, run on the shared connection (DbPool) under its lock for the whole job, or, before
// start-up has registered the pool, on a connection of the job's own that is closed afterwards.
//
//     auto found = co_await run_db(app, JobFailureText::TaskFailure,
//                                  [&](Db& db) { return get_conversation_in_db(db, profile_id, id); });
//
// Capture the handler's arguments by reference: the handler stays suspended until the job has
// returned (and by-value captures inside a co_await trip GCC 12, see core/runtime.hpp).
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "conversations/conversation_indexer.hpp"
#include "core/app_handle.hpp"
#include "core/result.hpp"
#include "core/run_blocking.hpp"
#include "database/connection.hpp"

namespace tavro::conversations {

using database::Db;

// What the page is told when a job failed inside (an exception escaped it). On the shared
// connection that also poisons the lock: later jobs answer "DB mutex poisoned: ...".
enum class JobFailureText {
    TaskFailure,  // conversations, messages, input history, drafts: the failure's own description
    JoinError,    // runtime sessions and session events: "Join error: " and the description
};

// The registered ConversationServices, or the defaults (system clock, no index).
ConversationServices const& services_of(AppHandle& app);

namespace job_detail {
database::DbPool* shared_pool(AppHandle& app);  // null when none is registered
Result<database::DbOpenOptions> own_connection_options(AppHandle& app);
Error job_failure(JobFailureText form, std::string_view what);
}  // namespace job_detail

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, Db&>> run_db(AppHandle& app, JobFailureText form, F op) {
    using R = std::invoke_result_t<F&, Db&>;
    database::DbPool* const pool = job_detail::shared_pool(app);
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
        auto db = database::init_db(*options);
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

}  // namespace tavro::conversations
