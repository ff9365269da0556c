// The code index's and the outlines' hot paths against the same work done plainly: the project
// search (index open included, as the command does) with a limit of 5 over 20,000 chunks against
// a brute-force L2 scan of the same vectors in memory; chunking 10 MB of Rust against splitting it
// into lines; outlining a Rust file against the bare parse of it.
#include <benchmark/benchmark.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "database/sqlite.hpp"
#include "search/chunker.hpp"
#include "search/code_index.hpp"
#include "search/source_outline.hpp"
#include "search/vector_store.hpp"
#include "vectors.hpp"

extern "C" TSLanguage const* tree_sitter_rust(void);

namespace {

using namespace tavro;
using namespace tavro::search;

int const kCodeChunks = tavro::bench::size(20'000, 500);
constexpr std::int64_t kPageLimit = 5;
constexpr char kProject[] = "/bench/project";

using tavro::bench::must;

struct CodeIndexFile {
    bench::BenchFolder data_folder;
    std::filesystem::path data_dir = data_folder.path();
    std::vector<float> vectors;  // kCodeChunks x kEmbeddingDim, the same as the file's
    std::vector<float> query;
    CodeIndexFile() {
        std::mt19937 random(85);
        auto db = must(init_code_index(data_dir, kProject));
        must(db.execute_batch("BEGIN"));
        for (int i = 0; i < kCodeChunks; ++i) {
            CodeChunkInput chunk{.file_path = "src/file" + std::to_string(i % 500) + ".rs",
                                 .start_line = 1,
                                 .end_line = 40,
                                 .content = "fn item() {}",
                                 .chunk_type = "function",
                                 .symbol_name = "item",
                                 .language = "rust",
                                 .file_hash = "h",
                                 .embedding = bench::random_unit_vector(random, kEmbeddingDim)};
            vectors.insert(vectors.end(), chunk.embedding.begin(), chunk.embedding.end());
            must(insert_code_chunk(db, chunk, i));
        }
        must(db.execute_batch("COMMIT"));
        query = bench::random_unit_vector(random, kEmbeddingDim);
    }
};
CodeIndexFile& code_index_file() {
    static CodeIndexFile file;
    return file;
}

void BM_SearchCodebase(benchmark::State& state) {
    auto& file = code_index_file();
    for (auto _ : state) {
        auto db = must(open_code_index(file.data_dir, kProject));
        auto hits = must(search_code_chunks(db, file.query, kPageLimit));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SearchCodebase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CodeVectorsBruteForceL2(benchmark::State& state) {
    auto& file = code_index_file();
    std::vector<std::pair<float, int>> distances(kCodeChunks);
    for (auto _ : state) {
        bench::l2_nearest(file.vectors, file.query, kEmbeddingDim, kPageLimit, distances);
        benchmark::DoNotOptimize(distances.data());
    }
}
BENCHMARK(BM_CodeVectorsBruteForceL2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rust of every kind the chunker looks at: functions, impls, structs, uses and comments.
std::string rust_source(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i) {
        auto const n = std::to_string(i);
        out += "use crate::module" + n + "::Thing;\n";
        out += "// The item number " + n + ", with a comment line.\n";
        out += "#[derive(Debug, Clone)]\npub struct Point" + n + " {\n    x: i32,\n    y: i32,\n    z: i32,\n}\n";
        out += "impl Display for Point" + n + " {\n    fn fmt(&self, f: &mut Formatter) -> fmt::Result {\n";
        out += "        write!(f, \"({}, {})\", self.x, self.y)\n    }\n}\n";
        out += "pub async fn load_" + n + "(path: &str) -> Result<String> {\n    let text = read(path).await?;\n";
        out += "    let lines = text.lines().count();\n    println!(\"{}\", lines);\n    Ok(text)\n}\n\n";
    }
    return out;
}

std::string const& ten_megabytes_of_rust() {
    static std::string const text = rust_source(tavro::bench::size<std::size_t>(10'000'000, 500'000));
    return text;
}

void BM_ChunkRustSource(benchmark::State& state) {
    auto const& text = ten_megabytes_of_rust();
    for (auto _ : state) {
        auto chunks = chunk_source(text, "rust");
        benchmark::DoNotOptimize(chunks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChunkRustSource)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SplitRustIntoLines(benchmark::State& state) {
    auto const& text = ten_megabytes_of_rust();
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        std::string_view rest = text;
        for (auto end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(end + 1);
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitRustIntoLines)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string const& outlined_rust() {
    static std::string const text = rust_source(100'000);
    return text;
}

void BM_IndexRustSource(benchmark::State& state) {
    auto const& text = outlined_rust();
    for (auto _ : state) {
        auto outline = must(build_source_outline("bench.rs", text));
        benchmark::DoNotOptimize(outline);
    }
}
BENCHMARK(BM_IndexRustSource)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareRustParse(benchmark::State& state) {
    auto const& text = outlined_rust();
    for (auto _ : state) {
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, tree_sitter_rust());
        TSTree* tree = ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size()));
        benchmark::DoNotOptimize(tree);
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    }
}
BENCHMARK(BM_BareRustParse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
