// The two recorders over scripted frames and a clock that moves only when they wait.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/image_codec.hpp"
#include "recording/recorders.hpp"
#include "recording_test_support.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::recording {
namespace {

using namespace std::chrono_literals;
using test::ManualRecorderClock;
using test::ScriptedFrames;
using test::ScriptedStream;
using test::solid_frame;

// Shared state for one recording. The contexts hold plain pointers to the clock and the emitter,
// so both live in the fixture and outlast the recorder, and the tests read them afterwards.
class Recorders : public testing::Test {
protected:
    // The recorder's context over a script; the stop message is sent when the script runs out
    // (unless the script ends the stream itself).
    ScreenRecorderContext screen(std::deque<ScriptedFrames::Step> steps, bool stop_after = true) {
        // Each call makes a new stop channel and replaces m_stop, so one fixture drives one
        // recording at a time. The sender stays in the fixture, where the script's callback or a
        // test can reach it.
        auto [stop_sender, stop_receiver] = make_unbounded_channel<std::monostate>();
        m_stop = std::move(stop_sender);
        std::function<void()> after;
        // With stop_after false the callback stays empty and no stop message is sent, so the
        // script needs a step with end set.
        if (stop_after) after = [this] { (void)m_stop.try_send(std::monostate{}); };
        auto stream = std::make_unique<ScriptedStream>(std::make_unique<ScriptedFrames>(clock, std::move(steps), after),
                                                       stream_stops);
        // The encode and create_writer seams are left empty. A test that wants a fake encoder or
        // file sets them on the returned context before handing it to the recorder. Only the clock
        // is always replaced, so no test waits in real time.
        return ScreenRecorderContext{.video_path = video,
                                     .output_dir = home.root(),
                                     .stream = std::move(stream),
                                     .stop = std::move(stop_receiver),
                                     .events = &events,
                                     .recording_id = "recording-1",
                                     .seams = {.encode = {}, .create_writer = {}, .clock = &clock}};
    }
    // Builds steps at 0, every, 2 * every and so on, strictly below total. The first has no delay,
    // so the first frame arrives at time zero. With 130ms and 1s the times are 0 to 910 ms, which
    // makes 8 frames; with 16ms and 10s it makes 625.
    static std::deque<ScriptedFrames::Step> frames_every(std::chrono::milliseconds every,
                                                         std::chrono::milliseconds total, std::uint32_t w = 16,
                                                         std::uint32_t h = 16) {
        std::deque<ScriptedFrames::Step> steps;
        for (auto t = 0ms; t < total; t += every)
            steps.push_back(
                {.delay = steps.empty() ? 0ms : every, .frame = solid_frame(w, h, 200, 10, 10), .end = false});
        return steps;
    }

