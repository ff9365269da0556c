// The prediction market's socket relaying 10,000 market frames to page events (TLS, WebSocket,
// the strict reader and the event writer) against the strict reader alone on the same frames.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench_smoke.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "market/polymarket_websocket.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"
#include "support/tls_front.hpp"
#include "support/websocket_stand_in.hpp"

namespace {

using namespace tavro;

int const kFrames = tavro::bench::size(10'000, 200);

std::vector<std::string> market_frames() {
    std::vector<std::string> frames;
    frames.reserve(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(fmt::format(
            R"({{"type":"market","event":"price_change","market":"0xmarket{}","data":{{"price":"0.{}","size":"{}","side":"BUY"}},"ts":{}}})",
            i % 50, i % 97, i, 1'700'000'000 + i));
    }
    return frames;
}

void BM_SocketRelayToEvents(benchmark::State& state) {
    auto const frames = market_frames();
    auto server = support::WebSocketStandIn::start();
    auto front = support::TlsFront::start(server->port());
    set_service_origin_for_testing(front->origin());
    test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    auto runtime = Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
    if (!runtime) {
        state.SkipWithError(runtime.error().message.c_str());
        return;
    }
    StateRegistry states;
    (void)states.put(std::make_shared<polymarket::PolymarketWsState>());
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime->get()}};
    auto connected = boost::asio::co_spawn((*runtime)->executor(), polymarket::connect_polymarket_websocket(app),
                                           boost::asio::use_future)
                         .get();
    if (!connected || !server->wait_for_handshakes(1)) {
        state.SkipWithError("the socket did not connect");
        return;
    }
    for (auto _ : state) {
        events.clear();
        for (auto const& frame : frames)
            server->send_text(frame);
        if (!events.wait_for("polymarket-market-update", kFrames, std::chrono::seconds(60))) {
            state.SkipWithError("not every frame was relayed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    set_service_origin_for_testing(std::nullopt);
    (*runtime)->stop();
}
BENCHMARK(BM_SocketRelayToEvents)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(tavro::bench::iterations(5));

void BM_StrictReaderOnFrames(benchmark::State& state) {
    auto const frames = market_frames();
    for (auto _ : state) {
        for (auto const& frame : frames) {
            auto message = polymarket::read_ws_message(frame);
            benchmark::DoNotOptimize(message);
        }
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_StrictReaderOnFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
