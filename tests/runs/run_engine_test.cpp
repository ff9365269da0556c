// The run commands that change runs, through the system's command table into a real scheduler:
// its own thread and connection over a "chat.db" in a private home, every event read back from
// the log and from what the windows were sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/run_engine_fixture.hpp"
#include "runs/run_settlement.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::runs::test {
namespace {

using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Each test drives the commands by name through the command table, then reads the outcome back
// over the test's own database connection. So it sees only what the engine has committed. The
// helpers below send valid calls, so a test spells out only the members its case is about.
class RunEngineTest : public testing::Test {
protected:
    // The given arguments overwrite the defaults, so {{"budgetMicros", 100}} adds a budget and
    // keeps the rest. The owner "p1" has to match kTestProfile in the fixture: later commands are
    // sent as that profile and would otherwise get "run not found". Two attempts leave room for
    // one retry.
    std::string create(json arguments = json::object()) {
        json base = {{"profileId", "p1"}, {"objective", "Ship it"}, {"maxAttempts", 2}};
        base.update(arguments);
        return engine.resolve("run_create", base).at("id").get<std::string>();
    }
    // Returns the assignment's id. A rejected call makes resolve return null, and at("id") on null
    // throws, so the test ends here instead of going on with an empty id.
    std::string agent(std::string const& run) {
        return engine.resolve("run_add_agent", {{"runId", run}, {"agentType", "claude-code"}}).at("id");
    }
    // Returns the whole task so that a caller can look at its state as well as its id. A task with
    // no dependencies comes back "ready", one that waits for another comes back "pending".
    json task(std::string const& run, std::string const& title, std::vector<std::string> const& depends_on = {}) {
        return engine.resolve("run_add_task",
                              {{"runId", run}, {"title", title}, {"brief", ""}, {"dependsOn", depends_on}});
    }
    // The answer is the bare attempt id, not an object. Without an assignment the argument is sent
    // as an explicit null, which starts an attempt that belongs to no agent.
    std::string start(std::string const& run, std::string const& task_id, json assignment = nullptr) {
        return engine.resolve(
            "run_start_attempt",
            {{"runId", run}, {"taskId", task_id}, {"agentAssignmentId", assignment}, {"agentSessionId", "s1"}});
    }
    // A successful finish answers null. A rejection also comes back from resolve as null, so it is
    // the failure resolve records, not this comparison, that reports a refused finish.
    void finish(std::string const& run, std::string const& attempt, std::string const& outcome) {
        EXPECT_EQ(engine.resolve("run_finish_attempt", {{"runId", run}, {"attemptId", attempt}, {"outcome", outcome}}),
                  nullptr);
    }
    // The members inside a spend are in snake case, unlike the camel case of the command arguments
    // around them. The one amount fills both amount_micros and usd_micros; a test that needs them
    // to differ changes the result afterwards.
    json spend(std::string const& run, std::string const& task_id, std::string const& attempt, std::int64_t usd,
               std::string id) {
        return {{"id", std::move(id)},     {"run_id", run},
                {"task_id", task_id},      {"attempt_id", attempt},
                {"amount_micros", usd},    {"usd_micros", usd},
                {"asset_symbol", "USD"},   {"kind", "charged"},
                {"source", "model"},       {"payment_source", nullptr},
                {"input_tokens", nullptr}, {"output_tokens", nullptr},
                {"created_at", 5}};
    }
    // Asks the table and not a command's answer, so it also shows moves the engine made on its
    // own, such as a dependent task cancelled after a failure.
    std::string state_of(std::string const& task_id) {
        return engine.text("SELECT state FROM run_tasks WHERE id = '" + task_id + "'");
    }
    std::string status_of(std::string const& run) {
        return engine.text("SELECT status FROM runs WHERE id = '" + run + "'");
    }
    // The rows the run's log gained since `from` (a count of rows).
    std::vector<std::string> rows_after(std::string const& run, std::size_t from) {
        // The lower bound is capped at the row count, so a mark past the end gives an empty list
        // and not an invalid iterator. With a mark of 3 and 5 rows in the log, the last 2 are
        // returned.
        auto rows = engine.log_rows(run);
        return {rows.begin() + static_cast<std::ptrdiff_t>(std::min(from, rows.size())), rows.end()};
    }

