// The chat stream reader over about 2 MB of ~100-byte content payloads, against the least any reader
// must do with the same bytes: cut them into lines and parse each payload's JSON once. The ratio is
// the reader's own cost; the /4 runs carry a stream four times longer, and their time per byte
// staying level shows the reader grows linearly (no rescanning of what it already read).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_smoke.hpp"
#include "core/sse.hpp"
#include "workers/chat_stream_reader.hpp"

namespace {

namespace cmw = tavro::chat_model_worker;

std::size_t const kBaseBytes = tavro::bench::size<std::size_t>(2 * 1024 * 1024, 64 * 1024);
constexpr std::size_t kChunkBytes = 1400;  // about one TCP segment, so lines straddle chunks

// `scale` times kBaseBytes of SSE in network-sized chunks.
std::vector<std::string> make_stream(std::size_t scale) {
    std::string body;
    std::size_t index = 0;
    while (body.size() < kBaseBytes * scale) {
        body += fmt::format(
            "data: {{\"choices\":[{{\"delta\":{{\"content\":\"token {:06} gr\xC3\xBC\xC3\x9F lorem ipsum dolor sit "
            "amet\"}}}}]}}\n\n",
            index++);
    }
    body += "data: [DONE]\n\n";
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += kChunkBytes)
        chunks.push_back(body.substr(at, kChunkBytes));
    return chunks;
}

std::size_t total_bytes(std::vector<std::string> const& chunks) {
    std::size_t total = 0;
    for (auto const& chunk : chunks)
        total += chunk.size();
    return total;
}

class VectorSource final : public cmw::ChunkSource {
public:
    explicit VectorSource(std::vector<std::string> const& chunks) : m_chunks(chunks) {}
    boost::asio::awaitable<tavro::Result<std::optional<std::string>>> next_chunk() override {
        if (m_next == m_chunks.size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(m_chunks[m_next++]);
    }

private:
    std::vector<std::string> const& m_chunks;
    std::size_t m_next = 0;
};

class CountingSink final : public cmw::StreamEventSink {
public:
    std::size_t events = 0;
    boost::asio::awaitable<tavro::Result<void>> send_text(cmw::StreamText) override {
        ++events;
        co_return tavro::Result<void>{};
    }
    boost::asio::awaitable<tavro::Result<void>> send_tool_call(cmw::AccumulatedToolCall const&) override {
        ++events;
        co_return tavro::Result<void>{};
    }
};

void BM_ChatStreamBaseline(benchmark::State& state) {
    auto const chunks = make_stream(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        tavro::sse::LineReader lines;
        std::size_t parsed = 0;
        for (auto const& chunk : chunks) {
            for (auto const& line : lines.feed(chunk)) {
                auto payload = tavro::sse::data_value(line);
                if (!payload || *payload == tavro::sse::kDoneMarker) continue;
                auto document = nlohmann::json::parse(*payload, nullptr, false);
                parsed += document.is_discarded() ? 0 : 1;
            }
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(chunks)));
}
BENCHMARK(BM_ChatStreamBaseline)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_ChatStreamReader(benchmark::State& state) {
    auto const chunks = make_stream(static_cast<std::size_t>(state.range(0)));
    std::size_t events = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        VectorSource source(chunks);
        CountingSink sink;
        cmw::CancelFlag cancel;
        auto done = boost::asio::co_spawn(io, cmw::stream_response(source, sink, cancel), boost::asio::use_future);
        io.run();
        auto outcome = done.get();
        if (!outcome) state.SkipWithError(outcome.error().message.c_str());
        events = sink.events;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(chunks)));
    state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_ChatStreamReader)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
