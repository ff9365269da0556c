// The response reader on a stream of 200 progress notifications and then the awaited response,
// against splitting and parsing the same lines with nlohmann alone. The stream goes through a real
// pipe, as a server's stdout does. Read the ratio, not the figures.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/framing.hpp"

namespace {

std::string mcp_bench_stream() {
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        stream += R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":)" +
                  std::to_string(i) + R"(,"total":200,"message":"working on step )" + std::to_string(i) + "\"}}\n";
    }
    stream += R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"done"}],"isError":false}})"
              "\n";
    return stream;
}

// A pipe fed from a thread, so streams beyond the pipe's buffer do not block the writer.
struct McpBenchPipe {
    explicit McpBenchPipe(std::string const& text) {
        std::array<int, 2> fds{};
        if (::pipe(fds.data()) != 0) std::abort();
        read_fd = fds[0];
        writer = std::thread([fd = fds[1], text] {
            std::string_view rest = text;
            while (!rest.empty()) {
                auto written = ::write(fd, rest.data(), rest.size());
                if (written <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(written));
            }
            ::close(fd);
        });
    }
    ~McpBenchPipe() { writer.join(); }
    int read_fd = -1;
    std::thread writer;
};

void BM_McpReadResponse(benchmark::State& state) {
    auto stream = mcp_bench_stream();
    auto wake = std::make_shared<tavro::WakeFd>(std::move(tavro::WakeFd::create().value()));
    for (auto _ : state) {
        McpBenchPipe pipe(stream);
        tavro::mcp::LineReader reader(tavro::UniqueFd(pipe.read_fd), wake);
        auto result = tavro::mcp::read_response(reader, 7, "tools/call");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_McpReadResponse);

void BM_NlohmannSplitAndParse(benchmark::State& state) {
    auto stream = mcp_bench_stream();
    for (auto _ : state) {
        McpBenchPipe pipe(stream);
        std::string text;
        std::array<char, 8192> buffer{};
        for (;;) {
            auto got = ::read(pipe.read_fd, buffer.data(), buffer.size());
            if (got <= 0) break;
            text.append(buffer.data(), static_cast<std::size_t>(got));
        }
        ::close(pipe.read_fd);
        nlohmann::json result;
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            auto value = nlohmann::json::parse(text.substr(start, end - start));
            start = end + 1;
            if (!value.contains("method") && value.value("id", 0) == 7) result = value["result"];
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_NlohmannSplitAndParse);

}  // namespace
