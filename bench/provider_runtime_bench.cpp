// The agent runtime's output path and the supervisor's reuse path, each against the least work
// that could do its job:
//   - BM_FrameAndRedact: a large runtime output (lines of mixed length, one oversized) cut by the
//     line framer in 16 KiB reads and every line redacted, with 200 secret variables in our
//     environment; BM_PlainLineSplit cuts the same bytes at line feeds and does nothing else.
//   - BM_EnsureStartedReuse: ensure_started on a registered, healthy runtime (its health probe
//     and ownership check); BM_BareHealthGet: one libcurl GET of the same health URL on one kept
//     handle (the runtime closes each connection after its answer, so each GET connects anew, as the
//     supervisor's probes do); BM_BareHealthGetFromTheRunTime: that GET run on
//     the run-time's executor and waited on from the bench's thread, the hand-offs the reuse path
//     pays and nothing of the supervisor.
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "agents/output_capture.hpp"
#include "agents/provider_runtime_state.hpp"
#include "agents/runtime_launch.hpp"
#include "core/app_handle.hpp"
#include "core/curl.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/source_checkout.hpp"
#include "core/state_registry.hpp"

namespace {

std::string const& large_output() {
    static std::string const output = [] {
        std::string text;
        for (int i = 0; i < 40'000; ++i) {
            text +=
                fmt::format("[agent] step {} wrote {} bytes to /tmp/work/file-{}.txt with status ok\n", i, i * 7, i);
            if (i % 97 == 0) text += std::string(300, 'v') + "\n";
        }
        text += std::string(200'000, 'x') + "\n";
        return text;
    }();
    return output;
}

void set_secret_environment() {
    for (int i = 0; i < 200; ++i) {
        ::setenv(fmt::format("TAVRO_BENCH_{}_KEY", i).c_str(), fmt::format("bench-secret-value-{:04}", i).c_str(), 1);
    }
}

void BM_FrameAndRedact(benchmark::State& state) {
    set_secret_environment();
    auto const& output = large_output();
    for (auto _ : state) {
        tavro::agents::LineFramer framer;
        std::vector<std::string> lines;
        std::size_t kept = 0;
        for (std::size_t at = 0; at < output.size(); at += tavro::agents::kOutputReadChunk) {
            framer.feed(std::string_view(output).substr(at, tavro::agents::kOutputReadChunk), lines);
            for (auto const& line : lines)
                kept += tavro::agents::redact_provider_child_output(line, "tok").size();
            lines.clear();
        }
        benchmark::DoNotOptimize(kept);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_FrameAndRedact)->Unit(benchmark::kMillisecond);

void BM_PlainLineSplit(benchmark::State& state) {
    auto const& output = large_output();
    for (auto _ : state) {
        std::vector<std::string> lines;
        std::size_t from = 0;
        while (from < output.size()) {
            auto const cut = output.find('\n', from);
            lines.emplace_back(output.substr(from, cut - from));
            from = cut + 1;
        }
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_PlainLineSplit)->Unit(benchmark::kMillisecond);

std::filesystem::path runtime_script() {
    return tavro::source_checkout_dir() / "Resources/embedded-runtime/provider-runtime/provider-runtime.mjs";
}

struct RunningRuntime {
    std::unique_ptr<tavro::Runtime> runtime = std::move(*tavro::Runtime::start());
    tavro::ListenerOnlyEmitter events;
    tavro::StateRegistry states;
    tavro::AppHandle app{tavro::AppHandle::Services{
        .paths = nullptr, .stores = nullptr, .states = &states, .events = &events, .runtime = runtime.get()}};
    std::shared_ptr<tavro::agents::ProviderRuntimeState> state = std::make_shared<tavro::agents::ProviderRuntimeState>(
        tavro::agents::RuntimeTimings{},
        tavro::agents::RuntimeLaunch{.node = tavro::agents::resolve_node_binary(), .script = runtime_script()});
    std::optional<tavro::agents::ProviderRuntimeConfig> config;

    RunningRuntime() {
        (void)states.put(state);
        config = ensure();
    }
    ~RunningRuntime() {
        state->kill_sync();
        runtime->stop();
    }
    std::optional<tavro::agents::ProviderRuntimeConfig> ensure() {
        auto done = boost::asio::co_spawn(runtime->executor(), state->ensure_started(app), boost::asio::use_future);
        auto result = done.get();
        if (!result.has_value()) return std::nullopt;
        return *result;
    }
};

void BM_EnsureStartedReuse(benchmark::State& state) {
    RunningRuntime running;
    if (!running.config) return state.SkipWithError("the runtime did not start");
    for (auto _ : state) {
        if (!running.ensure()) state.SkipWithError("reuse failed");
    }
}
BENCHMARK(BM_EnsureStartedReuse)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t discard_health_bytes(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareHealthGet(benchmark::State& state) {
    RunningRuntime running;
    if (!running.config) return state.SkipWithError("the runtime did not start");
    tavro::curl::ensure_global_init();
    auto const url = running.config->api_base_url + "/__tavro/health";
    // One handle for every GET, as the supervisor keeps one client for its probes.
    tavro::curl::EasyHandle easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard_health_bytes);
    for (auto _ : state) {
        if (curl_easy_perform(easy.get()) != CURLE_OK) state.SkipWithError("GET failed");
    }
}
BENCHMARK(BM_BareHealthGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same GET with the reuse path's hand-offs and nothing else: run on the run-time's executor and
// waited on a future from the bench's thread, as the bench reaches ensure_started.
void BM_BareHealthGetFromTheRunTime(benchmark::State& state) {
    RunningRuntime running;
    if (!running.config) return state.SkipWithError("the runtime did not start");
    tavro::curl::ensure_global_init();
    auto const url = running.config->api_base_url + "/__tavro/health";
    tavro::curl::EasyHandle easy(curl_easy_init());
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &discard_health_bytes);
    for (auto _ : state) {
        auto done = boost::asio::post(running.runtime->executor(),
                                      boost::asio::use_future([&] { return curl_easy_perform(easy.get()); }));
        if (done.get() != CURLE_OK) state.SkipWithError("GET failed");
    }
}
BENCHMARK(BM_BareHealthGetFromTheRunTime)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
