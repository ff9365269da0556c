// One ranking of 20 candidates against a ranking of 1 on the same chat.db, and one event through
// the single-task pump (race against the cancel signal, guard, emit) against a bare send and
// receive on the same kind of channel. Read the ratios, not the figures.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/channel.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/watch.hpp"
#include "database/connection.hpp"
#include "orchestrator/rankings.hpp"
#include "orchestrator/single_task.hpp"

namespace tavro {
namespace {

namespace asio = boost::asio;

// Drops every event: the pump's own cost is what is measured.
class QuietEmitter final : public EventEmitter {
protected:
    Result<void> send_to_windows(std::string_view, nlohmann::json const&) override { return {}; }
    Result<void> send_ordered_to_windows(std::string_view, nlohmann::ordered_json const&) override { return {}; }
};

struct RunBench {
    RunBench() {
        root = std::filesystem::temp_directory_path() / ("tavro-run-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        paths = std::make_unique<AppPaths>(BaseDirectories{
            .data = root / "data", .config = root / "config", .cache = root / "cache", .state = root / "state"});
        std::filesystem::create_directories(paths->data_dir());
        stores = std::make_unique<StoreFiles>(paths->data_dir());
        runtime = std::move(*Runtime::start());
        app = std::make_unique<AppHandle>(AppHandle::Services{.paths = paths.get(),
                                                              .stores = stores.get(),
                                                              .states = &states,
                                                              .events = &events,
                                                              .runtime = runtime.get()});
    }
    ~RunBench() {
        runtime->stop();
        std::filesystem::remove_all(root);
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(runtime->executor(), std::move(task), asio::use_future).get();
    }
    std::filesystem::path root;
    std::unique_ptr<AppPaths> paths;
    std::unique_ptr<StoreFiles> stores;
    StateRegistry states;
    QuietEmitter events;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<AppHandle> app;
};

RunBench& bench_app() {
    static RunBench bench;
    return bench;
}

void rank(benchmark::State& state, std::size_t count) {
    auto& bench = bench_app();
    std::vector<std::string> candidates;
    for (std::size_t i = 0; i < count; ++i)
        candidates.push_back("vendor/model-" + std::to_string(i));
    for (auto _ : state) {
        auto ranked = bench.run(orchestrator::get_rankings_for_task(*bench.app, "c1", "general_chat", candidates, 0.1));
        benchmark::DoNotOptimize(ranked);
    }
}
void BM_RankingOneCandidate(benchmark::State& state) { rank(state, 1); }
void BM_RankingTwentyCandidates(benchmark::State& state) { rank(state, 20); }
BENCHMARK(BM_RankingOneCandidate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RankingTwentyCandidates)->Unit(benchmark::kMicrosecond);

constexpr int kEventsPerRound = 256;

asio::awaitable<void> send_events(Sender<orchestrator::WorkerEvent> sender) {
    for (int i = 0; i < kEventsPerRound; ++i)
        (void)co_await sender.send(orchestrator::ThinkingEvent{"x"});
}

asio::awaitable<int> bare_round(Runtime& runtime) {
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(orchestrator::kSingleTaskEventCapacity);
    runtime.spawn(send_events(std::move(sender)));
    int got = 0;
    while (co_await receiver.receive())
        ++got;
    co_return got;
}

asio::awaitable<int> pump_round(AppHandle& app, WatchReceiver<bool> cancel) {
    auto [sender, receiver] = make_channel<orchestrator::WorkerEvent>(orchestrator::kSingleTaskEventCapacity);
    app.runtime().spawn(send_events(std::move(sender)));
    orchestrator::PumpContext context;
    context.conversation_id = "c1";
    auto outcome =
        co_await orchestrator::run_event_pump(app, std::move(context), std::move(cancel), std::move(receiver));
    co_return outcome.cancelled ? 0 : kEventsPerRound;
}

void BM_BareChannelEvent(benchmark::State& state) {
    auto& bench = bench_app();
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.run(bare_round(*bench.runtime)));
    state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
void BM_PumpEvent(benchmark::State& state) {
    auto& bench = bench_app();
    auto [cancel_sender, cancel] = make_watch(false);
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.run(pump_round(*bench.app, cancel)));
    state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
BENCHMARK(BM_BareChannelEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PumpEvent)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavro
