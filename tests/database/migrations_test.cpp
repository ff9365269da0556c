/*
 * Checks that database files from earlier versions reach the current schema with their data, and
 * that single migration steps keep their rules. The first group builds an old file through a raw
 * connection, then lets open() run the whole setup and reads the outcome from the tables and the
 * log. The other groups open a current database, insert the rows one step cares about and call
 * that step directly. Old tables must be in place before open(), and a LogCapture must exist
 * before the call whose lines it is to hold.
 */
#include "database/migrations.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "database/schema.hpp"
#include "database/sync_outbox.hpp"
#include "support/database_fixtures.hpp"

namespace tavro::database {
namespace {

using test::count_rows;
using test::must;
using testing::ElementsAre;
using testing::HasSubstr;

// A file as an older version left it: foreign keys without ON DELETE CASCADE, no sync columns,
// messages without a provider and some without a conversation, the per-table sync cursors,
// bridge settings and profiles from before profile ownership, runs from before budgets, and
// data migration level 0.
constexpr std::string_view kOlderProfileTables = R"sql(
CREATE TABLE profiles (id TEXT PRIMARY KEY, account_user_id TEXT NOT NULL, email TEXT NOT NULL,
    display_name TEXT NOT NULL, org_id TEXT NOT NULL, org_name TEXT NOT NULL, avatar_path TEXT,
    pinned INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, created_at INTEGER NOT NULL,
    last_active_at INTEGER NOT NULL, UNIQUE (account_user_id, org_id));
CREATE TABLE messaging_config (platform TEXT NOT NULL, token_encrypted TEXT, allowed_user_id TEXT,
    phone_number_id TEXT, enabled INTEGER NOT NULL DEFAULT 1);
)sql";
// Runs last of the three scripts, since it fills tables the other two create. INSERTs without a
// column list depend on the old column order. The profiles are chosen for the owner rule:
// p-leaving was active last (500) but is being removed, and p-first and p-second tie at 100, so
// the earlier creation time, 10 against 20, decides for p-first.
constexpr std::string_view kOlderSchemaRest = R"sql(
CREATE TABLE history_sync_state (table_name TEXT PRIMARY KEY, last_pulled_version INTEGER NOT NULL DEFAULT 0,
    first_backfill_completed INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL);
CREATE TABLE runs (id TEXT PRIMARY KEY, objective TEXT NOT NULL, root_path TEXT,
    status TEXT NOT NULL DEFAULT 'running', cancel_requested INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, completed_at INTEGER);

INSERT INTO profiles VALUES
    ('p-first', 'u1', 'a@x', 'A', 'o1', 'Org', 'https://cdn.example/a.png', 0, 'ready', 10, 100),
    ('p-second', 'u2', 'b@x', 'B', 'o2', 'Org', '/home/me/b.png', 0, 'ready', 20, 100),
    ('p-leaving', 'u3', 'c@x', 'C', 'o3', 'Org', NULL, 0, 'removing', 5, 500);
INSERT INTO messaging_config VALUES ('telegram', 'sealed', 'user-7', NULL, 1);
INSERT INTO conversations (id, title, created_at, selected_provider, kind, agent_type, agent_session_id, agent_cwd)
    VALUES ('c-chat', 'Chat', 1000, 'openai', 'chat', NULL, NULL, NULL),
           ('c-agent', 'Agent', 2000, NULL, 'agent', 'claude-code', 'session-12345', '/work/project'),
           ('c-agent-real', 'Agent 2', 3000, NULL, 'agent', 'claude-code', 'b1946ac9-2c55-4c4d-9c0a-3e1f', NULL);
INSERT INTO messages VALUES
    ('m-user', 'c-chat', 'user', 'hello', NULL, 1100, NULL),
    ('m-reply', 'c-chat', 'assistant', 'hi', 'gpt', 1200, '{"worker_type":"acp_agent","n":1}'),
    ('m-agent', 'c-agent', 'assistant', 'done', NULL, 2100, NULL),
    ('m-orphan-1', NULL, 'user', 'lost', NULL, 50, NULL),
    ('m-orphan-2', NULL, 'assistant', 'lost too', NULL, 60, NULL);
INSERT INTO message_events VALUES ('e-reply', 'c-chat', 'm-reply', 'message_persisted', 'completed', NULL, 1200);
INSERT INTO eval_signals VALUES ('m-reply', 'chat', 'gpt', 'acp_agent', 1, 1200, 0);
INSERT INTO orchestration_plans VALUES ('plan', 'c-chat', 'do it', 'active', 1300, NULL);
INSERT INTO plan_subtasks VALUES ('step', 'plan', 'part', 'code', 'acp_agent', 'gpt', 'pending', NULL, 1300, NULL);
INSERT INTO runtime_sessions (id, title, created_at, updated_at) VALUES ('session', 'Session', 1, 1);
INSERT INTO session_events (id, session_id, event_type, title, created_at) VALUES ('session-event', 'session', 'x', 'x', 1);
INSERT INTO history_sync_state VALUES ('messages', 42, 1, 7), ('conversations', 9, 0, 8);
INSERT INTO runs (id, objective, created_at, updated_at) VALUES ('run', 'ship', 1, 1);
)sql";

