#pragma once
// Waits (from the test thread) until code under test sleeps on a ManualTimers; false after 20 s, so
// a sleep that never comes fails the test instead of hanging it.
#include <chrono>
#include <cstddef>
#include <thread>

#include "core/timeout.hpp"

namespace tavro::test {

inline bool wait_for_sleepers(ManualTimers const& timers, std::size_t count = 1) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (timers.sleeper_count() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tavro::test
