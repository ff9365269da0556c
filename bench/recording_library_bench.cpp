// The local recording library's listing against the same reading done bare: BM_ListLocalRecordings
// lists 500 recording folders (each a video and the metadata file a stop writes, made once under the
// temporary folder, removed at exit); BM_BareMetadataWalk walks the same folders, stats each video
// and parses each metadata file with nlohmann::json, without the checks, the typed reads or the sort.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_database.hpp"
#include "recording/recording_library.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRecordings = 500;

std::string metadata_of(int index) {
    return fmt::format(R"({{
  "capture": {{
    "keyframeCount": 4,
    "markerCount": 2,
    "mimeType": "video/x-msvideo",
    "redactedEventCount": 0,
    "sizeBytes": 123456,
    "stats": {{
      "backend": "linux_x11_screen_mjpeg_avi",
      "durationMs": 60000,
      "effectiveFps": 7.9,
      "encodeErrorCount": 0,
      "frameHeight": 1080,
      "frameWidth": 1920,
      "framesEncoded": 474,
      "framesReceived": 1800,
      "framesSkipped": 1326,
      "targetFps": 8,
      "timeToFirstFrameMs": 31
    }},
    "traceEventCount": 4,
    "traceTruncated": false,
    "transcriptSegmentCount": 0
  }},
  "context": {{ "targetId": "screen", "prep": {{ "goal": "g", "successState": "s", "variableInputs": "", "preferences": "", "tosAcknowledged": true }}, "includeMicrophone": false, "includeCamera": false, "executableUpgrade": false }},
  "quality": {{ "checks": [], "status": "needs_review" }},
  "session": {{ "id": "recording-{0}", "maxVideoHeight": 0, "startedAtMs": {1}, "targetKind": "screen", "targetLabel": "Full screen" }},
  "source": "native_desktop",
  "version": 1
}})",
                       index, 1'767'000'000'000 + index * 7919 % kRecordings);
}

struct Library {
    Library() {
        for (int index = 0; index < kRecordings; ++index) {
            auto const folder = root / fmt::format("recording-{:08x}-0000-4000-8000-000000000000", index);
            fs::create_directories(folder);
            std::ofstream(folder / "workflow-recording.avi", std::ios::binary) << std::string(4096, 'v');
            std::ofstream(folder / "workflow-metadata.json", std::ios::binary) << metadata_of(index);
        }
        fs::create_directories(root / ".previews");
    }
    tavro::bench::BenchFolder scratch{"tavro-recording-library-bench"};
    fs::path root = scratch.path();
};

Library const& library() {
    static Library const made;
    return made;
}

void BM_ListLocalRecordings(benchmark::State& state) {
    auto const& root = library().root;
    for (auto _ : state)
        benchmark::DoNotOptimize(tavro::recording::list_local_recordings_in(root));
    state.SetItemsProcessed(state.iterations() * kRecordings);
}
BENCHMARK(BM_ListLocalRecordings)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareMetadataWalk(benchmark::State& state) {
    auto const& root = library().root;
    for (auto _ : state) {
        std::size_t read = 0;
        std::error_code error;
        for (auto it = fs::directory_iterator(root, error); it != fs::directory_iterator(); it.increment(error)) {
            if (!it->is_directory(error)) continue;
            read += fs::file_size(it->path() / "workflow-recording.avi", error);
            std::ifstream in(it->path() / "workflow-metadata.json", std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
            read += parsed.size();
        }
        benchmark::DoNotOptimize(read);
    }
    state.SetItemsProcessed(state.iterations() * kRecordings);
}
BENCHMARK(BM_BareMetadataWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
