// The run read and delete commands as the page calls them: the system's command table behind the
// headless call path, a real run-time, and a "chat.db" in a private home that the commands open a
// connection of their own to for every job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "runs/run_reads.hpp"
#include "runs/run_store_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using nlohmann::json;
using testing::ElementsAre;

// Each test gets a fresh home, database and command stack. The tests seed rows through `db` and
// then ask through `caller`, so what a command answers has gone through the store and not through
// memory shared with the test.
class RunCommandsTest : public testing::Test {
protected:
    RunCommandsTest() {
        runtime = must(Runtime::start());
        app = std::make_unique<AppHandle>(
            AppHandle::Services{.paths = &paths, .stores = &stores, .states = &states, .runtime = runtime.get()});
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), *app);
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
        // The database is set up here, before a test calls a command, and the tests write to its
        // tables straight away. The path comes from the same data directory that `stores` and the
        // app handle are given, so both sides meet in one file.
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(paths.data_dir()));
        db = std::make_unique<database::Db>(must(database::init_db(options)));
    }
    // The caller goes first and the run-time is stopped while the app handle, dispatcher and
    // stores still exist; the members are destroyed only after this body, so work still running
    // until the stop finds them alive.
    ~RunCommandsTest() override {
        caller.reset();
        runtime->stop();
    }

    // A rejection is recorded as a failure and null is returned, so the test goes on. Null is also
    // the real answer of `run_delete`, but the recorded failure still tells the two apart.
    json resolve(std::string const& command, json const& arguments) {
        auto const answer = caller->call(command, arguments);
        if (!answer.resolved()) {
            ADD_FAILURE() << command << " rejected: " << answer.json;
            return nullptr;
        }
        return answer.value();
    }
    // The counterpart of `resolve`: an unexpected answer fails the test and gives an empty string.
    // The error itself has to be a JSON string, otherwise `get` throws.
    std::string reject(std::string const& command, json const& arguments) {
        auto const answer = caller->call(command, arguments);
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        return answer.value().get<std::string>();
    }

    // Ids are derived from the run's: "r1" gets task "r1-t", lease "r1-l" and events "r1-e0" to
    // "r1-e3". The run is stored first because the other rows refer to it, and the task comes
    // before the lease that names it.
    void seed_run(std::string const& id, std::string const& profile, RunStatus status, std::int64_t created_at) {
        must(create_run(*db, make_run(id, created_at, status), profile));
        must(add_task(*db, make_task(id + "-t", id), {}));
        must(insert_lease(*db,
                          NewLease{.id = id + "-l", .run_id = id, .task_id = id + "-t", .mode = LeaseMode::Worktree}));
        // The index runs from 0 to 3, but the stored events are numbered 1 to 4, which the event
        // tests rely on.
        for (int i = 0; i < 4; ++i) {
            must(append_event(*db, make_new_event(id + "-e" + std::to_string(i), id, i)));
        }
    }
    std::int64_t count(std::string_view sql) { return must(db->query_one<std::int64_t>(sql)); }

    // Declaration order matters from here on: `paths` is built from `home` and `stores` from
    // `paths`. The app handle holds a plain pointer to the run-time, so it is declared later and
    // destroyed earlier.
    tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    StateRegistry states;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
    std::unique_ptr<database::Db> db;
};

// `path` is a single key and not a nested path: empty reads the id of the item itself, "run" reads
// it from the record inside a snapshot. A null list gives no ids.
std::vector<std::string> ids_of(json const& list, std::string_view path = "") {
    std::vector<std::string> out;
    for (auto const& item : list)
        out.push_back(path.empty() ? item.at("id").get<std::string>()
                                   : item.at(std::string(path)).at("id").get<std::string>());
    return out;
}

