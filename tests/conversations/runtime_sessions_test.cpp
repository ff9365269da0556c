/*
 * Exercises the commands for runtime sessions and their events, from creation through listing,
 * updating and resuming to deletion. The helpers wrap the commands with p1 as the usual profile
 * and return either raw text, for exact comparison, or parsed JSON, for single fields. Sessions
 * and events are linked in both directions: adding an event stamps its session, and deleting a
 * session takes its events along. A parameterized suite then asks for sessions that the calling
 * profile does not own and compares the tables before and after.
 */
#include "conversations/runtime_sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <vector>

#include "conversations/conversation_fixture.hpp"

namespace tavro::conversations::test {
namespace {

using testing::ElementsAre;

class SessionTest : public ConversationTest {
protected:
    // The answer's text, so that the key order shows.
    std::string create(std::string const& id, std::string const& profile = "p1",
                       std::optional<std::string> const& thread = std::nullopt) {
        // The project root has odd blanks so that any trimming or path clean-up would show in the
        // answer. The policy is a string that happens to contain JSON, and an absent thread is
        // sent as an explicit null.
        return call("create_runtime_session", {{"profileId", profile},
                                               {"id", id},
                                               {"title", "Session " + id},
                                               {"environment", "browser"},
                                               {"threadId", thread ? json(*thread) : json(nullptr)},
                                               {"projectRoot", " ./as given "},
                                               {"policy", R"({"allow":[]})"}})
            .json;
    }
    // A session the profile cannot see gives JSON null and no error, so callers can compare the
    // result with nullptr.
    json get(std::string const& id, std::string const& profile = "p1") {
        return resolve("get_runtime_session", {{"profileId", profile}, {"id", id}});
    }
    std::string get_text(std::string const& id) {
        return call("get_runtime_session", {{"profileId", "p1"}, {"id", id}}).json;
    }
    // Sends no status, content or metadata, so the answer shows the defaults for all three.
    std::string add_event(std::string const& id, std::string const& session, std::string const& profile = "p1") {
        return call("add_session_event", {{"profileId", profile},
                                          {"id", id},
                                          {"sessionId", session},
                                          {"eventType", "content"},
                                          {"title", "Event " + id}})
            .json;
    }
    std::vector<std::string> ids_of(json const& records) {
        std::vector<std::string> ids;
        for (auto const& r : records)
            ids.push_back(r.at("id").get<std::string>());
        return ids;
    }
};

TEST_F(SessionTest, ACreatedSessionIsIdleAndReadsBackAsCreated) {
    auto const created = create("s1", "p1", "thread-1");
    EXPECT_EQ(created,
              R"({"id":"s1","profile_id":"p1","title":"Session s1","status":"idle","environment":"browser",)"
              R"("context":null,"policy":"{\"allow\":[]}","thread_id":"thread-1","project_root":" ./as given ",)"
              R"("created_at":1700000000000,"updated_at":1700000000000,"resumed_at":null})");
    // The same text from both commands shows that creation answers with the record as stored.
    EXPECT_EQ(get_text("s1"), created);
}

TEST_F(SessionTest, AnExistingIdIsRefusedAndTheFirstSessionStays) {
    create("s1");
    // The second attempt comes from p2 and is still refused: session ids are unique across all
    // profiles, not within one.
    EXPECT_EQ(reject("create_runtime_session",
                     {{"profileId", "p2"}, {"id", "s1"}, {"title", "other"}, {"environment", "desktop"}}),
              "UNIQUE constraint failed: runtime_sessions.id");
    EXPECT_EQ(get("s1").at("title"), "Session s1");
}

TEST_F(SessionTest, ListsTheProfilesMostRecentlyUpdatedFirst) {
    // Every session has its own millisecond, so s60 is the most recent. The even-numbered ones
    // share a thread for the filter case further down.
    for (int n = 1; n <= 60; ++n) {
        clock.advance_ms(1);
        create("s" + std::to_string(n), "p1", n % 2 == 0 ? std::optional<std::string>("even") : std::nullopt);
    }
    // Two sessions that must not show up. This one shares the thread "even" with sessions of p1,
    // so filtering by thread alone would let it in. The one without a profile has the latest
    // updated_at and would head the list if it got through.
    create("foreign", "p2", "even");
    exec(
        "INSERT INTO runtime_sessions (id, profile_id, title, created_at, updated_at) VALUES ('ownerless', NULL, "
        "'t', 1, 9999999999999)");

    auto const listed = resolve("list_runtime_sessions", {{"profileId", "p1"}});
    // With no limit given the list stops at 50, which leaves s60 down to s11 out of the 60
    // created.
    ASSERT_EQ(listed.size(), 50u);
    EXPECT_EQ(listed.front().at("id"), "s60");
    EXPECT_EQ(listed.back().at("id"), "s11");

    struct Case {
        std::string_view label;
        json arguments;
        std::vector<std::string> ids;
    };
    // The thread case shows that filtering comes before the limit. Cutting to two first would
    // leave s60 and s59, and the filter would then return s60 alone.
    std::vector<Case> const cases = {
        {"limit", {{"profileId", "p1"}, {"limit", 3}}, {"s60", "s59", "s58"}},
        {"limit_zero", {{"profileId", "p1"}, {"limit", 0}}, {}},
        {"thread", {{"profileId", "p1"}, {"limit", 2}, {"threadId", "even"}}, {"s60", "s58"}},
        {"empty_profile", {{"profileId", "p3"}}, {}},
    };
    for (auto const& c : cases)
        EXPECT_EQ(ids_of(resolve("list_runtime_sessions", c.arguments)), c.ids) << c.label;
    // A negative limit lifts the default of 50. All 60 sessions of p1 come back, without the
    // foreign and the ownerless one.
    EXPECT_EQ(resolve("list_runtime_sessions", {{"profileId", "p1"}, {"limit", -1}}).size(), 60u);
}

TEST_F(SessionTest, UpdateWritesOnlyTheGivenFields) {
    create("s1");
    clock.advance_ms(10);
    resolve("update_runtime_session", {{"profileId", "p1"}, {"id", "s1"}, {"status", "waiting_approval"}});
    auto after = get("s1");
    EXPECT_EQ(after.at("status"), "waiting_approval");
    EXPECT_EQ(after.at("updated_at"), kStartMs + 10);
    EXPECT_EQ(after.at("title"), "Session s1");
    EXPECT_EQ(after.at("context"), nullptr);

    clock.advance_ms(10);
    // A null counts as not given. With no field left to write, the row is not even stamped: the
    // whole record, updated_at included, equals the earlier one although the clock has moved on.
    resolve("update_runtime_session",
            {{"profileId", "p1"}, {"id", "s1"}, {"title", nullptr}, {"status", nullptr}, {"context", nullptr}});
    EXPECT_EQ(get("s1"), after);

    // An empty string is a value, unlike null, so the title is really cleared. The new updated_at
    // is 20 ms after creation: 10 ms before the first update and 10 ms before the one that wrote
    // nothing.
    resolve("update_runtime_session",
            {{"profileId", "p1"}, {"id", "s1"}, {"title", ""}, {"context", "{}"}, {"policy", "p"}, {"threadId", "t"}});
    EXPECT_EQ(get_text("s1"),
              R"({"id":"s1","profile_id":"p1","title":"","status":"waiting_approval","environment":"browser",)"
              R"("context":"{}","policy":"p","thread_id":"t","project_root":" ./as given ",)"
              R"("created_at":1700000000000,"updated_at":1700000000020,"resumed_at":null})");
}

TEST_F(SessionTest, ResumingMakesAnyStatusRunning) {
    create("s1");
    // Puts the session into a finished state first, since resuming has to work from there too and
    // not only from idle.
    resolve("update_runtime_session", {{"profileId", "p1"}, {"id", "s1"}, {"status", "completed"}});
    clock.advance_ms(7);
    EXPECT_EQ(call("resume_runtime_session", {{"profileId", "p1"}, {"id", "s1"}}).json, "null");
    auto const resumed = get("s1");
    EXPECT_EQ(resumed.at("status"), "running");
    EXPECT_EQ(resumed.at("resumed_at"), kStartMs + 7);
    EXPECT_EQ(resumed.at("updated_at"), kStartMs + 7);
}

TEST_F(SessionTest, DeletingRemovesTheSessionAndItsEvents) {
    create("s1");
    create("s2");
    add_event("e1", "s1");
    add_event("e2", "s1");
    add_event("e3", "s2");
    EXPECT_EQ(call("delete_runtime_session", {{"profileId", "p1"}, {"id", "s1"}}).json, "null");
    EXPECT_EQ(get("s1"), nullptr);
    // The event of s2 is the only one left, so the deletion reaches just the events of the deleted
    // session.
    EXPECT_EQ(scalar<std::string>("SELECT json_group_array(id) FROM session_events"), R"(["e3"])");
}

// Another profile's session, and one stored without a profile, must be out of reach of every
// command: reads find nothing, writes find no row, and nothing changes.
struct ForeignCase {
    std::string_view label;
    std::string command;
    std::string arguments;
    std::string answer;  // exact JSON when it resolves
    // Decides which branch the test takes: empty means the command must resolve with the answer
    // above, anything else is the exact error expected.
    std::string error;
};
void PrintTo(ForeignCase const& c, std::ostream* out) { *out << c.label; }

class ForeignSessionTest : public SessionTest, public testing::WithParamInterface<ForeignCase> {
protected:
    // The ownerless session goes in by SQL with a NULL profile. Cases ask for it with an empty
    // profile id, which must not match NULL.
    void SetUp() override {
        create("theirs", "p2");
        add_event("their-event", "theirs", "p2");
        exec(
            "INSERT INTO runtime_sessions (id, profile_id, title, created_at, updated_at) "
            "VALUES ('ownerless', NULL, 't', 1, 1);"
            "INSERT INTO session_events (id, session_id, event_type, title, created_at) "
            "VALUES ('ownerless-event', 'ownerless', 'content', 't', 1)");
    }
    // Folds both tables into one JSON text, so a single comparison covers every row. The
    // timestamps are included, so a write that merely touches a session counts as a change.
    std::string snapshot() {
        return scalar<std::string>(
            "SELECT json_array((SELECT json_group_array(json_array(id, profile_id, title, status, context, policy, "
            "thread_id, updated_at, resumed_at)) FROM runtime_sessions), (SELECT json_group_array(json_array(id, "
            "session_id, status)) FROM session_events))");
    }
};

TEST_P(ForeignSessionTest, FindsNothingAndChangesNothing) {
    auto const& c = GetParam();
    auto const before = snapshot();
    // Time has to pass between the snapshots. Otherwise a write that stamps updated_at with the
    // current time could leave the same value and go unseen.
    clock.advance_ms(100);
    auto const answer = call(c.command, json::parse(c.arguments));
    if (c.error.empty()) {
        EXPECT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.json, c.answer);
    } else {
        EXPECT_FALSE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.value(), c.error);
    }
    EXPECT_EQ(snapshot(), before);
}

