// The run scheduler's cost per command: an agent added through the queue (sender, the scheduler's
// thread, the reply) against the same store calls made directly on a connection, and the same
// command on a run of 1,000 tasks against one of 10 (the recomputation after every change reads
// the whole run).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/event_emitter.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "core/uuid.hpp"
#include "database/connection.hpp"
#include "runs/run_engine.hpp"
#include "runs/run_events.hpp"
#include "runs/run_settlement.hpp"
#include "runs/run_store.hpp"

namespace {

using namespace tavro;
using namespace tavro::runs;

using tavro::bench::must;

// An application over a temporary data folder, with one running run of `tasks` running tasks.
class BenchEngine {
public:
    explicit BenchEngine(int tasks) {
        auto const& root = m_root.path();
        m_paths = std::make_unique<AppPaths>(BaseDirectories{
            .data = root / "data", .config = root / "config", .cache = root / "cache", .state = root / "state"});
        std::filesystem::create_directories(m_paths->data_dir());
        m_stores = std::make_unique<StoreFiles>(m_paths->data_dir());
        m_runtime = must(Runtime::start());
        m_app = std::make_unique<AppHandle>(AppHandle::Services{.paths = m_paths.get(),
                                                                .stores = m_stores.get(),
                                                                .states = &m_states,
                                                                .events = &m_events,
                                                                .runtime = m_runtime.get()});
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(m_paths->data_dir()));
        m_db.emplace(must(database::init_db(options)));
        Run seeded;
        seeded.id = "r1";
        seeded.objective = "Make the tests pass";
        seeded.created_at = seeded.updated_at = 1;
        must(create_run(*m_db, seeded, "p1"));
        for (int t = 0; t < tasks; ++t) {
            Task task;
            task.id = "t" + std::to_string(t);
            task.run_id = "r1";
            task.title = "Task";
            task.state = TaskState::Running;
            task.created_at = task.updated_at = t;
            must(add_task(*m_db, task, {}));
        }
        // Started after the seeding, so its reconciliation sees a run that was interrupted
        // already and leaves it (and its tasks) as they are.
        must(m_db->execute("UPDATE runs SET status = 'interrupted', interrupted_at = 1"));
        must(m_states.put(std::make_shared<RunEngineState>()));
        m_engine = must(m_states.get<RunEngineState>());
        must(run(m_engine->ensure_started(*m_app)));
    }
    ~BenchEngine() {
        m_engine->shut_down();
        m_runtime->stop();
        m_db.reset();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(m_runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    AgentAssignment add_agent() {
        return must(run(m_engine->add_assignment(*m_app, "r1", "claude-code", std::string("m1"), std::nullopt,
                                                 std::nullopt, std::nullopt)));
    }
    AppHandle& app() { return *m_app; }
    database::Db& db() { return *m_db; }

private:
    bench::BenchFolder m_root;  // declared first, so removed after everything else is gone
    std::unique_ptr<AppPaths> m_paths;
    std::unique_ptr<StoreFiles> m_stores;
    ListenerOnlyEmitter m_events;
    StateRegistry m_states;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<AppHandle> m_app;
    std::optional<database::Db> m_db;
    RunEngineState* m_engine = nullptr;
};

void BM_AddAgentThroughTheQueue(benchmark::State& state) {
    BenchEngine engine(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto assignment = engine.add_agent();
        benchmark::DoNotOptimize(assignment);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddAgentThroughTheQueue)->Arg(10)->Arg(1000)->UseRealTime();

// What the scheduler does for the command, on the caller's own connection: the insert, the
// announced event and the recomputation.
void BM_AddAgentStoreCallsOnAConnection(benchmark::State& state) {
    BenchEngine engine(static_cast<int>(state.range(0)));
    auto& db = engine.db();
    for (auto _ : state) {
        auto const id = new_uuid_v4_string();
        must(
            db.execute("INSERT INTO run_agent_assignments (id, run_id, agent_type, model_id, secondary_model_id, "
                       "permission_mode, role_label, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                       id, "r1", "claude-code", "m1", std::nullopt, std::nullopt, std::nullopt, 1));
        auto event = event_for_task_or_run("r1", std::nullopt, RunEventType::AssignmentAdded, {{"agent_type", "x"}});
        event.agent_id = id;
        must(append_and_emit(engine.app(), db, event));
        must(recompute_ready_and_status(engine.app(), db, "r1"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddAgentStoreCallsOnAConnection)->Arg(10)->UseRealTime();

}  // namespace
