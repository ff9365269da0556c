// Whole recording sessions on a real X server (Xvfb with openbox): the commands as the page calls
// them, the files they leave read back by the library and by ffprobe, a process killed while it
// records and the next start's sweep, and the exit step with a recording running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "recording/recording_state.hpp"
#include "recording/x11_capture.hpp"
#include "recording_test_support.hpp"
#include "support/app_services.hpp"
#include "support/child_action.hpp"
#include "support/kill_and_resume.hpp"
#include "support/x_display.hpp"

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The parent test talks to the child process through these. The first carries the X display name;
// the second is only tested for presence, so its value does not matter.
constexpr char kDisplayVariable[] = "TAVRO_RECORDING_CHILD_DISPLAY";
constexpr char kWaitForFramesVariable[] = "TAVRO_RECORDING_CHILD_WAIT_FRAMES";

// A full-screen start with microphone and camera off. The window test reuses it by overwriting
// targetId and targetKind and adding captureWindowId.
json screen_request() {
    return json{{"targetId", "screen"},
                {"targetKind", "screen"},
                {"prep",
                 {{"goal", "g"},
                  {"successState", "s"},
                  {"variableInputs", ""},
                  {"preferences", ""},
                  {"tosAcknowledged", true}}},
                {"includeMicrophone", false},
                {"includeCamera", false},
                {"executableUpgrade", false}};
}

// Runs the command through the shell and returns what it wrote to standard output; errors are not
// captured. A pipe that cannot be opened gives an empty string, which probe turns into an empty
// object.
std::string tool_output(std::string const& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    // fread gives 0 at the end of the output, which ends the loop. Short reads are appended by
    // their exact count, so the buffer needs no terminator.
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// ffprobe's count of the video's packets and its frame size.
json probe(fs::path const& video) {
    // With -count_packets ffprobe reads through the stream, so the count comes from the packets
    // present and not from a number in the header.
    auto const text =
        tool_output(fmt::format("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                "stream=codec_name,width,height,nb_read_packets "
                                "-of json '{}'",
                                video.string()));
    // The false turns parse exceptions off: output that is not JSON becomes a discarded value.
    // Callers then get an empty object, and their defaults ("", 0, "0") make an expectation fail
    // instead of throwing.
    auto parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("streams") || parsed["streams"].empty()) return json::object();
    return parsed["streams"][0];
}

