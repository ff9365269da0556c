// The search indexes' hot paths against the same work done plainly: the vector search (index open
// included, as each command does) over 20,000 vectors against a brute-force L2 scan of the same
// vectors in memory; the full-text search over 100,000 chunks against a LIKE scan of them; and the
// save path's re-indexing of a 1,500-character message (open included) against the same inserts on
// a connection already open, and on a plain connection opened and closed around them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "conversations/conversation_indexer.hpp"
#include "database/sqlite.hpp"
#include "search/conversation_index.hpp"
#include "search/conversation_search.hpp"
#include "search/vector_store.hpp"
#include "vectors.hpp"

namespace {

using namespace tavro;
using namespace tavro::search;

int const kVectors = tavro::bench::size(20'000, 500);
// The smoke run's chunks still hold more matches than a search returns.
int const kFtsChunks = tavro::bench::size(100'000, 25'000);

using tavro::bench::must;

conversations::IndexableMessage bench_message(int n, std::string content) {
    return conversations::IndexableMessage{.message_id = "m" + std::to_string(n),
                                           .conversation_id = "c" + std::to_string(n % 100),
                                           .kind = "chat",
                                           .role = "user",
                                           .content = std::move(content),
                                           .title = std::string("Planning"),
                                           .agent_type = std::nullopt,
                                           .project_root = std::nullopt,
                                           .archived = false,
                                           .is_private = false,
                                           .profile_id = std::string("p1"),
                                           .timestamp = n};
}

struct VectorFile {
    bench::BenchFolder data_folder;
    std::filesystem::path data_dir = data_folder.path();
    std::vector<float> vectors;  // kVectors x kEmbeddingDim, the same as the file's
    std::vector<float> query;
    VectorFile() {
        std::mt19937 random(84);
        auto db = must(open_index_db(data_dir));
        must(db.execute_batch("BEGIN"));
        for (int i = 0; i < kVectors; ++i) {
            must(
                db.execute("INSERT INTO conv_chunks (message_id, conversation_id, kind, role, timestamp, seq, text, "
                           "indexed_at, profile_id) VALUES (?1, 'c', 'chat', 'user', ?2, 0, 'text', 0, 'p1')",
                           "m" + std::to_string(i), static_cast<std::int64_t>(i)));
            auto const v = bench::random_unit_vector(random, kEmbeddingDim);
            vectors.insert(vectors.end(), v.begin(), v.end());
            auto const blob = embedding_to_blob(v);
            must(db.execute("INSERT INTO conv_embeddings (chunk_id, embedding) VALUES (?1, ?2)", db.last_insert_rowid(),
                            database::BlobRef{blob}));
        }
        must(db.execute_batch("COMMIT"));
        query = bench::random_unit_vector(random, kEmbeddingDim);
    }
};
VectorFile& vector_file() {
    static VectorFile file;
    return file;
}

void BM_SearchConversations(benchmark::State& state) {
    auto& file = vector_file();
    for (auto _ : state) {
        auto db = must(open_index_db(file.data_dir));
        auto hits = must(search_semantic(db, "p1", file.query, {}, kDefaultSearchLimit));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SearchConversations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BruteForceL2Scan(benchmark::State& state) {
    auto& file = vector_file();
    std::vector<std::pair<float, int>> distances(kVectors);
    for (auto _ : state) {
        bench::l2_nearest(file.vectors, file.query, kEmbeddingDim, 100, distances);
        benchmark::DoNotOptimize(distances.data());
    }
}
BENCHMARK(BM_BruteForceL2Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

struct FtsFile {
    bench::BenchFolder data_folder;
    std::filesystem::path data_dir = data_folder.path();
    FtsFile() {
        auto db = must(open_index_db(data_dir));
        must(db.execute_batch("BEGIN"));
        for (int i = 0; i < kFtsChunks; ++i) {
            // One chunk in a thousand holds the word searched for.
            std::string text = "notes about the release, the budget and the schedule of item " + std::to_string(i);
            if (i % 1000 == 0) text += " zanzibar";
            must(
                db.execute("INSERT INTO conv_chunks (message_id, conversation_id, kind, role, timestamp, seq, text, "
                           "indexed_at, profile_id) VALUES (?1, 'c', 'chat', 'user', ?2, 0, ?3, 0, 'p1')",
                           "m" + std::to_string(i), static_cast<std::int64_t>(i), text));
            must(db.execute("INSERT INTO conv_fts (rowid, text) VALUES (?1, ?2)", db.last_insert_rowid(), text));
        }
        must(db.execute_batch("COMMIT"));
    }
};
FtsFile& fts_file() {
    static FtsFile file;
    return file;
}

void BM_SearchConversationsFts(benchmark::State& state) {
    auto& file = fts_file();
    for (auto _ : state) {
        auto db = must(open_index_db(file.data_dir));
        auto hits = must(search_fts(db, "p1", "zanzibar", {}, kDefaultSearchLimit));
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_SearchConversationsFts)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LikeScanOfTheChunks(benchmark::State& state) {
    auto& file = fts_file();
    auto db = must(open_index_db(file.data_dir));
    for (auto _ : state) {
        auto ids =
            must(db.query_all<std::int64_t>("SELECT id FROM conv_chunks WHERE text LIKE '%zanzibar%' AND profile_id = "
                                            "'p1' AND is_archived = 0 LIMIT 20"));
        benchmark::DoNotOptimize(ids);
    }
}
BENCHMARK(BM_LikeScanOfTheChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReindexMessage(benchmark::State& state) {
    bench::BenchFolder folder;
    auto const& data_dir = folder.path();
    std::string const content(1500, 'w');
    int n = 0;
    for (auto _ : state) {
        auto db = must(open_index_db(data_dir));
        must(reindex_message(db, bench_message(n++ % 1000, content), 1));
    }
}
BENCHMARK(BM_ReindexMessage)->UseRealTime();

// reindex_message's statements for one message, on a connection of the caller's.
void same_inserts(database::Db& db, conversations::IndexableMessage const& message, std::string const& content) {
    must(db.execute_batch("BEGIN IMMEDIATE"));
    must(db.execute("DELETE FROM conv_fts WHERE rowid IN (SELECT id FROM conv_chunks WHERE message_id = ?1)",
                    message.message_id));
    must(db.execute("DELETE FROM conv_chunks WHERE message_id = ?1", message.message_id));
    must(
        db.execute("INSERT INTO conv_chunks (message_id, conversation_id, kind, role, title, is_archived, timestamp, "
                   "seq, text, indexed_at, profile_id) VALUES (?1, ?2, 'chat', 'user', ?3, 0, ?4, 0, ?5, 1, 'p1')",
                   message.message_id, message.conversation_id, message.title, message.timestamp, content));
    must(db.execute("INSERT INTO conv_fts (rowid, text) VALUES (?1, ?2)", db.last_insert_rowid(),
                    fts_document(message.title, content)));
    must(db.execute_batch("COMMIT"));
}

void BM_SameInsertsOnAnOpenConnection(benchmark::State& state) {
    bench::BenchFolder folder;
    auto const& data_dir = folder.path();
    auto db = must(open_index_db(data_dir));
    std::string const content(1500, 'w');
    int n = 0;
    for (auto _ : state)
        same_inserts(db, bench_message(n++ % 1000, content), content);
}
BENCHMARK(BM_SameInsertsOnAnOpenConnection)->UseRealTime();

// The same inserts on a plain connection opened and closed around them (no schema check, no
// attached chat database): what SQLite's own open and last close (the log's checkpoint, its two
// syncs and its removal) cost on this disk.
void BM_SameInsertsWithABareOpenAndClose(benchmark::State& state) {
    bench::BenchFolder folder;
    auto const& data_dir = folder.path();
    auto const path = must(index_file_path(data_dir, kConversationIndexFile));
    {
        auto created = must(open_index_db(data_dir));
    }
    std::string const content(1500, 'w');
    int n = 0;
    for (auto _ : state) {
        auto db = must(database::Db::open(path));
        same_inserts(db, bench_message(n++ % 1000, content), content);
    }
}
BENCHMARK(BM_SameInsertsWithABareOpenAndClose)->UseRealTime();

}  // namespace
