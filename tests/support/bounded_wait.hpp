#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

namespace tavro::test {

// Waits for a task a test started on another thread. One that outlives `limit` ends the test process, as a
// hung wait would hold its shard until the outer time-out; the line says which test, so the log is not silent.
template <class T>
T wait_bounded(std::future<T>& pending, std::chrono::seconds limit) {
    if (pending.wait_for(limit) != std::future_status::ready) {
        auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s.%s: a task it waits for did not finish within %lld s\n",
                     test ? test->test_suite_name() : "?", test ? test->name() : "?",
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::abort();
    }
    return pending.get();
}

}  // namespace tavro::test
