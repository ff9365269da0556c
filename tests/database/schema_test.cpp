/*
 * Checks the database schema on live SQLite files: which objects a new file contains, in which
 * order columns appear, what a repeated setup leaves alone, and what deleting a parent row takes
 * with it. The fixtures build on one another: SchemaTest reads the catalogue, GraphTest adds a
 * connected set of rows, and CascadeTest runs one deletion per parameter over that set. The graph
 * uses fixed ids, so each test that fills it needs a database that starts empty.
 */
#include "database/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::count_rows;
using test::must;

class SchemaTest : public test::DatabaseTest {
protected:
    // Reads sqlite_master, where SQLite lists tables, indexes and triggers together; the bound
    // type picks one kind. Names starting with sqlite_ are left out because SQLite makes those
    // itself, such as the automatic indexes behind UNIQUE and PRIMARY KEY constraints.
    std::set<std::string> objects(Db& db, std::string_view type) {
        auto const names = must(db.query_all<std::string>(
            "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", type));
        return {names.begin(), names.end()};
    }
    std::vector<std::string> columns(Db& db, std::string_view table) {
        return must(db.query_all<std::string>("SELECT name FROM pragma_table_info(?1)", table));
    }
};

// Set equality works in both directions: a missing object fails the test, and so does one that is
// not listed. Adding or dropping a table, index or trigger in the schema therefore means editing
// the matching list, where the order of names does not matter.
TEST_F(SchemaTest, AFreshFileGetsEveryTableIndexAndTrigger) {
    auto db = open();
    EXPECT_EQ(objects(db, "table"), (std::set<std::string>{"agent_worktree_repositories",
                                                           "archived_employees",
                                                           "conversations",
                                                           "dadod_provider_session_lifecycle",
                                                           "eval_signals",
                                                           "history_sync_state",
                                                           "input_history",
                                                           "meeting_speaker_assignments",
                                                           "meetings",
                                                           "message_events",
                                                           "messages",
                                                           "messaging_config",
                                                           "model_context_cache",
                                                           "orchestration_plans",
                                                           "pending_erasure_cleanup",
                                                           "pending_memory_source_erase",
                                                           "plan_subtasks",
                                                           "profile_journal",
                                                           "profiles",
                                                           "provider_session_runtime",
                                                           "run_agent_assignments",
                                                           "run_attempts",
                                                           "run_check_results",
                                                           "run_checks",
                                                           "run_coverage_gaps",
                                                           "run_events",
                                                           "run_findings",
                                                           "run_spend",
                                                           "run_task_dependencies",
                                                           "run_tasks",
                                                           "run_workspace_leases",
                                                           "runs",
                                                           "runtime_sessions",
                                                           "session_events",
                                                           "sync_outbox",
                                                           "thread_skill_override_state",
                                                           "thread_skills",
                                                           "tool_result_artifacts",
                                                           "tool_result_chunks",
                                                           "transcript_segments"}));
    EXPECT_EQ(objects(db, "index"), (std::set<std::string>{"idx_archived_employees_archived_at",
                                                           "idx_archived_employees_profile_archived",
                                                           "idx_conversations_agent_session_id",
                                                           "idx_conversations_employee_id",
                                                           "idx_conversations_kind_created_at",
                                                           "idx_conversations_kind_project_created_at",
                                                           "idx_conversations_profile_created",
                                                           "idx_dadod_provider_session_lifecycle_conversation",
                                                           "idx_input_history_convo_ts",
                                                           "idx_meetings_profile_started",
                                                           "idx_message_events_conversation_id",
                                                           "idx_message_events_message_id",
                                                           "idx_messages_conversation_id",
                                                           "idx_messages_conversation_timestamp",
                                                           "idx_messages_private_conversation",
                                                           "idx_profiles_recency",
                                                           "idx_provider_session_runtime_provider",
                                                           "idx_run_events_idempotency",
                                                           "idx_run_events_run_seq",
                                                           "idx_run_spend_run_created",
                                                           "idx_runs_profile_created",
                                                           "idx_runtime_sessions_profile_status",
                                                           "idx_runtime_sessions_profile_thread_id",
                                                           "idx_segments_meeting",
                                                           "idx_session_events_session_id",
                                                           "idx_speaker_assignments_meeting",
                                                           "idx_speaker_assignments_meeting_scope",
                                                           "idx_speaker_assignments_segment_scope",
                                                           "idx_sync_outbox_order",
                                                           "idx_thread_skills_lookup",
                                                           "tool_result_expiry",
                                                           "tool_result_owner"}));
    EXPECT_EQ(objects(db, "trigger"),
              (std::set<std::string>{"delete_conversation_tool_results", "delete_tool_result_chunks"}));
    // user_version is an integer in the file header that SQLite stores for the application without
    // using it itself. A fresh file has to end at 1.
    EXPECT_EQ(must(db.query_one<std::int64_t>("PRAGMA user_version")), 1);
}

