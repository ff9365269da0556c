// Each scheduler command is one transaction: with the fault point between its writes and its
// events set to fail (or the event append failing before its commit), the command answers the
// fault and nothing of it is stored, no row and no entry; the windows hear nothing either.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/run_engine_fixture.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using nlohmann::json;

// The before and after comparisons see only these tables. A new table that the run commands write
// to has to be added here, or a leftover row in it would go unnoticed.
constexpr char const* kRunTables[] = {
    "runs",         "run_tasks",  "run_task_dependencies", "run_attempts", "run_agent_assignments", "run_spend",
    "run_findings", "run_events", "run_workspace_leases",  "run_checks",   "run_coverage_gaps"};

// Every row of the run tables, as text.
std::string everything(EngineApp& app) {
    std::string all;
    for (char const* table : kRunTables) {
        // The columns are asked from the database, so a column added by a later schema takes part
        // in the comparison without a change here.
        auto const columns =
            must(app.db->query_all<std::string>(std::string("SELECT name FROM pragma_table_info('") + table + "')"));
        // Builds one SQL expression for a whole row. For columns id and name it becomes '' ||
        // quote(id) || ',' || quote(name) || ','. quote() is needed because joining a NULL with ||
        // makes the whole row NULL, and group_concat would then skip it. It also keeps a NULL
        // apart from an empty text.
        std::string row = "''";
        for (auto const& column : columns)
            row += " || quote(" + column + ") || ','";
        all += table;
        all += ": ";
        // group_concat over an empty table gives NULL, which can't be read as a string, so
        // COALESCE turns it into an empty text.
        all += must(app.db->query_one<std::string>("SELECT COALESCE(group_concat(" + row + ", ';'), '') FROM " +
                                                   std::string(table)));
        all += "\n";
    }
    return all;
}

// For commands that answer with a whole record. run_start_attempt answers with the bare id string,
// so its result is read directly instead.
std::string record_id(json const& record) { return record.at("id").get<std::string>(); }

// A complete spend record. Its keys are in snake_case, unlike the camelCase arguments around it,
// because the command takes the record itself under "spend". The id can be fixed since each test
// has its own app data and sends a single such record.
json spend_on(std::string const& run, std::string const& task, std::string const& attempt) {
    return {{"id", "spend-x"},         {"run_id", run},
            {"task_id", task},         {"attempt_id", attempt},
            {"amount_micros", 10},     {"usd_micros", 10},
            {"asset_symbol", "USD"},   {"kind", "charged"},
            {"source", "model"},       {"payment_source", nullptr},
            {"input_tokens", nullptr}, {"output_tokens", nullptr},
            {"created_at", 1}};
}

// A complete finding in its plainest form: open, with an empty evidence list and no artifact, so
// the ids passed in are the only part that varies.
json finding_on(std::string const& run, std::string const& task, std::string const& attempt) {
    return {{"id", "finding-x"},         {"run_id", run},
            {"task_id", task},           {"attempt_id", attempt},
            {"claim", "claimed"},        {"confidence", "asserted"},
            {"evidence", json::array()}, {"proposed_artifact", nullptr},
            {"needs_approval", false},   {"status", "open"},
            {"created_at", 1},           {"updated_at", 1}};
}

// The ids made by a test's setup. Task a has a running attempt in both suites. Task c differs: in
// FailedCommands it is free to start, in RefusedMoves it waits for a.
struct Mission {
    std::string run, agent, a, c, attempt;
};

// The command is a function and not a ready value because the cases are built when the tests are
// registered, before an engine exists. The ids it needs are known only once the test body has
// filled in a Mission.
struct FaultCase {
    char const* point;
    std::function<std::pair<std::string, json>(Mission const&)> command;
};
// Prints the fault point in place of the raw bytes of the struct, which holds a std::function and
// has no useful printed form.
void PrintTo(FaultCase const& c, std::ostream* out) { *out << c.point; }

// home is a member so that it exists before the test body creates its EngineApp and is destroyed
// only after that local object is gone.
class FailedCommands : public testing::TestWithParam<FaultCase> {
protected:
    ::tavro::test::TempAppData home;
};