class OlderDatabaseTest : public test::DatabaseTest {
protected:
    // Uses open_raw() because open() would create the current tables first and the old CREATE
    // statements would clash with them. The raw connection closes at the end of this method,
    // before a test opens the file.
    void SetUp() override {
        auto raw = open_raw();
        must(raw.execute_batch(kOlderProfileTables));
        must(raw.execute_batch(test::kOlderChatTables));
        must(raw.execute_batch(kOlderSchemaRest));
    }
};

TEST_F(OlderDatabaseTest, IsBroughtForwardWithNothingLost) {
    // Must come before open(), which does the migration and writes the lines checked further down.
    test::LogCapture log;
    auto db = open();

    EXPECT_EQ(must(db.query_one<std::string>("PRAGMA integrity_check")), "ok");
    EXPECT_TRUE(must(db.query_all<std::string>("PRAGMA foreign_key_check")).empty());
    // The counts equal the seeded rows. The five messages include the two that had no
    // conversation: they are moved, not dropped.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages"), 5);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM message_events"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM eval_signals"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM plan_subtasks"), 1);
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM session_events"), 1);

    // Messages without a conversation went to the collecting conversation of the profile
    // active most recently (first created on a tie), never to one being removed.
    EXPECT_EQ(must(db.query_one<std::tuple<std::string, std::optional<std::string>>>(
                  "SELECT title, profile_id FROM conversations WHERE id = 'default-conversation'")),
              (std::tuple<std::string, std::optional<std::string>>{"Previous Chat", "p-first"}));
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages WHERE conversation_id = 'default-conversation'"), 2);

    // Replies answer for their conversation's provider; what the user wrote does not.
    EXPECT_EQ(must(db.query_all<std::tuple<std::string, std::optional<std::string>>>(
                  "SELECT id, provider FROM messages WHERE id IN ('m-user', 'm-reply', 'm-agent') ORDER BY id")),
              (std::vector<std::tuple<std::string, std::optional<std::string>>>{
                  {"m-agent", "claude-code"}, {"m-reply", "openai"}, {"m-user", std::nullopt}}));

    // Agent threads: placeholder session ids dropped, real ones kept, project taken from cwd,
    // bound here since creation.
    using AgentRow = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                                std::optional<std::string>, std::optional<std::int64_t>>;
    // For c-agent, "session-12345" is dropped, the cwd fills both project columns, and 2000 is its
    // created_at. c-agent-real keeps its session id and, without a cwd, gets no project. c-chat is
    // no agent thread, so even the bound time stays NULL.
    EXPECT_EQ(must(db.query_all<AgentRow>("SELECT id, agent_session_id, project_root, project_id, agent_bound_here_at "
                                          "FROM conversations WHERE id LIKE 'c-%' ORDER BY id")),
              (std::vector<AgentRow>{{"c-agent", std::nullopt, "/work/project", "/work/project", 2000},
                                     {"c-agent-real", "b1946ac9-2c55-4c4d-9c0a-3e1f", std::nullopt, std::nullopt, 3000},
                                     {"c-chat", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}));

    // The legacy data migration.
    EXPECT_EQ(must(db.query_one<std::int64_t>("PRAGMA user_version")), 1);
    // Only the worker_type value changes inside the JSON; the other key and the order of keys
    // survive.
    EXPECT_EQ(must(db.query_one<std::string>("SELECT metadata FROM messages WHERE id = 'm-reply'")),
              R"({"worker_type":"local_agent","n":1})");
    EXPECT_EQ(must(db.query_one<std::string>("SELECT worker_type FROM eval_signals")), "local_agent");
    EXPECT_EQ(must(db.query_one<std::string>("SELECT worker_type FROM plan_subtasks")), "local_agent");
    // IS NOT also counts rows where updated_at is still NULL. With <> the comparison would yield
    // NULL there, and unfilled rows would go unnoticed.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages WHERE updated_at IS NOT timestamp"), 0);

    // Sync cursors moved to the "legacy" scope; the temporary table is gone.
    using Cursor = std::tuple<std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;
    // Version, backfill flag and time are carried over unchanged, for example 42, 1 and 7 for
    // messages. Losing the version would make the sync lose its place.
    EXPECT_EQ(must(db.query_all<Cursor>("SELECT table_name, sync_scope, last_pulled_version, "
                                        "first_backfill_completed, updated_at FROM history_sync_state ORDER BY 1")),
              (std::vector<Cursor>{{"conversations", "legacy", 9, 0, 8}, {"messages", "legacy", 42, 1, 7}}));
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history_sync_state_legacy_migration'"),
              0);

    // Bridge settings carried over unowned (no profile is active); profiles keep only avatar links.
    using Config = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::int64_t>;
    // The encrypted token is copied as it is, so the bridge keeps its stored credentials even
    // while it has no owner.
    EXPECT_EQ(must(db.query_one<Config>("SELECT platform, profile_id, token_encrypted, enabled FROM messaging_config")),
              (Config{"telegram", std::nullopt, "sealed", 1}));
    using Avatar = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>, std::int64_t>;
    // p-first's web address moves from avatar_path to avatar_url. p-second's local file path ends
    // up in neither column, and p-leaving had nothing to move.
    EXPECT_EQ(
        must(db.query_all<Avatar>("SELECT id, avatar_url, avatar_path, avatar_updated_at FROM profiles ORDER BY id")),
        (std::vector<Avatar>{{"p-first", "https://cdn.example/a.png", std::nullopt, 0},
                             {"p-leaving", std::nullopt, std::nullopt, 0},
                             {"p-second", std::nullopt, std::nullopt, 0}}));
    // The run was stored before these columns existed, so 2 and 0 are what the migration gives to
    // existing rows.
    EXPECT_EQ(
        must(db.query_one<std::tuple<std::int64_t, std::int64_t>>("SELECT max_attempts, budget_exhausted FROM runs")),
        (std::tuple<std::int64_t, std::int64_t>{2, 0}));

    // The six tables cascade now, with their indexes back.
    EXPECT_THAT(log.lines_containing("ON DELETE CASCADE"),
                ElementsAre("INFO [Database] Rebuilt tables for ON DELETE CASCADE: messages, message_events, "
                            "eval_signals, orchestration_plans, plan_subtasks, session_events"));
    // Dropping a table in SQLite drops its indexes too, so a rebuild has to create them again.
    EXPECT_EQ(count_rows(db,
                         "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_messages_conversation_id', "
                         "'idx_message_events_message_id', 'idx_message_events_conversation_id', "
                         "'idx_session_events_session_id')"),
              4);
    // Real deletes show that the cascade works and is not merely declared. c-chat takes its
    // messages, event, signal and plan with it, and the plan takes its subtask, two levels down;
    // the session takes its event. Only messages are filtered by conversation below, as those of
    // other conversations must stay.
    must(db.execute("DELETE FROM conversations WHERE id = 'c-chat'"));
    must(db.execute("DELETE FROM runtime_sessions WHERE id = 'session'"));
    EXPECT_EQ(count_rows(db,
                         "SELECT (SELECT COUNT(*) FROM messages WHERE conversation_id = 'c-chat') + "
                         "(SELECT COUNT(*) FROM message_events) + (SELECT COUNT(*) FROM eval_signals) + "
                         "(SELECT COUNT(*) FROM orchestration_plans) + (SELECT COUNT(*) FROM plan_subtasks) + "
                         "(SELECT COUNT(*) FROM session_events)"),
              0);

    // And the next run finds nothing left to repair.
    must(setup_schema(db));
    // The capture spans both runs, so a single line of each kind means that the second run
    // repaired and logged nothing more.
    EXPECT_EQ(log.lines_containing("ON DELETE CASCADE").size(), 1u);
    EXPECT_EQ(log.lines_containing("legacy data migrations").size(), 1u);
}

