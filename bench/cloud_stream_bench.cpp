// The cloud run stream reader over one 7 MiB run snapshot (the cumulative list of a long run, just under
// the reader's 8 MiB block limit), given
// in 8 KiB chunks and in one chunk. The two times staying close shows the reader does each byte once
// however the snapshot is cut: no search from the start and no CRLF pass over the whole buffer per
// chunk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_smoke.hpp"
#include "core/channel.hpp"
#include "orchestrator/types.hpp"
#include "workers/chat_stream_reader.hpp"
#include "workers/cloud_agent_worker.hpp"

namespace {

namespace cmw = tavro::chat_model_worker;

// The smoke run's snapshot still spans many chunks.
std::size_t const kSnapshotBytes = tavro::bench::size<std::size_t>(7 * 1024 * 1024, 512 * 1024);
constexpr std::size_t kEntryBytes = 8 * 1024;
std::size_t const kEntries = kSnapshotBytes / kEntryBytes;

// One "run" block of kEntries text entries, CRLF line ends, then "end"; cut into `chunk` bytes (0: whole).
std::vector<std::string> make_snapshot(std::size_t chunk) {
    auto events = nlohmann::json::array();
    for (std::size_t i = 0; i < kEntries; ++i)
        events.push_back({{"type", "text"}, {"text", std::string(kEntryBytes, 'a' + static_cast<char>(i % 26))}});
    nlohmann::json const record{{"data", {{"status", "running"}, {"output_events", std::move(events)}}}};
    std::string const body = "event: run\r\ndata: " + record.dump() + "\r\n\r\nevent: end\r\n\r\n";
    if (chunk == 0) return {body};
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < body.size(); at += chunk)
        chunks.push_back(body.substr(at, chunk));
    return chunks;
}

std::size_t snapshot_bytes(std::vector<std::string> const& chunks) {
    std::size_t total = 0;
    for (auto const& chunk : chunks)
        total += chunk.size();
    return total;
}

class SnapshotSource final : public cmw::ChunkSource {
public:
    explicit SnapshotSource(std::vector<std::string> const& chunks) : m_chunks(chunks) {}
    boost::asio::awaitable<tavro::Result<std::optional<std::string>>> next_chunk() override {
        if (m_next == m_chunks.size()) co_return std::optional<std::string>();
        co_return std::optional<std::string>(m_chunks[m_next++]);
    }

private:
    std::vector<std::string> const& m_chunks;
    std::size_t m_next = 0;
};

void BM_CloudRunSnapshot(benchmark::State& state) {
    auto const chunks = make_snapshot(static_cast<std::size_t>(state.range(0)));
    std::size_t events = 0;
    for (auto _ : state) {
        boost::asio::io_context io;
        SnapshotSource source(chunks);
        // Room for every entry, so the reader never waits on a receiver.
        auto [sender, receiver] = tavro::make_channel<tavro::orchestrator::WorkerEvent>(kEntries + 16);
        cmw::CancelFlag cancel;
        auto done = boost::asio::co_spawn(io, tavro::cloud_agent_worker::consume_run_stream(source, sender, cancel),
                                          boost::asio::use_future);
        io.run();
        auto outcome = done.get();
        if (!outcome) state.SkipWithError(outcome.error().message.c_str());
        events = 0;
        while (receiver.try_receive())
            ++events;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * snapshot_bytes(chunks)));
    state.counters["events"] = static_cast<double>(events);
}
// Arg: chunk size in bytes, 0 for the snapshot in one chunk.
BENCHMARK(BM_CloudRunSnapshot)->Arg(0)->Arg(8 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
