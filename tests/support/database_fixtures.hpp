#pragma once
// Shared helpers of the database tests: a private folder with a fresh "chat.db" path, a capture
// of the log lines, and small writers of the parent rows most tests need.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.hpp"
#include "core/result.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::database::test {

using ::tavro::test::must;

class DatabaseTest : public testing::Test {
protected:
    std::filesystem::path db_path() const { return home.root() / "data" / "chat.db"; }
    DbOpenOptions options() const {
        DbOpenOptions options;
        options.path = db_path();
        return options;
    }
    // A prepared connection of this test's database.
    Db open() const { return must(init_db(options())); }
    // A connection with no settings and no schema, for fixtures and for looking from outside.
    Db open_raw() const {
        std::filesystem::create_directories(db_path().parent_path());
        return must(Db::open(db_path()));
    }

    tavro::test::TempAppData home;
};

using LogCapture = tavro::test::LogCapture;

// The chat tables as a file from before cascades and sync columns has them: foreign keys
// without ON DELETE CASCADE, messages that may lack a conversation.
constexpr std::string_view kOlderChatTables = R"sql(
CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at INTEGER NOT NULL,
    selected_model TEXT, selected_provider TEXT, is_archived INTEGER DEFAULT 0,
    kind TEXT NOT NULL DEFAULT 'chat', agent_type TEXT, agent_session_id TEXT, agent_cwd TEXT);
CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT, role TEXT NOT NULL, content TEXT NOT NULL,
    model TEXT, timestamp INTEGER NOT NULL, metadata TEXT DEFAULT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id));
CREATE TABLE message_events (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, message_id TEXT NOT NULL,
    event_type TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'completed', metadata TEXT, created_at INTEGER NOT NULL,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id), FOREIGN KEY (message_id) REFERENCES messages(id));
CREATE TABLE eval_signals (message_id TEXT PRIMARY KEY, task_type TEXT NOT NULL, model_id TEXT, worker_type TEXT,
    satisfaction INTEGER NOT NULL, created_at INTEGER NOT NULL, synced INTEGER DEFAULT 0,
    FOREIGN KEY (message_id) REFERENCES messages(id));
CREATE TABLE orchestration_plans (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, original_prompt TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'active', created_at INTEGER NOT NULL, completed_at INTEGER,
    FOREIGN KEY (conversation_id) REFERENCES conversations(id));
CREATE TABLE plan_subtasks (id TEXT PRIMARY KEY, plan_id TEXT NOT NULL, prompt TEXT NOT NULL, task_type TEXT NOT NULL,
    worker_type TEXT NOT NULL, model_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', depends_on TEXT,
    created_at INTEGER NOT NULL, completed_at INTEGER, FOREIGN KEY (plan_id) REFERENCES orchestration_plans(id));
CREATE TABLE runtime_sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'idle',
    environment TEXT NOT NULL DEFAULT 'browser', context TEXT, policy TEXT, thread_id TEXT, project_root TEXT,
    created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, resumed_at INTEGER);
CREATE TABLE session_events (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, event_type TEXT NOT NULL,
    title TEXT NOT NULL, content TEXT, metadata TEXT, status TEXT NOT NULL DEFAULT 'completed',
    created_at INTEGER NOT NULL, FOREIGN KEY (session_id) REFERENCES runtime_sessions(id));
)sql";

inline void insert_conversation(Db& db, std::string_view id, std::optional<std::string> profile_id = std::nullopt,
                                int privileged = 0) {
    must(
        db.execute("INSERT INTO conversations (id, profile_id, title, created_at, updated_at, privileged) "
                   "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
                   id, profile_id, "A conversation", std::int64_t{1'000}, privileged));
}

// chat.db under `app_data_dir`, opened as start-up opens it, with `seed_sql` run once on it.
inline std::shared_ptr<DbPool> open_chat_db(std::filesystem::path const& app_data_dir, std::string_view seed_sql = {}) {
    DbOpenOptions options;
    options.path = must(get_db_path(app_data_dir));
    std::shared_ptr<DbPool> pool = must(DbPool::open(options));
    if (!seed_sql.empty()) {
        must(pool->with_connection([&](Db& db) -> Result<void> { return db.execute_batch(seed_sql); }));
    }
    return pool;
}

inline std::int64_t count_rows(Db& db, std::string_view sql_count) {
    return must(db.query_one<std::int64_t>(sql_count));
}

}  // namespace tavro::database::test
