// The fixed answers, the window summary rules, window ids, browser names, file URLs and the stats
// record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/file_url.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "recording/capture_targets.hpp"
#include "recording/recorders.hpp"
#include "recording/recording_paths.hpp"
#include "recording_test_support.hpp"

namespace tavro::recording {
namespace {

using test::window_info;

// Pins down what capture_targets and its neighbours hand out as JSON and which input they accept.
// Fixed answers are compared as whole JSON texts, so wording, key order and array order are all
// part of the check. Window ids and selections go from text through validation to a platform
// number, and window facts from a scripted facility become summaries or are left out. The rest
// covers browser names, file URLs, millisecond times and a round trip of the capture statistics,
// with exact error messages for rejected input.
TEST(RecordingTargets, AreTheThreeFixedTargetsInDeclaredOrder) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (auto const& target : recording_targets())
        all.push_back(to_ordered_json(target));
    EXPECT_EQ(
        write_json(all),
        R"([{"id":"screen","kind":"screen","label":"Full screen","detail":"Capture the visible desktop with the native recorder.","isAvailable":true,"capabilities":["video","cursor"],"limitations":["Linux full-screen recording uses the native frame capture backend.","Target anchors and explicit markers are captured; microphone audio, transcripts, and semantic accessibility traces are pending."]},)"
        R"({"id":"window","kind":"window","label":"App window","detail":"Capture one app window with the native recorder.","isAvailable":true,"capabilities":["video","cursor"],"limitations":["Linux app-window recording uses the native frame capture backend.","Selected-window context anchors and explicit markers are captured; microphone audio, transcripts, and semantic accessibility traces are pending."]},)"
        R"({"id":"browser","kind":"browser","label":"Browser","detail":"Capture browser workflows with native desktop recording.","isAvailable":true,"capabilities":["video","cursor"],"limitations":["Records one selected browser window with native video, cursor, microphone when available, and explicit markers.","Use Full screen for browser workflows that span windows."]}])");
}

TEST(RecordingPermissions, ThePreflightIsTheFixedLinuxReport) {
    // Compared as one text, so a changed word, key or order fails. Three checks say unknown
    // because the real state is only looked up by the backend, and canRequest is false throughout.
    EXPECT_EQ(
        write_json(to_ordered_json(recording_permission_preflight())),
        R"({"platform":"linux","checks":[)"
        R"({"key":"screen_recording","status":"unknown","label":"Screen recording","message":"Permission state will be checked by the platform capture backend before recording.","canRequest":false,"requiredFor":["screen","window","browser"]},)"
        R"({"key":"microphone","status":"unknown","label":"Microphone","message":"Permission state will be checked by the platform capture backend before microphone capture.","canRequest":false,"requiredFor":["screen","window","browser"]},)"
        R"({"key":"camera","status":"unsupported","label":"Camera","message":"Camera capture is not available for workflow recording targets yet.","canRequest":false,"requiredFor":[]},)"
        R"({"key":"accessibility","status":"unknown","label":"Accessibility","message":"Permission state will be checked by the platform tracing backend before executable capture.","canRequest":false,"requiredFor":[]}]})");
    // The message depends on key and status together. The preflight has its own text for an
    // unsupported camera, while an unknown one falls back to this general sentence.
    EXPECT_EQ(
        permission_check(RecordingPermissionKey::Camera, RecordingPermissionStatus::Unknown, "Camera", {}).message,
        "Permission state will be checked by the platform capture backend.");
    // Accessibility has no text of its own for the unsupported status, so the general one is used.
    EXPECT_EQ(permission_check(RecordingPermissionKey::Accessibility, RecordingPermissionStatus::Unsupported, "A", {})
                  .message,
              "Permission is not supported on this platform.");
}

TEST(CaptureWindowIds, AcceptOnlyPlainDecimal32BitTexts) {
    struct Case {
        std::string text;
        std::optional<std::uint32_t> id;
    };
    // The pair with 18 and 19 leading zeros marks the length limit: 20 characters pass and 21 do
    // not, although both mean 42. 4294967295 is the largest 32-bit value and the next number is
    // refused. Twenty nines have an allowed length but would overflow even 64 bits. Signs, spaces
    // and non-ASCII bytes are refused, not skipped.
    for (auto const& c : std::vector<Case>{
             {"42", 42},
             {std::string(18, '0') + "42", 42},
             {std::string(19, '0') + "42", std::nullopt},
             {" 42", std::nullopt},
             {"42 ", std::nullopt},
             {"+42", std::nullopt},
             {"-42", std::nullopt},
             {"4.2", std::nullopt},
             {"", std::nullopt},
             {"4294967295", 4294967295u},
             {"4294967296", std::nullopt},
             {"99999999999999999999", std::nullopt},
             {"0", 0},
             {"\xd9\xa4", std::nullopt},
         }) {
        auto const id = validate_capture_window_id(c.text);
        // Tests whether an id is expected, not its value, since 0 is a valid id in the table.
        if (c.id) {
            ASSERT_TRUE(id) << c.text;
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id) << c.text;
            // The message quotes the text unchanged, including spaces or an empty string.
            EXPECT_EQ(id.error().message, "Invalid capture window id: " + c.text);
        }
    }
}

