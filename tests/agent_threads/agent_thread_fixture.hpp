#pragma once
// Agent threads as the page and the phone bridge reach them: the system's command table behind
// the headless call path, a real run-time, a shared connection to a fresh "chat.db" in a private
// home, a manual clock, the recording index of the conversation tests and a recording emitter.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "conversations/conversation_fixture.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agent_threads::test {

using nlohmann::json;
using ::tavro::test::must;

inline constexpr std::int64_t kStartMs = 1'700'000'000'000;
// Local session ids: a UUID, a numeric cloud id and a Vorn reference.
inline constexpr char const* kThreadA = "11111111-1111-4111-8111-111111111111";
inline constexpr char const* kThreadB = "22222222-2222-4222-8222-222222222222";
inline constexpr char const* kSessionP = "33333333-3333-4333-8333-333333333333";

class AgentThreadTest : public testing::Test {
protected:
    AgentThreadTest();
    ~AgentThreadTest() override;

    CommandAnswer call(std::string const& command, json const& arguments);
    json resolve(std::string const& command, json const& arguments);
    std::string reject(std::string const& command, json const& arguments);

    // Runs an operation of the phone bridge on the run-time and waits for its result.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        auto done = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
        return done.get();
    }

    void exec(std::string_view sql);
    template <typename T>
    T scalar(std::string_view sql) {
        return must(pool->with_connection([&](database::Db& db) { return db.query_one<T>(sql); }));
    }
    // An agent thread as create_agent_conversation stores it.
    json create_agent(std::string const& id, std::string const& agent_type = "claude-code",
                      json const& extra = json::object());
    void create_chat(std::string const& id, std::string const& profile = "p1");
    // "version|outbox ops" of a conversation, to see what a write marked for sync.
    std::string sync_state(std::string const& id);

    tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    ManualClock clock{kStartMs};
    std::shared_ptr<conversations::test::RecordingIndexer> indexer =
        std::make_shared<conversations::test::RecordingIndexer>();
    tavro::test::RecordingEmitter events;
    StateRegistry states;
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<database::DbPool> pool;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

}  // namespace tavro::agent_threads::test
