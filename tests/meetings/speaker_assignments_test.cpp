// Speaker assignments through the page's commands: the input reader, the command's checks, the
// natural-key upsert, the delete's tombstone and the list order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/meeting_fixture.hpp"

namespace tavro::meetings::test {
namespace {

// The meeting is created while the fixture is constructed, so it exists before any test body runs.
// Tests that look at events clear the recorder first, so that only their own commands count.
class SpeakerAssignmentsTest : public MeetingTest {
protected:
    // Builds a valid meeting-scope assignment without attendeeEmail or segmentId. Tests overwrite
    // or add members to reach the case they need.
    json input(std::string const& key = "them", std::string const& name = "Guests") const {
        return {{"meetingId", meeting},
                {"source", "channel"},
                {"sourceKey", key},
                {"displayName", name},
                {"scope", "meeting"}};
    }
    // The braces wrap the value as the single argument "input", so an object and a positional
    // array both reach the command the same way.
    json upsert(json const& value) { return resolve("upsert_meeting_speaker_assignment", {{"input", value}}); }
    std::string refuse(json const& value) { return reject("upsert_meeting_speaker_assignment", {{"input", value}}); }
    std::size_t announcements() const { return events.events_named("meeting://segments-updated").size(); }

    // Base classes are constructed before members, so the fixture's create() can already be used
    // here. input() reads this id, which ties its default assignment to an existing meeting.
    std::string meeting = create();
};

TEST_F(SpeakerAssignmentsTest, TheSameNaturalKeyUpdatesOneRowInPlace) {
    events.clear();
    // The blanks around key and name are trimmed before storing. That is why " them " here and
    // "them" below count as the same natural key.
    auto const first = upsert(input(" them ", "  Guests "));
    EXPECT_EQ(first.at("sourceKey"), "them");
    EXPECT_EQ(first.at("displayName"), "Guests");
    EXPECT_TRUE(first.at("attendeeEmail").is_null());
    EXPECT_EQ(first.at("updatedAt").get<std::int64_t>() >= first.at("createdAt").get<std::int64_t>(), true);

    json second_input = input("them", "Acme team");
    // An address made only of blanks is stored as null, not as an empty string.
    second_input["attendeeEmail"] = "   ";
    // A meeting-scope input keeps the segment id it was given (a real segment: the column is a
    // foreign key).
    exec(
        "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at) "
        "VALUES ('kept-as-given', '" +
        meeting + "', 1, 'them', 'x', 0, 1, 'ok', 1)");
    second_input["segmentId"] = "kept-as-given";
    auto const second = upsert(second_input);
    // An unchanged id and createdAt show that the row was updated, not deleted and inserted again.
    EXPECT_EQ(second.at("id"), first.at("id"));
    EXPECT_EQ(second.at("createdAt"), first.at("createdAt"));
    EXPECT_EQ(second.at("displayName"), "Acme team");
    EXPECT_TRUE(second.at("attendeeEmail").is_null());
    EXPECT_EQ(second.at("segmentId"), "kept-as-given");

    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM meeting_speaker_assignments"), 1);
    // The version stands at 3 after only two upserts, so it is not a count of the commands run.
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM meeting_speaker_assignments"), 3);
    // Both writes concern one row, and the queue holds a single upsert entry for it, not one for
    // each write.
    EXPECT_EQ(
        scalar<std::int64_t>(
            "SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'meeting_speaker_assignments' AND op = 'upsert'"),
        1);
    // The update announces as well as the insert. The payload is compared as exact text, so extra
    // members or blanks would fail.
    auto const announced = events.events_named("meeting://segments-updated");
    ASSERT_EQ(announced.size(), 2U);
    EXPECT_EQ(announced[0].payload, R"({"meetingId":")" + meeting + R"("})");
}

TEST_F(SpeakerAssignmentsTest, TheCommandChecksRunInOrderAndWriteNothing) {
    auto const other = create();
    // This segment exists but belongs to the other meeting. A foreign key on the segment id alone
    // would accept it, so the refusal has to come from the command's own comparison of meetings.
    exec(
        "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at) "
        "VALUES ('foreign', '" +
        other + "', 1, 'them', 'x', 0, 1, 'ok', 1)");
    json segment_scope = input();
    segment_scope["scope"] = "segment";
    json foreign = segment_scope;
    foreign["segmentId"] = "foreign";
    struct Case {
        json input;
        std::string text;
    };
    // The first case has a blank key as well as a blank name, and the name is the one reported, so
    // the name is checked before the key. The ideographic space U+3000 and the tab both count as
    // blank. The last two cases have a valid name and key and so get as far as the segment checks.
    std::vector<Case> const cases = {
        {input(" ", "\u3000"), "speaker display name is required"},
        {input("\t", "Bob"), "speaker source key is required"},
        {segment_scope, "segment assignment requires a segment id"},
        {foreign, "Invalid parameter name: segment does not belong to meeting"},
    };
    events.clear();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refuse(c.input), c.text);
    }
    // An unknown meeting passes the command's checks and is stopped by the database, whose own
    // message reaches the caller unchanged.
    json ghost = input();
    ghost["meetingId"] = "ghost";
    EXPECT_EQ(refuse(ghost), "FOREIGN KEY constraint failed");
    // The ghost case got as far as the insert, yet it too announces nothing and leaves no row: the
    // event depends on a successful write.
    EXPECT_EQ(announcements(), 0U);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM meeting_speaker_assignments"), 0);
}