// Runs one command twice, first with its fault point set and then without. The first run must
// leave the tables and the count of window events as they were, and the second must change the
// tables.
TEST_P(FailedCommands, StoreNothing) {
    EngineApp app;
    Mission m;
    m.run = record_id(app.resolve("run_create", {{"profileId", "p1"}, {"objective", "mission"}, {"maxAttempts", 2}}));
    m.agent = record_id(app.resolve("run_add_agent", {{"runId", m.run}, {"agentType", "claude-code"}}));
    // json::array() is written out because empty braces would not make a JSON array. A list with
    // an item can use braces, as {m.a} does further down.
    m.a = record_id(
        app.resolve("run_add_task", {{"runId", m.run}, {"title", "A"}, {"brief", ""}, {"dependsOn", json::array()}}));
    // C has no dependency, so the start_attempt case has a task it can start while A is already
    // running.
    m.c = record_id(
        app.resolve("run_add_task", {{"runId", m.run}, {"title", "C"}, {"brief", ""}, {"dependsOn", json::array()}}));
    // Leaves an attempt open on A, which the finish case closes and the spend and finding cases
    // refer to.
    m.attempt = app.resolve("run_start_attempt", {{"runId", m.run}, {"taskId", m.a}, {"agentAssignmentId", m.agent}})
                    .get<std::string>();
    // Taken after the setup, which itself writes rows and sends events; the comparisons are about
    // the one command that follows.
    auto const before = everything(app);
    auto const told = app.emitter.events().size();

    // The case's function is called once, so the failing run and the repeat send exactly the same
    // command and arguments.
    auto const [command, arguments] = GetParam().command(m);
    {
        ::tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", std::string(GetParam().point) + "=fail");
        auto const answer = app.reject(command, arguments);
        // The text is checked because a rejection alone proves little: a mistyped argument would
        // also be rejected and store nothing, without the fault point being reached.
        EXPECT_NE(answer.find("injected fault at "), std::string::npos) << answer;
    }
    EXPECT_EQ(everything(app), before);
    // Counts the events so that a message sent to the windows before the rollback is noticed even
    // though the tables look untouched.
    EXPECT_EQ(app.emitter.events().size(), told);
    // The engine goes on: the same command passes without the fault.
    app.resolve(command, arguments);
    // Shows that the command does write into the compared tables. Without this, a command that
    // changes nothing would pass the checks above for the wrong reason.
    EXPECT_NE(everything(app), before);
}

// Each case joins a fault point with a command that passes through it and with arguments that
// would otherwise succeed, since the repeat in the test needs them to.
INSTANTIATE_TEST_SUITE_P(
    Points, FailedCommands,
    testing::Values(
        FaultCase{"run_scheduler.create_run.after_write",
                  [](Mission const&) {
                      return std::pair{std::string("run_create"), json{{"profileId", "p1"}, {"objective", "x"}}};
                  }},
        FaultCase{"run_scheduler.add_task.after_write",
                  [](Mission const& m) {
                      return std::pair{std::string("run_add_task"),
                                       json{{"runId", m.run}, {"title", "T"}, {"brief", ""}, {"dependsOn", {m.a}}}};
                  }},
        FaultCase{"run_scheduler.add_assignment.after_write",
                  [](Mission const& m) {
                      return std::pair{std::string("run_add_agent"), json{{"runId", m.run}, {"agentType", "codex"}}};
                  }},
        FaultCase{"run_scheduler.start_attempt.after_write",
                  [](Mission const& m) {
                      // Starts C and not A, because A already has a running attempt and its start
                      // would be refused before any write.
                      return std::pair{std::string("run_start_attempt"),
                                       json{{"runId", m.run}, {"taskId", m.c}, {"agentAssignmentId", m.agent}}};
                  }},
        FaultCase{"run_scheduler.record_spend.after_write",
                  [](Mission const& m) {
                      return std::pair{std::string("run_record_spend"),
                                       json{{"spend", spend_on(m.run, m.a, m.attempt)}}};
                  }},
        FaultCase{"run_scheduler.record_finding.after_write",
                  [](Mission const& m) {
                      return std::pair{std::string("run_record_finding"),
                                       json{{"finding", finding_on(m.run, m.a, m.attempt)}}};
                  }},
        FaultCase{"run_scheduler.finish_attempt.after_write",
                  [](Mission const& m) {
                      return std::pair{std::string("run_finish_attempt"),
                                       json{{"runId", m.run}, {"attemptId", m.attempt}, {"outcome", "failed"}}};
                  }},
        FaultCase{"run_scheduler.request_cancel.after_write",
                  [](Mission const& m) {
                      // Cancelling needs the owner's profile id as well as the run; p1 is the
                      // profile the setup created the run under.
                      return std::pair{std::string("run_cancel"), json{{"profileId", "p1"}, {"runId", m.run}}};
                  }},
        // The event append fails before its commit: the task row it announces goes too.
        FaultCase{"run_event_log.before_commit",
                  [](Mission const& m) {
                      // The same command and arguments as in the add_task.after_write case, so the
                      // two differ only in how far the work gets before it fails.
                      return std::pair{std::string("run_add_task"),
                                       json{{"runId", m.run}, {"title", "T"}, {"brief", ""}, {"dependsOn", {m.a}}}};
                  }}),
    [](auto const& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so
        // run_scheduler.add_task.after_write becomes run_scheduler_add_task_after_write.
        std::string name(info.param.point);
        for (char& c : name)
            if (c == '.') c = '_';
        return name;
    });

