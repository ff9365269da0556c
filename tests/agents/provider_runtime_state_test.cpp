/*
 * Drives ProviderRuntimeState against real child processes: the shipped runtime script for normal
 * starts, and a fault script whose behaviour is picked through TAVRO_FAULT_MODE. Children inherit
 * that variable when they are spawned, so a test sets it before the start it should affect.
 * Results are read from the returned config, the emitted events, the captured output of the
 * children and the state of processes in the system. Pids are saved before a stop, because the
 * supervisor then reports 0. Signals and exits take effect with a delay, so many checks poll with
 * a bound first.
 */
#include "agents/provider_runtime_state.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/runtime_fixture.hpp"
#include "core/app_handle.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/shutdown_guard.hpp"
#include "core/source_checkout.hpp"
#include "core/state_registry.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/recording_emitter.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::must;

fs::path repo_root() { return tavro::source_checkout_dir(); }
fs::path real_script() { return repo_root() / "Resources/embedded-runtime/provider-runtime/provider-runtime.mjs"; }
fs::path fault_script() { return repo_root() / "tests/agents/fault-runtime.mjs"; }

// A healthy runtime stand-in on 127.0.0.1:port that is none of the supervisor's children.
auto spawn_squatter(std::uint16_t port) {
    SpawnOptions squatter;
    squatter.program = test_support::test_node_binary().string();
    squatter.args = {fault_script().string(), "--host", "127.0.0.1", "--port", std::to_string(port)};
    squatter.environment = Environment::current();
    // Overrides the copied environment, so the stranger stays healthy whatever mode the test has
    // set for the supervisor's own children.
    squatter.environment.set("TAVRO_FAULT_MODE", "healthy");
    squatter.standard_output = Stdio::pipe();
    return must(Process::spawn(std::move(squatter)));
}

// Short waits so a failing start ends soon; the deadlines still leave a loaded machine room.
RuntimeTimings short_timings() {
    RuntimeTimings timings;
    // This window is the "1s" in the log lines that tell of a runtime without a healthy answer.
    timings.reuse_window = 1s;
    timings.reuse_probe_pause = 50ms;
    // There is one deadline for each of the three start attempts.
    timings.attempt_deadlines[0] = 15s;
    timings.attempt_deadlines[1] = 15s;
    timings.attempt_deadlines[2] = 15s;
    timings.start_probe_pause = 30ms;
    // A child that ignores SIGTERM delays a stop by this much before it is killed.
    timings.stop_grace = 500ms;
    timings.monitor_poll = 100ms;
    timings.restart_delay = 10ms;
    return timings;
}

// Running, and not a zombie waiting for a parent that is gone.
bool process_alive(int pid) {
    // Signal 0 delivers nothing and just checks that the pid exists. A zombie still passes this
    // check, hence the look at its state below.
    if (::kill(pid, 0) != 0) return false;
    std::string text;
    try {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        text.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (std::ios_base::failure const&) {
        return false;  // the read failed with ESRCH: it exited meanwhile
    }
    // The command name stands in parentheses and may contain ") " itself, so the last one is
    // taken. In "42 (a) b) Z 1" it is found at offset 8, and the state letter is two further on,
    // at 10.
    auto const close = text.rfind(") ");
    return close == std::string::npos || text.substr(close + 2, 1) != "Z";
}

// Holds the runtime, the event recorder and the registry that the supervisor reaches through the
// app handle. The supervisor itself is made in the test body, so that each test can choose its
// mode, script and timings first.
class SupervisorTest : public testing::Test {
protected:
    // Healthy is the default; a test that wants a fault overwrites it before the child is spawned.
    void SetUp() override { ::setenv("TAVRO_FAULT_MODE", "healthy", 1); }
    void TearDown() override {
        // A test may end before it has made a supervisor. The children are killed while the
        // runtime still runs, since the stop below ends the threads that serve them.
        if (state) state->kill_sync();
        ::unsetenv("TAVRO_FAULT_MODE");
        ::unsetenv("TAVRO_FAULT_MARKER");
        runtime->stop();
    }

    void make_state(fs::path script, RuntimeTimings timings = short_timings()) {
        // The test and the registry share one supervisor, so what the test reads is the state that
        // code using the app handle works on.
        state = std::make_shared<ProviderRuntimeState>(
            timings, RuntimeLaunch{.node = test_support::test_node_binary(), .script = std::move(script)});
        must(states.put(state));
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // The coroutine runs on the runtime's threads while the test thread blocks on the future.
        // An exception thrown in the coroutine comes out of get().
        auto done = boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future);
        return done.get();
    }

    Result<ProviderRuntimeConfig> ensure() { return run(state->ensure_started(app)); }

    test::TempAppData data;
    std::unique_ptr<Runtime> runtime = must(Runtime::start(RuntimeOptions{2, 1}));
    test::RecordingEmitter emitter;
    StateRegistry states;
    // Takes addresses of the members declared above it, so it has to stay below them.
    AppHandle app{AppHandle::Services{
        .paths = nullptr, .stores = nullptr, .states = &states, .events = &emitter, .runtime = runtime.get()}};
    std::shared_ptr<ProviderRuntimeState> state;
};

