// The run store's writes and queries on a real file database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "runs/run_store_fixture.hpp"

namespace tavro::runs::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;

// Crossing this list with itself gives 100 ordered pairs, the ten moves of a state to itself among
// them. The table below allows 28 pairs, so the other 72 must be refused. A text added here must
// also be a key of kAllowed, because at() throws on a missing key, and must be one that
// from_text<TaskState> reads, because the test dereferences that result without checking it.
constexpr std::string_view kAllStates[] = {"pending",   "ready",  "provisioning", "running", "blocked",
                                           "verifying", "review", "done",         "failed",  "cancelled"};

// The allowed moves, written down from the product's table rather than from the code.
std::map<std::string_view, std::set<std::string_view>> const kAllowed{
    {"pending", {"ready", "cancelled"}},
    {"ready", {"provisioning", "running", "cancelled"}},
    {"provisioning", {"ready", "running", "failed", "cancelled"}},
    {"running", {"ready", "blocked", "verifying", "failed", "cancelled"}},
    {"blocked", {"ready", "running", "failed", "cancelled"}},
    {"verifying", {"ready", "running", "review", "failed", "cancelled"}},
    {"review", {"ready", "running", "done", "failed", "cancelled"}},
    {"done", {}},
    {"failed", {}},
    {"cancelled", {}},
};

class TransitionTableTest : public RunStoreTest {};

// Takes every pair through transition_task and compares both the answer and the stored text with
// kAllowed. No state lists itself there, so a move to the same state must be refused like any
// other, and the empty sets of done, failed and cancelled make these three final.
TEST_F(TransitionTableTest, AllowsExactlyTheTablesMovesAndNamesEveryRefusedOne) {
    seed_run("r1");
    int task_number = 0;
    for (auto const from : kAllStates) {
        for (auto const to : kAllStates) {
            // Each pair gets a task of its own, so no pair starts from what an earlier one left
            // behind. The ids run from t1 (pending to pending) and t2 (pending to ready) up to
            // t100.
            std::string const task_id = "t" + std::to_string(++task_number);
            seed_task(task_id, "r1");
            set_state(task_id, *from_text<TaskState>(from));
            auto const moved = transition_task(db, task_id, *from_text<TaskState>(to), std::nullopt);
            // Read back with plain SQL before the branch, since both outcomes are judged by the
            // row as well as by the returned value.
            auto const stored = must(db.query_one<std::string>("SELECT state FROM run_tasks WHERE id = ?1", task_id));
            // All pairs share the same assertions, so the trace is what tells which pair a failure
            // below belongs to.
            SCOPED_TRACE(std::string(from) + " -> " + std::string(to));
            if (kAllowed.at(from).contains(to)) {
                // An ASSERT leaves the whole test function, so the first pair with the wrong
                // answer also ends the check of the pairs after it.
                ASSERT_TRUE(moved) << moved.error().message;
                EXPECT_EQ(stored, to);
            } else {
                // This has to come before the message is compared, because error() may be read
                // only on a result that holds an error.
                ASSERT_FALSE(moved);
                EXPECT_EQ(moved.error().message, "Invalid parameter name: invalid task transition: " +
                                                     std::string(from) + " -> " + std::string(to));
                EXPECT_EQ(stored, from);
            }
        }
    }
}

// Passing std::nullopt as the reason means "store none", not "keep the old one".
// update_lease_state works the other way round for its two optional values.
TEST_F(RunStoreTest, TransitionStoresTheReasonAndClearsItOnTheNextMove) {
    seed_run("r1");
    seed_task("t1", "r1");
    set_state("t1", TaskState::Running);
    // Taken before the call and compared with >=, since the move can fall in the same millisecond
    // as this reading.
    std::int64_t const before = now_ms();
    must(transition_task(db, "t1", TaskState::Blocked, std::string("waiting for approval")));
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>("SELECT blocked_reason FROM run_tasks WHERE id = 't1'")),
              "waiting for approval");
    EXPECT_GE(count("SELECT updated_at FROM run_tasks WHERE id = 't1'"), before);
    must(transition_task(db, "t1", TaskState::Ready, std::nullopt));
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>("SELECT blocked_reason FROM run_tasks WHERE id = 't1'")),
              std::nullopt);
}