// A refused move answers its error and changes nothing: no row, no entry, no window told.
struct Stopped {
    // A second run is used so that the mission's own run stays running for the cases that need it
    // that way.
    std::string run, agent, task;  // a cancelled run's
    std::string ready;             // a ready task of the mission
};
// The command receives both sets of ids, and most cases use just one. The name doubles as the
// test's suffix, so it has to be unique and free of dots and spaces.
struct RefusedCase {
    char const* name;
    std::function<std::pair<std::string, json>(Mission const&, Stopped const&)> command;
};
void PrintTo(RefusedCase const& c, std::ostream* out) { *out << c.name; }

class RefusedMoves : public testing::TestWithParam<RefusedCase> {
protected:
    ::tavro::test::TempAppData home;
};

// Sends one command that the engine must refuse in the state built here, then compares tables and
// events with those from just before. Unlike FailedCommands there is no repeat, as the command
// would be refused again.
TEST_P(RefusedMoves, ChangeNothing) {
    EngineApp app;
    Mission m;
    m.run = record_id(app.resolve("run_create", {{"profileId", "p1"}, {"objective", "mission"}, {"maxAttempts", 1}}));
    m.agent = record_id(app.resolve("run_add_agent", {{"runId", m.run}, {"agentType", "claude-code"}}));
    m.a = record_id(
        app.resolve("run_add_task", {{"runId", m.run}, {"title", "A"}, {"brief", ""}, {"dependsOn", json::array()}}));
    // C depends on A, which is running and not done. That makes C the blocked task of the start
    // and completion cases.
    m.c =
        record_id(app.resolve("run_add_task", {{"runId", m.run}, {"title", "C"}, {"brief", ""}, {"dependsOn", {m.a}}}));
    m.attempt = app.resolve("run_start_attempt", {{"runId", m.run}, {"taskId", m.a}, {"agentAssignmentId", m.agent}})
                    .get<std::string>();
    Stopped stopped;
    stopped.run = record_id(app.resolve("run_create", {{"profileId", "p1"}, {"objective", "stopped"}}));
    stopped.agent = record_id(app.resolve("run_add_agent", {{"runId", stopped.run}, {"agentType", "codex"}}));
    stopped.task = record_id(app.resolve(
        "run_add_task", {{"runId", stopped.run}, {"title", "S"}, {"brief", ""}, {"dependsOn", json::array()}}));
    // The cancel comes last, so the agent and the task are already part of the run when it is
    // stopped.
    app.resolve("run_cancel", {{"profileId", "p1"}, {"runId", stopped.run}});
    // B has no dependency and can be started, so in the unknown agent case the agent is the only
    // thing wrong.
    stopped.ready = record_id(
        app.resolve("run_add_task", {{"runId", m.run}, {"title", "B"}, {"brief", ""}, {"dependsOn", json::array()}}));
    auto const before = everything(app);
    auto const told = app.emitter.events().size();

    auto const [command, arguments] = GetParam().command(m, stopped);
    // Any non-empty error text will do. What these cases fix is that nothing changed, not how the
    // refusal is worded.
    EXPECT_NE(app.reject(command, arguments), "");
    EXPECT_EQ(everything(app), before);
    EXPECT_EQ(app.emitter.events().size(), told);
}

