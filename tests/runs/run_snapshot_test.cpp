// Snapshots, the profile listings and the settled-run delete, on a real file database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_writer.hpp"
#include "runs/run_store_fixture.hpp"

namespace tavro::runs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Reduces any list of records with an `id` to those ids, in the same order, so one ElementsAre
// checks both content and sorting.
template <class T>
std::vector<std::string> ids(std::vector<T> const& items) {
    std::vector<std::string> out;
    for (auto const& item : items)
        out.push_back(item.id);
    return out;
}

class RunSnapshotTest : public RunStoreTest {
protected:
    // Two tasks with an edge, an attempt with spend and a finding, three events, a check with two
    // results, a lease and a gap: one row in each of the twelve tables at least.
    void seed_full_run(std::string const& run, std::string const& profile, RunStatus status) {
        // Parents go in before the rows that refer to them, since foreign keys are on: run, tasks,
        // attempt, then spend and finding. Every id starts with the run id, so several full runs
        // fit in one database and rows_of() can tell them apart.
        must(create_run(db, make_run(run, 1'000, status), profile));
        std::string const a = run + "-a", b = run + "-b", attempt = run + "-at", check = run + "-c";
        seed_task(a, run, 1'000);
        seed_task(b, run, 1'000, {a});
        must(
            db.execute("INSERT INTO run_agent_assignments (id, run_id, agent_type, created_at) VALUES (?1, ?2, "
                       "'codex', 1)",
                       run + "-ag", run));
        must(insert_attempt(db, make_attempt(attempt, a, 1, 10)));
        must(insert_spend(db, make_spend(run + "-s", run, a, attempt, 5, 5, "USD", 11)));
        auto finding = make_finding(run + "-f", run, a, 12, {Evidence{EvidenceKind::Url, "https://x", "quote"}});
        // make_finding() takes no attempt, so the link is set on the record before it is inserted.
        finding.attempt_id = attempt;
        must(insert_finding(db, finding));
        // The three events share the time 13 and differ only in id.
        for (int i = 0; i < 3; ++i) {
            must(append_event(db, make_new_event(run + "-e" + std::to_string(i), run, 13)));
        }
        must(
            db.execute("INSERT INTO run_checks (id, run_id, name, command, created_at) VALUES (?1, ?2, 'lint', "
                       "'true', 14)",
                       check, run));
        // One statement, two results of the same check: a baseline tied to no task and a verify
        // tied to the first task. ?2 is bound once and used in both rows.
        must(
            db.execute("INSERT INTO run_check_results (id, check_id, task_id, kind, exit_code, duration_ms, "
                       "created_at) VALUES (?1, ?2, NULL, 'baseline', 0, 1, 15), (?3, ?2, ?4, 'verify', 0, 1, 16)",
                       run + "-r1", check, run + "-r2", a));
        must(insert_lease(db, NewLease{.id = run + "-l", .run_id = run, .task_id = a, .mode = LeaseMode::Worktree}));
        must(
            db.execute("INSERT INTO run_coverage_gaps (id, run_id, task_id, kind, subject, created_at) VALUES (?1, "
                       "?2, ?3, 'other', 'docs', 17)",
                       run + "-g", run, b));
    }
    // `thread` takes a run id, which is how a session is tied to a run here. The session gets one
    // event, so the delete test can see whether child rows go too.
    void seed_session(std::string const& id, std::string const& profile, std::string const& thread) {
        must(
            db.execute("INSERT INTO runtime_sessions (id, profile_id, title, thread_id, created_at, updated_at) "
                       "VALUES (?1, ?2, 'Activity', ?3, 1, 1)",
                       id, profile, thread));
        must(
            db.execute("INSERT INTO session_events (id, session_id, event_type, title, created_at) VALUES (?1, ?2, "
                       "'note', 'x', 1)",
                       id + "-ev", id));
    }
    // The match is by prefix, so run ids used together must not begin with one another: "r1" would
    // also count rows of "r10". The table name is joined into the text because SQL parameters
    // cannot stand for identifiers.
    std::int64_t rows_of(std::string_view table, std::string const& run) {
        // Every run table's rows whose ids this fixture prefixes with the run id.
        auto const column = table == "run_task_dependencies" ? "task_id"
                            : table == "run_check_results"   ? "check_id"
                                                             : "id";
        return must(db.query_one<std::int64_t>(
            "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " LIKE ?1", run + "%"));
    }
};

TEST_F(RunSnapshotTest, AMissingRunHasNoSnapshotAndAnEmptyOneWritesEveryListAsAnEmptyArray) {
    // A run that does not exist is a successful load with no value, not an error.
    EXPECT_EQ(must(load_run_snapshot(db, "nope")), std::nullopt);
    seed_run("r1", "p1");
    auto const snapshot = must(load_run_snapshot(db, "r1"));
    ASSERT_TRUE(snapshot);
    // The whole text is compared, so this pins the key order, the explicit nulls and the defaults
    // of a fresh run along with the empty arrays. A new or moved field has to be reflected here.
    EXPECT_EQ(write_json(to_ordered_json(*snapshot)),
              R"({"profile_id":"p1","run":{"id":"r1","objective":"Ship it","root_path":null,"max_attempts":2,)"
              R"("budget_micros":null,"budget_exhausted":false,"status":"running","cancel_requested":false,)"
              R"("interrupted_at":null,"created_at":1000,"updated_at":1000,"completed_at":null},"tasks":[],)"
              R"("dependencies":[],"assignments":[],"leases":[],"attempts":[],"spend":[],"findings":[],)"
              R"("checks":[],"check_results":[],"coverage_gaps":[]})");
}

TEST_F(RunSnapshotTest, ListsComeInTheirFixedOrdersAcrossTasks) {
    seed_run("r1");
    // tb goes in before ta with the same time, so the expected order cannot come from insertion.
    seed_task("tb", "r1", 1'000);
    seed_task("ta", "r1", 1'000);
    seed_task("t0", "r1", 500);
    must(add_task(db, make_task("tc", "r1", "C", 2'000), {"tb", "ta"}));
    must(add_task(db, make_task("t9", "r1", "9", 2'000), {"tc"}));
    must(insert_attempt(db, make_attempt("x2", "ta", 2, 30)));
    must(insert_attempt(db, make_attempt("x1", "tb", 1, 20)));
    must(insert_attempt(db, make_attempt("x3", "ta", 1, 10)));
    must(insert_finding(db, make_finding("fb", "r1", std::nullopt, 5)));
    must(insert_finding(db, make_finding("fa", "r1", std::nullopt, 5)));
    // Another run's rows never show.
    seed_run("r2");
    seed_task("zz", "r2", 1);
    must(insert_attempt(db, make_attempt("z1", "zz", 1, 1)));

    auto const snapshot = *must(load_run_snapshot(db, "r1"));
    // Creation time first, then id: t0 at 500, ta and tb tied at 1000, t9 and tc tied at 2000,
    // where '9' sorts before 'c'.
    EXPECT_THAT(ids(snapshot.tasks), ElementsAre("t0", "ta", "tb", "t9", "tc"));
    std::vector<std::pair<std::string, std::string>> edges;
    for (auto const& edge : snapshot.dependencies)
        edges.emplace_back(edge.task_id, edge.depends_on_task_id);
    // Edges sort by task and then by what it depends on; tc was given tb before ta and still reads
    // back ta first.
    EXPECT_THAT(edges, ElementsAre(std::pair("t9", "tc"), std::pair("tc", "ta"), std::pair("tc", "tb")));
    // Start times 10, 20 and 30 decide, across tasks ta, tb, ta. The list is neither grouped by
    // task nor sorted by attempt id.
    EXPECT_THAT(ids(snapshot.attempts), ElementsAre("x3", "x1", "x2"));
    // Both findings are stamped 5, so the id breaks the tie although fb was inserted first.
    EXPECT_THAT(ids(snapshot.findings), ElementsAre("fa", "fb"));
    // A finding stored without an artifact or evidence reads back as no value and an empty list.
    EXPECT_EQ(snapshot.findings[0].proposed_artifact, std::nullopt);
    EXPECT_THAT(snapshot.findings[0].evidence, IsEmpty());
}

TEST_F(RunSnapshotTest, AFullRunReadsBackEveryRecordAsWritten) {
    seed_full_run("r1", "p1", RunStatus::Completed);
    auto const snapshot = *must(load_run_snapshot(db, "r1"));
    EXPECT_EQ(snapshot.profile_id, "p1");
    EXPECT_EQ(snapshot.run.status, RunStatus::Completed);
    EXPECT_EQ(snapshot.tasks.size(), 2u);
    EXPECT_EQ(snapshot.dependencies.size(), 1u);
    EXPECT_THAT(ids(snapshot.assignments), ElementsAre("r1-ag"));
    EXPECT_THAT(ids(snapshot.leases), ElementsAre("r1-l"));
    EXPECT_THAT(ids(snapshot.spend), ElementsAre("r1-s"));
    ASSERT_EQ(snapshot.findings.size(), 1u);
    // Compared as whole records, so kind, reference and quote must all survive the trip through
    // the stored JSON.
    EXPECT_EQ(snapshot.findings[0].evidence,
              (std::vector<Evidence>{Evidence{EvidenceKind::Url, "https://x", std::string("quote")}}));
    EXPECT_THAT(ids(snapshot.checks), ElementsAre("r1-c"));
    EXPECT_THAT(ids(snapshot.check_results), ElementsAre("r1-r1", "r1-r2"));
    EXPECT_THAT(ids(snapshot.coverage_gaps), ElementsAre("r1-g"));
}

TEST_F(RunSnapshotTest, ADamagedStoredTextFailsTheWholeSnapshot) {
    seed_full_run("r1", "p1", RunStatus::Running);
    // Each case pairs an update that spoils one column with the start of the expected error.
    // Stored texts are matched exactly: 'Running' fails where 'running' is the valid spelling.
    struct Damage {
        std::string_view sql;
        std::string_view message_start;
    };
    for (auto const& damage : {
             Damage{"UPDATE runs SET status = 'Running'", "Invalid parameter name: invalid run status: Running"},
             Damage{"UPDATE run_tasks SET state = 'later'", "Invalid parameter name: invalid task state: later"},
             Damage{"UPDATE run_findings SET confidence = 'sure'",
                    "Invalid parameter name: invalid finding confidence: sure"},
             Damage{"UPDATE run_findings SET status = 'Open'", "Invalid parameter name: invalid finding status: Open"},
             Damage{"UPDATE run_findings SET evidence_json = '[{\"kind\":\"url\",\"reference\":\"a\",\"reference\":"
                    "\"b\"}]'",
                    "Conversion error from type Text at index: 0, duplicate field `reference`"},
             Damage{"UPDATE run_findings SET proposed_artifact_json = '{\"kind\":\"memo\",\"title\":\"t\"}'",
                    "Conversion error from type Text at index: 0, unknown variant `memo`"},
             Damage{"UPDATE run_workspace_leases SET mode = 'shared'",
                    "Invalid parameter name: invalid lease mode: shared"},
         }) {
        // Names the statement in any failure, since all cases share the same assertions.
        SCOPED_TRACE(damage.sql);
        // Each case damages the data inside its own savepoint, so the next one starts from the
        // intact run and sees only its own error.
        must(db.execute_batch("SAVEPOINT damage"));
        must(db.execute_batch(damage.sql));
        auto const loaded = load_run_snapshot(db, "r1");
        // Undone before the assertions, because a failing ASSERT leaves the test at once and would
        // leave the savepoint open. ROLLBACK TO restores the rows but keeps the savepoint, so
        // RELEASE is needed to end it.
        must(db.execute_batch("ROLLBACK TO damage; RELEASE damage"));
        ASSERT_FALSE(loaded);
        // Only the beginning is compared; whatever detail follows in the message is not pinned.
        EXPECT_THAT(loaded.error().message, testing::StartsWith(std::string(damage.message_start)));
    }
    // The run loads again, so the failures above came from the damage and every rollback took
    // effect.
    EXPECT_TRUE(must(load_run_snapshot(db, "r1")));
}

TEST_F(RunSnapshotTest, AProfileListsItsOwnRunsOldestFirstAndItsSnapshotsInTheSameOrder) {
    // rb and ra share a time and go in against id order, so the expected "ra", "rb" shows the id
    // as tie-breaker.
    must(create_run(db, make_run("rb", 2'000), "p1"));
    must(create_run(db, make_run("ra", 2'000), "p1"));
    must(create_run(db, make_run("r0", 1'000), "p1"));
    // At 1500 this run would fall between r0 and ra if the profile filter let it through.
    must(create_run(db, make_run("other", 1'500), "p2"));
    // Inserted without create_run(), so no profile is named for it. With a creation time of 1 it
    // would head the list of p1 if it leaked in.
    must(db.execute("INSERT INTO runs (id, objective, created_at, updated_at) VALUES ('nobody', 'x', 1, 1)"));
    EXPECT_THAT(ids(must(list_runs_for_profile(db, "p1"))), ElementsAre("r0", "ra", "rb"));
    std::vector<std::string> listed;
    for (auto const& snapshot : must(list_run_snapshots_for_profile(db, "p1")))
        listed.push_back(snapshot.run.id + "/" + snapshot.profile_id);
    EXPECT_THAT(listed, ElementsAre("r0/p1", "ra/p1", "rb/p1"));
    EXPECT_THAT(must(list_runs_for_profile(db, "p3")), IsEmpty());
    EXPECT_THAT(must(list_run_snapshots_for_profile(db, "")), IsEmpty());
}

TEST_F(RunSnapshotTest, DeletingASettledRunLeavesNoRowOfItAndOnlyThatProfilesSessionsOfIt) {
    seed_full_run("r1", "p1", RunStatus::Completed);
    seed_full_run("keep", "p1", RunStatus::Completed);
    // Three sessions separate the two conditions: "mine" matches both profile and run, "theirs"
    // only the run, "unrelated" only the profile.
    seed_session("mine", "p1", "r1");
    seed_session("theirs", "p2", "r1");
    seed_session("unrelated", "p1", "keep");
    // Without this check, a table that was never seeded would pass the zero count after the delete
    // and prove nothing.
    for (auto const table : kRunTables)
        ASSERT_GT(rows_of(table, "r1"), 0) << table;

    EXPECT_TRUE(must(delete_settled_run_for_profile(db, "r1", "p1")));
    for (auto const table : kRunTables) {
        EXPECT_EQ(rows_of(table, "r1"), 0) << table;
        // The second full run of the same profile shows that the delete is limited to one run in
        // each table.
        EXPECT_GT(rows_of(table, "keep"), 0) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_sessions WHERE id = 'mine'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_events WHERE session_id = 'mine'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM runtime_sessions WHERE id IN ('theirs', 'unrelated')"), 2);
    // Deleting again is no error; it answers false because there is nothing left to delete.
    EXPECT_FALSE(must(delete_settled_run_for_profile(db, "r1", "p1")));
}

TEST_F(RunSnapshotTest, AnActiveRunAnotherProfilesRunOrAMissingOneIsNotDeleted) {
    seed_full_run("run", "p1", RunStatus::Running);
    // Interrupted counts as active for the delete, just like Running: the profile is right in both
    // cases and the answer is still false.
    seed_full_run("int", "p1", RunStatus::Interrupted);
    seed_full_run("done", "p1", RunStatus::Partial);
    seed_session("s", "p1", "run");
    // Counts runs, tasks, events and sessions in one sum, compared again after the four refusals
    // to show that none of them removed a row.
    auto const before = count(
        "SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM run_tasks) + "
        "(SELECT COUNT(*) FROM run_events) + (SELECT COUNT(*) FROM runtime_sessions)");
    EXPECT_FALSE(must(delete_settled_run_for_profile(db, "run", "p1")));
    EXPECT_FALSE(must(delete_settled_run_for_profile(db, "int", "p1")));
    // Asked for by p2 although p1 created the run; a foreign run gets the same false as a missing
    // one.
    EXPECT_FALSE(must(delete_settled_run_for_profile(db, "done", "p2")));
    EXPECT_FALSE(must(delete_settled_run_for_profile(db, "ghost", "p1")));
    EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM runs) + (SELECT COUNT(*) FROM run_tasks) + "
                    "(SELECT COUNT(*) FROM run_events) + (SELECT COUNT(*) FROM runtime_sessions)"),
              before);
    // A refusal must not leave a transaction open on the connection, or later writes would
    // silently join it and stay uncommitted.
    EXPECT_TRUE(db.is_autocommit());
}

}  // namespace
}  // namespace tavro::runs::test