// A rebuild copies the columns it knows, so one it does not know would be lost with its data. Such
// a table is skipped with an error in the log, and the rest of the setup still goes on.
TEST_F(OlderDatabaseTest, ATableWithUnknownColumnsIsLeftAloneWhileTheOthersAreRebuilt) {
    {
        // The inner scope closes the raw connection before open() starts on the same file.
        auto raw = open_raw();
        must(raw.execute_batch("ALTER TABLE messages ADD COLUMN legacy_flag INTEGER"));
    }
    test::LogCapture log;
    auto db = open();
    EXPECT_THAT(log.lines_containing("Not rebuilding"),
                ElementsAre("ERROR [Database] Not rebuilding messages for ON DELETE CASCADE: unexpected columns "
                            "[\"legacy_flag\"]"));
    // The five other tables are still rebuilt, in the same order as without the skip; one odd
    // table does not hold them back.
    EXPECT_THAT(log.lines_containing("Rebuilt tables"),
                ElementsAre(HasSubstr(": message_events, eval_signals, orchestration_plans, plan_subtasks, "
                                      "session_events")));
    // The statement compiles only if the column exists, so this shows that the column was kept.
    EXPECT_TRUE(db.prepares("SELECT legacy_flag FROM messages"));
    // The price of keeping the column: messages still has its old foreign key, without the
    // cascade.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM pragma_foreign_key_list('messages') WHERE on_delete = 'CASCADE'"),
              0);
}

