// The capture commands as the page calls them, through the dispatcher, over a scripted facility.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/asset_grants.hpp"
#include "recording/window_previews.hpp"
#include "recording_test_support.hpp"
#include "support/app_services.hpp"

namespace tavro::recording {
namespace {

using nlohmann::json;
using test::solid_frame;
using test::window_info;

// A folder that does not exist reads as an empty list, so a test can ask before anything has made
// it. Directory iteration has no defined order, hence the sort: callers compare against sorted
// lists. Entries are not filtered by kind, so a subfolder's name shows up beside the files.
std::vector<std::string> names_in(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class RecordingCommands : public testing::Test, protected tavro::test::AppServices {
protected:
    // The three windows lead to different answers: 42 can be captured, 12 is minimized, and 5 has
    // an empty app name. The scripted frame is 300 by 180 while window 42 is listed as 320 by 240,
    // so a test can tell which of the two sizes a command reports.
    RecordingCommands() : tavro::test::AppServices(tavro::test::kSmallRuntime) {
        // The test and the service share this one facility, so a script changed in the middle of a
        // test takes effect on the next command.
        facility = std::make_shared<test::ScriptedFacility>();
        (void)states.put(std::make_shared<CaptureService>(CaptureService{facility}));
        auto minimized = window_info(12, "xterm", "small");
        minimized.minimized = true;
        facility->window_list = {window_info(42, "XTerm", "Probe", 320, 240), minimized,
                                 window_info(5, "", "nameless")};
        facility->window_capture = [](std::uint32_t) -> Result<Frame> { return solid_frame(300, 180, 0, 128, 255); };
    }
    std::filesystem::path previews() const { return paths.data_dir() / "recordings" / ".previews"; }

    std::shared_ptr<test::ScriptedFacility> facility;
    // The order of these members matters: the caller is built from the dispatcher, and members are
    // built in the order they are declared.
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(RecordingCommands, TargetsAndPreflightAnswerTheFixedRecords) {
    auto const targets = caller.call("recording_list_targets", json::object());
    ASSERT_TRUE(targets.resolved()) << targets.json;
    // The raw text is compared, not a parsed value, because nlohmann::json sorts object keys and
    // would hide the order in which they were written. The 53 characters end just after the first
    // label.
    EXPECT_EQ(targets.json.substr(0, 53), R"([{"id":"screen","kind":"screen","label":"Full screen")");
    EXPECT_EQ(targets.value().size(), 3u);
    auto const checks = caller.call("recording_check_permissions", json::object());
    ASSERT_TRUE(checks.resolved());
    EXPECT_EQ(checks.json.substr(0, 50), R"({"platform":"linux","checks":[{"key":"screen_recor)");
}

// The argument is read before the platform is considered: a known key gets the platform's refusal,
// while `speaker` or no key at all gets an argument error. Refusing first would hide a misspelt
// key from the page.
TEST_F(RecordingCommands, PermissionRequestsRefuseAfterTheKeyIsRead) {
    auto const request = caller.call("recording_request_permission", json{{"key", "microphone"}});
    ASSERT_FALSE(request.resolved());
    EXPECT_EQ(request.value(), "Native permission requests are not available on this platform.");
    auto const settings = caller.call("recording_open_permission_settings", json{{"key", "camera"}});
    EXPECT_EQ(settings.value(), "Opening capture permission settings is only supported on macOS.");
    auto const speaker = caller.call("recording_request_permission", json{{"key", "speaker"}});
    ASSERT_FALSE(speaker.resolved());
    EXPECT_EQ(speaker.value(),
              "invalid args `key` for command `recording_request_permission`: unknown variant `speaker`, expected one "
              "of `screen_recording`, `microphone`, `camera`, `accessibility`");
    auto const missing = caller.call("recording_open_permission_settings", json::object());
    EXPECT_EQ(missing.value(),
              "invalid args `key` for command `recording_open_permission_settings`: command "
              "recording_open_permission_settings missing required key key");
}

TEST_F(RecordingCommands, ListsTheSummarisedWindowsInOrder) {
    auto const listed = caller.call("recording_list_capture_windows", json::object());
    ASSERT_TRUE(listed.resolved()) << listed.json;
    ASSERT_EQ(listed.value().size(), 2u);
    EXPECT_EQ(listed.value()[0]["id"], "42");
    EXPECT_EQ(listed.value()[1]["isRecordable"], false);
    // The error set here shows up in the very next call, so the windows are asked for afresh and
    // not kept from the first call.
    facility->windows_error = Error{"display gone", ErrorKind::Unavailable, {}};
    EXPECT_EQ(caller.call("recording_list_capture_windows", json::object()).value(),
              "Failed to list capture windows: display gone");
}

TEST_F(RecordingCommands, TwoPreviewsLeaveOnlyTheSecondAndOtherFilesAlone) {
    std::filesystem::create_directories(previews());
    // Of these names `window-preview-1-2.png` is the one a capture removes. The others miss the
    // pattern by their prefix, their lack of numbers or their extension; the folder made below has
    // a matching start and end but is not a file.
    for (auto name : {"notes.png", "window-preview.png", "window-preview-1-2.png", "a-long-unrelated-screenshot.png",
                      "window-preview-1-2.jpg"})
        std::ofstream(previews() / name) << "x";
    std::filesystem::create_directories(previews() / "window-preview-folder.png");

    auto const grants = asset_grants().size();
    auto const first = caller.call("recording_capture_window_preview", json{{"windowId", "42"}});
    ASSERT_TRUE(first.resolved()) << first.json;
    auto const first_path = std::filesystem::path(first.value()["artifactPath"].get<std::string>());
    EXPECT_TRUE(asset_grants().allows(first_path));
    EXPECT_EQ(asset_grants().size(), grants + 1);
    // `00042` reads as the number 42, and the answer and the file name carry that number, not the
    // text that was sent.
    auto const second = caller.call("recording_capture_window_preview", json{{"windowId", "00042"}});
    ASSERT_TRUE(second.resolved()) << second.json;
    auto const answer = second.value();
    auto const path = std::filesystem::path(answer["artifactPath"].get<std::string>());
    EXPECT_EQ(answer["windowId"], "42");
    EXPECT_EQ(path.filename().string(),
              "window-preview-42-" + std::to_string(answer["capturedAtMs"].get<std::int64_t>()) + ".png");
    std::vector<std::string> kept{"a-long-unrelated-screenshot.png", "notes.png",          "window-preview-1-2.jpg",
                                  "window-preview-folder.png",       "window-preview.png", path.filename().string()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(previews()), kept);
    EXPECT_EQ(answer["width"], 320) << "the listed bounds, not the image's 300 pixels";
    EXPECT_EQ(answer["height"], 240);
    EXPECT_EQ(answer["mimeType"], "image/png");
    EXPECT_EQ(answer["sizeBytes"], std::filesystem::file_size(path));
    EXPECT_EQ(answer["artifactUrl"], "file://" + path.string());
    EXPECT_EQ(second.json.substr(0, 31), R"({"windowId":"42","capturedAtMs")");
    EXPECT_TRUE(asset_grants().allows(path));
    EXPECT_FALSE(asset_grants().allows(first_path)) << "the pruned preview's grant went with it";
    EXPECT_EQ(asset_grants().size(), grants + 1) << "one grant for the one preview on disk";
    EXPECT_FALSE(asset_grants().allows(previews() / "notes.png"));

    // Clearing spares the same seeded entries that the captures spared, and the grant count
    // returns to its value before the first capture.
    auto const cleared = caller.call("recording_clear_window_previews", json::object());
    ASSERT_TRUE(cleared.resolved());
    EXPECT_EQ(cleared.json, "null");
    EXPECT_FALSE(asset_grants().allows(path));
    EXPECT_EQ(asset_grants().size(), grants);
    EXPECT_EQ(names_in(previews()),
              (std::vector<std::string>{"a-long-unrelated-screenshot.png", "notes.png", "window-preview-1-2.jpg",
                                        "window-preview-folder.png", "window-preview.png"}));
}

TEST_F(RecordingCommands, APreviewThatCannotBeTakenCreatesNoFolder) {
    struct Case {
        json id;
        std::string message;
    };
    // The first three ids are well formed and fail against the window list; the last two fail as
    // ids. Blanks are not trimmed, so the message for ` 42` echoes its space and shows two in a
    // row. 4294967296 is 2^32, one more than a 32-bit window id can hold.
    for (auto const& c : std::vector<Case>{{"12", "Capture window is minimized."},
                                           {"5", "Capture window is not visible."},
                                           {"99", "Capture window not found: 99"},
                                           {" 42", "Invalid capture window id:  42"},
                                           {"4294967296", "Invalid capture window id: 4294967296"}}) {
        auto const answer = caller.call("recording_capture_window_preview", json{{"windowId", c.id}});
        ASSERT_FALSE(answer.resolved()) << c.id;
        EXPECT_EQ(answer.value(), c.message);
    }
    // Window 42 passes the checks, so here the capture itself fails. The folder still must not
    // exist afterwards, which means it is made once a frame is in hand.
    facility->window_capture = [](std::uint32_t) -> Result<Frame> { return fail("BadMatch"); };
    EXPECT_EQ(caller.call("recording_capture_window_preview", json{{"windowId", "42"}}).value(),
              "Failed to capture window preview: BadMatch");
    EXPECT_FALSE(std::filesystem::exists(paths.data_dir() / "recordings"));
    // A JSON number is refused while the argument is read, before its value is looked at as a
    // window id.
    auto const typed = caller.call("recording_capture_window_preview", json{{"windowId", 42}});
    EXPECT_EQ(typed.value(),
              "invalid args `windowId` for command `recording_capture_window_preview`: invalid type: integer `42`, "
              "expected a string");
    // Clearing with no folder succeeds and does not create one.
    auto const cleared = caller.call("recording_clear_window_previews", json::object());
    EXPECT_TRUE(cleared.resolved());
    EXPECT_FALSE(std::filesystem::exists(paths.data_dir() / "recordings"));
}

}  // namespace
}  // namespace tavro::recording
