// Local MCP servers as real child processes: the SDK server, a table of misbehaving ones with short
// limits, replacement, liveness, time-outs and the exit kill.
#include "mcp/servers.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "mcp/mcp_test_support.hpp"
#include "support/kill_and_resume.hpp"
#include "support/log_capture.hpp"

namespace tavro::mcp {
namespace {

using test_support::McpServersTest;
using Env = std::map<std::string, std::string>;

// A missing file reads as an empty string, so a server that recorded nothing shows up as a failed
// comparison.
std::string mcp_read_file(std::filesystem::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The converter handed to run_request_with_timeout: it accepts any result unchanged, so a test can
// look into the raw answer and an error can come only from the request itself.
Result<nlohmann::ordered_json> mcp_raw(nlohmann::json const& value) { return nlohmann::ordered_json(value); }

class McpServers : public McpServersTest {};

// The one test here against a server built with the real SDK: it goes through handshake, list,
// call, resource read and disconnect in turn, while the others use the misbehaving script.
TEST_F(McpServers, TheSdkServerConnectsListsAndAnswersACall) {
    ASSERT_TRUE(test_support::sdk_installed()) << test_support::kSdkMissing;
    auto connected =
        run(mcp_connect(*state, "sdk", "node", {test_support::sdk_server_script().string()}, std::nullopt));
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(connected->server_info.name, "tavro-test-sdk");
    EXPECT_EQ(connected->server_info.version, "1.2.3");
    EXPECT_TRUE(connected->capabilities->contains("tools"));
    auto tools = run(run_request_with_timeout(*state, "sdk", "tools/list", std::nullopt, &mcp_raw));
    ASSERT_TRUE(tools) << tools.error().message;
    EXPECT_EQ((*tools)["tools"][0]["name"], "echo");
    auto called = run(run_request_with_timeout(
        *state, "sdk", "tools/call", nlohmann::json{{"arguments", {{"text", "hi"}}}, {"name", "echo"}}, &mcp_raw));
    ASSERT_TRUE(called) << called.error().message;
    EXPECT_EQ((*called)["content"][0]["text"], "echo: hi");
    auto read = run(run_request_with_timeout(*state, "sdk", "resources/read",
                                             nlohmann::json{{"uri", "test://greeting"}}, &mcp_raw));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ((*read)["contents"][0]["text"], "hello");
    EXPECT_TRUE(run(mcp_disconnect(*state, "sdk")));
    EXPECT_FALSE(mcp_is_connected(*state, "sdk"));
}

// Runs as a process of its own (the next test starts it): nothing has taken an id before it.
class McpFirstRequestsChild : public McpServersTest {};

// Set for the child process alone; without it the child's test skips itself.
constexpr char const* kFirstRequestsChildVariable = "TAVRO_MCP_FIRST_REQUESTS_CHILD";

TEST_F(McpFirstRequestsChild, TheHandshakeHasIdOneAndTheNextRequestIdTwo) {
    // In a full run other tests of this process may already have taken request ids, and the
    // numbers checked below would not hold.
    if (std::getenv(kFirstRequestsChildVariable) == nullptr) GTEST_SKIP() << "runs only as the child of McpServers";
    // REQUEST_ID is shared by the whole process and holds the next id: initialize takes 1 and
    // tools/list takes 2. The notification between them has no id and uses none up.
    ASSERT_EQ(REQUEST_ID.load(), 1U);
    auto record = home.root() / "received";
    auto connected = connect("rec", "good", Env{{"MCP_TEST_RECORD", record.string()}});
    ASSERT_TRUE(connected) << connected.error().message;
    auto tools = run(run_request_with_timeout(*state, "rec", "tools/list", std::nullopt, &mcp_raw));
    ASSERT_TRUE(tools) << tools.error().message;
    EXPECT_TRUE(run(mcp_disconnect(*state, "rec")));
    std::istringstream lines(mcp_read_file(record));
    std::string initialize, initialized, list;
    std::getline(lines, initialize);
    std::getline(lines, initialized);
    std::getline(lines, list);
    // The recorded lines are compared as text, which fixes the order of the keys as well as their
    // values.
    EXPECT_EQ(initialize, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
                          R"("capabilities":{},"clientInfo":{"name":"tavro-desktop","version":"0.1.0"}}})");
    EXPECT_EQ(initialized, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(list, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
}

TEST(McpServersFreshProcess, TheFirstInitializeHasIdOneAndTheNextRequestIdTwo) {
    // The child is chosen by its full test name in a plain string, so renaming that test means
    // changing this line too.
    auto outcome = tavro::test::run_child("McpFirstRequestsChild.TheHandshakeHasIdOneAndTheNextRequestIdTwo",
                                          {{kFirstRequestsChildVariable, "1"}});
    EXPECT_TRUE(outcome.passed()) << outcome.status.describe();
}

// One way for a server to go wrong, with what the client must report and what may be left running.
// The mode is handed to the script and also serves as the case name.
struct Misbehaviour {
    char const* mode;
    std::string outcome;  // "connected", or the start of the error text
    // Compared in full with the rest of the error from "\nProcess stderr:\n" on; empty means that
    // the error must have no such section.
    std::string stderr_section;
    // A connected server's whole stderr tail after one request; empty: not looked at.
    std::string tail = {};
    // How the program the server left in its own group ended; 0: it leaves none there.
    int group_child_signal = 0;
};

// Only the rows about a handshake time-out get the short handshake limits: a node server that is slow
// to start on a loaded machine must not turn another row into a time-out.
McpLimits limits_for(Misbehaviour const& row) {
    auto limits = test_support::short_limits();
    // The two time-out texts begin right after the number of seconds, so this start marks the rows
    // that wait a limit out: 1.5 s once the server has written something, 3 s while it is silent.
    if (row.outcome.starts_with("s \u2014")) return test_support::short_handshake(limits);
    // The remaining rows get 30 s for a request instead of 1.5 s, so a loaded machine does not
    // disconnect a server that should answer.
    limits.request = std::chrono::seconds(30);
    return limits;
}

// McpServersTest is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class MisbehavingServers : public McpServersTest, public testing::WithParamInterface<Misbehaviour> {
protected:
    // gtest sets the parameter before it builds the fixture, so the row can already choose the
    // limits here.
    MisbehavingServers() : McpServersTest(limits_for(GetParam())) {}
    // In force before the test body starts a server, so a program orphaned during the case is
    // handed to this process and can be waited for.
    test_support::AdoptsOrphans orphans;
};

TEST_P(MisbehavingServers, EachEndsAsExpectedAndLeavesNothingBehind) {
    auto const& c = GetParam();
    auto grandchild_file = home.root() / "grandchild";
    test::LogCapture logs;
    // Every mode gets both variables. 5000 is above the 4096 bytes that short_limits allows for a
    // line, which the long-line row needs.
    auto connected = connect(
        "bad", c.mode, Env{{"MCP_TEST_GRANDCHILD_PID", grandchild_file.string()}, {"MCP_TEST_LONG_LINE", "5000"}});
    // Stays 0 if the script never got as far as writing its pid; group_gone then answers false and
    // the case fails instead of passing unchecked.
    auto pid = server_pid("bad");
    if (c.outcome == "connected") {
        ASSERT_TRUE(connected) << connected.error().message;
        auto listed = run(run_request_with_timeout(*state, "bad", "tools/list", std::nullopt, &mcp_raw));
        EXPECT_TRUE(listed) << listed.error().message;
        if (!c.tail.empty()) {
            auto slot = lookup_slot(*state, "bad");
            ASSERT_TRUE(slot);
            auto const& tail = *slot->process->stderr_tail;
            // Stderr reaches the tail independently of the answers on stdout, so the text may come
            // later than the answer to the request.
            EXPECT_TRUE(eventually([&] { return tail.text() == c.tail; })) << tail.text();
            // Its stderr is still read: the next write there does not end it.
            auto again = run(run_request_with_timeout(*state, "bad", "tools/list", std::nullopt, &mcp_raw));
            EXPECT_TRUE(again) << again.error().message;
            EXPECT_TRUE(mcp_is_connected(*state, "bad"));
        }
        EXPECT_TRUE(run(mcp_disconnect(*state, "bad")));
    } else {
        ASSERT_FALSE(connected);
        auto const& message = connected.error().message;
        // The seconds of a handshake time-out depend on how fast the server started; the limit's own
        // test reads them.
        if (c.outcome.starts_with("s \u2014")) {
            EXPECT_TRUE(message.starts_with("MCP initialize handshake timed out after ")) << message;
            EXPECT_NE(message.find(c.outcome), std::string::npos) << message;
        } else {
            EXPECT_TRUE(message.starts_with(c.outcome)) << message;
        }
        auto section = message.find("\nProcess stderr:\n");
        EXPECT_EQ(section == std::string::npos ? std::string() : message.substr(section), c.stderr_section);
        // If the listing itself fails, the "?" put in its place makes the comparison fail, so an
        // error cannot pass for an empty list.
        EXPECT_EQ(mcp_list_connected(*state).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
    }
    auto grandchild = test_support::pid_in(grandchild_file);
    if (c.group_child_signal != 0) {
        ASSERT_GT(grandchild, 0);
        // waitpid works on the caller's own children, so this depends on the orphan having been
        // adopted.
        auto ended = test_support::reap_within(grandchild, std::chrono::seconds(10));
        // FAIL leaves the test at once, so the stray program has to be killed and reaped before
        // it.
        if (!ended) {
            ::kill(grandchild, SIGKILL);
            (void)test_support::reap_within(grandchild, std::chrono::seconds(10));
            FAIL() << "the program the server left in its group outlived it";
        }
        // The program must have been ended by the expected signal; an exit of its own would mean
        // that the group kill did not reach it.
        EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == c.group_child_signal) << "wait status " << *ended;
    }
    // Comes after the reaping above: a dead but unreaped program still counts as a member of the
    // group, and the group would seem to be alive.
    EXPECT_TRUE(test_support::McpServersTest::group_gone(pid)) << "server " << pid << " left behind";
    // The program the server left in a session of its own still holds the pipes: no thread may wait on it.
    EXPECT_TRUE(wait_until_no_thread_jobs(std::chrono::seconds(10))) << "a job thread stayed pinned";
    // Programs in a session of their own are out of reach of the group kill. This one was left
    // running through the thread check on purpose and is ended only now.
    if (c.group_child_signal == 0 && grandchild > 0) {
        ::kill(grandchild, SIGKILL);
        (void)test_support::reap_within(grandchild, std::chrono::seconds(10));
    }
    if (std::string(c.mode) == "silent") {
        EXPECT_EQ(logs.lines_containing("waiting up to").size(), 1U);
    }
}

std::string const kNeverWrote =
    "s \u2014 the server never wrote to stdout; the server process was terminated; check that the server command is "
    "correct and the server emits a valid JSON-RPC response on stdout";
// For a server that wrote something which is no answer; the shorter of the two handshake limits
// applies to it.
std::string const kNeverAnswered =
    "s \u2014 the server started talking but never answered; the server process was terminated; check that the server "
    "emits a valid JSON-RPC response on stdout";

// "exit1" and "exit1-leaving-child" must report the same error; the second also leaves a program
// in the server's group, which has to die by SIGKILL. "term-ignored" and "grandchild" expect the
// same text as "silent", so what sets them apart is the check for leftovers at the end of the
// test. In "latin1-stderr" the connection must survive the unreadable bytes, so its row looks at
// the tail instead of an error.
INSTANTIATE_TEST_SUITE_P(
    Mcp, MisbehavingServers,
    testing::Values(Misbehaviour{"silent", kNeverWrote, ""}, Misbehaviour{"banner", kNeverAnswered, ""},
                    Misbehaviour{"exit1", "MCP process closed unexpectedly (exit code: 1)",
                                 "\nProcess stderr:\nbad argument: --nope"},
                    Misbehaviour{"term-ignored", kNeverWrote, ""}, Misbehaviour{"grandchild", kNeverWrote, ""},
                    Misbehaviour{"exit1-leaving-child", "MCP process closed unexpectedly (exit code: 1)",
                                 "\nProcess stderr:\nbad argument: --nope", "", SIGKILL},
                    // Bytes that are not UTF-8 become U+FFFD; the lines after them are kept too.
                    Misbehaviour{"bad-utf8-stderr", "MCP process closed unexpectedly (exit code: 3)",
                                 "\nProcess stderr:\nfirst line\n\uFFFD\uFFFD\nafter the bad line"},
                    Misbehaviour{"latin1-stderr", "connected", "",
                                 "caf\uFFFD cr\uFFFDme br\uFFFDl\uFFFDe\nstill here 1\n"},
                    Misbehaviour{"stale-ids", "connected", ""}, Misbehaviour{"notifications-first", "connected", ""},
                    Misbehaviour{"long-line", "MCP server wrote a stdout line longer than 4096 bytes", ""}),
    [](testing::TestParamInfo<Misbehaviour> const& info) {
        std::string name = info.param.mode;
        // gtest allows no hyphen in a case name, so "term-ignored" runs as "term_ignored".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST_F(McpServers, ASecondConnectUnderOneNameReplacesTheFirstAfterRegisteringItself) {
    test::LogCapture logs;
    ASSERT_TRUE(connect("one", "good"));
    // Both connections write their pid to the same file, so the first pid must be read before the
    // second connect overwrites it.
    auto first = server_pid("one");
    // Keeps hold of the first server's process, which a late time-out of one of its requests would
    // still refer to.
    auto old_slot = lookup_slot(*state, "one");
    ASSERT_TRUE(old_slot);
    ASSERT_TRUE(connect("one", "good"));
    EXPECT_NE(server_pid("one"), first);
    // Checked without waiting: the second connect returns only after the first server's group is
    // gone.
    EXPECT_TRUE(group_gone(first));
    EXPECT_EQ(*mcp_list_connected(*state), std::vector<std::string>{"one"});
    EXPECT_EQ(logs.lines_containing("Replaced an existing connection").size(), 1U);
    // A late time-out of the displaced server's request leaves the new one in place.
    remove_slot_if_same(*state, "one", old_slot->process);
    EXPECT_TRUE(mcp_is_connected(*state, "one"));
    remove_slot_if_same(*state, "one", lookup_slot(*state, "one")->process);
    EXPECT_FALSE(mcp_is_connected(*state, "one"));
}

TEST_F(McpServers, AServerThatDiedStaysListedUntilTheLivenessCheckDropsIt) {
    ASSERT_TRUE(connect("gone", "good"));
    auto pid = server_pid("gone");
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Listing reads the registered names and does not look at the processes, so the dead server is
    // still there.
    EXPECT_EQ(*mcp_list_connected(*state), std::vector<std::string>{"gone"});
    // The check sees the exit only once the system has it; SIGKILL makes that a matter of moments.
    bool connected = true;
    // Waits at most 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && connected; ++i) {
        connected = mcp_is_connected(*state, "gone");
        if (connected) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(connected);
    // Nothing here disconnected the server: the liveness check that answered false also took the
    // entry away.
    EXPECT_EQ(*mcp_list_connected(*state), std::vector<std::string>{});
    auto request = run(run_request_with_timeout(*state, "gone", "tools/list", std::nullopt, &mcp_raw));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message, "Server 'gone' not connected");
}

class AdoptingServers : public McpServersTest {
protected:
    test_support::AdoptsOrphans orphans;
};

// Holds the kill open through a hook, so the test can look at the state between the liveness
// check's answer and the end of the group.
TEST_F(AdoptingServers, AServerThatDiesAfterConnectingIsDroppedAtOnceAndItsWholeGroupKilled) {
    // Shared by the test and the hook, which runs on the thread of the kill; the shared pointer
    // keeps it alive for as long as either needs it.
    struct Hold {
        std::promise<void> release;
        // Has to be declared after release, since members are initialized in that order. A shared
        // future lets more than one kill wait on it, should a second one ever start.
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> kills{0};
    };
    auto hold = std::make_shared<Hold>();
    // Set before the connect, so that even the first liveness kill runs into it.
    state->liveness_kill_hook_for_testing = [hold] {
        ++hold->kills;
        hold->released.wait();
    };
    auto grandchild_file = home.root() / "grandchild";
    ASSERT_TRUE(connect("crash", "exit-after-connect", Env{{"MCP_TEST_GRANDCHILD_PID", grandchild_file.string()}}));
    auto pid = server_pid("crash");
    // The server leaves a program in its group and exits 1 once it is connected.
    ASSERT_TRUE(eventually([&] { return !mcp_is_connected(*state, "crash"); }));
    auto grandchild = test_support::pid_in(grandchild_file);
    ASSERT_GT(grandchild, 0);
    // The answer came while the kill is held: the group is still there, and asking again neither
    // waits for the kill nor starts another.
    EXPECT_TRUE(eventually([&] { return hold->kills.load() == 1; }));
    // Signal 0 delivers nothing and only asks whether the process exists; the negative pid below
    // asks the same of the whole group.
    EXPECT_EQ(::kill(grandchild, 0), 0);
    EXPECT_EQ(::kill(-pid, 0), 0);
    // The kill is still blocked in the hook, so if this call waited for it, the test would hang
    // here.
    EXPECT_FALSE(mcp_is_connected(*state, "crash"));
    EXPECT_EQ(*mcp_list_connected(*state), std::vector<std::string>{});
    hold->release.set_value();

    // The program has to be reaped before the group can count as gone.
    auto ended = test_support::reap_within(grandchild, std::chrono::seconds(10));
    if (!ended) {
        ::kill(grandchild, SIGKILL);
        (void)test_support::reap_within(grandchild, std::chrono::seconds(10));
        FAIL() << "the program the server left in its group outlived it";
    }
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << "wait status " << *ended;
    EXPECT_TRUE(eventually([&] { return group_gone(pid); })) << "server " << pid << " left behind";
    // Counted again at the end, when the second question would long have started a kill of its
    // own.
    EXPECT_EQ(hold->kills.load(), 1);
}

TEST_F(McpServers, ARequestThatTimesOutDisconnectsItsServer) {
    ASSERT_TRUE(connect("slow", "hang-on-call"));
    auto pid = server_pid("slow");
    auto called =
        run(run_request_with_timeout(*state, "slow", "tools/call",
                                     nlohmann::json{{"arguments", nlohmann::json::object()}, {"name", "x"}}, &mcp_raw));
    ASSERT_FALSE(called);
    // The request limit is 1500 ms and the message gives whole seconds, rounded down: 1s.
    EXPECT_EQ(called.error().message,
              "MCP 'tools/call' request to server 'slow' timed out after 1s \u2014 the server has been disconnected; "
              "reconnect it to try again");
    EXPECT_FALSE(mcp_is_connected(*state, "slow"));
    // No waiting here: by the time the request returns its error, the server's group has already
    // been killed and reaped.
    EXPECT_TRUE(group_gone(pid));
    EXPECT_TRUE(run(mcp_disconnect(*state, "slow"))) << "a name no longer connected is no error";
}

// The servers run in the "stubborn" mode, and each must be gone by the time kill_all returns. The
// fixture's destructor calls kill_all once more, so it must also cope with nothing being left.
TEST_F(McpServers, KillAllStopsEveryServerWithOneLineEach) {
    test::LogCapture logs;
    std::vector<int> pids;
    for (auto name : {"a", "b", "c"}) {
        auto connected = connect(name, "stubborn");
        ASSERT_TRUE(connected) << connected.error().message;
        pids.push_back(server_pid(name));
    }
    state->kill_all();
    EXPECT_EQ(
        logs.lines_containing("[MCP] Killing process on exit:"),
        (std::vector<std::string>{"INFO [MCP] Killing process on exit: a", "INFO [MCP] Killing process on exit: b",
                                  "INFO [MCP] Killing process on exit: c"}));
    for (int pid : pids)
        EXPECT_TRUE(group_gone(pid)) << pid;
    EXPECT_EQ(*mcp_list_connected(*state), std::vector<std::string>{});
}

TEST_F(McpServers, AProgramThatCannotStartNamesTheServerTheErrorAndThePath) {
    // An absolute path is used as it is, so what fails is the start itself, and the message
    // carries the system's own text for a missing file.
    auto connected = run(mcp_connect(*state, "nope", "/no/such/server", {}, std::nullopt));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message,
              "Failed to spawn MCP server 'nope': No such file or directory (command=\"/no/such/server\", PATH=\"\")");
}

// The host's hooks are fixed here: no embedded path, an environment left as it is, and an update
// that is in progress whenever a connect asks.
class GuardedServers : public McpServersTest {
protected:
    GuardedServers()
        : McpServersTest(test_support::short_limits(),
                         McpHost{.embedded_path = [] { return std::optional<std::string>(); },
                                 .sanitize_environment = [](Environment&) {},
                                 .update_in_progress = [] { return true; }}) {}
};

TEST_F(GuardedServers, AConnectDuringAnUpdateIsRefusedAndStartsNothing) {
    auto connected = connect("up", "good");
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "Update in progress \u2014 MCP connect for 'up' refused");
    // The script writes its pid when it runs; 0 shows that no process got that far.
    EXPECT_EQ(server_pid("up"), 0);
}

TEST(McpServerLookup, ABareNameIsLookedUpOnTheEmbeddedPathOnly) {
    test::TempAppData home;
    auto first = home.root() / "first";
    auto second = home.root() / "second";
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second / "node");  // any kind of entry counts
    // "git" lies in both folders, so its row shows that the earlier folder on the path wins. The
    // files are empty and not executable, and still count.
    std::ofstream(first / "git") << "";
    std::ofstream(second / "git") << "";
    auto path = first.string() + ":" + second.string();
    struct Case {
        std::string command;
        std::optional<std::string> embedded;
        std::string resolved;
    };
    // A command with a slash in it, absolute or relative, is left alone even though "git" and
    // "node" could be found on the path. A name that is not found, or a path that is absent or
    // empty, leaves the command unchanged too.
    for (auto const& c : std::vector<Case>{{"git", path, (first / "git").string()},
                                           {"node", path, (second / "node").string()},
                                           {"absent", path, "absent"},
                                           {"git", std::nullopt, "git"},
                                           {"git", "", "git"},
                                           {"/usr/bin/node", path, "/usr/bin/node"},
                                           {"bin/git", path, "bin/git"}}) {
        EXPECT_EQ(resolve_command_in_embedded_path(c.command, c.embedded), c.resolved) << c.command;
    }
}

// Each layer can override the one before it, so the order decides who wins; the variables are
// chosen to show one conflict per step.
TEST(McpServerLookup, TheEnvironmentIsOursThenTheEmbeddedPathThenTheCleaningThenTheArgument) {
    ::setenv("MCP_TEST_HOST_VARIABLE", "host", 1);
    ::setenv("MCP_TEST_KEPT", "kept", 1);
    McpHost host{.embedded_path = [] { return std::optional<std::string>("/embedded/bin"); },
                 .sanitize_environment = [](Environment& env) { env.unset("MCP_TEST_HOST_VARIABLE"); },
                 .update_in_progress = [] { return false; }};
    auto plain = server_environment(host, std::nullopt);
    // The embedded path replaces the PATH inherited from this process and is not added to it.
    EXPECT_EQ(plain.get("PATH"), "/embedded/bin");
    EXPECT_FALSE(plain.contains("MCP_TEST_HOST_VARIABLE"));
    EXPECT_EQ(plain.get("MCP_TEST_KEPT"), "kept");
    // The argument is applied last: its PATH beats the embedded one, and a variable that the
    // cleaning took out comes back with the value "again".
    auto overridden = server_environment(
        host, std::map<std::string, std::string>{{"PATH", "/opt/x"}, {"MCP_TEST_HOST_VARIABLE", "again"}});
    EXPECT_EQ(overridden.get("PATH"), "/opt/x");
    EXPECT_EQ(overridden.get("MCP_TEST_HOST_VARIABLE"), "again");
    ::unsetenv("MCP_TEST_HOST_VARIABLE");
    ::unsetenv("MCP_TEST_KEPT");
}

TEST(McpStderrTail, AFullTailKeepsItsNewestLinesAndNeverSplitsACharacter) {
    StderrTail tail;
    std::string line = "\u00e9\u00e9\u00e9 line of twenty-five";  // multi-byte characters at every cut
    // The line is 26 bytes in UTF-8, three two-byte letters and 20 others, so the loop runs 20000
    // / 27 = 740 times. With a digit and a newline added, about 20 KB go in, far more than the
    // tail may hold.
    for (int i = 0; i < 20000 / static_cast<int>(line.size() + 1); ++i)
        tail.append_line(line + std::to_string(i % 10));
    tail.append_line("newest");
    auto text = tail.text();
    EXPECT_GE(text.size(), 4096U);
    // The tail may run over 8192 by about one line before it is cut: 8192 + 26 + 3 = 8221 bytes at
    // most.
    EXPECT_LE(text.size(), 8192U + line.size() + 3);
    EXPECT_TRUE(text.ends_with("newest\n"));
    // A cut in the middle of a two-byte letter would leave half of it at the front and make the
    // text invalid.
    EXPECT_TRUE(unicode::is_valid_utf8(text));
}

}  // namespace
}  // namespace tavro::mcp

