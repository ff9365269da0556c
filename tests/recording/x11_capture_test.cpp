// The X11 facility and the recorders on a real X server (Xvfb with openbox), read back by Debian's
// ffprobe and ffmpeg.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <png.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "recording/capture_targets.hpp"
#include "recording/recorders.hpp"
#include "recording/window_previews.hpp"
#include "recording/x11_capture.hpp"
#include "recording_test_support.hpp"
#include "support/app_services.hpp"
#include "support/recording_emitter.hpp"
#include "support/x_display.hpp"

namespace tavro::recording {
namespace {

using namespace std::chrono_literals;

// The status is the tool's exit code, and stays -1 when the pipe could not be opened or a signal
// ended the command, so a test that expects 0 fails in those cases too.
struct Output {
    int status = -1;
    std::string text;
};

// A tool's standard output (its errors go to the test's log).
Output run_tool(std::string const& command) {
    // Starting from -1 makes the early return below look like a failed run, not an empty success.
    Output out;
    // The command goes through the shell, which is why a caller can add 2>&1 to get a tool's
    // errors into the text as well.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Reads to the end before closing, so a tool with more output than the pipe holds can finish.
    // The byte count from fread is used, not a terminator, because raw video contains zero bytes.
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.text.append(buffer, n);
    int const status = ::pclose(pipe);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Looks the window up through list_capture_windows, so the tests see the filtered list and not the
// facility's raw one. A failed listing and an id that is not listed both give nullopt.
std::optional<RecordingCaptureWindow> listed_window(CaptureFacility& facility, std::uint32_t id) {
    auto windows = list_capture_windows(facility);
    if (!windows) return std::nullopt;
    for (auto& window : *windows) {
        if (window.platform_id == id) return window;
    }
    return std::nullopt;
}

// Polls every 50 ms until the predicate holds or the wait runs out. Changes made through the
// window manager land some time after the command that asked for them returns, so tests wait for
// the state instead of assuming it.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds wait = 10s) {
    auto const deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// One X server serves the whole suite, while each test gets its own xterm, facility, temporary
// folder and event log. Whatever a test changes on the server itself, such as the primary monitor,
// is seen by the tests after it.
class X11Capture : public testing::Test {
protected:
    static void SetUpTestSuite() {
        display = new tavro::test::XDisplay("640x480x24");
        // The solid red root is what the two-second recording later looks for in a decoded frame.
        ASSERT_EQ(display->run({"xsetroot", "-solid", "#ff0000"}), 0);
    }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    // The order matters: the xterm must be running before its window can be looked up by pid.
    void SetUp() override {
        facility = x11_capture_facility(display->name());
        pid = display->start_xterm("TavroProbe", "Probe window");
        id = *display->window_of(pid);
    }
    void TearDown() override { display->kill_process(pid); }

    // The screen recorder on the first monitor for `duration`, on a thread of its own.
    Result<NativeRecordingArtifacts> record_screen(std::chrono::milliseconds duration,
                                                   std::function<void()> midway = {}) {
        // Each step that can fail returns its own error, so the caller's assertion prints the real
        // cause. The stream is started here, before the thread exists, for the same reason.
        auto monitors = facility->monitors();
        if (!monitors) return fail(monitors.error());
        auto stream = facility->frame_stream(monitors->front());
        if (!stream) return fail(stream.error());
        if (auto started = (*stream)->start(); !started) return fail(started.error());
        auto [stop, stop_receiver] = make_unbounded_channel<std::monostate>();
        // A placeholder failure: if the thread never assigned a result, the caller would see "not
        // run" and not a success.
        Result<NativeRecordingArtifacts> result = fail("not run");
        // The receiver and the stream are moved into the lambda and out again into the context,
        // which needs mutable. The rest is captured by reference, which holds because the thread
        // is joined before this function returns.
        std::thread recorder([&, receiver = std::move(stop_receiver), stream = std::move(*stream)]() mutable {
            result = record_screen_avi(ScreenRecorderContext{.video_path = video,
                                                             .output_dir = home.root(),
                                                             .stream = std::move(stream),
                                                             .stop = std::move(receiver),
                                                             .events = &events,
                                                             .recording_id = "recording-x",
                                                             .seams = {}});
        });
        std::this_thread::sleep_for(duration / 2);
        if (midway) midway();
        std::this_thread::sleep_for(duration / 2);
        (void)stop.try_send(std::monostate{});
        // The result is written on the recorder thread, so it may be read only after this join.
        recorder.join();
        return result;
    }

    static tavro::test::XDisplay* display;
    std::shared_ptr<CaptureFacility> facility;
    pid_t pid = -1;
    std::uint32_t id = 0;
    tavro::test::TempAppData home;
    // Built from home, so home has to be declared above it: members are initialised in declaration
    // order.
    std::filesystem::path video = home.root() / "workflow-recording.avi";
    tavro::test::RecordingEmitter events;
};
tavro::test::XDisplay* X11Capture::display = nullptr;

// Checks the listing against what the test itself gave the xterm, then against a second tool that
// asks the server independently.
TEST_F(X11Capture, ListsTheXtermWithItsPidClassTitleAndBounds) {
    auto const window = listed_window(*facility, id);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->pid, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(window->app_name, "TavroProbe");
    EXPECT_EQ(window->title, "Probe window");
    EXPECT_TRUE(window->is_recordable);
    // xwininfo reads the same window's geometry on its own (xdotool's adds the frame's offset twice).
    auto const info = run_tool(fmt::format("xwininfo -display {} -id {}", display->name(), id));
    // Checked first, so a tool that could not run shows up as that and not as four missing lines.
    ASSERT_EQ(info.status, 0);
    // The line break in each pattern ends the number: without it an expected 48 would also match a
    // printed 484.
    EXPECT_THAT(info.text, testing::HasSubstr(fmt::format("Absolute upper-left X:  {}\n", window->bounds.x)));
    EXPECT_THAT(info.text, testing::HasSubstr(fmt::format("Absolute upper-left Y:  {}\n", window->bounds.y)));
    EXPECT_THAT(info.text, testing::HasSubstr(fmt::format("Width: {}\n", window->bounds.width)));
    EXPECT_THAT(info.text, testing::HasSubstr(fmt::format("Height: {}\n", window->bounds.height)));

    auto const monitors = facility->monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    ASSERT_FALSE(monitors->empty());
    // The size given to the server when the suite was set up.
    EXPECT_EQ(monitors->front().width, 640u);
    EXPECT_EQ(monitors->front().height, 480u);
}

TEST_F(X11Capture, TheMonitorsPrimaryFlagFollowsRandR) {
    ASSERT_EQ(display->run({"xrandr", "--output", "screen", "--primary"}), 0);
    auto const primary = facility->monitors();
    ASSERT_TRUE(primary);
    // The flag is an optional bool: this asserts that it is present, and the next line reads its
    // value. Testing the optional alone would pass for a present false.
    ASSERT_TRUE(primary->front().primary);
    EXPECT_TRUE(*primary->front().primary);
    ASSERT_EQ(display->run({"xrandr", "--output", "screen", "--noprimary"}), 0);
    auto const plain = facility->monitors();
    // With no primary output the flag must be present and false, not absent.
    ASSERT_TRUE(plain && plain->front().primary);
    EXPECT_FALSE(*plain->front().primary);
}

TEST_F(X11Capture, AMinimizedWindowStaysListedAsNotRecordableAndAPidlessOneIsLeftOut) {
    ASSERT_EQ(display->run({"xdotool", "windowminimize", std::to_string(id)}), 0);
    // Minimizing is carried out by the window manager after xdotool has asked for it, so the state
    // is polled before the checks that depend on it.
    ASSERT_TRUE(eventually([&] {
        auto window = listed_window(*facility, id);
        return window && window->is_minimized;
    }));
    EXPECT_FALSE(listed_window(*facility, id)->is_recordable);
    EXPECT_FALSE(facility->capture_window(id)) << "a minimized window has no pixels to read";

    // A window nobody labelled: no _NET_WM_PID, no WM_CLASS.
    xcb_connection_t* c = xcb_connect(display->name().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // The window belongs to this connection, and the server destroys it when the connection
    // closes. The connection therefore stays open until the listing has been read.
    xcb_window_t const bare = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, bare, screen->root, 300, 300, 50, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(c, bare);
    // Requests are only queued on the client side until this flush; without it the server might
    // not know of the window when the listing runs.
    xcb_flush(c);
    std::this_thread::sleep_for(500ms);
    auto const all = facility->windows();
    ASSERT_TRUE(all);
    // Whether the facility reports such a window is not asserted, only mentioned in the failure
    // message. The rule under test is that the list leaves it out either way.
    bool const reported = std::any_of(all->begin(), all->end(), [&](auto const& w) { return w.id == bare; });
    EXPECT_FALSE(listed_window(*facility, bare)) << (reported ? "reported, then left out" : "not reported");
    xcb_disconnect(c);
}

TEST_F(X11Capture, ATwoSecondScreenRecordingIsAnMjpegAviPlayersRead) {
    auto const result = record_screen(2s);
    ASSERT_TRUE(result) << result.error().message;
    auto const& stats = result->capture_stats;
    EXPECT_EQ(stats.backend, "linux_x11_screen_mjpeg_avi");
    // Every frame received is accounted for exactly once: encoded, skipped or failed to encode.
    EXPECT_EQ(*stats.frames_received, *stats.frames_encoded + *stats.frames_skipped + *stats.encode_error_count);
    // Two seconds at 8 frames a second make 16 frames. The lower bound allows a slow machine to
    // lose half of them, the upper one allows a single extra tick.
    EXPECT_GE(*stats.frames_encoded, 8u);
    EXPECT_LE(*stats.frames_encoded, 17u);

    auto const probe = run_tool(
        "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
        "stream=codec_name,width,height,r_frame_rate,nb_frames,nb_read_packets -of json " +
        video.string());
    ASSERT_EQ(probe.status, 0);
    auto const stream = nlohmann::json::parse(probe.text)["streams"][0];
    EXPECT_EQ(stream["codec_name"], "mjpeg");
    EXPECT_EQ(stream["width"], 640);
    EXPECT_EQ(stream["height"], 480);
    EXPECT_EQ(stream["r_frame_rate"], "8/1");
    // nb_frames comes from the file's header and nb_read_packets from counting the packets, so the
    // two together show that the header matches the content. ffprobe writes both as JSON strings,
    // unlike width and height, hence the conversion.
    EXPECT_EQ(stream["nb_frames"], std::to_string(*stats.frames_encoded));
    EXPECT_EQ(stream["nb_read_packets"], std::to_string(*stats.frames_encoded));

    // The packets sit where our index says (the chunk's data, 8 bytes after "00dc").
    auto const packets =
        run_tool("ffprobe -v error -select_streams v:0 -show_entries packet=pos,size -of csv=p=0 " + video.string());
    ASSERT_EQ(packets.status, 0);
    auto const bytes = test::read_bytes(video);
    // The frame list's size field is at 216, its "movi" code at 220 and its first chunk at 224.
    // The size includes the four bytes of "movi", which are subtracted: a size of 1004 puts the
    // index at 224 + 1004 - 4 = 1224.
    std::size_t const index_at = 224 + test::u32_at(bytes, 216) - 4;
    ASSERT_EQ(test::code_at(bytes, index_at), "idx1");
    std::istringstream lines(packets.text);
    std::size_t entry = 0;
    for (std::string line; std::getline(lines, line); ++entry) {
        auto const comma = line.find(',');
        // Skips the index's 8-byte header and then 16 bytes per entry; the offset is at byte 8 of
        // an entry and the size at byte 12. For entry 2 the offset is read at index_at + 8 + 32 +
        // 8. Offsets count from byte 224, so an offset of 0 means data at 232.
        std::uint64_t const offset = test::u32_at(bytes, index_at + 8 + 16 * entry + 8);
        std::uint64_t const size = test::u32_at(bytes, index_at + 8 + 16 * entry + 12);
        // ffprobe prints the size, then the data's position: 8 bytes past the chunk's "00dc".
        EXPECT_EQ(std::stoull(line.substr(0, comma)), size) << entry;
        EXPECT_EQ(std::stoull(line.substr(comma + 1)), 224 + offset + 8) << entry;
    }
    // The loop walks ffprobe's packets, so the count is compared separately to catch a missing or
    // an extra one.
    EXPECT_EQ(entry, *stats.frames_encoded);

    // Decodes the whole file and discards the pictures. Only errors are printed and they are
    // redirected into the text, so an empty text means the decoder had no complaint.
    auto const decoded = run_tool("ffmpeg -v error -xerror -i " + video.string() + " -f null - 2>&1");
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.text, "");
    // The root's colour in the first frame's bottom-right corner, where no window is.
    auto const first = run_tool("ffmpeg -v error -i " + video.string() + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    // 921,600 bytes, one full frame at three bytes a pixel. It is asserted, not expected, because
    // the code below indexes into the text.
    ASSERT_EQ(first.text.size(), 640u * 480 * 3);
    // The red byte of pixel (630, 470): (470 * 640 + 630) * 3 = 904,290, with green and blue right
    // after it.
    std::size_t const at = (std::size_t{470} * 640 + 630) * 3;
    // JPEG is lossy, hence the tolerance of 24. The cast matters where char is signed, since a
    // byte of 255 would read as -1 there.
    EXPECT_NEAR(static_cast<unsigned char>(first.text[at]), 255, 24);
    EXPECT_NEAR(static_cast<unsigned char>(first.text[at + 1]), 0, 24);
    EXPECT_NEAR(static_cast<unsigned char>(first.text[at + 2]), 0, 24);
    // A stop asked for through the channel is not an external one and must not be announced as
    // such.
    EXPECT_TRUE(events.events_named(kExternalStopEvent).empty());
}

TEST_F(X11Capture, AWindowRecordingSkipsAResizeAndCarriesOnAndAClosedWindowOnlyAddsSkips) {
    auto [stop, stop_receiver] = make_unbounded_channel<std::monostate>();
    Result<NativeRecordingArtifacts> result = fail("not run");
    // The recorder gets raw pointers to the fixture's facility and events, which stay valid
    // because the thread is joined inside the test.
    std::thread recorder([&, receiver = std::move(stop_receiver)]() mutable {
        result = record_window_avi(WindowRecorderContext{.video_path = video,
                                                         .output_dir = home.root(),
                                                         .window_id = id,
                                                         .facility = facility.get(),
                                                         .stop = std::move(receiver),
                                                         .events = &events,
                                                         .recording_id = "recording-w",
                                                         .seams = {}});
    });
    std::this_thread::sleep_for(700ms);
    // With --usehints the size is counted in the xterm's character cells, not in pixels.
    ASSERT_EQ(display->run({"xdotool", "windowsize", "--usehints", std::to_string(id), "60", "20"}), 0);
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(display->run({"xdotool", "windowsize", "--usehints", std::to_string(id), "40", "10"}), 0);
    std::this_thread::sleep_for(700ms);
    // Closing the window is not an error for the recorder: it runs on until the stop message, and
    // the result below must still be a success.
    display->kill_process(pid);
    std::this_thread::sleep_for(500ms);
    (void)stop.try_send(std::monostate{});
    recorder.join();
    ASSERT_TRUE(result) << result.error().message;
    auto const& stats = result->capture_stats;
    EXPECT_EQ(stats.backend, "linux_x11_window_mjpeg_avi");
    EXPECT_GE(*stats.frames_skipped, 6u) << "the resized images and the closed window's ticks";
    EXPECT_GE(*stats.frames_encoded, 8u) << "before and after the resize";
    auto const probe = run_tool(
        "ffprobe -v error -select_streams v:0 -show_entries stream=width,nb_frames -of csv=p=0 " + video.string());
    // The file has a single width, the one in the stats, and holds the encoded frames only:
    // skipped ticks must not appear in its frame count.
    EXPECT_EQ(probe.text, fmt::format("{},{}\n", *stats.frame_width, *stats.frames_encoded));
}

// The real facility, with the size of every still it hands out, read by the test thread.
class SizeLoggingFacility final : public CaptureFacility {
public:
    explicit SizeLoggingFacility(std::shared_ptr<CaptureFacility> inner) : m_inner(std::move(inner)) {}
    Result<std::vector<CaptureMonitor>> monitors() override { return m_inner->monitors(); }
    Result<std::vector<CaptureWindowInfo>> windows() override { return m_inner->windows(); }
    Result<Frame> capture_monitor(CaptureMonitor const& monitor) override { return m_inner->capture_monitor(monitor); }
    // Called on the recorder thread. The lock is taken after the capture, so a slow capture does
    // not hold up a test that is polling sizes().
    Result<Frame> capture_window(std::uint32_t window_id) override {
        auto frame = m_inner->capture_window(window_id);
        std::lock_guard lock(m_mutex);
        // A failed capture is logged as 0 by 0, which cannot equal the window's real size, so the
        // size check also catches failures.
        m_sizes.push_back(frame ? std::pair(frame->width, frame->height) : std::pair(0u, 0u));
        return frame;
    }
    Result<std::unique_ptr<FrameStream>> frame_stream(CaptureMonitor const& monitor) override {
        return m_inner->frame_stream(monitor);
    }
    // Returns a copy made under the lock, because the recorder may be appending while the test
    // looks at the list.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes() const {
        std::lock_guard lock(m_mutex);
        return m_sizes;
    }

private:
    std::shared_ptr<CaptureFacility> m_inner;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_sizes;
};

TEST_F(X11Capture, AWindowMovedHalfPastTheScreenEdgeKeepsRecordingAtItsFullSize) {
    auto const first = facility->capture_window(id);
    ASSERT_TRUE(first) << first.error().message;
    // Taken before the recording starts and while the window has not been moved: this is the size
    // every later still must keep.
    auto const full = std::pair(first->width, first->height);
    SizeLoggingFacility logged(facility);
    auto [stop, stop_receiver] = make_unbounded_channel<std::monostate>();
    Result<NativeRecordingArtifacts> result = fail("not run");
    std::thread recorder([&, receiver = std::move(stop_receiver)]() mutable {
        result = record_window_avi(WindowRecorderContext{.video_path = video,
                                                         .output_dir = home.root(),
                                                         .window_id = id,
                                                         .facility = &logged,
                                                         .stop = std::move(receiver),
                                                         .events = &events,
                                                         .recording_id = "recording-m",
                                                         .seams = {}});
    });
    // Makes sure the recording is under way at the full size before the window moves.
    ASSERT_TRUE(eventually([&] { return logged.sizes().size() >= 4; }));
    // Half of the window past the right edge of the 640-pixel screen.
    auto const x = 640 - static_cast<int>(full.first / 2);
    // A window 244 pixels wide goes to x = 640 - 122 = 518, leaving its right half off the screen.
    ASSERT_EQ(display->run({"xdotool", "windowmove", std::to_string(id), std::to_string(x), "40"}), 0);
    ASSERT_TRUE(eventually([&] {
        auto const window = listed_window(*facility, id);
        return window && window->bounds.x + static_cast<std::int32_t>(window->bounds.width) > 640;
    }));
    // Counted only once the listing shows the window past the edge, so stills taken around the
    // move itself are not part of the comparison.
    std::size_t const moved_at = logged.sizes().size();
    ASSERT_TRUE(eventually([&] { return logged.sizes().size() >= moved_at + 8; }));
    (void)stop.try_send(std::monostate{});
    recorder.join();
    ASSERT_TRUE(result) << result.error().message;
    auto const sizes = logged.sizes();
    for (std::size_t i = moved_at; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], full) << "still " << i << " after the move";
    auto const& stats = result->capture_stats;
    // A still of a different size would have been skipped, so zero skips and the count below show
    // that the stills went into the video, those after the move included.
    EXPECT_EQ(*stats.frames_skipped, 0u);
    EXPECT_GE(*stats.frames_encoded, moved_at + 8);
    auto const probe = run_tool(
        "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
        "stream=width,height,nb_read_frames -of csv=p=0 " +
        video.string());
    // Here ffprobe decodes the stream and counts the frames, so the number does not rest on the
    // header alone.
    EXPECT_EQ(probe.text, fmt::format("{},{},{}\n", full.first, full.second, *stats.frames_encoded));
}

TEST_F(X11Capture, TwoPreviewsOfTheXtermLeaveOneDecodablePng) {
    tavro::test::AppServices services(tavro::test::kSmallRuntime);
    auto const first = capture_window_preview(services.app, *facility, std::to_string(id));
    ASSERT_TRUE(first) << first.error().message;
    std::this_thread::sleep_for(5ms);
    auto const second = capture_window_preview(services.app, *facility, std::to_string(id));
    ASSERT_TRUE(second) << second.error().message;
    auto const folder = services.paths.data_dir() / "recordings" / ".previews";
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    // Counts everything in the folder, so an older preview or a leftover temporary file would fail
    // the test as well.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].string(), second->artifact_path);
    png_image image{};
    // libpng's simplified interface needs a zeroed struct with the version set before the read
    // begins.
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_file(&image, second->artifact_path.c_str()), 0);
    EXPECT_EQ(image.width, second->width);
    EXPECT_EQ(image.height, second->height);
    // Only the header has been read, which is enough for the size. Since the read is never
    // finished, the image has to be released by hand.
    png_image_free(&image);
}

TEST(X11CaptureWithoutAServer, FailsWithAClearMessage) {
    char const* saved = std::getenv("DISPLAY");
    // Copied before the variable is removed, because the pointer from getenv need not stay valid
    // after that.
    std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("DISPLAY");
    auto const unset = x11_capture_facility()->windows();
    // Restored before the first assertion, so a failure that leaves the test early cannot leave
    // DISPLAY unset for the tests that follow.
    if (restore) ::setenv("DISPLAY", restore->c_str(), 1);
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().message,
              "No X11 display is available (DISPLAY is not set); screen capture needs an X11 session.");
    auto const absent = x11_capture_facility(":9876")->monitors();
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message, "Cannot open the X11 display :9876 (connection error 1).");
    // The listing puts its own prefix before the facility's message and keeps the cause intact.
    EXPECT_EQ(list_capture_windows(*x11_capture_facility(":9876")).error().message,
              "Failed to list capture windows: Cannot open the X11 display :9876 (connection error 1).");
    test::ScriptedFacility unused;
    (void)unused;
}

