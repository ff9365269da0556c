// One authorization through every step against its floor in the same run: the decision for a
// shell command that none of 0, 10 or 100 leases covers (leases read twice, the policy step in
// between, a prompt at the end) against one SELECT of the same lease rows. p50 and p99 of single
// calls are the counters; read their ratios, not the figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "gate/dispatch_handles.hpp"
#include "gate/tool_authorization.hpp"

namespace {

using tavro::gate::ToolAuthorizationState;

struct AuthorizationBenchStore {
    explicit AuthorizationBenchStore(int leases) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        gate = std::make_shared<ToolAuthorizationState>(folder / "tool_authorization.db");
        tavro::gate::LeasePredicates predicates;
        predicates.command_rules.push_back({"make"});
        for (int i = 0; i < leases; ++i) {
            if (!gate->grant_lease("c1", "lease", 3600, predicates, {})) throw std::runtime_error("grant failed");
        }
    }
    ~AuthorizationBenchStore() {
        gate.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
    std::shared_ptr<ToolAuthorizationState> gate;
};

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
    AuthorizationBenchStore store(static_cast<int>(state.range(0)));
    tavro::gate::OperationContext context;
    context.command = "git status";
    authorization_bench_timed(state, [&] {
        benchmark::DoNotOptimize(store.gate->authorize_for_profile("p1", tavro::gate::ToolRoute::Shell, "shell", "run",
                                                                   "c1", context, std::nullopt));
    });
}
BENCHMARK(BM_AuthorizeToolOperation)->Arg(0)->Arg(10)->Arg(100);

void BM_AuthorizeBaseline_OneSelectOfTheLeases(benchmark::State& state) {
    AuthorizationBenchStore store(static_cast<int>(state.range(0)));
    authorization_bench_timed(state, [&] {
        auto locked = store.gate->lock_connection();
        benchmark::DoNotOptimize(locked->db->query_all<std::string>(
            "SELECT lease_json FROM capability_leases WHERE conversation_id = ?1 ORDER BY created_at DESC", "c1"));
    });
}
BENCHMARK(BM_AuthorizeBaseline_OneSelectOfTheLeases)->Arg(0)->Arg(10)->Arg(100);

}  // namespace
