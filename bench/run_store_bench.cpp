// Run store hot paths: the event append (every change of a run) against a plain INSERT of the same
// row, a run's snapshot (most page events reload one) against the same rows read with bare
// statements, and the profile's snapshot listing against the plain run listing.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "database/connection.hpp"
#include "runs/run_store.hpp"

namespace {

using namespace tavro;
using namespace tavro::runs;
using tavro::database::Db;

using tavro::bench::BenchDatabase;
using tavro::bench::must;

Run bench_run(std::string id, std::int64_t created_at) {
    Run run;
    run.id = std::move(id);
    run.objective = "Make the tests pass";
    run.status = RunStatus::Completed;
    run.created_at = created_at;
    run.updated_at = created_at;
    return run;
}

Task bench_task(std::string id, std::string run_id, std::int64_t created_at) {
    Task task;
    task.id = std::move(id);
    task.run_id = std::move(run_id);
    task.title = "Task";
    task.brief = "Do it";
    task.created_at = created_at;
    task.updated_at = created_at;
    return task;
}

NewRunEvent bench_event(std::string id, std::string run_id) {
    NewRunEvent event;
    event.id = std::move(id);
    event.run_id = std::move(run_id);
    event.event_type = RunEventType::TaskStateChanged;
    event.payload_json = R"({"from":"ready","reason":null,"task_id":"t1","to":"running"})";
    event.created_at = 1'700'000'000'000;
    return event;
}

// 3 tasks in a chain, one attempt and spend line each, 20 findings with evidence, 200 events.
void seed_snapshot_run(Db& db, std::string const& run_id, std::int64_t created_at) {
    must(create_run(db, bench_run(run_id, created_at), "p1"));
    std::string previous;
    for (int t = 0; t < 3; ++t) {
        std::string const task_id = run_id + "-t" + std::to_string(t);
        must(add_task(db, bench_task(task_id, run_id, t),
                      previous.empty() ? std::vector<std::string>{} : std::vector<std::string>{previous}));
        previous = task_id;
        Attempt attempt;
        attempt.id = task_id + "-a";
        attempt.task_id = task_id;
        attempt.attempt_number = 1;
        attempt.started_at = t;
        must(insert_attempt(db, attempt));
        RunSpend spend;
        spend.id = task_id + "-s";
        spend.run_id = run_id;
        spend.task_id = task_id;
        spend.attempt_id = attempt.id;
        spend.amount_micros = 1'000;
        spend.usd_micros = 1'000;
        spend.asset_symbol = "USD";
        spend.kind = "charged";
        spend.source = "model";
        spend.created_at = t;
        must(insert_spend(db, spend));
    }
    for (int f = 0; f < 20; ++f) {
        Finding finding;
        finding.id = run_id + "-f" + std::to_string(f);
        finding.run_id = run_id;
        finding.task_id = previous;
        finding.claim = "The parser handles empty input";
        finding.evidence = {Evidence{EvidenceKind::FileRange, "src/parser.rs:10-40", "fn parse("}};
        finding.created_at = f;
        finding.updated_at = f;
        must(insert_finding(db, finding));
    }
    for (int e = 0; e < 200; ++e)
        must(append_event(db, bench_event(run_id + "-e" + std::to_string(e), run_id)));
}

void BM_AppendEvent(benchmark::State& state) {
    BenchDatabase database;
    must(create_run(database.db(), bench_run("r1", 1), "p1"));
    std::int64_t n = 0;
    for (auto _ : state) {
        auto outcome = must(append_event(database.db(), bench_event("e" + std::to_string(n++), "r1")));
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEvent)->Iterations(tavro::bench::iterations(2000));

// The same row with its number known beforehand, in autocommit: what the append adds is the
// transaction, the in-statement number and the read-back.
void BM_PlainEventInsert(benchmark::State& state) {
    BenchDatabase database;
    must(create_run(database.db(), bench_run("r1", 1), "p1"));
    std::int64_t n = 0;
    for (auto _ : state) {
        auto const event = bench_event("e" + std::to_string(n), "r1");
        ++n;
        must(database.db().execute(
            "INSERT INTO run_events (id, run_id, task_id, attempt_id, agent_id, sequence, event_type, payload_json, "
            "provider_event_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
            event.id, event.run_id, event.task_id, event.attempt_id, event.agent_id, n, "task_state_changed",
            event.payload_json, event.provider_event_id, event.created_at));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainEventInsert)->Iterations(tavro::bench::iterations(2000));

void BM_LoadRunSnapshot(benchmark::State& state) {
    BenchDatabase database;
    seed_snapshot_run(database.db(), "r1", 1);
    for (auto _ : state) {
        auto snapshot = must(load_run_snapshot(database.db(), "r1"));
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_LoadRunSnapshot);

// The snapshot's twelve queries, every column stepped over and read as stored, nothing mapped.
void BM_SnapshotRowsWithBareStatements(benchmark::State& state) {
    BenchDatabase database;
    seed_snapshot_run(database.db(), "r1", 1);
    constexpr std::string_view kQueries[] = {
        "SELECT id, objective, root_path, max_attempts, budget_micros, budget_exhausted, status, cancel_requested, "
        "interrupted_at, created_at, updated_at, completed_at FROM runs WHERE id = ?1",
        "SELECT id, run_id, title, brief, state, blocked_reason, created_at, updated_at FROM run_tasks "
        "WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        "SELECT d.task_id, d.depends_on_task_id FROM run_task_dependencies d JOIN run_tasks t ON t.id = d.task_id "
        "WHERE t.run_id = ?1 ORDER BY d.task_id ASC, d.depends_on_task_id ASC",
        "SELECT id, run_id, agent_type, model_id, secondary_model_id, permission_mode, role_label, created_at "
        "FROM run_agent_assignments WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        "SELECT a.id, a.task_id, a.agent_assignment_id, a.agent_session_id, a.attempt_number, a.outcome, "
        "a.started_at, a.ended_at FROM run_attempts a JOIN run_tasks t ON t.id = a.task_id WHERE t.run_id = ?1 "
        "ORDER BY a.started_at ASC, a.id ASC",
        "SELECT id, run_id, task_id, attempt_id, amount_micros, usd_micros, asset_symbol, kind, source, "
        "payment_source, input_tokens, output_tokens, created_at FROM run_spend WHERE run_id = ?1 "
        "ORDER BY created_at ASC, id ASC",
        "SELECT id, run_id, task_id, attempt_id, claim, confidence, evidence_json, proposed_artifact_json, "
        "needs_approval, status, created_at, updated_at FROM run_findings WHERE run_id = ?1 "
        "ORDER BY created_at ASC, id ASC",
        "SELECT id, run_id, name, command, approved, created_at FROM run_checks WHERE run_id = ?1 "
        "ORDER BY created_at ASC, id ASC",
        "SELECT id, run_id, task_id, mode, root_path, base_revision, state, created_at, released_at "
        "FROM run_workspace_leases WHERE run_id = ?1 ORDER BY created_at ASC, id ASC",
        "SELECT r.id, r.check_id, r.task_id, r.attempt_id, r.kind, r.exit_code, r.duration_ms, r.output_tail, "
        "r.pre_existing_failure, r.created_at FROM run_check_results r JOIN run_checks c ON c.id = r.check_id "
        "WHERE c.run_id = ?1 ORDER BY r.created_at ASC, r.id ASC",
        "SELECT id, run_id, task_id, kind, subject, detail, created_at FROM run_coverage_gaps WHERE run_id = ?1 "
        "ORDER BY created_at ASC, id ASC",
        "SELECT profile_id FROM runs WHERE id = ?1",
    };
    for (auto _ : state) {
        std::size_t cells = 0;
        for (auto const sql : kQueries) {
            auto statement = must(database.db().prepare_cached(sql));
            must(statement.bind_all(std::string_view("r1")));
            while (must(statement.step()) == database::StepResult::Row) {
                for (int column = 0; column < statement.column_count(); ++column) {
                    if (statement.column_type(column) == database::ColumnType::Text) {
                        cells += must(statement.get<std::string>(column)).size();
                    } else if (statement.column_type(column) == database::ColumnType::Integer) {
                        cells += static_cast<std::size_t>(must(statement.get<std::int64_t>(column)) & 1);
                    }
                }
            }
            statement.reset();
        }
        benchmark::DoNotOptimize(cells);
    }
}
BENCHMARK(BM_SnapshotRowsWithBareStatements);

void seed_profile_runs(Db& db, int count) {
    for (int r = 0; r < count; ++r) {
        std::string const run_id = "run-" + std::to_string(r);
        must(create_run(db, bench_run(run_id, r), "p1"));
        must(add_task(db, bench_task(run_id + "-t", run_id, r), {}));
        for (int e = 0; e < 5; ++e)
            must(append_event(db, bench_event(run_id + "-e" + std::to_string(e), run_id)));
    }
}

void BM_RunListSnapshots(benchmark::State& state) {
    BenchDatabase database;
    seed_profile_runs(database.db(), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto snapshots = must(list_run_snapshots_for_profile(database.db(), "p1"));
        benchmark::DoNotOptimize(snapshots);
    }
}
BENCHMARK(BM_RunListSnapshots)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_RunList(benchmark::State& state) {
    BenchDatabase database;
    seed_profile_runs(database.db(), static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto runs = must(list_runs_for_profile(database.db(), "p1"));
        benchmark::DoNotOptimize(runs);
    }
}
BENCHMARK(BM_RunList)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
