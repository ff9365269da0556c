// Minting and consuming one dispatch handle on a warm file, against the same statements run bare
// on the same connection in the same run; read the ratio, not the figures. The difference is the
// gate's own work: the id, the lock, the six checks and the row conversions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "core/uuid.hpp"
#include "database/sqlite.hpp"
#include "gate/tool_authorization.hpp"
#include "gate_bench_store.hpp"

namespace {

using tavro::gate::ToolAuthorizationState;
using tavro::gate::ToolRoute;

struct DispatchBenchStore : tavro::bench::GateBenchStore {
    DispatchBenchStore() {
        // Warm: the file exists, the schema is prepared and the statements are cached.
        auto minted = gate->mint_handle("c1", ToolRoute::Mcp, "srv", "tool", std::string_view("bind"), std::nullopt);
        if (!minted || !*minted) throw std::runtime_error("mint failed");
        if (!gate->consume_dispatch_handle(**minted, ToolRoute::Mcp, "srv", "tool", "bind", "c1")) {
            throw std::runtime_error("consume failed");
        }
    }
};

void BM_DispatchHandleMintAndConsume(benchmark::State& state) {
    DispatchBenchStore store;
    for (auto _ : state) {
        auto minted =
            store.gate->mint_handle("c1", ToolRoute::Mcp, "srv", "tool", std::string_view("bind"), std::nullopt);
        auto consumed = store.gate->consume_dispatch_handle(**minted, ToolRoute::Mcp, "srv", "tool", "bind", "c1");
        if (!consumed) state.SkipWithError("consume failed");
        benchmark::DoNotOptimize(consumed);
    }
}
BENCHMARK(BM_DispatchHandleMintAndConsume);

void BM_DispatchHandleBaseline_BareStatements(benchmark::State& state) {
    DispatchBenchStore store;
    using HandleRow = std::tuple<std::string, std::string, std::string, std::string, std::string,
                                 std::optional<std::string>, std::int64_t, std::string>;
    auto run_bare = [](tavro::database::Db& db, std::string const& id) -> tavro::Result<void> {
        auto const now = TRY(db.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')"));
        TRY(db.execute("DELETE FROM dispatch_handles WHERE expires_at <= ?1", now));
        auto const expires =
            TRY(db.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now', ?1)", "300 seconds"));
        TRY(db.execute(
            "INSERT INTO dispatch_handles (id, conversation_id, route, publisher_slug, tool_name, binding, lease_id, "
            "uses_remaining, expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            id, "c1", "mcp", "srv", "tool", "bind", std::nullopt, 1, expires, now));
        auto const later = TRY(db.query_one<std::string>("SELECT strftime('%Y-%m-%dT%H:%M:%fZ','now')"));
        auto row = TRY(db.query_one<HandleRow>(
            "SELECT conversation_id, route, publisher_slug, tool_name, binding, lease_id, uses_remaining, expires_at "
            "FROM dispatch_handles WHERE id = ?1",
            id));
        benchmark::DoNotOptimize(row);
        TRY(db.execute("UPDATE dispatch_handles SET uses_remaining = uses_remaining - 1 WHERE id = ?1", id));
        TRY(db.execute(
            "DELETE FROM dispatch_handles WHERE (uses_remaining <= 0 AND route <> 'gateway') OR expires_at <= ?1",
            later));
        return {};
    };
    // One id for every round: the row is gone again at the end of each.
    std::string const id = tavro::new_uuid_v4_string();
    for (auto _ : state) {
        auto locked = store.gate->lock_connection();
        if (!locked || !run_bare(*locked->db, id)) state.SkipWithError("bare statements failed");
    }
}
BENCHMARK(BM_DispatchHandleBaseline_BareStatements);

}  // namespace
