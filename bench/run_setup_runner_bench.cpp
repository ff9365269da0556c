// The setup and check runner against the core's plain capture, on a command writing 50 MB:
//   - BM_RunSetupScript: run_setup_script of it, its readers keeping only the last 2000 bytes of
//     each stream; the peak memory the run adds is reported ("peak_growth_MiB") and must stay
//     bounded, or the run is reported as failed;
//   - BM_RunAndCaptureOfTheSame: run_and_capture of the same /bin/sh line with its default caps.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "core/process.hpp"
#include "runs/setup_runner.hpp"

namespace {

constexpr std::int64_t kFiftyMegabytes = 50LL * 1024 * 1024;
constexpr char const* kWriteFiftyMegabytes = "head -c 52428800 /dev/zero";
// Far below what a whole-output buffer of 50 MB would add.
constexpr double kPeakGrowthLimitMiB = 16.0;

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_field_kib(std::string const& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Resets the peak resident size to the current one (Linux clear_refs 5).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_RunSetupScript(benchmark::State& state) {
    auto const root = std::filesystem::temp_directory_path();
    double worst = 0;
    for (auto _ : state) {
        reset_peak();
        long const before = status_field_kib("VmRSS");
        auto const result =
            tavro::runs::run_setup_script(root, kWriteFiftyMegabytes, std::nullopt, std::chrono::seconds(60));
        if (result.exit_code != 0) state.SkipWithError("the command failed");
        worst = std::max(worst, static_cast<double>(status_field_kib("VmHWM") - before) / 1024.0);
        benchmark::DoNotOptimize(result.output_tail.size());
    }
    state.SetBytesProcessed(state.iterations() * kFiftyMegabytes);
    state.counters["peak_growth_MiB"] = worst;
    if (worst > kPeakGrowthLimitMiB) state.SkipWithError("the runner's peak memory grew past its bound");
}
BENCHMARK(BM_RunSetupScript)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RunAndCaptureOfTheSame(benchmark::State& state) {
    for (auto _ : state) {
        tavro::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", kWriteFiftyMegabytes};
        options.environment = tavro::Environment::current();
        auto captured = tavro::run_and_capture(std::move(options));
        if (!captured || !captured->status.success()) state.SkipWithError("the command failed");
        benchmark::DoNotOptimize(captured);
    }
    state.SetBytesProcessed(state.iterations() * kFiftyMegabytes);
}
BENCHMARK(BM_RunAndCaptureOfTheSame)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