// The error_code overload does not throw, and a missing file counts as 0, so the polling loops can
// begin before the recorder has created the video.
std::uintmax_t size_or_zero(fs::path const& path) {
    std::error_code error;
    auto const size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Looks for the four characters that name an AVI index chunk anywhere in the file's bytes. A file
// that cannot be opened reads as empty and gives false.
bool has_index(fs::path const& video) {
    std::ifstream in(video, std::ios::binary);
    std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find("idx1") != std::string::npos;
}

// Records the screen until killed: at its first frame, or at a marker once frames are in the file.
TAVRO_CHILD_ACTION(RecordingCrashChild, RecordsUntilKilled) {
    // An ordinary run of the tests does not set the variable, so the action is skipped there
    // instead of recording and then failing.
    char const* display = std::getenv(kDisplayVariable);
    if (display == nullptr) GTEST_SKIP() << "runs only as the child of RecordingSessionsX11";
    auto paths = tavro::test::must(AppPaths::from_environment());
    // The handle below keeps plain pointers to these locals, so they are declared before it. The
    // RecordingState comes after them all and is therefore destroyed first, while they still
    // exist.
    StoreFiles stores{paths.data_dir()};
    ListenerOnlyEmitter events;
    auto runtime = tavro::test::must(Runtime::start(tavro::test::kSmallRuntime));
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    RecordingState state;
    auto request = read_value<RecordingStartRequest>(screen_request());
    ASSERT_TRUE(request);
    auto started = state.start(app, x11_capture_facility(display), *request);
    ASSERT_TRUE(started) << started.error().message;
    // Waits at most 200 x 25 ms = 5 s for 4096 bytes of video, so that a crash set for the marker
    // finds frames already in the file. Without the variable no marker is added, and the child
    // goes straight to the sleep.
    if (std::getenv(kWaitForFramesVariable) != nullptr) {
        auto const video = fs::path(*started->output_dir) / "workflow-recording.avi";
        for (int i = 0; i < 200 && size_or_zero(video) < 4096; ++i)
            std::this_thread::sleep_for(25ms);
        ASSERT_TRUE(state.add_marker(RecordingMarkerKind::Important));
    }
    // Keeps the process alive while the recording runs on to its fault point. Getting past the
    // sleep is a failure, so a fault that never fires cannot pass as a kill.
    std::this_thread::sleep_for(10s);
    ADD_FAILURE() << "the child was not killed";
}

// The real facility, counting the window stills asked of it, so a test knows a recorder is inside one.
class CountedFacility final : public CaptureFacility {
public:
    explicit CountedFacility(std::shared_ptr<CaptureFacility> inner) : m_inner(std::move(inner)) {}
    Result<std::vector<CaptureMonitor>> monitors() override { return m_inner->monitors(); }
    Result<std::vector<CaptureWindowInfo>> windows() override { return m_inner->windows(); }
    Result<Frame> capture_monitor(CaptureMonitor const& monitor) override { return m_inner->capture_monitor(monitor); }
    Result<Frame> capture_window(std::uint32_t window_id) override {
        // Counted before the inner call, so a higher count shows that a capture has begun even
        // while it is blocked on the server.
        ++m_window_calls;
        return m_inner->capture_window(window_id);
    }
    Result<std::unique_ptr<FrameStream>> frame_stream(CaptureMonitor const& monitor) override {
        return m_inner->frame_stream(monitor);
    }
    int window_calls() const { return m_window_calls.load(); }

private:
    std::shared_ptr<CaptureFacility> m_inner;
    // Atomic because a test polls it while the recorder is inside a capture on another thread.
    std::atomic<int> m_window_calls{0};
};

// The tests share one X server, while each gets its own services, counting facility and recording
// state, and calls the commands through the dispatcher.
class RecordingSessionsX11 : public testing::Test, protected tavro::test::AppServices {
protected:
    static void SetUpTestSuite() {
        display = new tavro::test::XDisplay("320x240x24");
        // Gives the root window a known solid picture, and a zero exit status shows that the
        // server already answers clients.
        ASSERT_EQ(display->run({"xsetroot", "-solid", "#00ff00"}), 0);
    }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    RecordingSessionsX11() : tavro::test::AppServices(RuntimeOptions{.worker_threads = 2, .blocking_threads = 3}) {
        (void)states.put(std::make_shared<CaptureService>(CaptureService{counted}));
        (void)states.put(state);
    }
    // Runs before the members and the base are destroyed, so a recording left behind by a failed
    // assertion ends while the services it uses still exist.
    ~RecordingSessionsX11() override { state->shutdown(); }

    fs::path root() const { return paths.data_dir() / "recordings"; }
    std::vector<std::string> recording_folders() const { return test::recording_folders_in(root()); }
    CommandAnswer start() { return caller.call("recording_start", json{{"request", screen_request()}}); }

    static tavro::test::XDisplay* display;
    // Reads the shared display's name, so a fixture can be built only after SetUpTestSuite has
    // created the display.
    std::shared_ptr<CountedFacility> counted = std::make_shared<CountedFacility>(x11_capture_facility(display->name()));
    // A stop waits 2 s at most here, less than an X call's own 5 s bound, so a stopped server shows the
    // stopping state.
    std::shared_ptr<RecordingState> state = std::make_shared<RecordingState>(RecordingOptions{
        .wall = nullptr, .monotonic = nullptr, .targets = {}, .shutdown_wait = 3000ms, .stop_wait = 2000ms});
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};
tavro::test::XDisplay* RecordingSessionsX11::display = nullptr;

TEST_F(RecordingSessionsX11, AStartTwoMarkersAndAStopLeaveASessionTheLibraryAndFfprobeReadBack) {
    auto const started = start();
    ASSERT_TRUE(started.resolved()) << started.json;
    std::string const id = started.value()["id"];
    // The three pauses add up to 600 + 400 + 600 = 1600 ms of recording, which has to yield the 5
    // or more encoded frames expected below.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(caller.call("recording_add_marker", json{{"kind", "important"}}).resolved());
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(caller.call("recording_add_marker", json{{"kind", "varies"}}).resolved());
    // A refused command carries its message as the value. The refusal must also leave the session
    // untouched, since its files are checked after the stop.
    EXPECT_EQ(caller.call("recording_delete_local", json{{"id", id}}).value(),
              "Stop the active recording before deleting it.");
    std::this_thread::sleep_for(600ms);
    auto const stopped = caller.call("recording_stop", json::object());
    ASSERT_TRUE(stopped.resolved()) << stopped.json;
    auto const session = stopped.value();
    auto const folder = root() / id;
    // An exact, sorted listing, so an extra or temporary file left in the folder fails as surely
    // as a missing one.
    EXPECT_EQ(test::entries_in(folder),
              (std::vector<std::string>{"workflow-keyframe-01-start.png", "workflow-keyframe-02-marker-important.png",
                                        "workflow-keyframe-03-marker-varies.png", "workflow-keyframe-04-stop.png",
                                        "workflow-keyframes.json", "workflow-metadata.json", "workflow-recording.avi",
                                        "workflow-trace.json"}));
    EXPECT_EQ(session["markerCount"], 2);
    EXPECT_EQ(session["traceEventCount"], 4);
    // One keyframe at the start, one for each of the two markers and one at the stop: 1 + 2 + 1 =
    // 4, matching the four numbered pictures.
    EXPECT_EQ(session["keyframeCount"], 4);
    EXPECT_EQ(session["qualityStatus"], "needs_review");
    auto const& stats = session["captureStats"];
    EXPECT_EQ(stats["backend"], "linux_x11_screen_mjpeg_avi");
    EXPECT_GE(stats["framesEncoded"].get<int>(), 5);

    auto const video = probe(folder / "workflow-recording.avi");
    EXPECT_EQ(video.value("codec_name", ""), "mjpeg");
    EXPECT_EQ(video.value("width", 0), stats["frameWidth"].get<int>());
    EXPECT_EQ(video.value("height", 0), stats["frameHeight"].get<int>());
    // ffprobe writes the count as text, hence stoi. Each encoded frame must be one packet in the
    // file, so a dropped or doubled frame shows up here.
    EXPECT_EQ(std::stoi(video.value("nb_read_packets", std::string("0"))), stats["framesEncoded"].get<int>());

    auto const listed = caller.call("recording_list_local", json::object());
    ASSERT_TRUE(listed.resolved());
    ASSERT_EQ(listed.value().size(), 1u);
    auto const summary = listed.value()[0];
    EXPECT_EQ(summary["id"], id);
    // The list must give the same figures as the stop's answer, so what was saved and what was
    // returned cannot drift apart.
    EXPECT_EQ(summary["captureStats"], stats);
    EXPECT_EQ(summary["sizeBytes"], session["sizeBytes"]);
    EXPECT_EQ(summary["videoUrl"], session["artifactUrl"]);
    EXPECT_EQ(summary["startedAtMs"], session["startedAtMs"]);
    EXPECT_EQ(summary["keyframeCount"], 4);
    EXPECT_EQ(summary["targetLabel"], "Full screen");

    ASSERT_TRUE(caller.call("recording_delete_local", json{{"id", id}}).resolved());
    EXPECT_FALSE(fs::exists(folder));
    // Compares the raw JSON, so an answer of null would not pass for an empty list.
    EXPECT_EQ(caller.call("recording_list_local", json::object()).json, "[]");
}

// Freezes the X server under a running window recording. The first stop runs out of its 2 s, the
// state stays "stopping", and once the server runs again a later stop completes the same session.
TEST_F(RecordingSessionsX11, AStopOnAStoppedServerAnswersStillStoppingAndALaterStopFinishesTheVideo) {
    auto const xterm = display->start_xterm("TavroStopped", "Stopped server");
    auto const window = display->window_of(xterm);
    ASSERT_TRUE(window);
    auto request = screen_request();
    // A window target makes the recorder take window stills, which are the calls CountedFacility
    // counts. The id travels as decimal text.
    request["targetId"] = "window";
    request["targetKind"] = "window";
    request["captureWindowId"] = std::to_string(*window);
    auto const started = caller.call("recording_start", json{{"request", request}});
    ASSERT_TRUE(started.resolved()) << started.json;
    std::string const id = started.value()["id"];
    auto const video = root() / id / "workflow-recording.avi";
    // At most 400 x 25 ms = 10 s for the first frames; the assertion after the loop tells a slow
    // start from a real failure of the stop.
    for (int i = 0; i < 400 && size_or_zero(video) < 2048; ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_GE(size_or_zero(video), 2048u) << "frames before the server stops";

    display->signal_server(SIGSTOP);
    // A failed ASSERT returns from the test at once, and the destructor then still wakes the
    // server, which later tests share. On the normal path SIGCONT is sent twice, which does
    // nothing to a running process.
    struct Resume {
        tavro::test::XDisplay* display;
        ~Resume() { display->signal_server(SIGCONT); }
    } resume{display};
    // The recorder inside a still of the stopped server: it sees the stop only when that call gives up.
    auto const calls = counted->window_calls();
    // The count was read after the stop signal was sent, so a rise means a new still was begun
    // after it. Waits at most 200 x 10 ms = 2 s.
    for (int i = 0; i < 200 && counted->window_calls() == calls; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(counted->window_calls(), calls);
    auto const first = caller.call("recording_stop", json::object());
    EXPECT_EQ(first.value(), "The workflow recording is still stopping. Stop it again in a moment to finish it.");
    // Until the recorder has really ended, a new start and a delete are both refused, and the
    // video and the active-recorder file stay in place.
    EXPECT_EQ(start().value(), "A workflow recording is still stopping.");
    EXPECT_EQ(caller.call("recording_delete_local", json{{"id", id}}).value(),
              "Stop the active recording before deleting it.");
    EXPECT_TRUE(fs::exists(video));
    EXPECT_TRUE(fs::exists(root() / ".active-recorder.json"));
    // A new connection to the stopped server gives up instead of waiting for ever.
    auto const listed = x11_capture_facility(display->name())->windows();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, fmt::format("The X11 display {} did not answer within 5 s.", display->name()));

    display->signal_server(SIGCONT);
    CommandAnswer second = caller.call("recording_stop", json::object());
    // The recorder may still be leaving its blocked X call, so the stop is repeated: six tries in
    // all, each waiting up to 2 s.
    for (int i = 0; i < 5 && !second.resolved(); ++i)
        second = caller.call("recording_stop", json::object());
    ASSERT_TRUE(second.resolved()) << second.json;
    EXPECT_EQ(second.value()["id"], id);
    auto const encoded = second.value()["captureStats"]["framesEncoded"].get<int>();
    EXPECT_GE(encoded, 2);
    // Equal counts show that the late stop closed the video properly and that its statistics still
    // describe it.
    EXPECT_EQ(std::stoi(probe(video).value("nb_read_packets", std::string("0"))), encoded);
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    display->kill_process(xterm);
}

TEST_F(RecordingSessionsX11, AChildKilledWhileRecordingIsSweptAtTheNextStart) {
    tavro::test::ChildVariables const base{{kDisplayVariable, display->name()}};
    // Copies the shared display variable and appends the extras, so one child's fault setting does
    // not reach the next.
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        auto variables = base;
        variables.insert(variables.end(), more.begin(), more.end());
        return variables;
    };
    // Frames in the file, killed at a marker: the folder stays, the video is finished for players.
    auto const kept = tavro::test::run_child(
        "RecordingCrashChild.RecordsUntilKilled",
        with({{kWaitForFramesVariable, "1"}, {"TAVRO_TEST_FAULTS", "recording.marker_stored=crash"}}));
    ASSERT_TRUE(kept.killed());
    // This is the test's first recording, so the only folder is the killed child's; at() throws if
    // there is none.
    auto const kept_id = recording_folders().at(0);
    ASSERT_TRUE(fs::exists(root() / ".active-recorder.json"));
    auto const video = root() / kept_id / "workflow-recording.avi";
    EXPECT_GT(size_or_zero(video), 0u);
    EXPECT_FALSE(has_index(video)) << "a killed recorder wrote no index";

    // A fresh state plays the part of the next program start. The checks follow shutdown directly,
    // so the sweep has to be finished by the time it returns.
    RecordingState next;
    next.start_orphan_sweep(app);
    next.shutdown();
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    ASSERT_TRUE(fs::exists(video));
    EXPECT_TRUE(has_index(video));
    EXPECT_GT(std::stoi(probe(video).value("nb_read_packets", std::string("0"))), 0);

    // Killed before its first frame: no video, so the folder goes with the marker.
    auto const empty = tavro::test::run_child("RecordingCrashChild.RecordsUntilKilled",
                                              with({{"TAVRO_TEST_FAULTS", "recording.before_first_frame=crash"}}));
    ASSERT_TRUE(empty.killed());
    // The finished folder from the first child and the new one without a video.
    ASSERT_EQ(recording_folders().size(), 2u);
    ASSERT_TRUE(fs::exists(root() / ".active-recorder.json"));
    RecordingState after;
    after.start_orphan_sweep(app);
    after.shutdown();
    // The second sweep must remove only the empty session and leave the one repaired earlier
    // alone.
    EXPECT_EQ(recording_folders(), std::vector<std::string>{kept_id});
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));

    // Killed while the marker is written: the marker is written first and whole, so there is neither a
    // marker nor a folder yet, and nothing is left for anyone to find.
    auto const torn = tavro::test::run_child("RecordingCrashChild.RecordsUntilKilled",
                                             with({{"TAVRO_TEST_FAULTS", "recording.marker_writing=crash"}}));
    ASSERT_TRUE(torn.killed());
    EXPECT_EQ(recording_folders(), std::vector<std::string>{kept_id});
    // The listing includes names that begin with a dot, so a leftover active-recorder file would
    // show up here.
    EXPECT_EQ(test::entries_in(root()), (std::vector<std::string>{kept_id})) << "no marker, no temporary file";
}

