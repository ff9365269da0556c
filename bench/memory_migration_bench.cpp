// The memory migration's scan of the coding agent's projects, against the same walk done bare:
//   - BM_MemoryMigrationScan: the notes the migration would take in 200 projects, each with an
//     empty "memory" folder and 20 transcripts beside it (made once under the temporary folder,
//     removed at exit): every run of the migration (and every automatic start) pays this when
//     there is nothing to move;
//   - BM_BareLstatWalk: the root listed, each entry and its "memory" folder lstat'ed and the memory
//     folder listed, with no rule applied.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_database.hpp"
#include "memory/memory_migration.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kProjects = 200;
constexpr int kTranscripts = 20;

struct Projects {
    Projects() {
        for (int project = 0; project < kProjects; ++project) {
            auto const dir = root / fmt::format("-home-user-project-{}", project);
            fs::create_directories(dir / "memory");
            for (int transcript = 0; transcript < kTranscripts; ++transcript)
                std::ofstream(dir / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", project, transcript)) << "{}\n";
        }
    }
    tavro::bench::BenchFolder scratch{"tavro-memory-scan-bench"};
    fs::path root = scratch.path();
};

Projects const& projects() {
    static Projects const made;
    return made;
}

void BM_MemoryMigrationScan(benchmark::State& state) {
    auto const& root = projects().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::memory::list_existing_notes(root));
    state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_MemoryMigrationScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareLstatWalk(benchmark::State& state) {
    auto const& root = projects().root;
    for (auto _ : state) {
        std::size_t seen = 0;
        std::error_code error;
        for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            struct stat info{};
            auto const memory = it->path() / "memory";
            if (::lstat(it->path().c_str(), &info) != 0 || ::lstat(memory.c_str(), &info) != 0) continue;
            std::error_code listing;
            for (fs::directory_iterator files(memory, listing); !listing && files != end; files.increment(listing))
                ++seen;
        }
        benchmark::DoNotOptimize(seen);
    }
    state.SetItemsProcessed(state.iterations() * kProjects);
}
BENCHMARK(BM_BareLstatWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
