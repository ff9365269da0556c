// Deleting conversations: the database job of delete_conversation (one conversation, then VACUUM
// and a TRUNCATE checkpoint) on a 150 MB "chat.db" against a bare VACUUM of the same file, and
// delete_conversation_records over 10,000 conversations (clear_all_history's transaction, with
// tombstones) against the bare DELETEs of the same rows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "database/connection.hpp"
#include "erasure/conversation_deletion.hpp"
#include "erasure/index_cleanup.hpp"

namespace {

using namespace tavro;
using namespace tavro::database;

using tavro::bench::BenchDatabase;
using tavro::bench::must;

// 150 conversations of one message of 1 MB each: the file the VACUUM rewrites (4 in the smoke run).
void fill_150_mb(Db& db) {
    must(db.execute_batch("BEGIN"));
    for (int i = 0, count = tavro::bench::size(150, 4); i < count; ++i) {
        auto const id = fmt::format("filler-{}", i);
        must(db.execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES (?1, 'p', 't', 1)", id));
        must(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?1, ?2, 'user', "
                       "hex(randomblob(524288)), 1)",
                       id + "-m", id));
    }
    must(db.execute_batch("COMMIT"));
    must(db.execute_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE)"));
}

void seed_conversations(Db& db, int count, int messages) {
    must(db.execute_batch("BEGIN"));
    for (int i = 0; i < count; ++i) {
        auto const id = fmt::format("c-{}", i);
        must(db.execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES (?1, 'p', 't', 1)", id));
        for (int m = 0; m < messages; ++m) {
            must(
                db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?1, ?2, "
                           "'user', 'words of a message', 1)",
                           fmt::format("{}-m{}", id, m), id));
        }
    }
    must(db.execute_batch("COMMIT"));
}

std::vector<std::string> ids(int count) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back(fmt::format("c-{}", i));
    return out;
}

void BM_DeleteConversationJobOn150MB(benchmark::State& state) {
    BenchDatabase bench{"tavro-erasure-bench"};
    fill_150_mb(bench.db());
    for (auto _ : state) {
        state.PauseTiming();
        seed_conversations(bench.db(), 1, 20);
        state.ResumeTiming();
        must(erasure::delete_conversation_records(bench.db(), ids(1)));
        must(erasure::compact_database_file(bench.db(), "chat.db"));
    }
}
BENCHMARK(BM_DeleteConversationJobOn150MB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(5))
    ->UseRealTime();

void BM_BareVacuumOf150MB(benchmark::State& state) {
    BenchDatabase bench{"tavro-erasure-bench"};
    fill_150_mb(bench.db());
    for (auto _ : state)
        must(bench.db().execute_batch("VACUUM; PRAGMA wal_checkpoint(TRUNCATE)"));
}
BENCHMARK(BM_BareVacuumOf150MB)->Unit(benchmark::kMillisecond)->Iterations(tavro::bench::iterations(5))->UseRealTime();

int const kDeletedConversations = tavro::bench::size(10'000, 200);

void BM_DeleteRecordsOf10000Conversations(benchmark::State& state) {
    BenchDatabase bench{"tavro-erasure-bench"};
    for (auto _ : state) {
        state.PauseTiming();
        seed_conversations(bench.db(), kDeletedConversations, 2);
        must(bench.db().execute_batch("DELETE FROM sync_outbox"));
        auto const list = ids(kDeletedConversations);
        state.ResumeTiming();
        must(erasure::delete_conversation_records(bench.db(), list));
    }
}
BENCHMARK(BM_DeleteRecordsOf10000Conversations)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

void BM_BareDeletesOf10000Conversations(benchmark::State& state) {
    BenchDatabase bench{"tavro-erasure-bench"};
    for (auto _ : state) {
        state.PauseTiming();
        seed_conversations(bench.db(), kDeletedConversations, 2);
        state.ResumeTiming();
        must(bench.db().execute_batch(
            "BEGIN IMMEDIATE;"
            "DELETE FROM message_events WHERE conversation_id IN (SELECT id FROM conversations "
            "WHERE profile_id = 'p');"
            "DELETE FROM messages WHERE conversation_id IN (SELECT id FROM conversations WHERE "
            "profile_id = 'p');"
            "DELETE FROM conversations WHERE profile_id = 'p';"
            "COMMIT"));
    }
}
BENCHMARK(BM_BareDeletesOf10000Conversations)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

}  // namespace
