// Segment emission into the real store: segments with the chunk's offset and their labels, the
// gap where a chunk's audio was lost, the first-failure log, the shared seq counter, and the
// announcement of a segment that could not be stored.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "meetings/meeting_fixture.hpp"
#include "meetings/recorded_waits.hpp"
#include "meetings/segment_emission.hpp"
#include "support/log_capture.hpp"

namespace tavro::meetings::test {
namespace {

// Drives emit_segment against the fixture's store with a scripted transcriber, so each test
// decides what transcription answers. The emit helper wraps a chunk, a sink and a context around
// that transcriber and blocks until the coroutine ends; the tests then read back stored rows,
// announced events, counters and log lines. The seq counter, the stats and the recorded waits
// belong to the fixture, so they add up over the emit calls of one test, while a sink and a
// context last for one call.
class EmissionTranscriber final : public ChunkTranscriber {
public:
    explicit EmissionTranscriber(std::deque<SegmentsResult> answers) : m_answers(std::move(answers)) {}
    boost::asio::awaitable<SegmentsResult> transcribe(Chunk const&) override {
        std::lock_guard lock(m_mutex);
        auto answer = m_answers.front();
        // The last answer stays in the deque, so a single scripted answer serves any number of
        // calls, retries included. At least one must be handed in: front() on an empty deque is
        // undefined.
        if (m_answers.size() > 1) m_answers.pop_front();
        co_return answer;
    }

private:
    std::mutex m_mutex;
    std::deque<SegmentsResult> m_answers;
};

class SegmentEmissionTest : public MeetingTest {
protected:
    void emit(Chunk const& chunk, EmissionTranscriber& transcriber, Speaker speaker, std::string const& meeting_id,
              TranscribeRetryPolicy policy) {
        DbEmitSink sink(*app);
        // next_seq, stats and waits are the fixture's, which lets a test emit several chunks and
        // then check the totals.
        EmitContext const context{.policy = policy,
                                  .meeting_id = meeting_id,
                                  .transcriber = transcriber,
                                  .next_seq = next_seq,
                                  .sink = sink,
                                  .stats = stats,
                                  .speaker = speaker,
                                  .timers = waits};
        // Blocking on the future keeps the context and the sink, both locals here, alive until the
        // coroutine is done with them. An exception from the coroutine is rethrown by get() and
        // fails the test.
        boost::asio::co_spawn(runtime->executor(), emit_segment(chunk, context), boost::asio::use_future).get();
    }
    static Chunk chunk(std::uint32_t start, std::uint32_t end) {
        // No samples are needed, because the scripted transcriber ignores the chunk; only its
        // times matter here.
        return Chunk{.samples = {}, .start_ms = start, .end_ms = end};
    }

