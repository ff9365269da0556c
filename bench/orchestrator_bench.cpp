// Per-turn decisions against a baseline of the same size in the same run: tool selection over
// 500 tools and a 1,000-token prompt against one compact serialisation of that list, and the
// classification of a 1 MB prompt against lower-casing it. Read the ratios, not the figures.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/unicode.hpp"
#include "orchestrator/classifier.hpp"
#include "orchestrator/tool_relevance.hpp"

namespace {

std::vector<nlohmann::json> const& bench_tools() {
    static std::vector<nlohmann::json> const tools = [] {
        std::vector<std::string> const publishers{"github", "slack", "linear",   "notion", "jira",
                                                  "drive",  "mail",  "calendar", "search", "files"};
        std::vector<nlohmann::json> built;
        for (int i = 0; i < 500; ++i) {
            auto const& publisher = publishers[static_cast<std::size_t>(i) % publishers.size()];
            std::string const name = "mcp__" + publisher + "__action_" + std::to_string(i);
            built.push_back(nlohmann::json{
                {"type", "function"},
                {"function",
                 {{"name", name},
                  {"description", "Performs action " + std::to_string(i) + " on " + publisher +
                                      " items: create, update, list or search records with filters and paging."},
                  {"parameters",
                   {{"type", "object"},
                    {"properties",
                     {{"query", {{"type", "string"}, {"description", "Text to search " + publisher + " for"}}},
                      {"limit", {{"type", "integer"}, {"description", "Largest number of results"}}},
                      {"cursor", {{"type", "string"}, {"description", "Where the previous page ended"}}}}},
                    {"required", {"query"}}}}}}});
        }
        return built;
    }();
    return tools;
}

std::string const& bench_prompt() {
    static std::string const prompt = [] {
        std::vector<std::string> const words{"please",  "search", "github",    "issues", "about",  "the",  "login",
                                             "failure", "and",    "summarize", "slack",  "thread", "with", "owners"};
        std::string text;
        for (int i = 0; i < 1000; ++i) {
            text += words[static_cast<std::size_t>(i) % words.size()];
            text += ' ';
        }
        return text;
    }();
    return prompt;
}

void BM_ToolListSerialisationBaseline(benchmark::State& state) {
    nlohmann::json const list(bench_tools());
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::write_json(list));
}
BENCHMARK(BM_ToolListSerialisationBaseline);

void BM_SelectRelevantTools500(benchmark::State& state) {
    std::vector<std::string> const recent{"slack"};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tavro::orchestrator::select_relevant_tools(bench_prompt(), bench_tools(), "openai/gpt-5.3", recent));
    }
}
BENCHMARK(BM_SelectRelevantTools500);

std::string const& megabyte_prompt() {
    static std::string const prompt = [] {
        std::string const line = "Tell Me About The Weather In Zürich And Other Places, Ünd Mörë Text Here. ";
        std::string text;
        while (text.size() < 1'000'000)
            text += line;
        return text;
    }();
    return prompt;
}

void BM_LowerCaseOneMegabyteBaseline(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::unicode::to_lower(megabyte_prompt()));
}
BENCHMARK(BM_LowerCaseOneMegabyteBaseline);

void BM_ClassifyOneMegabyte(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::orchestrator::classify(megabyte_prompt(), {}));
}
BENCHMARK(BM_ClassifyOneMegabyte);

}  // namespace
