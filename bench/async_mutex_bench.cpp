// N coroutines on the run-time contend for one lock around the same short critical section:
// AsyncMutex against a std::mutex baseline (which blocks a worker thread while it waits).
// BM_AsyncMutexVsStdMutex reports the ratio of the two wall times directly ("ratio" > 1 means
// the AsyncMutex is slower).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench_smoke.hpp"
#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

namespace {

namespace asio = boost::asio;

int const kRoundsPerCoroutine = tavro::bench::size(500, 20);

struct Shared {
    std::array<std::uint64_t, 64> cells{};
    std::uint64_t total = 0;

    void critical_section(int round) {
        auto& cell = cells[static_cast<std::size_t>(round) % cells.size()];
        cell += static_cast<std::uint64_t>(round);
        total += cell;
    }
};

struct Finish {
    std::atomic<int> remaining;
    std::promise<void> done;
    explicit Finish(int count) : remaining(count) {}
    void one_done() {
        if (--remaining == 0) done.set_value();
    }
};

asio::awaitable<void> with_async_mutex(tavro::AsyncMutex& mutex, Shared& shared, Finish& finish) {
    for (int round = 0; round < kRoundsPerCoroutine; ++round) {
        auto guard = co_await mutex.lock();
        shared.critical_section(round);
    }
    finish.one_done();
}

asio::awaitable<void> with_std_mutex(std::mutex& mutex, Shared& shared, Finish& finish) {
    for (int round = 0; round < kRoundsPerCoroutine; ++round) {
        std::lock_guard guard(mutex);
        shared.critical_section(round);
    }
    finish.one_done();
    co_return;
}

std::unique_ptr<tavro::Runtime> start_runtime() {
    auto runtime = tavro::Runtime::start({.worker_threads = 4, .blocking_threads = 1});
    return runtime ? std::move(*runtime) : nullptr;
}

enum class Lock { Async, Std };

// One round: every coroutine does its rounds; returns the wall time.
std::chrono::duration<double> run_round(tavro::Runtime& runtime, Lock lock, int coroutines) {
    tavro::AsyncMutex async_mutex;
    std::mutex std_mutex;
    Shared shared;
    Finish finish(coroutines);
    auto done = finish.done.get_future();
    auto const begin = std::chrono::steady_clock::now();
    for (int i = 0; i < coroutines; ++i) {
        if (lock == Lock::Async) {
            runtime.spawn(with_async_mutex(async_mutex, shared, finish));
        } else {
            runtime.spawn(with_std_mutex(std_mutex, shared, finish));
        }
    }
    done.wait();
    auto const elapsed = std::chrono::steady_clock::now() - begin;
    benchmark::DoNotOptimize(shared.total);
    return elapsed;
}

void run_benchmark(benchmark::State& state, Lock lock) {
    auto runtime = start_runtime();
    if (!runtime) {
        state.SkipWithError("the run-time did not start");
        return;
    }
    auto const coroutines = static_cast<int>(state.range(0));
    for (auto _ : state)
        state.SetIterationTime(run_round(*runtime, lock, coroutines).count());
    state.SetItemsProcessed(state.iterations() * coroutines * kRoundsPerCoroutine);
}

void BM_AsyncMutex(benchmark::State& state) { run_benchmark(state, Lock::Async); }
void BM_StdMutex(benchmark::State& state) { run_benchmark(state, Lock::Std); }

void BM_AsyncMutexVsStdMutex(benchmark::State& state) {
    auto runtime = start_runtime();
    if (!runtime) {
        state.SkipWithError("the run-time did not start");
        return;
    }
    auto const coroutines = static_cast<int>(state.range(0));
    double async_seconds = 0;
    double std_seconds = 0;
    for (auto _ : state) {
        auto const async_time = run_round(*runtime, Lock::Async, coroutines).count();
        auto const std_time = run_round(*runtime, Lock::Std, coroutines).count();
        async_seconds += async_time;
        std_seconds += std_time;
        state.SetIterationTime(async_time + std_time);
    }
    state.counters["ratio"] = std_seconds > 0 ? async_seconds / std_seconds : 0;
}

BENCHMARK(BM_AsyncMutex)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StdMutex)->Arg(1)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsyncMutexVsStdMutex)->Arg(8)->Arg(64)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