// Each case is meant to be wrong in a single respect, with the other ids taken from real rows, so
// that the refusal can be traced to the rule in its name.
INSTANTIATE_TEST_SUITE_P(
    Moves, RefusedMoves,
    testing::Values(
        RefusedCase{"start_of_a_running_task",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_start_attempt"),
                                         json{{"runId", m.run}, {"taskId", m.a}, {"agentAssignmentId", m.agent}}};
                    }},
        RefusedCase{"start_of_a_blocked_task",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_start_attempt"),
                                         json{{"runId", m.run}, {"taskId", m.c}, {"agentAssignmentId", m.agent}}};
                    }},
        RefusedCase{"start_with_an_unknown_agent",
                    [](Mission const& m, Stopped const& stopped) {
                        return std::pair{
                            std::string("run_start_attempt"),
                            json{{"runId", m.run}, {"taskId", stopped.ready}, {"agentAssignmentId", "nobody"}}};
                    }},
        RefusedCase{"finish_of_an_unknown_attempt",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_finish_attempt"),
                                         json{{"runId", m.run}, {"attemptId", "nope"}, {"outcome", "failed"}}};
                    }},
        RefusedCase{"finish_with_an_unknown_outcome",
                    [](Mission const& m, Stopped const&) {
                        // The attempt is real and still open, so the unknown outcome text alone
                        // has to stop the finish.
                        return std::pair{std::string("run_finish_attempt"),
                                         json{{"runId", m.run}, {"attemptId", m.attempt}, {"outcome", "exploded"}}};
                    }},
        RefusedCase{"relaunch_of_a_running_run",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_relaunch"), json{{"profileId", "p1"}, {"runId", m.run}}};
                    }},
        RefusedCase{"task_on_an_unknown_dependency",
                    [](Mission const& m, Stopped const&) {
                        // The dependency is an id that no task has. The new task's row must not
                        // remain without its edge.
                        return std::pair{
                            std::string("run_add_task"),
                            json{{"runId", m.run}, {"title", "T"}, {"brief", ""}, {"dependsOn", {"no-such-task"}}}};
                    }},
        RefusedCase{"provision_of_a_running_task",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_provision_workspace"), json{{"profileId", "p1"},
                                                                                      {"runId", m.run},
                                                                                      {"taskId", m.a},
                                                                                      {"mode", "scratch"},
                                                                                      {"sourcePath", nullptr},
                                                                                      {"setupScript", nullptr}}};
                    }},
        RefusedCase{"completion_of_a_blocked_task",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_complete_task"), json{{"runId", m.run}, {"taskId", m.c}}};
                    }},
        RefusedCase{"finding_status_of_an_unknown_finding",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{
                            std::string("run_update_finding_status"),
                            json{{"profileId", "p1"}, {"runId", m.run}, {"findingId", "nope"}, {"status", "accepted"}}};
                    }},
        RefusedCase{"spend_on_an_unknown_run",
                    [](Mission const& m, Stopped const&) {
                        // Task and attempt exist, and only the run id in the record is unknown.
                        return std::pair{std::string("run_record_spend"),
                                         json{{"spend", spend_on("no-such-run", m.a, m.attempt)}}};
                    }},
        RefusedCase{"delete_of_a_running_run",
                    [](Mission const& m, Stopped const&) {
                        return std::pair{std::string("run_delete"), json{{"profileId", "p1"}, {"runId", m.run}}};
                    }},
        RefusedCase{"cancel_of_another_profiles_run",
                    [](Mission const& m, Stopped const&) {
                        // The run is running and so could be cancelled by p1; only the different
                        // profile stands in the way.
                        return std::pair{std::string("run_cancel"), json{{"profileId", "p2"}, {"runId", m.run}}};
                    }},
        RefusedCase{"start_of_a_cancelled_task",
                    [](Mission const&, Stopped const& stopped) {
                        // Run, task and agent all belong to the cancelled run. With ids from two
                        // runs, the refusal could come from the mismatch and not from the
                        // cancelled state.
                        return std::pair{std::string("run_start_attempt"), json{{"runId", stopped.run},
                                                                                {"taskId", stopped.task},
                                                                                {"agentAssignmentId", stopped.agent}}};
                    }},
        RefusedCase{"completion_of_a_cancelled_task",
                    [](Mission const&, Stopped const& stopped) {
                        return std::pair{std::string("run_complete_task"),
                                         json{{"runId", stopped.run}, {"taskId", stopped.task}}};
                    }}),
    [](auto const& info) { return std::string(info.param.name); });