// ALTER TABLE ADD COLUMN appends at the end, so added columns are expected behind the created
// ones. The order matters to statements that name no columns. messages is compared whole,
// conversations by its last five.
TEST_F(SchemaTest, AddedColumnsFollowTheCreatedOnesInTheirOrder) {
    auto db = open();
    EXPECT_THAT(columns(db, "messages"),
                testing::ElementsAre("id", "conversation_id", "role", "content", "model", "timestamp", "metadata",
                                     "row_version", "deleted_at", "synced_at", "updated_at", "provider"));
    auto const conversation = columns(db, "conversations");
    // Stops the test before end() - 5 could point in front of the first element of a shorter
    // table.
    ASSERT_GE(conversation.size(), 5u);
    EXPECT_THAT(std::vector<std::string>(conversation.end() - 5, conversation.end()),
                testing::ElementsAre("draft", "row_version", "deleted_at", "synced_at", "updated_at"));
}

// open() already returns a database with the schema in place, so the explicit setup_schema call is
// a second run over it. Rows are added first because a repeat that restamped rows or queued them
// for sync would go unnoticed on empty tables.
TEST_F(SchemaTest, RunningItAgainChangesNothing) {
    auto db = open();
    test::insert_conversation(db, "c-1", "p-1");
    must(
        db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp, updated_at) "
                   "VALUES ('m-1', 'c-1', 'user', 'hi', 5, 5)"));
    // Captures what a repeat might disturb: the SQL text of the schema objects, the versions and
    // times of stored rows, and the length of the outbox. sql is optional because SQLite stores
    // NULL there for automatic indexes, which this query does not filter out. The ORDER BY clauses
    // make equal content compare equal.
    auto const snapshot = [&] {
        auto schema = must(db.query_all<std::tuple<std::string, std::optional<std::string>>>(
            "SELECT name, sql FROM sqlite_master ORDER BY name"));
        auto rows = must(db.query_all<std::tuple<std::string, std::int64_t, std::optional<std::int64_t>>>(
            "SELECT id, row_version, updated_at FROM conversations UNION ALL "
            "SELECT id, row_version, updated_at FROM messages ORDER BY 1"));
        auto queued = must(db.query_one<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"));
        return std::tuple{schema, rows, queued};
    };
    auto const before = snapshot();
    must(setup_schema(db));
    EXPECT_EQ(snapshot(), before);
}

