/*
 * Checks which agent sessions are stopped when a profile is removed. A scripted runtime answers
 * the list and terminate requests, a real chat database says which conversations belong to which
 * profile, and the tests read the recorded requests and the log. The clean-up reports through
 * nothing else, since a refusal or a timeout does not reach its caller. A test must script the
 * runtime and start it before calling the clean-up, which does not start one itself.
 */
#include "agents/profile_session_cleanup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/runtime_fixture.hpp"
#include "database/connection.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"

namespace tavro::agents {
namespace {

using json = nlohmann::json;
using test::must;
using test_support::RuntimeClientTest;

json cleanup_answer_frame(json result) { return {{"jsonrpc", "2.0"}, {"id", "$id"}, {"result", std::move(result)}}; }
// The message ends up in the warning about the session, as "busy" does in the first test.
json cleanup_refusal_frame(std::string message) {
    return {{"jsonrpc", "2.0"}, {"id", "$id"}, {"error", {{"message", std::move(message)}}}};
}

class ProfileCleanupTest : public RuntimeClientTest {
protected:
    // Profile p1 owns two conversations and p2 one, so a stop that ignored the owner would show.
    // The pool goes into the registry because the clean-up reaches the database through the app
    // handle.
    void SetUp() override {
        pool = database::test::open_chat_db(paths.data_dir());
        must(pool->with_connection([](database::Db& db) -> Result<void> {
            database::test::insert_conversation(db, "mine", "p1");
            database::test::insert_conversation(db, "mine-too", "p1");
            database::test::insert_conversation(db, "theirs", "p2");
            return {};
        }));
        must(states.put(pool));
    }

    // Starts the runtime as the page would, so that the clean-up finds it running.
    void start_runtime() { must(run(state->ensure_started(app))); }

    // Works on profile p1 throughout and blocks until the clean-up has ended. It yields no result,
    // so tests look at requests and logs afterwards.
    void terminate(std::vector<std::string> known, std::chrono::milliseconds limit = kProfileSessionStopLimit) {
        run(terminate_profile_agent_sessions(app, "p1", std::move(known), limit));
    }

    // Keeps the order in which the requests were recorded, which lets a test check the order of
    // the stops as well.
    std::vector<std::string> terminated_ids() const {
        std::vector<std::string> ids;
        for (auto const& request : recorded_requests())
            if (request["method"] == "provider_terminate") ids.push_back(request["params"]["sessionId"]);
        return ids;
    }

    std::shared_ptr<database::DbPool> pool;
};

TEST_F(ProfileCleanupTest, OnlyTheProfilesSessionsAreStopped) {
    // Of the seven entries listed, "theirs" belongs to p2, "none" is in no conversation, one has
    // no id and one has a number for an id; all four are passed over. "known" is not in the
    // database and is kept because the caller names it.
    use_scripted_runtime(
        {{"provider_list_sessions",
          {cleanup_answer_frame(json::parse(
              R"([{"id":"theirs"},{"id":"known"},{"x":1},{"id":"mine"},{"id":"none"},{"id":7},{"id":"mine-too"}])"))}},
         {"provider_terminate", {{"$calls", {{cleanup_refusal_frame("busy")}, {cleanup_answer_frame({})}}}}}});
    start_runtime();
    test::LogCapture logs;
    terminate({"known"});
    // The known one first, then the database's, each in listed order; the first refusal does not
    // stop the rest.
    EXPECT_EQ(terminated_ids(), (std::vector<std::string>{"known", "mine", "mine-too"}));
    for (auto const& request : recorded_requests()) {
        if (request["method"] == "provider_terminate") {
            // The stops all carry the same id, so it is no running count across them.
            EXPECT_EQ(request["id"], 10);
        }
    }
    EXPECT_EQ(logs.lines_containing("Failed to terminate agent session known during profile removal: busy").size(), 1u);
    // Three stops are sent and the first is refused, so 2 are counted.
    EXPECT_EQ(logs.lines_containing("Stopped 2 agent session(s) for the removed profile").size(), 1u);
}

TEST_F(ProfileCleanupTest, NoRuntimeRunningMeansNothingAtAll) {
    use_scripted_runtime(json::object());
    test::LogCapture logs;
    terminate({"known"});
    // A pid of 0 means that no runtime is registered: the clean-up must not start one just to ask
    // for sessions.
    EXPECT_EQ(state->active_pid(), 0u);
    EXPECT_TRUE(recorded_requests().empty());
    EXPECT_TRUE(logs.lines_containing("[ProviderRuntime]").empty());
}

TEST_F(ProfileCleanupTest, NothingListedOrAnObjectStopsNothingAndSaysNothing) {
    // The first list is an empty array, the second an object where an array is expected.
    use_scripted_runtime(
        {{"provider_list_sessions",
          {{"$calls", {{cleanup_answer_frame(json::array())}, {cleanup_answer_frame({{"id", "mine"}})}}}}}});
    start_runtime();
    test::LogCapture logs;
    terminate({});
    // Even a session the caller knows is left alone when the answer is not a list.
    terminate({"mine"});
    EXPECT_TRUE(terminated_ids().empty());
    EXPECT_TRUE(logs.lines_containing("[ProviderRuntime]").empty());
}

TEST_F(ProfileCleanupTest, ARuntimeThatNeverListsTimesOut) {
    // With no frames scripted for the list request, the runtime takes the request and never
    // answers it.
    use_scripted_runtime({{"provider_list_sessions", json::array()}});
    start_runtime();
    test::LogCapture logs;
    // The shorter limit keeps the test quick and appears in the message as 1s. The call still
    // returns normally, so the removal can go on.
    terminate({}, 1s);
    EXPECT_EQ(
        logs.lines_containing("Profile-scoped agent stop timed out after 1s; removal continues to revocation").size(),
        1u);
}

TEST_F(ProfileCleanupTest, AKnownListSettlesWithoutTheDatabase) {
    use_scripted_runtime(json::object());
    pool.reset();
    // A registry without a pool makes any need for the database show up as an error.
    StateRegistry without_db;
    AppHandle bare{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &without_db, .events = &emitter, .runtime = runtime.get()}};
    // Both listed ids are already known, so no lookup is needed. The result follows the runtime's
    // list, b before a, and not the order of the known ids.
    auto owned = run(profile_owned_session_ids(bare, "p1", {"a", "b"}, {"b", "a"}));
    EXPECT_EQ(must(std::move(owned)), (std::vector<std::string>{"b", "a"}));
    // "c" is listed but not known, so its owner has to be looked up and the call fails.
    auto needs_db = run(profile_owned_session_ids(bare, "p1", {"a"}, {"a", "c"}));
    EXPECT_FALSE(needs_db.has_value());
}

}  // namespace
}  // namespace tavro::agents
