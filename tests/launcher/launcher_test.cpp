// The small sandbox launcher: where the program finds it, what it loads, and what the desktop
// executable does with the launcher's words.
#include "launcher/launcher_entry.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/process_entry.hpp"
#include "sandbox/launcher_location.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/temp_app_data.hpp"

namespace tavro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What stands beside the program decides: only an executable regular file is the launcher.
TEST(LauncherLocation, IsAnExecutableFileBesideTheProgram) {
    test::TempAppData home;
    struct Case {
        std::string label;
        int kind;  // 0 nothing, 1 executable file, 2 folder, 3 file without the execute bit
        bool found;
    };
    for (auto const& c : {Case{"missing", 0, false}, Case{"executable", 1, true}, Case{"a_folder", 2, false},
                          Case{"not_executable", 3, false}}) {
        auto const folder = home.root() / c.label;
        fs::create_directories(folder);
        auto const program = folder / "tavro-desktop";
        std::ofstream(program) << "";
        auto const launcher = folder / std::string(sandbox::kLauncherFileName);
        if (c.kind == 1 || c.kind == 3) {
            std::ofstream(launcher) << "";
            fs::permissions(launcher, c.kind == 1 ? fs::perms::owner_all : fs::perms::owner_read);
        }
        if (c.kind == 2) fs::create_directories(launcher);
        auto const found = sandbox::launcher_beside(program);
        ASSERT_EQ(found.has_value(), c.found) << c.label;
        if (found) {
            EXPECT_EQ(*found, launcher);
            continue;
        }
        EXPECT_EQ(found.error().kind, ErrorKind::NotFound) << c.label;
        // A sentence the user can act on, naming the folder.
        EXPECT_EQ(found.error().message, "Tavro's sandbox launcher is missing from " + folder.string() +
                                             ", so nothing can run confined. Reinstall Tavro.")
            << c.label;
    }
}

// The build puts it beside the test binary, as an installation puts it beside the program.
TEST(LauncherLocation, TheBuiltLauncherIsFoundBesideTheRunningProgram) {
    auto const found = sandbox::launcher_executable();
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, test::launcher_executable());
}

// Its whole point: a confined start loads none of the desktop's window libraries. The dynamic
// loader lists what the executable would load and exits without running it.
TEST(LauncherExecutable, LoadsNoneOfTheDesktopsLibraries) {
    auto environment = test::sandbox_child_environment();
    environment.set("LD_TRACE_LOADED_OBJECTS", "1");
    auto const listed = test::run_launcher_mode({}, environment);
    ASSERT_EQ(listed.status.code(), 0) << listed.stderr_text;
    ASSERT_THAT(listed.stdout_text, HasSubstr("libc.so"));
    for (auto const* library : {"libgtk", "libwebkit", "libjavascriptcore", "libglib", "libsqlite3", "libcurl",
                                "libssl", "libsecret", "libpq", "libpulse", "libxcb"})
        EXPECT_THAT(listed.stdout_text, ::testing::Not(HasSubstr(library))) << library;
}

TEST(LauncherExecutable, RefusesACallWithoutItsModes) {
    for (auto const& arguments : std::vector<std::vector<std::string>>{
             {}, {"--help"}, {"__tavro-sandbox-spec", "read-only", "false", "/tmp"}, {"__TAVRO-SANDBOX-RUN"}}) {
        auto const ran = test::run_launcher_mode(arguments);
        EXPECT_EQ(ran.status.code(), 64) << ::testing::PrintToString(arguments);
        EXPECT_THAT(ran.stderr_text, StartsWith("Tavro sandbox launcher: usage: tavro-launcher __tavro-sandbox-run"));
        EXPECT_EQ(ran.stdout_text, "");
    }
}

// Each mode gets the whole list and checks it itself.
TEST(LauncherEntry, HandsEachModeItsArguments) {
    struct Case {
        std::string mode;
        std::string usage;
    };
    for (auto const& c :
         {Case{"__tavro-sandbox-run",
               "Tavro sandbox launcher: usage: __tavro-sandbox-run <base64-policy-json> -- <command> [args...]\n"},
          Case{"__tavro-browser-run",
               "Tavro sandbox launcher: usage: __tavro-browser-run PROFILE -- PROGRAM [ARGS...]\n"}}) {
        std::vector<std::string> const arguments{"tavro-launcher", c.mode};
        testing::internal::CaptureStderr();
        auto const status = launcher::launcher_main(arguments);
        auto const message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 64) << c.mode;
        EXPECT_EQ(message, c.usage);
    }
}

// A caller that still names the desktop for a confined start gets a line and a status, never a
// window and never an unconfined command.
TEST(DesktopExecutable, RefusesTheLaunchersModes) {
    for (std::string const mode : {"__tavro-sandbox-run", "__tavro-browser-run"}) {
        auto const marker = fs::temp_directory_path() / ("tavro-launcher-test-" + std::to_string(::getpid()));
        std::vector<std::string> const arguments{
            "tavro-desktop", mode, "x", "--", "/bin/sh", "-c", "echo x > " + marker.string()};
        testing::internal::CaptureStderr();
        auto const status = run_helper_mode(arguments);
        auto const message = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 64) << mode;
        EXPECT_EQ(message,
                  "Tavro sandbox launcher: this program starts nothing confined; tavro-launcher beside it does\n");
        EXPECT_FALSE(fs::exists(marker));
    }
}

}  // namespace
}  // namespace tavro
