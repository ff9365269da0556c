#pragma once
// What TAVRO_BENCH_SMOKE changes: `make test` runs every bench once to see that it still runs
// (scripts/bench-smoke), so a fixed iteration count is cut to one and a fixture to a small size that
// still takes every branch of the path. The table matches runs by name without the "/iterations:N" part,
// so names (and the sizes in them) stay those of the full run.
#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace tavro::bench {

inline bool smoke_run() { return std::getenv("TAVRO_BENCH_SMOKE") != nullptr; }

inline int iterations(int count) { return smoke_run() ? 1 : count; }

// A fixture's size: `full` in `make bench`, `smoke` in the smoke run.
template <typename T>
T size(T full, std::type_identity_t<T> smoke) {
    return smoke_run() ? smoke : full;
}

// A case's size from its argument: `full` in `make bench`, at most `most` in the smoke run.
template <typename T>
T at_most_in_smoke(T full, std::type_identity_t<T> most) {
    return size(full, std::min(full, most));
}

}  // namespace tavro::bench