    // Must stay above video, whose initializer calls home.root(): members are initialized in
    // declaration order.
    tavro::test::TempAppData home;
    std::filesystem::path video = home.root() / "workflow-recording.avi";
    ManualRecorderClock clock;
    tavro::test::RecordingEmitter events;
    Sender<std::monostate> m_stop;
    // Handed to each ScriptedStream and kept here because the recorder takes the stream itself;
    // tests read it to check that the stream was stopped exactly once.
    int stream_stops = 0;
};

TEST_F(Recorders, AStopBeforeAnyFrameCapturesNothingAndLeavesNoFile) {
    // The only step passes 100 ms without delivering a frame, then the script runs out and sends
    // the stop. A stop that was asked for must not be reported as an external one, hence the empty
    // event list below.
    auto const result = record_screen_avi(screen({{.delay = 100ms, .frame = std::nullopt, .end = false}}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Native recording did not capture any frames.");
    EXPECT_FALSE(std::filesystem::exists(video));
    EXPECT_TRUE(events.events_named(kExternalStopEvent).empty());
}

TEST_F(Recorders, EveryFrameFailingToEncodeDeletesTheVideo) {
    auto context = screen(frames_every(130ms, 1s));
    // Frames do arrive here but none becomes a JPEG, so the message differs from the one for no
    // captured frames, and the file that was begun must be gone.
    context.seams.encode = [](Frame const&) -> Result<std::vector<std::uint8_t>> { return fail("encoder broke"); };
    auto const result = record_screen_avi(std::move(context));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Native recording did not encode any frames.");
    EXPECT_FALSE(std::filesystem::exists(video));
}

TEST_F(Recorders, SixteenMillisecondFramesForTenSecondsKeepOneEvery128) {
    // The count comes from a second, identical script, because the one given to the recorder is
    // moved away.
    std::size_t const sent = frames_every(16ms, 10s).size();
    auto const result = record_screen_avi(screen(frames_every(16ms, 10s)));
    ASSERT_TRUE(result) << result.error().message;
    auto const& stats = result->capture_stats;
    EXPECT_EQ(stats.backend, "linux_x11_screen_mjpeg_avi");
    // Eight frames a second means one every 125 ms. Frames arrive at multiples of 16 ms, so the
    // first one due after a kept frame is 128 ms later, every eighth. Out of 625 that is frames 0,
    // 8, ... 624, or 79; the range leaves room for the ends of the recording.
    EXPECT_GE(*stats.frames_encoded, 77u);
    EXPECT_LE(*stats.frames_encoded, 79u);
    EXPECT_EQ(*stats.frames_received, sent);
    // Every received frame lands in exactly one of the three counters. A new way to discard a
    // frame has to count it in one of them, or this sum breaks.
    EXPECT_EQ(*stats.frames_encoded + *stats.frames_skipped + *stats.encode_error_count, *stats.frames_received);
    // The rate is the one reached, not the target: 1000 / 128 is about 7.8.
    EXPECT_LT(*stats.effective_fps, 8.0);
    EXPECT_GT(*stats.effective_fps, 7.5);
    EXPECT_EQ(*stats.frame_width, 16u);
    EXPECT_EQ(*stats.target_fps, 8u);
    EXPECT_EQ(*stats.time_to_first_frame_ms, 0u);
    EXPECT_EQ(result->size_bytes, std::filesystem::file_size(video));
    EXPECT_EQ(result->mime_type, "video/x-msvideo");
    EXPECT_FALSE(result->normalized_720p);
    auto const bytes = test::read_bytes(video);
    // Offset 48 is the total frame count in the AVI main header: 12 bytes of RIFF header, 12 of
    // list header, 8 of chunk header, then 16 into the data. It is known only at the end, so this
    // shows the header was filled in afterwards.
    EXPECT_EQ(test::u32_at(bytes, 48), *stats.frames_encoded);
    EXPECT_EQ(stream_stops, 1);
}

// The script's frames, with the buffers the recorder hands back counted (the counts outlive the
// source, which the recorder destroys with the stream).
struct FrameCounts {
    int received = 0;
    int recycled = 0;
};
class CountingSource final : public FrameSource {
public:
    // Keeps a reference to counts, so the caller's object has to outlive this source.
    CountingSource(std::unique_ptr<FrameSource> inner, FrameCounts& counts)
        : m_inner(std::move(inner)), m_counts(counts) {}
    FrameWait receive(std::chrono::milliseconds wait) override {
        auto waited = m_inner->receive(wait);
        // Timeouts and the end of the stream are other alternatives of FrameWait and are not
        // counted.
        if (std::holds_alternative<Frame>(waited)) ++m_counts.received;
        return waited;
    }
    void recycle(Frame frame) override {
        // A frame whose pixels were moved out comes back empty and does not count, so the test
        // fails if the recorder returns only the shell of a frame. The buffer is dropped here
        // instead of being passed to the inner source.
        if (!frame.pixels.empty()) ++m_counts.recycled;
    }

private:
    std::unique_ptr<FrameSource> m_inner;
    FrameCounts& m_counts;
};

// Builds the context by hand because screen() makes its own source and leaves no place for the
// counting one.
TEST_F(Recorders, EveryFrameTakenGoesBackToTheStreamWithItsPixels) {
    auto [stop_sender, stop_receiver] = make_unbounded_channel<std::monostate>();
    m_stop = std::move(stop_sender);
    FrameCounts counts;
    auto source = std::make_unique<CountingSource>(
        std::make_unique<ScriptedFrames>(clock, frames_every(16ms, 2s),
                                         [this] { (void)m_stop.try_send(std::monostate{}); }),
        counts);
    auto stream = std::make_unique<ScriptedStream>(std::move(source), stream_stops);
    auto const result =
        record_screen_avi(ScreenRecorderContext{.video_path = video,
                                                .output_dir = home.root(),
                                                .stream = std::move(stream),
                                                .stop = std::move(stop_receiver),
                                                .events = &events,
                                                .recording_id = "recording-1",
                                                .seams = {.encode = {}, .create_writer = {}, .clock = &clock}});
    ASSERT_TRUE(result) << result.error().message;
    // Two seconds at 16 ms give 125 frames, most of them surplus at eight a second. The lower
    // bound keeps the equality below from passing on nothing received.
    EXPECT_GT(counts.received, 100);
    EXPECT_EQ(counts.recycled, counts.received) << "the kept and the surplus frames alike";
}

// The stream's queue keeps a few buffers of frames taken or dropped for the grabber to fill again.
TEST(FrameQueueBuffers, DroppedAndRecycledFramesLendTheirBuffersUpToTheLimit) {
    // The queue holds two frames. A third push still succeeds but pushes a frame out, and that
    // frame's buffer is what spare_buffer() hands over next.
    FrameQueue queue(2);
    EXPECT_EQ(queue.spare_buffer().capacity(), 0u) << "nothing kept yet";
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.push(solid_frame(32, 32, 1, 2, 3)));
    EXPECT_EQ(queue.dropped(), 1u);
    auto spare = queue.spare_buffer();
    // A spare buffer comes with size zero and its capacity kept, so filling it with a frame of the
    // same size needs no new allocation.
    EXPECT_TRUE(spare.empty());
    EXPECT_GE(spare.capacity(), 32u * 32 * 4) << "the dropped frame's buffer";
    // The earlier spare has been taken, so only these count towards the limit. Five exceeds it
    // only while kSpareBuffers is below five; raising the constant means recycling more here.
    for (int i = 0; i < 5; ++i)
        queue.recycle(solid_frame(16, 16, 1, 2, 3));
    for (std::size_t i = 0; i < FrameQueue::kSpareBuffers; ++i)
        EXPECT_GE(queue.spare_buffer().capacity(), 16u * 16 * 4);
    EXPECT_EQ(queue.spare_buffer().capacity(), 0u) << "no more than the limit was kept";
}

TEST_F(Recorders, FramesOfANewSizeAreSkippedAndTheFirstSizeStays) {
    std::deque<ScriptedFrames::Step> steps;
    // Frames come 200 ms apart, slower than the 125 ms interval, so none is surplus and each skip
    // is due to size alone. The widths run 16, 24, 16, 24, 16, 24: three match the first frame and
    // three do not.
    for (int i = 0; i < 6; ++i)
        steps.push_back({.delay = 200ms, .frame = solid_frame(i % 2 == 0 ? 16 : 24, 16, 1, 2, 3), .end = false});
    auto const result = record_screen_avi(screen(std::move(steps)));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result->capture_stats.frames_encoded, 3u);
    EXPECT_EQ(*result->capture_stats.frames_skipped, 3u);
    EXPECT_EQ(*result->capture_stats.frame_width, 16u);
}

TEST_F(Recorders, AStreamEndingByItselfFinishesTheVideoAndEmitsOneExternalStop) {
    // Frames 130 ms apart are all due at eight a second, so all 8 are encoded. The last step ends
    // the stream, and with stop_after false no stop message competes with that ending.
    auto steps = frames_every(130ms, 1s);
    steps.push_back({.delay = 10ms, .frame = std::nullopt, .end = true});
    auto const result = record_screen_avi(screen(std::move(steps), false));
    ASSERT_TRUE(result) << result.error().message;
    auto const stops = events.events_named(kExternalStopEvent);
    ASSERT_EQ(stops.size(), 1u);
    // The payload carries the id from the context, which tells a listener which recording ended.
    EXPECT_EQ(stops[0].payload, R"({"recordingId":"recording-1"})");
    EXPECT_EQ(*result->capture_stats.frames_encoded, 8u);
}

// A file that is already 4 GiB less a little, to show the recorder ends before the limit.
class NearlyFullFile final : public AviFile {
public:
    explicit NearlyFullFile(std::filesystem::path path) : m_out(path, std::ios::binary) {}
    Result<void> write(std::span<std::uint8_t const> bytes) override {
        // The header goes to disk; from the first frame on, bytes are only counted, from just below 4 GiB.
        if (!m_jumped && m_at == 224) {
            m_jumped = true;
            // Leaves 3000 bytes below the 32-bit maximum; the tests choose their frame sizes
            // against that number.
            m_at = 0xffff'ffffull - 3000;
        }
        if (!m_jumped)
            m_out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        m_at += bytes.size();
        return {};
    }
    Result<std::uint64_t> position() override { return m_at; }
    // Moves only the counted position, not the real stream. After the jump nothing more reaches
    // the disk, so the two need not agree.
    Result<void> seek(std::uint64_t position) override {
        m_at = position;
        return {};
    }
    Result<void> close() override { return {}; }

private:
    std::ofstream m_out;
    std::uint64_t m_at = 0;
    bool m_jumped = false;
};

TEST_F(Recorders, AFileAboutToPassFourGibibytesEndsTheRecordingNormallyWithAnExternalStop) {
    auto context = screen(frames_every(130ms, 10s));
    // A 999-byte frame takes 8 bytes of chunk header and one pad byte, 1008 in all. Two frames use
    // 2016 and their index 8 + 2 * 16 = 40, which fits in 3000. Three frames alone would need
    // 3024.
    context.seams.encode = [](Frame const&) -> Result<std::vector<std::uint8_t>> {
        return std::vector<std::uint8_t>(999, 1);
    };
    context.seams.create_writer = [](std::filesystem::path const& path, std::uint32_t w, std::uint32_t h) {
        return MjpegAviWriter::create_on(std::make_unique<NearlyFullFile>(path), w, h);
    };
    auto const result = record_screen_avi(std::move(context));
    ASSERT_TRUE(result) << result.error().message;
    // The script holds 77 frames, so a count of 2 shows the limit ended the recording and not the
    // script.
    EXPECT_EQ(*result->capture_stats.frames_encoded, 2u) << "two frames and their index fit below the limit";
    EXPECT_EQ(events.events_named(kExternalStopEvent).size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(video)) << "the video is kept";
}

// The parent passes these variables to the child, which reads them by the same names.
constexpr char kFullDiskFolder[] = "TAVRO_TEST_FULL_DISK_FOLDER";
constexpr char kFullDiskLimit[] = "TAVRO_TEST_FULL_DISK_LIMIT";
constexpr char kFullDiskRecorder[] = "TAVRO_TEST_FULL_DISK_RECORDER";

// One recorder writing real frames into a file the process may not grow past the limit (SIGXFSZ
// ignored: the write fails with EFBIG as on a full disk). What it answered goes to "result.json".
TAVRO_CHILD_ACTION(RecorderFullDiskChild, RecordsPastTheLimit) {
    char const* folder = std::getenv(kFullDiskFolder);
    char const* limit = std::getenv(kFullDiskLimit);
    char const* recorder = std::getenv(kFullDiskRecorder);
    // Without the variables, as in a plain run of the whole test program, the action skips before
    // it touches the process limits.
    if (folder == nullptr || limit == nullptr || recorder == nullptr)
        GTEST_SKIP() << "runs only as the child of RecorderFullDisk";
    std::filesystem::path const root(folder);
    ManualRecorderClock clock;
    tavro::test::RecordingEmitter events;
    int stream_stops = 0;
    test::ScriptedFacility facility;
    // One picture throughout, so every chunk has the size the parent computes.
    facility.window_capture = [&](std::uint32_t) -> Result<Frame> { return solid_frame(64, 64, 37, 90, 200); };
    auto [stop_sender, stop_receiver] = make_unbounded_channel<std::monostate>();
    std::signal(SIGXFSZ, SIG_IGN);
    // The current limits are read first so that only the soft one changes. With rlim_max left at
    // zero, the soft limit would lie above the hard one and setrlimit would refuse it.
    rlimit small{};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = std::stoull(limit);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // A placeholder error that one of the two branches replaces.
    Result<NativeRecordingArtifacts> result = fail("not run");
    if (std::string_view(recorder) == "screen") {
        std::deque<ScriptedFrames::Step> steps;
        // No callback is given, so the script never sends a stop. It has to hold more frames than
        // the largest limit can take, so that the failed write is what ends the recording.
        for (int i = 0; i < 400; ++i)
            steps.push_back({.delay = 130ms, .frame = solid_frame(64, 64, 37, 90, 200), .end = false});
        auto stream =
            std::make_unique<ScriptedStream>(std::make_unique<ScriptedFrames>(clock, std::move(steps)), stream_stops);
        result =
            record_screen_avi(ScreenRecorderContext{.video_path = root / "workflow-recording.avi",
                                                    .output_dir = root,
                                                    .stream = std::move(stream),
                                                    .stop = std::move(stop_receiver),
                                                    .events = &events,
                                                    .recording_id = "recording-full",
                                                    .seams = {.encode = {}, .create_writer = {}, .clock = &clock}});
    } else {
        // The disk fills long before the script would stop it.
        result =
            record_window_avi(WindowRecorderContext{.video_path = root / "workflow-recording.avi",
                                                    .output_dir = root,
                                                    .window_id = 5,
                                                    .facility = &facility,
                                                    .stop = std::move(stop_receiver),
                                                    .events = &events,
                                                    .recording_id = "recording-full",
                                                    .seams = {.encode = {}, .create_writer = {}, .clock = &clock}});
    }
    // The parent sees only this file and the exit state, so all it checks goes in here. The size
    // limit still applies to this process, and the text has to fit under the smallest one used,
    // 300 bytes.
    nlohmann::json out;
    out["kept"] = static_cast<bool>(result);
    out["message"] = result ? "" : result.error().message;
    out["encoded"] = result ? *result->capture_stats.frames_encoded : 0;
    out["size"] = result ? result->size_bytes : 0;
    out["stops"] = events.events_named(kExternalStopEvent).size();
    // Stays 0 for the window recorder, which has no stream, so the parent checks it for the screen
    // recorder only.
    out["streamStops"] = stream_stops;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child exits.
    std::ofstream(root / "result.json") << out.dump();
}

// A write that fails after whole frames are on disk ends the recording and keeps them; with no whole
// frame the file goes and the file system's text is the answer.
TEST(RecorderFullDisk, AWriteFailingPartWayKeepsEveryWholeFrameAndNoFrameKeepsNothing) {
    // The child's frames are all one picture, so a limit can fall exactly on a chunk's end: the failed write
    // then frees nothing and the index of the whole frames does not fit until one frame is given up.
    auto const jpeg = encode_mjpeg_frame(solid_frame(64, 64, 37, 90, 200)).value().size();
    // An AVI chunk is an 8-byte header, the data and a pad byte when the data length is odd. A
    // JPEG of 701 bytes would take 8 + 701 + 1 = 710.
    std::uint64_t const chunk = 8 + jpeg + (jpeg & 1);
    struct Case {
        char const* recorder;
        std::uint64_t limit;
        bool kept;
        // Empty where the exact number is not fixed; then at least one frame is required.
        std::optional<std::uint64_t> frames;
    };
    // The header takes 224 bytes. Half a chunk past five frames, the sixth write fails part way;
    // cutting it off frees enough for the index of 8 + 5 * 16 = 88 bytes, so five stay. Exactly at
    // five chunks nothing is freed, so one frame is given up and the index of four, 72 bytes, goes
    // in its place. At 300 only 76 bytes follow the header, too few for a frame.
    for (auto const c : {Case{"screen", 9000, true, std::nullopt}, Case{"window", 9000, true, std::nullopt},
                         Case{"screen", 224 + 5 * chunk + chunk / 2, true, 5}, Case{"screen", 224 + 5 * chunk, true, 4},
                         Case{"window", 224 + 5 * chunk, true, 4}, Case{"screen", 300, false, std::nullopt},
                         Case{"window", 300, false, std::nullopt}}) {
        SCOPED_TRACE(testing::Message() << c.recorder << " under " << c.limit << " bytes");
        tavro::test::TempAppData home;
        // The file size limit and the signal setting hold for a whole process, so each case gets
        // its own child and the parent can go on writing files.
        auto const child = tavro::test::run_child("RecorderFullDiskChild.RecordsPastTheLimit",
                                                  {{kFullDiskFolder, home.root().string()},
                                                   {kFullDiskLimit, std::to_string(c.limit)},
                                                   {kFullDiskRecorder, c.recorder}});
        ASSERT_TRUE(child.passed());
        auto const result = nlohmann::json::parse(std::ifstream(home.root() / "result.json"));
        auto const video = home.root() / "workflow-recording.avi";
        EXPECT_EQ(result["kept"], c.kept) << result.dump();
        if (std::string_view(c.recorder) == "screen") EXPECT_EQ(result["streamStops"], 1);
        if (!c.kept) {
            // 27 is EFBIG on Linux. With nothing kept the caller gets this error, so no external
            // stop event is sent as well.
            EXPECT_EQ(result["message"], "File too large (os error 27)");
            EXPECT_FALSE(std::filesystem::exists(video));
            EXPECT_EQ(result["stops"], 0);
            // The checks below read the video, which does not exist in this case.
            continue;
        }
        EXPECT_EQ(result["stops"], 1) << "the recording ended by itself, once";
        std::uint64_t const encoded = result["encoded"];
        EXPECT_GE(encoded, 1u);
        if (c.frames) EXPECT_EQ(encoded, *c.frames);
        // The reported size is that of the finished file, with the index written and any partial
        // frame cut off.
        EXPECT_EQ(result["size"], std::filesystem::file_size(video));
        EXPECT_LE(std::filesystem::file_size(video), c.limit);
        // ffprobe reads the file independently of the writer: it must find width 64 and as many
        // frames as the recorder reported.
        EXPECT_EQ(test::ffprobe_width_and_frames(video), fmt::format("64,{}\n", encoded)) << "every frame kept decodes";
    }
}

// Adds a context for the window recorder to the shared clock, events and paths. There is no script
// to run out here, so the tests send the stop themselves from the capture callback.
class WindowRecorder : public Recorders {
protected:
    // Keeps only a pointer to facility, which must outlive the recording. The callbacks reach
    // m_stop through the fixture when they run, so they may be set up before this call replaces
    // the sender.
    WindowRecorderContext window(test::ScriptedFacility& facility) {
        auto [stop_sender, stop_receiver] = make_unbounded_channel<std::monostate>();
        m_stop = std::move(stop_sender);
        return WindowRecorderContext{.video_path = video,
                                     .output_dir = home.root(),
                                     .window_id = 77,
                                     .facility = &facility,
                                     .stop = std::move(stop_receiver),
                                     .events = &events,
                                     .recording_id = "recording-2",
                                     .seams = {.encode = {}, .create_writer = {}, .clock = &clock}};
    }
};

TEST_F(WindowRecorder, CountsFailedCapturesAndOtherSizesAsSkipsAndGoesOn) {
    test::ScriptedFacility facility;
    int tick = 0;
    facility.window_capture = [&](std::uint32_t id) -> Result<Frame> {
        EXPECT_EQ(id, 77u);
        ++tick;
        // The stop is sent during the fortieth capture, and that picture is still encoded. The
        // recorder sees the message only after the capture returns.
        if (tick == 40) (void)m_stop.try_send(std::monostate{});
        if (tick >= 10 && tick < 15) return fail("window is gone");
        if (tick >= 20 && tick < 25) return solid_frame(32, 20, 9, 9, 9);  // resized
        return solid_frame(20, 20, 9, 9, 9);                               // and back
    };
    auto const start = clock.now();
    auto const result = record_window_avi(window(facility));
    ASSERT_TRUE(result) << result.error().message;
    auto const& stats = result->capture_stats;
    EXPECT_EQ(stats.backend, "linux_x11_window_mjpeg_avi");
    // Ticks 10 to 14 fail and deliver nothing, so 40 - 5 = 35 frames are received. Ticks 20 to 24
    // have another size. Both groups count as skipped, 10 in all, leaving 30 encoded. Encoded plus
    // skipped therefore equals the ticks here, not the frames received.
    EXPECT_EQ(*stats.frames_received, 35u);
    EXPECT_EQ(*stats.frames_encoded, 30u);
    EXPECT_EQ(*stats.frames_skipped, 10u);
    EXPECT_EQ(*stats.frame_width, 20u);
    // One capture a tick: 40 captures took 39 intervals of 125 ms.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(), 39 * 125 + 0);
}

TEST_F(WindowRecorder, AStopBeforeAnyImageCapturesNothing) {
    test::ScriptedFacility facility;
    facility.window_capture = [&](std::uint32_t) -> Result<Frame> {
        (void)m_stop.try_send(std::monostate{});
        // The stop is already waiting when the first capture fails, so the recorder has to end
        // without ever knowing a frame size.
        return fail("gone");
    };
    auto const result = record_window_avi(window(facility));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Native recording did not capture any frames.");
    EXPECT_FALSE(std::filesystem::exists(video));
}

TEST_F(WindowRecorder, EndsNormallyBeforeTheFourGibibyteLimitToo) {
    test::ScriptedFacility facility;
    facility.window_capture = [&](std::uint32_t) -> Result<Frame> { return solid_frame(8, 8, 1, 1, 1); };
    auto context = window(facility);
    context.seams.encode = [](Frame const&) -> Result<std::vector<std::uint8_t>> {
        // 1200 is even and needs no pad byte, so a chunk is 1208 bytes. Two chunks and their
        // 40-byte index take 2456 of the 3000 left; a third would bring the chunks alone to 3624.
        return std::vector<std::uint8_t>(1200, 1);
    };
    context.seams.create_writer = [](std::filesystem::path const& path, std::uint32_t w, std::uint32_t h) {
        return MjpegAviWriter::create_on(std::make_unique<NearlyFullFile>(path), w, h);
    };
    auto const result = record_window_avi(std::move(context));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result->capture_stats.frames_encoded, 2u);
    auto const stops = events.events_named(kExternalStopEvent);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].payload, R"({"recordingId":"recording-2"})");
}

TEST(RecorderCounters, SaturateInsteadOfWrapping) {
    // Starts one below the maximum: the first call reaches it and the second must stay there,
    // where plain addition would wrap to 0.
    std::uint64_t counter = UINT64_MAX - 1;
    saturating_increment(counter);
    saturating_increment(counter);
    EXPECT_EQ(counter, UINT64_MAX);
}

}  // namespace
}  // namespace tavro::recording
