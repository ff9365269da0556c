// The phone bridge's hot paths against the same work done bare:
//   - BM_BridgeReaderAndParse/{small,large}: the bridge's bounded line reader fed in 8 KiB reads,
//     each line then read as a supervisor request; BM_PlainSplitAndParse: the same bytes split at
//     LF by hand and each line parsed as JSON. Small is 4 MiB of requests of about 150 bytes,
//     large four requests of just under 1 MiB.
//   - BM_RecentSessionScan: the recent-session scan of 200 projects of 500 transcripts each (made
//     once under the temporary folder, removed at exit); BM_BareStatWalk: a walk of the same tree
//     that reads each file's modification time.
//   - BM_TerminalRootFilter: the phone's terminal list filter over 50 agent terminals and 20
//     advertised roots (real folders, every comparison resolved afresh as the access rule wants);
//     BM_OneRealpathPerPath: one realpath of each of those 70 paths.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include "bench_database.hpp"
#include "bench_smoke.hpp"
#include "phone_bridge/access_checks.hpp"
#include "phone_bridge/line_reader.hpp"
#include "phone_bridge/recent_sessions.hpp"
#include "phone_bridge/supervisor_requests.hpp"

namespace {

namespace fs = std::filesystem;

std::string request_line(std::size_t index, std::size_t padding) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", index},
                          {"method", "identity_store"},
                          {"params", {{"credential", std::string(padding, 'c')}}}}
               .dump() +
           "\n";
}

std::string stream_of(bool large) {
    std::string out;
    if (large) {
        for (std::size_t i = 0; i < 4; ++i)
            out += request_line(i, tavro::phone_bridge::kMaxSupervisorLine - 200);
    } else {
        for (std::size_t i = 0, bytes = tavro::bench::size<std::size_t>(4 * 1024 * 1024, 256 * 1024);
             out.size() < bytes; ++i)
            out += request_line(i, 64);
    }
    return out;
}

std::string const& stream(bool large) {
    static std::string const small_stream = stream_of(false);
    static std::string const large_stream = stream_of(true);
    return large ? large_stream : small_stream;
}

