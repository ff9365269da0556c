#pragma once
// The running agent sessions per profile, reached without profiles/ including the lease manager:
// the lease manager registers its count here at start-up. Shared state (one per process), filled
// once and read afterwards; with none registered no profile has a running session.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace tavro::profiles {

class ActiveSessionSource {
public:
    using Counts = std::map<std::string, std::uint64_t>;
    explicit ActiveSessionSource(std::function<Counts()> counts) : m_counts(std::move(counts)) {}
    // Profile id → live leases; profiles without one are absent.
    Counts counts() const { return m_counts ? m_counts() : Counts{}; }

private:
    std::function<Counts()> m_counts;
};

}  // namespace tavro::profiles
