// History sync against a real PostgreSQL (the cluster of scripts/with-postgres, over TLS on loopback):
// the push of 10,000 outbox entries against the same INSERT ... ON CONFLICT statements sent bare on
// one connection; the first run's back-fill of 50,000 rows against bare outbox inserts; the pull of
// 50,000 remote messages into an empty "chat.db" against inserting the same rows locally, with the
// pull's peak memory against the rows' size; the pull's per-table query with and without an index on
// row_version; and the look below the cursors against a bare read of the keys and versions.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "core/service_urls.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/sync_outbox.hpp"
#include "support/postgres_cluster.hpp"
#include "sync/initial_backfill.hpp"
#include "sync/outbox_push.hpp"
#include "sync/pull_remote.hpp"
#include "sync/remote_client.hpp"
#include "sync/remote_schema.hpp"
#include "sync/remote_writes.hpp"

namespace {

using namespace tavro;
using tavro::bench::must;

constexpr char kProfile[] = "p";
constexpr char kScope[] = "bench-scope";
// The smoke run's sizes still span more than one push batch (500) and more than one page of the pull
// (1,000 rows) and of the look below the cursors (5,000).
int const kPushed = tavro::bench::size(10'000, 1'200);
int const kBackfilled = tavro::bench::size(50'000, 1'200);
int const kPulled = tavro::bench::size(50'000, 1'200);
int const kChecked = tavro::bench::size(50'000, 6'000);

// The remote copy: a database of its own with the schema in place, and one client of it.
struct Remote {
    std::unique_ptr<support::TestDatabase> db;
    std::unique_ptr<sync::RemoteClient> client;
};

std::optional<Remote> remote_or_error(benchmark::State& state) {
    auto const cluster = support::postgres_cluster();
    if (!cluster) {
        state.SkipWithError("no PostgreSQL: run under scripts/with-postgres (make bench does)");
        return std::nullopt;
    }
    set_test_ca_file_for_testing(cluster->ca_file);
    Remote made;
    made.db = support::TestDatabase::create();
    made.client = must(sync::connect_client(made.db->url()));
    must(sync::ensure_remote_schema(*made.client));
    return made;
}

class LocalChatDb {
public:
    LocalChatDb() {
        database::DbOpenOptions options;
        options.path = m_root.path() / "chat.db";
        m_pool = must(database::DbPool::open(options));
    }
    database::DbPool& pool() { return *m_pool; }
    template <typename F>
    void with(F&& op) {
        must(m_pool->with_connection([&](database::Db& db) -> Result<void> {
            op(db);
            return {};
        }));
    }

private:
    bench::BenchFolder m_root{"tavro-sync-bench"};
    std::unique_ptr<database::DbPool> m_pool;  // closed before the folder goes
};

// One conversation of the profile and `messages` messages, queued or not.
void seed_local(database::Db& db, int messages, bool queue) {
    must(db.execute_batch("BEGIN"));
    must(
        db.execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c', ?1, 't', 1)", kProfile));
    if (queue) must(database::mark_sync_upsert(db, "conversations", "c"));
    for (int i = 0; i < messages; ++i) {
        auto const id = fmt::format("m{:06}", i);
        must(
            db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (?1, 'c', 'user', "
                       "'words of a message that went to the remote copy', ?2)",
                       id, i));
        if (queue) must(database::mark_sync_upsert(db, "messages", id));
    }
    must(db.execute_batch("COMMIT"));
}

void requeue_local(database::Db& db, int messages) {
    must(db.execute_batch("BEGIN"));
    must(database::mark_sync_upsert(db, "conversations", "c"));
    for (int i = 0; i < messages; ++i)
        must(database::mark_sync_upsert(db, "messages", fmt::format("m{:06}", i)));
    must(db.execute_batch("COMMIT"));
}

void empty_remote(support::TestDatabase const& db) {
    db.query("TRUNCATE tavro_desktop.messages, tavro_desktop.conversations CASCADE");
}

void BM_PushOf10000OutboxEntries(benchmark::State& state) {
    auto remote = remote_or_error(state);
    if (!remote) return;
    LocalChatDb local;
    local.with([](database::Db& db) { seed_local(db, kPushed - 1, true); });
    bool first = true;
    for (auto _ : state) {
        state.PauseTiming();
        empty_remote(*remote->db);
        if (!first) local.with([](database::Db& db) { requeue_local(db, kPushed - 1); });
        first = false;
        state.ResumeTiming();
        auto const pushed = must(sync::push_outbox(local.pool(), kProfile, *remote->client, {}));
        if (pushed != static_cast<std::uint64_t>(kPushed)) state.SkipWithError("not every entry was pushed");
    }
    state.SetItemsProcessed(state.iterations() * kPushed);
}
BENCHMARK(BM_PushOf10000OutboxEntries)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

// The push's two statements as the remote writes send them, with the values ready: no local reads,
// no records, no outbox removals.
void BM_BareUpsertsOf10000Rows(benchmark::State& state) {
    auto remote = remote_or_error(state);
    if (!remote) return;
    using P = sync::PgParam;
    std::vector<P> const conversation{
        P::text("c"),         P::text("t"),           P::int8(1), P::int8(1), P::optional_int8({}),
        P::optional_int8({}), P::jsonb(R"({"k":1})"), P::int8(1)};
    std::vector<std::vector<P>> messages;
    for (int i = 0; i < kPushed - 1; ++i) {
        messages.push_back({P::text(fmt::format("m{:06}", i)), P::text("c"), P::int8(i + 1), P::text("user"),
                            P::text("words of a message that went to the remote copy"), P::int8(i), P::int8(i),
                            P::optional_int8({}), P::jsonb(R"({"k":1})"), P::int8(1)});
    }
    for (auto _ : state) {
        state.PauseTiming();
        empty_remote(*remote->db);
        state.ResumeTiming();
        if (!remote->client->execute(sync::kConversationUpsert, conversation)) state.SkipWithError("upsert failed");
        for (auto const& params : messages)
            if (!remote->client->execute(sync::kMessageUpsert, params)) state.SkipWithError("upsert failed");
    }
    state.SetItemsProcessed(state.iterations() * kPushed);
}
BENCHMARK(BM_BareUpsertsOf10000Rows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

void reset_backfill(database::Db& db) {
    must(db.execute_batch("DELETE FROM sync_outbox; DELETE FROM history_sync_state"));
}

void BM_BackfillOf50000Rows(benchmark::State& state) {
    LocalChatDb local;
    local.with([](database::Db& db) { seed_local(db, kBackfilled - 1, false); });
    for (auto _ : state) {
        state.PauseTiming();
        local.with(reset_backfill);
        state.ResumeTiming();
        std::int64_t queued = 0;
        local.with([&](database::Db& db) {
            queued = must(sync::enqueue_initial_backfill_for_profile(db, kProfile, kScope, {}));
        });
        if (queued != kBackfilled) state.SkipWithError("not every row was queued");
    }
    state.SetItemsProcessed(state.iterations() * kBackfilled);
}
BENCHMARK(BM_BackfillOf50000Rows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

// The same number of outbox rows, one statement each as the back-fill writes them, without reading
// the tables first.
void BM_BareOutboxInsertsOf50000Rows(benchmark::State& state) {
    LocalChatDb local;
    for (auto _ : state) {
        state.PauseTiming();
        local.with(reset_backfill);
        state.ResumeTiming();
        local.with([](database::Db& db) {
            for (int i = 0; i < kBackfilled; ++i)
                must(
                    db.execute("INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
                               "('messages', ?1, ?2, 'upsert', ?3)",
                               fmt::format("m{:06}", i), kProfile, i));
        });
    }
    state.SetItemsProcessed(state.iterations() * kBackfilled);
}
BENCHMARK(BM_BareOutboxInsertsOf50000Rows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

void seed_remote(support::TestDatabase const& db, int messages) {
    db.query(fmt::format(
        "INSERT INTO tavro_desktop.conversations (id, title, created_at, updated_at, payload, row_version) VALUES "
        "('c', 't', 1, 1, '{{}}', 1); INSERT INTO tavro_desktop.messages (id, conversation_id, seq, role, content, "
        "created_at, updated_at, payload, row_version) SELECT 'm' || lpad(g::text, 6, '0'), 'c', g, 'user', "
        "'words of a message that came from another device', g, g, '{{}}', g FROM generate_series(1, {}) g",
        messages));
}

void empty_local(database::Db& db) {
    must(db.execute_batch("DELETE FROM messages; DELETE FROM conversations; DELETE FROM history_sync_state"));
}

std::int64_t status_kib(char const* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(key)) return std::stoll(line.substr(std::string_view(key).size()));
    }
    return 0;
}

// Peak resident memory of the first pull over what was resident before it, against the rows' size on
// the server, as a row of its own for the bench table (when make bench names the results folder).
void write_memory_row(std::int64_t peak_bytes, std::int64_t rows_bytes) {
    char const* folder = std::getenv("TAVRO_BENCH_RESULTS");
    if (folder == nullptr || *folder == '\0') return;
    // Paged, the peak stays about one page and one fetch group whatever the table holds (it was 4.7x
    // the rows' size when a table came in one statement).
    nlohmann::json const row{{"path", "peak memory of a first pull of 50,000 messages vs the rows' size on the server"},
                             {"kind", "size"},
                             {"measured", peak_bytes},
                             {"baseline", rows_bytes},
                             {"goal", {"<=", 1}}};
    std::ofstream(std::filesystem::path(folder) / "history_sync_memory.jsonl", std::ios::trunc) << row.dump() << "\n";
}

void BM_PullOf50000Messages(benchmark::State& state) {
    auto remote = remote_or_error(state);
    if (!remote) return;
    seed_remote(*remote->db, kPulled);
    auto const rows_bytes = remote->db->count("SELECT sum(pg_column_size(m.*)) FROM tavro_desktop.messages m");
    LocalChatDb local;
    std::int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        local.with(empty_local);
        // Resets the peak resident size to the current one.
        std::ofstream("/proc/self/clear_refs") << "5";
        auto const before = status_kib("VmRSS:");
        state.ResumeTiming();
        auto const pulled = must(sync::pull_remote(local.pool(), kProfile, *remote->client, kScope));
        state.PauseTiming();
        peak = std::max(peak, (status_kib("VmHWM:") - before) * 1024);
        if (pulled != static_cast<std::uint64_t>(kPulled + 1)) state.SkipWithError("not every row was pulled");
        state.ResumeTiming();
    }
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["rows_bytes"] = static_cast<double>(rows_bytes);
    write_memory_row(peak, rows_bytes);
    state.SetItemsProcessed(state.iterations() * kPulled);
}
BENCHMARK(BM_PullOf50000Messages)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

// The pulled rows written straight into "chat.db", one statement each as the apply does, without the
// fetch, the version rule or the profile claims.
void BM_LocalInsertsOf50000Messages(benchmark::State& state) {
    LocalChatDb local;
    for (auto _ : state) {
        state.PauseTiming();
        local.with(empty_local);
        state.ResumeTiming();
        local.with([](database::Db& db) {
            must(db.execute("INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c', ?1, 't', 1)",
                            kProfile));
            for (int i = 1; i <= kPulled; ++i)
                must(
                    db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp, row_version) "
                               "VALUES (?1, 'c', 'user', 'words of a message that came from another device', ?2, ?2)",
                               fmt::format("m{:06}", i), i));
        });
    }
    state.SetItemsProcessed(state.iterations() * kPulled);
}
BENCHMARK(BM_LocalInsertsOf50000Messages)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(3))
    ->UseRealTime();

