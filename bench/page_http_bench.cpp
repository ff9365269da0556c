// The page's HTTP client on its whole path (handle, send, body read piece by piece, each piece
// Base64-encoded for the page) against the plain libcurl download of the same body from the same
// loopback server in this run (BM_PlainLibcurlDownload). bytes_per_second is the body's size.
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "body_server.hpp"
#include "core/runtime.hpp"
#include "shell/page_http.hpp"

namespace {

using tavro::bench::kBodyBytes;
using tavro::bench::server;

boost::asio::awaitable<tavro::Result<std::size_t>> download(tavro::shell::PageHttpClient& client,
                                                            tavro::shell::ScopeView const& scopes) {
    tavro::shell::PageFetchConfig config;
    config.url = server().origin() + "/v1/body";
    auto const request = client.fetch(scopes, std::move(config), "main");
    if (!request) co_return tavro::fail(request.error());
    auto response = co_await client.send(scopes, *request);
    if (!response) co_return tavro::fail(response.error());
    std::size_t encoded = 0;
    for (;;) {
        auto chunk = co_await client.read_body(response->body);
        if (!chunk) co_return tavro::fail(chunk.error());
        if (!*chunk) break;
        encoded += tavro::shell::body_chunk_json(*chunk).size();
    }
    co_return encoded;
}

void BM_PageHttpDownload(benchmark::State& state) {
    auto runtime = tavro::Runtime::start();
    if (!runtime) return state.SkipWithError("no run-time");
    auto client = tavro::shell::PageHttpClient::create((*runtime)->executor());
    if (!client) return state.SkipWithError("no client");
    tavro::shell::UrlScope const allowed{server().origin() + "/**"};
    tavro::shell::ScopeView scopes;
    scopes.allow.push_back(&allowed);
    std::size_t encoded = 0;
    for (auto _ : state) {
        auto done = boost::asio::co_spawn((*runtime)->executor(), download(**client, scopes), boost::asio::use_future);
        auto bytes = done.get();
        if (!bytes) return state.SkipWithError(bytes.error().message.c_str());
        encoded += *bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
    state.counters["page_bytes_per_body"] = static_cast<double>(encoded) / static_cast<double>(state.iterations());
    client->reset();
    (*runtime)->stop();
}
BENCHMARK(BM_PageHttpDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
