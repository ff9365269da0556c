/*
 * Writes plans through the plan record functions and reads the tables back with plain SQL to see
 * what was stored. A plan insert needs its conversation row, so the tests that store a plan add
 * the conversation c1 first. One sample plan of three sub-tasks feeds the writes. The tests then
 * compare the stored rows, or finalize the plan and look at which rows changed and which kept
 * their state.
 */
#include "orchestrator/plan_records.hpp"

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/database_fixtures.hpp"

namespace tavro::orchestrator {
namespace {

using database::test::DatabaseTest;
using database::test::insert_conversation;
using tavro::test::must;

using PlanSubtaskRowView =
    std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::int64_t>>;

class PlanRecordsTest : public DatabaseTest {
protected:
    // s2 depends on s0, an id that has no row in this plan. Dependencies are stored as given, so
    // the tests expect s0 in the list they read back.
    PlanRecord plan() const {
        PlanRecord record;
        record.plan_id = "plan-1";
        record.conversation_id = "c1";
        record.prompt = "Find the bug and fix the tests";
        record.created_at = 5'000;
        record.rows = {{"s1", "Find the bug", "general_chat", "ChatModel", "m/a", depends_on_json({})},
                       {"s2", "fix the tests", "code_generation", "ChatModel", "m/b", depends_on_json({"s1", "s0"})},
                       {"s3", "run them", "general_chat", "LocalAgent", "m/c", depends_on_json({"s2"})}};
        return record;
    }
    // id, status, depends_on, completed_at of every sub-task row, by id.
    std::vector<PlanSubtaskRowView> subtask_rows(database::Db& db) const {
        // There is no filter on the plan, so rows of other plans in the same database come back
        // too, which lets a test see that they stayed untouched. Ordering by id allows a
        // comparison element by element.
        return must(db.query_all<PlanSubtaskRowView>(
            "SELECT id, status, depends_on, completed_at FROM plan_subtasks ORDER BY id"));
    }
};

TEST_F(PlanRecordsTest, WritesThePlanActiveAndItsRowsPendingWithCompactDependencies) {
    auto db = open();
    insert_conversation(db, "c1");
    write_plan_rows(db, plan());
    using PlanRow = std::tuple<std::string, std::string, std::string, std::int64_t, std::optional<std::int64_t>>;
    EXPECT_THAT(must(db.query_all<PlanRow>("SELECT conversation_id, original_prompt, status, created_at, completed_at "
                                           "FROM orchestration_plans WHERE id = 'plan-1'")),
                testing::ElementsAre(PlanRow{"c1", "Find the bug and fix the tests", "active", 5'000, std::nullopt}));
    // An empty dependency list is stored as NULL. A filled one becomes JSON without spaces in the
    // order given, s1 before s0.
    EXPECT_THAT(subtask_rows(db),
                testing::ElementsAre(PlanSubtaskRowView{"s1", "pending", std::nullopt, std::nullopt},
                                     PlanSubtaskRowView{"s2", "pending", R"(["s1","s0"])", std::nullopt},
                                     PlanSubtaskRowView{"s3", "pending", R"(["s2"])", std::nullopt}));
    using Routing = std::tuple<std::string, std::string, std::string, std::string, std::int64_t>;
    // The sample rows give no time of their own; created_at comes from the plan, 5000.
    EXPECT_EQ(must(db.query_one<Routing>(
                  "SELECT prompt, task_type, worker_type, model_id, created_at FROM plan_subtasks WHERE id = 's3'")),
              (Routing{"run them", "general_chat", "LocalAgent", "m/c", 5'000}));
}

TEST_F(PlanRecordsTest, AFailedInsertLeavesOutThatRowOnly) {
    auto db = open();
    insert_conversation(db, "c1");
    auto record = plan();
    record.rows.insert(record.rows.begin() + 1, record.rows[0]);  // a duplicate id fails its insert
    write_plan_rows(db, record);
    // The copy of s1 stands second, so s2 and s3 are written after the failure. Four inserts
    // leaving three rows show that writing goes on past a failed one.
    EXPECT_EQ(subtask_rows(db).size(), 3u);
    // No conversation row: the plan insert fails, and so does each sub-task's (its plan is missing).
    auto orphan = plan();
    orphan.plan_id = "plan-2";
    orphan.conversation_id = "missing";
    // The ids s1 to s3 are already taken by the first plan. With new ids such as s1-2, a duplicate
    // cannot be the reason these inserts fail.
    for (auto& row : orphan.rows)
        row.id += "-2";
    write_plan_rows(db, orphan);
    EXPECT_EQ(database::test::count_rows(db, "SELECT COUNT(*) FROM orchestration_plans"), 1);
    EXPECT_EQ(subtask_rows(db).size(), 3u);
}

TEST_F(PlanRecordsTest, FinalStatusTouchesOnlyPendingRowsOfThePlan) {
    auto db = open();
    insert_conversation(db, "c1");
    write_plan_rows(db, plan());
    auto other = plan();
    other.plan_id = "plan-other";
    other.rows = {{"o1", "p", "general_chat", "ChatModel", "m", "[]"}};
    write_plan_rows(db, other);
    // s3 already settled elsewhere keeps its status; an id of another plan, or of none, changes nothing.
    must(db.execute("UPDATE plan_subtasks SET status = 'failed' WHERE id = 's3'"));
    // s1 is pending and listed, so it becomes completed. s2 is pending but not listed, so it
    // becomes cancelled. Both get 9000 as completed_at. s3 is listed but no longer pending: it
    // stays failed, and its completed_at stays NULL because the plain UPDATE set only the status.
    write_plan_final_status(db, "plan-1", "partial",
                            {{"s1", "completed"}, {"s3", "completed"}, {"o1", "failed"}, {"ghost", "failed"}}, 9'000);
    using PlanRow = std::tuple<std::string, std::optional<std::int64_t>>;
    EXPECT_EQ(must(db.query_one<PlanRow>("SELECT status, completed_at FROM orchestration_plans WHERE id = 'plan-1'")),
              (PlanRow{"partial", 9'000}));
    EXPECT_THAT(subtask_rows(db), testing::ElementsAre(PlanSubtaskRowView{"o1", "pending", std::nullopt, std::nullopt},
                                                       PlanSubtaskRowView{"s1", "completed", std::nullopt, 9'000},
                                                       PlanSubtaskRowView{"s2", "cancelled", R"(["s1","s0"])", 9'000},
                                                       PlanSubtaskRowView{"s3", "failed", R"(["s2"])", std::nullopt}));
}

TEST_F(PlanRecordsTest, FinalizingWithoutRowsIsHarmless) {
    auto db = open();
    // Nothing has been inserted, so there is no row to update. The count shows that finalizing
    // does not create one for the unknown id x.
    write_plan_final_status(db, "nothing", "failed", {{"x", "failed"}}, 1);
    EXPECT_EQ(database::test::count_rows(db, "SELECT COUNT(*) FROM plan_subtasks"), 0);
    // An unknown plan with an empty result list counts as success, not as an error.
    EXPECT_TRUE(finalize_subtask_rows(db, "nothing", {}, 1).has_value());
}

}  // namespace
}  // namespace tavro::orchestrator
