// One authorization through every step against its floor in the same run: the decision for a
// shell command that none of 0, 10 or 100 live leases covers (leases read twice, the policy step
// in between, a prompt at the end) against one SELECT of the same lease rows, and the decision
// with one live lease among 1,000 dead ones. p50 and p99 of single calls are the counters; read
// their ratios, not the figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_smoke.hpp"
#include "database/sqlite.hpp"
#include "gate/dispatch_handles.hpp"
#include "gate/tool_authorization.hpp"
#include "gate_bench_store.hpp"

namespace {

using tavro::bench::GateBenchStore;

template <class Body>
void authorization_bench_timed(benchmark::State& state, Body const& body) {
    std::vector<double> micros;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        body();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(micros);
    auto const at = [&](double q) {
        return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

void BM_AuthorizeToolOperation(benchmark::State& state) {
    GateBenchStore store(tavro::bench::leases_of(state));
    tavro::gate::OperationContext context;
    context.command = "git status";
    authorization_bench_timed(state, [&] {
        benchmark::DoNotOptimize(store.gate->authorize_for_profile("p1", tavro::gate::ToolRoute::Shell, "shell", "run",
                                                                   "c1", context, std::nullopt));
    });
}
BENCHMARK(BM_AuthorizeToolOperation)->Arg(0)->Arg(10)->Arg(100);

// The same decision with one live lease among 1,000 dead ones (half revoked, half expired): dead
// leases are what a long conversation piles up, and they should cost next to nothing.
void BM_AuthorizeToolOperation_OneLiveAmongDead(benchmark::State& state) {
    int const dead = tavro::bench::size(1'000, 20);
    GateBenchStore store(dead + 1);
    {
        auto locked = store.gate->lock_connection();
        auto killed = locked->db->execute_batch(fmt::format(
            "UPDATE capability_leases SET revoked = 1, lease_json = json_set(lease_json, '$.revoked', json('true')) "
            "WHERE rowid <= {0};"
            "UPDATE capability_leases SET expires_at = '2000-01-01T00:00:00.000Z', lease_json = "
            "json_set(lease_json, '$.expiresAt', '2000-01-01T00:00:00.000Z') WHERE rowid > {0} AND rowid <= {1};",
            dead / 2, dead));
        if (!killed) throw std::runtime_error(killed.error().message);
    }
    tavro::gate::OperationContext context;
    context.command = "git status";
    authorization_bench_timed(state, [&] {
        benchmark::DoNotOptimize(store.gate->authorize_for_profile("p1", tavro::gate::ToolRoute::Shell, "shell", "run",
                                                                   "c1", context, std::nullopt));
    });
}
BENCHMARK(BM_AuthorizeToolOperation_OneLiveAmongDead);

void BM_AuthorizeBaseline_OneSelectOfTheLeases(benchmark::State& state) {
    GateBenchStore store(tavro::bench::leases_of(state));
    authorization_bench_timed(state, [&] { tavro::bench::select_lease_rows(store); });
}
BENCHMARK(BM_AuthorizeBaseline_OneSelectOfTheLeases)->Arg(0)->Arg(10)->Arg(100);

}  // namespace