TEST_F(SupervisorTest, ReuseSpawnsNothingAndABurstGivesOneReady) {
    make_state(real_script());
    // All three calls are started before any result is awaited, so they can overlap and have to
    // share one start.
    std::vector<std::future<Result<ProviderRuntimeConfig>>> burst;
    for (int i = 0; i < 3; ++i) {
        burst.push_back(
            boost::asio::co_spawn(runtime->executor(), state->ensure_started(app), boost::asio::use_future));
    }
    std::vector<ProviderRuntimeConfig> configs;
    for (auto& call : burst)
        configs.push_back(must(call.get()));
    EXPECT_EQ(configs[0], configs[1]);
    EXPECT_EQ(configs[0], configs[2]);
    auto const pid = state->active_pid();
    auto again = must(ensure());
    EXPECT_EQ(again, configs[0]);
    // An unchanged pid shows that the fourth call reused the runtime; equal configs alone would
    // not, because a restart keeps port and token.
    EXPECT_EQ(state->active_pid(), pid);
    // Four calls led to one start, and an event belongs to a start and not to a call.
    EXPECT_EQ(emitter.events_named("provider-runtime://ready").size(), 1u);
    auto ready = emitter.events_named("provider-runtime://ready").at(0);
    // The payload is compared as text, so the order of the keys counts too.
    EXPECT_EQ(ready.payload,
              fmt::format(R"({{"host":"127.0.0.1","port":{},"token":"{}","apiBaseUrl":"http://127.0.0.1:{}",)"
                          R"("wsBaseUrl":"ws://127.0.0.1:{}"}})",
                          again.port, again.token, again.port, again.port));
    EXPECT_EQ(again.token.size(), 64u);
}

TEST_F(SupervisorTest, StopThenStartKeepsPortAndToken) {
    make_state(real_script());
    auto const first = must(ensure());
    // Saved now, because the supervisor reports 0 once it has stopped.
    auto const pid = static_cast<int>(state->active_pid());
    must(run(state->stop()));
    EXPECT_FALSE(process_alive(pid));
    EXPECT_EQ(state->active_pid(), 0u);
    auto const second = must(ensure());
    EXPECT_EQ(second, first);
    // The equal config comes from a new process, not from one that survived the stop.
    EXPECT_NE(static_cast<int>(state->active_pid()), pid);
    EXPECT_EQ(emitter.events_named("provider-runtime://ready").size(), 2u);
}

