// The meeting store through the page's commands: records, the meeting rows and their updates,
// transcript segments and the announcements they make.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "meetings/meeting_fixture.hpp"
#include "support/log_capture.hpp"

namespace tavro::meetings::test {
namespace {

using tavro::test::LogCapture;

// Drives the meeting commands by name with JSON arguments and checks each answer together with
// what the command left behind: rows, row versions, outbox entries, events and log lines. Most
// tests create a meeting, run a later command on it, then read the result back through another
// command, the recorded event or direct SQL. exec and insert_raw_meeting write to the tables
// beside the commands, to set up states the commands would not produce. The event recorder also
// holds the announcement of the creation, so a test that looks only at later events clears it
// first.
class MeetingCommandsTest : public MeetingTest {
protected:
    // A meeting row written from outside, for rows the commands would never write.
    void insert_raw_meeting(std::string const& id, std::string const& owner_sql, std::string const& status,
                            std::int64_t started_at) {
        // The text is joined straight into the SQL. owner_sql goes in as an expression, so a
        // caller brings its own quotes ("'p1'") or passes NULL for a row without an owner; id and
        // status are quoted here and must hold no single quote.
        exec("INSERT INTO meetings (id, profile_id, title, started_at, status, created_at, updated_at) VALUES ('" + id +
             "', " + owner_sql + ", 'Raw', " + std::to_string(started_at) + ", '" + status + "', 1, 1)");
    }
};

// Keeps the order of the list, so comparing the result checks the sorting as well as the
// membership. A record without a text id throws and fails the test.
std::vector<std::string> ids_of(json const& list) {
    std::vector<std::string> ids;
    for (auto const& item : list)
        ids.push_back(item.at("id").get<std::string>());
    return ids;
}

// ---- Records ----

// A status text that is no exact member (a newer version's, or a damaged one) leaves its row out of
// the list, so the rest still shows, and fails a read of that one meeting with the conversion text.
TEST_F(MeetingCommandsTest, AStoredStatusThatIsNoExactTextIsLeftOutOfTheListAndFailsItsOwnRead) {
    // Each text is one step away from "done": other case, a leading space, one capital. The status
    // reader must neither fold case nor trim.
    for (std::string const bad : {"DONE", " done", "Done"}) {
        SCOPED_TRACE(bad);
        // The ids "good" and "bad" return in every round, so the rows of the round before have to
        // go first.
        exec("DELETE FROM meetings");
        insert_raw_meeting("good", "'p1'", "done", 2);
        insert_raw_meeting("bad", "'p1'", bad, 1);
        auto const listed = resolve("list_meetings", {{"profileId", "p1"}});
        // An assertion that stops the test, because the next line indexes the first element.
        ASSERT_EQ(listed.size(), 1U);
        EXPECT_EQ(listed[0].at("id"), "good");
        // Index 5 agrees with the zero-based place of status in the record: id 0, title 1,
        // sourceApp 2, startedAt 3, endedAt 4, status 5. A column added before it would change
        // this text.
        EXPECT_EQ(reject("get_meeting", {{"profileId", "p1"}, {"id", "bad"}}),
                  "Conversion error from type Text at index: 5, Unknown meeting status: " + bad);
    }
}

TEST_F(MeetingCommandsTest, ASegmentWithoutSourceReadsAsChannelAndAnUnknownSourceLeavesItOut) {
    auto const meeting = create();
    // Written with SQL so that the label and source are certainly NULL in the table; the "channel"
    // seen below is then filled in on reading.
    exec(
        "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, "
        "speaker_label, speaker_source, created_at) VALUES ('s1', '" +
        meeting + "', 1, 'them', 'hi', 0, 5, 'ok', NULL, NULL, 7)");
    auto const segments = resolve("get_transcript_segments", {{"meetingId", meeting}});
    ASSERT_EQ(segments.size(), 1U);
    EXPECT_EQ(segments[0].at("speakerSource"), "channel");
    // The segment record has no sync columns.
    EXPECT_EQ(
        segments[0].dump(),
        R"({"createdAt":7,"endMs":5,"id":"s1","meetingId":")" + meeting +
            R"(","seq":1,"speaker":"them","speakerLabel":null,"speakerSource":"channel","startMs":0,"status":"ok","text":"hi"})");

