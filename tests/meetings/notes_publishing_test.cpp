// Publishing a meeting's notes and keeping the note's title in step, on a real "chat.db" and
// against the vendor stand-in: the stored note id and its events, the failure event's cut body, the
// publish slot, the replaced note's deletion, renames during a publish, the ordered reconciles,
// and generating notes through to the created note.
#include "meetings/notes_publishing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "erasure/erasure_test_support.hpp"
#include "meetings/meeting_store.hpp"

namespace tavro::meetings {
namespace {

using nlohmann::json;
using support::Reply;
using support::VendorStandIn;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Follows publishes, renames and generated notes from the call to their traces: the requests the
// vendor recorded, the events sent out and the meeting's row. The work runs in background tasks
// counted by notes_tasks_in_flight, so a test starts it, calls settle and then asserts. Where
// timing matters, a ReplyGate holds a vendor reply open, the test changes something in the
// meantime, and releasing the gate lets the task go on. The publish slot of a meeting and the note
// id in its row are the state that these paths share.
constexpr char kOldNote[] = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Polls for up to ten seconds.
template <class F>
bool eventually(F condition) {
    // 2000 pauses of 5 ms make up the ten seconds; the time spent in the condition itself comes on
    // top.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Gives the same answer to any prompt, with prose and a block holding one action item, so a test
// can follow that item into the published note.
class Answering final : public Completer {
public:
    boost::asio::awaitable<Result<std::string>> complete(AppHandle&, CompletionRequest, std::string) override {
        co_return std::string("Decided things.\n```json\n{\"summary\":\"S\",\"action_items\":[\"Ship it\"]}\n```");
    }
};

class NotesPublishing : public erasure::test::ErasureTest {
protected:
    void TearDown() override {
        // The tasks use the app and the vendor, so they must have ended before the base class
        // tears down. The count is not tied to this fixture, so a task left over here could also
        // hold up the next test.
        EXPECT_TRUE(eventually([] { return notes_tasks_in_flight() == 0; }));
        ErasureTest::TearDown();
    }
    // Adds a meeting owned by ana, with ids running m1, m2 and so on within a test. Passing
    // nullopt as notes leaves out the notes record, the state in which a republish is refused.
    std::string meeting(std::string title = "Weekly", std::optional<std::string> notes = "The notes") {
        auto const id = "m" + std::to_string(++m_meetings);
        app->db([&](database::Db& db) -> Result<void> {
            NewMeeting record;
            record.profile_id = ana.id;
            record.id = id;
            record.title = title;
            TRY(insert_meeting(db, record));
            if (notes) TRY(set_meeting_notes_record(db, id, *notes, R"({"actionItems":["One"]})"));
            return Result<void>{};
        });
        return id;
    }
    // Gives nothing both for a missing meeting and for one without a note, so a test that cares
    // about the difference has to check the row itself.
    std::optional<std::string> note_of(std::string const& id) {
        return app->db([&](database::Db& db) -> Result<std::optional<std::string>> {
            auto found = TRY(get_meeting_title_and_tavro_notes_id(db, id));
            return found ? found->second : std::nullopt;
        });
    }
    // Writes the id straight into the row, which lets a test begin with a published meeting, or
    // with an id that is not a UUID.
    void link(std::string const& id, std::string const& note) {
        app->db([&](database::Db& db) { return set_meeting_tavro_notes_id_record(db, id, note); });
    }
    // Returns once the task is spawned, before the vendor has answered. The texts handed over are
    // fixed and differ from the stored "The notes", so the content of a request shows which of the
    // two was used.
    void publish(std::string const& id, NotesClientOptions options = {}) {
        spawn_tavro_notes_publish(app->app(), id, "N", {"A"}, "T", std::move(options));
    }
    void settle() {
        // A failed ASSERT leaves this helper but not the test that called it: after a timeout the
        // test is marked failed and its body still runs on.
        ASSERT_TRUE(eventually([] { return notes_tasks_in_flight() == 0; }));
    }
    std::vector<json> events_named(std::string_view name) {
        std::vector<json> out;
        for (auto const& event : app->events().events_named(name))
            out.push_back(event.payload_json());
        return out;
    }
    // Runs a command to its end and folds the outcome into one string, "null" for success or else
    // the error's message. A command name that matches neither branch leaves "unset".
    std::string answer_of(std::string command, json args) {
        // The lambda is a temporary that captures by reference. It lasts until the end of this
        // statement, which is enough because run returns the finished answer.
        return app->run([&]() -> boost::asio::awaitable<std::string> {
            Result<void> done = fail(ErrorKind::Internal, "unset");
            if (command == "republish") done = co_await republish_meeting_to_tavro_notes(app->app(), args["id"]);
            if (command == "rename") done = co_await update_meeting_title(app->app(), args["id"], args["title"]);
            co_return done ? std::string("null") : done.error().message;
        }());
    }
    std::string notes_path = std::string(VendorStandIn::kNotesPath);
    int m_meetings = 0;
};

TEST_F(NotesPublishing, ARepublishStoresTheNewNoteAnnouncesItAndDeletesTheOldOne) {
    auto const id = meeting();
    vendor->add_published_note(kOldNote);
    link(id, kOldNote);
    EXPECT_EQ(answer_of("republish", {{"id", id}}), "null");
    settle();
    auto const note = note_of(id);
    ASSERT_TRUE(note && *note != kOldNote);
    auto const sent = vendor->requests("POST", notes_path);
    ASSERT_THAT(sent, SizeIs(1));
    // A republish builds the content from the row: the stored notes and the item "One". The
    // meeting has no transcript segments, so the last heading stands empty.
    EXPECT_EQ(json::parse(sent[0].body)["content"],
              "## Notes\n\nThe notes\n\n## Action items\n\n- One\n\n## Transcript\n\n\n");
    EXPECT_THAT(events_named(kNotesPublishedEvent), ElementsAre(json{{"meetingId", id}, {"tavroNotesId", *note}}));
    auto const statuses = events_named(kMeetingStatusEvent);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back()["tavroNotesId"], *note);
    // Polled for, since the deletion need not be finished when settle returns.
    EXPECT_TRUE(eventually([&] { return vendor->deleted_notes() == std::vector<std::string>{kOldNote}; }));
}

TEST_F(NotesPublishing, ANonUuidPreviousIdIsNotDeleted) {
    auto const id = meeting();
    link(id, "abc");
    publish(id);
    settle();
    EXPECT_NE(note_of(id), "abc");
    // An empty list proves something only after background work has had its chance to send a
    // deletion.
    await_background();
    EXPECT_TRUE(vendor->deleted_notes().empty());
}

TEST_F(NotesPublishing, FailuresReachThePageWithTheBodyCutAtACharacter) {
    ::tavro::test::LogCapture logs;
    auto const id = meeting();
    // byte 2048 is the second byte of "é"
    std::string const body = std::string(2047, 'a') + "\xC3\xA9" + std::string(2951, 'b');
    vendor->script("POST", notes_path, Reply::text(503, body));
    publish(id, NotesClientOptions{.api_base = {}, .timers = &steady_timers(), .waits = {}});
    settle();
    // The vendor reports success, but "abc" is not a UUID and so counts as no id at all.
    vendor->script("POST", notes_path, Reply::json(200, R"({"data":{"id":"abc"}})"));
    publish(id);
    settle();
    auto const failed = events_named(kNotesPublishFailedEvent);
    // One event for each publish and not for each attempt: the 503 was retried before the publish
    // gave up.
    ASSERT_THAT(failed, SizeIs(2));
    EXPECT_EQ(failed[0]["status"], 503);
    // The body is 5000 bytes long. A cut after 2048 bytes would keep the first byte of "é" alone,
    // so the cut moves back to 2047.
    EXPECT_EQ(failed[0]["body"], std::string(2047, 'a'));
    // No failing HTTP status belongs to this case, so status is null and the body carries the
    // message.
    EXPECT_EQ(failed[1],
              (json{{"meetingId", id}, {"status", nullptr}, {"body", "tavro-notes response missing note id"}}));
    EXPECT_THAT(logs.lines_containing("[meeting] tavro-notes publish failed for " + id + " with 503 after retries"),
                SizeIs(1));
    EXPECT_EQ(note_of(id), std::nullopt);
    EXPECT_TRUE(events_named(kNotesPublishedEvent).empty());
}

TEST_F(NotesPublishing, ASignedOutOwnerIsSkippedQuietly) {
    ::tavro::test::LogCapture logs;
    auto const id = meeting();
    // Without stored credentials the owner counts as signed out, which ends the publish before any
    // request.
    tavro::test::must(credential_store::delete_profile_credentials(app->app(), ana.id));
    publish(id);
    settle();
    EXPECT_THAT(logs.lines_containing("INFO [meeting] tavro-notes publish skipped for " + id + " (not authenticated)"),
                SizeIs(1));
    EXPECT_EQ(vendor->count("POST", notes_path), 0U);
    // A skipped publish is not a failed one: it leaves an info line and sends no failure event.
    EXPECT_TRUE(events_named(kNotesPublishFailedEvent).empty());
    EXPECT_EQ(note_of(id), std::nullopt);
}

TEST_F(NotesPublishing, TheRepublishCommandsRefusals) {
    auto const bare = meeting("Bare", std::nullopt);
    EXPECT_EQ(answer_of("republish", {{"id", "nope"}}), "meeting not found");
    EXPECT_EQ(answer_of("republish", {{"id", bare}}), "meeting has no notes yet");
    auto const id = meeting();
    // Holding the slot from the test has the same effect as a publish that is still running, and a
    // second claim for the same meeting comes back empty.
    auto held = claim_publish_slot(id);
    ASSERT_TRUE(held);
    EXPECT_FALSE(claim_publish_slot(id));
    EXPECT_EQ(answer_of("republish", {{"id", id}}),
              "A publish is already in progress for this meeting. Hold on a moment and try again.");
    EXPECT_EQ(answer_of("republish", {{"id", bare + "x"}}), "meeting not found");
    // Letting go of the claim object is what frees the slot; there is no separate release call.
    held.reset();
    EXPECT_FALSE(publish_slot_is_held(id));
    EXPECT_EQ(vendor->count("POST", notes_path), 0U);
}

TEST_F(NotesPublishing, ARenameDuringThePublishIsReconciledAfterIt) {
    auto const id = meeting("Before");
    auto gate = std::make_shared<support::ReplyGate>();
    vendor->script("POST", notes_path, [gate](support::RecordedRequest const&) {
        return Reply::held(Reply::json(201, R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"), gate);
    });
    // Despite its name, kOldNote is here the id of the note that this publish creates. It is
    // registered beforehand so that the later PATCH finds a note.
    vendor->add_published_note(kOldNote);
    publish(id);
    // From here on the POST has reached the vendor, so the title "Before" is already sent and a
    // rename comes too late for it.
    ASSERT_TRUE(gate->wait_until_held());
    EXPECT_TRUE(publish_slot_is_held(id));
    EXPECT_EQ(answer_of("rename", {{"id", id}, {"title", "After"}}), "null");  // not published yet: no reconcile
    gate->release();
    settle();
    // The rename sent nothing itself, as the row had no note id yet. The single PATCH follows the
    // publish, once the id is stored and the title has changed in the meantime.
    auto const patches = vendor->requests("PATCH", notes_path + "/" + kOldNote);
    ASSERT_THAT(patches, SizeIs(1));
    EXPECT_EQ(patches[0].body, R"({"title":"After"})");
}

TEST_F(NotesPublishing, AMeetingDeletedDuringThePublishTakesItsNewNoteBack) {
    auto const id = meeting("Before");
    auto gate = std::make_shared<support::ReplyGate>();
    vendor->script("POST", notes_path, [gate](support::RecordedRequest const&) {
        return Reply::held(Reply::json(201, R"({"id":"0f0e0d0c-0b0a-4908-8706-050403020100"})"), gate);
    });
    vendor->add_published_note(kOldNote);
    publish(id);
    ASSERT_TRUE(gate->wait_until_held());
    // The row goes away while the POST is out, so the publish comes back with a note id and no row
    // to store it in.
    app->sql("DELETE FROM meetings WHERE id = '" + id + "'");
    // Both counts are taken after the deletion and before the gate opens, so whatever changes
    // later comes from the publish.
    auto const statuses_before = events_named(kMeetingStatusEvent).size();
    auto const outbox_before = app->count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'meetings'");
    gate->release();
    settle();
    EXPECT_TRUE(eventually([&] { return vendor->deleted_notes() == std::vector<std::string>{kOldNote}; }))
        << "the note made for a deleted meeting is deleted again";
    EXPECT_EQ(events_named(kMeetingStatusEvent).size(), statuses_before);
    EXPECT_TRUE(events_named(kNotesPublishedEvent).empty());
    // No title is reconciled either, although the row's title can no longer match the one sent.
    EXPECT_EQ(vendor->count("PATCH", notes_path + "/" + kOldNote), 0U);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM sync_outbox WHERE table_name = 'meetings'"), outbox_before)
        << "nothing is queued for a row that is gone";
}

TEST_F(NotesPublishing, APublishAskedForDuringAnotherRunsAfterItWithTheStoredNotes) {
    ::tavro::test::LogCapture logs;
    constexpr char kFirst[] = "1a1a1a1a-0b0a-4908-8706-050403020100";
    constexpr char kLast[] = "2b2b2b2b-0b0a-4908-8706-050403020100";
    auto const id = meeting("Weekly", "v1");
    auto gate = std::make_shared<support::ReplyGate>();
    vendor->script("POST", notes_path, [gate, kFirst](support::RecordedRequest const&) {
        return Reply::held(Reply::json(201, fmt::format(R"({{"id":"{}"}})", kFirst)), gate);
    });
    vendor->add_published_note(kFirst);
    publish(id);
    ASSERT_TRUE(gate->wait_until_held());
    // Set after the first POST is held, so this reply goes to the next one and the two runs get
    // different note ids.
    vendor->script("POST", notes_path, Reply::json(201, fmt::format(R"({{"id":"{}"}})", kLast)));
    // Two regenerations while the first publish is out: only the newest is sent, once it is done.
    for (auto const* notes : {"v2", "v3"}) {
        // The notes are stored before the publish is asked for, because a publish that has waited
        // reads them from the row.
        app->db([&](database::Db& db) { return set_meeting_notes_record(db, id, notes, R"({"actionItems":[]})"); });
        publish(id);
    }
    // Both requests must be seen waiting before the gate opens. Otherwise one might arrive after
    // the first publish had ended and send a POST of its own.
    EXPECT_TRUE(eventually([&] {
        return logs.lines_containing("INFO [meeting] tavro-notes publish for " + id + " waits for the one in progress")
                   .size() == 2;
    }));
    gate->release();
    settle();
    auto const sent = vendor->requests("POST", notes_path);
    // Three publishes were asked for and two POSTs went out: the first, and one for both that
    // waited. "v2" is not sent.
    ASSERT_THAT(sent, SizeIs(2));
    // The text is "v3" from the row and not the "N" handed to publish. An empty item list is
    // written as "_None captured._".
    EXPECT_EQ(json::parse(sent[1].body)["content"],
              "## Notes\n\nv3\n\n## Action items\n\n_None captured._\n\n## Transcript\n\n\n");
    EXPECT_EQ(note_of(id), kLast);
    EXPECT_TRUE(eventually([&] { return vendor->deleted_notes() == std::vector<std::string>{kFirst}; }))
        << "the first run's note is replaced";
    // The slot passes through both runs and is free again at the end.
    EXPECT_FALSE(publish_slot_is_held(id));
}

TEST_F(NotesPublishing, TwoRenamesGiveTwoPatchesInOrderAndAnUnpublishedOneNone) {
    ::tavro::test::LogCapture logs;
    auto const id = meeting("Weekly");
    vendor->add_published_note(kOldNote);
    link(id, kOldNote);
    // The first PATCH waits until the second rename is stored.
    auto gate = std::make_shared<support::ReplyGate>();
    auto const path = notes_path + "/" + kOldNote;
    vendor->script("PATCH", path, [gate](support::RecordedRequest const&) {
        return Reply::held(Reply::json(200, R"({"data":{"status":200,"body":{}}})"), gate);
    });
    EXPECT_EQ(answer_of("rename", {{"id", id}, {"title", "First"}}), "null");
    // The first PATCH is already out with "First" before the second rename starts, so it cannot
    // pick up the newer title.
    ASSERT_TRUE(gate->wait_until_held());
    EXPECT_EQ(answer_of("rename", {{"id", id}, {"title", "Second"}}), "null");
    // That a request does not come cannot be polled for, so a fixed pause gives a second PATCH
    // time to show up if it were not waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(vendor->requests("PATCH", path), SizeIs(1)) << "the second reconcile waits for the first";
    gate->release();
    settle();
    auto const patches = vendor->requests("PATCH", path);
    ASSERT_THAT(patches, SizeIs(2));
    EXPECT_EQ(patches[0].body, R"({"title":"First"})");
    EXPECT_EQ(patches[1].body, R"({"title":"Second"})");

    auto const plain = meeting("Plain");
    // A blank title is accepted, and this meeting has no linked note to bring in step.
    EXPECT_EQ(answer_of("rename", {{"id", plain}, {"title", "  "}}), "null");
    EXPECT_EQ(answer_of("rename", {{"id", "nope"}, {"title", "x"}}), "null");
    // With an id that is not a UUID the rename still answers null and is stored. The reconcile
    // refuses before it sends anything, and its failure goes to the log.
    link(plain, "abc");
    EXPECT_EQ(answer_of("rename", {{"id", plain}, {"title", "Again"}}), "null");
    settle();
    EXPECT_THAT(logs.lines_containing("[meeting] tavro-notes title reconcile failed for " + plain +
                                      ": refusing to PATCH tavro-notes with non-uuid note id: abc"),
                SizeIs(1));
    EXPECT_EQ(vendor->count("PATCH", notes_path + "/abc"), 0U);
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE title = 'Again'"), 1);
}

TEST_F(NotesPublishing, GeneratedNotesAreStoredAnnouncedAndPublished) {
    auto const id = meeting("Weekly", std::nullopt);
    app->db([&](database::Db& db) -> Result<void> {
        // One segment is enough to give the meeting a transcript; the "Empty" meeting below has
        // none and is refused.
        NewTranscriptSegment segment;
        segment.id = "s1";
        segment.meeting_id = id;
        segment.seq = 1;
        segment.text = "We ship";
        TRY(insert_transcript_segment(db, segment));
        return Result<void>{};
    });
    Answering completer;
    // The answer is back before the publish has to be finished, so the stored status can be
    // checked at once, while events and requests are read after settle.
    auto const answer = app->run(generate_meeting_notes_with(app->app(), completer, id, "m", "", {}));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ((*answer)["structured"]["actionItems"], json::array({"Ship it"}));
    EXPECT_EQ(app->count("SELECT COUNT(*) FROM meetings WHERE status = 'notes_ready'"), 1);
    settle();
    EXPECT_THAT(events_named(kNotesPublishedEvent), SizeIs(1));
    auto const sent = vendor->requests("POST", notes_path);
    ASSERT_THAT(sent, SizeIs(1));
    // The item has gone from the model's block into the structured notes and on into the list of
    // the published note.
    EXPECT_THAT(json::parse(sent[0].body)["content"].get<std::string>(), ::testing::HasSubstr("- Ship it\n"));
    EXPECT_TRUE(note_of(id).has_value());

    auto const empty = meeting("Empty", std::nullopt);
    auto const refused = app->run(generate_meeting_notes_with(app->app(), completer, empty, "m", "", {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "no transcript to summarize");
}

}  // namespace
}  // namespace tavro::meetings
