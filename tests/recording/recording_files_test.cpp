// The recording's JSON files byte for byte against texts written from the documented examples, the
// quality verdicts as a table, and the keyframe stills over a scripted facility.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "recording/recording_files.hpp"
#include "recording_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::recording {
namespace {

namespace fs = std::filesystem;
using test::solid_frame;

// Opened as binary so the bytes reach the comparison untouched. A file that cannot be opened gives
// an empty string, so a missing file shows up as a failed comparison and not as an exception.
std::string text_of(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

// The base session that the other tests alter. Its context is set, so callers may write through
// `session.context->` without a check, while the capture window inside it is absent. Fields not
// named here, such as the counts, the stats and the quality verdict, keep their defaults.
RecordingSession screen_session() {
    RecordingSession session;
    session.id = "recording-0b6f3c2e-4a55-4c1e-9d3b-6f3f0b7a1c2d";
    session.target_kind = RecordingTargetKind::Screen;
    session.target_label = "Full screen";
    session.started_at_ms = 1'767'000'000'123;
    session.output_dir = "/data/recordings/recording-0b6f3c2e-4a55-4c1e-9d3b-6f3f0b7a1c2d";
    session.context = RecordingSessionContext{.target_id = "screen",
                                              .capture_window_id = std::nullopt,
                                              .capture_window = std::nullopt,
                                              .prep = RecordingPrep{.goal = "File the report",
                                                                    .success_state = "Report sent",
                                                                    .variable_inputs = "",
                                                                    .preferences = "",
                                                                    .tos_acknowledged = true},
                                              .include_microphone = false,
                                              .include_camera = false,
                                              .executable_upgrade = false,
                                              .trace_scope_note = "note"};
    return session;
}

// Starts from the screen session, so the prep answers and the label `Full screen` stay as they
// were. The app name has a blank on each side, and a later test expects plain `XTerm` back from
// it.
RecordingSession window_session(std::string title = "Report") {
    auto session = screen_session();
    session.target_kind = RecordingTargetKind::Window;
    session.context->target_id = "window";
    session.context->capture_window =
        RecordingCaptureWindowSelection{.id = "42",
                                        .app_name = " XTerm ",
                                        .title = std::move(title),
                                        .bounds = {.x = 0, .y = 0, .width = 300, .height = 200}};
    return session;
}

class RecordingFiles : public testing::Test {
protected:
    // The members are built before this body runs, and `home` before `folder`, whose path is taken
    // from it. The writers need the folder to be there: the metadata writer is shown below to fail
    // without it.
    RecordingFiles() { fs::create_directories(folder); }
    tavro::test::TempAppData home;
    fs::path folder = home.root() / "recording-files";
};

TEST_F(RecordingFiles, AScreenTraceHasTwoDesktopFocusEvents) {
    // The result has two layers: the outer one holds an error if writing failed, the inner one is
    // empty when there was nothing to write. `written && *written` checks both before the count
    // and path are read.
    auto written = write_native_trace(folder, screen_session(), {}, 2400);
    ASSERT_TRUE(written && *written);
    EXPECT_EQ((*written)->event_count, 2u);
    EXPECT_EQ((*written)->path, folder / "workflow-trace.json");
    // Keys are in byte order, which is why `tMs` comes before `target`: an upper-case M sorts
    // ahead of a lower-case a. The text ends at the closing brace with no newline after it. The
    // 2400 passed in turns up as the time of the second event.
    EXPECT_EQ(text_of(folder / "workflow-trace.json"), R"({
  "events": [
    {
      "confidence": 0.7,
      "redacted": false,
      "source": "raw_input",
      "tMs": 0,
      "target": {
        "name": "Desktop",
        "role": "screen",
        "selector": [
          "capture_screen=visible_desktop"
        ]
      },
      "type": "focus",
      "value": {
        "after": "Recording started"
      }
    },
    {
      "confidence": 0.7,
      "redacted": false,
      "source": "raw_input",
      "tMs": 2400,
      "target": {
        "name": "Desktop",
        "role": "screen",
        "selector": [
          "capture_screen=visible_desktop"
        ]
      },
      "type": "focus",
      "value": {
        "after": "Recording stopped"
      }
    }
  ],
  "source": "native_desktop",
  "truncated": false,
  "version": 1
})");
}

TEST_F(RecordingFiles, AWindowTraceCarriesTheIgnoreMarkerBetweenStartAndStop) {
    auto const context =
        NativeActionContext{.app_name = "XTerm", .window_title = "Report", .kind = ActionContextKind::SelectedWindow};
    // A marker with an action context gets a target like the two focus events around it, plus a
    // `markerKind` and a confidence of 1.0 where theirs is 0.7.
    std::vector<RecordingMarker> markers{
        {.action_context = context, .elapsed_ms = 1500, .kind = RecordingMarkerKind::Ignore}};
    auto written = write_native_trace(folder, window_session(), markers, 3000);
    ASSERT_TRUE(written && *written);
    EXPECT_EQ((*written)->event_count, 3u);
    // The target is generic: neither `XTerm` nor `Report` from the context reaches the file. A
    // change that copied them in would put window titles into the trace.
    EXPECT_EQ(text_of(folder / "workflow-trace.json"), R"({
  "events": [
    {
      "confidence": 0.7,
      "redacted": false,
      "source": "raw_input",
      "tMs": 0,
      "target": {
        "name": "App window",
        "role": "window",
        "selector": [
          "capture_window=selected"
        ]
      },
      "type": "focus",
      "value": {
        "after": "Recording started"
      }
    },
    {
      "confidence": 1.0,
      "markerKind": "ignore",
      "redacted": false,
      "source": "raw_input",
      "tMs": 1500,
      "target": {
        "name": "App window",
        "role": "window",
        "selector": [
          "capture_window=selected"
        ]
      },
      "type": "marker",
      "value": {
        "after": "Ignore this"
      }
    },
    {
      "confidence": 0.7,
      "redacted": false,
      "source": "raw_input",
      "tMs": 3000,
      "target": {
        "name": "App window",
        "role": "window",
        "selector": [
          "capture_window=selected"
        ]
      },
      "type": "focus",
      "value": {
        "after": "Recording stopped"
      }
    }
  ],
  "source": "native_desktop",
  "truncated": false,
  "version": 1
})");
}