TEST_F(RunCommandsTest, AProfileWithoutRunsGetsEmptyListsAndRunNotFound) {
    seed_run("r1", "p1", RunStatus::Completed, 1'000);
    // "r1" exists but belongs to p1, so a stranger and an empty profile must get the same answers
    // as for a run that isn't there.
    for (std::string const profile : {"p2", ""}) {
        EXPECT_EQ(resolve("run_list", {{"profileId", profile}}), json::array());
        EXPECT_EQ(resolve("run_list_snapshots", {{"profileId", profile}}), json::array());
        EXPECT_EQ(reject("run_get_state", {{"profileId", profile}, {"runId", "r1"}}), "run not found");
        EXPECT_EQ(resolve("run_list_events", {{"profileId", profile}, {"runId", "r1"}, {"afterSequence", 0}}),
                  json::array());
        EXPECT_EQ(reject("run_delete", {{"profileId", profile}, {"runId", "r1"}}), "run not found");
    }
    // Both refused deletes left the row of p1 in place.
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 1);
}

TEST_F(RunCommandsTest, ARunWithoutOwnerIsInvisibleToEveryCommand) {
    // Written in plain SQL because `create_run` takes a profile; this insert names none. An empty
    // profile id must not match the missing owner.
    must(
        db->execute("INSERT INTO runs (id, objective, status, created_at, updated_at) VALUES ('r0', 'x', "
                    "'completed', 1, 1)"));
    EXPECT_EQ(reject("run_get_state", {{"profileId", ""}, {"runId", "r0"}}), "run not found");
    EXPECT_EQ(reject("run_delete", {{"profileId", ""}, {"runId", "r0"}}), "run not found");
    EXPECT_EQ(resolve("run_list", {{"profileId", ""}}), json::array());
}

