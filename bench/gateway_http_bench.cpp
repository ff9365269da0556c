// The gateway bridge's body pump (read, Base64, one event per piece) against a plain libcurl
// download of the same body from the same loopback server. The ratio is what the bridge costs on
// top of the transfer itself; bytes_per_second is the body's size, not the encoded size.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "body_server.hpp"
#include "core/app_handle.hpp"
#include "core/curl.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "gateway/gateway_http.hpp"

namespace {

using tavro::bench::kBodyBytes;
using tavro::bench::server;

std::size_t count_bytes(char*, std::size_t size, std::size_t count, void* user) {
    *static_cast<std::size_t*>(user) += size * count;
    return size * count;
}

void BM_PlainLibcurlDownload(benchmark::State& state) {
    tavro::curl::ensure_global_init();
    auto const url = server().origin() + "/v1/body";
    for (auto _ : state) {
        tavro::curl::EasyHandle easy(curl_easy_init());
        std::size_t received = 0;
        curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &count_bytes);
        curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &received);
        if (curl_easy_perform(easy.get()) != CURLE_OK || received != kBodyBytes) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_PlainLibcurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GatewayBodyPump(benchmark::State& state) {
#ifdef TAVRO_TEST_BUILD
    tavro::set_service_origin_for_testing(server().origin());
    auto runtime = tavro::Runtime::start();
    if (!runtime) return state.SkipWithError("no run-time");
    tavro::StateRegistry states;
    auto bridge = tavro::gateway_http::GatewayHttpState::create((*runtime)->executor());
    if (!bridge || !states.put(*bridge)) return state.SkipWithError("no bridge");
    tavro::ListenerOnlyEmitter events;
    tavro::AppHandle app(tavro::AppHandle::Services{
        .paths = nullptr, .stores = nullptr, .states = &states, .events = &events, .runtime = runtime->get()});
    std::atomic<std::size_t> encoded{0};
    std::atomic<std::size_t> pieces{0};
    std::promise<void> ended;
    auto subscription = events.listen(std::string(tavro::gateway_http::kEventName), [&](nlohmann::json const& event) {
        if (event["eventType"] == "chunk") {
            encoded += event["chunkBase64"].get_ref<std::string const&>().size();
            ++pieces;
        } else {
            ended.set_value();
        }
    });
    int serial = 0;
    for (auto _ : state) {
        ended = std::promise<void>();
        auto finished = ended.get_future();
        // Its own authorization keeps the credential store out of the measurement.
        tavro::gateway_http::GatewayHttpRequest request{.request_id = fmt::format("bench-{}", ++serial),
                                                        .url = server().origin() + "/v1/body",
                                                        .method = "GET",
                                                        .headers = {{"Authorization", "Bearer bench"}},
                                                        .body = std::nullopt,
                                                        .profile_id = std::nullopt,
                                                        .conversation_id = std::nullopt};
        auto started = boost::asio::co_spawn(
            (*runtime)->executor(),
            tavro::gateway_http::gateway_http_start(
                app, tavro::State<tavro::gateway_http::GatewayHttpState>(bridge->get()), std::move(request)),
            boost::asio::use_future);
        if (!started.get()) return state.SkipWithError("start failed");
        finished.wait();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
    state.counters["base64_bytes"] = static_cast<double>(encoded.load());
    state.counters["events_per_body"] = static_cast<double>(pieces.load()) / static_cast<double>(state.iterations());
    (*runtime)->stop();
    tavro::set_service_origin_for_testing(std::nullopt);
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) to point the bridge at loopback");
#endif
}
BENCHMARK(BM_GatewayBodyPump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