TEST_F(RecordingFiles, TheSortIsStableSoAMarkerAtTheStopTimeComesAfterTheStop) {
    // The start and stop go in ahead of the markers, giving the times 0, 900, then 900, 200, 900.
    // Sorting by time moves the 200 up to second place, and the three events at 900 keep their
    // order: the stop, `Confirm`, `Important`. An unstable sort could put a marker ahead of the
    // stop.
    std::vector<RecordingMarker> markers{
        {.action_context = std::nullopt, .elapsed_ms = 900, .kind = RecordingMarkerKind::Confirm},
        {.action_context = std::nullopt, .elapsed_ms = 200, .kind = RecordingMarkerKind::Varies},
        {.action_context = std::nullopt, .elapsed_ms = 900, .kind = RecordingMarkerKind::Important}};
    auto events = native_trace_events(screen_session(), markers, 900);
    std::vector<std::string> order;
    for (auto const& event : events)
        order.push_back(event["value"]["after"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"Recording started", "This varies", "Recording stopped",
                                               "Needs confirmation", "Important step"}));
    EXPECT_FALSE(events[1].contains("target")) << "a marker without a context has no target";
}

TEST_F(RecordingFiles, AWindowOrBrowserWithoutASelectedWindowHasOnlyItsMarkers) {
    // Dropping the selection takes away the start and stop events, and with no markers either the
    // trace is empty.
    auto session = window_session();
    session.context->capture_window.reset();
    EXPECT_TRUE(native_trace_events(session, {}, 100).empty());
    auto none = write_native_trace(folder, session, {}, 100);
    ASSERT_TRUE(none);
    // Nothing to write is a success holding no value, not an error, and no file is left behind.
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(folder / "workflow-trace.json"));
    session.context->capture_window = window_session("   ").context->capture_window;
    auto const context = selected_window_action_context(session);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->app_name, "XTerm");
    EXPECT_FALSE(context->window_title) << "a blank title is left out";
}

