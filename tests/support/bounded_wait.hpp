#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>

namespace tavro::test {

// Waits for a task a test started on another thread. One that outlives `limit` ends the test process, as a
// hung wait would hold its shard until the outer time-out; the line names the waiting call, so the log is not
// silent.
template <class T>
T wait_bounded(std::future<T>& pending, std::chrono::seconds limit,
               std::source_location where = std::source_location::current()) {
    if (pending.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s:%u: a task waited for here did not finish within %lld s\n", where.file_name(),
                     static_cast<unsigned>(where.line()), static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    return pending.get();
}

}  // namespace tavro::test