    std::atomic<std::uint64_t> next_seq{0};
    CaptureStreamStats stats;
    ::tavro::test::RecordedWaits waits;
    // Rows need an existing meeting to refer to; the foreign key refuses them otherwise, as the
    // last test shows.
    std::string meeting = create();
};

TEST_F(SegmentEmissionTest, SegmentsAreStoredWithTheChunksOffsetAndAnnouncedAsHandedIn) {
    // Segment times count from the start of the chunk. With a chunk at 4000 ms, the first
    // segment's 0 to 900 is stored as 4000 to 4900.
    EmissionTranscriber transcriber({SegmentsResult(std::vector<DiarizedSegment>{
        {"Hello there", "SPEAKER_00", 0, 900}, {"General Kenobi", std::nullopt, 1'000, 2'500}})});
    emit(chunk(4'000, 7'000), transcriber, Speaker::Them, meeting, TranscribeRetryPolicy::diarized_stream());
    auto const stored = resolve("get_transcript_segments", {{"meetingId", meeting}});
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0].at("startMs"), 4'000);
    EXPECT_EQ(stored[0].at("endMs"), 4'900);
    EXPECT_EQ(stored[0].at("speakerLabel"), "SPEAKER_00");
    EXPECT_EQ(stored[0].at("speakerSource"), "diarization");
    // The second segment came without a label, so its speaker is known only from the channel it
    // was recorded on.
    EXPECT_EQ(stored[1].at("speakerSource"), "channel");
    EXPECT_EQ(stored[1].at("seq"), 1);
    auto const announced = events.events_named("meeting://transcript-chunk");
    ASSERT_EQ(announced.size(), 2U);
    // The whole JSON is compared, so the event and the query must render a segment with the same
    // fields and values.
    EXPECT_EQ(announced[0].payload_json(), stored[0]);
    EXPECT_EQ(stats.chunks.load(), 1U);
    EXPECT_EQ(stats.emitted_segments.load(), 2U);
    EXPECT_EQ(stats.emitted_gaps.load(), 0U);
}

TEST_F(SegmentEmissionTest, LostAudioLeavesOneGapAndOnlyTheFirstFailureIsLogged) {
    ::tavro::test::LogCapture logs;
    // This error is never used up, so every retry of both chunks meets it again and each chunk
    // ends as a gap.
    EmissionTranscriber failing({SegmentsResult(std::unexpected(TranscribeError::transport("whisper http 503")))});
    emit(chunk(1'000, 2'000), failing, Speaker::Me, meeting, TranscribeRetryPolicy::text_stream());
    emit(chunk(3'000, 4'000), failing, Speaker::Me, meeting, TranscribeRetryPolicy::text_stream());
    EmissionTranscriber empty({SegmentsResult(std::unexpected(TranscribeError::empty()))});
    emit(chunk(5'000, 5'500), empty, Speaker::Me, meeting, TranscribeRetryPolicy::text_stream());

    auto const stored = resolve("get_transcript_segments", {{"meetingId", meeting}});
    ASSERT_EQ(stored.size(), 3U);
    for (auto const& segment : stored) {
        EXPECT_EQ(segment.at("status"), "gap");
        EXPECT_EQ(segment.at("text"), "");
    }
    EXPECT_EQ(stored[0].at("startMs"), 1'000);
    EXPECT_EQ(stored[0].at("endMs"), 2'000);
    EXPECT_EQ(stats.transcription_failures.load(), 2U);  // the empty answer is no failure
    // Two failed chunks and one empty answer make three gaps, though only the first two count as
    // failures.
    EXPECT_EQ(stats.emitted_gaps.load(), 3U);
    EXPECT_EQ(stats.transcription_error(), "whisper http 503");
    // Each failed chunk waits 250 ms and then 500 ms, so two chunks give four entries. The empty
    // answer adds none, as it is not retried.
    EXPECT_EQ(waits.waits_ms(), (std::vector<std::int64_t>{250, 500, 250, 500}));
    EXPECT_EQ(logs.lines_containing("WARN [meeting] transcription transport error (further errors this capture are "
                                    "counted but not re-logged): whisper http 503")
                  .size(),
              1U);
}

TEST_F(SegmentEmissionTest, TwoStreamsShareTheSeqAndAFailedInsertIsStillAnnounced) {
    ::tavro::test::LogCapture logs;
    EmissionTranscriber words({SegmentsResult(std::vector<DiarizedSegment>{{"words", std::nullopt, 0, 10}})});
    emit(chunk(0, 100), words, Speaker::Me, meeting, TranscribeRetryPolicy::text_stream());
    emit(chunk(50, 150), words, Speaker::Them, meeting, TranscribeRetryPolicy::diarized_stream());
    emit(chunk(200, 300), words, Speaker::Me, meeting, TranscribeRetryPolicy::text_stream());
    auto const stored = resolve("get_transcript_segments", {{"meetingId", meeting}});
    ASSERT_EQ(stored.size(), 3U);
    EXPECT_EQ(stored[0].at("speaker"), "me");
    EXPECT_EQ(stored[1].at("speaker"), "them");
    // The three segments take seq 0, 1 and 2 across both speakers; a counter per speaker would
    // give the third one 1.
    EXPECT_EQ(stored[2].at("seq"), 2);

    // The insert fails because the meeting does not exist, yet the event still goes out: three
    // stored segments and this one make the four announcements.
    emit(chunk(0, 100), words, Speaker::Me, "no-such-meeting", TranscribeRetryPolicy::text_stream());
    EXPECT_EQ(events.events_named("meeting://transcript-chunk").size(), 4U);
    EXPECT_EQ(logs.lines_containing("WARN [meeting] failed to persist transcript segment: FOREIGN KEY constraint "
                                    "failed")
                  .size(),
              1U);
}

}  // namespace
}  // namespace tavro::meetings::test
