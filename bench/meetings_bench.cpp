// The meeting store's hot paths: a transcribed chunk stored with its sync marking (one per chunk
// during capture, under the shared connection's lock), the transcript of a long meeting
// assembled with its assignments, and the meeting list of a profile with 10,000 meetings. Each
// beside the bare work on the same rows.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_database.hpp"
#include "bench_must.hpp"
#include "bench_smoke.hpp"
#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "meetings/meeting_records.hpp"
#include "meetings/meeting_store.hpp"
#include "meetings/transcript_assembly.hpp"

namespace {

using namespace tavro;
using namespace tavro::database;
using namespace tavro::meetings;

using tavro::bench::BenchDatabase;
using tavro::bench::must;

void add_meeting(Db& db, std::string const& id, std::int64_t started_at) {
    must(
        db.execute("INSERT INTO meetings (id, profile_id, title, source_app, started_at, status, template_id, "
                   "created_at, updated_at, attendees_json) VALUES (?1, 'p1', 'Weekly sync with the team', 'zoom', "
                   "?2, 'transcript_ready', 'discovery', ?2, ?2, '[]')",
                   id, started_at));
}

NewTranscriptSegment chunk(std::int64_t n) {
    return NewTranscriptSegment{
        .id = "segment-" + std::to_string(n),
        .meeting_id = "m1",
        .seq = n,
        .speaker = n % 2 == 0 ? Speaker::Me : Speaker::Them,
        .text = "a transcribed chunk of about one sentence, as speech-to-text returns it, number " + std::to_string(n),
        .start_ms = n * 4'000,
        .end_ms = n * 4'000 + 3'500,
        .status = SegmentStatus::Ok,
        .speaker_label = std::nullopt,
        .speaker_source = SpeakerSource::Channel,
        .created_at = 1'700'000'000'000 + n,
    };
}

void BM_InsertTranscriptSegment(benchmark::State& state) {
    BenchDatabase temp;
    add_meeting(temp.db(), "m1", 1);
    std::int64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(insert_transcript_segment(temp.db(), chunk(n++))));
}
BENCHMARK(BM_InsertTranscriptSegment)->Iterations(tavro::bench::iterations(3'000));

void BM_BareSegmentInsert(benchmark::State& state) {
    BenchDatabase temp;
    add_meeting(temp.db(), "m1", 1);
    std::int64_t n = 0;
    for (auto _ : state) {
        auto const segment = chunk(n++);
        must(temp.db().execute(
            "INSERT INTO transcript_segments (id, meeting_id, seq, speaker, text, start_ms, end_ms, status, "
            "speaker_label, speaker_source, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            segment.id, segment.meeting_id, segment.seq, text_of(segment.speaker), segment.text, segment.start_ms,
            segment.end_ms, text_of(segment.status), segment.speaker_label, text_of(segment.speaker_source),
            segment.created_at));
    }
}
BENCHMARK(BM_BareSegmentInsert)->Iterations(tavro::bench::iterations(3'000));

// 10,000 segments of a long meeting, labelled by diarization, and 50 assignments that mostly
// match nothing, so each label is looked up through the whole list.
struct LongMeeting {
    LongMeeting() {
        for (int i = 0; i < 10'000; ++i) {
            TranscriptSegment segment;
            segment.id = "s" + std::to_string(i);
            segment.meeting_id = "m1";
            segment.seq = i;
            segment.speaker = i % 3 == 0 ? Speaker::Me : Speaker::Them;
            segment.text = "  words spoken in this part of the meeting, number " + std::to_string(i) + " ";
            segment.start_ms = (i % 2 == 0 ? i : i - 1) * 1'000;
            segment.speaker_label = "SPEAKER_0" + std::to_string(i % 7);
            segments.push_back(std::move(segment));
        }
        for (int i = 0; i < 50; ++i) {
            MeetingSpeakerAssignment assignment;
            assignment.id = "a" + std::to_string(i);
            assignment.meeting_id = "m1";
            assignment.source = i % 2 == 0 ? SpeakerSource::Diarization : SpeakerSource::Channel;
            assignment.source_key = i == 49 ? "SPEAKER_03" : "person-" + std::to_string(i);
            assignment.display_name = "Person " + std::to_string(i);
            assignment.scope = i % 5 == 0 ? SpeakerAssignmentScope::Segment : SpeakerAssignmentScope::Meeting;
            if (assignment.scope == SpeakerAssignmentScope::Segment)
                assignment.segment_id = "none-" + std::to_string(i);
            assignments.push_back(std::move(assignment));
        }
    }
    std::vector<TranscriptSegment> segments;
    std::vector<MeetingSpeakerAssignment> assignments;
};

void BM_AssembleTranscript10000(benchmark::State& state) {
    LongMeeting const meeting;
    for (auto _ : state)
        benchmark::DoNotOptimize(assemble_transcript(meeting.segments, meeting.assignments));
}
BENCHMARK(BM_AssembleTranscript10000);

void BM_JoinTheSameTexts(benchmark::State& state) {
    LongMeeting const meeting;
    for (auto _ : state) {
        std::string joined;
        for (auto const& segment : meeting.segments) {
            if (!joined.empty()) joined += '\n';
            joined += segment.text;
        }
        benchmark::DoNotOptimize(joined);
    }
}
BENCHMARK(BM_JoinTheSameTexts);

class ManyMeetings {
public:
    ManyMeetings() {
        auto batch = must(Transaction::begin(temp.db()));
        for (int i = 0; i < 10'000; ++i)
            add_meeting(temp.db(), "meeting-" + std::to_string(i), 1'700'000'000'000 + i);
        must(batch.commit());
    }
    Db& db() { return temp.db(); }

private:
    BenchDatabase temp;
};

void BM_ListMeetings10000(benchmark::State& state) {
    ManyMeetings meetings;
    for (auto _ : state)
        benchmark::DoNotOptimize(must(select_meetings(meetings.db(), "p1", -1)));
}
BENCHMARK(BM_ListMeetings10000);

void BM_BareSelectOf10000Meetings(benchmark::State& state) {
    ManyMeetings meetings;
    std::string const sql = "SELECT " + std::string(kMeetingColumns) +
                            " FROM meetings WHERE profile_id = ?1 ORDER BY started_at DESC LIMIT ?2";
    for (auto _ : state) {
        auto statement = must(meetings.db().prepare_cached(sql));
        must(statement.bind_all("p1", std::int64_t{-1}));
        std::int64_t rows = 0;
        while (must(statement.step()) == StepResult::Row)
            ++rows;
        statement.reset();
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_BareSelectOf10000Meetings);

}  // namespace