// Two refusals that don't come from the table of moves: a stored text that is no state, and an id
// without a row.
TEST_F(RunStoreTest, TransitionOfAMissingTaskOrAStrangeStoredStateFails) {
    seed_run("r1");
    seed_task("t1", "r1");
    // Written with SQL because the typed calls take a TaskState and so can't produce this text.
    // State texts are case-sensitive: "done" is a state, "Done" is not.
    must(db.execute("UPDATE run_tasks SET state = 'Done' WHERE id = 't1'"));
    // Cancelled is allowed from every state that isn't final, so the error here can only be about
    // the stored text and not about the chosen target.
    auto const unknown = transition_task(db, "t1", TaskState::Cancelled, std::nullopt);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "Invalid parameter name: invalid task state: Done");
    auto const missing = transition_task(db, "nope", TaskState::Ready, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

// A: no dependencies; B waits for A; C and D were created in the same millisecond as B.
TEST_F(RunStoreTest, ReadyTasksAreThePendingOnesWhoseDependenciesAreDoneOldestThenById) {
    seed_run("r1");
    seed_task("a", "r1", 1'000);
    seed_task("b", "r1", 2'000, {"a"});
    // d is inserted before c although both have the time 2000, so a list in insertion order would
    // differ from the expected one.
    seed_task("d", "r1", 2'000);
    seed_task("c", "r1", 2'000);
    // b is held back by a, which is still pending. a comes first with time 1000, then c and d,
    // which tie at 2000 and are ordered by id.
    EXPECT_THAT(must(ready_task_ids(db, "r1")), ElementsAre("a", "c", "d"));
    set_state("a", TaskState::Done);
    set_state("d", TaskState::Running);  // not pending: never listed
    // Once a is done it leaves the list itself and releases b. b and c share the time 2000, so the
    // id decides again.
    EXPECT_THAT(must(ready_task_ids(db, "r1")), ElementsAre("b", "c"));
    // A run id without any tasks gives an empty list, not an error.
    EXPECT_THAT(must(ready_task_ids(db, "other")), IsEmpty());
}

TEST_F(RunStoreTest, UnsatisfiableTasksAreLabelledByTheirEarliestFailedOrCancelledDependency) {
    seed_run("r1");
    seed_task("late", "r1", 3'000, {}, "Late one");
    seed_task("early", "r1", 2'000, {}, "");  // an empty title gives the id
    seed_task("blocked", "r1", 1'500, {}, "Blocked one");
    // w1 has two dependencies that ended badly. early was created at 2000 and late at 3000, so
    // early must supply the label although it is named second here.
    seed_task("w1", "r1", 4'000, {"late", "early"});
    seed_task("w2", "r1", 4'000, {"late"});
    // w3 waits for a task that is only blocked. Blocked can still lead on to done, so w3 isn't
    // hopeless and must not appear in the result.
    seed_task("w3", "r1", 5'000, {"blocked"});
    seed_task("w0", "r1", 4'000, {"late"});
    // Both final states that aren't done are used, one on each dependency, so failed and cancelled
    // are both shown to count.
    set_state("late", TaskState::Failed);
    set_state("early", TaskState::Cancelled);
    set_state("blocked", TaskState::Blocked);
    set_state("w0", TaskState::Ready);  // not pending: never listed
    // Each pair holds the waiting task's id and its dependency's label. The label is the title, as
    // in "Late one", or the id when the title is empty, as in "early".
    EXPECT_THAT(must(unsatisfiable_task_ids(db, "r1")), ElementsAre(Pair("w1", "early"), Pair("w2", "Late one")));
}

TEST_F(RunStoreTest, ProfileOfARunAndItsOwnership) {
    seed_run("r1", "p1");
    // The insert leaves out profile_id, which gives a run whose owner is NULL.
    must(db.execute("INSERT INTO runs (id, objective, created_at, updated_at) VALUES ('r0', 'x', 1, 1)"));
    EXPECT_EQ(must(run_profile_id(db, "r1")), "p1");
    // run_profile_id has three outcomes: the owner, std::nullopt when no such run exists, and an
    // error when the run exists but has no owner. A caller must not read the error as "no such
    // run".
    EXPECT_EQ(must(run_profile_id(db, "nope")), std::nullopt);
    auto const ownerless = run_profile_id(db, "r0");
    ASSERT_FALSE(ownerless);
    EXPECT_EQ(ownerless.error().message, "Invalid column type Null at index: 0, name: profile_id");
    EXPECT_TRUE(must(run_owned_by_profile(db, "r1", "p1")));
    EXPECT_FALSE(must(run_owned_by_profile(db, "r1", "p2")));
    // The ownership question answers false where run_profile_id fails on the same row. An empty
    // profile id must not match a NULL owner.
    EXPECT_FALSE(must(run_owned_by_profile(db, "r0", "")));
    EXPECT_FALSE(must(run_owned_by_profile(db, "nope", "p1")));
}

// The task and its edges are written all or nothing: a task with fewer edges than asked could start before its
// prerequisite.
TEST_F(RunStoreTest, AddTaskWithADependencyThatNamesNoTaskLeavesNeitherTheTaskNorItsEarlierEdges) {
    seed_run("r1");
    seed_task("a", "r1");
    // The valid dependency stands before the unknown one, so the zero rows counted below show that
    // no edge to a survived the failure on ghost.
    auto const added = add_task(db, make_task("b", "r1"), {"a", "ghost"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, "FOREIGN KEY constraint failed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_tasks WHERE id = 'b'"), 0);
    EXPECT_EQ(rows_in("run_task_dependencies"), 0);
    // Back in autocommit means the failed call closed the transaction it had opened. If one stayed
    // open, later writes on this connection would become part of it.
    EXPECT_TRUE(db.is_autocommit());

    // Repeated dependencies aren't merged into one: the second edge breaks the unique constraint
    // and the task is refused, so a caller must pass each id once.
    auto const twice = add_task(db, make_task("c", "r1"), {"a", "a"});
    ASSERT_FALSE(twice);
    EXPECT_THAT(twice.error().message, testing::StartsWith("UNIQUE constraint failed"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_tasks WHERE id = 'c'"), 0);

    // After two refusals the same connection still accepts a valid task, and the table holds
    // exactly its one edge.
    must(add_task(db, make_task("d", "r1"), {"a"}));
    EXPECT_EQ(rows_in("run_task_dependencies"), 1);
}

TEST_F(RunStoreTest, AddTaskInsideACallersTransactionIsUndoneWithIt) {
    seed_run("r1");
    // add_task now runs inside a transaction it didn't open. It must undo its own writes on
    // failure without ending the caller's transaction, which is for the caller alone to commit or
    // roll back.
    must(db.execute_batch("BEGIN IMMEDIATE"));
    auto const added = add_task(db, make_task("b", "r1"), {"ghost"});
    ASSERT_FALSE(added);
    EXPECT_FALSE(db.is_autocommit()) << "the caller's transaction stays open";
    // Commits on purpose instead of rolling back: if the refused add had left its task row behind,
    // this would make it permanent and the count below would be 1.
    must(db.execute_batch("COMMIT"));
    EXPECT_EQ(rows_in("run_tasks"), 0);
}

TEST_F(RunStoreTest, TheFirstFinishOfAnAttemptWins) {
    seed_run("r1");
    seed_task("t1", "r1");
    // A task without attempts gives 0, not an error or a missing value.
    EXPECT_EQ(must(max_attempt_number(db, "t1")), 0);
    must(insert_attempt(db, make_attempt("a1", "t1", 1, 10)));
    must(insert_attempt(db, make_attempt("a2", "t1", 2, 20)));
    EXPECT_EQ(must(max_attempt_number(db, "t1")), 2);

    // The outcome text is checked, with its case, before anything is stored: afterwards both
    // attempts are still open, as the count of 2 NULL outcomes shows.
    auto const capital = finish_attempt(db, "a1", "Completed", 30);
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error().message, "Invalid parameter name: invalid attempt outcome: Completed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_attempts WHERE outcome IS NULL"), 2);

    must(finish_attempt(db, "a1", "failed", 40));
    // A second finish reports success but changes nothing. The outcome stays "failed" and the end
    // time stays 40, not 50, so a late or repeated finish can't rewrite how an attempt ended.
    must(finish_attempt(db, "a1", "completed", 50));
    EXPECT_EQ(must(db.query_one<std::string>("SELECT outcome FROM run_attempts WHERE id = 'a1'")), "failed");
    EXPECT_EQ(count("SELECT ended_at FROM run_attempts WHERE id = 'a1'"), 40);
    must(finish_attempt(db, "a2", "parse_failed", 60));
    EXPECT_EQ(must(db.query_one<std::string>("SELECT outcome FROM run_attempts WHERE id = 'a2'")), "parse_failed");

    // An unknown attempt is an error, unlike one that is already finished. The two cases have to
    // be told apart, since neither of them updates a row.
    auto const missing = finish_attempt(db, "nope", "failed", 70);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST_F(RunStoreTest, TheRunsUsdTotalCountsOnlyLinesWithAUsdAmount) {
    seed_run("r1");
    seed_run("r2");
    seed_task("t1", "r1");
    must(insert_attempt(db, make_attempt("a1", "t1", 1, 10)));
    EXPECT_EQ(must(total_run_usd_micros(db, "r1")), 0);
    // Fixes the run, task and attempt, so the lines below differ only in id, amount, USD value and
    // asset.
    auto line = [](std::string id, std::int64_t amount, std::optional<std::int64_t> usd, std::string asset) {
        return make_spend(std::move(id), "r1", "t1", "a1", amount, usd, std::move(asset));
    };
    must(insert_spend(db, line("s1", 1'500'000, 1'500'000, "USD")));
    must(insert_spend(db, line("s2", 250'000, 250'000, "USD")));
    // This line has an amount but no USD value. It must be left out of the total, not added by its
    // raw amount: 1,500,000 + 250,000 = 1,750,000, with the 9,000,000 ignored.
    must(insert_spend(db, line("s3", 9'000'000, std::nullopt, "ETH")));
    EXPECT_EQ(must(total_run_usd_micros(db, "r1")), 1'750'000);
    // A run without spending gives 0, although an SQL SUM over no rows would give NULL.
    EXPECT_EQ(must(total_run_usd_micros(db, "r2")), 0);

    auto orphan = line("s4", 1, 1, "USD");
    // Only the attempt id is changed, and it names no row, so the refusal comes from the foreign
    // key on the attempt.
    orphan.attempt_id = "ghost";
    auto const refused = insert_spend(db, orphan);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(RunStoreTest, LeaseStatesKeepPathsNotGivenAndStampReleasedOnlyWhileReleased) {
    seed_run("r1");
    seed_task("t1", "r1");
    std::int64_t const before = now_ms();
    must(insert_lease(db, NewLease{.id = "l1", .run_id = "r1", .task_id = "t1", .mode = LeaseMode::Worktree}));
    // Two layers are unwrapped here: must() takes the result of the query, and the star takes the
    // optional, which is empty when there is no such lease.
    auto lease = *must(get_lease(db, "l1"));
    EXPECT_EQ(lease.state, "requested");
    EXPECT_EQ(lease.root_path, std::nullopt);
    EXPECT_EQ(lease.base_revision, std::nullopt);
    EXPECT_EQ(lease.released_at, std::nullopt);
    EXPECT_GE(lease.created_at, before);
    EXPECT_LE(lease.created_at, now_ms());

    // Each of these two updates gives one value and passes std::nullopt for the other, which keeps
    // what is stored. After both, the lease has the root path from the second and the revision
    // from the first.
    must(update_lease_state(db, "l1", "provisioning", std::nullopt, std::string("abc123")));
    must(update_lease_state(db, "l1", "active", std::string("/w/t1"), std::nullopt));
    lease = *must(get_lease(db, "l1"));
    EXPECT_EQ(lease.root_path, "/w/t1");
    EXPECT_EQ(lease.base_revision, "abc123");

    must(update_lease_state(db, "l1", "released", std::nullopt, std::nullopt));
    lease = *must(get_lease(db, "l1"));
    EXPECT_EQ(lease.state, "released");
    EXPECT_EQ(lease.root_path, "/w/t1");
    EXPECT_EQ(lease.base_revision, "abc123");
    ASSERT_TRUE(lease.released_at.has_value());
    EXPECT_GE(*lease.released_at, before);

    // Leaving "released" clears released_at again, so a stamp is present only while the lease is
    // in that state.
    must(update_lease_state(db, "l1", "active", std::nullopt, std::nullopt));
    EXPECT_EQ(must(get_lease(db, "l1"))->released_at, std::nullopt);
    EXPECT_EQ(must(get_lease(db, "nope")), std::nullopt);
}

TEST_F(RunStoreTest, LeaseStateTextsOutsideTheSixAndMissingLeasesAreRefused) {
    seed_run("r1");
    seed_task("t1", "r1");
    must(insert_lease(db, NewLease{.id = "l1", .run_id = "r1", .task_id = "t1", .mode = LeaseMode::Scratch}));
    // Wrong case, an unknown word and the empty text are all refused. Each call also carries a
    // path, so the check after the loop can show that a refused state doesn't let the path
    // through.
    for (std::string_view const state : {"Active", "gone", ""}) {
        auto const refused = update_lease_state(db, "l1", state, std::string("/x"), std::nullopt);
        ASSERT_FALSE(refused) << state;
        EXPECT_EQ(refused.error().message, "Invalid parameter name: invalid lease state: " + std::string(state));
    }
    EXPECT_EQ(must(get_lease(db, "l1"))->root_path, std::nullopt);
    // The state is a valid one here, so only the missing lease can cause the error.
    auto const missing = update_lease_state(db, "nope", "active", std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST_F(RunStoreTest, LeasesListInCreationThenIdOrderAndABadModeFailsTheRead) {
    seed_run("r1");
    seed_task("t1", "r1");
    // SQL is used because update_lease_state would refuse the state "gone-strange". Reading is
    // looser than writing for the state, which comes back as stored text, but strict for the mode,
    // which must be one of the known texts.
    must(
        db.execute("INSERT INTO run_workspace_leases (id, run_id, task_id, mode, state, created_at) VALUES "
                   "('lb', 'r1', 't1', 'scratch', 'gone-strange', 5), ('la', 'r1', 't1', 'worktree', 'active', 5), "
                   "('l0', 'r1', NULL, 'external_read', 'requested', 9)"));
    auto const leases = must(list_leases(db, "r1"));
    ASSERT_EQ(leases.size(), 3u);
    // la and lb tie at time 5 and are ordered by id although lb was inserted first. l0 has the
    // lowest id but time 9, so it comes last.
    EXPECT_EQ(leases[0].id, "la");
    EXPECT_EQ(leases[1].id, "lb");
    EXPECT_EQ(leases[1].state, "gone-strange");
    EXPECT_EQ(leases[2].task_id, std::nullopt);

    must(db.execute("UPDATE run_workspace_leases SET mode = 'Worktree' WHERE id = 'la'"));
    auto const one = get_lease(db, "la");
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, "Invalid parameter name: invalid lease mode: Worktree");
    // One row with an unreadable mode fails the whole list. It isn't skipped, so a caller can't
    // mistake a shortened list for the full one.
    auto const all = list_leases(db, "r1");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, "Invalid parameter name: invalid lease mode: Worktree");
}

Evidence evidence_item(std::string reference) {
    return Evidence{.kind = EvidenceKind::FileRange, .reference = std::move(reference), .excerpt = std::nullopt};
}

// The label becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in the list. An empty `has` stands for a third outcome, an error, and is not
// the same as false.
struct EvidenceCase {
    std::string_view label;
    std::vector<std::string> texts;  // evidence_json of the task's findings, oldest first
    std::optional<bool> has;         // none: the conversion error
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a case instead of
// the raw bytes of the struct.
void PrintTo(EvidenceCase const& c, std::ostream* out) { *out << c.label; }

class TaskEvidenceTest : public RunStoreTest, public testing::WithParamInterface<EvidenceCase> {};

// The walk ends at the first list with an item, so a damaged text matters only if it comes before
// that. Empty lists are passed over, and reaching the end without an item gives false.
TEST_P(TaskEvidenceTest, WalksTheFindingsOldestFirstUpToTheFirstNonEmptyList) {
    seed_run("r1");
    seed_task("t1", "r1");
    seed_task("t2", "r1");
    // Another task's and a task-less finding never count.
    must(insert_finding(db, make_finding("other", "r1", std::string("t2"), 1, {evidence_item("a.rs")})));
    must(insert_finding(db, make_finding("loose", "r1", std::nullopt, 1, {evidence_item("a.rs")})));
    // The task's own findings begin at 100, later than the two foreign ones at 1. If those were
    // counted, they would be met first and turn the false and error cases into true.
    std::int64_t created_at = 100;
    for (auto const& text : GetParam().texts) {
        std::string const id = "f" + std::to_string(created_at);
        must(insert_finding(db, make_finding(id, "r1", std::string("t1"), created_at)));
        // The text is put in by SQL because insert_finding takes a typed list and can't write
        // damaged JSON. The status set to 'rejected' shows that a finding's evidence counts
        // whatever was decided about the finding.
        must(db.execute("UPDATE run_findings SET evidence_json = ?1, status = 'rejected' WHERE id = ?2", text, id));
        created_at += 100;
    }
    auto const has = task_has_evidence(db, "t1");
    if (GetParam().has) {
        ASSERT_TRUE(has) << has.error().message;
        EXPECT_EQ(*has, *GetParam().has);
    } else {
        ASSERT_FALSE(has);
        // Only the start of the message is compared; what follows the comma is left open.
        EXPECT_THAT(has.error().message, testing::StartsWith("Conversion error from type Text at index: 0, "));
    }
}

// The two damaged cases differ in order. With the url item first, the broken text is not reached
// and the answer is true. With "[]" and then the broken text first, the walk fails before it gets
// to the item. "{}" is valid JSON but no list, and "[] x" has characters after the list, so both
// are errors too.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskEvidenceTest,
    testing::Values(EvidenceCase{"no_findings", {}, false}, EvidenceCase{"only_empty", {"[]", " [ ] "}, false},
                    EvidenceCase{"one_item", {"[]", R"([{"kind":"email","reference":"m1","excerpt":null}])"}, true},
                    EvidenceCase{"damaged_after_evidence",
                                 {R"([{"kind":"url","reference":"u","excerpt":null}])", "{not json"},
                                 true},
                    EvidenceCase{"damaged_before_evidence",
                                 {"[]", "{not json", R"([{"kind":"url","reference":"u","excerpt":null}])"},
                                 std::nullopt},
                    EvidenceCase{"object_instead_of_list", {"{}"}, std::nullopt},
                    EvidenceCase{"list_then_characters", {"[] x"}, std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(RunStoreTest, FindingStatusMovesOnlyToADecisionAndStampsTheChange) {
    seed_run("r1");
    must(insert_finding(db, make_finding("f1", "r1", std::nullopt, 5)));
    // "open" is what a new finding holds, but it isn't a decision, so a finding can't be moved
    // back to it.
    for (std::string_view const status : {"open", "Accepted", ""}) {
        auto const refused = update_finding_status(db, "f1", status);
        ASSERT_FALSE(refused) << status;
        EXPECT_EQ(refused.error().message, "Invalid parameter name: invalid finding status: " + std::string(status));
    }
    EXPECT_EQ(must(db.query_one<std::string>("SELECT status FROM run_findings WHERE id = 'f1'")), "open");
    // The refused calls must not touch the time either: it is still the 5 given at insertion.
    EXPECT_EQ(count("SELECT updated_at FROM run_findings WHERE id = 'f1'"), 5);

    std::int64_t const before = now_ms();
    must(update_finding_status(db, "f1", "accepted"));
    // A decided finding can be decided again, here from accepted to superseded.
    must(update_finding_status(db, "f1", "superseded"));
    EXPECT_EQ(must(db.query_one<std::string>("SELECT status FROM run_findings WHERE id = 'f1'")), "superseded");
    EXPECT_GE(count("SELECT updated_at FROM run_findings WHERE id = 'f1'"), before);
    auto const missing = update_finding_status(db, "nope", "accepted");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST_F(RunStoreTest, AFindingIsStoredAsGivenWithItsListAndArtifactAsCompactText) {
    seed_run("r1");
    auto finding = make_finding("f1", "r1", std::nullopt, 5);
    must(insert_finding(db, finding));
    // An empty evidence list is stored as the text "[]", while a missing artifact is stored as SQL
    // NULL and not as the JSON text null.
    EXPECT_EQ(must(db.query_one<std::string>("SELECT evidence_json FROM run_findings WHERE id = 'f1'")), "[]");
    EXPECT_EQ(count("SELECT COUNT(*) FROM run_findings WHERE proposed_artifact_json IS NULL"), 1);

    finding.id = "f2";
    // Empty strings must stay empty strings. The excerpt is stored as "", which differs from the
    // null an absent excerpt gives.
    finding.evidence = {Evidence{.kind = EvidenceKind::LogExcerpt, .reference = "", .excerpt = ""}};
    finding.proposed_artifact = ProposedArtifact{.kind = ArtifactKind::Email, .title = "Hi", .content = std::nullopt};
    must(insert_finding(db, finding));
    EXPECT_EQ(must(db.query_one<std::string>("SELECT evidence_json FROM run_findings WHERE id = 'f2'")),
              R"([{"kind":"log_excerpt","reference":"","excerpt":""}])");
    // Inside a stored artifact a missing content is written as a JSON null, so the key is present
    // either way. The comparison is on exact text and so fixes the key order and the lack of
    // spaces.
    EXPECT_EQ(must(db.query_one<std::string>("SELECT proposed_artifact_json FROM run_findings WHERE id = 'f2'")),
              R"({"kind":"email","title":"Hi","content":null})");
}

TEST_F(RunStoreTest, ApprovingACheckTwiceAnswersItApprovedBothTimes) {
    seed_run("r1");
    must(
        db.execute("INSERT INTO run_checks (id, run_id, name, command, created_at) VALUES ('c1', 'r1', 'lint', "
                   "'make lint', 7)"));
    // The second round approves a check that is already approved, and must give the same full
    // record and no error.
    for (int i = 0; i < 2; ++i) {
        auto const check = must(approve_check(db, "c1"));
        // The parentheses around the record are needed: without them the preprocessor would split
        // the braces at their commas into extra macro arguments.
        EXPECT_EQ(check, (RunCheck{.id = "c1",
                                   .run_id = "r1",
                                   .name = "lint",
                                   .command = "make lint",
                                   .approved = true,
                                   .created_at = 7}));
    }
    auto const missing = approve_check(db, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST_F(RunStoreTest, CheckResultsOfEveryTaskAndBaselineComeInOneListAndANullExitCodeReads) {
    seed_run("r1");
    seed_run("r2");
    seed_task("t1", "r1");
    must(
        db.execute("INSERT INTO run_checks (id, run_id, name, command, created_at) VALUES "
                   "('c1', 'r1', 'lint', 'x', 1), ('c2', 'r2', 'lint', 'x', 1)"));
    // A result row names its check but no run, so its run is known only through the check. rx
    // belongs to r2 by way of c2 and, with time 1, would head the list if it were counted.
    must(db.execute(
        "INSERT INTO run_check_results (id, check_id, task_id, kind, exit_code, duration_ms, output_tail, "
        "pre_existing_failure, created_at) VALUES ('rb', 'c1', 't1', 'verify', 1, 3, 'tail', 0, 20), "
        "('ra', 'c1', NULL, 'baseline', -1, 3, '', 7, 10), ('rc', 'c1', 't1', 'verify', NULL, 3, '', 0, 20), "
        "('rx', 'c2', NULL, 'baseline', 0, 3, '', 0, 1)"));
    auto const results = must(list_check_results(db, "r1"));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].id, "ra");
    // The stored flag is 7: a value other than 0 reads as true, not only 1.
    EXPECT_TRUE(results[0].pre_existing_failure);
    EXPECT_EQ(results[0].exit_code, -1);
    // rb and rc share the time 20, so the id orders them, after ra at 10. The baseline without a
    // task stands in the same list as the task's results.
    EXPECT_EQ(results[1].id, "rb");
    EXPECT_EQ(results[2].id, "rc");
    EXPECT_EQ(results[2].exit_code, std::nullopt);

    // 4294967296 is 2 to the power of 32, one more than 32 bits can hold. The read must fail,
    // because cutting the value to 32 bits would turn it into exit code 0.
    must(db.execute("UPDATE run_check_results SET exit_code = 4294967296 WHERE id = 'rb'"));
    EXPECT_FALSE(list_check_results(db, "r1"));
}

}  // namespace
}  // namespace tavro::runs::test