TEST(CaptureWindowIds, ARequestTakesTheIdBeforeTheSelectionAndNeverFallsBackFromABlankOne) {
    // The id 17 differs from the ids passed as text below, so the result shows which source was
    // used.
    RecordingCaptureWindowSelection const selection{.id = "17", .app_name = "xterm", .title = "", .bounds = {}};
    using Kind = RecordingRequestTargetKind;
    // A screen recording needs no window, so neither the malformed id nor the selection is looked
    // at, and the answer is a success without a value.
    EXPECT_EQ(request_capture_window_platform_id(Kind::Screen, "bad id", selection).value(), std::nullopt);
    EXPECT_EQ(request_capture_window_platform_id(Kind::Window, std::nullopt, selection).value(), 17u);
    // The explicit id wins over the 17 of the selection, and its leading zeros are accepted.
    EXPECT_EQ(request_capture_window_platform_id(Kind::Window, "0042", selection).value(), 42u);
    // A blank id counts as given but empty. Falling back to 17 would record a window the request
    // did not name.
    EXPECT_EQ(request_capture_window_platform_id(Kind::Window, "   ", selection).error().message,
              "Select an app window before recording.");
    // With neither id nor selection the message names the kind of window that is wanted.
    EXPECT_EQ(request_capture_window_platform_id(Kind::Browser, std::nullopt, std::nullopt).error().message,
              "Select a browser window before recording.");
    // This id is not blank, so it goes to validation as it is. It is not trimmed, which gives the
    // two spaces in the message.
    EXPECT_EQ(request_capture_window_platform_id(Kind::Window, " 9", std::nullopt).error().message,
              "Invalid capture window id:  9");
}

TEST(CaptureWindowSelection, ReadsAllFourKeysAndIgnoresOthers) {
    auto const read = read_text<RecordingCaptureWindowSelection>(
        R"({"id":"9","appName":"XTerm","title":"t","bounds":{"x":-5,"y":2,"width":3,"height":4,"extra":1},"more":0})");
    ASSERT_TRUE(read) << read.error().message;
    // x may be negative, as for a window partly left of the screen. The unknown key inside the
    // bounds does not disturb the others.
    EXPECT_EQ(read->bounds, (RecordingCaptureWindowBounds{.x = -5, .y = 2, .width = 3, .height = 4}));
    // The unknown keys are not kept, so they are gone when the selection is written again.
    EXPECT_EQ(write_json(to_ordered_json(*read)),
              R"({"id":"9","appName":"XTerm","title":"t","bounds":{"x":-5,"y":2,"width":3,"height":4}})");
    // Column 68 is the closing brace of the bounds object, the point at which its missing key
    // becomes certain.
    EXPECT_EQ(read_text<RecordingCaptureWindowSelection>(
                  R"({"id":"9","appName":"a","title":"t","bounds":{"x":1,"y":2,"width":3}})")
                  .error()
                  .message,
              "missing field `height` at line 1 column 68");
    // Here column 68 is the closing brace of the outer object, because the missing key belongs to
    // that level.
    EXPECT_EQ(read_text<RecordingCaptureWindowSelection>(
                  R"({"id":"9","appName":"a","bounds":{"x":1,"y":2,"width":3,"height":4}})")
                  .error()
                  .message,
              "missing field `title` at line 1 column 68");
}