TEST(X11CaptureServerLoss, KillingTheServerEndsTheStreamWithOneExternalStopAndAFinishedVideo) {
    // This test has a server of its own because it kills it; the one shared by the other suite has
    // to survive.
    tavro::test::XDisplay display("320x240x24");
    auto facility = x11_capture_facility(display.name());
    auto monitors = facility->monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    auto stream = facility->frame_stream(monitors->front());
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->start());
    tavro::test::TempAppData home;
    auto const video = home.root() / "workflow-recording.avi";
    tavro::test::RecordingEmitter events;
    auto [stop, stop_receiver] = make_unbounded_channel<std::monostate>();
    Result<NativeRecordingArtifacts> result = fail("not run");
    std::thread recorder([&, receiver = std::move(stop_receiver), s = std::move(*stream)]() mutable {
        result = record_screen_avi(ScreenRecorderContext{.video_path = video,
                                                         .output_dir = home.root(),
                                                         .stream = std::move(s),
                                                         .stop = std::move(receiver),
                                                         .events = &events,
                                                         .recording_id = "recording-k",
                                                         .seams = {}});
    });
    std::this_thread::sleep_for(800ms);
    display.kill_server();
    // Waited for before the stop message is sent, so the event can only come from the loss of the
    // server.
    auto const event = events.wait_for(kExternalStopEvent);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->payload, R"({"recordingId":"recording-k"})");
    (void)stop.try_send(std::monostate{});
    recorder.join();
    ASSERT_TRUE(result) << result.error().message;
    // Counted after the join, when the recorder can send nothing more: the later stop message must
    // not have caused a second event.
    EXPECT_EQ(events.events_named(kExternalStopEvent).size(), 1u);
    auto const probe = run_tool("ffprobe -v error -show_entries stream=nb_frames -of csv=p=0 " + video.string());
    // A frame count in the header that equals the encoded frames shows that the file was completed
    // although its source had gone.
    EXPECT_EQ(probe.text, fmt::format("{}\n", *result->capture_stats.frames_encoded));
}

}  // namespace
}  // namespace tavro::recording
