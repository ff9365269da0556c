// redact_string's fifteen patterns over a 5 MiB report against one RE2 replace pass of the e-mail pattern
// over the same text: what the whole table costs in units of its cheapest common pattern.
#include <benchmark/benchmark.h>

#include <string>

#include <re2/re2.h>

#include "reports/redaction.hpp"

namespace {

// Log-like lines with a path, an address and plain words, cut to 5 MiB.
std::string const& report_text() {
    static std::string const text = [] {
        std::string line = "2026-01-01T00:00:00Z WARN console failed to open /home/user/project/file.txt for ";
        line += std::string("someone") + "@example.com after 3 retries; request id 42\n";
        std::string out;
        while (out.size() < 5u * 1024 * 1024)
            out += line;
        out.resize(5u * 1024 * 1024);
        return out;
    }();
    return text;
}

void BM_RedactString(benchmark::State& state) {
    auto const& text = report_text();
    for (auto _ : state) {
        auto redacted = tavro::reports::redact_string(text);
        benchmark::DoNotOptimize(redacted);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactString)->Unit(benchmark::kMillisecond);

void BM_OneEmailReplacePass(benchmark::State& state) {
    auto const& text = report_text();
    RE2 const email(R"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})");
    for (auto _ : state) {
        std::string copy = text;
        RE2::GlobalReplace(&copy, email, "[REDACTED_EMAIL]");
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OneEmailReplacePass)->Unit(benchmark::kMillisecond);

}  // namespace
