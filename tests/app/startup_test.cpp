/*
 * Exercises the start-up pieces that need no window: opened links, menu items, the text for a
 * database that will not open, and the environment variables for browser automation. Links and
 * menu items go to a recording emitter, so the tests compare the events a page would receive. The
 * export tests build a small resource folder, point the process at it, run the export and read the
 * variables back. Resource folder, environment and log are shared by the whole process, so these
 * tests clear or restore what they touch.
 */
#include "app/startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "mcp/playwright_command.hpp"
#include "sandbox/browser_run.hpp"
#include "sandbox/launcher_location.hpp"
#include "support/database_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

using testing::IsEmpty;

struct DeepLinkCase {
    std::string name;
    // A braced list becomes a JSON array even with one element, so the NotAnArray case gives its
    // string without braces.
    nlohmann::json payload;
    std::vector<std::string> emitted;  // the URLs of the "oauth-callback" events, in order
    int focused;
};

class DeepLinks : public testing::TestWithParam<DeepLinkCase> {};

TEST_P(DeepLinks, EmitOnlyTavroCallbacksWholeAndFocusTheMainWindowForEach) {
    test::RecordingEmitter events;
    int focused = 0;
    // The window is reached only through this callback, so counting its calls stands in for
    // focusing it.
    handle_open_urls(GetParam().payload, events, [&focused] { ++focused; });
    std::vector<std::string> emitted;
    for (auto const& event : events.events_named(kOAuthCallbackEvent))
        emitted.push_back(event.payload_json().get<std::string>());
    EXPECT_EQ(emitted, GetParam().emitted);
    // The total equals the callbacks found, so no event of another name was sent for the links
    // that were passed over.
    EXPECT_EQ(events.events().size(), emitted.size());
    EXPECT_EQ(focused, GetParam().focused);
}

// In TwoCallbacks the middle link has the path "/other" and is skipped, leaving two events and two
// focus calls. OneInvalidDropsAll and ElementNotAString start with a good link and still emit
// nothing, so the whole list must be valid before the first event goes out.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DeepLinks,
    testing::Values(DeepLinkCase{"CallbackWithHostAndQuery",
                                 {"tavro://auth/callback?code=c1&state=s1"},
                                 {"tavro://auth/callback?code=c1&state=s1"},
                                 1},
                    // The host is "callback" and the path empty: no match.
                    DeepLinkCase{"CallbackAsHost", {"tavro://callback?code=c1"}, {}, 0},
                    DeepLinkCase{"OtherScheme", {"https://example.com/callback?code=c1"}, {}, 0},
                    DeepLinkCase{"PathWithMore", {"tavro://auth/callback/extra"}, {}, 0},
                    DeepLinkCase{"TwoCallbacks",
                                 {"tavro://a/callback?code=1", "tavro://b/other", "tavro://b/callback"},
                                 {"tavro://a/callback?code=1", "tavro://b/callback"},
                                 2},
                    DeepLinkCase{"OneInvalidDropsAll", {"tavro://auth/callback?code=1", "not a url"}, {}, 0},
                    DeepLinkCase{"ElementNotAString", {"tavro://auth/callback", 7}, {}, 0},
                    DeepLinkCase{"NotAnArray", "tavro://auth/callback", {}, 0},
                    DeepLinkCase{"EmptyList", nlohmann::json::array(), {}, 0}),
    [](auto const& info) { return info.param.name; });

TEST(DeepLinks, LogEveryQueryValueRedactedWhileTheEventKeepsIt) {
    database::test::LogCapture capture;
    test::RecordingEmitter events;
    handle_open_urls(nlohmann::json::array({"tavro://auth/callback?code=secret-code&state=secret-state",
                                            "tavro://other?token=secret-token"}),
                     events, [] {});
    log::flush();
    // Both lines are awaited first, because the check that no "secret" was logged means little
    // until the handling of both links has reached the capture.
    ASSERT_TRUE(capture.wait_for("Successfully emitted oauth-callback event"));
    ASSERT_TRUE(capture.wait_for("No match - scheme: tavro"));
    EXPECT_THAT(capture.lines_containing("secret"), IsEmpty());
    EXPECT_EQ(capture.lines_containing("code=[REDACTED]&state=[REDACTED]").size(), 2U);  // the list, the URL
    // The second link matches no callback and yields no event, yet its token is redacted in the
    // log as well.
    EXPECT_EQ(capture.lines_containing("token=[REDACTED]").size(), 2U);
    ASSERT_EQ(events.events_named(kOAuthCallbackEvent).size(), 1U);
    EXPECT_EQ(events.events_named(kOAuthCallbackEvent)[0].payload_json(),
              "tavro://auth/callback?code=secret-code&state=secret-state");
}

TEST(DeepLinks, StillFocusTheMainWindowWhenTheEventCannotReachThePage) {
    test::RecordingEmitter events;
    // Makes the emitter report a failed delivery; the focus call must not depend on the result.
    events.fail_window_delivery(Error{"no page", ErrorKind::Unavailable, std::nullopt});
    int focused = 0;
    handle_open_urls(nlohmann::json::array({"tavro://auth/callback?code=1"}), events, [&focused] { ++focused; });
    EXPECT_EQ(focused, 1);
}

