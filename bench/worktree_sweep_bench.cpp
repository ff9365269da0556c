// The worktree sweep over the repositories the app recorded, against the git it cannot do without:
// 50 small repositories with 20 agent worktrees each (made once under the temporary folder,
// removed at exit), no conversation naming any of them.
//   - BM_SweepOf50RecordedRepositories: run_housekeeping_at as a preview over the recorded
//     repositories (each worktree listed, checked and inspected; all young, so all kept);
//   - BM_BareGitOfTheSameWorktrees: per repository `git worktree list --porcelain` and per worktree
//     `git status --porcelain`, each one plain git process.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "core/process.hpp"
#include "runs/worktree_housekeeping.hpp"

namespace {

namespace fs = std::filesystem;

int const kRepositories = tavro::bench::size(50, 2);
int const kWorktreesPerRepository = tavro::bench::size(20, 3);

void git(fs::path const& folder, std::vector<std::string> args) {
    tavro::SpawnOptions options;
    options.program = "/usr/bin/git";
    options.args = {"-C", folder.string(), "-c", "user.name=Bench", "-c", "user.email=bench@example.test"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    auto const ran = tavro::bench::must(tavro::run_and_capture(std::move(options)));
    if (!ran.status.success()) throw std::runtime_error("git failed: " + ran.stderr_text);
}

struct Repositories {
    Repositories() : root(fs::temp_directory_path() / ("tavro-worktree-sweep-bench-" + std::to_string(::getpid()))) {
        for (int r = 0; r < kRepositories; ++r) {
            auto const repo = root / ("repo-" + std::to_string(r));
            fs::create_directories(repo);
            git(repo, {"init", "-q", "-b", "main"});
            std::ofstream(repo / "README.md") << "bench\n";
            git(repo, {"add", "README.md"});
            git(repo, {"commit", "-q", "-m", "first"});
            for (int w = 0; w < kWorktreesPerRepository; ++w) {
                char leaf[32];
                std::snprintf(leaf, sizeof leaf, "agent-%08x", r * 100 + w);
                auto const folder = repo / ".worktrees" / leaf;
                git(repo, {"worktree", "add", "-q", "--lock", folder.string(), "-b", std::string("feature/") + leaf});
                worktrees.push_back(folder);
            }
            repositories.push_back(repo.string());
        }
    }
    ~Repositories() {
        std::error_code error;
        fs::remove_all(root, error);
    }
    fs::path root;
    std::vector<std::string> repositories;
    std::vector<fs::path> worktrees;
};

Repositories const& made() {
    static Repositories const repositories;
    return repositories;
}

tavro::runs::HousekeepingRequest preview() {
    return tavro::runs::HousekeepingRequest{.dry_run = true,
                                            .rules = {.build_folder_idle_hours = 48,
                                                      .build_folder_busy_hours = 6,
                                                      .archived_worktree_days = 7,
                                                      .orphan_worktree_days = 7,
                                                      .excluded_repositories = {}},
                                            .protected_roots = {}};
}

void BM_SweepOf50RecordedRepositories(benchmark::State& state) {
    auto const& repositories = made();
    auto const request = preview();
    auto const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (auto _ : state) {
        auto report = tavro::runs::run_housekeeping_at({}, request, now, repositories.repositories);
        if (report.decisions.size() != repositories.worktrees.size()) state.SkipWithError("a worktree was not decided");
        benchmark::DoNotOptimize(report);
    }
    state.SetItemsProcessed(state.iterations() * kRepositories * kWorktreesPerRepository);
}
BENCHMARK(BM_SweepOf50RecordedRepositories)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_BareGitOfTheSameWorktrees(benchmark::State& state) {
    auto const& repositories = made();
    for (auto _ : state) {
        for (auto const& repo : repositories.repositories)
            git(repo, {"worktree", "list", "--porcelain"});
        for (auto const& worktree : repositories.worktrees)
            git(worktree, {"status", "--porcelain"});
    }
    state.SetItemsProcessed(state.iterations() * kRepositories * kWorktreesPerRepository);
}
BENCHMARK(BM_BareGitOfTheSameWorktrees)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
