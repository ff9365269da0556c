#include "core/thread_job.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace tavro {

namespace {

struct ThreadJobCount {
    std::mutex lock;
    std::condition_variable idle;
    std::size_t running = 0;
};

ThreadJobCount& thread_job_count() {
    static ThreadJobCount count;
    return count;
}

}  // namespace

namespace detail {

Result<void> start_counted_thread(std::string name, std::move_only_function<void()> body) {
    auto& count = thread_job_count();
    {
        std::lock_guard hold(count.lock);
        ++count.running;
    }
    try {
        std::thread thread([name = std::move(name), body = std::move(body)]() mutable {
            ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
            // A write to a pipe whose reader is gone then fails with EPIPE instead of ending us.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            body();
            // The job's captures go before the count drops, so a test that saw it idle sees them freed.
            body = nullptr;
            auto& shared = thread_job_count();
            std::lock_guard hold(shared.lock);
            if (--shared.running == 0) shared.idle.notify_all();
        });
        thread.detach();
    } catch (std::system_error const& error) {
        std::lock_guard hold(count.lock);
        --count.running;
        return fail(ErrorKind::Io, error.what());
    }
    return {};
}

}  // namespace detail

std::size_t running_thread_jobs() {
    auto& count = thread_job_count();
    std::lock_guard hold(count.lock);
    return count.running;
}

bool wait_until_no_thread_jobs(std::chrono::milliseconds limit) {
    auto& count = thread_job_count();
    std::unique_lock hold(count.lock);
    return count.idle.wait_for(hold, limit, [&] { return count.running == 0; });
}

}  // namespace tavro
