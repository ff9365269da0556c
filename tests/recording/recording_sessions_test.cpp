// Recording start, markers and stop as the page calls them, through the dispatcher, over a scripted
// capture facility with a live frame stream: the start checks in their order, the slot's states, the
// keyframe budget, late keyframes, the broken slot and exit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/clock.hpp"
#include "recording/active_recorder.hpp"
#include "recording/recording_state.hpp"
#include "recording_test_support.hpp"
#include "support/app_services.hpp"
#include "support/scoped_variable.hpp"

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::entries_in;
using test::solid_frame;
using test::window_info;

// Builds a request that passes the policy and option checks, so a test states just what differs.
// The keys of extra are merged at the top level and replace whole values: passing prep would drop
// all five of its fields, which is why a test that needs one of them changed edits the result
// instead.
json start_request(std::string const& target, std::string const& kind, json const& extra = json::object()) {
    json request{{"targetId", target},
                 {"targetKind", kind},
                 {"prep",
                  {{"goal", "File the report"},
                   {"successState", "Sent"},
                   {"variableInputs", ""},
                   {"preferences", ""},
                   {"tosAcknowledged", true}}},
                 {"includeMicrophone", false},
                 {"includeCamera", false},
                 {"executableUpgrade", false}};
    request.update(extra);
    return request;
}

// Describes a window the way the page's picker would hand it over. The values need not agree with
// the facility's window list, which lets a test send a bad id, a blank app name or a zero width;
// the defaults, 300 by 200, are the size of the frame the fixture's window capture returns.
json chosen_window(std::string const& id, std::string const& app, std::string const& title = "Report",
                   std::uint32_t width = 300) {
    return json{{"id", id},
                {"appName", app},
                {"title", title},
                {"bounds", {{"x", 0}, {"y", 0}, {"width", width}, {"height", 200}}}};
}

// Holds the n-th call of a facility operation until the test lets it go.
class Gate {
public:
    // hold_call counts from 1. With 4, calls one to three run through, the fourth blocks, and the
    // fifth and later run through again even while the fourth is still held.
    explicit Gate(int hold_call) : m_hold(hold_call) {}
    void pass() {
        // The increment is atomic, so when several threads pass at once exactly one of them sees
        // the held number. That also keeps m_entered from being set twice, which would throw.
        if (++m_calls != m_hold) return;
        m_entered.set_value();
        m_released.wait();
    }
    // Returns once the held call is inside the gate, so what the test does next is certain to
    // overlap with it. It has no time limit: if the n-th call never comes, the test hangs here.
    void wait_entered() { m_entered_future.wait(); }
    // May be called once per gate, since a promise accepts one value. Releasing before the held
    // call arrives is allowed; that call then reports its entry and goes straight on.
    void release() { m_release.set_value(); }
    int calls() const { return m_calls.load(); }

private:
    int const m_hold;
    std::atomic<int> m_calls{0};
    std::promise<void> m_entered;
    // Taken from the promise declared just above it, so the two must keep this order; the same
    // holds for m_release and m_released below.
    std::future<void> m_entered_future = m_entered.get_future();
    std::promise<void> m_release;
    std::shared_future<void> m_released = m_release.get_future().share();
};

// Keeps the order entries_in gives. The tests compare the result element by element, so they rely
// on the two-digit index in the still names sorting as the stills were taken.
std::vector<std::string> pngs_in(fs::path const& folder) {
    std::vector<std::string> names;
    for (auto const& name : entries_in(folder))
        if (name.ends_with(".png")) names.push_back(name);
    return names;
}

// Adds a copy of the first regular target that differs in id, label and availability. The kind
// stays that of the first target, screen, so a start that asks for offline with kind screen passes
// the kind check and gets as far as the availability check.
std::vector<RecordingTarget> targets_with_an_offline_one() {
    auto targets = recording_targets();
    auto offline = targets.front();
    offline.id = "offline";
    offline.label = "Offline";
    offline.is_available = false;
    targets.push_back(offline);
    return targets;
}