TEST(MenuItems, OnlyAboutReachesThePage) {
    test::RecordingEmitter events;
    // Neither an id meant for something else nor "About" with a capital letter sends an event; the
    // comparison is exact.
    handle_menu_item("tray-show-hide", events);
    handle_menu_item("About", events);
    EXPECT_THAT(events.events(), IsEmpty());
    handle_menu_item("about", events);
    ASSERT_EQ(events.events().size(), 1U);
    EXPECT_EQ(events.events()[0].name, kOpenAboutEvent);
    EXPECT_TRUE(events.events()[0].payload_json().is_null());
}

TEST(DatabaseFailure, PutsTheErrorBetweenTheTwoParagraphs) {
    auto const text = database_failure_text("database is locked");
    // Matching across the blank lines fixes the order: headline, error text, advice.
    EXPECT_TRUE(text.starts_with("Tavro couldn't open its local database.\n\ndatabase is locked\n\nAnother copy"));
    EXPECT_TRUE(text.ends_with("Your data has not been changed."));
}

// Start-up exports the line before the children's PATH is stored: it must still name the
// embedded node, not leave node to whatever PATH the line's user has.
TEST(BrowserAutomationExport, TheLineNamesTheEmbeddedNodeBeforeThePathIsStored) {
    test::TempAppData home;
    auto resources = home.root() / "Resources";
    auto script = resources / std::string(mcp::kPlaywrightScript);
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "// server";
    // The SDK is looked for two levels above the script: with the script at R/a/b/s.js, this
    // creates R/a/node_modules/@modelcontextprotocol/sdk.
    std::filesystem::create_directories(script.parent_path().parent_path() / "node_modules/@modelcontextprotocol/sdk");
    auto node_dir = resources / "embedded-runtime/linux-x64/node/bin";
    std::filesystem::create_directories(node_dir);
    // An empty file will do, since the export only has to find node and nothing here runs it.
    std::ofstream(node_dir / "node") << "";
    set_resource_dir_for_testing(resources);
    ::unsetenv(std::string(mcp::kPlaywrightCommandVariable).c_str());
    export_browser_automation_command();
    char const* line = std::getenv(std::string(mcp::kPlaywrightCommandVariable).c_str());
    // Undone before the first ASSERT, which returns from the test on failure and would leave later
    // tests with this folder.
    reset_resource_dir_for_testing();
    ASSERT_NE(line, nullptr);
    // The line is the full path of node, one space, then the full path of the script. The pointer
    // from getenv is read before the variable is unset below.
    EXPECT_EQ(std::string(line), (node_dir / "node").string() + " " + script.string());
    char const* launcher = std::getenv(std::string(sandbox::kBrowserLauncherVariable).c_str());
    ASSERT_NE(launcher, nullptr);
    // The small launcher beside the program, never the program itself.
    EXPECT_EQ(std::filesystem::path(launcher),
              current_executable_path()->parent_path() / std::string(sandbox::kLauncherFileName));
    ::unsetenv(std::string(mcp::kPlaywrightCommandVariable).c_str());
    ::unsetenv(std::string(sandbox::kBrowserLauncherVariable).c_str());
}

// A server folder without the SDK is not installed: nothing is exported, and the log says so.
TEST(BrowserAutomationExport, AServerWithoutItsSdkExportsNothing) {
    test::TempAppData home;
    auto resources = home.root() / "Resources";
    auto script = resources / std::string(mcp::kPlaywrightScript);
    std::filesystem::create_directories(script.parent_path());
    std::ofstream(script) << "// server";
    // Creates the scope folder but no "sdk" inside it, the only difference from the folder layout
    // that the export accepts.
    std::filesystem::create_directories(script.parent_path().parent_path() / "node_modules/@modelcontextprotocol");
    set_resource_dir_for_testing(resources);
    ::unsetenv(std::string(mcp::kPlaywrightCommandVariable).c_str());
    ::unsetenv(std::string(sandbox::kBrowserLauncherVariable).c_str());
    // The capture has to exist before the export runs, or the warning would be missed.
    test::LogCapture log;
    export_browser_automation_command();
    reset_resource_dir_for_testing();
    // Both variables were cleared beforehand, so a value found here could only come from the
    // export.
    EXPECT_EQ(std::getenv(std::string(mcp::kPlaywrightCommandVariable).c_str()), nullptr);
    EXPECT_EQ(std::getenv(std::string(sandbox::kBrowserLauncherVariable).c_str()), nullptr);
    // Exactly one warning is expected. The script itself does exist; a missing SDK is reported
    // with the same message.
    EXPECT_THAT(log.lines_containing("[MCP] playwright-stealth script not found on disk"),
                ::testing::ElementsAre(::testing::StartsWith("WARN ")));
}

}  // namespace
}  // namespace tavro
