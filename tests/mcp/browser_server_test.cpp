// The browser-automation server the app ships, for real: the exported command started through
// mcp_connect, Debian's Chromium driven to a loopback page and read back through a snapshot, and
// the browser's confinement to its own profile folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "core/resource_dir.hpp"
#include "core/source_checkout.hpp"
#include "mcp/mcp_test_support.hpp"
#include "mcp/playwright_command.hpp"
#include "sandbox/browser_run.hpp"
#include "sandbox/launcher_location.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/stand_in_server.hpp"

namespace tavro::mcp {
namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

// A server and a browser start slowly on a loaded machine; requests keep the app's own limit.
McpLimits browser_limits() {
    auto limits = test_support::short_limits();
    limits.request = std::chrono::seconds(120);
    limits.answer_after_output = std::chrono::seconds(60);
    limits.silent_ceiling = std::chrono::seconds(60);
    limits.max_line = McpLimits{}.max_line;
    return limits;
}

// Every process whose command line holds `needle` (this test's own profile folder) and `also`.
std::vector<int> processes_naming(std::string const& needle, std::string const& also = {}) {
    std::vector<int> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (auto* entry = ::readdir(proc)) {
        int const pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find(needle) != std::string::npos && text.str().find(also) != std::string::npos)
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

std::string environ_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class BrowserServer : public test_support::McpServersTest {
protected:
    BrowserServer() : McpServersTest(browser_limits()) {}
    void SetUp() override {
        ::unsetenv(std::string(kPlaywrightCommandVariable).c_str());
        export_browser_automation_command();
        char const* line = std::getenv(std::string(kPlaywrightCommandVariable).c_str());
        ASSERT_NE(line, nullptr) << "the shipped server is not installed: run scripts/bootstrap";
        words = tavro::test::must(split_shell_words(line));
        ASSERT_EQ(words.size(), 2U);
        ::unsetenv(std::string(kPlaywrightCommandVariable).c_str());
        ::unsetenv(std::string(sandbox::kBrowserLauncherVariable).c_str());
        page->on("GET", "/page",
                 support::Reply::text(200, "<html><body><h1>Loopback canary 7141</h1></body></html>",
                                      {{"Content-Type", "text/html"}}));
    }

    Result<nlohmann::ordered_json> call_tool(std::string name, json arguments) {
        return run(run_request_with_timeout(
            *state, "playwright", "tools/call", json{{"name", std::move(name)}, {"arguments", std::move(arguments)}},
            [](json const& result) -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json(result); }));
    }
    std::filesystem::path profile() const { return home.root() / "home/.cache/ai.tavro.desktop/browser-profile"; }

    std::vector<std::string> words;
    std::unique_ptr<support::StandInServer> page = support::StandInServer::start();
};

TEST_F(BrowserServer, NavigatesToALoopbackPageAndReadsItBackConfinedToItsProfile) {
    test_support::AdoptsOrphans adopt;
    // The launcher the app finds beside itself (here beside the test binary) confines the browser.
    auto launcher = sandbox::launcher_executable();
    ASSERT_TRUE(launcher) << launcher.error().message;
    auto connected = run(mcp_connect(
        *state, "playwright", words[0], {words[1]},
        std::map<std::string, std::string>{{std::string(sandbox::kBrowserLauncherVariable), launcher->string()}}));
    ASSERT_TRUE(connected) << connected.error().message;

    auto tools = run(run_request_with_timeout(
        *state, "playwright", "tools/list", std::nullopt,
        [](json const& result) -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json(result); }));
    ASSERT_TRUE(tools) << tools.error().message;
    std::vector<std::string> names;
    for (auto const& tool : (*tools)["tools"])
        names.push_back(tool["name"].get<std::string>());
    EXPECT_THAT(names, ::testing::IsSupersetOf({"browser_navigate", "browser_snapshot", "browser_click"}));

    auto navigated = call_tool("browser_navigate", json{{"url", page->url("/page")}});
    ASSERT_TRUE(navigated) << navigated.error().message;
    auto snapshot = call_tool("browser_snapshot", json::object());
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_THAT(snapshot->dump(), HasSubstr("Loopback canary 7141"));

