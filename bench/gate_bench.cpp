// The gate's hot paths against their floor in the same run; read the ratios, not the figures.
//   - publisher-argument binding of a 1 MiB object against SHA-256 of its canonical text alone;
//   - evaluate-and-charge with 0, 10 and 100 leases against one SELECT of the same rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json_writer.hpp"
#include "database/sqlite.hpp"
#include "gate/classification.hpp"
#include "gate/tool_authorization.hpp"
#include "gate_bench_store.hpp"

namespace {

using tavro::bench::GateBenchStore;

nlohmann::json one_mebibyte_arguments() {
    nlohmann::json args = nlohmann::json::object();
    args["connection_id"] = "conn";
    nlohmann::json rows = nlohmann::json::array();
    std::size_t size = 0;
    for (int i = 0; size < (1u << 20); ++i) {
        nlohmann::json row{{"id", i}, {"name", "row number " + std::to_string(i)}, {"note", std::string(64, 'x')}};
        size += 110;
        rows.push_back(std::move(row));
    }
    args["rows"] = std::move(rows);
    return args;
}

void BM_PublisherArgsBinding(benchmark::State& state) {
    auto const args = one_mebibyte_arguments();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::gate::binding_for_publisher_args(args));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_PublisherArgsBinding)->Unit(benchmark::kMillisecond);

void BM_PublisherArgsBaseline_Sha256OfCanonicalText(benchmark::State& state) {
    auto args = one_mebibyte_arguments();
    args.erase("connection_id");
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::sha256_hex(tavro::write_canonical(args)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_PublisherArgsBaseline_Sha256OfCanonicalText)->Unit(benchmark::kMillisecond);

void BM_EvaluateAndChargeLeases(benchmark::State& state) {
    GateBenchStore store(tavro::bench::leases_of(state));
    tavro::gate::OperationRequest request;
    request.route = tavro::gate::ToolRoute::Shell;
    request.command = "git status";
    for (auto _ : state)
        benchmark::DoNotOptimize(store.gate->evaluate_and_charge_leases("c1", request));
}
BENCHMARK(BM_EvaluateAndChargeLeases)->Arg(0)->Arg(10)->Arg(100);

void BM_EvaluateBaseline_OneSelectOfTheRows(benchmark::State& state) {
    GateBenchStore store(tavro::bench::leases_of(state));
    for (auto _ : state)
        tavro::bench::select_lease_rows(store);
}
BENCHMARK(BM_EvaluateBaseline_OneSelectOfTheRows)->Arg(0)->Arg(10)->Arg(100);

}  // namespace