TEST_F(OlderDatabaseTest, DataMigrationDoesNothingOnceTheLevelIsReached) {
    {
        auto raw = open_raw();
        // Marks the data migration as already done, while the tables and rows remain old.
        must(raw.execute_batch("PRAGMA user_version = 1"));
    }
    auto db = open();
    EXPECT_EQ(must(db.query_one<std::string>("SELECT worker_type FROM eval_signals")), "acp_agent");
    // The column is there, because schema changes do not depend on user_version. It is empty in
    // all five messages, because filling it belongs to the data migration, which the level
    // switches off.
    EXPECT_EQ(count_rows(db, "SELECT COUNT(*) FROM messages WHERE updated_at IS NULL"), 5);
}

// One set of profiles and the owner the collecting conversation should get from it.
struct OwnerCase {
    std::string_view label;
    std::string_view profiles;  // rows of (id, state, created_at, last_active_at)
    // nullopt expects a conversation that exists but belongs to no profile.
    std::optional<std::string> owner;
};

class OrphanOwnerTest : public test::DatabaseTest, public testing::WithParamInterface<OwnerCase> {};

TEST_P(OrphanOwnerTest, CollectingConversationGoesToTheMostRecentUsableProfile) {
    auto db = open();
    // With no rows the statement would end in an empty VALUES list, which is a syntax error, so
    // that case inserts nothing.
    if (!GetParam().profiles.empty()) {
        // SQLite names the columns of a VALUES list column1, column2 and so on. column1 serves as
        // id, account and organisation at once, which keeps each profile's account and
        // organisation pair distinct.
        must(db.execute_batch(
            "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, created_at, "
            "last_active_at) SELECT column1, column1, 'e', 'n', column1, 'o', column2, column3, column4 FROM (VALUES " +
            std::string(GetParam().profiles) + ")"));
    }
    // Inserted after open() has already run its migrations, so the message is still without a
    // conversation when the step is called directly.
    must(db.execute(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m', NULL, 'u', 'x', 1)"));
    must(migrate_orphan_messages(db));
    EXPECT_EQ(must(db.query_one<std::optional<std::string>>(
                  "SELECT profile_id FROM conversations WHERE id = 'default-conversation'")),
              GetParam().owner);
    // The message is moved in every case, also when no usable profile is found: a missing owner
    // does not leave it behind.
    EXPECT_EQ(must(db.query_one<std::string>("SELECT conversation_id FROM messages")), "default-conversation");
}

// In the tie both were active at 100, and "early" wins with creation time 10 against 20; its state
// needs_reauth still counts as usable. In the last case neither "removing" nor "provisioning"
// does, however recent, so there is no owner. The labels become test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrphanOwnerTest,
    testing::Values(OwnerCase{"no_profiles", "", std::nullopt},
                    OwnerCase{"tie_goes_to_first_created",
                              "('late', 'ready', 20, 100), ('early', 'needs_reauth', 10, 100)", "early"},
                    OwnerCase{"most_recent_wins", "('old', 'ready', 1, 50), ('recent', 'ready', 2, 90)", "recent"},
                    OwnerCase{"only_unusable_profiles", "('a', 'removing', 1, 90), ('b', 'provisioning', 2, 95)",
                              std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

class MigrationHelpersTest : public test::DatabaseTest {
protected:
    // Opened while the fixture is being constructed, after its DatabaseTest base, so each test
    // body starts with the current schema in place.
    Db db = open();
};

// An entry goes only if it has no profile, its table is one the sweep knows, and the row it names
// no longer exists. Each of the three entries that stay breaks exactly one of these conditions.
TEST_F(MigrationHelpersTest, SweepRemovesOnlyOwnerlessEntriesWhoseRowIsGone) {
    test::insert_conversation(db, "c", std::nullopt);
    must(db.execute(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m-live', 'c', 'u', 'x', 1)"));
    must(
        db.execute_batch("INSERT INTO sync_outbox (table_name, row_id, profile_id, op, enqueued_at) VALUES "
                         "('messages', 'm-gone', NULL, 'tombstone', 1), ('messages', 'm-live', NULL, 'upsert', 1), "
                         "('messages', 'm-gone-owned', 'p', 'upsert', 1), ('legacy_table', 'x', NULL, 'upsert', 1)"));
    // The result is the number of entries removed: only m-gone. m-live still has its row,
    // m-gone-owned has a profile, and legacy_table is not a table the sweep can look into.
    EXPECT_EQ(must(sweep_ownerless_outbox_rows(db)), 1);
    EXPECT_EQ(must(db.query_all<std::string>("SELECT row_id FROM sync_outbox ORDER BY row_id")),
              (std::vector<std::string>{"m-gone-owned", "m-live", "x"}));
}

// SQL that sets up conversation "c", and the provider that should be found for it.
struct ProviderCase {
    std::string_view label;
    std::string_view setup;
    std::optional<std::string> provider;
};

class ResolveProviderTest : public test::DatabaseTest, public testing::WithParamInterface<ProviderCase> {};

// The order of preference is the provider of a runtime row, then agent_type for an agent thread,
// then selected_provider for other conversations.
TEST_P(ResolveProviderTest, PrefersTheRuntimeThenTheKindOfConversation) {
    auto db = open();
    must(db.execute_batch(GetParam().setup));
    EXPECT_EQ(must(resolve_conversation_provider(db, "c")), GetParam().provider);
}

// The cases hold competing values, so a wrong order shows. The runtime's "claude-code" beats
// agent_type "codex", and in an agent thread "codex" beats "openai". In chat_thread agent_type is
// set as well, but the kind is not "agent", so "openai" wins. A conversation that does not exist
// gives no provider, not an error; its "SELECT 1" is a setup that inserts nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveProviderTest,
    testing::Values(
        ProviderCase{
            "runtime_row",
            "INSERT INTO conversations (id, title, created_at, kind, agent_type) VALUES ('c', 't', 1, 'agent', "
            "'codex'); INSERT INTO provider_session_runtime (thread_id, provider, status, updated_at) VALUES "
            "('c', 'claude-code', 'idle', 1)",
            "claude-code"},
        ProviderCase{"agent_thread",
                     "INSERT INTO conversations (id, title, created_at, kind, agent_type, selected_provider) VALUES "
                     "('c', 't', 1, 'agent', 'codex', 'openai')",
                     "codex"},
        ProviderCase{
            "chat_thread",
            "INSERT INTO conversations (id, title, created_at, agent_type, selected_provider) VALUES ('c', 't', "
            "1, 'codex', 'openai')",
            "openai"},
        ProviderCase{"no_candidate", "INSERT INTO conversations (id, title, created_at) VALUES ('c', 't', 1)",
                     std::nullopt},
        ProviderCase{"unknown_conversation", "SELECT 1", std::nullopt}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(MigrationHelpersTest, AFailedDataMigrationIsUndoneWholeAndRetriedLater) {
    test::insert_conversation(db, "c");
    // open() has already raised the level to 1, so user_version is set back to 0 to make the
    // migration run again. The trigger blocks updates of plan_subtasks alone: the changes to
    // messages and eval_signals could succeed, and only a rollback of the whole migration keeps
    // them out.
    must(db.execute_batch(
        "INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('m', 'c', 'u', 'x', 7);"
        "INSERT INTO eval_signals (message_id, task_type, worker_type, satisfaction, created_at) "
        "VALUES ('m', 't', 'acp_agent', 1, 1);"
        "INSERT INTO orchestration_plans (id, conversation_id, original_prompt, created_at) VALUES ('pl', 'c', 'x', 1);"
        "INSERT INTO plan_subtasks (id, plan_id, prompt, task_type, worker_type, model_id, created_at) "
        "VALUES ('st', 'pl', 'x', 't', 'acp_agent', 'm', 1);"
        "CREATE TRIGGER refuse_updates BEFORE UPDATE ON plan_subtasks BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "PRAGMA user_version = 0;"));
    test::LogCapture log;
    // The call still reports success: the failure goes to the log as a warning and is not passed
    // on to the caller.
    EXPECT_TRUE(run_legacy_data_migrations(db));
    // The level stays at 0, and that is what makes a later launch try again. Raising it in spite
    // of the failure would leave the old values for good.
    EXPECT_EQ(must(db.query_one<std::int64_t>("PRAGMA user_version")), 0);
    EXPECT_THAT(log.lines_containing("legacy data migrations"),
                ElementsAre("WARN [Database] legacy data migrations v1 failed and will retry next launch: refused"));
    EXPECT_EQ(must(db.query_one<std::string>("SELECT worker_type FROM eval_signals")), "acp_agent");
    // NULL, not 7: the timestamp was not copied into updated_at, or the copy was undone with the
    // rest.
    EXPECT_EQ(must(db.query_one<std::optional<std::int64_t>>("SELECT updated_at FROM messages")), std::nullopt);

    must(db.execute_batch("DROP TRIGGER refuse_updates"));
    // With the trigger gone, the same call on the same data completes; the failed attempt left
    // nothing that needs clearing up.
    EXPECT_TRUE(run_legacy_data_migrations(db));
    EXPECT_EQ(must(db.query_one<std::int64_t>("PRAGMA user_version")), 1);
    EXPECT_EQ(must(db.query_one<std::string>("SELECT worker_type FROM plan_subtasks")), "local_agent");
}

TEST_F(MigrationHelpersTest, PrivilegedRestampTouchesOnlyMessagesThatChange) {
    test::insert_conversation(db, "c", "p", /*privileged=*/1);
    // One message without the stamp, one that already has it, and one without metadata that is
    // marked deleted in the next step. Only the first should be written.
    must(
        db.execute("INSERT INTO messages (id, conversation_id, role, content, timestamp, metadata) VALUES "
                   "('m-plain', 'c', 'u', 'x', 1, '{\"a\":1}'), ('m-stamped', 'c', 'u', 'x', 2, ?1), "
                   "('m-deleted', 'c', 'u', 'x', 3, NULL)",
                   std::string(R"({"privileged_matter_stamp":")") + std::string(kPrivilegedMatterStamp) + "\"}"));
    // A plain UPDATE does not raise row_version, so a 1 in the checks below still means that the
    // stamping left the row alone.
    must(db.execute("UPDATE messages SET deleted_at = 5 WHERE id = 'm-deleted'"));
    must(stamp_existing_privileged_messages(db, "c"));

    using Row = std::tuple<std::string, std::optional<std::string>, std::int64_t>;
    auto const rows = must(db.query_all<Row>("SELECT id, metadata, row_version FROM messages ORDER BY id"));
    EXPECT_EQ(rows[0], (Row{"m-deleted", std::nullopt, 1}));
    // The stamp is added beside the existing key, not in place of the metadata, and row_version
    // goes from 1 to 2.
    EXPECT_EQ(rows[1], (Row{"m-plain",
                            R"({"a":1,"privileged_matter_stamp":")" + std::string(kPrivilegedMatterStamp) + "\"}", 2}));
    // Sorted by id, the third row is m-stamped. Its version is still 1, so running the stamping
    // again costs nothing for messages that already have it.
    EXPECT_EQ(std::get<2>(rows[2]), 1);
    // Just the changed message is queued. Queuing the untouched ones as well would send the whole
    // conversation through the sync each time.
    EXPECT_EQ(must(db.query_all<std::string>("SELECT row_id FROM sync_outbox")), (std::vector<std::string>{"m-plain"}));
}

}  // namespace
}  // namespace tavro::database