TEST_F(RecordingFiles, TheMetadataFileIsSortedAtEveryDepth) {
    auto session = screen_session();
    // A height of 0 leads to the warning about 720p in the text below; a size above zero keeps the
    // video check from failing outright.
    session.max_video_height = 0;
    session.artifact_url = "file:///x.avi";
    session.mime_type = "video/x-msvideo";
    session.size_bytes = 4096;
    // Absent and zero are different here: the stats left as nullopt have no key in the file, while
    // the encode error count of 0 is written out.
    session.capture_stats = RecordingCaptureStats{.backend = "linux_x11_screen_mjpeg_avi",
                                                  .frame_width = std::nullopt,
                                                  .frame_height = std::nullopt,
                                                  .target_fps = 8,
                                                  .effective_fps = std::nullopt,
                                                  .frames_received = std::nullopt,
                                                  .frames_encoded = 12,
                                                  .frames_skipped = std::nullopt,
                                                  .encode_error_count = 0,
                                                  .duration_ms = std::nullopt,
                                                  .time_to_first_frame_ms = std::nullopt};
    // With markers counted, the trace check reports the markers; trace events alone would have
    // produced the message about context anchors.
    session.marker_count = 2;
    session.redacted_event_count = 0;
    session.trace_event_count = 4;
    session.trace_truncated = false;
    session.transcript_segment_count = 0;
    session.keyframe_count = 3;
    // The verdict is derived from the artifact, stats and counts, so it has to be worked out after
    // they are set. It also has to be stored in the session by hand: the metadata writer copies
    // what the session holds and leaves the quality null if nobody filled it in.
    auto [status, checks] = recording_quality(session);
    session.quality_status = status;
    session.quality_checks = checks;
    auto path = write_recording_metadata(folder, session);
    ASSERT_TRUE(path);
    // Sorting applies to object keys, so the `checks` array keeps the order in which the verdicts
    // were made. One `warn` among the checks is enough to make the whole `needs_review`.
    EXPECT_EQ(text_of(*path), R"({
  "capture": {
    "keyframeCount": 3,
    "markerCount": 2,
    "mimeType": "video/x-msvideo",
    "redactedEventCount": 0,
    "sizeBytes": 4096,
    "stats": {
      "backend": "linux_x11_screen_mjpeg_avi",
      "encodeErrorCount": 0,
      "framesEncoded": 12,
      "targetFps": 8
    },
    "traceEventCount": 4,
    "traceTruncated": false,
    "transcriptSegmentCount": 0
  },
  "context": {
    "executableUpgrade": false,
    "includeCamera": false,
    "includeMicrophone": false,
    "prep": {
      "goal": "File the report",
      "preferences": "",
      "successState": "Report sent",
      "tosAcknowledged": true,
      "variableInputs": ""
    },
    "targetId": "screen",
    "traceScopeNote": "note"
  },
  "quality": {
    "checks": [
      {
        "key": "video",
        "label": "Video",
        "message": "Raw video artifact is present; 720p normalization was unavailable.",
        "status": "warn"
      },
      {
        "key": "action_trace",
        "label": "Trace",
        "message": "Explicit recording markers were captured.",
        "status": "pass"
      },
      {
        "key": "transcript",
        "label": "Transcript",
        "message": "Microphone transcript was not requested.",
        "status": "pass"
      },
      {
        "key": "target",
        "label": "Target",
        "message": "Recording target is identified.",
        "status": "pass"
      },
      {
        "key": "capture_health",
        "label": "Capture",
        "message": "The linux_x11_screen_mjpeg_avi backend reported a usable capture.",
        "status": "pass"
      }
    ],
    "status": "needs_review"
  },
  "session": {
    "id": "recording-0b6f3c2e-4a55-4c1e-9d3b-6f3f0b7a1c2d",
    "maxVideoHeight": 0,
    "startedAtMs": 1767000000123,
    "targetKind": "screen",
    "targetLabel": "Full screen"
  },
  "source": "native_desktop",
  "version": 1
})");
}

TEST_F(RecordingFiles, AnEmptySessionWritesNullsNotMissingKeys) {
    RecordingSession session;
    session.id = "recording-x";
    // At this level an unset value is written as null and its key stays; inside `stats` unset
    // values are left out instead.
    auto const value = recording_metadata_json(session);
    EXPECT_TRUE(value["capture"]["stats"].is_null());
    EXPECT_TRUE(value["capture"]["mimeType"].is_null());
    EXPECT_TRUE(value["context"].is_null());
    EXPECT_TRUE(value["quality"]["checks"].is_null());
    EXPECT_TRUE(value["quality"]["status"].is_null());
    // The writer does not make the folder: a missing one comes back as an error with this prefix.
    auto failed = write_recording_metadata(folder / "missing", session);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message, testing::StartsWith("Failed to write recording metadata: "));
}

// One row of the verdict table. `change` edits a new screen session before it is judged. An empty
// `capture_message` means the message is not compared; the rows without capture stats leave it
// empty, since they get no capture check.
struct QualityCase {
    char const* name;
    std::function<void(RecordingSession&)> change;
    std::vector<std::string> statuses;  // "key:status" in order
    RecordingQualityStatus overall;
    std::string capture_message;
};