TEST_F(SupervisorTest, TheUpdateGuardRefusesEvenAHealthyRuntime) {
    auto guard = std::make_shared<ShutdownGuard>();
    must(states.put(guard));
    make_state(real_script());
    must(ensure());
    guard->engage();
    // The runtime is up and would be reused, so the refusal shows that the guard is asked before
    // reuse and not just before a spawn.
    auto refused = ensure();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Update in progress \u2014 provider runtime spawn refused");
    guard->release();
    // Releasing the guard is enough; the supervisor keeps no memory of the refusal.
    EXPECT_TRUE(ensure().has_value());
}

TEST_F(SupervisorTest, ExitBeforeReadyFailsEachAttemptAtOnce) {
    ::setenv("TAVRO_FAULT_MODE", "exit-early", 1);
    make_state(fault_script());
    auto failed = ensure();
    ASSERT_FALSE(failed.has_value());
    // The final error strings the reasons of the attempts together. The exit code in it shows that
    // the supervisor noticed the exit and did not wait for the 15 s deadline.
    EXPECT_TRUE(
        failed.error().message.starts_with("Provider runtime failed to become ready after 3 attempts: attempt 1: "
                                           "Provider runtime exited before becoming ready: exit code 3; attempt 2: "))
        << failed.error().message;
    EXPECT_EQ(state->active_pid(), 0u);
    EXPECT_TRUE(emitter.events_named("provider-runtime://ready").empty());
}

TEST_F(SupervisorTest, ANodeThatCannotStartFailsThreeSpawns) {
    // Built by hand because make_state always uses the real node binary; this path lies in the
    // test's own directory and does not exist.
    state = std::make_shared<ProviderRuntimeState>(
        short_timings(), RuntimeLaunch{.node = data.root() / "no-such-node", .script = fault_script()});
    must(states.put(state));
    auto failed = ensure();
    ASSERT_FALSE(failed.has_value());
    auto const& text = failed.error().message;
    // A failed spawn is worded "attempt 1 spawn:", which sets it apart from a child that started
    // and then exited, worded "attempt 1:".
    EXPECT_NE(text.find("attempt 1 spawn: Failed to spawn provider runtime: "), std::string::npos) << text;
    EXPECT_NE(text.find("; attempt 2 spawn: "), std::string::npos) << text;
    EXPECT_NE(text.find("; attempt 3 spawn: "), std::string::npos) << text;
}

class UnhealthyRuntimeTest : public SupervisorTest, public testing::WithParamInterface<char const*> {};

