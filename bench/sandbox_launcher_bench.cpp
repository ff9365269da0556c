// What confinement costs an agent start: /bin/true run through the sandbox launcher against
// /bin/true run directly, both as spawn-and-wait of a child. Read the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "sandbox/policy.hpp"

namespace {

namespace fs = std::filesystem;

void run_child(std::string const& program, std::vector<std::string> args, benchmark::State& state) {
    tavro::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.environment = tavro::Environment::current();
    auto child = tavro::Process::spawn(std::move(options));
    if (!child) {
        state.SkipWithError(child.error().message.c_str());
        return;
    }
    auto const status = (*child)->wait();
    if (!status || !status->success()) state.SkipWithError("the child failed");
}

void BM_TrueDirect(benchmark::State& state) {
    for (auto _ : state)
        run_child("/bin/true", {}, state);
}
BENCHMARK(BM_TrueDirect)->Unit(benchmark::kMillisecond);

void BM_TrueThroughLauncher(benchmark::State& state) {
    auto const launcher = fs::read_symlink("/proc/self/exe").parent_path() / "tavro-launcher";
    auto const workspace = fs::temp_directory_path();
    auto policy =
        tavro::sandbox::SandboxPolicy::create(tavro::sandbox::SandboxMode::ReadOnly, {workspace}, {}, {}, false);
    auto encoded = policy ? tavro::sandbox::encode_policy(*policy) : tavro::Result<std::string>(std::string());
    if (!encoded || encoded->empty()) {
        state.SkipWithError("no policy");
        return;
    }
    for (auto _ : state)
        run_child(launcher.string(), {"__tavro-sandbox-run", *encoded, "--", "/bin/true"}, state);
}
BENCHMARK(BM_TrueThroughLauncher)->Unit(benchmark::kMillisecond);

}  // namespace