// One of each parent with a child in every table that hangs below it.
class GraphTest : public SchemaTest {
protected:
    // Rows go in from parents to children, so a reference finds its target at insert time. Two run
    // tasks are needed because a dependency links t2 with t1. The conversation id c is also the
    // thread_id of the provider session. The dependent tables checked below each get a row here,
    // without which a check for an empty table would prove nothing.
    void SetUp() override {
        must(db.execute_batch(R"sql(
INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, created_at, last_active_at)
    VALUES ('p', 'u', 'e@x', 'n', 'o', 'org', 'ready', 1, 1);
INSERT INTO profile_journal VALUES ('p', 'profile_created', 1);
INSERT INTO conversations (id, profile_id, title, created_at) VALUES ('c', 'p', 't', 1);
INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m', 'c', 'user', 'x', 1);
INSERT INTO message_events (id, conversation_id, message_id, event_type, created_at) VALUES ('e', 'c', 'm', 'x', 1);
INSERT INTO eval_signals (message_id, task_type, satisfaction, created_at) VALUES ('m', 't', 1, 1);
INSERT INTO orchestration_plans (id, conversation_id, original_prompt, created_at) VALUES ('pl', 'c', 'x', 1);
INSERT INTO plan_subtasks (id, plan_id, prompt, task_type, worker_type, model_id, created_at)
    VALUES ('st', 'pl', 'x', 't', 'w', 'm', 1);
INSERT INTO tool_result_artifacts (handle, conversation_id, profile_id, tool_call_id, payload, digest, total_bytes,
    original_format, expires_at) VALUES ('h', 'c', 'p', 'call', x'00', x'00', 1, 'text', 9);
INSERT INTO tool_result_chunks (handle, chunk, bytes) VALUES ('h', 0, x'00');
INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES ('c', 'codex', 'idle', 1);
INSERT INTO meetings (id, title, started_at, status, created_at, updated_at) VALUES ('mt', 't', 1, 'done', 1, 1);
INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at)
    VALUES ('s', 'mt', 1, 'a', 'x', 0, 1, 'final', 1);
INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, display_name, scope, segment_id,
    created_at, updated_at) VALUES ('a', 'mt', 'src', 'k', 'n', 'segment', 's', 1, 1);
INSERT INTO runtime_sessions (id, title, created_at, updated_at) VALUES ('rs', 't', 1, 1);
INSERT INTO session_events (id, session_id, event_type, title, created_at) VALUES ('se', 'rs', 't', 't', 1);
INSERT INTO runs (id, objective, created_at, updated_at) VALUES ('r', 'x', 1, 1);
INSERT INTO run_tasks (id, run_id, title, brief, created_at, updated_at) VALUES ('t1', 'r', 'x', 'x', 1, 1),
    ('t2', 'r', 'x', 'x', 1, 1);
INSERT INTO run_task_dependencies VALUES ('t2', 't1');
INSERT INTO run_agent_assignments (id, run_id, agent_type, created_at) VALUES ('aa', 'r', 'codex', 1);
INSERT INTO run_attempts (id, task_id, agent_assignment_id, attempt_number, started_at) VALUES ('at', 't1', 'aa', 1, 1);
INSERT INTO run_spend (id, run_id, task_id, attempt_id, amount_micros, asset_symbol, kind, source, created_at)
    VALUES ('sp', 'r', 't1', 'at', 5, 'USDC', 'k', 's', 1);
INSERT INTO run_workspace_leases (id, run_id, task_id, mode, created_at) VALUES ('wl', 'r', 't1', 'm', 1);
INSERT INTO run_findings (id, run_id, task_id, attempt_id, claim, created_at, updated_at)
    VALUES ('f', 'r', 't1', 'at', 'x', 1, 1);
INSERT INTO run_events (id, run_id, attempt_id, sequence, event_type, created_at) VALUES ('ev', 'r', 'at', 1, 'x', 1);
INSERT INTO run_checks (id, run_id, name, command, created_at) VALUES ('ck', 'r', 'n', 'c', 1);
INSERT INTO run_check_results (id, check_id, task_id, kind, duration_ms, created_at) VALUES ('cr', 'ck', 't1', 'k', 1, 1);
INSERT INTO run_coverage_gaps (id, run_id, task_id, kind, subject, created_at) VALUES ('g', 'r', 't1', 'k', 's', 1);
)sql"));
    }
    // Opened by the member initialiser while the fixture is constructed. GoogleTest calls SetUp
    // after that, so the batch above finds the connection ready.
    Db db = open();
};

using Strings = std::vector<std::string_view>;
// The parameter holds the parent table, the id of the row to delete and the tables that must be
// empty afterwards. SetUp builds the full graph again for each parameter, so the cases do not
// depend on their order.
class CascadeTest : public GraphTest,
                    public testing::WithParamInterface<std::tuple<std::string_view, std::string_view, Strings>> {};

TEST_P(CascadeTest, DeletingAParentRemovesItsDependents) {
    auto const& [table, id, emptied] = GetParam();
    // SQL cannot bind a table name, so it is joined into the text from the fixed list below, while
    // the id is bound.
    auto const deleted = must(db.execute("DELETE FROM " + std::string(table) + " WHERE id = ?1", id));
    // Proves that the id matched a row. SQLite counts directly deleted rows and leaves out those
    // removed by foreign key actions or triggers, so deleting the run gives 1 although eleven
    // tables empty behind it.
    ASSERT_EQ(deleted, 1);
    for (auto const dependent : emptied) {
        // The count needs no WHERE clause because the dependent rows in the graph all hang from
        // one parent. That holds for run_tasks as well: t1 has the attempt, the spend and the
        // rest, while t2 appears only in the dependency.
        EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM " + std::string(dependent)), 0) << dependent;
    }
    // Returns one row per declared reference whose target is gone. It looks at the whole database,
    // including tables that the parameter does not list.
    EXPECT_TRUE(must(db.query_all<std::string>("PRAGMA foreign_key_check")).empty());
}