std::string status_word(RecordingQualityCheckStatus status) {
    return status == RecordingQualityCheckStatus::Pass   ? "pass"
           : status == RecordingQualityCheckStatus::Warn ? "warn"
                                                         : "fail";
}
std::string key_word(RecordingQualityCheckKey key) {
    // With no default branch, a compiler with switch warnings on points out a key that was added
    // and not named here. The empty string after the switch is reached for a value outside the
    // listed keys, and would fail a row by showing up as `:pass` or the like.
    switch (key) {
        case RecordingQualityCheckKey::Video:
            return "video";
        case RecordingQualityCheckKey::CaptureHealth:
            return "capture_health";
        case RecordingQualityCheckKey::ActionTrace:
            return "action_trace";
        case RecordingQualityCheckKey::Transcript:
            return "transcript";
        case RecordingQualityCheckKey::Target:
            return "target";
    }
    return "";
}

// The checks come in a fixed order: video, action trace, transcript, target, and capture health
// last when there are stats. In these rows one failed check makes the whole Retry; failing that,
// one warning makes it NeedsReview; Ready needs each check to pass.
TEST(RecordingQuality, VerdictsInTheirOrder) {
    // Both counts are optional because an absent count must not be judged as a count of zero; the
    // rows below tell the two apart.
    auto const stats = [](std::optional<std::uint64_t> encoded, std::optional<std::uint64_t> errors) {
        RecordingCaptureStats s;
        s.backend = "b";
        s.frames_encoded = encoded;
        s.encode_error_count = errors;
        return s;
    };
    // A recording with a file behind it. The height of 0 is what turns its video check into a
    // warning.
    auto const recorded = [](RecordingSession& s) {
        s.artifact_url = "file:///v.avi";
        s.size_bytes = 10;
        s.max_video_height = 0;
    };
    std::vector<QualityCase> cases{
        {"no stats: four checks",
         [&](RecordingSession& s) { recorded(s); },
         {"video:warn", "action_trace:pass", "transcript:pass", "target:pass"},
         RecordingQualityStatus::NeedsReview,
         ""},
        {"framesEncoded 0 fails the capture and the whole",
         [&](RecordingSession& s) {
             recorded(s);
             // Set after `recorded`, which puts the height at 0 and would bring the warning back.
             s.max_video_height = 720;
             s.capture_stats = stats(0, std::nullopt);
         },
         {"video:pass", "action_trace:pass", "transcript:pass", "target:pass", "capture_health:fail"},
         RecordingQualityStatus::Retry,
         "The b backend did not encode any video frames."},
        {"two encode errors with framesEncoded absent warn",
         [&](RecordingSession& s) {
             recorded(s);
             // The frame count is unknown here, not zero, so the two errors decide and the check
             // warns where the row above fails.
             s.capture_stats = stats(std::nullopt, 2);
         },
         {"video:warn", "action_trace:pass", "transcript:pass", "target:pass", "capture_health:warn"},
         RecordingQualityStatus::NeedsReview,
         "The b backend reported 2 encode error(s)."},
        {"a blank label warns the target",
         [&](RecordingSession& s) {
             recorded(s);
             s.max_video_height = 720;
             // Spaces and a tab count as no label at all.
             s.target_label = "  \t ";
         },
         {"video:pass", "action_trace:pass", "transcript:pass", "target:warn"},
         RecordingQualityStatus::NeedsReview,
         ""},
        {"all well is ready (never on this platform: no 720p)",
         [&](RecordingSession& s) {
             recorded(s);
             s.max_video_height = 720;
             s.capture_stats = stats(12, 0);
         },
         {"video:pass", "action_trace:pass", "transcript:pass", "target:pass", "capture_health:pass"},
         RecordingQualityStatus::Ready,
         "The b backend reported a usable capture."},
        {"no video and a microphone",
         [&](RecordingSession& s) {
             // The URL alone does not make a video: with a size of 0 the check fails. The
             // transcript warning comes from asking for the microphone with no transcript segments
             // counted. The failure outranks the warning, giving Retry.
             s.size_bytes = 0;
             s.artifact_url = "file:///v.avi";
             s.context->include_microphone = true;
         },
         {"video:fail", "action_trace:pass", "transcript:warn", "target:pass"},
         RecordingQualityStatus::Retry,
         ""},
    };
    for (auto const& c : cases) {
        auto session = screen_session();
        c.change(session);
        auto [overall, checks] = recording_quality(session);
        std::vector<std::string> got;
        for (auto const& check : checks)
            got.push_back(key_word(check.key) + ":" + status_word(check.status));
        EXPECT_EQ(got, c.statuses) << c.name;
        EXPECT_EQ(overall, c.overall) << c.name;
        // The capture check comes last whenever a row has stats, so `back()` picks it.
        if (!c.capture_message.empty()) EXPECT_EQ(checks.back().message, c.capture_message) << c.name;
    }
    // Index 1 is the action trace check. With no markers counted its message depends on the trace
    // events: 2 gives the context anchors, 0 says that no trace was requested.
    auto session = screen_session();
    session.trace_event_count = 2;
    EXPECT_EQ(recording_quality(session).second[1].message, "Native target context anchors were captured.");
    session.trace_event_count = 0;
    EXPECT_EQ(recording_quality(session).second[1].message, "Native accessibility action trace was not requested.");
}

