// An older file written with foreign keys off: a deleted conversation left its messages, events,
// signals and plans behind, a deleted session its events. The rebuild that gives these tables
// their cascades takes such rows along, as the cascade would have, and keeps everything else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "database/migrations.hpp"
#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::count_rows;
using test::must;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

// c-deleted and s-deleted are named as parents but never inserted, so rows pointing at them dangle
// from the start. Others become orphans only in a second step: the signal of m-gone-2 and the
// subtask of plan-gone still have their parent here and lose it once that parent is dropped. Each
// child table has at least one row to keep and one to lose, so a rebuild that drops too much shows
// up as well as one that drops too little.
constexpr std::string_view kLeftovers = R"sql(

INSERT INTO conversations (id, title, created_at) VALUES ('c-kept', 'Kept', 1000);
INSERT INTO runtime_sessions (id, title, created_at, updated_at) VALUES ('s-kept', 'Session', 1, 1);

INSERT INTO messages VALUES
    ('m-kept', 'c-kept', 'user', 'hello', NULL, 1100, NULL),
    ('m-gone-1', 'c-deleted', 'user', 'left behind', NULL, 1200, NULL),
    ('m-gone-2', 'c-deleted', 'assistant', 'left behind too', NULL, 1300, NULL);
-- An event of a kept conversation whose message went with the deleted one, and one of the
-- deleted conversation itself.
INSERT INTO message_events VALUES
    ('e-kept', 'c-kept', 'm-kept', 'message_persisted', 'completed', NULL, 1100),
    ('e-of-gone-message', 'c-kept', 'm-gone-1', 'message_persisted', 'completed', NULL, 1200),
    ('e-of-gone-conversation', 'c-deleted', 'm-gone-2', 'message_persisted', 'completed', NULL, 1300);
INSERT INTO eval_signals VALUES ('m-kept', 'chat', 'gpt', 'chat_model', 1, 1100, 0),
    ('m-gone-2', 'chat', 'gpt', 'chat_model', 1, 1300, 0);
INSERT INTO orchestration_plans VALUES ('plan-kept', 'c-kept', 'do it', 'active', 1100, NULL),
    ('plan-gone', 'c-deleted', 'do that', 'active', 1200, NULL);
INSERT INTO plan_subtasks VALUES ('step-kept', 'plan-kept', 'part', 'code', 'chat_model', 'gpt', 'pending', NULL, 1, NULL),
    ('step-of-gone-plan', 'plan-gone', 'part', 'code', 'chat_model', 'gpt', 'pending', NULL, 1, NULL);
INSERT INTO session_events (id, session_id, event_type, title, created_at) VALUES
    ('se-kept', 's-kept', 'x', 'x', 1), ('se-gone', 's-deleted', 'x', 'x', 1);
)sql";

class LeftoverRowsTest : public test::DatabaseTest {
protected:
    // Builds the older file through a raw connection, tables first and then rows. The connection
    // closes at the end of this method, so each test's open() is the first to bring the file up to
    // date.
    void SetUp() override {
        auto raw = open_raw();
        must(raw.execute_batch(test::kOlderChatTables));
        must(raw.execute_batch(kLeftovers));
    }
    std::vector<std::string> ids(Db& db, std::string_view sql) { return must(db.query_all<std::string>(sql)); }
};

TEST_F(LeftoverRowsTest, AreDroppedByTheCascadeRebuildAndTheRestIsKept) {
    // The capture has to exist before open(), because the rebuild and its warnings happen during
    // that call.
    test::LogCapture log;
    auto db = open();

    EXPECT_TRUE(must(db.query_all<std::string>("SELECT \"table\" FROM pragma_foreign_key_check")).empty());
    EXPECT_THAT(ids(db, "SELECT id FROM messages"), ElementsAre("m-kept"));
    // e-of-gone-message belongs to a kept conversation and goes only because its message went.
    // Checking the conversation alone would keep it.
    EXPECT_THAT(ids(db, "SELECT id FROM message_events"), ElementsAre("e-kept"));
    EXPECT_THAT(ids(db, "SELECT message_id FROM eval_signals"), ElementsAre("m-kept"));
    EXPECT_THAT(ids(db, "SELECT id FROM orchestration_plans"), ElementsAre("plan-kept"));
    EXPECT_THAT(ids(db, "SELECT id FROM plan_subtasks"), ElementsAre("step-kept"));
    EXPECT_THAT(ids(db, "SELECT id FROM session_events"), ElementsAre("se-kept"));
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM conversations WHERE id = 'default-conversation'"), 0)
        << "a deleted conversation's messages are not brought back as orphans";

    // The counts include the second-step orphans: two messages, two events (one through its
    // message, one through its conversation) and one row in each of the other four tables. The
    // order of the tables is left open, but the wording is exact, down to "1 rows".
    EXPECT_THAT(
        log.lines_containing("whose parent row no longer exists"),
        UnorderedElementsAre("WARN [Database] Dropped 2 rows of messages whose parent row no longer exists",
                             "WARN [Database] Dropped 2 rows of message_events whose parent row no longer exists",
                             "WARN [Database] Dropped 1 rows of eval_signals whose parent row no longer exists",
                             "WARN [Database] Dropped 1 rows of orchestration_plans whose parent row no longer "
                             "exists",
                             "WARN [Database] Dropped 1 rows of plan_subtasks whose parent row no longer exists",
                             "WARN [Database] Dropped 1 rows of session_events whose parent row no longer "
                             "exists"));
    // The rebuild is reported in a single line for all tables, not one line per table.
    EXPECT_THAT(log.lines_containing("Rebuilt tables for ON DELETE CASCADE"), ElementsAre(HasSubstr("messages")));
}

// A table left alone for its unknown columns keeps its rows too; its children are still cleaned.
TEST_F(LeftoverRowsTest, ATableThatIsNotRebuiltKeepsItsRows) {
    {
        // The extra column goes in before the first open(), and the inner block closes the raw
        // connection again so that it cannot get in the way of the rebuild.
        auto raw = open_raw();
        must(raw.execute_batch("ALTER TABLE orchestration_plans ADD COLUMN legacy_flag INTEGER"));
    }
    test::LogCapture log;
    auto db = open();

    EXPECT_THAT(ids(db, "SELECT id FROM orchestration_plans ORDER BY id"), ElementsAre("plan-gone", "plan-kept"));
    // step-of-gone-plan stays this time because plan-gone, its parent, is still there. Whether a
    // row is dropped depends on what became of its parent in this run.
    EXPECT_THAT(ids(db, "SELECT id FROM plan_subtasks ORDER BY id"), ElementsAre("step-kept", "step-of-gone-plan"));
    // Leaving one table alone does not stop the others: messages still loses its two dangling
    // rows.
    EXPECT_THAT(ids(db, "SELECT id FROM messages"), ElementsAre("m-kept"));
    EXPECT_THAT(log.lines_containing("rows of orchestration_plans"), IsEmpty());
    // The only dangling row left is the one in the table kept for a human to look at.
    EXPECT_THAT(must(db.query_all<std::string>("SELECT \"table\" FROM pragma_foreign_key_check")),
                ElementsAre("orchestration_plans"));
}

}  // namespace
}  // namespace tavro::database