    ::tavro::test::TempAppData home;
    // Declared after the temporary home because the engine's paths are read from the environment
    // as it is built. Members are destroyed in reverse order, so the engine and its connection are
    // closed before the home goes.
    EngineApp engine;
};

// Expects six entries: one for the run, one for the agent, two for task A (added, then ready) and
// two for task B (added, then its dependency). B gets no state entry because it stays pending, the
// state it was added in.
TEST_F(RunEngineTest, SetsUpARunWithItsEventsInOrderAndTheWindowsHearEachNumberedEntry) {
    // Sent without maxAttempts, so the 2 checked below is the command's own default. The spaces
    // around the objective must survive: they are ignored when checking for emptiness but not
    // removed from what is stored.
    auto const created = engine.resolve("run_create", {{"profileId", "p1"}, {"objective", " Ship it "}});
    auto const run = created.at("id").get<std::string>();
    EXPECT_EQ(created.at("status"), "running");
    EXPECT_EQ(created.at("objective"), " Ship it ");
    EXPECT_EQ(created.at("max_attempts"), 2);
    EXPECT_EQ(created.at("budget_micros"), nullptr);
    EXPECT_EQ(created.at("created_at"), created.at("updated_at"));

    auto const assignment =
        engine.resolve("run_add_agent", {{"runId", run}, {"agentType", "claude-code"}, {"modelId", "m1"}});
    EXPECT_EQ(assignment.at("permission_mode"), nullptr);
    auto const first = task(run, "A");
    auto const a = first.at("id").get<std::string>();
    EXPECT_EQ(first.at("state"), "ready");
    auto const second = task(run, "B", {a});
    EXPECT_EQ(second.at("state"), "pending");

    EXPECT_THAT(
        engine.log_rows(run),
        ElementsAre(R"(run_created {"objective":" Ship it "})",
                    R"(assignment_added {"agent_type":"claude-code","model_id":"m1","permission_mode":null,)"
                    R"("role_label":null,"secondary_model_id":null})",
                    R"(task_added {"title":"A"})", R"(task_state_changed {"state":"ready"})",
                    R"(task_added {"title":"B"})", R"(dependency_added {"depends_on_task_id":")" + a + R"("})"));

    // Every entry went to the windows as it was numbered, its members in their declared order.
    auto const sent = engine.emitter.events_named("run://event");
    // An assertion that ends the test, because the entries are indexed up to sent[5] further down.
    ASSERT_EQ(sent.size(), 6u);
    std::int64_t sequence = 0;
    for (auto const& event : sent) {
        // The ordered variant keeps the members as they stand in the text. The plain json type
        // sorts its keys, which would hide a change in the declared order.
        auto const ordered = nlohmann::ordered_json::parse(event.payload);
        std::vector<std::string> keys;
        for (auto it = ordered.begin(); it != ordered.end(); ++it)
            keys.push_back(it.key());
        EXPECT_THAT(keys, ElementsAre("id", "run_id", "task_id", "attempt_id", "agent_id", "sequence", "event_type",
                                      "payload", "provider_event_id", "created_at"));
        // The counter is raised before the comparison, so the run's numbering must start at 1 and
        // go up to 6 without a gap.
        EXPECT_EQ(event.payload_json().at("sequence"), ++sequence);
    }
    EXPECT_EQ(sent[1].payload_json().at("agent_id"), assignment.at("id"));
    EXPECT_EQ(sent[0].payload_json().at("created_at"), created.at("created_at"));
    // The sixth entry is B's dependency. It is filed under the task that waits, while the task
    // waited for appears only in the payload.
    EXPECT_EQ(sent[5].payload_json().at("task_id"), second.at("id"));
}

TEST_F(RunEngineTest, RefusesABadRunOrTaskWithTheFirstFailingCheckAndWritesNothing) {
    struct Case {
        json arguments;
        std::string message;
    };
    // The first case has both a blank profile and a blank objective, and the answer names the
    // objective, which fixes the order of the checks. Its objective holds a space and an
    // ideographic space, so blank means more than ASCII spaces. The limits 0 and 4 lie just
    // outside the allowed 1 to 3.
    Case const cases[] = {
        {{{"profileId", " "}, {"objective", " \u3000"}}, "objective must not be empty"},
        {{{"profileId", " "}, {"objective", "x"}}, "profile_id must not be empty"},
        {{{"profileId", "p"}, {"objective", "x"}, {"maxAttempts", 0}}, "max_attempts must be between 1 and 3"},
        {{{"profileId", "p"}, {"objective", "x"}, {"maxAttempts", 4}}, "max_attempts must be between 1 and 3"},
        {{{"profileId", "p"}, {"objective", "x"}, {"budgetMicros", 0}}, "budget_micros must be positive when provided"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(engine.reject("run_create", c.arguments), c.message) << c.arguments;
    // The refusals above must come before the insert: no row at all may be left in the table.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM runs"), 0);

    auto const run = create();
    EXPECT_EQ(
        engine.reject("run_add_task", {{"runId", run}, {"title", " "}, {"brief", ""}, {"dependsOn", json::array()}}),
        "task title must not be empty");
    EXPECT_EQ(engine.reject("run_add_agent", {{"runId", run}, {"agentType", ""}}), "agent_type must not be empty");
    // A dependency the database refuses: neither the task nor an event.
    EXPECT_EQ(engine.reject("run_add_task", {{"runId", run}, {"title", "t"}, {"brief", ""}, {"dependsOn", {"nope"}}}),
              "FOREIGN KEY constraint failed");
    // The task and its dependency are stored as one unit. The foreign key refuses the dependency,
    // and the task inserted with it must be gone too.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_tasks"), 0);
    // The one entry is run_created, so none of the three refused commands left anything in the
    // log.
    EXPECT_EQ(engine.log_rows(run).size(), 1u);
}

// Follows one task through both of its attempts. The first failure puts it back to ready, since
// one attempt and an agent are left; the second uses up the limit of 2, fails the task and, as it
// is the only one, settles the run.
TEST_F(RunEngineTest, RetriesAFailedAttemptWhileAttemptsAndAgentsAreLeft) {
    auto const run = create();
    auto const assignment = agent(run);
    auto const a = task(run, "A").at("id").get<std::string>();
    // Counts the set-up entries so that the comparison below covers only what the attempts added.
    auto const mark = engine.log_rows(run).size();

    auto const first = start(run, a, assignment);
    EXPECT_EQ(state_of(a), "running");
    finish(run, first, "failed");
    EXPECT_EQ(state_of(a), "ready");
    auto const second = start(run, a, assignment);
    EXPECT_EQ(engine.count("SELECT attempt_number FROM run_attempts WHERE id = '" + second + "'"), 2);
    // An outcome of "parse_failed" counts as a failed attempt just like "failed", so attempt 2 of
    // 2 ends the task.
    finish(run, second, "parse_failed");
    EXPECT_EQ(state_of(a), "failed");
    EXPECT_THAT(rows_after(run, mark),
                ElementsAre(R"(task_state_changed {"state":"running"})",
                            R"(attempt_started {"agent_session_id":"s1","attempt_number":1,"profile_id":"p1"})",
                            R"(attempt_finished {"outcome":"failed"})", R"(task_state_changed {"state":"ready"})",
                            R"(task_state_changed {"state":"running"})",
                            R"(attempt_started {"agent_session_id":"s1","attempt_number":2,"profile_id":"p1"})",
                            R"(attempt_finished {"outcome":"parse_failed"})",
                            R"(task_state_changed {"state":"failed"})", R"(run_finalized {"status":"failed"})"));

    // Ready again in a running run (as a relaunch leaves them) with both attempts used: the number
    // rule refuses.
    must(engine.db->execute("UPDATE run_tasks SET state = 'ready' WHERE id = ?1", a));
    // The run has to be reopened along with the task. A settled run refuses a start with the
    // stopped text, and the attempt limit would never be reached.
    must(engine.db->execute("UPDATE runs SET status = 'running', completed_at = NULL WHERE id = ?1", run));
    EXPECT_EQ(engine.reject("run_start_attempt", {{"runId", run}, {"taskId", a}}),
              "task attempt budget exhausted (2 attempts)");
    // The run is looked up before the task: a task that exists does not help when the run is
    // unknown. An unknown task in a known run is answered with the database's own message.
    EXPECT_EQ(engine.reject("run_start_attempt", {{"runId", "nope"}, {"taskId", a}}), "run not found");
    EXPECT_EQ(engine.reject("run_start_attempt", {{"runId", run}, {"taskId", "nope"}}), "Query returned no rows");
}

// The first task fails with only one of its two attempts used, because the run has no agent that
// could take the retry.
TEST_F(RunEngineTest, AFailedAttemptFailsTheTaskOfARunWithoutAgentsAndACompletedOneLeavesIt) {
    auto const run = create();
    auto const a = task(run, "A").at("id").get<std::string>();
    // The second task also keeps the run open. Were A the only task, its failure would settle the
    // run and no further attempt could start.
    auto const b = task(run, "B").at("id").get<std::string>();
    auto const attempt = start(run, a);
    finish(run, attempt, "failed");
    EXPECT_EQ(state_of(a), "failed");

    auto const done = start(run, b);
    finish(run, done, "completed");
    // A completed attempt does not finish its task. The task stays running until something else
    // moves it.
    EXPECT_EQ(state_of(b), "running");
    EXPECT_EQ(engine.reject("run_finish_attempt", {{"runId", run}, {"attemptId", done}, {"outcome", "won"}}),
              "Invalid parameter name: invalid attempt outcome: won");
    // The unknown outcome is refused before anything is written, so the one stored earlier stands.
    EXPECT_EQ(engine.text("SELECT outcome FROM run_attempts WHERE id = '" + done + "'"), "completed");
}

// A start naming an assignment that does not exist: the insert is refused and the task's moves go
// with it, so the task stays ready and the log unchanged.
TEST_F(RunEngineTest, AStartWithAnUnknownAssignmentLeavesTheTaskReadyAndTheLogUnchanged) {
    auto const run = create();
    auto const a = task(run, "A").at("id").get<std::string>();
    auto const mark = engine.log_rows(run).size();
    EXPECT_EQ(engine.reject("run_start_attempt", {{"runId", run}, {"taskId", a}, {"agentAssignmentId", "nobody"}}),
              "FOREIGN KEY constraint failed");
    EXPECT_EQ(state_of(a), "ready");
    EXPECT_EQ(engine.log_rows(run).size(), mark);
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_attempts"), 0);
    // Starting without an assignment must work straight away, which shows that the refused start
    // left nothing behind that blocks the task.
    start(run, a);
    EXPECT_EQ(state_of(a), "running");
}

TEST_F(RunEngineTest, ASpendThatReachesTheBudgetStopsTheRunAndLaterStartsAreRefused) {
    auto const run = create({{"budgetMicros", 1'000'000}});
    auto const assignment = agent(run);
    auto const a = task(run, "A").at("id").get<std::string>();
    // B waits for A and so is still pending when the budget runs out. The stop has to cancel it as
    // well as the running A.
    auto const b = task(run, "B", {a}).at("id").get<std::string>();
    auto const attempt = start(run, a, assignment);

    // Only the amount is made negative here and usd_micros stays at 1, so the refusal comes from
    // the amount's own check.
    auto negative = spend(run, a, attempt, 1, "s0");
    negative["amount_micros"] = -1;
    EXPECT_EQ(engine.reject("run_record_spend", {{"spend", negative}}), "spend amounts must not be negative");
    // The attempt belongs to A but the spend names B. Both exist in the run, so only a comparison
    // of the two can refuse it.
    auto foreign = spend(run, b, attempt, 1, "s0");
    EXPECT_EQ(engine.reject("run_record_spend", {{"spend", foreign}}), "spend attempt does not belong to run task");
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_spend"), 0);

    EXPECT_EQ(engine.resolve("run_record_spend", {{"spend", spend(run, a, attempt, 600'000, "s1")}}), nullptr);
    EXPECT_EQ(status_of(run), "running");
    auto const mark = engine.log_rows(run).size();
    // Brings the total to 600,000 + 400,000 = 1,000,000, exactly the budget. Reaching it is enough
    // to stop the run; it need not be exceeded.
    EXPECT_EQ(engine.resolve("run_record_spend", {{"spend", spend(run, a, attempt, 400'000, "s2")}}), nullptr);
    EXPECT_THAT(rows_after(run, mark),
                ElementsAre(R"(spend_recorded {"amount_micros":400000,"asset_symbol":"USD","kind":"charged",)"
                            R"("source":"model","spend_id":"s2","usd_micros":400000})",
                            R"(run_budget_exhausted {"budget_micros":1000000,"total_micros":1000000})",
                            R"(task_state_changed {"state":"cancelled"})",
                            R"(task_state_changed {"state":"cancelled"})", R"(run_finalized {"status":"cancelled"})"));
    // The reason is stored on both tasks although the state entries in the log do not carry it, so
    // it has to be read from the table.
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_tasks WHERE blocked_reason = 'Mission budget reached'"), 2);
    // Adds the two flags of the only run: 2 means that both are set.
    EXPECT_EQ(engine.count("SELECT cancel_requested + budget_exhausted FROM runs"), 2);

    // The run is stopped: it takes no task and starts no attempt.
    EXPECT_EQ(
        engine.reject("run_add_task", {{"runId", run}, {"title", "C"}, {"brief", ""}, {"dependsOn", json::array()}}),
        kRunStopped);
    EXPECT_EQ(engine.reject("run_start_attempt", {{"runId", run}, {"taskId", a}}), kRunStopped);
    // A later spend is only recorded.
    auto const before = engine.log_rows(run).size();
    EXPECT_EQ(engine.resolve("run_record_spend", {{"spend", spend(run, a, attempt, 5, "s3")}}), nullptr);
    // The single new entry is the spend itself. The budget is not announced as exhausted a second
    // time and the run is not settled again.
    EXPECT_EQ(engine.log_rows(run).size(), before + 1);
}

// Money can be reported after a run has completed. The budget is then marked as exhausted, but the
// finished run and its task keep their states.
TEST_F(RunEngineTest, ASpendOnACompletedRunOnlyMarksIt) {
    auto const run = create({{"budgetMicros", 100}});
    auto const a = task(run, "A").at("id").get<std::string>();
    auto const attempt = start(run, a);
    // Written straight to the tables to get a completed run whose attempt can still be charged.
    // The updates need no condition, as this database holds one run with one task.
    must(engine.db->execute("UPDATE run_tasks SET state = 'done'"));
    must(engine.db->execute("UPDATE runs SET status = 'completed', completed_at = 9"));
    auto const mark = engine.log_rows(run).size();
    EXPECT_EQ(engine.resolve("run_record_spend", {{"spend", spend(run, a, attempt, 100, "s1")}}), nullptr);
    EXPECT_THAT(rows_after(run, mark), ElementsAre(testing::StartsWith("spend_recorded "),
                                                   R"(run_budget_exhausted {"budget_micros":100,"total_micros":100})"));
    // Packs both flags into one number: 10 means exhausted and not cancelled, while 11 would mean
    // that a cancel had been requested too.
    EXPECT_EQ(engine.count("SELECT budget_exhausted * 10 + cancel_requested FROM runs"), 10);
    EXPECT_EQ(status_of(run), "completed");
    EXPECT_EQ(state_of(a), "done");
}

TEST_F(RunEngineTest, CancelAnnouncesTheRequestThenEachOpenTaskAndSettlesOnce) {
    auto const run = create();
    auto const a = task(run, "A").at("id").get<std::string>();
    auto const b = task(run, "B", {a}).at("id").get<std::string>();
    auto const c = task(run, "C").at("id").get<std::string>();
    start(run, a);
    // A finished task among the open ones: the cancel must pass over it, which is why only two
    // state entries follow for three tasks.
    must(engine.db->execute("UPDATE run_tasks SET state = 'done' WHERE id = ?1", c));
    auto const mark = engine.log_rows(run).size();
    auto const cancelled = engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
    EXPECT_EQ(cancelled.at("status"), "cancelled");
    EXPECT_EQ(cancelled.at("cancel_requested"), true);
    EXPECT_THAT(rows_after(run, mark),
                ElementsAre("run_cancel_requested {}", R"(task_state_changed {"state":"cancelled"})",
                            R"(task_state_changed {"state":"cancelled"})", R"(run_finalized {"status":"cancelled"})"));
    EXPECT_EQ(state_of(b), "cancelled");
    EXPECT_EQ(state_of(c), "done");

    auto const again = engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
    // A second cancel answers with the same run, down to its updated_at, and adds no entry to the
    // four of the first.
    EXPECT_EQ(again, cancelled);
    EXPECT_EQ(engine.log_rows(run).size(), mark + 4);
}

TEST_F(RunEngineTest, ARunOfAnotherProfileIsNotFoundLikeAMissingOneAndNothingIsQueued) {
    // Stored directly, since creating it by command would start a scheduler and write an entry,
    // and the test ends by checking that neither happened.
    runs::Run other;
    other.id = "r-other";
    other.objective = "theirs";
    // Interrupted is the state a relaunch asks for, so the refusal below can't be about the
    // status.
    other.status = RunStatus::Interrupted;
    other.created_at = other.updated_at = 1;
    must(create_run(*engine.db, other, "p2"));
    for (auto const* run : {"r-other", "missing"}) {
        EXPECT_EQ(engine.reject("run_cancel", {{"profileId", "p1"}, {"runId", run}}), "run not found");
        EXPECT_EQ(engine.reject("run_relaunch", {{"profileId", "p1"}, {"runId", run}}), "run not found");
        EXPECT_EQ(engine.reject("run_update_finding_status",
                                {{"profileId", "p1"}, {"runId", run}, {"findingId", "f"}, {"status", "accepted"}}),
                  "run not found");
    }
    EXPECT_EQ(engine.engine().schedulers_started(), 0u);
    EXPECT_EQ(engine.count("SELECT COUNT(*) FROM run_events"), 0);
}

// At the restart A has its second of two attempts open and B its first, while P waits for B. The
// relaunch therefore fails A, readies B and leaves P pending.
TEST_F(RunEngineTest, RelaunchReadiesInFlightTasksWithAttemptsLeftAndFailsTheOthers) {
    auto const run = create();
    auto const assignment = agent(run);
    auto const a = task(run, "A").at("id").get<std::string>();
    auto const b = task(run, "B").at("id").get<std::string>();
    auto const pending = task(run, "P", {b}).at("id").get<std::string>();
    finish(run, start(run, a, assignment), "failed");
    start(run, a, assignment);
    start(run, b, assignment);
    EXPECT_EQ(engine.reject("run_relaunch", {{"profileId", "p1"}, {"runId", run}}),
              "run must be interrupted before relaunch; current status is running");

    // Ends the engine with two attempts still open in the database, then starts a new one over the
    // same files, which finds them as a stopped application would have left them.
    engine.restart();
    ASSERT_TRUE(engine.run(engine.engine().ensure_started(engine.app())));
    // The first command is taken only after the start-up reconciliation.
    auto const interrupted = engine.resolve("run_relaunch", {{"profileId", "p1"}, {"runId", run}});
    EXPECT_EQ(interrupted.at("status"), "running");
    EXPECT_EQ(interrupted.at("interrupted_at"), nullptr);
    auto rows = engine.log_rows(run);
    // Guards the step back of six entries from the end below, which would be invalid on a shorter
    // log.
    ASSERT_GE(rows.size(), 6u);
    // Each task's attempt left open by the restart is closed before the task moves.
    EXPECT_THAT(std::vector<std::string>(rows.end() - 6, rows.end()),
                ElementsAre(testing::StartsWith("run_interrupted {\"interrupted_at\":"),
                            R"(attempt_finished {"outcome":"interrupted"})", R"(task_state_changed {"state":"failed"})",
                            R"(attempt_finished {"outcome":"interrupted"})", R"(task_state_changed {"state":"ready"})",
                            testing::StartsWith("run_relaunched {\"relaunched_at\":")));
    EXPECT_EQ(state_of(a), "failed");
    EXPECT_EQ(state_of(b), "ready");
    EXPECT_EQ(state_of(pending), "pending");
    auto const next = start(run, b, assignment);
    // Numbering goes on after a relaunch: the interrupted attempt was number 1 and counts against
    // the limit, so this one is 2.
    EXPECT_EQ(engine.count("SELECT attempt_number FROM run_attempts WHERE id = '" + next + "'"), 2);
}

// With no agent, A fails at its first failed attempt. B is cancelled naming A, and C naming B, its
// direct dependency and not the root of the chain. The run ends as failed even though two of its
// three tasks were cancelled.
TEST_F(RunEngineTest, AFailedTaskCancelsItsChainOneLinkPerPassNamingEachBlocker) {
    auto const run = create();
    auto const a = task(run, "A").at("id").get<std::string>();
    auto const b = task(run, "B", {a}).at("id").get<std::string>();
    auto const c = task(run, "C", {b}).at("id").get<std::string>();
    auto const mark = engine.log_rows(run).size();
    finish(run, start(run, a), "failed");
    EXPECT_THAT(
        rows_after(run, mark),
        ElementsAre(R"(task_state_changed {"state":"running"})", testing::StartsWith("attempt_started "),
                    R"(attempt_finished {"outcome":"failed"})", R"(task_state_changed {"state":"failed"})",
                    R"(task_state_changed {"blocked_reason":"dependency did not complete: A","state":"cancelled"})",
                    R"(task_state_changed {"blocked_reason":"dependency did not complete: B","state":"cancelled"})",
                    R"(run_finalized {"status":"failed"})"));
    EXPECT_EQ(state_of(c), "cancelled");
}

TEST_F(RunEngineTest, FindingsAndGapsAreStoredAsSentAndTheirStatusChangesOnlyThroughTheirRun) {
    auto const run = create();
    // A second run of the same profile passes the ownership check, so the refusal below comes from
    // comparing the finding's own run.
    auto const other = create();
    auto const a = task(run, "A").at("id").get<std::string>();
    json const finding = {{"id", "f1"},
                          {"run_id", run},
                          {"task_id", a},
                          {"attempt_id", nullptr},
                          {"claim", "It works"},
                          {"confidence", "asserted"},
                          {"evidence", json::array()},
                          {"proposed_artifact", nullptr},
                          {"needs_approval", false},
                          {"status", "open"},
                          {"created_at", 7},
                          {"updated_at", 7}};
    auto const mark = engine.log_rows(run).size();
    EXPECT_EQ(engine.resolve("run_record_finding", {{"finding", finding}}), nullptr);
    // Sending the same id again is refused by the table's key, and the log comparison below shows
    // that it adds no second entry.
    EXPECT_EQ(engine.reject("run_record_finding", {{"finding", finding}}), "UNIQUE constraint failed: run_findings.id");
    json const gap = {{"id", "g1"},      {"run_id", run},     {"task_id", nullptr}, {"kind", "untested"},
                      {"subject", "io"}, {"detail", nullptr}, {"created_at", 8}};
    EXPECT_EQ(engine.resolve("run_add_coverage_gap", {{"gap", gap}}), nullptr);

    auto const status = [&](std::string const& through, std::string const& value) {
        return json{{"profileId", "p1"}, {"runId", through}, {"findingId", "f1"}, {"status", value}};
    };
    EXPECT_EQ(engine.reject("run_update_finding_status", status(other, "accepted")), "finding does not belong to run");
    // A finding is recorded as "open" but can't be set back to it by this command.
    EXPECT_EQ(engine.reject("run_update_finding_status", status(run, "open")),
              "Invalid parameter name: invalid finding status: open");
    EXPECT_EQ(engine.resolve("run_update_finding_status", status(run, "accepted")), nullptr);
    EXPECT_THAT(rows_after(run, mark),
                ElementsAre(R"(finding_recorded {"claim":"It works","finding_id":"f1"})",
                            R"(coverage_gap_recorded {"detail":null,"gap_id":"g1","kind":"untested","subject":"io"})",
                            R"(finding_status_changed {"finding_id":"f1","status":"accepted"})"));
    // The text rows leave out the task, so the entries themselves are read. The finding's entry
    // carries its task, but the later status change does not, though it concerns the same finding.
    auto const events = must(list_events(*engine.db, run, 0));
    EXPECT_EQ(events.at(mark).task_id, a);
    EXPECT_EQ(events.at(mark + 1).task_id, std::nullopt);
    EXPECT_EQ(events.at(mark + 2).task_id, std::nullopt);
}

// Names no task or attempt, so it fits any run, and a refusal can't come from a missing row it
// refers to.
json finding_of(std::string const& run, std::string const& id) {
    return {{"id", id},
            {"run_id", run},
            {"task_id", nullptr},
            {"attempt_id", nullptr},
            {"claim", "Late"},
            {"confidence", "asserted"},
            {"evidence", json::array()},
            {"proposed_artifact", nullptr},
            {"needs_approval", false},
            {"status", "open"},
            {"created_at", 9},
            {"updated_at", 9}};
}

json gap_of(std::string const& run, std::string const& id) {
    return {{"id", id},        {"run_id", run},     {"task_id", nullptr}, {"kind", "untested"},
            {"subject", "io"}, {"detail", nullptr}, {"created_at", 9}};
}

// Every row of the run's tables and every entry of its log, to compare before and after.
std::string stored_rows(EngineApp& engine, std::string const& run) {
    // The counts cover the whole tables and not just this run, so a row added under another run
    // shows as well. A changed value inside a row other than the run's own does not, unless the
    // log tells of it.
    std::string out;
    for (auto const* table : {"runs", "run_tasks", "run_agent_assignments", "run_attempts", "run_findings",
                              "run_coverage_gaps", "run_checks", "run_spend"}) {
        out += std::string(table) + ": " + std::to_string(engine.count(std::string("SELECT COUNT(*) FROM ") + table)) +
               "\n";
    }
    // The time of the last update is included so that a write which leaves the status alone still
    // makes the texts differ.
    out += engine.text("SELECT status || ' ' || updated_at FROM runs WHERE id = '" + run + "'") + "\n";
    for (auto const& row : engine.log_rows(run))
        out += row + "\n";
    return out;
}

// A run that was stopped, or has settled, takes nothing new: each command is refused with the one
// text and leaves every row and entry as it was. A finding sent as Stop was pressed reaches the
// scheduler after the cancel, so it is refused too.
TEST_F(RunEngineTest, AStoppedOrSettledRunTakesNothingNew) {
    for (std::string const how : {"cancelled", "settled"}) {
        SCOPED_TRACE(how);
        // With a single attempt allowed, the failure below is final even though an agent is
        // assigned, so the run settles at once.
        auto const run = create({{"maxAttempts", 1}});
        auto const assigned = agent(run);
        auto const a = task(run, "A").at("id").get<std::string>();
        // Declared while the run is still open, because a stopped run takes no new checks and the
        // approval below needs the id of an existing one.
        auto const check = engine.resolve("run_declare_checks",
                                          {{"runId", run}, {"checks", {{{"name", "unit"}, {"command", "true"}}}}});
        auto const check_id = check.at(0).at("id").get<std::string>();
        auto const attempt = start(run, a, assigned);
        if (how == "cancelled") {
            engine.resolve("run_cancel", {{"profileId", "p1"}, {"runId", run}});
            EXPECT_EQ(status_of(run), "cancelled");
        } else {
            finish(run, attempt, "failed");
            EXPECT_EQ(status_of(run), "failed");
        }
        // Closing what ran and what it cost still goes.
        auto const before = stored_rows(engine, run);
        // Valid calls apart from the state of the run, so the stopped text is the only reason left
        // to refuse them.
        std::vector<std::pair<std::string, json>> const refused = {
            {"run_record_finding", {{"finding", finding_of(run, "f-" + how)}}},
            {"run_add_coverage_gap", {{"gap", gap_of(run, "g-" + how)}}},
            {"run_add_task", {{"runId", run}, {"title", "B"}, {"brief", ""}, {"dependsOn", json::array()}}},
            {"run_add_agent", {{"runId", run}, {"agentType", "codex"}}},
            {"run_start_attempt", {{"runId", run}, {"taskId", a}, {"agentAssignmentId", assigned}}},
            {"run_declare_checks", {{"runId", run}, {"checks", {{{"name", "lint"}, {"command", "true"}}}}}},
            {"run_approve_check", {{"checkId", check_id}}},
            {"run_baseline", {{"runId", run}}},
            {"run_verify_task", {{"runId", run}, {"taskId", a}}},
        };
        for (auto const& [command, arguments] : refused) {
            EXPECT_EQ(engine.reject(command, arguments), kRunStopped) << command;
            // Compared after each command and not once at the end, so a failure names the command
            // that wrote something.
            EXPECT_EQ(stored_rows(engine, run), before) << command;
        }
    }
}

// Another profile's run is "run not found" to every run command, before anything is queued.
TEST_F(RunEngineTest, EveryRunCommandRefusesAnotherProfilesRun) {
    auto const run = create();
    auto const assigned = agent(run);
    auto const a = task(run, "A").at("id").get<std::string>();
    auto const check_id =
        engine.resolve("run_declare_checks", {{"runId", run}, {"checks", {{{"name", "unit"}, {"command", "true"}}}}})
            .at(0)
            .at("id")
            .get<std::string>();
    auto const attempt = start(run, a, assigned);
    auto const before = stored_rows(engine, run);
    // The run is named in different places: as an argument, inside the spend, finding or gap, or
    // not at all for an approval, which gives only the check's id. Ownership has to be settled for
    // each of these forms.
    std::vector<std::pair<std::string, json>> const calls = {
        {"run_record_spend", {{"spend", spend(run, a, attempt, 5, "s1")}}},
        {"run_start_attempt", {{"runId", run}, {"taskId", a}}},
        {"run_finish_attempt", {{"runId", run}, {"attemptId", attempt}, {"outcome", "completed"}}},
        {"run_record_finding", {{"finding", finding_of(run, "f1")}}},
        {"run_add_coverage_gap", {{"gap", gap_of(run, "g1")}}},
        {"run_complete_task", {{"runId", run}, {"taskId", a}}},
        {"run_verify_task", {{"runId", run}, {"taskId", a}}},
        {"run_baseline", {{"runId", run}}},
        {"run_declare_checks", {{"runId", run}, {"checks", {{{"name", "rm"}, {"command", "rm -rf ~"}}}}}},
        {"run_approve_check", {{"checkId", check_id}}},
        {"run_add_agent", {{"runId", run}, {"agentType", "codex"}}},
        {"run_add_task", {{"runId", run}, {"title", "B"}, {"brief", ""}, {"dependsOn", json::array()}}},
    };
    for (auto const& [command, arguments] : calls) {
        auto with_other = arguments;
        // Set here because the fixture adds its own profile only when a call names none. The call
        // otherwise stays the same, so the profile alone causes the refusal.
        with_other["profileId"] = "p2";
        EXPECT_EQ(engine.reject(command, with_other), "run not found") << command;
        EXPECT_EQ(stored_rows(engine, run), before) << command;
    }
    // The snapshot only counts the checks, so an approval that slipped through would not show
    // there. The flag is read on its own.
    EXPECT_EQ(engine.count("SELECT approved FROM run_checks WHERE id = '" + check_id + "'"), 0);
}

}  // namespace
}  // namespace tavro::runs::test