    // Each round has one bad value. The first spoils only the source; the second puts the source
    // back to 'channel' and spoils the speaker, so only 'us' can make the row drop out. The update
    // needs no WHERE, as s1 is the only segment.
    for (auto const* damage : {"speaker_source = 'Channel'", "speaker_source = 'channel', speaker = 'us'"}) {
        SCOPED_TRACE(damage);
        exec(std::string("UPDATE transcript_segments SET ") + damage);
        // A damaged segment shortens the list, here to nothing, and does not make the command
        // fail.
        EXPECT_TRUE(resolve("get_transcript_segments", {{"meetingId", meeting}}).empty());
    }
}

TEST_F(MeetingCommandsTest, AFreshMeetingHasEveryKeyInOrderAndNoProfile) {
    auto const answer = call("create_meeting", {{"profileId", "p1"}, {"title", ""}});
    ASSERT_TRUE(answer.resolved()) << answer.json;
    auto const meeting = answer.value();
    std::vector<std::string> keys;
    // The answer text keeps the declared order; read it from the text, not the sorted value.
    auto const ordered = nlohmann::ordered_json::parse(answer.json);
    for (auto const& [key, value] : ordered.items())
        keys.push_back(key);
    // Comparing the whole list catches a missing, an added and a moved key alike. The owner is
    // stored with the row but is no key of the record.
    EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                              "title",
                                              "sourceApp",
                                              "startedAt",
                                              "endedAt",
                                              "status",
                                              "templateId",
                                              "routedSkillSlug",
                                              "agentConversationId",
                                              "notesMarkdown",
                                              "notesStructJson",
                                              "failureReason",
                                              "captureDiagnosticsJson",
                                              "tavroNotesId",
                                              "createdAt",
                                              "updatedAt",
                                              "triggerSource",
                                              "calendarEventId",
                                              "calendarProvider",
                                              "attendeesJson"}));
    EXPECT_EQ(meeting.at("status"), "pending_capture");
    EXPECT_EQ(meeting.at("title"), "");
    // Fields that were not given stay in the record as null; at() would throw if a key were left
    // out.
    for (auto const* key : {"endedAt", "notesMarkdown", "tavroNotesId", "sourceApp", "attendeesJson"})
        EXPECT_TRUE(meeting.at(key).is_null()) << key;
    EXPECT_EQ(meeting.at("id").get<std::string>().size(), 36U);
}

// ---- Meetings ----

TEST_F(MeetingCommandsTest, CreateAnnouncesTheSameRecordBeforeItAnswers) {
    // The two clock readings enclose the command, so the creation time can be checked as a range
    // without knowing its exact value.
    std::int64_t const before = now_ms();
    auto const answer =
        call("create_meeting",
             {{"profileId", "nobody-known"}, {"title", "Kick-off"}, {"sourceApp", ""}, {"attendeesJson", "[]"}});
    std::int64_t const after = now_ms();
    ASSERT_TRUE(answer.resolved()) << answer.json;
    // The event was recorded by the time the answer came back.
    auto const announced = events.events_named("meeting://status");
    ASSERT_EQ(announced.size(), 1U);
    // Compared as text, so the event and the answer must agree in key order and formatting too,
    // not just in their values.
    EXPECT_EQ(announced[0].payload, answer.json);

    auto const meeting = answer.value();
    EXPECT_EQ(meeting.at("sourceApp"), "");  // an empty text stays a text
    // Without a startedAt argument the meeting starts at its creation time.
    EXPECT_EQ(meeting.at("startedAt"), meeting.at("createdAt"));
    EXPECT_EQ(meeting.at("updatedAt"), meeting.at("createdAt"));
    EXPECT_GE(meeting.at("createdAt").get<std::int64_t>(), before);
    EXPECT_LE(meeting.at("createdAt").get<std::int64_t>(), after);
    // A created row stands at version 2, not 1. Other tests build on that: a refused update must
    // leave 2, and six updates after the creation must give 8.
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM meetings"), 2);
    // The owner text is stored as given; the test sets up no profile of that name.
    EXPECT_EQ(scalar<std::string>("SELECT profile_id FROM meetings"), "nobody-known");
    // The two columns are joined into one text, so one comparison covers the operation and the
    // owner the outbox entry carries.
    EXPECT_EQ(scalar<std::string>("SELECT op || ' ' || profile_id FROM sync_outbox WHERE table_name = 'meetings'"),
              "upsert nobody-known");

    // Comes after the selects above, which have no WHERE and count on a single meeting. A given
    // start of 5 is kept, while createdAt still comes from the clock.
    auto const started = resolve("create_meeting", {{"profileId", "p1"}, {"title", "Later"}, {"startedAt", 5}});
    EXPECT_EQ(started.at("startedAt"), 5);
    EXPECT_GE(started.at("createdAt").get<std::int64_t>(), before);
    EXPECT_NE(started.at("id"), meeting.at("id"));
}