TEST_F(RunCommandsTest, ListsTheProfilesRunsOldestFirstAsRecordsAndSnapshots) {
    // The newer run is stored first, so the expected order "ra", "rb" can only come from the
    // creation times. The run of p2 is the oldest and would lead the list if the profile were
    // ignored.
    seed_run("rb", "p1", RunStatus::Running, 2'000);
    seed_run("ra", "p1", RunStatus::Completed, 1'000);
    seed_run("other", "p2", RunStatus::Running, 500);
    auto const runs = resolve("run_list", {{"profileId", "p1"}});
    EXPECT_THAT(ids_of(runs), ElementsAre("ra", "rb"));
    // Pins the number of fields in a record, so one added or dropped shows up here.
    EXPECT_EQ(runs.at(0).size(), 12u);
    auto const snapshots = resolve("run_list_snapshots", {{"profileId", "p1"}});
    EXPECT_THAT(ids_of(snapshots, "run"), ElementsAre("ra", "rb"));
    EXPECT_EQ(snapshots.at(0).at("profile_id"), "p1");
    EXPECT_EQ(snapshots.at(0).at("leases").at(0).at("state"), "requested");

    auto const state = resolve("run_get_state", {{"profileId", "p1"}, {"runId", "rb"}});
    EXPECT_EQ(state.at("run").at("status"), "running");
    EXPECT_EQ(state.at("tasks").at(0).at("id"), "rb-t");
}

TEST_F(RunCommandsTest, EventsAfterAPositionComeInOrder) {
    seed_run("r1", "p1", RunStatus::Running, 1'000);
    auto sequences = [this](std::int64_t after) {
        std::vector<std::int64_t> out;
        for (auto const& event :
             resolve("run_list_events", {{"profileId", "p1"}, {"runId", "r1"}, {"afterSequence", after}}))
            out.push_back(event.at("sequence").get<std::int64_t>());
        return out;
    };
    // The position is exclusive: after 2 come 3 and 4. The last number, or one far past it such as
    // 99, gives an empty list and no error.
    EXPECT_THAT(sequences(0), ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(sequences(2), ElementsAre(3, 4));
    EXPECT_THAT(sequences(4), ElementsAre());
    EXPECT_THAT(sequences(99), ElementsAre());
    EXPECT_EQ(resolve("run_list_events", {{"profileId", "p2"}, {"runId", "r1"}, {"afterSequence", 0}}), json::array());
}

TEST_F(RunCommandsTest, ArgumentsOfTheWrongTypeAreRefusedBeforeTheCommandRuns) {
    // Nothing is seeded, and the expected messages name the argument and the command, not a run. A
    // string holding digits is not converted, and 1.5 is not rounded.
    EXPECT_EQ(reject("run_list_events", {{"profileId", "p1"}, {"runId", "r1"}, {"afterSequence", "2"}}),
              "invalid args `afterSequence` for command `run_list_events`: invalid type: string \"2\", expected i64");
    EXPECT_EQ(reject("run_list_events", {{"profileId", "p1"}, {"runId", "r1"}, {"afterSequence", 1.5}}),
              "invalid args `afterSequence` for command `run_list_events`: invalid type: floating point `1.5`, "
              "expected i64");
    EXPECT_EQ(reject("run_get_state", {{"profileId", "p1"}}),
              "invalid args `runId` for command `run_get_state`: command run_get_state missing required key runId");
}

TEST_F(RunCommandsTest, AnActiveRunCannotBeDeletedAndStaysWhole) {
    seed_run("run", "p1", RunStatus::Running, 1'000);
    seed_run("int", "p1", RunStatus::Interrupted, 1'000);
    // An interrupted run counts as active just like a running one.
    for (std::string const id : {"run", "int"}) {
        EXPECT_EQ(reject("run_delete", {{"profileId", "p1"}, {"runId", id}}), "active runs cannot be deleted");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM runs"), 2);
    // Two runs with four events each make 8, and one lease each makes 2, so a refused delete
    // removed no part of either run.
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_events"), 8);
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_workspace_leases"), 2);
}

TEST_F(RunCommandsTest, DeletingASettledRunAnswersNullOnceAndThenRunNotFound) {
    tavro::test::LogCapture logs;
    seed_run("r1", "p1", RunStatus::Cancelled, 1'000);
    // Both sessions point at "r1" but belong to different profiles. The delete takes the count
    // from two to one, so a session of another profile is not swept along by the shared thread id.
    must(
        db->execute("INSERT INTO runtime_sessions (id, profile_id, title, thread_id, created_at, updated_at) VALUES "
                    "('mine', 'p1', 'a', 'r1', 1, 1), ('theirs', 'p2', 'a', 'r1', 1, 1)"));
    EXPECT_EQ(resolve("run_delete", {{"profileId", "p1"}, {"runId", "r1"}}), nullptr);
    // "r1" was the only run, so every table in the list must end up empty.
    for (auto const table : kRunTables)
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + std::string(table)), 0) << table;
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_sessions"), 1);
    EXPECT_EQ(reject("run_delete", {{"profileId", "p1"}, {"runId", "r1"}}), "run not found");
    EXPECT_THAT(logs.lines_containing("[run-engine]"), testing::IsEmpty());
}

TEST_F(RunCommandsTest, OwnershipCheckAndLeaseReaderAnswerLikeTheCommands) {
    seed_run("r1", "p1", RunStatus::Completed, 1'000);
    must(db->execute("UPDATE runs SET root_path = '/src/repo' WHERE id = 'r1'"));
    // Starts the coroutine on the run-time's executor and blocks the test's thread until it is
    // done. `get` also rethrows an exception that escaped the coroutine.
    auto run = [this](auto awaitable) {
        return boost::asio::co_spawn(runtime->executor(), std::move(awaitable), boost::asio::use_future).get();
    };
    EXPECT_TRUE(run(ensure_run_owned(*app, "p1", "r1")).has_value());
    auto const other = run(ensure_run_owned(*app, "p2", "r1"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "run not found");

    auto const found = run(read_lease_for_release(*app, "r1-l"));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->lease.id, "r1-l");
    // The source is the `root_path` set on the run above; the lease is found by its own id and
    // leads to it.
    EXPECT_EQ(found->source_repo, "/src/repo");
    auto const unknown = run(read_lease_for_release(*app, "nope"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Query returned no rows");

    // A lease whose run is gone (as a profile purge leaves it, with foreign keys off) has no source.
    must(db->execute_batch("PRAGMA foreign_keys = OFF; DELETE FROM runs WHERE id = 'r1'; PRAGMA foreign_keys = ON"));
    // The lease row outlived its run, so the reader still succeeds and leaves only the source
    // empty, whereas an unknown lease id is an error.
    auto const orphan = run(read_lease_for_release(*app, "r1-l"));
    ASSERT_TRUE(orphan) << orphan.error().message;
    EXPECT_EQ(orphan->source_repo, std::nullopt);
}

}  // namespace
}  // namespace tavro::runs::test
