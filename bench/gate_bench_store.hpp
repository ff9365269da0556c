#pragma once
// A tool_authorization.db of its own in a private folder, removed afterwards, for the gate's
// benchmarks; optionally with leases that cover only "make", so every shell call reads them all.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_database.hpp"
#include "bench_smoke.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"

namespace tavro::bench {

struct GateBenchStore {
    explicit GateBenchStore(int leases = 0) {
        gate = std::make_shared<gate::ToolAuthorizationState>(folder / "tool_authorization.db");
        gate::LeasePredicates predicates;
        predicates.command_rules.push_back({"make"});
        for (int i = 0; i < leases; ++i) {
            if (!gate->grant_lease("c1", "lease", 3600, predicates, {})) throw std::runtime_error("grant failed");
        }
    }
    GateBenchStore(GateBenchStore const&) = delete;
    GateBenchStore& operator=(GateBenchStore const&) = delete;

    BenchFolder scratch;
    std::filesystem::path const& folder = scratch.path();
    std::shared_ptr<gate::ToolAuthorizationState> gate;  // closed before the folder goes
};

// A case's lease count (its argument), at most 10 in the smoke run: each grant is a write of its own.
inline int leases_of(benchmark::State const& state) { return at_most_in_smoke(static_cast<int>(state.range(0)), 10); }

// The floor both lease benchmarks are read against: one SELECT of the same lease rows.
inline void select_lease_rows(GateBenchStore& store) {
    auto locked = store.gate->lock_connection();
    auto rows = locked->db->query_all<std::string>(
        "SELECT lease_json FROM capability_leases WHERE conversation_id = ?1 ORDER BY created_at DESC", "c1");
    if (!rows) throw std::runtime_error(rows.error().message);
    benchmark::DoNotOptimize(rows);
}

}  // namespace tavro::bench
