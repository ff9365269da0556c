// Sizing of a 10 MB input against one copy of the same bytes in the same run: cutting a document
// into sections on the default model's budget, and trimming a history of 10 MB of messages. Both
// are a few linear passes, so each should stay a small multiple of the copy. Read the ratios.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "orchestrator/rlm.hpp"

namespace {

constexpr std::size_t kTenMegabytes = 10'000'000;

// Prose with sentence ends and paragraphs, so every cut rule has candidates to look at.
std::string const& rlm_bench_document() {
    static std::string const text = [] {
        std::string built;
        built.reserve(kTenMegabytes + 200);
        std::string const sentence = "The quarterly figures moved again. Costs rose! Did revenue follow? ";
        std::size_t line = 0;
        while (built.size() < kTenMegabytes) {
            built += sentence;
            if (++line % 8 == 0) built += "\n\n";
        }
        built.resize(kTenMegabytes);
        return built;
    }();
    return text;
}

std::vector<nlohmann::json> const& rlm_bench_history() {
    static std::vector<nlohmann::json> const history = [] {
        std::vector<nlohmann::json> built;
        for (std::size_t i = 0; i < 10'000; ++i) {
            built.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", std::string(1'000, 'h')}});
        }
        return built;
    }();
    return history;
}

void BM_RlmCopyBaseline(benchmark::State& state) {
    auto const& text = rlm_bench_document();
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RlmCopyBaseline)->Unit(benchmark::kMillisecond);

void BM_RlmSplitAtBudget(benchmark::State& state) {
    auto const& text = rlm_bench_document();
    auto const budget = tavro::orchestrator::rlm::section_budget("anthropic/claude-sonnet-4");
    for (auto _ : state) {
        auto sections = tavro::orchestrator::rlm::split_at_budget(text, budget);
        benchmark::DoNotOptimize(sections.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RlmSplitAtBudget)->Unit(benchmark::kMillisecond);

void BM_RlmTrimHistory(benchmark::State& state) {
    auto const& history = rlm_bench_history();
    // Each trim logs one Info line; measure the trimming, not the log.
    tavro::log::set_level("orchestrator", tavro::log::Level::Warn);
    // The Gemini limit keeps about 3 MB of the 10 MB, so both the walk and the copies are measured.
    for (auto _ : state) {
        auto kept = tavro::orchestrator::rlm::trim_history(history, "question", {}, "google/gemini-2.5-pro");
        benchmark::DoNotOptimize(kept.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTenMegabytes));
}
BENCHMARK(BM_RlmTrimHistory)->Unit(benchmark::kMillisecond);

}  // namespace
