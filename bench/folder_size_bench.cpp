// The sweep's folder_size against the standard library's walk, over one tree of 100,000 small
// files in 1,000 folders (made once, under the temporary folder, removed at exit):
//   - BM_FolderSize: folder_size of the tree (an explicit stack, lstat per entry, no links);
//   - BM_RecursiveDirectoryIteratorSum: the same sum with recursive_directory_iterator and
//     file_size of each regular file.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "bench_smoke.hpp"
#include "runs/worktree_housekeeping.hpp"

namespace {

namespace fs = std::filesystem;

int const kFolders = tavro::bench::size(1000, 20);
constexpr int kFilesPerFolder = 100;

struct Tree {
    Tree() : root(fs::temp_directory_path() / ("tavro-folder-size-bench-" + std::to_string(::getpid()))) {
        for (int folder = 0; folder < kFolders; ++folder) {
            auto const dir = root / std::to_string(folder / 100) / std::to_string(folder);
            fs::create_directories(dir);
            for (int file = 0; file < kFilesPerFolder; ++file)
                std::ofstream(dir / std::to_string(file), std::ios::binary)
                    << std::string(static_cast<std::size_t>(file), 'x');
        }
    }
    ~Tree() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path root;
};

Tree const& tree() {
    static Tree const made;
    return made;
}

void BM_FolderSize(benchmark::State& state) {
    auto const& root = tree().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::runs::folder_size(root));
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_FolderSize)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecursiveDirectoryIteratorSum(benchmark::State& state) {
    auto const& root = tree().root;
    for (auto _ : state) {
        std::uint64_t total = 0;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (it->is_regular_file(error)) total += it->file_size(error);
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_RecursiveDirectoryIteratorSum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