TEST(BrowserNames, FollowTheListTheChromiumRuleAndTheBrowserSuffix) {
    // Case, spaces and hyphens do not matter, so "Google Chrome" and "google-chrome" are the same
    // name. "Zen Browser" passes through its ending.
    for (auto name :
         {"Google Chrome", "google-chrome", "Microsoft Edge", "Brave Browser", "Opera GX", "Safari", "Arc",
          "Chromium-browser", "Zen Browser", "chromium", "Firefox", "vivaldi", "Google Chrome Canary", "browser"})
        EXPECT_TRUE(is_browser_capture_app(name)) << name;
    // Listed names must match as a whole: "Firefox" is a browser but "Firefox ESR" is not, and
    // "Chrome" alone does not stand for "Google Chrome". Names of punctuation or non-ASCII letters
    // have nothing left to compare.
    for (auto name : {"Chrome", "Brave", "Firefox ESR", "firefox-esr", "vivaldi-stable", "Edge", "--- ...", "ÄÖÜ", "",
                      "browsr", "xterm"})
        EXPECT_FALSE(is_browser_capture_app(name)) << name;
    // Only ASCII letters and digits remain, in lower case. The hyphen, dot, spaces and accented
    // letter are dropped.
    EXPECT_EQ(normalized_capture_app_name("Opera-GX 2.0 é"), "operagx20");
}

TEST(CaptureWindowSummary, LeavesOutUnreadableEmptyAndNamelessWindows) {
    // The padding around name and title must be gone in the summary, while the id text and the
    // platform number come from the same 7.
    auto const ok = window_info(7, "  XTerm ", " Title \n");
    auto const summary = capture_window_summary(ok);
    ASSERT_TRUE(summary);
    EXPECT_EQ(
        write_json(to_ordered_json(*summary)),
        R"({"id":"7","platformId":7,"pid":4242,"appName":"XTerm","title":"Title","bounds":{"x":10,"y":20,"width":300,"height":200},"isFocused":false,"isMinimized":false,"isRecordable":true})");

    // Starts from a fresh window that would be listed and applies one change, so the change alone
    // decides the result.
    auto left_out = [](auto change) {
        auto window = window_info(8, "app", "t");
        change(window);
        return !capture_window_summary(window).has_value();
    };
    // A window without area has nothing to record. Zero is refused for width and height
    // separately.
    EXPECT_TRUE(left_out([](CaptureWindowInfo& w) { w.width = 0u; }));
    EXPECT_TRUE(left_out([](CaptureWindowInfo& w) { w.height = 0u; }));
    EXPECT_TRUE(left_out([](CaptureWindowInfo& w) { w.app_name = std::string(" \t"); }));
    // Facts are read one by one and can fail one by one, for instance when a window closes
    // meanwhile. A missing pid, name or position drops the window without an error.
    EXPECT_TRUE(left_out([](CaptureWindowInfo& w) { w.pid = fail("no pid"); }));
    EXPECT_TRUE(left_out([](CaptureWindowInfo& w) { w.app_name = fail("no class"); }));
    EXPECT_TRUE(left_out([](CaptureWindowInfo& w) { w.y = fail("gone"); }));
    // The title is the exception: a window without one can still be chosen by its application
    // name.
    EXPECT_FALSE(left_out([](CaptureWindowInfo& w) { w.title = fail("no title"); }));

    auto minimized = window_info(9, "app", "t");
    // A minimized window stays in the list but is marked as not recordable, so a caller can show
    // it without offering it.
    minimized.minimized = true;
    // An unreadable focus state counts as not focused and does not drop the window.
    minimized.focused = fail("unknown");
    auto const shown = capture_window_summary(minimized);
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->is_minimized);
    EXPECT_FALSE(shown->is_recordable);
    EXPECT_FALSE(shown->is_focused);
    auto untitled = window_info(10, "app", "t");
    untitled.title = fail("none");
    EXPECT_EQ(capture_window_summary(untitled)->title, "");
}

TEST(CaptureWindowList, KeepsThePlatformOrderAndReportsOnlyAFailedEnumeration) {
    test::ScriptedFacility facility;
    // The ids are out of order on purpose: 3 before 2 in the result shows that nothing is sorted.
    // The middle window has no application name and is dropped.
    facility.window_list = {window_info(3, "b", ""), window_info(1, "", ""), window_info(2, "a", "")};
    auto const listed = list_capture_windows(facility);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "3");
    EXPECT_EQ((*listed)[1].id, "2");
    // The window list is still set, so the error has to win over it. A list that cannot be read at
    // all is reported, unlike a single unreadable window.
    facility.windows_error = Error{"cannot open display", ErrorKind::Unavailable, {}};
    EXPECT_EQ(list_capture_windows(facility).error().message, "Failed to list capture windows: cannot open display");
}

