// The per-speaker streams and the tasks around them, fed espeak-ng speech frame by frame over
// channels: where a pause leaves its gap (and that "them" leaves none), the counters, the capped
// remote-audio buffer, the real store behind two streams sharing one seq, the routes and the
// clean-up stream on the real processor, the level meter and the microphone health watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/clock.hpp"
#include "meetings/audio_routing.hpp"
#include "meetings/capture_stream.hpp"
#include "meetings/meeting_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/spoken_audio.hpp"

namespace tavro::meetings::test {
namespace {

namespace spoken = ::tavro::test;
using namespace std::chrono_literals;

constexpr std::size_t kFrame = 320;  // 20 ms

// Answers each chunk at once with one segment naming its length, or with `failure`.
class EchoTranscriber final : public ChunkTranscriber {
public:
    // Without an argument the transcriber succeeds. With one it fails the same way for each chunk,
    // since the stored error is copied out and stays in place.
    explicit EchoTranscriber(std::optional<TranscribeError> failure = std::nullopt) : m_failure(std::move(failure)) {}
    boost::asio::awaitable<SegmentsResult> transcribe(Chunk const& chunk) override {
        if (m_failure) co_return std::unexpected(*m_failure);
        // Times are relative to the chunk, from 0 to its length. The stream has to add the chunk's
        // start: a chunk from 300 to 1,300 ms is answered with 0 to 1,000 and must come out at
        // 300.
        co_return std::vector<DiarizedSegment>{
            {"heard " + std::to_string(chunk.samples.size()), std::nullopt, 0, chunk.end_ms - chunk.start_ms}};
    }

private:
    std::optional<TranscribeError> m_failure;
};

// Ends each sleep at once, so a wait the stream asks for neither costs real time nor leaves it
// suspended when poll() returns.
class NoWaits final : public TimerSource {
public:
    boost::asio::awaitable<Result<void>> sleep_for(std::chrono::milliseconds) override { co_return Result<void>{}; }
};

// Keeps what the stream hands over, in order.
class KeptSegments final : public SegmentSink {
public:
    // Takes no lock: it is used with streams that run on the test's own thread.
    boost::asio::awaitable<void> segment(TranscriptSegment const& segment) override {
        kept.push_back(segment);
        co_return;
    }
    std::vector<TranscriptSegment> kept;
};

// The last frame holds what is left: 700 samples go out as 320, 320 and 60. An empty span sends
// nothing. A failed ASSERT leaves this helper only; the calling test goes on.
void send_frames(Sender<PcmFrame> const& sender, std::span<std::int16_t const> samples) {
    for (std::size_t at = 0; at < samples.size(); at += kFrame) {
        auto const end = std::min(samples.size(), at + kFrame);
        ASSERT_TRUE(sender.try_send(PcmFrame{.samples = {samples.begin() + at, samples.begin() + end}}));
    }
}

// Rounds down to whole milliseconds, as the division is between integers: 320 samples give 20, and
// so do 330.
std::int64_t ms_of(std::size_t samples) { return static_cast<std::int64_t>(samples * 1000 / 16'000); }

// Looks every 5 ms, up to 1,000 times, so about 5 s at most. Unlike a plain sleep it returns
// whether the condition was met, for the caller to assert.
template <class Done>
bool wait_until(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        std::this_thread::sleep_for(5ms);
    // Asks once more after the loop, so a condition that came true during the last sleep still
    // counts.
    return done();
}

// A stream driven on the test's own thread: every step is immediate but the wait for a frame,
// so poll() runs it exactly up to the next frame the test sends.
class CaptureStreamTest : public testing::Test {
protected:
    // Starts one stream for the speaker and runs it up to its first wait for a frame. It shares
    // the stats and the sink with the fixture, which is how a test flips `paused` and reads the
    // results between two feeds.
    void start(Speaker speaker) {
        auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
        // The fixture holds the one sender, so the stream ends exactly when close() drops it.
        frames = std::move(sender);
        // Remote audio is kept for the "them" stream alone; "me" runs with no buffer.
        them_audio = speaker == Speaker::Them ? std::make_shared<RemoteAudioBuffer>() : nullptr;
        CaptureStreamInputs inputs{.meeting_id = "m1",
                                   .policy = speaker == Speaker::Me ? TranscribeRetryPolicy::text_stream()
                                                                    : TranscribeRetryPolicy::diarized_stream(),
                                   .frames = std::move(receiver),
                                   .transcriber = std::make_shared<EchoTranscriber>(),
                                   .next_seq = next_seq,
                                   .sink = sink,
                                   .stats = stats,
                                   .config = ChunkerConfig::meeting_capture(),
                                   .them_audio = them_audio,
                                   .speaker = speaker,
                                   .timers = &waits};
        // The completion handler ignores its exception, so `ended` says that the stream is over,
        // not that it ended well.
        boost::asio::co_spawn(context, run_capture_stream(std::move(inputs)),
                              [this](std::exception_ptr) { ended = true; });
        context.poll();
    }
    // poll() returns only when the sent frames have been worked through. A change of `paused`
    // after feed() therefore falls exactly between two frames.
    void feed(std::span<std::int16_t const> samples) {
        send_frames(frames, samples);
        context.poll();
    }
    // Replacing the last sender with an empty one closes the channel. The stream then sees the end
    // of its input and flushes the speech still open.
    void close() {
        frames = Sender<PcmFrame>();
        context.poll();
    }

    ::tavro::test::TempAppData home;
    // Built from `home`, which has to stay declared above it, because members are initialised in
    // the order of their declaration.
    std::filesystem::path folder = home.root() / "speech";
    boost::asio::io_context context;
    Sender<PcmFrame> frames;
    std::shared_ptr<std::atomic<std::uint64_t>> next_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<KeptSegments> sink = std::make_shared<KeptSegments>();
    std::shared_ptr<CaptureStreamStats> stats = std::make_shared<CaptureStreamStats>();
    std::shared_ptr<RemoteAudioBuffer> them_audio;
    NoWaits waits;
    bool ended = false;

    // 300 ms of silence, then a sentence still open when the pause comes; during the pause a
    // second sentence (dropped); after it a third.
    spoken::Recording before{16'000, 1};
    spoken::PcmAudio dropped;
    spoken::PcmAudio after;
    // Fills the three recordings; call it before the first feed(). The sentences are made
    // separately so that each can be sent before, during or after a pause.
    void speak() {
        auto const& sentences = spoken::test_sentences();
        before.pause(300).speech(spoken::spoken(folder, sentences[0], "en-us"));
        // For example 700 samples become 640. The pause then falls on a frame boundary, and size /
        // kFrame is the exact number of frames sent.
        before.audio.samples.resize(before.audio.samples.size() / kFrame * kFrame);  // whole frames
        dropped = spoken::spoken(folder, sentences[1], "en-gb");
        after = spoken::spoken(folder, sentences[2], "en-us+f3");
    }
};

// For "me", resuming closes the open speech first and then adds a gap. Stream time stands still
// during the pause: if it began at 2,300 ms, the gap and the next sentence both lie at 2,300,
// however long the pause was.
TEST_F(CaptureStreamTest, ResumingMeClosesThePrePauseSpeechAndMarksThePauseWhereStreamTimeStopped) {
    speak();
    start(Speaker::Me);
    feed(before.audio.samples);
    EXPECT_TRUE(sink->kept.empty());  // the sentence is still open
    // Both counters are noted before the pause, to compare with after it.
    std::uint64_t const frames_before = stats->frames.load();
    auto const speech_before = stats->speech_frames.load();
    EXPECT_EQ(frames_before, before.audio.samples.size() / kFrame);

    stats->paused = true;
    feed(dropped.samples);
    // The pause itself hands nothing over. The old sentence and the gap come with the first audio
    // after the resume.
    EXPECT_TRUE(sink->kept.empty());
    EXPECT_EQ(stats->frames.load(), frames_before);  // paused frames change no counter
    EXPECT_EQ(stats->speech_frames.load(), speech_before);

    stats->paused = false;
    feed(after.samples);
    // Two, not three: the sentence after the pause has no silence behind it yet, so it stays open
    // until close().
    ASSERT_EQ(sink->kept.size(), 2U);
    auto const& spoken_part = sink->kept[0];
    EXPECT_EQ(spoken_part.status, SegmentStatus::Ok);
    // 40 ms is two frames, the room given to the speech detection for finding the edges of a
    // sentence.
    EXPECT_LE(std::abs(spoken_part.start_ms - ms_of(before.spans[0].begin)), 40);
    EXPECT_LE(std::abs(spoken_part.end_ms - ms_of(before.spans[0].end)), 40);
    auto const& gap = sink->kept[1];
    std::int64_t const pause_at = ms_of(before.audio.samples.size());
    EXPECT_EQ(gap.text, "Recording paused");
    EXPECT_EQ(gap.status, SegmentStatus::Gap);
    // The gap has no length. It marks a point in the stream, as the paused audio took up no stream
    // time.
    EXPECT_EQ(gap.start_ms, pause_at);
    EXPECT_EQ(gap.end_ms, pause_at);
    EXPECT_EQ(gap.speaker, Speaker::Me);
    EXPECT_EQ(gap.speaker_source, SpeakerSource::Channel);
    EXPECT_FALSE(gap.speaker_label);
    // The gap takes its number from the same counter as the speech, which got 0, so sorting by seq
    // keeps the two in order.
    EXPECT_EQ(gap.seq, 1);
    EXPECT_EQ(stats->emitted_segments.load(), 1U);  // the gap counts in neither
    EXPECT_EQ(stats->emitted_gaps.load(), 0U);

    close();
    EXPECT_TRUE(ended);
    ASSERT_EQ(sink->kept.size(), 3U);  // the third sentence, in stream time after the pause
    EXPECT_LE(std::abs(sink->kept[2].start_ms - pause_at), 40);
    EXPECT_NE(sink->kept[2].status, SegmentStatus::Gap);
    // Rounds up, because the last frame may be short: 700 samples are (700 + 319) / 320 = 3
    // frames.
    EXPECT_EQ(stats->frames.load(), frames_before + (after.samples.size() + kFrame - 1) / kFrame);
}

TEST_F(CaptureStreamTest, ThemLeavesNoGapAndItsOpenSpeechRunsOnAfterThePause) {
    speak();
    start(Speaker::Them);
    feed(before.audio.samples);
    stats->paused = true;
    feed(dropped.samples);
    stats->paused = false;
    feed(after.samples);
    // Unlike "me", this stream does not close its speech on resuming, so nothing has come out yet.
    EXPECT_TRUE(sink->kept.empty());
    close();
    ASSERT_EQ(sink->kept.size(), 1U);  // one chunk across the pause, no gap
    EXPECT_EQ(sink->kept[0].status, SegmentStatus::Ok);
    EXPECT_LE(std::abs(sink->kept[0].start_ms - ms_of(before.spans[0].begin)), 40);
    // The chunk ends later than the point of the pause, so the audio from both sides of it went
    // into one segment.
    EXPECT_GT(sink->kept[0].end_ms, ms_of(before.audio.samples.size()));
    std::lock_guard lock(them_audio->mutex);
    // The paused sentence is missing from the kept audio as well, so the buffer and the segment
    // times stay on the same stream time.
    EXPECT_EQ(them_audio->samples.size(), before.audio.samples.size() + after.samples.size());
}

// With no frame after the pause, the end of the channel does the work of the resume: it flushes
// the open sentence and then places the gap where the heard audio stopped.
TEST_F(CaptureStreamTest, EndingWhilePausedFlushesThenLeavesOneGapAtTheEnd) {
    speak();
    start(Speaker::Me);
    feed(before.audio.samples);
    stats->paused = true;
    feed(dropped.samples);
    close();
    ASSERT_EQ(sink->kept.size(), 2U);
    EXPECT_EQ(sink->kept[0].status, SegmentStatus::Ok);
    EXPECT_EQ(sink->kept[1].text, "Recording paused");
    EXPECT_EQ(sink->kept[1].start_ms, ms_of(before.audio.samples.size()));
}

TEST_F(CaptureStreamTest, EndingUnpausedFlushesOnlyAndAnEmptyFrameCountsAsAFrame) {
    speak();
    start(Speaker::Me);
    feed(before.audio.samples);
    // Sent directly, since send_frames() would send no frame at all for empty input.
    ASSERT_TRUE(frames.try_send(PcmFrame{}));
    context.poll();
    // The empty frame raises the frame count by one and leaves the sample count as it was.
    EXPECT_EQ(stats->frames.load(), before.audio.samples.size() / kFrame + 1);
    EXPECT_EQ(stats->samples.load(), before.audio.samples.size());
    EXPECT_GT(stats->speech_frames.load(), 0U);
    EXPECT_LT(stats->speech_frames.load(), stats->frames.load());  // the silent lead-in and the empty frame
    close();
    ASSERT_EQ(sink->kept.size(), 1U);
    EXPECT_EQ(sink->kept[0].status, SegmentStatus::Ok);
}

// 90 min x 60 s x 16,000 samples = 86,400,000. The buffer holds about 173 MB at that size, which
// is what the limit bounds.
TEST(RemoteAudioBufferTest, StopsAtExactlyNinetyMinutesAndCutsTheFrameThatCrossesIt) {
    RemoteAudioBuffer buffer;
    // Leaves room for 100 samples, so of the 320 in the next frame 100 are kept and 220 are cut.
    buffer.samples.resize(kRemoteAudioLimit - 100);
    std::vector<std::int16_t> const frame(kFrame, 7);
    buffer_them_samples(buffer, frame);
    EXPECT_EQ(buffer.samples.size(), 86'400'000U);
    EXPECT_EQ(buffer.samples.back(), 7);
    // The last of the samples that were there before. It is still 0, so the new ones were added
    // behind it and replaced nothing.
    EXPECT_EQ(buffer.samples[kRemoteAudioLimit - 101], 0);
    // A full buffer takes nothing more and does not grow.
    buffer_them_samples(buffer, frame);
    EXPECT_EQ(buffer.samples.size(), 86'400'000U);
}

// Both streams on the run-time behind the real store: one seq across them, one gap and one
// warning for "them"'s lost audio, and a segment of an unknown meeting still announced.
class CaptureStreamStoreTest : public MeetingTest {};

TEST_F(CaptureStreamStoreTest, TwoStreamsShareTheSeqAndLostAudioLeavesOneGapAndOneWarning) {
    ::tavro::test::LogCapture logs;
    std::string const meeting = create();
    std::filesystem::path const folder = home.root() / "speech";
    auto const& sentences = spoken::test_sentences();
    // Each speaker says two sentences, each followed by 800 ms of silence that closes its chunk.
    // That makes two chunks per stream and four segments in all.
    spoken::Recording me_audio(16'000, 1);
    me_audio.pause(200).speech(spoken::spoken(folder, sentences[0], "en-us")).pause(800);
    me_audio.speech(spoken::spoken(folder, sentences[1], "en-gb")).pause(800);
    spoken::Recording them_audio(16'000, 1);
    them_audio.pause(400).speech(spoken::spoken(folder, sentences[2], "en-us+f3")).pause(800);
    them_audio.speech(spoken::spoken(folder, sentences[3], "en-us")).pause(800);

    auto const next_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto const sink = std::make_shared<DbEmitSink>(*app);
    auto const stats = std::make_shared<CaptureStreamStats>();
    // Declared outside the lambda because the streams keep a pointer to it. It has to live until
    // the last get() has returned.
    NoWaits waits;
    auto run = [&](Speaker speaker, std::string const& meeting_id, spoken::PcmAudio const& audio,
                   std::shared_ptr<ChunkTranscriber> transcriber) {
        // The sender is local to the lambda. The frames are queued before the stream starts and
        // the sender is gone when the lambda returns, so the stream reads them all and then ends
        // by itself.
        auto [sender, receiver] = make_unbounded_channel<PcmFrame>();
        send_frames(sender, audio.samples);
        CaptureStreamInputs inputs{.meeting_id = meeting_id,
                                   .policy = TranscribeRetryPolicy::text_stream(),
                                   .frames = std::move(receiver),
                                   .transcriber = std::move(transcriber),
                                   .next_seq = next_seq,
                                   .sink = sink,
                                   .stats = stats,
                                   .config = ChunkerConfig::meeting_capture(),
                                   .them_audio = nullptr,
                                   .speaker = speaker,
                                   .timers = &waits};
        // The future gives the test a point to wait at, and its get() rethrows an exception from
        // the stream.
        return boost::asio::co_spawn(runtime->executor(), run_capture_stream(std::move(inputs)),
                                     boost::asio::use_future);
    };
    // Both streams are started before either is waited for, so they can draw numbers from next_seq
    // at the same time.
    auto me = run(Speaker::Me, meeting, me_audio.audio, std::make_shared<EchoTranscriber>());
    auto them = run(Speaker::Them, meeting, them_audio.audio,
                    std::make_shared<EchoTranscriber>(TranscribeError::transport("whisper http 503")));
    me.get();
    them.get();

    auto const stored = resolve("get_transcript_segments", {{"meetingId", meeting}});
    ASSERT_EQ(stored.size(), 4U);
    std::set<std::int64_t> seqs;
    for (auto const& segment : stored) {
        seqs.insert(segment.at("seq").get<std::int64_t>());
        bool const lost = segment.at("speaker") == "them";
        EXPECT_EQ(segment.at("status"), lost ? "gap" : "ok") << segment;
    }
    // Which stream gets which number depends on timing, so the numbers are compared as a set. Four
    // rows filling 0 to 3 leave no room for a duplicate or a hole.
    EXPECT_EQ(seqs, (std::set<std::int64_t>{0, 1, 2, 3}));
    // Both lost chunks are counted, while the log gets a single warning for them.
    EXPECT_EQ(stats->transcription_failures.load(), 2U);
    EXPECT_EQ(logs.lines_containing("WARN [meeting] transcription transport error").size(), 1U);
    EXPECT_EQ(events.events_named("meeting://transcript-chunk").size(), 4U);

    // No row can be stored for this meeting. Its two segments are still announced, which takes the
    // events from 4 to 6, and each failed write leaves a warning.
    auto lost = run(Speaker::Me, "no-such-meeting", me_audio.audio, std::make_shared<EchoTranscriber>());
    lost.get();
    EXPECT_EQ(events.events_named("meeting://transcript-chunk").size(), 6U);
    EXPECT_EQ(logs.lines_containing("WARN [meeting] failed to persist transcript segment").size(), 2U);
}

// The routes and the clean-up stream on the run-time, with the real processor.
class AudioRoutingTest : public MeetingTest {
protected:
    // Blocks the test's thread until the task has ended, so a task whose input stays open would
    // hang here. An exception thrown in the task comes out of get().
    template <class Task>
    void finish(Task task) {
        boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }
    // The clean-up stream of meeting "m1" over `input` to its end, the cleaned frames sent to `me`.
    void clean_up(Receiver<ApmInput> input, Sender<PcmFrame> me) {
        finish(run_mic_apm_stream(MicApmStreamInputs{.app = app.get(),
                                                     .meeting_id = "m1",
                                                     .input = std::move(input),
                                                     .me = std::move(me),
                                                     .stats = stats,
                                                     .diagnostics = diagnostics,
                                                     .clock = &clock}));
    }
    // Takes what is queued at the moment and never waits, so call it after the sending task has
    // ended or late frames will be missed.
    static std::vector<PcmFrame> drained(Receiver<PcmFrame>& receiver) {
        std::vector<PcmFrame> out;
        while (auto frame = receiver.try_receive())
            out.push_back(std::move(*frame));
        return out;
    }

    std::shared_ptr<CaptureSourceStats> stats = std::make_shared<CaptureSourceStats>();
    std::shared_ptr<SharedApmDiagnostics> diagnostics = std::make_shared<SharedApmDiagnostics>();
    // Moves only when a test advances it, so the spacing of level events does not depend on how
    // fast the machine is.
    ManualClock clock;
    spoken::PcmAudio speech = spoken::spoken(home.root() / "speech", spoken::test_sentences()[0], "en-us");
};

TEST_F(AudioRoutingTest, MicrophoneAudioIsCleanedInWholeFramesWithOneLevelPerInterval) {
    auto [mic_in, mic] = make_unbounded_channel<PcmFrame>();
    auto [apm_in, apm] = make_unbounded_channel<ApmInput>();
    auto [me_in, me] = make_unbounded_channel<PcmFrame>();
    std::span<std::int16_t const> const voice(speech.samples);
    // Sizes that do not fit the processor's 160-sample frames: 100 is too little, 100 + 60 = 160
    // makes one frame, and 400 makes two with 80 left over.
    for (auto [at, count] : {std::pair<std::size_t, std::size_t>{0, 100}, {100, 60}, {160, 400}})
        ASSERT_TRUE(mic_in.try_send(PcmFrame{.samples = {voice.begin() + at, voice.begin() + at + count}}));
    // Drops the only sender, so the route ends after the three frames. Its own sender then goes
    // too, which in turn lets clean_up() return.
    mic_in = Sender<PcmFrame>();
    auto route = boost::asio::co_spawn(runtime->executor(), route_mic_to_apm(std::move(mic), std::move(apm_in), stats),
                                       boost::asio::use_future);
    clean_up(std::move(apm), std::move(me_in));
    route.get();

    auto const cleaned = drained(me);
    // One frame goes out for each input that completes at least one block; the 400 samples come
    // out together as 320.
    ASSERT_EQ(cleaned.size(), 2U);  // nothing for the first 100 samples
    EXPECT_EQ(cleaned[0].samples.size(), 160U);
    EXPECT_EQ(cleaned[1].samples.size(), 320U);  // 80 still queued
    EXPECT_EQ(stats->mic_source_frames.load(), 3U);
    EXPECT_EQ(stats->level_events.load(), 1U);  // the clock stood still: the second is too soon
    auto const levels = events.events_named("meeting://capture-level");
    ASSERT_EQ(levels.size(), 1U);
    auto const level = levels[0].payload_json();
    EXPECT_EQ(level.at("meetingId"), "m1");
    EXPECT_EQ(level.at("speaker"), "me");
    EXPECT_GT(level.at("level").get<double>(), 0.0);
    std::lock_guard lock(diagnostics->mutex);
    // Counts blocks of 160 samples, not microphone frames: 160 + 320 = 480 samples are 3 blocks.
    // The 80 samples still queued are in neither number.
    EXPECT_EQ(diagnostics->value.capture_frame_count, 3U);
    EXPECT_EQ(diagnostics->value.processed_sample_count, 480U);
    EXPECT_EQ(diagnostics->value.render_frame_count, 0U);
}

TEST_F(AudioRoutingTest, SystemAudioStillFeedsTheCleanUpWhenTheThemStreamIsGone) {
    auto [system_in, system] = make_unbounded_channel<PcmFrame>();
    auto [apm_in, apm] = make_unbounded_channel<ApmInput>();
    auto [me_in, me] = make_unbounded_channel<PcmFrame>();
    auto [them_in, them] = make_unbounded_channel<PcmFrame>();
    // Replacing the receiver closes the channel, so sending to "them" fails from the first frame
    // on. The route must carry on for the sake of the clean-up.
    them = Receiver<PcmFrame>();  // the "them" stream has ended
    send_frames(system_in, std::span<std::int16_t const>(speech.samples).first(4 * kFrame));
    system_in = Sender<PcmFrame>();
    auto route = boost::asio::co_spawn(
        runtime->executor(),
        route_system_to_them_and_apm(std::move(system), std::move(them_in), std::move(apm_in), stats),
        boost::asio::use_future);
    clean_up(std::move(apm), std::move(me_in));
    route.get();
    EXPECT_EQ(stats->system_source_frames.load(), 4U);
    // Without microphone audio there is nothing to clean, so no frame and no level event come out.
    EXPECT_TRUE(drained(me).empty());
    EXPECT_TRUE(events.events_named("meeting://capture-level").empty());
    std::lock_guard lock(diagnostics->mutex);
    // Each of the 4 frames of 320 samples is two blocks of 160, so the processor heard 8.
    EXPECT_EQ(diagnostics->value.render_frame_count, 8U);
    EXPECT_EQ(diagnostics->value.capture_frame_count, 0U);
}

TEST_F(AudioRoutingTest, RoutesForwardInOrderAndEndWhenTheirReceiverIsGone) {
    {
        // First case: the input ends. The route passes on what is queued and then closes its
        // output.
        auto [system_in, system] = make_unbounded_channel<PcmFrame>();
        auto [them_in, them] = make_unbounded_channel<PcmFrame>();
        send_frames(system_in, std::span<std::int16_t const>(speech.samples).first(3 * kFrame));
        system_in = Sender<PcmFrame>();
        finish(route_system_to_them(std::move(system), std::move(them_in), stats));
        auto const forwarded = drained(them);
        ASSERT_EQ(forwarded.size(), 3U);
        // The third frame starts at sample 640 of the recording, so the frames were neither
        // reordered nor joined.
        EXPECT_EQ(forwarded[2].samples.front(), speech.samples[2 * kFrame]);
        EXPECT_TRUE(them.is_closed());
    }
    {
        // The microphone keeps its sender, so only the gone clean-up stream can end the route.
        auto [mic_in, mic] = make_unbounded_channel<PcmFrame>();
        auto [apm_in, apm] = make_unbounded_channel<ApmInput>();
        // The clean-up stream's end is gone before the route starts, so its first send has nowhere
        // to go.
        apm = Receiver<ApmInput>();
        ASSERT_TRUE(mic_in.try_send(PcmFrame{.samples = {1, 2, 3}}));
        finish(route_mic_to_apm(std::move(mic), std::move(apm_in), stats));
        // The frame was counted on arrival, before the failed send ended the route.
        EXPECT_EQ(stats->mic_source_frames.load(), 1U);
    }
}

// Each case makes two calls: one that is due and must emit, and one 59 ms later that must not. The
// last millisecond then makes the next case due.
TEST_F(AudioRoutingTest, LevelIsTheClampedRmsAtMostOncePerSixtyMilliseconds) {
    struct Case {
        char const* name;
        std::vector<std::int16_t> samples;
        float level;
    };
    // Alternating +32767 and -32767 have an RMS of 32767, which is the level 1.0.
    std::vector<std::int16_t> square(kFrame);
    // Alternating -32768 and 32767 have an RMS a little above 32767, so without the clamp this
    // case would pass 1.0.
    std::vector<std::int16_t> lowest(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i) {
        square[i] = i % 2 == 0 ? 32767 : -32767;
        lowest[i] = i % 2 == 0 ? -32768 : 32767;
    }
    std::vector<Case> const cases = {{"full-scale square", square, 1.0F},
                                     {"silence", std::vector<std::int16_t>(kFrame, 0), 0.0F},
                                     {"-32768 clamps", lowest, 1.0F},
                                     {"no samples", {}, 0.0F}};
    // The first case emits without the clock having moved, so a fresh meter is due at once.
    auto meter = LevelMeter::starting_now(clock);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const before = events.events_named("meeting://capture-level").size();
        maybe_emit_level(app.get(), "m1", c.samples, *stats, meter);
        auto const levels = events.events_named("meeting://capture-level");
        ASSERT_EQ(levels.size(), before + 1);
        EXPECT_EQ(levels.back().payload_json().at("level").get<float>(), c.level);
        clock.advance_ms(59);
        maybe_emit_level(app.get(), "m1", square, *stats, meter);  // too soon: not measured
        EXPECT_EQ(events.events_named("meeting://capture-level").size(), before + 1);
        EXPECT_EQ(stats->level_events.load(), before + 1);
        // 59 + 1 = 60 ms since the last event. This works only if the refused call did not restart
        // the interval; otherwise the next case would come after 1 ms and emit nothing.
        clock.advance_ms(1);
    }
    // Without an application handle it still counts.
    maybe_emit_level(nullptr, "m1", square, *stats, meter);
    // Four cases and the call without an application make 5.
    EXPECT_EQ(stats->level_events.load(), cases.size() + 1);
    EXPECT_EQ(kLevelInterval, 60ms);
}

TEST_F(AudioRoutingTest, EachMicrophoneChangeIsToldOnceAtTheNextPoll) {
    ::tavro::test::LogCapture logs;
    ManualTimers timers;
    auto const health = std::make_shared<MicHealth>();
    // The watcher starts from a connected microphone, so its first poll finds no change and sends
    // nothing.
    health->connected = true;
    auto watcher =
        spawn_cancellable(runtime->executor(), watch_mic_health(*app, "m1", health, timers, 250ms), "mic health");
    // Lets exactly one poll happen: wait until the watcher sleeps, move the time one interval on,
    // and wait until it sleeps again. Changes to `health` between two calls are therefore seen by
    // the next poll.
    auto const poll_once = [&] {
        ASSERT_TRUE(wait_until([&] { return timers.sleeper_count() == 1; }));
        timers.advance(250ms);
        ASSERT_TRUE(wait_until([&] { return timers.sleeper_count() == 1; }));
    };
    poll_once();
    EXPECT_TRUE(events.events_named("meeting://mic-status").empty());
    // Count and state change while the watcher sleeps, so one poll sees both and the event carries
    // the new count.
    health->disconnects = 1;
    health->connected = false;
    poll_once();
    poll_once();  // no change: nothing more
    health->connected = true;
    poll_once();
    auto const statuses = events.events_named("meeting://mic-status");
    // Four polls and two changes give two events: the poll that found the microphone still
    // disconnected added none.
    ASSERT_EQ(statuses.size(), 2U);
    // Compared as text, so the order of the keys is fixed too.
    EXPECT_EQ(statuses[0].payload, R"({"meetingId":"m1","status":"disconnected","disconnectCount":1})");
    EXPECT_EQ(statuses[1].payload_json().at("status"), "recovered");
    EXPECT_EQ(logs.lines_containing("INFO [meeting] native mic disconnected mid-capture for m1 (disconnects=1)").size(),
              1U);
    // The watcher does not end by itself. It was given `timers`, a local of this test, so its end
    // is awaited before the test returns.
    watcher.cancel();
    EXPECT_TRUE(wait_until([&] { return watcher.is_finished(); }));
    EXPECT_EQ(kMicHealthInterval, 250ms);
}

}  // namespace
}  // namespace tavro::meetings::test