TEST_F(RecordingSessionsX11, TheExitStepEndsARecordingWithinItsBound) {
    ASSERT_TRUE(start().resolved());
    ASSERT_TRUE(caller.call("recording_add_marker", json{{"kind", "confirm"}}).resolved());
    auto const folder = root() / recording_folders().at(0);
    // Waits at most 250 x 20 ms = 5 s for video data, so that the exit step has frames to finish
    // and the packet count below can be above 0.
    for (int i = 0; i < 250 && size_or_zero(folder / "workflow-recording.avi") < 4096; ++i)
        std::this_thread::sleep_for(20ms);
    auto const before = std::chrono::steady_clock::now();
    shut_down_database(app);
    // The fixture's shutdown wait is 3 s, which leaves 2 s of the bound for the rest of the exit
    // step.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // Unlike a stop, the exit leaves no stop keyframe and no JSON files: the video is closed, but
    // the session is not written up.
    EXPECT_EQ(test::entries_in(folder),
              (std::vector<std::string>{"workflow-keyframe-01-start.png", "workflow-keyframe-02-marker-confirm.png",
                                        "workflow-recording.avi"}));
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    EXPECT_GT(std::stoi(probe(folder / "workflow-recording.avi").value("nb_read_packets", std::string("0"))), 0);
    // Nothing is left to stop after the exit step, and the command answers null.
    EXPECT_EQ(caller.call("recording_stop", json::object()).json, "null");
}

}  // namespace
}  // namespace tavro::recording
