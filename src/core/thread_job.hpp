#pragma once
// A blocking job on a thread of its own, for exchanges that may block for minutes (a child's pipe
// that nobody answers): they must not hold a thread of the blocking pool, which the database
// shares, nor one of the run-time. The awaiting coroutine waits in slices and may give the job up;
// an abandoned job runs on to its end and its outcome is dropped, so a job that can block for ever
// must read through a WakeFd (core/wake_fd.hpp) that whoever abandons it wakes.
//
//     auto job = ThreadJob<Reply>::start("mcp-init", [parts] { return exchange(parts); });
//     auto outcome = co_await job.wait_for(100ms);  // nullopt: still running
//
// An exception escaping the job is its abnormal end: the outer error of the outcome, with the
// exception's text. Threads are never joined by the awaiting side (that would block a run-time
// thread); running_thread_jobs() tells tests that no job is left pinned. Job threads block SIGPIPE,
// so a write to a pipe nobody reads fails with EPIPE.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/result.hpp"
#include "core/timeout.hpp"

namespace tavro {

namespace detail {
// Starts `body` on a detached thread named `name` (cut to the system's 15 bytes), counted in
// running_thread_jobs() until it returns. Fails when no thread can be started.
Result<void> start_counted_thread(std::string name, std::move_only_function<void()> body);
}  // namespace detail

// Job threads started and not yet returned, process-wide.
std::size_t running_thread_jobs();
// Blocks until no job thread runs, or `limit` passed: true when none runs. For tests and exit.
bool wait_until_no_thread_jobs(std::chrono::milliseconds limit);

template <class T>
class ThreadJob {
public:
    // Outer error: the job ended abnormally (an exception); inner: the job's own outcome.
    using Outcome = Result<Result<T>>;

    static Result<ThreadJob> start(std::string name, std::move_only_function<Result<T>()> job) {
        auto [reply, receiver] = make_reply<Outcome>();
        auto body = [job = std::move(job), reply = std::move(reply)]() mutable {
            Outcome outcome = fail(ErrorKind::Internal, "job ended without an outcome");
            try {
                outcome = Outcome(job());
            } catch (std::exception const& error) {
                outcome = fail(ErrorKind::Internal, error.what());
            } catch (...) {
                outcome = fail(ErrorKind::Internal, "unknown exception");
            }
            // Nobody waits any more when the job was abandoned: the outcome is dropped.
            (void)reply.send(std::move(outcome));
        };
        TRY(detail::start_counted_thread(std::move(name), std::move(body)));
        return ThreadJob(std::move(receiver));
    }

    // The outcome once the job has returned; nullopt when `limit` passed first. May be called
    // again after a nullopt.
    boost::asio::awaitable<std::optional<Outcome>> wait_for(std::chrono::milliseconds limit,
                                                            TimerSource& timers = steady_timers()) {
        if (auto ready = m_receiver->try_receive()) co_return std::move(*ready);
        auto receiving = m_receiver->receive();
        auto waited = co_await with_timeout(std::move(receiving), limit, timers);
        if (waited) co_return std::move(*waited);
        if (waited.error().kind == ErrorKind::Timeout) co_return std::nullopt;
        co_return Outcome(std::unexpected(waited.error()));
    }

private:
    explicit ThreadJob(ReplyReceiver<Outcome> receiver)
        : m_receiver(std::make_shared<ReplyReceiver<Outcome>>(std::move(receiver))) {}
    std::shared_ptr<ReplyReceiver<Outcome>> m_receiver;
};

}  // namespace tavro
