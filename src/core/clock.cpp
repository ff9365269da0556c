/*
 * Backs the process clock with std::chrono::system_clock, so now_ms() follows wall-clock
 * adjustments and can step backwards.
 */
#include "core/clock.hpp"

#include <chrono>

namespace tavro {

Clock::~Clock() = default;
ManualClock::~ManualClock() = default;

namespace {
class SystemClock final : public Clock {
public:
    ~SystemClock() override = default;
    std::int64_t now_ms() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
};
}  // namespace

Clock const& system_clock() {
    // Built on the first call; the language makes that initialisation thread-safe.
    static SystemClock const clock;
    return clock;
}

std::int64_t now_ms() { return system_clock().now_ms(); }

}  // namespace tavro