// Each list names direct children and deeper descendants alike: conversations includes
// plan_subtasks, which hang from the plan. Tables that keep rows are left out, so run_tasks does
// not list run_checks: the check belongs to the run, and just its result for t1 goes. The lambda
// makes the table name the test name, which must therefore be unique. A new dependent table needs
// a row in GraphTest::SetUp as well as an entry here.
INSTANTIATE_TEST_SUITE_P(
    Parents, CascadeTest,
    testing::Values(
        std::tuple{std::string_view("conversations"), std::string_view("c"),
                   Strings{"messages", "message_events", "eval_signals", "orchestration_plans", "plan_subtasks",
                           "tool_result_artifacts", "tool_result_chunks", "provider_session_runtime"}},
        std::tuple{std::string_view("messages"), std::string_view("m"), Strings{"message_events", "eval_signals"}},
        std::tuple{std::string_view("orchestration_plans"), std::string_view("pl"), Strings{"plan_subtasks"}},
        std::tuple{std::string_view("meetings"), std::string_view("mt"),
                   Strings{"transcript_segments", "meeting_speaker_assignments"}},
        std::tuple{std::string_view("transcript_segments"), std::string_view("s"),
                   Strings{"meeting_speaker_assignments"}},
        std::tuple{std::string_view("runtime_sessions"), std::string_view("rs"), Strings{"session_events"}},
        std::tuple{std::string_view("profiles"), std::string_view("p"), Strings{"profile_journal"}},
        std::tuple{std::string_view("runs"), std::string_view("r"),
                   Strings{"run_tasks", "run_task_dependencies", "run_agent_assignments", "run_attempts", "run_spend",
                           "run_workspace_leases", "run_findings", "run_events", "run_checks", "run_check_results",
                           "run_coverage_gaps"}},
        std::tuple{std::string_view("run_tasks"), std::string_view("t1"),
                   Strings{"run_task_dependencies", "run_attempts", "run_spend", "run_workspace_leases", "run_findings",
                           "run_check_results", "run_coverage_gaps"}},
        std::tuple{std::string_view("run_checks"), std::string_view("ck"), Strings{"run_check_results"}}),
    [](auto const& info) { return std::string(std::get<0>(info.param)); });

// The attempt must outlive its assignment, with the reference set to null. query_one also checks
// that the row survived, because it fails when there is none, and the optional lets a null column
// be read as a value.
TEST_F(GraphTest, RemovingAnAgentAssignmentKeepsItsAttempts) {
    must(db.execute("DELETE FROM run_agent_assignments WHERE id = 'aa'"));
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>("SELECT agent_assignment_id FROM run_attempts")),
              std::nullopt);
}

// Two rules apply to an event: its sequence is unique within the run, and its provider event id is
// unique within an attempt. The values are picked so that each refused insert breaks one rule and
// not the other.
TEST_F(GraphTest, RunEventsAreUniquePerSequenceAndPerProviderEventOfAnAttempt) {
    // Returns the result instead of unwrapping it with must, since a refused insert is an expected
    // outcome here.
    auto const insert = [&](std::string_view id, std::int64_t sequence, std::optional<std::string> attempt,
                            std::optional<std::string> provider_event) {
        return db.execute(
            "INSERT INTO run_events (id, run_id, attempt_id, sequence, event_type, provider_event_id, created_at) "
            "VALUES (?1, 'r', ?2, ?3, 'x', ?4, 1)",
            id, attempt, sequence, provider_event);
    };
    EXPECT_TRUE(insert("e1", 10, "at", "provider-1"));
    // Sequence 11 is free, so what gets refused is the repeated pair of attempt at and provider-1.
    // The next insert has the same provider event without an attempt and does not clash.
    EXPECT_FALSE(insert("e2", 11, "at", "provider-1"));
    EXPECT_TRUE(insert("e3", 12, std::nullopt, "provider-1"));
    // e4 and e5 share the attempt and have no provider event, yet both are accepted: a null
    // provider event does not collide with another null.
    EXPECT_TRUE(insert("e4", 13, "at", std::nullopt));
    EXPECT_TRUE(insert("e5", 14, "at", std::nullopt));
    // Sequence 14 was taken by e5, and with both optional columns null the sequence is the only
    // ground for refusal.
    EXPECT_FALSE(insert("e6", 14, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tavro::database
