#pragma once
// Injectable wall clock. Production code takes a Clock const& (or uses system_clock());
// tests pass a ManualClock so time-outs and expiries are checked without sleeping.
#include <atomic>
#include <cstdint>

namespace tavro {

class Clock {
public:
    virtual ~Clock();
    // Unix time in milliseconds.
    virtual std::int64_t now_ms() const = 0;
    std::int64_t now_seconds() const { return now_ms() / 1000; }
};

// The process clock (std::chrono::system_clock).
Clock const& system_clock();

// Unix milliseconds from the system clock; the clock every table uses.
std::int64_t now_ms();

// A clock that moves only when told. Thread-safe.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000) : m_now(start_ms) {}
    ~ManualClock() override;
    std::int64_t now_ms() const override { return m_now.load(); }
    void set_ms(std::int64_t value) { m_now.store(value); }
    void advance_ms(std::int64_t delta) { m_now.fetch_add(delta); }

private:
    std::atomic<std::int64_t> m_now;
};

}  // namespace tavro
