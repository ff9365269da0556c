#pragma once
// The commands of this subsystem as the page calls them: the system's command table behind the
// headless call path, a real run-time, a shared connection to a fresh "chat.db" in a private
// home, a manual clock and an indexer that records what it is asked.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/command_dispatcher.hpp"
#include "conversations/conversation_indexer.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::conversations::test {

using nlohmann::json;

inline constexpr std::int64_t kStartMs = 1'700'000'000'000;

using ::tavro::test::must;

// Each call as one line ("reindex m1", "meta c1 title=New archived=-", "delete c1").
class RecordingIndexer final : public ConversationIndexer {
public:
    ~RecordingIndexer() override;
    Result<void> reindex_message(IndexableMessage const& message) override;
    Result<void> update_conversation_meta(std::string_view conversation_id, std::optional<std::string> const& title,
                                          std::optional<ArchiveFlag> archived) override;
    Result<void> delete_conversation(std::string_view conversation_id) override;
    Result<void> delete_messages(std::vector<std::string> const& message_ids) override;

    // Every later call fails with `message`, as an index file that cannot be opened would.
    void fail_with(std::string message);
    // Notes for each later call whether it ran on one of the run-time's own threads.
    void watch_threads_of(Runtime const& runtime);
    std::vector<std::string> calls() const;
    std::vector<IndexableMessage> messages() const;
    std::vector<bool> calls_on_runtime_threads() const;

private:
    Result<void> outcome();
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::vector<IndexableMessage> m_messages;
    std::optional<std::string> m_failure;
    Runtime const* m_runtime = nullptr;
    std::vector<bool> m_on_runtime_threads;
};

enum class SharedPool { Registered, Absent };

// Registry rows for the owner ids the tests use.
inline constexpr char kTestProfilesSql[] =
    "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, created_at, "
    "last_active_at) VALUES ('p1', 'u1', 'p1@example.com', 'P1', 'o1', 'O', 'ready', 1, 1), "
    "('p2', 'u2', 'p2@example.com', 'P2', 'o2', 'O', 'ready', 1, 1), "
    "('p3', 'u3', 'p3@example.com', 'P3', 'o3', 'O', 'ready', 1, 1);";

class ConversationTest : public testing::Test {
protected:
    explicit ConversationTest(SharedPool shared = SharedPool::Registered);
    ~ConversationTest() override;

    CommandAnswer call(std::string const& command, json const& arguments);
    // The resolved value; a rejection fails the test and gives null.
    json resolve(std::string const& command, json const& arguments);
    // The rejection text; a resolved answer fails the test and gives "".
    std::string reject(std::string const& command, json const& arguments);

    // Statements on the shared connection, for seeding rows and looking at them afterwards.
    void exec(std::string_view sql);
    template <typename T>
    T scalar(std::string_view sql) {
        return must(pool->with_connection([&](database::Db& db) { return db.query_one<T>(sql); }));
    }
    // A chat conversation of `profile` written the way create_conversation writes it.
    void create_chat(std::string const& id, std::string const& profile = "p1", std::int64_t created_at = 1'000);

    tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    ManualClock clock{kStartMs};
    std::shared_ptr<RecordingIndexer> indexer = std::make_shared<RecordingIndexer>();
    StateRegistry states;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<database::DbPool> pool;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

}  // namespace tavro::conversations::test