// Runs the real commands and recording state against a facility whose answers the tests steer
// through the fields at the end. The hooks read those fields at the time of each call, so a test
// sets a gate or an error before the start it is meant for and resets it before the next one.
class RecordingSessions : public testing::Test, protected tavro::test::AppServices {
protected:
    RecordingSessions() : tavro::test::AppServices(RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}) {
        facility = std::make_shared<test::ScriptedFacility>();
        facility->monitor_list = {
            CaptureMonitor{.name = "m", .x = 0, .y = 0, .width = 64, .height = 48, .primary = true}};
        // Serves the stills of a screen recording; its video frames come from the stream below. A
        // gate here therefore counts keyframes alone: call 1 is the start, call 2 the first
        // marker, and so on.
        facility->monitor_capture = [this](CaptureMonitor const&) -> Result<Frame> {
            // The gate comes before the failure count, so a call that is told to fail still counts
            // as a gate call.
            if (monitor_gate) monitor_gate->pass();
            if (fail_monitor_stills.load() > 0) {
                --fail_monitor_stills;
                return fail("no still");
            }
            return solid_frame(64, 48, 200, 10, 10);
        };
        // Runs when the monitors are listed, which a screen start does for its first keyframe.
        // Holding it stops a start halfway, after it has claimed the slot and before there is a
        // stream.
        facility->monitors_hook = [this] {
            if (monitors_gate) monitors_gate->pass();
        };
        facility->stream_factory = [this](CaptureMonitor const&) -> Result<std::unique_ptr<FrameStream>> {
            // The two errors fail at different steps: stream_error means no stream is made at all,
            // while start_error gives a stream whose start reports the error. The command has a
            // separate message for each.
            if (stream_error) return fail(*stream_error);
            return std::unique_ptr<FrameStream>(std::make_unique<test::LiveStream>(
                solid_frame(64, 48, 10, 200, 10), start_error ? Result<void>(fail(*start_error)) : Result<void>()));
        };
        // Window 12 exists but is minimized, so it gets past the lookup and is refused for its
        // state, unlike an id such as 77 that is not in the list.
        auto minimized = window_info(12, "xterm", "small");
        minimized.minimized = true;
        facility->window_list = {window_info(42, "XTerm", "Report"), window_info(43, "Chromium", "Docs"), minimized};
        // Serves both the stills and the video frames of a window recording, so a gate here counts
        // the two together: call 1 is the start keyframe and the calls after it are frames, as
        // long as no marker or stop asks for a still.
        facility->window_capture = [this](std::uint32_t) -> Result<Frame> {
            if (window_gate) window_gate->pass();
            return solid_frame(300, 200, 10, 10, 200);
        };
        (void)states.put(std::make_shared<CaptureService>(CaptureService{facility}));
        // The options hold plain pointers to the two clocks, which must therefore outlive the
        // recording's use of them. Both waits are cut to 300 ms so that the tests with a hanging
        // capture reach the time limit quickly.
        state = std::make_shared<RecordingState>(RecordingOptions{.wall = &wall,
                                                                  .monotonic = &monotonic,
                                                                  .targets = &targets_with_an_offline_one,
                                                                  .shutdown_wait = 300ms,
                                                                  .stop_wait = 300ms});
        (void)states.put(state);
    }
    // Shuts down in the destructor body, while the clocks, gates and error fields still exist.
    // Left to member destruction, a running capture could call a hook that reads a gate already
    // gone. Some tests have called shutdown themselves by then, so a second call has to be
    // harmless.
    ~RecordingSessions() override { state->shutdown(); }

    fs::path root() const { return paths.data_dir() / "recordings"; }
    std::vector<std::string> recording_folders() const { return test::recording_folders_in(root()); }
    // Blocks until the command has answered. Tests that need a command still running while they
    // send others use caller.start, which returns a future.
    CommandAnswer start(json const& request) { return caller.call("recording_start", json{{"request", request}}); }
    CommandAnswer marker(std::string const& kind) { return caller.call("recording_add_marker", json{{"kind", kind}}); }
    // A stop right after a start may come before the recorder's first frame, which fails it; so, unless
    // told, the stop waits (a few seconds at most) for every unfinished folder's video to hold a frame.
    CommandAnswer stop(bool after_first_frame = true) {
        // Polls up to 250 times at 20 ms, about 5 seconds, and then sends the stop anyway, so a
        // video that never grows shows up as a failed stop and not as a hang. Passing false skips
        // the wait, for cases where no frame can come.
        for (int i = 0; after_first_frame && i < 250 && !frames_everywhere(); ++i)
            std::this_thread::sleep_for(20ms);
        return caller.call("recording_stop", json::object());
    }
    // True when there is no unfinished folder at all, so a stop on an idle slot is sent at once.
    bool frames_everywhere() const {
        for (auto const& id : recording_folders()) {
            std::error_code error;
            // The metadata file is there once a stop has finished the folder, so earlier
            // recordings of the same test are not waited for.
            if (fs::exists(root() / id / "workflow-metadata.json")) continue;
            auto const size = fs::file_size(root() / id / "workflow-recording.avi", error);
            // The error has to be tested as well as the size: for a missing file file_size returns
            // the largest possible value, which would pass as a video with frames. A file of 224
            // bytes or less counts as having none yet.
            if (error || size <= 224) return false;
        }
        return true;
    }
    // Reads the bytes unchanged, since some tests compare whole files including their line breaks.
    // A file that cannot be opened reads as empty text.
    static std::string text_of(fs::path const& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Stands still unless moved, so each recording in these tests starts at 1700000000000 ms and
    // the text of its files can be compared exactly.
    ManualClock wall{1'700'000'000'000};
    // Gives the event times of the trace. It moves only by advance, whatever real time the capture
    // threads take: after advance(2400ms) the stop event is at 2400 even though the test also
    // slept.
    test::ManualRecorderClock monotonic;
    std::shared_ptr<test::ScriptedFacility> facility;
    std::shared_ptr<RecordingState> state;
    // Empty means calls are not held. The hooks look at the gates from other threads without a
    // lock, so a test fills one before it sends the command that will reach it.
    std::optional<Gate> monitor_gate;
    std::optional<Gate> monitors_gate;
    std::optional<Gate> window_gate;
    // How many of the next screen stills fail. It is atomic because the capture call counts it
    // down on whichever thread takes the still.
    std::atomic<int> fail_monitor_stills{0};
    std::optional<Error> stream_error;
    std::optional<Error> start_error;
    // Built from app, and used by the caller below, so dispatcher has to stay declared before
    // caller.
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

// One fixture serves all the cases, which adds a check of its own: if a refused start kept the
// slot, the next case would be told that a recording is active instead of getting its own message.
TEST_F(RecordingSessions, TheStartChecksInTheirOrder) {
    struct Case {
        char const* name;
        json request;
        std::string message;
    };
    // Breaks two rules at once, the policy box and the target id. The expected message names the
    // policy, which proves that it is checked first.
    auto no_tos = start_request("nowhere", "screen");
    no_tos["prep"]["tosAcknowledged"] = false;
    // Several cases carry a second fault to pin the order: microphone and camera are both asked
    // for and the microphone is named. Others sit on an edge: Screen differs from screen by case
    // alone, "42 " is not trimmed to match 42, and 4294967296 is one more than a 32-bit id can
    // hold.
    std::vector<Case> cases{
        {"tos before the unknown target", no_tos, "Acknowledge the target service policy before recording."},
        {"unknown target", start_request("Screen", "screen"), "Unknown workflow recording target."},
        {"kind", start_request("screen", "window"),
         "Workflow recording target kind does not match the selected target."},
        {"unavailable", start_request("offline", "screen"), "Workflow recording target is not available: Offline."},
        {"no window", start_request("window", "window"), "Select an app window before recording."},
        {"a blank id does not fall back", start_request("window", "window", {{"captureWindowId", "   "}}),
         "Select an app window before recording."},
        {"a blank id beside a chosen window",
         start_request("window", "window", {{"captureWindowId", " "}, {"captureWindow", chosen_window("42", "XTerm")}}),
         "Capture window metadata does not match the selected window."},
        {"ids differing by a space",
         start_request("window", "window",
                       {{"captureWindowId", "42 "}, {"captureWindow", chosen_window("42", "XTerm")}}),
         "Capture window metadata does not match the selected window."},
        {"chosen id", start_request("window", "window", {{"captureWindow", chosen_window("4x", "XTerm")}}),
         "Invalid capture window id: 4x"},
        {"app name", start_request("window", "window", {{"captureWindow", chosen_window("42", " \t")}}),
         "Capture window app name is missing."},
        {"bounds", start_request("window", "window", {{"captureWindow", chosen_window("42", "XTerm", "t", 0)}}),
         "Capture window bounds are invalid."},
        {"id text", start_request("window", "window", {{"captureWindowId", "4294967296"}}),
         "Invalid capture window id: 4294967296"},
        {"browser by id alone", start_request("browser", "browser", {{"captureWindowId", "43"}}),
         "Select a browser window before recording."},
        {"browser that is not one",
         start_request("browser", "browser", {{"captureWindow", chosen_window("42", "XTerm")}}),
         "Select a browser window before recording."},
        {"no browser at all", start_request("browser", "browser"), "Select a browser window before recording."},
        {"microphone", start_request("screen", "screen", {{"includeMicrophone", true}, {"includeCamera", true}}),
         "Workflow recording target does not support microphone capture."},
        {"camera", start_request("window", "window", {{"captureWindowId", "42"}, {"includeCamera", true}}),
         "Workflow recording target does not support camera capture."},
        {"action trace", start_request("screen", "screen", {{"executableUpgrade", true}}),
         "Workflow recording target does not support executable action tracing."},
        {"window gone", start_request("window", "window", {{"captureWindowId", "77"}}), "Capture window not found: 77"},
        {"window minimized", start_request("window", "window", {{"captureWindowId", "12"}}),
         "Capture window is minimized."},
    };
    for (auto const& c : cases) {
        auto const answer = start(c.request);
        // Stops at the first start that is accepted, because the recording it began would make the
        // remaining cases fail for a different reason.
        ASSERT_FALSE(answer.resolved()) << c.name << ": " << answer.json;
        EXPECT_EQ(answer.value(), c.message) << c.name;
        EXPECT_TRUE(recording_folders().empty()) << c.name;
        EXPECT_FALSE(fs::exists(root() / ".active-recorder.json")) << c.name;
    }
    // These last three are refused while the arguments are decoded, before the slot or the targets
    // matter. Just the start of the first message is compared, as the rest is the decoder's
    // description of what is missing.
    auto const missing = caller.call("recording_start", json{{"request", json{{"targetId", "screen"}}}});
    EXPECT_THAT(missing.value().get<std::string>(),
                testing::StartsWith("invalid args `request` for command `recording_start`: "));
    auto const kind = marker("Important");
    EXPECT_EQ(kind.value(),
              "invalid args `kind` for command `recording_add_marker`: unknown variant `Important`, expected one of "
              "`important`, `varies`, `ignore`, `confirm`");
    auto const id = caller.call("recording_delete_local", json{{"id", 5}});
    EXPECT_EQ(id.value(),
              "invalid args `id` for command `recording_delete_local`: invalid type: integer `5`, expected a string");
}

// The label is the trimmed app name, followed by " - " and the trimmed title if the title is not
// blank: " XTerm " with "  " gives XTerm. With an id alone there is no name to use and the
// target's own label stands. The id 0042 also shows that leading zeros are accepted and read as
// decimal 42.
TEST_F(RecordingSessions, TheLabelsOfTheTargets) {
    struct Case {
        json request;
        std::string label;
    };
    for (auto const& c : std::vector<Case>{
             {start_request("screen", "screen"), "Full screen"},
             {start_request("window", "window", {{"captureWindow", chosen_window("42", " XTerm ", "  ")}}), "XTerm"},
             {start_request("window", "window", {{"captureWindow", chosen_window("42", "XTerm", " Report ")}}),
              "XTerm - Report"},
             {start_request("window", "window", {{"captureWindowId", "0042"}}), "App window"},
             {start_request("browser", "browser",
                            {{"captureWindowId", "43"}, {"captureWindow", chosen_window("43", "Chromium", "Docs")}}),
              "Chromium - Docs"}}) {
        auto const started = start(c.request);
        ASSERT_TRUE(started.resolved()) << started.json;
        EXPECT_EQ(started.value()["targetLabel"], c.label);
        // The slot holds one recording, so each case must be stopped before the next can start.
        ASSERT_TRUE(stop().resolved());
    }
}

TEST_F(RecordingSessions, TheStartedSessionAndItsMarker) {
    auto const started = start(start_request("screen", "screen"));
    ASSERT_TRUE(started.resolved()) << started.json;
    auto const session = started.value();
    std::string const id = session["id"];
    // The part after the prefix is a random UUID: the 4 is its version digit, and the group after
    // it begins with 8, 9, a or b for the variant.
    EXPECT_THAT(id,
                testing::MatchesRegex("recording-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    auto const folder = root() / id;
    // Compared as raw text because the parsed json object sorts its keys, so the order in which
    // the answer lists its fields would be lost.
    EXPECT_TRUE(started.json.starts_with(R"({"id":")" + id +
                                         R"(","targetKind":"screen","targetLabel":"Full screen",)"
                                         R"("startedAtMs":1700000000000,"outputDir":)"))
        << started.json;
    EXPECT_EQ(session["outputDir"], folder.string());
    EXPECT_EQ(session["maxVideoHeight"], 720);
    EXPECT_EQ(session["context"]["traceScopeNote"].get<std::string>().size(), 127u);
    // Matches the full set of keys, so a field added to the session fails here until the list is
    // extended.
    std::vector<std::string> keys;
    for (auto const& [key, value] : session.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::UnorderedElementsAre("id", "targetKind", "targetLabel", "startedAtMs", "outputDir",
                                                    "maxVideoHeight", "context"));
    // The exact text, with no line break at the end. The pid and start time are those of the test
    // process, since the recorder runs inside it; together they tell this process from a later one
    // that was given the same pid.
    EXPECT_EQ(text_of(root() / ".active-recorder.json"),
              "{\n  \"pid\": " + std::to_string(::getpid()) + ",\n  \"recordingId\": \"" + id +
                  "\",\n  \"outputDir\": \"" + folder.string() + "\",\n  \"videoPath\": \"" +
                  (folder / "workflow-recording.avi").string() +
                  "\",\n  \"startedAtMs\": 1700000000000,\n  \"processStart\": " +
                  std::to_string(own_process_start_time().value()) + "\n}");
    // A listing while it records: the folder, no metadata yet.
    auto const listed = caller.call("recording_list_local", json::object());
    ASSERT_TRUE(listed.resolved());
    ASSERT_EQ(listed.value().size(), 1u);
    EXPECT_EQ(listed.value()[0]["hasMetadata"], false);
    auto const refused = caller.call("recording_delete_local", json{{"id", id}});
    EXPECT_EQ(refused.value(), "Stop the active recording before deleting it.");

    std::this_thread::sleep_for(400ms);  // a few real frames
    // Real time lets the live stream deliver frames, manual time sets the trace. The two are
    // independent, so the 400 ms of sleep do not show in the event times.
    monotonic.advance(2400ms);
    auto const stopped = stop();
    ASSERT_TRUE(stopped.resolved()) << stopped.json;
    auto const done = stopped.value();
    // The session reported 720 at the start; the finished recording reports 0 for the same field.
    EXPECT_EQ(done["maxVideoHeight"], 0);
    EXPECT_EQ(done["markerCount"], 0);
    EXPECT_EQ(done["redactedEventCount"], 0);
    EXPECT_EQ(done["traceTruncated"], false);
    EXPECT_EQ(done["transcriptSegmentCount"], 0);
    EXPECT_EQ(done["traceEventCount"], 2);
    // One still from the start and one from the stop, as no marker was added.
    EXPECT_EQ(done["keyframeCount"], 2);
    EXPECT_EQ(done["qualityStatus"], "needs_review");
    EXPECT_EQ(done["qualityChecks"].size(), 5u);
    EXPECT_EQ(done["artifactUrl"], "file://" + (folder / "workflow-recording.avi").string());
    EXPECT_EQ(done["sizeBytes"], fs::file_size(folder / "workflow-recording.avi"));
    EXPECT_EQ(done["metadataArtifactUrl"], "file://" + (folder / "workflow-metadata.json").string());
    EXPECT_FALSE(done.contains("transcriptArtifactUrl"));
    EXPECT_EQ(json::parse(text_of(folder / "workflow-trace.json"))["events"][1]["tMs"], 2400);
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    auto const meta = text_of(folder / "workflow-metadata.json");
    // The 15 characters are the opening brace, the line break, the indent and the first key.
    // Together with the check on the end this pins keys in sorted order, from capture to version,
    // and no trailing line break.
    EXPECT_EQ(meta.substr(0, 15), "{\n  \"capture\": ");
    EXPECT_TRUE(meta.ends_with("\"version\": 1\n}"));

    auto const after = caller.call("recording_list_local", json::object());
    EXPECT_EQ(after.value()[0]["hasMetadata"], true);
    EXPECT_EQ(after.value()[0]["keyframeCount"], 2);
    EXPECT_EQ(after.value()[0]["captureStats"], done["captureStats"]);
    // The folder now has its metadata, so the helper does not wait, and a stop with nothing to
    // stop answers null instead of an error.
    EXPECT_EQ(stop().json, "null") << "nothing active any more";
    ASSERT_TRUE(caller.call("recording_delete_local", json{{"id", id}}).resolved());
    EXPECT_FALSE(fs::exists(folder));
}

// The id and the chosen window must name the same window to be accepted together. The three events
// are the focus at the start, the marker at 1500 and the focus at the stop, 1500 + 1500 = 3000.
TEST_F(RecordingSessions, AWindowRecordingsMarkersCarryTheSelectedWindow) {
    auto const started = start(start_request(
        "window", "window", {{"captureWindowId", "42"}, {"captureWindow", chosen_window("42", "XTerm", " ")}}));
    ASSERT_TRUE(started.resolved()) << started.json;
    monotonic.advance(1500ms);
    ASSERT_TRUE(marker("ignore").resolved());
    monotonic.advance(1500ms);
    auto const stopped = stop();
    ASSERT_TRUE(stopped.resolved()) << stopped.json;
    auto const folder = fs::path(stopped.value()["outputDir"].get<std::string>());
    auto const trace = json::parse(text_of(folder / "workflow-trace.json"));
    ASSERT_EQ(trace["events"].size(), 3u);
    EXPECT_EQ(trace["events"][1]["tMs"], 1500);
    EXPECT_EQ(trace["events"][1]["target"]["name"], "App window");
    EXPECT_EQ(trace["events"][2]["tMs"], 3000);
    EXPECT_EQ(pngs_in(folder),
              (std::vector<std::string>{"workflow-keyframe-01-start.png", "workflow-keyframe-02-marker-ignore.png",
                                        "workflow-keyframe-03-stop.png"}));
    EXPECT_EQ(stopped.value()["captureStats"]["backend"], "linux_x11_window_mjpeg_avi");

    // Chosen by id alone: no context, so no target on the marker and no focus events.
    ASSERT_TRUE(start(start_request("window", "window", {{"captureWindowId", "42"}})).resolved());
    // Runs as a second recording in the same fixture, which works because the stop above freed the
    // slot.
    ASSERT_TRUE(marker("confirm").resolved());
    auto const bare = stop();
    auto const bare_trace =
        json::parse(text_of(fs::path(bare.value()["outputDir"].get<std::string>()) / "workflow-trace.json"));
    // The marker is the single event left, as the two focus events need the window's context.
    ASSERT_EQ(bare_trace["events"].size(), 1u);
    EXPECT_FALSE(bare_trace["events"][0].contains("target"));
}

TEST_F(RecordingSessions, TwoStartsAtOnceBuildOnceAndNothingElseReachesTheStartingSlot) {
    monitors_gate.emplace(1);  // the start keyframe's monitor list
    auto first = caller.start("recording_start", json{{"request", start_request("screen", "screen")}});
    // From here the first start has the slot but is not finished. Without this wait the second
    // start could get there first and the refusals below would be a matter of luck.
    monitors_gate->wait_entered();
    EXPECT_EQ(start(start_request("screen", "screen")).value(), "A workflow recording is already active.");
    // Must not wait for a frame: the stream is created after the start keyframe, and that is being
    // held. A stop does not cancel the build; it answers as if nothing were active.
    EXPECT_EQ(stop(false).json, "null");
    EXPECT_EQ(marker("important").value(), "No workflow recording is active.");
    // Has to come before first.get(), which would otherwise wait for a start that cannot move on.
    monitors_gate->release();
    auto const built = first.get();
    ASSERT_TRUE(built.resolved()) << built.json;
    EXPECT_EQ(recording_folders().size(), 1u);
    ASSERT_TRUE(stop().resolved());
}

// Fails three steps of the start in turn. Each error is cleared before the next is set, since
// stream_error would hide start_error, and each new start also proves that the failure before it
// freed the slot.
TEST_F(RecordingSessions, AFailingBackendLeavesNoFolderAndAnIdleSlot) {
    stream_error = Error{"no display", ErrorKind::Unavailable, {}};
    EXPECT_EQ(start(start_request("screen", "screen")).value(), "Failed to create native screen recorder: no display");
    EXPECT_TRUE(recording_folders().empty()) << "the start keyframe went with the folder";
    stream_error.reset();
    start_error = Error{"refused", ErrorKind::Unavailable, {}};
    EXPECT_EQ(start(start_request("screen", "screen")).value(), "Failed to start native screen recorder: refused");
    start_error.reset();
    facility->monitors_error = Error{"RandR gone", ErrorKind::Unavailable, {}};
    EXPECT_EQ(start(start_request("screen", "screen")).value(), "Failed to list capture monitors: RandR gone");
    facility->monitors_error.reset();
    EXPECT_TRUE(recording_folders().empty());
    EXPECT_TRUE(start(start_request("screen", "screen")).resolved()) << "the slot is idle again";
    ASSERT_TRUE(stop().resolved());
}

// A recording has eight keyframes at most and the last is kept for the stop. With the start at 1,
// markers get 2 to 7; the seventh and eighth markers, ignore and confirm, are still counted and
// answered but take no still. Hence 8 markers and 1 + 6 + 1 = 8 keyframes.
TEST_F(RecordingSessions, SixMarkersTakeKeyframesTwoToSevenAndTheStopTakesEight) {
    ASSERT_TRUE(start(start_request("screen", "screen")).resolved());
    for (auto kind : {"important", "varies", "ignore", "confirm", "important", "varies", "ignore", "confirm"})
        ASSERT_TRUE(marker(kind).resolved());
    auto const stopped = stop();
    ASSERT_TRUE(stopped.resolved()) << stopped.json;
    EXPECT_EQ(stopped.value()["markerCount"], 8);
    EXPECT_EQ(stopped.value()["keyframeCount"], 8);
    auto const folder = fs::path(stopped.value()["outputDir"].get<std::string>());
    EXPECT_EQ(pngs_in(folder),
              (std::vector<std::string>{
                  "workflow-keyframe-01-start.png", "workflow-keyframe-02-marker-important.png",
                  "workflow-keyframe-03-marker-varies.png", "workflow-keyframe-04-marker-ignore.png",
                  "workflow-keyframe-05-marker-confirm.png", "workflow-keyframe-06-marker-important.png",
                  "workflow-keyframe-07-marker-varies.png", "workflow-keyframe-08-stop.png"}));
    auto const manifest = json::parse(text_of(folder / "workflow-keyframes.json"));
    EXPECT_EQ(manifest["frames"].size(), 8u);
    // The manifest id is the plain number, while the file name pads it to two digits.
    EXPECT_EQ(manifest["frames"][7]["id"], "keyframe-8");
}

// A still that fails does not fail the start and does not use up its index. The first marker then
// takes 01, the seventh takes 07, the eighth finds nothing but the stop's reserved place, and the
// stop takes 08.
TEST_F(RecordingSessions, AFailedStartKeyframeLeavesIndexOneToTheMarkers) {
    fail_monitor_stills = 1;
    ASSERT_TRUE(start(start_request("screen", "screen")).resolved());
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(marker("confirm").resolved());
    auto const stopped = stop();
    ASSERT_TRUE(stopped.resolved());
    auto const names = pngs_in(fs::path(stopped.value()["outputDir"].get<std::string>()));
    ASSERT_EQ(names.size(), 8u);
    EXPECT_EQ(names.front(), "workflow-keyframe-01-marker-confirm.png");
    EXPECT_EQ(names[6], "workflow-keyframe-07-marker-confirm.png");
    EXPECT_EQ(names.back(), "workflow-keyframe-08-stop.png");
}

TEST_F(RecordingSessions, AMarkerKeyframeFinishingAfterTheStopIsDeleted) {
    // The gate holds call 2 alone, so the stop's own still, call 3, passes while the marker's is
    // stuck. If every later call were held too, the stop could not finish.
    monitor_gate.emplace(2);  // the first marker's still
    ASSERT_TRUE(start(start_request("screen", "screen")).resolved());
    auto late = caller.start("recording_add_marker", json{{"kind", "important"}});
    monitor_gate->wait_entered();
    auto const stopped = stop();
    ASSERT_TRUE(stopped.resolved()) << stopped.json;
    // The stop has already answered and written its files by now, so the late still belongs to no
    // manifest and its file is removed. The marker command still succeeds with null.
    monitor_gate->release();
    EXPECT_EQ(late.get().json, "null");
    auto const folder = fs::path(stopped.value()["outputDir"].get<std::string>());
    // Index 2 is missing because it was given out before the still was taken; the stop therefore
    // got 3, and the gap is not closed afterwards.
    EXPECT_EQ(pngs_in(folder),
              (std::vector<std::string>{"workflow-keyframe-01-start.png", "workflow-keyframe-03-stop.png"}));
    EXPECT_EQ(stopped.value()["markerCount"], 1) << "the marker itself was kept";
}

TEST_F(RecordingSessions, ABrokenSlotAnswersItsTextEverywhereAndABuildInFlightLeavesNothing) {
    monitors_gate.emplace(1);
    auto building = caller.start("recording_start", json{{"request", start_request("screen", "screen")}});
    monitors_gate->wait_entered();
    // Throws while the slot is held, which marks the state as broken for good, and the exception
    // still reaches the caller. The start is waiting in the gate at this moment, so it meets the
    // broken slot when it comes to store its result.
    EXPECT_THROW(state->run_locked_for_testing([] { throw std::runtime_error("holder failed"); }), std::runtime_error);
    monitors_gate->release();
    EXPECT_EQ(building.get().value(), "recording state poisoned");
    EXPECT_TRUE(recording_folders().empty()) << "its capture was stopped and its folder removed";
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    EXPECT_EQ(start(start_request("screen", "screen")).value(), "recording state poisoned");
    EXPECT_EQ(stop(false).value(), "recording state poisoned");
    EXPECT_EQ(marker("varies").value(), "recording state poisoned");
    // The id is well formed, so the answer comes from the slot and not from the argument check.
    EXPECT_EQ(caller.call("recording_delete_local", json{{"id", "recording-a"}}).value(), "recording state poisoned");
    // Listing does not depend on the slot, so finished recordings can still be seen.
    EXPECT_TRUE(caller.call("recording_list_local", json::object()).resolved());
}

// Exit ends the capture but does not do the work of a stop: there is no stop keyframe, trace,
// manifest or metadata. What was already on disk stays, and the active marker goes.
TEST_F(RecordingSessions, ExitKeepsTheVideoAndStillsAndWritesNothingElse) {
    ASSERT_TRUE(start(start_request("screen", "screen")).resolved());
    ASSERT_TRUE(marker("important").resolved());
    // Waits for a frame before the exit, because a capture that ends without one counts as failed
    // and its folder would not be kept.
    for (int i = 0; i < 250 && !frames_everywhere(); ++i)
        std::this_thread::sleep_for(20ms);
    auto const folder = root() / recording_folders().at(0);
    state->shutdown();
    EXPECT_EQ(entries_in(folder),
              (std::vector<std::string>{"workflow-keyframe-01-start.png", "workflow-keyframe-02-marker-important.png",
                                        "workflow-recording.avi"}));
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    EXPECT_EQ(stop().json, "null");
}

TEST_F(RecordingSessions, ExitLeavesACaptureThatDoesNotEndForTheNextSweep) {
    // Call 1 is the start keyframe, calls 2 and 3 are video frames, and call 4 blocks the capture
    // thread, so it cannot notice that it was asked to end.
    window_gate.emplace(4);  // the start keyframe, then a few frames, then one that hangs
    ASSERT_TRUE(start(start_request("window", "window", {{"captureWindowId", "42"}})).resolved());
    window_gate->wait_entered();
    // Looked up before the exit, while the folder is sure to be the only one.
    auto const folder = root() / recording_folders().at(0);
    // Let go after a while in any case, so an exit that waits without a bound fails instead of hanging.
    std::thread unblock([this] {
        std::this_thread::sleep_for(3s);
        window_gate->release();
    });
    auto const before = std::chrono::steady_clock::now();
    state->shutdown();
    // The exit waits 300 ms at most for the capture. The limit of 2 s leaves room for a slow
    // machine and still lies below the 3 s release, so an exit that waited for the capture would
    // be caught.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(root() / ".active-recorder.json")) << "the sweep judges it at the next start";
    // Must finish before the fixture goes, since the thread uses window_gate.
    unblock.join();
    // The left thread then sees its stop and finishes its file.
    std::this_thread::sleep_for(300ms);
}

TEST_F(RecordingSessions, AStopWhoseCaptureDoesNotEndStaysStoppingUntilALaterStopFinishesIt) {
    window_gate.emplace(4);  // the start keyframe, then a few frames, then one that hangs
    auto const started = start(start_request("window", "window", {{"captureWindowId", "42"}}));
    ASSERT_TRUE(started.resolved()) << started.json;
    std::string const id = started.value()["id"];
    window_gate->wait_entered();
    // Gives up after the 300 ms stop wait and answers with an error, but keeps the recording in
    // the slot so that a later stop can complete it.
    auto const first = caller.call("recording_stop", json::object());
    EXPECT_EQ(first.value(), "The workflow recording is still stopping. Stop it again in a moment to finish it.");
    // While stopping, each command has its own answer: a start is refused with a different text
    // than during recording, a delete is refused because the capture may still write to the
    // folder, and a marker finds nothing active.
    EXPECT_EQ(start(start_request("screen", "screen")).value(), "A workflow recording is still stopping.");
    EXPECT_EQ(caller.call("recording_delete_local", json{{"id", id}}).value(),
              "Stop the active recording before deleting it.");
    EXPECT_EQ(marker("important").value(), "No workflow recording is active.");
    EXPECT_TRUE(fs::exists(root() / id / "workflow-recording.avi"));
    EXPECT_TRUE(fs::exists(root() / ".active-recorder.json")) << "kept while it is stopping";
    window_gate->release();
    // The same command now finds the capture ended and does the rest: it returns the session under
    // its first id, writes the metadata and clears the active marker.
    auto const second = caller.call("recording_stop", json::object());
    ASSERT_TRUE(second.resolved()) << second.json;
    EXPECT_EQ(second.value()["id"], id);
    // Calls 2 and 3 of window_capture returned frames before call 4 hung, so at least two must
    // have been encoded.
    EXPECT_GE(second.value()["captureStats"]["framesEncoded"].get<int>(), 2);
    EXPECT_TRUE(fs::exists(root() / id / "workflow-metadata.json"));
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    EXPECT_EQ(caller.call("recording_stop", json::object()).json, "null");
    ASSERT_TRUE(caller.call("recording_delete_local", json{{"id", id}}).resolved());
    EXPECT_FALSE(fs::exists(root() / id));
}

TEST_F(RecordingSessions, AnExceptionInsideTheStartLeavesAnIdleSlotAndNothingOnDisk) {
    {
        // The variable is set for this block alone. The scope has to close before the second
        // start, which would otherwise meet the same fault.
        tavro::test::ScopedVariable faults("TAVRO_TEST_FAULTS", "recording.start_built=fail");
        EXPECT_FALSE(start(start_request("screen", "screen")).resolved());
    }
    EXPECT_TRUE(recording_folders().empty());
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
    EXPECT_TRUE(start(start_request("screen", "screen")).resolved()) << "the slot is idle again";
    ASSERT_TRUE(stop().resolved());
}

TEST_F(RecordingSessions, AMarkerThatCannotBeWrittenFailsTheStartAndLeavesNothing) {
    // Something that is not a file where the marker goes: the rename over it fails, even for root.
    fs::create_directories(root() / ".active-recorder.json" / "in-the-way");
    auto const refused = start(start_request("screen", "screen"));
    EXPECT_THAT(refused.value().get<std::string>(), testing::StartsWith("Failed to write active recorder marker: "));
    EXPECT_TRUE(recording_folders().empty());
    // Clears the obstacle with its child. The start that follows succeeds, so the failed one did
    // not keep the slot.
    fs::remove_all(root() / ".active-recorder.json");
    EXPECT_TRUE(start(start_request("screen", "screen")).resolved());
    ASSERT_TRUE(stop().resolved());
}

// Runs during a recording so that there is a real folder the bad ids might touch. The value
// recording-a/b has the usual prefix and is still refused, as a slash would lead out of a single
// folder name.
TEST_F(RecordingSessions, MalformedIdsGetTheirArgumentErrorAndChangeNothing) {
    auto const started = start(start_request("screen", "screen"));
    ASSERT_TRUE(started.resolved());
    auto const before = recording_folders();
    for (auto const& bad : {json("../x"), json(""), json(42), json("recording-a/b")}) {
        SCOPED_TRACE(bad.dump());
        auto const answer = caller.call("recording_delete_local", json{{"id", bad}});
        EXPECT_FALSE(answer.resolved());
        EXPECT_EQ(recording_folders(), before);
    }
    ASSERT_TRUE(stop().resolved());
}

// At namespace scope so that the factory below can name it without capturing anything, and so that
// it outlives the streams built with it.
int ended_stream_stops = 0;

TEST_F(RecordingSessions, AFailedCaptureFailsTheStopAndRemovesFolderAndMarker) {
    // Replaces the fixture's factory for this test. The start itself succeeds, because the stream
    // is created and started normally and ends only when the first frame is asked for.
    facility->stream_factory = [](CaptureMonitor const&) -> Result<std::unique_ptr<FrameStream>> {
        // A stream that ends before its first frame.
        struct Ended final : FrameSource {
            FrameWait receive(std::chrono::milliseconds) override { return FrameStreamEnded{}; }
        };
        return std::unique_ptr<FrameStream>(
            std::make_unique<test::ScriptedStream>(std::make_unique<Ended>(), ended_stream_stops));
    };
    ASSERT_TRUE(start(start_request("screen", "screen")).resolved());
    // Without false the helper would poll for its full 5 seconds, as this video never gets a
    // frame. The failure surfaces at the stop, which then removes the folder instead of leaving a
    // recording with nothing in it.
    EXPECT_EQ(stop(false).value(), "Native recording did not capture any frames.");
    EXPECT_TRUE(recording_folders().empty());
    EXPECT_FALSE(fs::exists(root() / ".active-recorder.json"));
}

}  // namespace
}  // namespace tavro::recording