TEST_F(SpeakerAssignmentsTest, TheInputReaderTakesTheArrayFormAndRefusesWhatItCannotRead) {
    // The array form goes by position: meetingId, source, sourceKey, displayName, attendeeEmail,
    // scope, segmentId. An optional value is given as null to keep its place.
    auto const stored =
        upsert(json::array({meeting, "diarization", "SPEAKER_00", "Alice", "a@x.org", "meeting", nullptr}));
    EXPECT_EQ(stored.at("source"), "diarization");
    EXPECT_EQ(stored.at("attendeeEmail"), "a@x.org");
    // An enumerated value may also come as an object with one member whose value is null, so
    // {"channel": null} reads as "channel". The unknown member "ignored" is skipped, not refused.
    auto const one_member = upsert({{"meetingId", meeting},
                                    {"source", {{"channel", nullptr}}},
                                    {"sourceKey", "me"},
                                    {"displayName", "Me myself"},
                                    {"scope", {{"meeting", nullptr}}},
                                    {"ignored", 1}});
    EXPECT_EQ(one_member.at("sourceKey"), "me");

    // Payloads are raw text because a json object holds each key once, and the duplicate sourceKey
    // would be lost before the reader saw it.
    struct Case {
        std::string payload;
        std::string inner;  // what the reader said, inside the dispatcher's argument error
    };
    std::string const m = "\"" + meeting + "\"";
    // The second case lacks source, sourceKey and scope, and source is the one named. Variants are
    // case-sensitive, so "Channel" is unknown. The array must have exactly seven values: both
    // eight and three are refused with their length.
    std::vector<Case> const cases = {
        {R"({"input": {"meetingId": )" + m +
             R"(, "source": "channel", "sourceKey": "a", "sourceKey": "b", "displayName": "X", "scope": "meeting"}})",
         "duplicate field `sourceKey`"},
        {R"({"input": {"meetingId": )" + m + R"(, "displayName": "X"}})", "missing field `source`"},
        {R"({"input": {"meetingId": )" + m + R"(, "source": "channel", "displayName": "X", "scope": "meeting"}})",
         "missing field `sourceKey`"},
        {R"({"input": {"meetingId": )" + m +
             R"(, "source": "Channel", "sourceKey": "a", "displayName": "X", "scope": "meeting"}})",
         "unknown variant `Channel`"},
        {R"({"input": {"meetingId": )" + m +
             R"(, "source": "channel", "sourceKey": 5, "displayName": "X", "scope": "meeting"}})",
         "invalid type: integer `5`"},
        {R"({"input": {"meetingId": )" + m +
             R"(, "source": "channel", "sourceKey": "a", "displayName": "X", "scope": "meeting", "attendeeEmail": 1}})",
         "invalid type: integer `1`"},
        {R"({"input": [)" + m + R"(, "channel", "a", "X", null, "meeting", null, "extra"]})", "invalid length 8"},
        {R"({"input": [)" + m + R"(, "channel", "a"]})", "invalid length 3"},
    };
    events.clear();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.payload);
        auto const text = rejection_of("upsert", call_text("upsert_meeting_speaker_assignment", c.payload));
        EXPECT_NE(text.find(c.inner), std::string::npos) << text;
        // The rejection also has to name the argument, not only what was wrong inside it.
        EXPECT_NE(text.find("input"), std::string::npos) << text;
    }
    EXPECT_EQ(announcements(), 0U);
    // The two rows are the ones stored at the top of this test; no refused payload added a third.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM meeting_speaker_assignments"), 2);
}