// The error for a write whose profile and id match no session.
std::string const kNoRows = "Query returned no rows";

// Reads answer null or an empty list, while writes to a session fail with kNoRows. An update
// without fields fails as well, so the session is looked up even when there is nothing to write.
// Changing an event's status is the exception: it answers null for a foreign or unknown event, so
// only the snapshot shows that nothing was written. A missing profile is refused while the
// arguments are read.
INSTANTIATE_TEST_SUITE_P(
    Commands, ForeignSessionTest,
    testing::Values(
        ForeignCase{"get", "get_runtime_session", R"({"profileId":"p1","id":"theirs"})", "null", ""},
        ForeignCase{"get_ownerless", "get_runtime_session", R"({"profileId":"","id":"ownerless"})", "null", ""},
        ForeignCase{"list", "list_runtime_sessions", R"({"profileId":"p1"})", "[]", ""},
        ForeignCase{"update", "update_runtime_session", R"({"profileId":"p1","id":"theirs","status":"x"})", "",
                    kNoRows},
        ForeignCase{"update_ownerless", "update_runtime_session", R"({"profileId":"","id":"ownerless","title":"x"})",
                    "", kNoRows},
        ForeignCase{"update_without_fields", "update_runtime_session", R"({"profileId":"p1","id":"theirs"})", "",
                    kNoRows},
        ForeignCase{"resume", "resume_runtime_session", R"({"profileId":"p1","id":"theirs"})", "", kNoRows},
        ForeignCase{"delete", "delete_runtime_session", R"({"profileId":"p1","id":"theirs"})", "", kNoRows},
        ForeignCase{"delete_unknown", "delete_runtime_session", R"({"profileId":"p1","id":"nope"})", "", kNoRows},
        ForeignCase{"add_event", "add_session_event",
                    R"({"profileId":"p1","id":"mine","sessionId":"theirs","eventType":"content","title":"t"})", "",
                    kNoRows},
        ForeignCase{"add_event_ownerless", "add_session_event",
                    R"({"profileId":"","id":"mine","sessionId":"ownerless","eventType":"content","title":"t"})", "",
                    kNoRows},
        ForeignCase{"get_events", "get_session_events", R"({"profileId":"p1","sessionId":"theirs"})", "[]", ""},
        ForeignCase{"get_events_ownerless", "get_session_events", R"({"profileId":"","sessionId":"ownerless"})", "[]",
                    ""},
        ForeignCase{"update_event_status", "update_session_event_status",
                    R"({"profileId":"p1","id":"their-event","status":"error"})", "null", ""},
        ForeignCase{"update_unknown_event_status", "update_session_event_status",
                    R"({"profileId":"p2","id":"nope","status":"error"})", "null", ""},
        ForeignCase{"missing_profile_is_refused", "get_runtime_session", R"({"id":"theirs"})", "",
                    "invalid args `profileId` for command `get_runtime_session`: command get_runtime_session missing "
                    "required key profileId"}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(SessionTest, AnAddedEventDefaultsToCompletedAndStampsItsSession) {
    create("s1");
    clock.advance_ms(42);
    auto const added = add_event("e1", "s1");
    EXPECT_EQ(added, R"({"id":"e1","session_id":"s1","event_type":"content","title":"Event e1","content":null,)"
                     R"("metadata":null,"status":"completed","created_at":1700000000042})");
    // Listing wraps the very text that adding returned, so both commands give an event in the same
    // form.
    EXPECT_EQ(call("get_session_events", {{"profileId", "p1"}, {"sessionId", "s1"}}).json, "[" + added + "]");
    // The session takes the time of its newest event, which moves it up in a list sorted by last
    // update.
    EXPECT_EQ(get("s1").at("updated_at"), kStartMs + 42);

    // The default status applies only when the key is absent: an empty string is kept as given.
    // Metadata is stored as plain text and need not parse as JSON.
    auto const with_status = resolve("add_session_event", {{"profileId", "p1"},
                                                           {"id", "e2"},
                                                           {"sessionId", "s1"},
                                                           {"eventType", "error"},
                                                           {"title", "t"},
                                                           {"content", "c"},
                                                           {"metadata", "not even json"},
                                                           {"status", ""}});
    EXPECT_EQ(with_status.at("status"), "");
    EXPECT_EQ(with_status.at("metadata"), "not even json");
}

TEST_F(SessionTest, AnEventIdIsAddedOnce) {
    create("s1");
    add_event("e1", "s1");
    // Moves the clock so that a stamp from the refused event would be visible. The session must
    // still show the time of the first event, which means a failed insert leaves no trace on it.
    clock.advance_ms(5);
    EXPECT_EQ(
        reject("add_session_event",
               {{"profileId", "p1"}, {"id", "e1"}, {"sessionId", "s1"}, {"eventType", "other"}, {"title", "again"}}),
        "UNIQUE constraint failed: session_events.id");
    EXPECT_EQ(resolve("get_session_events", {{"profileId", "p1"}, {"sessionId", "s1"}})[0].at("title"), "Event e1");
    EXPECT_EQ(get("s1").at("updated_at"), kStartMs);
}

TEST_F(SessionTest, ReadsEventsOldestFirstInAdditionOrderWithinAMillisecond) {
    create("s1");
    for (int n = 1; n <= 501; ++n) {
        // The clock moves at e3, e6 and so on, so e3, e4 and e5 share a timestamp. Such ties must
        // fall back to the order of addition; sorting by id as text would put e10 before e2.
        if (n % 3 == 0) clock.advance_ms(1);  // several events share each millisecond
        add_event("e" + std::to_string(n), "s1");
    }
    auto const events = resolve("get_session_events", {{"profileId", "p1"}, {"sessionId", "s1"}});
    // The default limit of 500 keeps the oldest events and leaves out e501, whereas a message
    // limit keeps the newest.
    ASSERT_EQ(events.size(), 500u);
    std::vector<std::string> expected;
    for (int n = 1; n <= 500; ++n)
        expected.push_back("e" + std::to_string(n));
    EXPECT_EQ(ids_of(events), expected);
    EXPECT_EQ(resolve("get_session_events", {{"profileId", "p1"}, {"sessionId", "s1"}, {"limit", 0}}), json::array());
    // As for sessions, 0 gives nothing and a negative limit gives everything, here all 501.
    EXPECT_EQ(resolve("get_session_events", {{"profileId", "p1"}, {"sessionId", "s1"}, {"limit", -1}}).size(), 501u);
}

TEST_F(SessionTest, UpdatesAnEventStatusOfTheProfilesOwnSession) {
    create("s1");
    add_event("e1", "s1");
    EXPECT_EQ(call("update_session_event_status", {{"profileId", "p1"}, {"id", "e1"}, {"status", "error"}}).json,
              "null");
    // The command answers null whether or not it found the event, so the new status has to be read
    // back.
    EXPECT_EQ(resolve("get_session_events", {{"profileId", "p1"}, {"sessionId", "s1"}})[0].at("status"), "error");
}

}  // namespace
}  // namespace tavro::conversations::test
