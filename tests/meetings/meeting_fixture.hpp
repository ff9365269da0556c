/*
 * Drives the meeting commands end to end for the tests that derive from it. A command name and its
 * arguments go through the headless caller to the dispatcher and the command table, and come back
 * as an answer that is either resolved or rejected. The helpers turn that answer into a JSON
 * value, an error text or an id, and report the unexpected outcome as a test failure. SQL helpers
 * reach the same database through the pool that the commands find in the state registry, so a test
 * can arrange or inspect rows behind a command.
 */
#pragma once
// The meeting commands as the page calls them: the system's command table behind the headless
// call path, a real run-time, the shared connection to a fresh "chat.db" in a private home and
// an emitter that records every event.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::meetings::test {

using nlohmann::json;
using ::tavro::test::must;

class MeetingTest : public testing::Test {
protected:
    // The pool goes into the state registry before the handle, the dispatcher and the caller are
    // built on top of it. The handle is given the addresses of members of this object, so those
    // members must stay alive for as long as it is in use.
    MeetingTest() {
        runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
        database::DbOpenOptions options;
        options.path = must(database::get_db_path(paths.data_dir()));
        pool = must(database::DbPool::open(options));
        must(states.put(pool));
        app = std::make_unique<AppHandle>(AppHandle::Services{
            .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()});
        dispatcher = std::make_unique<CommandDispatcher>(command_table(), *app);
        caller = std::make_unique<HeadlessCaller>(*dispatcher);
    }
    // The caller goes first so that no new call can start. The run-time is then stopped while the
    // handle, dispatcher and pool still exist, because members are destroyed only after this body
    // ends.
    ~MeetingTest() override {
        caller.reset();
        runtime->stop();
    }

    CommandAnswer call(std::string const& command, json const& arguments) { return caller->call(command, arguments); }
    // Hands over the arguments as raw text, so a test can send a payload that a json value could
    // not express.
    CommandAnswer call_text(std::string const& command, std::string text) {
        return caller->call(command, CommandPayload::from_text(std::move(text)));
    }
    json resolve(std::string const& command, json const& arguments) {
        auto const answer = call(command, arguments);
        if (!answer.resolved()) {
            ADD_FAILURE() << command << " rejected: " << answer.json;
            // The failure is not fatal, so the test goes on with a JSON null. Reading a key of
            // that with `at`, as `create` and `append` do, throws and so ends the test there.
            return nullptr;
        }
        return answer.value();
    }
    std::string reject(std::string const& command, json const& arguments) {
        return rejection_of(command, call(command, arguments));
    }
    // A rejection must carry a JSON string, since `get` throws on any other type. An unexpected
    // success is reported and gives an empty text.
    static std::string rejection_of(std::string const& command, CommandAnswer const& answer) {
        if (answer.resolved()) {
            ADD_FAILURE() << command << " resolved: " << answer.json;
            return "";
        }
        return answer.value().get<std::string>();
    }

    void exec(std::string_view sql) {
        must(pool->with_connection([&](database::Db& db) { return db.execute_batch(sql); }));
    }
    template <typename T>
    T scalar(std::string_view sql) {
        return must(pool->with_connection([&](database::Db& db) { return db.query_one<T>(sql); }));
    }
    // A meeting of `profile` as the page creates it; answers its id.
    std::string create(std::string const& profile = "p1", json extra = json::object()) {
        json arguments{{"profileId", profile}, {"title", "Weekly"}};
        // Keys in `extra` win over the defaults, so passing a "title" replaces "Weekly" and
        // unknown keys are simply added.
        arguments.update(extra);
        return resolve("create_meeting", arguments).at("id").get<std::string>();
    }
    // A segment through the page's append command; answers its id.
    std::string append(std::string const& meeting, std::int64_t seq, std::string const& speaker = "them",
                       std::string const& text = "hello", std::int64_t start_ms = 0) {
        // The segment lasts 10 ms: a start of 0 gives an end of 10.
        json arguments{{"meetingId", meeting}, {"seq", seq},          {"speaker", speaker},
                       {"text", text},         {"startMs", start_ms}, {"endMs", start_ms + 10},
                       {"status", "ok"}};
        return resolve("append_transcript_segment", arguments).at("id").get<std::string>();
    }

    // The order of these members matters: `paths` is read from `home` and `stores` from `paths`
    // while the object is being built, and destruction runs the other way round, so `home` goes
    // last.
    tavro::test::TempAppData home;
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    tavro::test::RecordingEmitter events;
    std::unique_ptr<Runtime> runtime;
    StateRegistry states;
    std::shared_ptr<database::DbPool> pool;
    std::unique_ptr<AppHandle> app;
    std::unique_ptr<CommandDispatcher> dispatcher;
    std::unique_ptr<HeadlessCaller> caller;
};

}  // namespace tavro::meetings::test
