// Lists of meetings, transcript segments and speaker assignments stay readable when one stored row
// holds a value this version does not know (a newer version wrote it, history sync brought it): the
// row is left out with one warning and kept as it is, while reading that one row by id still fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "erasure/erasure_test_support.hpp"
#include "meetings/meeting_store.hpp"

namespace tavro::meetings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

// Stores three meetings, three segments and two speaker assignments with valid values. The test
// then spoils one row of each kind, so good rows remain next to each bad one.
class MeetingLists : public erasure::test::ErasureTest {
protected:
    // The base part of the set-up runs first, because the rows below are written through `app` and
    // belong to the profile `ana`.
    void SetUp() override {
        ErasureTest::SetUp();
        app->db([&](database::Db& db) -> Result<void> {
            for (auto const* id : {"good-1", "odd", "good-2"}) {
                NewMeeting record;
                record.profile_id = ana.id;
                record.id = id;
                record.title = id;
                TRY(insert_meeting(db, record));
            }
            // Ids and sequence numbers run together, s1 to s3. The row spoiled later is s2, so a
            // list that stopped at the first bad row would lose s3 as well.
            for (int seq = 1; seq <= 3; ++seq) {
                NewTranscriptSegment segment;
                segment.id = "s" + std::to_string(seq);
                segment.meeting_id = "good-1";
                segment.seq = seq;
                segment.text = "words " + std::to_string(seq);
                TRY(insert_transcript_segment(db, segment));
            }
            for (auto const* key : {"a", "b"}) {
                SpeakerAssignmentInput input;
                input.meeting_id = "good-1";
                input.source_key = key;
                input.display_name = key;
                TRY(upsert_speaker_assignment_record(db, input, system_clock()));
            }
            return Result<void>{};
        });
    }
    // Reads one text column by plain SQL. This bypasses the conversion into a meeting or segment,
    // so it can show a value that the store functions refuse.
    std::string row_text(std::string const& sql) {
        return app->db([&](database::Db& db) { return db.query_one<std::string>(sql); });
    }
};

TEST_F(MeetingLists, AnUnknownValueLeavesOutItsRowOnlyAndChangesNothingStored) {
    ::tavro::test::LogCapture logs;
    // Raw SQL puts in values the store does not know, one for each table: a status, a speaker
    // source and a scope.
    app->sql("UPDATE meetings SET status = 'paused-by-a-newer-version' WHERE id = 'odd'");
    app->sql("UPDATE transcript_segments SET speaker_source = 'hologram' WHERE id = 's2'");
    app->sql("UPDATE meeting_speaker_assignments SET scope = 'galaxy' WHERE source_key = 'b'");
    // Taken after the row was spoiled and before any list is read. The `updated_at` part would
    // give away a write even if the status came out the same.
    auto const stored_before = row_text("SELECT status || '|' || updated_at FROM meetings WHERE id = 'odd'");

    // The limit of 50 is far above the three stored rows, so a missing meeting cannot be due to
    // the limit.
    auto meetings = app->db([&](database::Db& db) { return select_meetings(db, ana.id, 50); });
    std::vector<std::string> ids;
    for (auto const& meeting : meetings)
        ids.push_back(meeting.id);
    // The order of meetings is not under test here, so the ids are sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_THAT(ids, ElementsAre("good-1", "good-2"));

    auto segments = app->db([&](database::Db& db) { return select_transcript_segments(db, "good-1"); });
    // The size is a hard condition because the next lines index into the list. The survivors must
    // also keep their sequence order.
    ASSERT_THAT(segments, SizeIs(2));
    EXPECT_EQ(segments[0].id, "s1");
    EXPECT_EQ(segments[1].id, "s3");
    auto assignments = app->db([&](database::Db& db) { return select_meeting_speaker_assignments(db, "good-1"); });
    ASSERT_THAT(assignments, SizeIs(1));
    EXPECT_EQ(assignments[0].source_key, "a");

    // One read of the list gives one warning, which names the meeting and the reason. For the
    // other two kinds only the start of the line is checked.
    EXPECT_THAT(logs.lines_containing("[meeting] Left out meeting odd that this version cannot read: Conversion error "
                                      "from type Text at index: 5"),
                SizeIs(1));
    EXPECT_THAT(logs.lines_containing("[meeting] Left out transcript segment s2"), SizeIs(1));
    EXPECT_THAT(logs.lines_containing("[meeting] Left out speaker assignment"), SizeIs(1));

    // The one row by id still says what is wrong with it.
    auto one = app->pool().with_connection([](database::Db& db) { return select_meeting(db, "odd"); });
    // This read goes to the pool directly and keeps the `Result`, since the error is what the test
    // wants to look at.
    ASSERT_FALSE(one);
    EXPECT_THAT(one.error().message, HasSubstr("Conversion error from type Text at index: 5"));
    // Neither the list nor the failed single read may repair, reset or delete the row. The text
    // must equal the one taken before the reads.
    EXPECT_EQ(row_text("SELECT status || '|' || updated_at FROM meetings WHERE id = 'odd'"), stored_before);
    EXPECT_EQ(row_text("SELECT speaker_source FROM transcript_segments WHERE id = 's2'"), "hologram");
}

}  // namespace
}  // namespace tavro::meetings