TEST_F(SpeakerAssignmentsTest, TheUniqueIndexHoldsWritersOnOtherConnectionsToOneLiveKey) {
    upsert(input());
    // A second connection to the same database file writes with plain SQL, so none of the
    // command's checks or its upsert take part.
    auto other = must(database::Db::open(must(database::get_db_path(paths.data_dir()))));
    // Id and display name differ from the stored row, but meeting, source, key and scope are the
    // same.
    std::string const insert =
        "INSERT INTO meeting_speaker_assignments (id, meeting_id, source, source_key, "
        "display_name, scope, created_at, updated_at) VALUES ('second', '" +
        meeting + "', 'channel', 'them', 'Two', 'meeting', 1, 1)";
    auto refused = other.execute_batch(insert);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("UNIQUE constraint failed"), std::string::npos) << refused.error().message;
    // Once the first is marked deleted (as history sync would), the key is free again, and the
    // deleted row is invisible to the list.
    must(other.execute_batch("UPDATE meeting_speaker_assignments SET deleted_at = 5"));
    // The very same statement now succeeds, so uniqueness covers only rows that are not marked
    // deleted.
    must(other.execute_batch(insert));
    auto const listed = resolve("list_meeting_speaker_assignments", {{"meetingId", meeting}});
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].at("id"), "second");
}

TEST_F(SpeakerAssignmentsTest, DeleteQueuesTheTombstoneThenTheRowGoesAndASecondDeleteFails) {
    auto const first = upsert(input()).at("id").get<std::string>();
    events.clear();
    EXPECT_TRUE(resolve("delete_meeting_speaker_assignment", {{"id", first}}).is_null());
    EXPECT_EQ(events.events_named("meeting://segments-updated").at(0).payload, R"({"meetingId":")" + meeting + R"("})");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM meeting_speaker_assignments"), 0);
    // The queue still knows the row's id, with the operation and the profile, after the row itself
    // is gone.
    EXPECT_EQ(scalar<std::string>("SELECT op || ' ' || profile_id FROM sync_outbox WHERE row_id = '" + first + "'"),
              "tombstone p1");

    // A missing row is an error, not a silent success, and the event count stays at the one from
    // the first delete.
    EXPECT_EQ(reject("delete_meeting_speaker_assignment", {{"id", first}}), "Query returned no rows");
    EXPECT_EQ(announcements(), 1U);
    // A deleted key can be assigned again, but as a new row with a new id.
    auto const again = upsert(input()).at("id").get<std::string>();
    EXPECT_NE(again, first);
}

TEST_F(SpeakerAssignmentsTest, MeetingScopeComesFirstThenOldestAndSegmentScopeReplacesItsKey) {
    exec(
        "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, created_at) "
        "VALUES ('s1', '" +
        meeting + "', 1, 'them', 'x', 0, 1, 'ok', 1)");
    EXPECT_EQ(resolve("list_meeting_speaker_assignments", {{"meetingId", meeting}}), json::array());
    json segment_input = input("SPEAKER_01", "Carol");
    segment_input["scope"] = "segment";
    segment_input["segmentId"] = "s1";
    auto const segment_first = upsert(segment_input);
    // Source and key both change while the segment stays the same, and the row keeps its id. In
    // segment scope the segment identifies the row; source and key are just values to replace.
    segment_input["sourceKey"] = "SPEAKER_02";
    segment_input["source"] = "diarization";
    auto const segment_second = upsert(segment_input);
    EXPECT_EQ(segment_second.at("id"), segment_first.at("id"));
    EXPECT_EQ(segment_second.at("sourceKey"), "SPEAKER_02");
    EXPECT_EQ(segment_second.at("source"), "diarization");
    // Created last on purpose: it is still listed first, so scope outranks age.
    auto const meeting_scope = upsert(input());
    events.clear();
    auto const listed = resolve("list_meeting_speaker_assignments", {{"meetingId", meeting}});
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0].at("id"), meeting_scope.at("id"));
    EXPECT_EQ(listed[1].at("id"), segment_first.at("id"));
    // Listing only reads, so it must not announce anything.
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace tavro::meetings::test
