#pragma once
// Waits that end at once and remember what was asked, for the retry tests; read from any thread.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/timeout.hpp"

namespace tavro::test {

class RecordedWaits final : public TimerSource {
public:
    boost::asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds duration) override {
        std::lock_guard lock(m_mutex);
        m_waits.push_back(duration);
        co_return Result<void>{};
    }
    std::vector<std::chrono::milliseconds> waits() const {
        std::lock_guard lock(m_mutex);
        return m_waits;
    }
    // The same in whole milliseconds, for tables of cases.
    std::vector<std::int64_t> waits_ms() const {
        std::vector<std::int64_t> counts;
        for (auto const wait : waits())
            counts.push_back(wait.count());
        return counts;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_waits.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::chrono::milliseconds> m_waits;
};

}  // namespace tavro::test