namespace tavro::mcp {
namespace {

// The protocol's own limits, about four minutes: run with --gtest_also_run_disabled_tests.
class McpServersAtRealLimits : public test_support::McpServersTest {
protected:
    // The default-constructed limits are the ones the program runs with, in place of the short
    // test values.
    McpServersAtRealLimits() : McpServersTest(McpLimits{}) {}
};

// The three waits follow one another: 90 s for silence, 15 s after a banner and 120 s for a call,
// 225 s together. The DISABLED_ prefix keeps gtest from running it by default.
TEST_F(McpServersAtRealLimits, DISABLED_SilentBannerAndHangingServersMeetTheirLimits) {
    test::LogCapture logs;
    auto silent = connect("silent", "silent");
    ASSERT_FALSE(silent);
    EXPECT_TRUE(
        silent.error().message.starts_with("MCP initialize handshake timed out after 90s \u2014 the server never"))
        << silent.error().message;
    // A silent server gets a notice at the 15 s mark and is then given until 90 s; the notice must
    // appear once.
    EXPECT_EQ(logs.lines_containing("No initialize response after 15s and the server has not written to stdout yet; "
                                    "waiting up to 90s for a slow start")
                  .size(),
              1U);
    // The banner proves that the server has started, so the long allowance for a slow start no
    // longer applies and 15 s is the limit.
    auto banner = connect("banner", "banner");
    ASSERT_FALSE(banner);
    EXPECT_TRUE(
        banner.error().message.starts_with("MCP initialize handshake timed out after 15s \u2014 the server started"))
        << banner.error().message;
    ASSERT_TRUE(connect("slow", "hang-on-call"));
    auto called = run(run_request_with_timeout(
        *state, "slow", "tools/call", nlohmann::json{{"name", "x"}},
        [](nlohmann::json const& value) -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json(value); }));
    ASSERT_FALSE(called);
    EXPECT_TRUE(called.error().message.starts_with("MCP 'tools/call' request to server 'slow' timed out after 120s"));
}

}  // namespace
}  // namespace tavro::mcp
