// Transcript assembly: the merge of the two streams, the speaker label rules and the lines, plus
// the command that reads a meeting's rows and assembles them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/meeting_fixture.hpp"
#include "meetings/transcript_assembly.hpp"

namespace tavro::meetings::test {
namespace {

// The defaults give an unlabelled Ok segment one millisecond long, so a test spells out only what
// it is about. The meeting id is the same throughout, as these tests use no database.
TranscriptSegment segment(std::string id, Speaker speaker, std::int64_t start_ms, std::int64_t seq,
                          std::string text = "words", std::optional<std::string> label = std::nullopt,
                          SegmentStatus status = SegmentStatus::Ok) {
    return TranscriptSegment{.id = std::move(id),
                             .meeting_id = "m",
                             .seq = seq,
                             .speaker = speaker,
                             .text = std::move(text),
                             .start_ms = start_ms,
                             .end_ms = start_ms + 1,
                             .status = status,
                             .speaker_label = std::move(label),
                             .speaker_source = SpeakerSource::Channel,
                             .created_at = 0};
}

// The id is derived from the key, so two assignments for one key share an id and differ only in
// name.
MeetingSpeakerAssignment meeting_scope(SpeakerSource source, std::string key, std::string name) {
    return MeetingSpeakerAssignment{.id = "a-" + key,
                                    .meeting_id = "m",
                                    .source = source,
                                    .source_key = std::move(key),
                                    .display_name = std::move(name),
                                    .attendee_email = std::nullopt,
                                    .scope = SpeakerAssignmentScope::Meeting,
                                    .segment_id = std::nullopt,
                                    .created_at = 0,
                                    .updated_at = 0};
}

// Source and key are those of the "them" channel, but the scope is Segment, so the assignment may
// apply only through its segment id. A nullopt id stands for an assignment that has lost its
// segment.
MeetingSpeakerAssignment segment_scope(std::optional<std::string> segment_id, std::string name) {
    return MeetingSpeakerAssignment{.id = "seg",
                                    .meeting_id = "m",
                                    .source = SpeakerSource::Channel,
                                    .source_key = "them",
                                    .display_name = std::move(name),
                                    .attendee_email = std::nullopt,
                                    .scope = SpeakerAssignmentScope::Segment,
                                    .segment_id = std::move(segment_id),
                                    .created_at = 0,
                                    .updated_at = 0};
}

// The stream comes last with a default, so that only the rows about "me" need to name it.
struct LabelCase {
    std::optional<std::string> stored;
    std::vector<MeetingSpeakerAssignment> assignments;
    std::string shown;
    Speaker speaker = Speaker::Them;
};

// An assignment for the segment itself beats one for the whole channel. A diarization assignment
// must match the trimmed label exactly, case included, and a channel assignment must match the
// stream. Without a usable name the stored label is tidied up, and without a usable label the
// stream's own name is shown.
TEST(TranscriptAssembly, SpeakerLabelsFollowTheWorkedExamplesAndTheirEdges) {
    auto const diarization = SpeakerSource::Diarization;
    auto const channel = SpeakerSource::Channel;
    // A "speaker" prefix is dropped in any letter case if a separator and more text follow, so
    // "speaker-2" shows "Speaker 2", while "speaker_" has nothing left and shows "Them". Labels
    // that only say "me" or "them" add nothing on either stream. A matching diarization assignment
    // with a blank name still ends the search: the channel's "G" is not used. U+212A takes three
    // bytes and its lower-case "k" one, so an offset found in the lower-cased copy does not fit
    // the original. Of two equal keys the first wins.
    std::vector<LabelCase> const cases = {
        // The worked examples, for a "them" segment.
        {"SPEAKER_00", {}, "Them \u00B7 Speaker 00"},
        {"speaker-2", {}, "Them \u00B7 Speaker 2"},
        {"Speaker 1", {}, "Them \u00B7 Speaker 1"},
        {"speaker_", {}, "Them"},
        {"speaker", {}, "Them \u00B7 Speaker speaker"},
        {"Speakerphone", {}, "Them \u00B7 Speaker Speakerphone"},
        {"Bob", {}, "Them \u00B7 Speaker Bob"},
        {"john_smith", {}, "Them \u00B7 john smith"},
        {"THEM", {}, "Them"},
        {std::nullopt, {}, "Them"},
        {"SPEAKER_00", {meeting_scope(diarization, "SPEAKER_00", "Alice")}, "Alice"},
        {"SPEAKER_00", {meeting_scope(channel, "them", "Guests")}, "Guests"},
        {"SPEAKER_00", {meeting_scope(diarization, "speaker_00", "Alice")}, "Them \u00B7 Speaker 00"},
        {std::nullopt, {segment_scope("s", "Carol"), meeting_scope(channel, "them", "Guests")}, "Carol"},
        // And their edges.
        {"  SPEAKER_00 ", {meeting_scope(diarization, "SPEAKER_00", "Alice")}, "Alice"},
        {"SPEAKER_00",
         {meeting_scope(diarization, "SPEAKER_00", "  "), meeting_scope(channel, "them", "G")},
         "Them \u00B7 Speaker 00"},
        {std::nullopt, {segment_scope(std::nullopt, "Carol")}, "Them"},
        {std::nullopt, {meeting_scope(diarization, "them", "Never")}, "Them"},
        {"them", {}, "Me", Speaker::Me},
        {" Me ", {}, "Them"},
        {"   ", {}, "Them"},
        {"- _", {}, "Them"},
        {"SPEAKER_00", {meeting_scope(channel, "me", "Me!")}, "Me!", Speaker::Me},
        {"Renée", {}, "Them \u00B7 Renée"},
        {"Zoë", {}, "Them \u00B7 Speaker Zoë"},
        // A first character that changes length when lower-cased: whole characters are cut.
        {"SPEA\u212AER_42", {}, "Them \u00B7 Speaker 42"},
        {"\u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130x",
         {},
         "Them \u00B7 \u0130\u0130\u0130\u0130\u0130\u0130\u0130\u0130x"},
        {"speaker_1",
         {meeting_scope(diarization, "speaker_1", "First"), meeting_scope(diarization, "speaker_1", "Two")},
         "First"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.stored.value_or("(absent)"));
        // The id "s" is what the segment-scope "Carol" row refers to. An assignment with no
        // segment id matches no segment, this one included.
        auto const s = segment("s", c.speaker, 0, 0, "x", c.stored);
        EXPECT_EQ(resolved_transcript_speaker_label(s, c.assignments), c.shown);
    }
}

TEST(TranscriptAssembly, MergeOrdersByStartThenSeqThenMeFirstAndRenumbers) {
    // me-a and me-b tie on start and seq, so they show that equal segments of one stream keep
    // their input order.
    std::vector<TranscriptSegment> me = {segment("me-a", Speaker::Me, 100, 5), segment("me-b", Speaker::Me, 100, 5),
                                         segment("me-c", Speaker::Me, 200, 0)};
    // them-c has a high seq but an early start and must still come before everything at 100.
    // them-d is a gap with a negative start: the merge keeps gaps and sorts them like the rest.
    std::vector<TranscriptSegment> them = {
        segment("them-a", Speaker::Them, 100, 5), segment("them-b", Speaker::Them, 100, 4),
        segment("them-c", Speaker::Them, 50, 99),
        segment("them-d", Speaker::Them, -5, 1000, "", std::nullopt, SegmentStatus::Gap)};
    auto const merged = merge_segments(me, them);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        ids.push_back(merged[i].id);
        // The old seq only breaks ties and is then replaced by the position, so them-c goes from
        // 99 to 1.
        EXPECT_EQ(merged[i].seq, static_cast<std::int64_t>(i));
    }
    // At start 100, seq 4 puts them-b first; at seq 5 both "me" segments go ahead of them-a.
    EXPECT_EQ(ids, (std::vector<std::string>{"them-d", "them-c", "them-b", "me-a", "me-b", "them-a", "me-c"}));
}

// The assembly orders its lines itself: they must come in merge_segments' order, ties going to
// the "me" stream wherever its segments stand in the input.
TEST(TranscriptAssembly, LinesFollowTheMergeOrderWhateverTheInputOrder) {
    std::vector<TranscriptSegment> const them = {segment("them-a", Speaker::Them, 100, 5, "them a"),
                                                 segment("them-b", Speaker::Them, 100, 4, "them b"),
                                                 segment("them-c", Speaker::Them, 50, 99, "them c")};
    std::vector<TranscriptSegment> const me = {segment("me-a", Speaker::Me, 100, 5, "me a"),
                                               segment("me-b", Speaker::Me, 100, 5, "me b"),
                                               segment("me-c", Speaker::Me, 200, 0, "me c")};
    // them-a stands before me-a here although they tie on start and seq. A stable sort on those
    // two alone would leave them-a in front.
    std::vector<TranscriptSegment> mixed = {them[0], me[0], them[1], me[1], them[2], me[2]};
    std::string expected;
    // The expected text is built from the merge itself, so a change to one order without the other
    // fails the test.
    for (auto const& merged : merge_segments(me, them))
        expected += (expected.empty() ? "" : "\n") + std::string(merged.speaker == Speaker::Me ? "Me" : "Them") + ": " +
                    merged.text;
    // The literal pins the order as well; otherwise the same mistake in both functions would go
    // unnoticed.
    EXPECT_EQ(expected, "Them: them c\nThem: them b\nMe: me a\nMe: me b\nThem: them a\nMe: me c");
    EXPECT_EQ(assemble_transcript(mixed, {}), expected);
}

TEST(TranscriptAssembly, OnlyOkSegmentsWithTextBecomeTrimmedLines) {
    // By start time the order is 2, 3, 4, 5, 1. Segment 3 is dropped as a gap despite its text,
    // and 4 because tab and U+3000 are blank. Trimming takes the no-break space off the end of
    // segment 1 but leaves the line break inside it, so one segment may fill two lines.
    std::vector<TranscriptSegment> segments = {
        segment("1", Speaker::Them, 300, 2, "  see you\nlater \u00A0"),
        segment("2", Speaker::Me, 0, 1, "Hi there "),
        segment("3", Speaker::Me, 100, 3, "Recording paused", std::nullopt, SegmentStatus::Gap),
        segment("4", Speaker::Them, 200, 4, " \t\u3000"),
        segment("5", Speaker::Them, 250, 5, "Sure", "SPEAKER_01"),
    };
    // This covers the "me" channel only, so the "them" lines keep their derived labels.
    std::vector<MeetingSpeakerAssignment> const assignments = {meeting_scope(SpeakerSource::Channel, "me", "Ada")};
    EXPECT_EQ(assemble_transcript(segments, assignments),
              "Ada: Hi there\nThem \u00B7 Speaker 01: Sure\nThem: see you\nlater");
    EXPECT_EQ(assemble_transcript({}, assignments), "");
    // When every segment is filtered out the result is empty, with no leftover label or line
    // break.
    EXPECT_EQ(assemble_transcript({segment("g", Speaker::Me, 0, 0, "x", std::nullopt, SegmentStatus::Gap),
                                   segment("b", Speaker::Them, 0, 0, "  ")},
                                  {}),
              "");
}

// Gives the command test its own suite name; unlike the tests above, it needs the fixture's
// database.
class TranscriptTextTest : public MeetingTest {};

TEST_F(TranscriptTextTest, TheCommandAssemblesTheStoredRowsWithTheirAssignments) {
    // An unknown meeting has no rows and so gives empty text, not an error.
    EXPECT_EQ(resolve("get_meeting_transcript_text", {{"meetingId", "nope"}}), "");
    auto const meeting = create();
    // The "them" row has the higher seq but the earlier start, 10 against 20, so it must come
    // first in the text.
    append(meeting, 2, "them", "Welcome", 10);
    append(meeting, 1, "me", "Thanks", 20);
    // The label has to equal the sourceKey of the assignment below, and the source is set to match
    // it too.
    exec(
        "UPDATE transcript_segments SET speaker_label = 'SPEAKER_00', speaker_source = 'diarization' WHERE speaker = "
        "'them'");
    resolve("upsert_meeting_speaker_assignment", {{"input",
                                                   {{"meetingId", meeting},
                                                    {"source", "diarization"},
                                                    {"sourceKey", "SPEAKER_00"},
                                                    {"displayName", "Host"},
                                                    {"scope", "meeting"}}}});
    EXPECT_EQ(resolve("get_meeting_transcript_text", {{"meetingId", meeting}}), "Host: Welcome\nMe: Thanks");
    // A meetingId of the wrong type is rejected, and the message names the command.
    EXPECT_NE(reject("get_meeting_transcript_text", {{"meetingId", 7}}).find("get_meeting_transcript_text"),
              std::string::npos);
}

}  // namespace
}  // namespace tavro::meetings::test
