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
#include "core/http_client.hpp"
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

// The shared HTTP client alone reading the same body, its pieces only counted: what both the page's
// download and the gateway pump stand on, so it tells their own cost from the client's.
boost::asio::awaitable<tavro::Result<std::size_t>> read_whole_body(tavro::http::HttpClient& client) {
    tavro::http::Request request;
    request.url = server().origin() + "/v1/body";
    auto opening = client.open(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened) co_return tavro::fail(opened.error());
    std::size_t received = 0;
    std::size_t pieces = 0;
    for (;;) {
        auto chunk = co_await opened->next_chunk();
        if (!chunk) co_return tavro::fail(chunk.error());
        if (!*chunk) break;
        received += (*chunk)->size();
        ++pieces;
    }
    if (received != kBodyBytes) co_return tavro::fail("short body");
    co_return pieces;
}

void BM_HttpClientBodyRead(benchmark::State& state) {
    auto runtime = tavro::Runtime::start();
    if (!runtime) return state.SkipWithError("no run-time");
    auto client = tavro::http::HttpClient::create((*runtime)->executor());
    if (!client) return state.SkipWithError("no client");
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto done = boost::asio::co_spawn((*runtime)->executor(), read_whole_body(**client), boost::asio::use_future);
        auto read = done.get();
        if (!read) return state.SkipWithError(read.error().message.c_str());
        pieces += *read;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
    state.counters["pieces_per_body"] = static_cast<double>(pieces) / static_cast<double>(state.iterations());
    client->reset();
    (*runtime)->stop();
}
BENCHMARK(BM_HttpClientBodyRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