TEST(FileUrls, EncodeEachSegment) {
    struct Case {
        char const* path;
        char const* url;
    };
    // Slashes separate segments and stay, also at the end. A percent sign becomes %25, or it would
    // be read as the start of an escape. Non-ASCII text is encoded byte by byte, so the two UTF-8
    // bytes of ä give %C3%A4.
    for (auto c :
         {Case{"/tmp/a b/c.png", "file:///tmp/a%20b/c.png"}, Case{"/x/100%/y", "file:///x/100%25/y"},
          Case{"/x/#1/?q", "file:///x/%231/%3Fq"}, Case{"/d/ä€", "file:///d/%C3%A4%E2%82%AC"}, Case{"/", "file:///"},
          Case{"/a/b/", "file:///a/b/"}, Case{"/k/[x]~!$&'()*+,;=:@", "file:///k/[x]~!$&'()*+,;=:@"},
          Case{"/c/\x01\x7f", "file:///c/%01%7F"}})
        EXPECT_EQ(file_url(c.path).value(), c.url) << c.path;
    // A file URL needs an absolute path. A relative one is refused rather than joined to the
    // current folder.
    EXPECT_EQ(file_url("relative/p.png").error().message, "Failed to convert path to file URL: relative/p.png");
}

TEST(UnixTime, IsWholeMillisecondsZeroBefore1970AndSaturates) {
    using namespace std::chrono;
    // The last six digits are cut off, not rounded: 123.999999 milliseconds become 123.
    EXPECT_EQ(unix_time_ms(system_clock::time_point(nanoseconds(1'700'000'000'123'999'999))), 1'700'000'000'123);
    // Times before 1970 give 0 rather than a negative number.
    EXPECT_EQ(unix_time_ms(system_clock::time_point(seconds(-5))), 0);
    // The division by a million takes the clock to count nanoseconds, as it does in the Linux
    // standard library.
    EXPECT_EQ(unix_time_ms(system_clock::time_point::max()),
              system_clock::time_point::max().time_since_epoch().count() / 1'000'000);
}

TEST(CaptureStats, WriteOnlyPresentKeysAndReadBackStrictly) {
    RecordingCaptureStats stats{.backend = std::string(kScreenRecorderBackend),
                                .frame_width = 800,
                                .frame_height = 600,
                                .target_fps = 8,
                                .effective_fps = 7.5,
                                .frames_received = 20,
                                .frames_encoded = 15,
                                .frames_skipped = 5,
                                .encode_error_count = 0,
                                .duration_ms = 2000,
                                .time_to_first_frame_ms = std::nullopt};
    auto const text = write_json(to_ordered_json(stats));
    EXPECT_EQ(
        text,
        R"({"backend":"linux_x11_screen_mjpeg_avi","frameWidth":800,"frameHeight":600,"targetFps":8,"effectiveFps":7.5,"framesReceived":20,"framesEncoded":15,"framesSkipped":5,"encodeErrorCount":0,"durationMs":2000})");
    auto const back = read_text<RecordingCaptureStats>(text);
    ASSERT_TRUE(back) << back.error().message;
    // The absent key has to come back as an empty optional, or the records would differ.
    EXPECT_EQ(*back, stats);
    // Only the backend is required. Unknown keys are ignored, so a record with additional keys can
    // still be read.
    EXPECT_EQ(read_text<RecordingCaptureStats>(R"({"backend":"b","extra":1})")->backend, "b");
    // Column 19 is the closing brace, where the object ends without its required key.
    EXPECT_EQ(read_text<RecordingCaptureStats>(R"({"framesEncoded":1})").error().message,
              "missing field `backend` at line 1 column 19");
    // A repeated key is an error, neither value wins. Column 42 is the end of the second key, so
    // its value is not reached.
    EXPECT_EQ(read_text<RecordingCaptureStats>(R"({"backend":"b","durationMs":1,"durationMs":2})").error().message,
              "duplicate field `durationMs` at line 1 column 42");
    // Counts are unsigned, and a negative number is refused instead of wrapping to a large one.
    EXPECT_FALSE(read_text<RecordingCaptureStats>(R"({"backend":"b","framesEncoded":-1})"));
}

}  // namespace
}  // namespace tavro::recording