TEST_F(RecordingFiles, KeyframesComeFromThePrimaryMonitorOrTheRecordableWindow) {
    test::ScriptedFacility facility;
    // The primary monitor is second in the list and has another size, so a capture of the first
    // one would be noticed in the width.
    facility.monitor_list = {CaptureMonitor{.name = "a", .x = 0, .y = 0, .width = 4, .height = 4, .primary = false},
                             CaptureMonitor{.name = "b", .x = 4, .y = 0, .width = 8, .height = 6, .primary = true}};
    facility.monitor_capture = [](CaptureMonitor const& monitor) -> Result<Frame> {
        return solid_frame(monitor.width, monitor.height, 1, 2, 3);
    };
    auto keyframe = capture_native_keyframe(facility, folder, "start", 0, 1, std::nullopt);
    ASSERT_TRUE(keyframe);
    EXPECT_EQ(keyframe->file_name, "workflow-keyframe-01-start.png");
    EXPECT_EQ(keyframe->id, "keyframe-1");
    EXPECT_EQ(keyframe->size_bytes, fs::file_size(folder / keyframe->file_name));
    // The PNG's width field: the second, primary monitor.
    auto const bytes = test::read_bytes(folder / keyframe->file_name);
    // A PNG opens with an 8-byte signature, then the 4-byte length and 4-byte type of its first
    // chunk, so the width fills bytes 16 to 19, high byte first. Byte 19 is the low byte: 8 for
    // monitor `b`, where `a` would have given 4.
    EXPECT_EQ(bytes.at(19), 8);

    facility.window_list = {test::window_info(42, "XTerm", "t")};
    facility.window_list[0].minimized = true;
    facility.window_capture = [](std::uint32_t) -> Result<Frame> { return solid_frame(3, 3, 0, 0, 0); };
    EXPECT_FALSE(capture_native_keyframe(facility, folder, "marker-ignore", 10, 2, 42u)) << "minimized";
    // The count shows that the minimized window is turned away from its listing alone, before the
    // facility is asked for a frame.
    EXPECT_EQ(facility.window_captures, 0);
    EXPECT_FALSE(capture_native_keyframe(facility, folder, "marker-ignore", 10, 2, 7u)) << "gone";
    facility.window_list[0].minimized = false;
    auto marker = capture_native_keyframe(facility, folder, "marker-important", 10, 12, 42u);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->file_name, "workflow-keyframe-12-marker-important.png");

    // The manifest lists the keyframes it is handed, not the files in the folder: the marker's
    // still written just above is missing from the text below. The size is spliced in because it
    // depends on the PNG encoder.
    auto manifest = write_native_keyframe_manifest(folder, {*keyframe});
    ASSERT_TRUE(manifest && *manifest);
    EXPECT_EQ(text_of(**manifest), R"({
  "frames": [
    {
      "fileName": "workflow-keyframe-01-start.png",
      "id": "keyframe-1",
      "mimeType": "image/png",
      "reason": "start",
      "sizeBytes": )" + std::to_string(keyframe->size_bytes) +
                                       R"(,
      "tMs": 0
    }
  ],
  "localOnly": true,
  "note": "Raw frames are retained locally for review and are not forwarded in run payloads.",
  "redactionStatus": "not_scanned",
  "source": "native_desktop",
  "version": 1
})");
    // An empty list is a success with no path. The folder named here has not been made, and the
    // call succeeds all the same.
    auto nothing = write_native_keyframe_manifest(home.root() / "elsewhere", {});
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
}

}  // namespace
}  // namespace tavro::recording