// A run without tasks, stopped while running: interrupted once, whatever the number of starts
// after it, and relaunched like any other.
TEST(RunRestarts, AnEmptyInterruptedRunStaysInterruptedWithOneEntry) {
    ::tavro::test::TempAppData home;
    EngineApp app;
    auto const run = record_id(app.resolve("run_create", {{"profileId", "p1"}, {"objective", "empty"}}));
    // Three restarts in a row: the first interrupts the running run, and the later two find it
    // interrupted already and must not record that again.
    for (int start = 0; start < 3; ++start) {
        app.restart();
        // The empty objective is refused, so this makes the engine answer a command after the
        // restart without creating a second run.
        EXPECT_EQ(app.reject("run_create", {{"profileId", "p1"}, {"objective", ""}}), "objective must not be empty");
        EXPECT_EQ(app.text("SELECT status FROM runs WHERE id = '" + run + "'"), "interrupted");
    }
    // One entry after three starts shows that it is written on the change from running to
    // interrupted and not at each start.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM run_events WHERE event_type = 'run_interrupted'"), 1);
    EXPECT_EQ(app.resolve("run_relaunch", {{"profileId", "p1"}, {"runId", run}}).at("status"), "running");
    app.restart();
    // The run was stopped by another restart just before, and it can be cancelled straight away,
    // without a relaunch in between.
    EXPECT_EQ(app.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}}).at("status"), "cancelled");
}

// After a restart and a relaunch the running task is ready again: its attempt left open is closed
// as interrupted (with its entry), and a refused finish of it changes nothing.
TEST(RunRestarts, ARelaunchClosesTheOpenAttemptsAndARefusedFinishWritesNothing) {
    ::tavro::test::TempAppData home;
    EngineApp app;
    auto const run =
        record_id(app.resolve("run_create", {{"profileId", "p1"}, {"objective", "m"}, {"maxAttempts", 2}}));
    auto const agent = record_id(app.resolve("run_add_agent", {{"runId", run}, {"agentType", "claude-code"}}));
    auto const task = record_id(
        app.resolve("run_add_task", {{"runId", run}, {"title", "A"}, {"brief", ""}, {"dependsOn", json::array()}}));
    // This attempt isn't finished before the restart, which is what leaves it open for the
    // relaunch to close.
    auto const attempt =
        app.resolve("run_start_attempt", {{"runId", run}, {"taskId", task}, {"agentAssignmentId", agent}})
            .get<std::string>();
    app.restart();
    EXPECT_EQ(app.resolve("run_relaunch", {{"profileId", "p1"}, {"runId", run}}).at("status"), "running");
    // No WHERE is needed, as the run's single task is the only row in the table.
    EXPECT_EQ(app.text("SELECT state FROM run_tasks"), "ready");
    EXPECT_EQ(app.text("SELECT outcome FROM run_attempts WHERE id = '" + attempt + "'"), "interrupted");
    // Counts by attempt id, so it shows exactly one finishing entry for this attempt: closing it
    // during the relaunch is recorded, and recorded once.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM run_events WHERE event_type = 'attempt_finished' AND attempt_id = '" +
                        attempt + "'"),
              1);
    // Taken after the relaunch, so the rows that it wrote belong to the starting point and not to
    // the difference.
    auto const before = everything(app);
    // The attempt already ended as interrupted, and "failed" must not replace that. The store's
    // own finish_attempt accepts a second finish silently, whereas this command has to answer with
    // an error.
    app.reject("run_finish_attempt", {{"runId", run}, {"attemptId", attempt}, {"outcome", "failed"}});
    EXPECT_EQ(everything(app), before);
}

}  // namespace
}  // namespace tavro::runs::test
