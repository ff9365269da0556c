/*
 * Sends the commands check_cli_installed and install_cli_tool through a dispatcher built from the
 * app's command table, as a headless caller would, and checks the answers, log lines and events
 * that come back. The fixture wires the app out of a temporary home, a registry and a recording
 * emitter. Tests steer the lookup through PATH and through process-wide overrides for the "which"
 * program and its time limit, which they put back before checking the answer. The runtime has a
 * single worker and a single blocking thread, so a command that held the worker would stall the
 * others visibly.
 */
#include "maintenance/cli_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_dispatcher.hpp"
#include "commands/command_table.hpp"
#include "core/app_paths.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::must;

// Writes a tiny script that exits 0. The mode is set by a separate chmod, so the umask cannot
// alter it: 0755 gives a runnable program, 0644 a file of the same name that is not runnable.
void make_program(fs::path const& path, mode_t mode = 0755) {
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), mode);
}

class CliToolsTest : public testing::Test {
protected:
    CliToolsTest() {
        fs::create_directories(bin);
        fs::create_directories(elsewhere);
    }

    // Declaration order matters from here down: paths is read from home, stores from paths, and
    // app keeps raw pointers to the members above it. Reverse destruction takes the caller and
    // dispatcher down before anything they point at.
    test::TempAppData home;
    fs::path bin = home.root() / "bin";
    fs::path elsewhere = home.root() / "elsewhere";
    AppPaths paths = home.paths();
    StoreFiles stores{paths.data_dir()};
    test::RecordingEmitter events;
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    StateRegistry states;
    AppHandle app{AppHandle::Services{
        .paths = &paths, .stores = &stores, .states = &states, .events = &events, .runtime = runtime.get()}};
    CommandDispatcher dispatcher{command_table(), app};
    HeadlessCaller caller{dispatcher};
};

TEST_F(CliToolsTest, EachToolIsLookedUpOnlyOnTheInheritedPath) {
    make_program(bin / "claude");
    make_program(bin / "agy");
    make_program(elsewhere / "codex");   // installed, but not on the path the app inherited
    make_program(bin / "gemini", 0644);  // not runnable, and not the program "gemini" stands for anyway
    test::ScopedVariable path("PATH", bin.string());
    struct Case {
        json tool;
        bool found;
    };
    // A tool may be given as a plain string or as an object with one key holding null, and both
    // spellings must get the same answer. "gemini" is found through bin/agy, since bin/gemini is
    // not executable.
    for (auto const& [tool, found] : std::vector<Case>{{"claude", true},
                                                       {"gemini", true},
                                                       {"codex", false},
                                                       {json{{"claude", nullptr}}, true},
                                                       {json{{"codex", nullptr}}, false}}) {
        auto const answer = caller.call("check_cli_installed", json{{"tool", tool}});
        // A tool that is not installed is still a resolved call whose value is false, not a
        // rejected one.
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(answer.value(), found) << tool.dump();
    }
    // With agy gone, gemini turns false although a file named gemini still lies in bin, so it is
    // agy that decides.
    fs::remove(bin / "agy");
    EXPECT_EQ(caller.call("check_cli_installed", json{{"tool", "gemini"}}).value(), false);
}

TEST_F(CliToolsTest, AMissingWhichAnswersFalseAndLogsWhy) {
    make_program(bin / "claude");
    test::ScopedVariable path("PATH", bin.string());
    // Nothing exists at this path, so running "which" fails. claude itself is on PATH, so a false
    // answer can come only from that failure.
    set_which_program_for_testing((home.root() / "no-which").string());
    test::LogCapture logs;
    auto const answer = caller.call("check_cli_installed", json{{"tool", "claude"}});
    set_which_program_for_testing("");
    EXPECT_EQ(answer.value(), false);
    EXPECT_EQ(logs.lines_containing("DEBUG [CliInstaller] Failed to check claude: ").size(), 1u);
}

TEST_F(CliToolsTest, AHungWhichIsKilledAtItsLimitWhileOtherCommandsGoOn) {
    auto const pid_file = home.root() / "which.pid";
    auto const hung = home.root() / "hung-which";
    // The script writes its own process id, and exec then turns that same process into the sleep.
    // Without exec the sleep would be a child under another id, and the check at the end would
    // look at the wrong process.
    std::ofstream(hung) << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 60\n";
    ::chmod(hung.c_str(), 0755);
    set_which_program_for_testing(hung.string());
    set_which_time_limit_for_testing(std::chrono::milliseconds(1500));
    test::LogCapture logs;
    auto checking = caller.start("check_cli_installed", json{{"tool", "claude"}});
    // The shell creates the file before echo fills it, so existence alone is not enough; a
    // non-zero size means the id has been written.
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The run-time has one worker thread: it answers while "which" hangs.
    auto other = caller.start("install_cli_tool", json{{"tool", "codex"}});
    // The one-second wait is shorter than the 1500 ms limit, so the second command has to finish
    // while the first is still held. The zero wait after it only asks whether the check is pending
    // and does not block.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(checking.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    auto const answer = checking.get();
    set_which_program_for_testing("");
    set_which_time_limit_for_testing(std::nullopt);
    EXPECT_EQ(answer.value(), false);
    EXPECT_EQ(logs.lines_containing("DEBUG [CliInstaller] Failed to check claude: which did not answer within 1500 ms")
                  .size(),
              1u);
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only tests whether the process exists. A killed child that
    // nobody had waited for would still be found, so ESRCH shows that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1) << "the hung which still runs";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(CliToolsTest, InstallEmitsTheActionFirstThenFailsWithTheSameAddress) {
    auto const answer = caller.call("install_cli_tool", json{{"tool", "codex"}});
    ASSERT_FALSE(answer.resolved());
    auto const url = std::string(cli_instructions_url(CliTool::Codex));
    // One text serves twice: as the value of the rejected call and as the event's message. The
    // expected payload is compared as a string, and nlohmann's json sorts object keys, so the
    // fields appear alphabetically.
    auto const message =
        "Automatic installation is disabled on this legacy path. Install from " + url + ", then retry in Tavro.";
    EXPECT_EQ(answer.value(), message);
    auto const sent = events.events_named("cli-install-status");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].payload,
        json({{"message", message}, {"officialInstructionsUrl", url}, {"status", "action_required"}, {"tool", "codex"}})
            .dump());
    EXPECT_TRUE(url.starts_with("https://"));
}

TEST_F(CliToolsTest, OtherToolValuesAreRefusedBeforeTheCommandRuns) {
    // An unknown name, an object with two keys, a key whose value is not null, and a bare number:
    // each has to be refused by both commands, with the command's name in the message.
    for (auto const& tool :
         {json("grok"), json{{"claude", nullptr}, {"codex", nullptr}}, json{{"claude", 1}}, json(3)}) {
        for (auto const* command : {"install_cli_tool", "check_cli_installed"}) {
            auto const answer = caller.call(command, json{{"tool", tool}});
            ASSERT_FALSE(answer.resolved()) << tool.dump();
            EXPECT_TRUE(answer.value().get<std::string>().starts_with(std::string("invalid args `tool` for command `") +
                                                                      command + "`"))
                << answer.json;
        }
    }
    // install_cli_tool emits its event before it fails, so an empty list shows that its body was
    // not entered for these values.
    EXPECT_TRUE(events.events_named("cli-install-status").empty());
}

}  // namespace
}  // namespace tavro::maintenance