    // The browser sees no bus (so no keyring) and keeps its home inside its profile. A process
    // whose title was rewritten shows that title where /proc shows its environment, so the home is
    // looked for in each matching process and must show in one; the bus in none.
    auto browsers = processes_naming(profile().string(), "--remote-debugging-pipe");
    ASSERT_FALSE(browsers.empty());
    bool home_seen = false;
    for (auto const pid : browsers) {
        auto const environment = environ_of(pid);
        home_seen = home_seen || environment.find("HOME=" + (profile() / "home").string()) != std::string::npos;
        EXPECT_THAT(environment, ::testing::Not(HasSubstr("DBUS_SESSION_BUS_ADDRESS=")));
    }
    EXPECT_TRUE(home_seen) << "no browser process shows its home inside the profile";
    // It may not read the system's font caches: its own are written in its profile, so that only its
    // first start scans the fonts.
    std::error_code error;
    auto const font_caches = profile() / "cache/fontconfig";
    EXPECT_TRUE(std::filesystem::is_directory(font_caches, error) && !std::filesystem::is_empty(font_caches, error))
        << "no font cache in the browser's profile";

    ASSERT_TRUE(run(mcp_disconnect(*state, "playwright")));
    EXPECT_TRUE(eventually([&] { return processes_naming(profile().string()).empty(); }, std::chrono::seconds(20)))
        << "a node or browser process outlived the disconnect";
}

// Without the app's launcher Chromium would run with its own sandbox off and nothing else around it:
// the server refuses to start, says why, and no browser is started.
TEST_F(BrowserServer, WithoutTheLauncherTheServerRefusesToStartAndStartsNoBrowser) {
    test_support::AdoptsOrphans adopt;
    auto connected = run(mcp_connect(*state, "playwright", words[0], {words[1]}, std::map<std::string, std::string>{}));
    ASSERT_FALSE(connected);
    EXPECT_THAT(connected.error().message, HasSubstr("the browser runs only under the app's confinement"));
    EXPECT_TRUE(processes_naming("chromium").empty() || processes_naming(profile().string()).empty())
        << "a browser started for a server that refused";
    EXPECT_TRUE(processes_naming(profile().string(), "--remote-debugging-pipe").empty());
}

// What the browser mode lets its program do: write its profile, and nothing else of the user's.
TEST(BrowserRunMode, TheProgramWritesItsProfileAndReadsNothingOfTheHome) {
    test::TempAppData home;
    auto const profile = home.root() / "profile";
    std::filesystem::create_directories(profile);
    auto const secret = home.home() / "secret.txt";
    std::filesystem::create_directories(home.home());
    std::ofstream(secret) << "keyring-ish";
    auto ran = test::run_launcher_mode(
        {"__tavro-browser-run", profile.string(), "--", "/bin/sh", "-c",
         "touch \"$1/inside\" && echo wrote; cat \"$2\" 2>/dev/null && echo read-home; touch \"$3/outside\" "
         "2>/dev/null && echo wrote-home; exit 0",
         "sh", profile.string(), secret.string(), home.home().string()});
    EXPECT_TRUE(ran.status.success()) << ran.stderr_text;
    EXPECT_EQ(ran.stdout_text, "wrote\n");
    EXPECT_TRUE(std::filesystem::exists(profile / "inside"));
    EXPECT_FALSE(std::filesystem::exists(home.home() / "outside"));
}

TEST(BrowserRunMode, ABadCallRunsNothing) {
    test::TempAppData home;
    struct Case {
        std::vector<std::string> arguments;
        std::string reason;
    };
    std::vector<Case> cases{
        {{"__tavro-browser-run", "/tmp"}, "usage: __tavro-browser-run PROFILE -- PROGRAM"},
        {{"__tavro-browser-run", "/tmp", "-x", "/bin/true"}, "usage: __tavro-browser-run PROFILE -- PROGRAM"},
        {{"__tavro-browser-run", (home.root() / "missing").string(), "--", "/bin/true"}, ""},
    };
    for (auto const& c : cases) {
        auto ran = test::run_launcher_mode(c.arguments);
        EXPECT_EQ(ran.status.code(), 64) << c.arguments.back();
        EXPECT_THAT(ran.stderr_text, HasSubstr("Tavro sandbox launcher: " + c.reason));
    }
}

}  // namespace
}  // namespace tavro::mcp
