// The gateway bridge's body pump (read, Base64, one event per piece, each written out as the text
// the page receives) against a plain libcurl download of the same body from the same loopback
// server. The ratio is what the bridge costs on top of the transfer itself; bytes_per_second is the
// body's size, not the encoded size.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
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

// Stands where the shell's emitter does: every event leaves as text for the page, a payload value
// written out as the shell writes it, a payload text taken as it is. No in-process listener, as in
// the application, where none listens to the bridge.
class PageTextEmitter final : public tavro::EventEmitter {
public:
    std::atomic<std::size_t> text_bytes{0};
    std::atomic<std::size_t> pieces{0};
    std::promise<void> ended;

protected:
    tavro::Result<void> send_to_windows(std::string_view, nlohmann::json const& payload) override {
        bool const chunk = payload["eventType"] == "chunk";
        take(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), chunk);
        return {};
    }
    tavro::Result<void> send_text_to_windows(std::string_view, std::string const& payload_text) override {
        // The members come in declared order, so the type is near the start even of a large chunk.
        bool const chunk = payload_text.substr(0, 256).find(R"("eventType":"chunk")") != std::string::npos;
        take(payload_text, chunk);
        return {};
    }

private:
    void take(std::string const& text, bool chunk) {
        if (!chunk) return ended.set_value();
        text_bytes += text.size();
        ++pieces;
    }
};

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
    PageTextEmitter events;
    tavro::AppHandle app(tavro::AppHandle::Services{
        .paths = nullptr, .stores = nullptr, .states = &states, .events = &events, .runtime = runtime->get()});
    int serial = 0;
    for (auto _ : state) {
        events.ended = std::promise<void>();
        auto finished = events.ended.get_future();
        // Its own authorization keeps the credential store out of the measurement.
        tavro::gateway_http::GatewayHttpRequest request{.request_id = fmt::format("bench-{}", ++serial),
                                                        .url = server().origin() + "/v1/body",
                                                        .method = "GET",
                                                        .headers = {{"Authorization", "Bearer bench"}},
                                                        .body = std::nullopt,
                                                        .body_base64 = std::nullopt,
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
    auto const bodies = static_cast<double>(state.iterations());
    state.counters["page_bytes_per_body"] = static_cast<double>(events.text_bytes.load()) / bodies;
    state.counters["events_per_body"] = static_cast<double>(events.pieces.load()) / bodies;
    (*runtime)->stop();
    tavro::set_service_origin_for_testing(std::nullopt);
#else
    state.SkipWithError("needs a test build (TAVRO_TEST_BUILD) to point the bridge at loopback");
#endif
}
BENCHMARK(BM_GatewayBodyPump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