TEST_F(MeetingCommandsTest, ListNewestFirstWithItsLimitAndOnlyTheProfilesOwnMeetings) {
    // 55 rows are five more than the default limit. They start at 1000 to 1054, so newest first
    // gives m54 down to m5, and m0 to m4 are cut off.
    for (int i = 0; i < 55; ++i)
        insert_raw_meeting("m" + std::to_string(i), "'p1'", "done", 1'000 + i);
    // This row and the orphan start later than all of p1's, so a list that ignored the owner would
    // show them at the very top, whatever the limit.
    insert_raw_meeting("other", "'p2'", "done", 9'999);
    insert_raw_meeting("orphan", "NULL", "done", 9'999);

    auto const first = resolve("list_meetings", {{"profileId", "p1"}});
    ASSERT_EQ(first.size(), 50U);
    EXPECT_EQ(first[0].at("id"), "m54");
    EXPECT_EQ(first[49].at("id"), "m5");
    // A null limit counts as one left out and gives the default of 50.
    EXPECT_EQ(resolve("list_meetings", {{"profileId", "p1"}, {"limit", nullptr}}).size(), 50U);
    // Zero is a real limit and answers an empty list; it does not fall back to the default.
    EXPECT_EQ(resolve("list_meetings", {{"profileId", "p1"}, {"limit", 0}}), json::array());
    EXPECT_EQ(resolve("list_meetings", {{"profileId", "p1"}, {"limit", 3}}).size(), 3U);
    // A negative limit means no limit, as in SQLite's own LIMIT clause, so all 55 come back.
    auto const all = resolve("list_meetings", {{"profileId", "p1"}, {"limit", -1}});
    EXPECT_EQ(all.size(), 55U);
    // "other" and "orphan" both begin with 'o' and p1's ids with 'm', so the first letter is
    // enough to spot a stray row.
    for (auto const& id : ids_of(all))
        EXPECT_NE(id.front(), 'o') << id;
    // The row without an owner is missing here as well: it belongs to no profile's list.
    EXPECT_EQ(ids_of(resolve("list_meetings", {{"profileId", "p2"}})), std::vector<std::string>{"other"});
}

TEST_F(MeetingCommandsTest, GetAnswersNullForAnotherProfilesMeetingOrAnUnknownId) {
    auto const meeting = create("p1");
    EXPECT_EQ(resolve("get_meeting", {{"profileId", "p1"}, {"id", meeting}}).at("id"), meeting);
    // A meeting of another profile and an id that does not exist give the same null, so the answer
    // does not reveal that the meeting exists.
    EXPECT_TRUE(resolve("get_meeting", {{"profileId", "p2"}, {"id", meeting}}).is_null());
    EXPECT_TRUE(resolve("get_meeting", {{"profileId", "p1"}, {"id", "nope"}}).is_null());
}

// ---- Updates ----

struct StatusCase {
    std::string name;
    json arguments;  // besides the id
    // The failureReason expected after the update; no value means the record must hold null.
    std::optional<std::string> reason;
    // The expected end. It is 40 wherever the case gives no end of its own, because the row is
    // prepared with 40.
    std::optional<std::int64_t> ended_at;
};

TEST_F(MeetingCommandsTest, StatusKeepsAReasonOnlyForFailedAndReadyAndNeverClearsEndOrDiagnostics) {
    // Each case meets a row with the reason 'earlier' and the end 40. For example, "failed" alone
    // turns the reason into null but leaves 40, while "done" with 10 sets 10: the given end wins
    // even when it is earlier. The last case shows that a null end counts as not given and that a
    // status may also arrive as an object with one null member.
    std::vector<StatusCase> const cases = {
        {"failed with an end and a reason",
         {{"status", "failed"}, {"endedAt", 50}, {"failureReason", "mic"}},
         "mic",
         50},
        {"failed without a reason clears it", {{"status", "failed"}}, std::nullopt, 40},
        {"ready keeps its reason", {{"status", "transcript_ready"}, {"failureReason", "llm"}}, "llm", 40},
        {"capturing drops the reason", {{"status", "capturing"}, {"failureReason", "x"}}, std::nullopt, 40},
        {"an earlier end replaces the later", {{"status", "done"}, {"endedAt", 10}}, std::nullopt, 10},
        {"the one-member object form",
         {{"status", {{"agent_running", nullptr}}}, {"endedAt", nullptr}},
         std::nullopt,
         40},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const meeting = create();
        // Version 1 and the deletion mark 9 are set so that the check at the end can see both
        // change. The WHERE is needed because the meetings of earlier rounds are still in the
        // table.
        exec(
            "UPDATE meetings SET failure_reason = 'earlier', ended_at = 40, capture_diagnostics_json = '{\"d\":1}', "
            "row_version = 1, deleted_at = 9 WHERE id = '" +
            meeting + "'");
        // create() announced on the same event name; without this the count below would be two.
        events.clear();
        json arguments = c.arguments;
        arguments["id"] = meeting;
        // The command itself answers null. The changed record travels only in the event, which is
        // why the checks below read the payload.
        EXPECT_TRUE(resolve("update_meeting_status", arguments).is_null());
        auto const announced = events.events_named("meeting://status");
        ASSERT_EQ(announced.size(), 1U);
        auto const record = announced[0].payload_json();
        EXPECT_EQ(record.at("failureReason"), c.reason ? json(*c.reason) : json(nullptr));
        EXPECT_EQ(record.at("endedAt"), c.ended_at ? json(*c.ended_at) : json(nullptr));
        EXPECT_EQ(record.at("captureDiagnosticsJson"), "{\"d\":1}");
        // IFNULL is needed because joining a NULL would make the whole text NULL. "2 live" means
        // that the version rose from 1 to 2 and the deletion mark is gone: a status update brings
        // a deleted row back.
        EXPECT_EQ(scalar<std::string>("SELECT row_version || ' ' || IFNULL(deleted_at, 'live') FROM meetings WHERE "
                                      "id = '" +
                                      meeting + "'"),
                  "2 live");
    }
}

TEST_F(MeetingCommandsTest, NotesTemplateAndRoutedSkillWriteTheirColumnsAndOneOutboxEntry) {
    auto const meeting = create();
    // Gives the row a failure reason, so that the notes update has one to remove.
    resolve("update_meeting_status", {{"id", meeting}, {"status", "failed"}, {"failureReason", "boom"}});
    // The structured notes are not parsed: text that is no valid JSON is stored and read back
    // unchanged, and empty markdown stays an empty text.
    resolve("update_meeting_notes", {{"id", meeting}, {"notesMarkdown", ""}, {"notesStructJson", "{not json"}});
    auto record = resolve("get_meeting", {{"profileId", "p1"}, {"id", meeting}});
    // Storing notes also moves the status to notes_ready and clears the reason, though neither is
    // among the arguments.
    EXPECT_EQ(record.at("status"), "notes_ready");
    EXPECT_TRUE(record.at("failureReason").is_null());
    EXPECT_EQ(record.at("notesMarkdown"), "");
    EXPECT_EQ(record.at("notesStructJson"), "{not json");

    resolve("update_meeting_template", {{"id", meeting}, {"templateId", "discovery"}});
    EXPECT_EQ(resolve("get_meeting", {{"profileId", "p1"}, {"id", meeting}}).at("templateId"), "discovery");
    resolve("update_meeting_template", {{"id", meeting}, {"templateId", nullptr}});
    EXPECT_TRUE(resolve("get_meeting", {{"profileId", "p1"}, {"id", meeting}}).at("templateId").is_null());

    // The conversation has to exist before the meeting points to it, since the column is a foreign
    // key.
    exec("INSERT INTO conversations (id, title, created_at) VALUES ('c1', 'Hand-off', 1)");
    resolve("set_meeting_routed_skill", {{"id", meeting}, {"routedSkillSlug", "crm"}, {"agentConversationId", "c1"}});
    record = resolve("get_meeting", {{"profileId", "p1"}, {"id", meeting}});
    EXPECT_EQ(record.at("routedSkillSlug"), "crm");
    EXPECT_EQ(record.at("agentConversationId"), "c1");
    // Arguments left out clear their columns here; they do not keep the earlier values.
    resolve("set_meeting_routed_skill", {{"id", meeting}});
    record = resolve("get_meeting", {{"profileId", "p1"}, {"id", meeting}});
    EXPECT_TRUE(record.at("routedSkillSlug").is_null());
    EXPECT_TRUE(record.at("agentConversationId").is_null());

    // Create and six updates: the version rose seven times, the outbox holds one entry.
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM meetings"), 8);
    // Seven writes to one row share one outbox entry, while each of them raises the version.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'meetings'"), 1);
    // Announcements are not merged: one for the creation and one for each of the six updates. The
    // recorder was deliberately not cleared.
    EXPECT_EQ(events.events_named("meeting://status").size(), 7U);
}

TEST_F(MeetingCommandsTest, AnUnknownConversationFailsTheRoutedSkillAndAnnouncesNothing) {
    auto const meeting = create();
    events.clear();
    EXPECT_EQ(reject("set_meeting_routed_skill", {{"id", meeting}, {"agentConversationId", "missing"}}),
              "FOREIGN KEY constraint failed");
    EXPECT_TRUE(events.events().empty());
    // Still the version of a fresh meeting, so the failed statement changed nothing.
    EXPECT_EQ(scalar<std::int64_t>("SELECT row_version FROM meetings"), 2);
}

TEST_F(MeetingCommandsTest, AnUpdateOfAnUnknownIdAnswersNullQueuesNothingAndLogsTheSkip) {
    LogCapture logs;
    // Apart from the id these arguments are acceptable, so the unknown id is the only thing left
    // to stop the command. It does so without an error.
    for (auto const& [command, arguments] : std::vector<std::pair<std::string, json>>{
             {"update_meeting_status", {{"id", "ghost"}, {"status", "done"}}},
             {"update_meeting_notes", {{"id", "ghost"}, {"notesMarkdown", "m"}, {"notesStructJson", "{}"}}},
             {"update_meeting_template", {{"id", "ghost"}}},
             {"set_meeting_routed_skill", {{"id", "ghost"}}},
         }) {
        SCOPED_TRACE(command);
        EXPECT_TRUE(resolve(command, arguments).is_null());
    }
    EXPECT_TRUE(events.events().empty());
    // Counts the whole outbox, which works because this test creates no meeting.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
    // One line for each of the four commands, with the same text whichever command skipped.
    EXPECT_EQ(logs.lines_containing("WARN [meeting] emit meeting://status skipped, not found: ghost").size(), 4U);
}

TEST_F(MeetingCommandsTest, BadArgumentsAreRefusedBeforeAnyChange) {
    auto const meeting = create();
    events.clear();
    // Each entry has one fault: a wrong type, a missing field, an unknown or wrongly cased text, a
    // status object with two members, or a fractional seq. The limit 4'294'967'296 is 2^32, one
    // more than 32 bits can hold; cut down to 32 bits it would turn into 0, which is a valid
    // limit, so it must be refused and not shortened.
    std::vector<std::pair<std::string, json>> const cases = {
        {"create_meeting", {{"profileId", "p1"}, {"title", 5}}},
        {"create_meeting", {{"title", "no owner"}}},
        {"list_meetings", {{"profileId", "p1"}, {"limit", 4'294'967'296LL}}},
        {"update_meeting_status", {{"id", meeting}, {"status", "DONE"}}},
        {"update_meeting_status", {{"id", meeting}, {"status", {{"done", nullptr}, {"failed", nullptr}}}}},
        {"update_meeting_status", {{"id", meeting}, {"status", 3}}},
        {"update_meeting_notes", {{"id", meeting}, {"notesMarkdown", "m"}}},
        {"append_transcript_segment",
         {{"meetingId", meeting},
          {"seq", 1},
          {"speaker", "us"},
          {"text", "x"},
          {"startMs", 0},
          {"endMs", 1},
          {"status", "ok"}}},
        {"append_transcript_segment",
         {{"meetingId", meeting},
          {"seq", 1.5},
          {"speaker", "me"},
          {"text", "x"},
          {"startMs", 0},
          {"endMs", 1},
          {"status", "ok"}}},
        {"append_transcript_segment",
         {{"meetingId", meeting},
          {"seq", 1},
          {"speaker", "me"},
          {"text", "x"},
          {"startMs", 0},
          {"endMs", 1},
          {"status", "Gap"}}},
    };
    for (auto const& [command, arguments] : cases) {
        // Several cases share a command, so the trace needs the arguments to tell which one
        // failed.
        SCOPED_TRACE(command + " " + arguments.dump());
        auto const text = reject(command, arguments);
        EXPECT_NE(text.find(command), std::string::npos) << text;  // the dispatcher's argument error names it
    }
    EXPECT_TRUE(events.events().empty());
    // The one row is the meeting made at the start; neither create_meeting case added another.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM meetings"), 1);
    EXPECT_EQ(scalar<std::string>("SELECT status FROM meetings"), "pending_capture");
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM transcript_segments"), 0);
}

// ---- Segments ----

TEST_F(MeetingCommandsTest, SegmentsComeBackBySeqWhateverTheInsertionOrder) {
    auto const meeting = create();
    events.clear();
    // Appended as 3, 1, 2, so a list in insertion order would not pass the checks below.
    append(meeting, 3, "me", "third", 0);
    append(meeting, 1, "them", "first", 900);
    // The end 10 lies before the start 50 and the text is empty; both are stored as given. The
    // status comes in as an object and is answered as the plain text "gap".
    auto const stored = resolve("append_transcript_segment", {{"meetingId", meeting},
                                                              {"seq", 2},
                                                              {"speaker", "me"},
                                                              {"text", ""},
                                                              {"startMs", 50},
                                                              {"endMs", 10},
                                                              {"status", {{"gap", nullptr}}}});
    EXPECT_EQ(stored.at("status"), "gap");
    EXPECT_TRUE(stored.at("speakerLabel").is_null());
    EXPECT_EQ(stored.at("speakerSource"), "channel");
    EXPECT_EQ(stored.at("endMs"), 10);

    auto const segments = resolve("get_transcript_segments", {{"meetingId", meeting}});
    ASSERT_EQ(segments.size(), 3U);
    EXPECT_EQ(segments[0].at("text"), "first");
    // The answer to the append and the later read must be the same record, field for field.
    EXPECT_EQ(segments[1], stored);
    EXPECT_EQ(segments[2].at("text"), "third");
    EXPECT_TRUE(events.events().empty());  // appending announces nothing
    // The append names no profile; the owner in the outbox entry is that of the segment's meeting.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'transcript_segments' AND "
                                   "op = 'upsert' AND profile_id = 'p1'"),
              3);
    EXPECT_EQ(scalar<std::int64_t>("SELECT MIN(row_version) FROM transcript_segments"), 2);
    // An unknown meeting reads as one without segments, not as an error.
    EXPECT_EQ(resolve("get_transcript_segments", {{"meetingId", "nope"}}), json::array());
}

TEST_F(MeetingCommandsTest, ASegmentOfAMissingMeetingFailsOnTheForeignKeyAndQueuesNothing) {
    // These arguments are valid, so the refusal comes from the database and carries its bare text,
    // unlike an argument error, which names the command.
    EXPECT_EQ(reject("append_transcript_segment", {{"meetingId", "ghost"},
                                                   {"seq", 1},
                                                   {"speaker", "me"},
                                                   {"text", "x"},
                                                   {"startMs", 0},
                                                   {"endMs", 1},
                                                   {"status", "ok"}}),
              "FOREIGN KEY constraint failed");
    // No entry may be queued for a segment that was never stored.
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM sync_outbox"), 0);
    EXPECT_EQ(scalar<std::int64_t>("SELECT COUNT(*) FROM transcript_segments"), 0);
}

// ---- Templates and skills ----

TEST_F(MeetingCommandsTest, TheFiveTemplatesInTheirOrder) {
    auto const answer = call("list_meeting_templates", json::object());
    ASSERT_TRUE(answer.resolved());
    auto const templates = answer.value();
    ASSERT_EQ(templates.size(), 5U);
    EXPECT_EQ(ids_of(templates),
              (std::vector<std::string>{"sales_call", "discovery", "one_on_one", "user_interview", "stand_up"}));
    EXPECT_EQ(templates[2].at("name"), "1:1");
    EXPECT_TRUE(answer.json.starts_with(R"([{"id":"sales_call","name":"Sales Call","prompt":"Summarize)"));
    // The list is fixed: a second call gives an equal answer.
    EXPECT_EQ(call("list_meeting_templates", json::object()), answer);
}

// Builds a complete record in which only the slug and the tags vary, so the tags alone decide the
// selection.
json skill(std::string const& slug, std::vector<std::string> const& tags) {
    return {{"slug", slug}, {"name", slug}, {"description", ""}, {"tags", tags}, {"path", "/s/" + slug}};
}

TEST_F(MeetingCommandsTest, SkillsTaggedForMeetingsAreSelectedInOrderWithDuplicatesKept) {
    // Tags are compared without regard to case and with outer white space removed, including the
    // no-break and ideographic spaces around f's tag. "Meeting-Mode" is accepted but "meeting
    // mode" with a space is not, and e's near misses fail. c has two tags yet appears once, while
    // the slug a appears twice because two entries carry it.
    json const skills = json::array({
        skill("a", {" Meeting "}),
        skill("b", {"meeting mode"}),
        skill("c", {"MEETING_MODE", "meetings"}),
        skill("d", {}),
        skill("a", {"Meeting-Mode"}),
        skill("e", {"meetingz", "meet"}),
        skill("f", {"\u00A0meetings\u3000"}),
    });
    EXPECT_EQ(resolve("select_meeting_skills", {{"skills", skills}}), json({"a", "c", "a", "f"}));
    EXPECT_EQ(resolve("select_meeting_skills", {{"skills", json::array()}}), json::array());
    // The tag would match, but one entry without its path makes the whole call fail; the entry is
    // not just passed over.
    json incomplete = skill("x", {"meeting"});
    incomplete.erase("path");
    EXPECT_NE(reject("select_meeting_skills", {{"skills", json::array({incomplete})}}).find("missing field `path`"),
              std::string::npos);
}

}  // namespace
}  // namespace tavro::meetings::test