// A registered runtime that stops answering well is replaced after the reuse window, on its
// pinned port and with its token.
TEST_P(UnhealthyRuntimeTest, IsReplacedOnThePinnedPort) {
    ::setenv("TAVRO_FAULT_MODE", GetParam(), 1);
    make_state(fault_script());
    // The first start must succeed in these modes, since the health answers have to be good until
    // the runtime is registered.
    auto const first = must(ensure());
    auto const pid = state->active_pid();
    // Capturing begins after the first start, so the line counted below comes from the
    // replacement.
    test::LogCapture logs;
    auto const second = must(ensure());
    // Port and token are unchanged, so a client that holds the first config can go on using it;
    // the pid is what differs.
    EXPECT_EQ(second, first);
    EXPECT_NE(state->active_pid(), pid);
    EXPECT_EQ(
        logs.lines_containing(fmt::format("answered no health probe for 1s; restarting on pinned port {}", first.port))
            .size(),
        1u);
    EXPECT_EQ(emitter.events_named("provider-runtime://ready").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Faults, UnhealthyRuntimeTest,
                         testing::Values("turns-health-false", "turns-health-503", "turns-health-text",
                                         "turns-health-string", "turns-health-stall"),
                         [](auto const& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so the hyphens go: "turns-health-503" becomes "turnshealth503".
                             std::string name = info.param;
                             std::erase(name, '-');
                             return name;
                         });

TEST_F(SupervisorTest, SigtermIgnoredIsKilledAfterTheGrace) {
    ::setenv("TAVRO_FAULT_MODE", "ignore-term", 1);
    make_state(fault_script());
    must(ensure());
    auto const pid = static_cast<int>(state->active_pid());
    test::LogCapture logs;
    // Sends SIGTERM, waits out the 500 ms grace and then kills, so the call succeeds although the
    // child never gives in.
    must(run(state->stop()));
    EXPECT_FALSE(process_alive(pid));
    // The child's own message proves that SIGTERM arrived and was ignored, so it was the kill that
    // ended it.
    EXPECT_TRUE(logs.wait_for("[ProviderRuntime stdout] ignoring SIGTERM"));
}

TEST_F(SupervisorTest, ACrashIsRestartedOnTheSamePort) {
    ::setenv("TAVRO_FAULT_MODE", "crash-once", 1);
    ::setenv("TAVRO_FAULT_MARKER", (data.root() / "crashed").c_str(), 1);
    make_state(fault_script());
    auto const first = must(ensure());
    // In this mode the signal makes the runtime crash, at a moment the test chooses.
    ASSERT_EQ(::kill(static_cast<int>(state->active_pid()), SIGUSR2), 0);
    // The restart comes from the monitor, without a call to ensure; the event is the sign that it
    // is complete.
    ASSERT_TRUE(emitter.wait_for("provider-runtime://restarted", 1, 30s).has_value());
    // One ready event from the first start and one from the restart.
    EXPECT_EQ(emitter.events_named("provider-runtime://ready").size(), 2u);
    auto const second = must(ensure());
    EXPECT_EQ(second, first);
}

TEST_F(SupervisorTest, FourQuickCrashesGiveUpAfterThreeRestarts) {
    ::setenv("TAVRO_FAULT_MODE", "crash-always", 1);
    make_state(fault_script());
    test::LogCapture logs;
    // The first start has to succeed, because crashes are counted for a runtime that was ready.
    must(ensure());
    auto failed = emitter.wait_for("provider-runtime://failed", 1, 60s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->payload, R"({"attempts":3})");
    // The first three crashes each lead to a restart and the fourth to giving up, so the payload's
    // 3 counts restarts and not crashes.
    EXPECT_EQ(emitter.events_named("provider-runtime://restarted").size(), 3u);
    EXPECT_EQ(logs.lines_containing("Restarting (attempt").size(), 3u);
    EXPECT_EQ(logs.lines_containing("[ProviderRuntime] Crashed 3 times, giving up").size(), 1u);
}

// A stranger on the pinned port answers the probe, but it is not our child: it never gets the token.
TEST_F(SupervisorTest, ASquatterOnThePinnedPortIsNotTheRuntime) {
    // All three attempts are meant to run out here, so the deadlines shrink from 15 s to 1.5 s,
    // about 4.5 s in all.
    auto timings = short_timings();
    timings.attempt_deadlines[0] = 1500ms;
    timings.attempt_deadlines[1] = 1500ms;
    timings.attempt_deadlines[2] = 1500ms;
    make_state(fault_script(), timings);
    auto const first = must(ensure());
    // The first start has pinned the port; the stop frees it so that the stranger can bind it.
    must(run(state->stop()));
    auto stranger = spawn_squatter(first.port);
    // The squatter is up once its port answers; the runtime children never listen.
    ::setenv("TAVRO_FAULT_MODE", "never-listen", 1);
    test::LogCapture logs;
    auto failed = ensure();
    ASSERT_FALSE(failed.has_value());
    // The stranger would pass a plain health probe, so a timeout in the last attempt shows that
    // the answer was not taken for the child's.
    EXPECT_NE(failed.error().message.find("attempt 3: Timed out waiting for provider runtime readiness"),
              std::string::npos)
        << failed.error().message;
    // The one event is from the first start; no config was announced while the stranger held the
    // port.
    EXPECT_EQ(emitter.events_named("provider-runtime://ready").size(), 1u);
    must(stranger->kill());
}

// Whether something accepts connections on 127.0.0.1:port.
bool port_answers(std::uint16_t port) {
    // Makes a new socket for each try, since a socket whose connect failed is not to be reused.
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback a port without a listener refuses at once, so polling with this call does not
    // hang.
    bool const connected = ::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// The registered child let its port go and a stranger took it: the stranger answers the probe,
// but the listener is no longer the child's, so the runtime is not reused.
TEST_F(SupervisorTest, AStrangerThatTookTheRegisteredPortIsNotReused) {
    ::setenv("TAVRO_FAULT_MODE", "close-on-signal", 1);
    make_state(fault_script());
    test::LogCapture logs;
    auto const first = must(ensure());
    auto const pid = state->active_pid();
    // The child prints the pid of node itself, which is not the registered pid, and the signal has
    // to reach node.
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stdout] runtime-pid="));
    auto const line = logs.lines_containing("runtime-pid=").at(0);
    // stoi stops at the first character that is no digit, so the text after the "=" can be parsed
    // as it stands.
    ASSERT_EQ(::kill(std::stoi(line.substr(line.find('=') + 1)), SIGUSR2), 0);
    // The port must be free before the stranger starts, or its bind would fail.
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stdout] listener closed"));
    auto stranger = spawn_squatter(first.port);
    // Waits at most 2,000 times 5 ms, which is 10 s, for the stranger to listen.
    for (int i = 0; i < 2000 && !port_answers(first.port); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(port_answers(first.port));
    must(ensure());
    // The pid is compared and not the config, because the stranger holds the old port until the
    // end of the test.
    EXPECT_NE(state->active_pid(), pid);
    EXPECT_EQ(
        logs.lines_containing(fmt::format("answered no health probe for 1s; restarting on pinned port {}", first.port))
            .size(),
        1u);
    must(stranger->kill());
}

TEST_F(SupervisorTest, ForceKillRefusesPidOneAndTheRuntimeAndKillsAnAgent) {
    ::setenv("TAVRO_FAULT_MODE", "spawn-child", 1);
    make_state(fault_script());
    // With no runtime started there is no session to kill, so any pid is refused.
    EXPECT_FALSE(run(state->force_kill_session(12345)));
    test::LogCapture logs;
    must(ensure());
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stdout] agent-pid="));
    auto const line = logs.lines_containing("agent-pid=").at(0);
    int const agent = std::stoi(line.substr(line.find('=') + 1));
    // Neither pid 1 nor the runtime may be killed this way. The agent is still alive after both
    // refusals, so they had no side effect on it.
    EXPECT_FALSE(run(state->force_kill_session(1)));
    EXPECT_FALSE(run(state->force_kill_session(state->active_pid())));
    EXPECT_TRUE(process_alive(agent));
    EXPECT_TRUE(run(state->force_kill_session(static_cast<std::uint32_t>(agent))));
    // A killed process is gone a little later, so this polls for up to 400 times 5 ms, which is 2
    // s.
    for (int i = 0; i < 400 && process_alive(agent); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(process_alive(agent));
    // Killing an agent must leave the runtime that started it running.
    EXPECT_TRUE(process_alive(static_cast<int>(state->active_pid())));
}

TEST_F(SupervisorTest, KillSyncLeavesNoRuntimeBehind) {
    ::setenv("TAVRO_FAULT_MODE", "spawn-child", 1);
    make_state(fault_script());
    test::LogCapture logs;
    must(ensure());
    ASSERT_TRUE(logs.wait_for("[ProviderRuntime stdout] agent-pid="));
    auto const line = logs.lines_containing("agent-pid=").at(0);
    int const agent = std::stoi(line.substr(line.find('=') + 1));
    // Read before kill_sync, which sets the registered pid to 0.
    int const pid = static_cast<int>(state->active_pid());
    state->kill_sync();
    EXPECT_EQ(state->active_pid(), 0u);
    // Waits for both processes, since the agent is a process of its own and may go later than the
    // runtime.
    for (int i = 0; i < 400 && (process_alive(agent) || process_alive(pid)); ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(process_alive(pid));
    EXPECT_FALSE(process_alive(agent));
    // INFO rather than ERROR means that the supervisor marked the end as expected before it killed
    // the child.
    EXPECT_TRUE(logs.wait_for("INFO [ProviderRuntime stdout] Output capture ended (EOF)"));
}

// However the runtime ends, nothing of its session is left: not its agent's job in its group, nor
// the one the agent's shell moved to a group of its own. Nor the one that left the session: the
// reaper above node adopted it, unless the reaper itself is what was killed.
enum class TreeEnd { Stop, KillSync, Crash, NodeCrash };

// Runs the one test below once for each way a runtime can end.
class RuntimeTreeTest : public SupervisorTest, public testing::WithParamInterface<TreeEnd> {
protected:
    int pid_logged(test::LogCapture& logs, std::string const& name) {
        // EXPECT is used because ASSERT returns without a value, which a function that returns int
        // cannot do. If the line never came, at(0) throws and ends the test.
        EXPECT_TRUE(logs.wait_for("[ProviderRuntime stdout] " + name + "="));
        auto const line = logs.lines_containing(name + "=").at(0);
        return std::stoi(line.substr(line.find('=') + 1));
    }
};

TEST_P(RuntimeTreeTest, LeavesNoProcessOfItsSession) {
    ::setenv("TAVRO_FAULT_MODE", "spawn-tree", 1);
    make_state(fault_script());
    test::LogCapture logs;
    must(ensure());
    // This is the registered process, the reaper above node; it also leads the session that the
    // checks below rely on.
    int const runtime = static_cast<int>(state->active_pid());
    int const in_group = pid_logged(logs, "in-group");
    int const own_group = pid_logged(logs, "own-group");
    int const own_session = pid_logged(logs, "own-session");
    int const node = pid_logged(logs, "runtime-pid");
    // These four checks make sure the tree has the intended shape: one job in the session but in
    // another group, one in a session of its own, and node below the reaper. Without them the test
    // could pass with nothing hard to clean up.
    ASSERT_EQ(::getsid(own_group), runtime);
    ASSERT_NE(::getpgid(own_group), runtime);
    ASSERT_EQ(::getsid(own_session), own_session);
    ASSERT_NE(node, runtime);

    switch (GetParam()) {
        case TreeEnd::Stop:
            must(run(state->stop()));
            break;
        case TreeEnd::KillSync:
            state->kill_sync();
            break;
        case TreeEnd::Crash:
            // The monitor reaps the crashed runtime and kills what it left, then starts another.
            ASSERT_EQ(::kill(runtime, SIGKILL), 0);
            // The supervisor still names the dead process until the monitor has noticed the crash,
            // so this waits up to 10 s for the pid to change.
            for (int i = 0; i < 2000 && state->active_pid() == static_cast<std::uint32_t>(runtime); ++i)
                std::this_thread::sleep_for(5ms);
            break;
        case TreeEnd::NodeCrash:
            // Here node dies and the reaper lives, so the reaper can still clean up what it
            // adopted.
            ASSERT_EQ(::kill(node, SIGKILL), 0);
            for (int i = 0; i < 2000 && state->active_pid() == static_cast<std::uint32_t>(runtime); ++i)
                std::this_thread::sleep_for(5ms);
            break;
    }
    // In the Crash case the reaper itself was killed, so nothing is promised about the job that
    // left the session.
    bool const adopted = GetParam() != TreeEnd::Crash;
    // Polls for up to 10 s, and waits for the separate session's job just in the cases where it
    // has to go.
    for (int i = 0;
         i < 2000 && (process_alive(in_group) || process_alive(own_group) || (adopted && process_alive(own_session)));
         ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(process_alive(in_group));
    EXPECT_FALSE(process_alive(own_group));
    EXPECT_FALSE(process_alive(runtime));
    EXPECT_FALSE(process_alive(node));
    if (adopted) {
        EXPECT_FALSE(process_alive(own_session)) << "the job that left the session outlived the runtime";
    }
    // After Crash that job may still run, so the test removes it itself.
    if (process_alive(own_session)) ::kill(own_session, SIGKILL);
}

// A listener started by `line` in a session of its own (so the shell leads its group), answering
// the port the listener got; the listener is the shell's child.
struct ListenerTree {
    std::unique_ptr<Process> shell;
    std::uint16_t port = 0;
};

// Returns once the listener has printed its port, so the port is open by then. The caller has to
// kill the group and reap the shell.
ListenerTree start_listener_tree(std::string const& line) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", line};
    options.environment = Environment::current();
    // Lets the shell line name the node binary as "$NODE", with no path pasted into the script.
    options.environment.set("NODE", test_support::test_node_binary().string());
    options.standard_output = Stdio::pipe();
    // As leader of a new session the shell also leads its group, so its pid can serve as the group
    // id.
    options.new_session = true;
    ListenerTree tree{must(Process::spawn(std::move(options)))};
    std::string text;
    char byte = 0;
    // Reads one byte at a time so as to stop right after the first line; the loop also ends if the
    // pipe closes early.
    while (text.find('\n') == std::string::npos && ::read(tree.shell->stdout_fd(), &byte, 1) == 1)
        text.push_back(byte);
    tree.port = static_cast<std::uint16_t>(std::stoi(text));
    return tree;
}

// Port 0 lets the system choose a free port, which the script prints once it is listening.
constexpr char kListen[] =
    "\"$NODE\" -e \"const s = require('net').createServer().listen(0, '127.0.0.1', "
    "() => console.log(s.address().port))\"";

TEST(ListenerOwnership, CountsTheGroupOnlyWhereverTheListenerSits) {
    struct Row {
        char const* label;
        std::string line;
        bool belongs;
    };
    // The listener runs in the background and "wait" keeps the shell alive as its parent. A shell
    // without job control leaves the listener in its own group, while setsid moves it to a new
    // session and so to a new group.
    for (auto const& row : {Row{"child_in_the_group", std::string(kListen) + " & wait", true},
                            Row{"child_in_a_group_of_its_own", "setsid " + std::string(kListen) + " & wait", false}}) {
        auto tree = start_listener_tree(row.line);
        auto const leader = static_cast<std::uint32_t>(tree.shell->pid());
        EXPECT_EQ(listener_belongs_to_group(tree.port, leader), row.belongs) << row.label;
        // The test process is an ancestor of the listener but not the leader of its group, so
        // ancestry alone must not count.
        EXPECT_FALSE(listener_belongs_to_group(tree.port, static_cast<std::uint32_t>(::getpid()))) << row.label;
        // The kill that follows uses a negative pid, which addresses the whole group, and wait
        // then reaps the shell.
        kill_runtime_process_group(leader);
        (void)::kill(-static_cast<pid_t>(leader), SIGKILL);
        (void)tree.shell->wait();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, RuntimeTreeTest,
                         testing::Values(TreeEnd::Stop, TreeEnd::KillSync, TreeEnd::Crash, TreeEnd::NodeCrash),
                         [](auto const& info) {
                             // Names the runs after the way they end, so a failure reads "crash"
                             // or "node_crash" and not a bare index.
                             switch (info.param) {
                                 case TreeEnd::Stop:
                                     return std::string("stop");
                                 case TreeEnd::KillSync:
                                     return std::string("kill_sync");
                                 case TreeEnd::Crash:
                                     return std::string("crash");
                                 case TreeEnd::NodeCrash:
                                     return std::string("node_crash");
                             }
                             // Reached for a value outside the four cases, so that the lambda
                             // returns a string on each path.
                             return std::string();
                         });

}  // namespace
}  // namespace tavro::agents