void BM_BridgeReaderAndParse(benchmark::State& state) {
    auto const& bytes = stream(state.range(0) == 1);
    for (auto _ : state) {
        tavro::phone_bridge::BoundedLineReader reader;
        std::size_t requests = 0;
        for (std::size_t at = 0; at < bytes.size(); at += tavro::phone_bridge::kSupervisorReadBuffer) {
            reader.push(std::string_view(bytes).substr(at, tavro::phone_bridge::kSupervisorReadBuffer));
            while (auto line = reader.next()) {
                auto parsed = tavro::phone_bridge::parse_supervisor_line(line->text);
                requests += parsed.index() == 0 ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(requests);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BridgeReaderAndParse)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainSplitAndParse(benchmark::State& state) {
    auto const& bytes = stream(state.range(0) == 1);
    for (auto _ : state) {
        std::string pending;
        std::size_t scanned = 0;  // bytes of `pending` already searched for a line feed
        std::size_t requests = 0;
        for (std::size_t at = 0; at < bytes.size(); at += tavro::phone_bridge::kSupervisorReadBuffer) {
            pending.append(std::string_view(bytes).substr(at, tavro::phone_bridge::kSupervisorReadBuffer));
            std::size_t start = 0;
            for (auto end = pending.find('\n', scanned); end != std::string::npos; end = pending.find('\n', start)) {
                auto value =
                    nlohmann::json::parse(std::string_view(pending).substr(start, end - start), nullptr, false);
                requests += value.is_object() ? 1 : 0;
                start = end + 1;
            }
            pending.erase(0, start);
            scanned = pending.size();
        }
        benchmark::DoNotOptimize(requests);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PlainSplitAndParse)->ArgName("large")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kBridgeProjects = 200;
// The smoke run's 600 transcripts are still more than the scan keeps, in more projects than it lists.
int const kBridgeTranscripts = tavro::bench::size(500, 3);

struct BridgeProjects {
    BridgeProjects() {
        for (int project = 0; project < kBridgeProjects; ++project) {
            auto const dir = root / fmt::format("-home-user-project-{}", project);
            fs::create_directories(dir);
            for (int transcript = 0; transcript < kBridgeTranscripts; ++transcript) {
                std::ofstream(dir / fmt::format("{:08x}-0000-4000-8000-{:012x}.jsonl", project, transcript),
                              std::ios::binary)
                    << fmt::format(
                           R"({{"cwd":"/home/user/project-{}","type":"user","message":{{"content":"task {}"}}}})"
                           "\n",
                           project, transcript);
            }
        }
    }
    tavro::bench::BenchFolder scratch{"tavro-bridge-sessions-bench"};
    fs::path root = scratch.path();
};

BridgeProjects const& bridge_projects() {
    static BridgeProjects const made;
    return made;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void BM_RecentSessionScan(benchmark::State& state) {
    auto const& root = bridge_projects().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::phone_bridge::scan_recent_sessions(root, now_ms(), {}));
    state.SetItemsProcessed(state.iterations() * kBridgeProjects * kBridgeTranscripts);
}
BENCHMARK(BM_RecentSessionScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareStatWalk(benchmark::State& state) {
    auto const& root = bridge_projects().root;
    for (auto _ : state) {
        std::int64_t newest = 0;
        std::error_code error;
        for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
             it.increment(error)) {
            if (!it->is_regular_file(error)) continue;
            newest = std::max<std::int64_t>(newest, it->last_write_time(error).time_since_epoch().count());
        }
        benchmark::DoNotOptimize(newest);
    }
    state.SetItemsProcessed(state.iterations() * kBridgeProjects * kBridgeTranscripts);
}
BENCHMARK(BM_BareStatWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr std::size_t kTerminals = 50;
constexpr std::size_t kRoots = 20;

struct TerminalTree {
    tavro::bench::BenchFolder scratch{"tavro-bench-terminals"};
    fs::path root = scratch.path();
    std::vector<std::string> roots;
    std::vector<tavro::terminals::DadodTerminalSession> sessions;
    TerminalTree() {
        for (std::size_t r = 0; r < kRoots; ++r) {
            auto const folder = root / fmt::format("home/ana/project-{}", r);
            fs::create_directories(folder / "src");
            roots.push_back(folder.string());
        }
        // Most terminals sit in the last roots, a few outside any: the filter walks far.
        for (std::size_t t = 0; t < kTerminals; ++t) {
            auto const cwd =
                t % 10 == 0 ? root / "home/ana" : root / fmt::format("home/ana/project-{}/src", kRoots - 1 - t % 5);
            sessions.push_back({.session_id = fmt::format("t{}", t), .agent_type = "claude-code", .cwd = cwd.string()});
        }
    }
};

TerminalTree const& terminal_tree() {
    static TerminalTree const tree;
    return tree;
}

void BM_TerminalRootFilter(benchmark::State& state) {
    auto const& tree = terminal_tree();
    for (auto _ : state) {
        auto kept = tavro::phone_bridge::terminals_within_roots(tree.sessions, tree.roots);
        benchmark::DoNotOptimize(kept);
    }
    state.SetItemsProcessed(state.iterations() * kTerminals);
}
BENCHMARK(BM_TerminalRootFilter)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneRealpathPerPath(benchmark::State& state) {
    auto const& tree = terminal_tree();
    for (auto _ : state) {
        std::size_t resolved = 0;
        for (auto const& session : tree.sessions)
            resolved += tavro::phone_bridge::canonical_path(session.cwd).has_value() ? 1 : 0;
        for (auto const& root : tree.roots)
            resolved += tavro::phone_bridge::canonical_path(root).has_value() ? 1 : 0;
        benchmark::DoNotOptimize(resolved);
    }
    state.SetItemsProcessed(state.iterations() * kTerminals);
}
BENCHMARK(BM_OneRealpathPerPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
