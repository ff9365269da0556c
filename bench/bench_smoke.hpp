#pragma once
// A bench's fixed iteration count, cut to one when TAVRO_BENCH_SMOKE is set: `make test` runs every bench
// once to see that it still runs (scripts/bench-smoke), and the table matches runs by name without the
// "/iterations:N" part.
#include <cstdlib>

namespace tavro::bench {

inline int iterations(int count) { return std::getenv("TAVRO_BENCH_SMOKE") != nullptr ? 1 : count; }

}  // namespace tavro::bench
