#include "agent_threads/agent_thread_fixture.hpp"

#include "commands/command_table.hpp"
#include "conversations/conversation_indexer.hpp"

namespace tavro::agent_threads::test {

namespace {

constexpr char kTestProfilesSql[] =
    "INSERT INTO profiles (id, account_user_id, email, display_name, org_id, org_name, state, created_at, "
    "last_active_at) VALUES ('p1', 'u1', 'p1@example.com', 'P1', 'o1', 'O', 'ready', 1, 1), "
    "('p2', 'u2', 'p2@example.com', 'P2', 'o2', 'O', 'ready', 1, 1), "
    "('p3', 'u3', 'p3@example.com', 'P3', 'o3', 'O', 'ready', 1, 1);";

}  // namespace

AgentThreadTest::AgentThreadTest() {
    runtime = must(Runtime::start());
    database::DbOpenOptions options;
    options.path = must(database::get_db_path(paths.data_dir()));
    pool = must(database::DbPool::open(options));
    // The owners the tests file records under; conversations refuse unregistered ones.
    must(pool->with_connection([](database::Db& db) { return db.execute_batch(kTestProfilesSql); }));
    must(states.put(pool));
    must(states.put(std::make_shared<conversations::ConversationServices>(
        conversations::ConversationServices{.indexer = indexer, .clock = &clock})));
    app = std::make_unique<AppHandle>(AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()});
    dispatcher = std::make_unique<CommandDispatcher>(command_table(), *app);
    caller = std::make_unique<HeadlessCaller>(*dispatcher);
}

AgentThreadTest::~AgentThreadTest() {
    caller.reset();
    runtime->stop();
}

CommandAnswer AgentThreadTest::call(std::string const& command, json const& arguments) {
    return caller->call(command, arguments);
}

json AgentThreadTest::resolve(std::string const& command, json const& arguments) {
    auto const answer = call(command, arguments);
    if (!answer.resolved()) {
        ADD_FAILURE() << command << " rejected: " << answer.json;
        return nullptr;
    }
    return answer.value();
}

std::string AgentThreadTest::reject(std::string const& command, json const& arguments) {
    auto const answer = call(command, arguments);
    if (answer.resolved()) {
        ADD_FAILURE() << command << " resolved: " << answer.json;
        return "";
    }
    return answer.value().get<std::string>();
}

void AgentThreadTest::exec(std::string_view sql) {
    must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
}

json AgentThreadTest::create_agent(std::string const& id, std::string const& agent_type, json const& extra) {
    json arguments{{"profileId", "p1"}, {"id", id}, {"title", "Thread " + id}, {"agentType", agent_type}};
    arguments.update(extra);
    return resolve("create_agent_conversation", arguments);
}

void AgentThreadTest::create_chat(std::string const& id, std::string const& profile) {
    resolve("create_conversation",
            json{{"profileId", profile}, {"id", id}, {"title", "Chat " + id}, {"createdAt", 1000}});
}

std::string AgentThreadTest::sync_state(std::string const& id) {
    return must(pool->with_connection([&](database::Db& db) -> Result<std::string> {
        auto const version =
            TRY(db.query_one<std::int64_t>("SELECT COALESCE(row_version, 1) FROM conversations WHERE id = ?1", id));
        auto const ops = TRY(db.query_all<std::string>(
            "SELECT op FROM sync_outbox WHERE table_name = 'conversations' AND row_id = ?1", id));
        std::string out = std::to_string(version) + "|";
        for (auto const& op : ops)
            out += op;
        return out;
    }));
}

}  // namespace tavro::agent_threads::test
