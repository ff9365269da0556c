#pragma once
// A run engine as the application holds it, over the current private home: the system's command
// table behind the headless call path, a real run-time, the engine in the state registry, a
// recording emitter (or one the test gives), and a connection of the test's own to "chat.db".
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "runs/run_engine.hpp"
#include "runs/run_store.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"

namespace tavro::runs::test {

using ::tavro::test::must;

class EngineApp {
public:
    explicit EngineApp(std::size_t capacity = kSchedulerQueueCapacity, EventEmitter* events = nullptr)
        : m_capacity(capacity), m_events(events != nullptr ? events : &emitter) {
        runtime = must(Runtime::start());
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(paths.data_dir()));
        db = std::make_unique<database::Db>(must(database::init_db(options)));
        open();
    }
    ~EngineApp() {
        close();
        runtime->stop();
    }
    EngineApp(EngineApp const&) = delete;
    EngineApp& operator=(EngineApp const&) = delete;

    // A new engine over the same files, as the next start of the application has.
    void restart() {
        close();
        open();
    }

    RunEngineState& engine() { return *m_engine; }
    AppHandle& app() { return *m_app; }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }

    // The run commands take the profile: a call that names none is sent as kTestProfile's, the
    // profile the tests' runs are made by.
    static constexpr char kTestProfile[] = "p1";
    static nlohmann::json with_profile(std::string const& command, nlohmann::json arguments) {
        static std::set<std::string> const profiled = {
            "run_add_task",       "run_add_agent",        "run_start_attempt", "run_finish_attempt",
            "run_record_finding", "run_add_coverage_gap", "run_record_spend",  "run_declare_checks",
            "run_approve_check",  "run_baseline",         "run_verify_task",   "run_complete_task"};
        if (profiled.contains(command) && arguments.is_object() && !arguments.contains("profileId"))
            arguments["profileId"] = kTestProfile;
        return arguments;
    }

    nlohmann::json resolve(std::string const& command, nlohmann::json const& arguments) {
        auto const answer = m_caller->call(command, with_profile(command, arguments));
        if (!answer.resolved()) {
            ADD_FAILURE() << command << " rejected: " << answer.json;
            return nullptr;
        }
        return answer.value();
    }
    std::string reject(std::string const& command, nlohmann::json const& arguments) {
        auto const answer = m_caller->call(command, with_profile(command, arguments));
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        return answer.value().get<std::string>();
    }
    std::future<CommandAnswer> start(std::string const& command, nlohmann::json const& arguments) {
        return m_caller->start(command, with_profile(command, arguments));
    }

    // The run's log as "event_type payload" rows, read back from the table.
    std::vector<std::string> log_rows(std::string const& run_id) {
        std::vector<std::string> rows;
        for (auto const& event : must(list_events(*db, run_id, 0)))
            rows.push_back(std::string(text_of(event.event_type)) + " " + event.payload_json);
        return rows;
    }
    std::int64_t count(std::string_view sql) { return must(db->query_one<std::int64_t>(sql)); }
    std::string text(std::string_view sql) { return must(db->query_one<std::string>(sql)); }
    std::vector<std::string> texts(std::string_view sql) { return must(db->query_all<std::string>(sql)); }

    AppPaths paths = must(AppPaths::from_environment());
    StoreFiles stores{paths.data_dir()};
    ::tavro::test::RecordingEmitter emitter;
    std::unique_ptr<Runtime> runtime;
    std::unique_ptr<database::Db> db;

private:
    void open() {
        m_states = std::make_unique<StateRegistry>();
        auto engine = std::make_shared<RunEngineState>(m_capacity);
        m_engine = engine.get();
        must(m_states->put(std::move(engine)));
        m_app = std::make_unique<AppHandle>(AppHandle::Services{.paths = &paths,
                                                                .stores = &stores,
                                                                .states = m_states.get(),
                                                                .events = m_events,
                                                                .runtime = runtime.get()});
        m_dispatcher = std::make_unique<CommandDispatcher>(command_table(), *m_app);
        m_caller = std::make_unique<HeadlessCaller>(*m_dispatcher);
    }
    // The engine goes with its registry: its destructor ends the scheduler and waits for it.
    void close() {
        m_caller.reset();
        m_dispatcher.reset();
        m_engine = nullptr;
        m_states.reset();
        m_app.reset();
    }

    std::size_t m_capacity;
    EventEmitter* m_events;
    std::unique_ptr<StateRegistry> m_states;
    RunEngineState* m_engine = nullptr;
    std::unique_ptr<AppHandle> m_app;
    std::unique_ptr<CommandDispatcher> m_dispatcher;
    std::unique_ptr<HeadlessCaller> m_caller;
};

}  // namespace tavro::runs::test