// The look below the cursors a run makes at its cadence, over 50,000 messages that are all current
// here (nothing to fetch), against one bare read of the same keys and versions.
void BM_BelowCursorCheckOf50000Messages(benchmark::State& state) {
    auto remote = remote_or_error(state);
    if (!remote) return;
    seed_remote(*remote->db, kChecked);
    LocalChatDb local;
    must(sync::pull_remote(local.pool(), kProfile, *remote->client, kScope));
    for (auto _ : state) {
        auto const fetched = must(sync::pull_below_cursors(local.pool(), kProfile, *remote->client));
        if (fetched != 0) state.SkipWithError("a current row was fetched");
    }
    state.SetItemsProcessed(state.iterations() * kChecked);
}
BENCHMARK(BM_BelowCursorCheckOf50000Messages)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(5))
    ->UseRealTime();

void BM_BareKeyVersionReadOf50000Messages(benchmark::State& state) {
    auto remote = remote_or_error(state);
    if (!remote) return;
    seed_remote(*remote->db, kChecked);
    for (auto _ : state) {
        auto rows = remote->client->execute("SELECT id, row_version FROM tavro_desktop.messages ORDER BY id");
        if (!rows || rows->size() != static_cast<std::size_t>(kChecked)) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(rows);
    }
    state.SetItemsProcessed(state.iterations() * kChecked);
}
BENCHMARK(BM_BareKeyVersionReadOf50000Messages)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(tavro::bench::iterations(5))
    ->UseRealTime();

// A later pull's query of the messages table, ten rows above the cursor out of 50,000: a whole scan
// without the schema's index on row_version against the same query over it.
void pull_query(benchmark::State& state, bool indexed) {
    auto remote = remote_or_error(state);
    if (!remote) return;
    seed_remote(*remote->db, kPulled);
    // The schema makes the index; the scan is measured without it.
    if (!indexed) remote->db->query("DROP INDEX tavro_desktop.idx_tavro_desktop_messages_row_version");
    remote->db->query("ANALYZE tavro_desktop.messages");
    std::vector<sync::PgParam> const cursor{sync::PgParam::int8(kPulled - 10)};
    for (auto _ : state) {
        auto rows = remote->client->execute(
            "SELECT * FROM tavro_desktop.messages WHERE row_version > $1 ORDER BY row_version ASC", cursor);
        if (!rows) state.SkipWithError("query failed");
        benchmark::DoNotOptimize(rows);
    }
}
void BM_PullQueryWithoutRowVersionIndex(benchmark::State& state) { pull_query(state, false); }
void BM_PullQueryWithRowVersionIndex(benchmark::State& state) { pull_query(state, true); }
BENCHMARK(BM_PullQueryWithoutRowVersionIndex)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PullQueryWithRowVersionIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
