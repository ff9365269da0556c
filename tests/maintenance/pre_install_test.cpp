/*
 * Runs the updater's pre-install shutdown and its release against whatever a test has put in the
 * state registry: MCP servers, terminals, the provider runtime, a phone bridge or a memory
 * watcher. The commands are coroutines that run on the fixture's runtime while the test thread
 * waits for their result. A shared ShutdownGuard links the parts: the shutdown engages it,
 * connects and runtime starts are refused while it is up, and the release lowers it again. The
 * drain report is then checked as JSON, with log lines covering what it does not carry.
 */
#include "maintenance/pre_install.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/provider_runtime_state.hpp"
#include "agents/runtime_fixture.hpp"
#include "core/shutdown_guard.hpp"
#include "core/source_checkout.hpp"
#include "core/store_file.hpp"
#include "core/timeout.hpp"
#include "mcp/servers.hpp"
#include "support/app_services.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "terminals/terminal_buffers.hpp"

namespace tavro::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::must;

fs::path held_server() { return source_checkout_dir() / "tests/maintenance/held_mcp_server.mjs"; }
fs::path runtime_script() {
    return source_checkout_dir() / "Resources/embedded-runtime/provider-runtime/provider-runtime.mjs";
}

// A bridge whose stop takes a chosen time and then fails every time, even with a delay of zero,
// while start succeeds at once. The counters are atomic because the coroutines run on the
// runtime's workers and the test thread reads them.
class FakeBridge final : public PhoneBridgePort {
public:
    explicit FakeBridge(std::chrono::milliseconds stop_takes) : m_stop_takes(stop_takes) {}
    boost::asio::awaitable<Result<void>> stop(AppHandle&) override {
        ++stops;
        auto pausing = sleep_for(m_stop_takes);
        (void)co_await std::move(pausing);
        co_return fail(ErrorKind::Timeout, "Failed to stop Dadod bridge: killed after 5s");
    }
    boost::asio::awaitable<Result<void>> start(AppHandle&) override {
        ++starts;
        co_return Result<void>{};
    }
    std::atomic<int> stops{0};
    std::atomic<int> starts{0};

private:
    std::chrono::milliseconds m_stop_takes;
};

class FailingWatcher final : public MemoryWatcherPort {
public:
    Result<void> stop_watcher() override { return fail(ErrorKind::Internal, "watcher lock poisoned: test"); }
};

class PreInstallTest : public testing::Test, protected test::AppServices {
protected:
    // The guard's default member initializer has run by the time this body does, so the registry
    // receives a live guard and the tests hold the same one.
    PreInstallTest() : test::AppServices(RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}) {
        must(states.put(guard));
    }
    // Runs even when an ASSERT has ended the test early, so servers and a provider runtime started
    // by the test are killed regardless. A test that registered neither skips both steps. The
    // runtime is stopped last, after the states that were used with it.
    ~PreInstallTest() override {
        if (auto servers = states.get<mcp::McpState>()) (*servers)->kill_all();
        if (auto runtime_state = states.get<agents::ProviderRuntimeState>()) (*runtime_state)->kill_sync();
        runtime->stop();
    }

    // Starts the coroutine on the runtime and blocks until it finishes, rethrowing anything it
    // threw. Call it from the test thread only: on a worker it would block a thread the coroutine
    // may need.
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return boost::asio::co_spawn(runtime->executor(), std::move(task), boost::asio::use_future).get();
    }

    std::shared_ptr<mcp::McpState> register_mcp() {
        mcp::McpHost host;
        // The lambda holds its own shared_ptr to the fixture's guard, so engaging the guard is
        // seen by the MCP state at once and the guard lives as long as the callback.
        host.update_in_progress = [guard = guard] { return guard->engaged(); };
        auto state = std::make_shared<mcp::McpState>(mcp::McpLimits{}, std::move(host));
        must(states.put(state));
        return state;
    }
    std::shared_ptr<agents::ProviderRuntimeState> register_runtime() {
        auto state = std::make_shared<agents::ProviderRuntimeState>(
            agents::RuntimeTimings{},
            agents::RuntimeLaunch{.node = agents::test_support::test_node_binary(), .script = runtime_script()});
        must(states.put(state));
        return state;
    }
    // Leaves out the bridge and the memory watcher; tests that need those register their own
    // fakes.
    void register_all() {
        register_mcp();
        must(states.put(std::make_shared<terminals::TerminalState>(events)));
        register_runtime();
    }

    // Needs an McpState in the registry, or must fails. It launches the held server script with
    // the test's node binary and waits for the connect to end, returning a refusal as an error
    // instead of failing the test.
    Result<mcp::McpInitializeResult> connect(std::string name, std::map<std::string, std::string> env = {}) {
        auto servers = must(states.shared<mcp::McpState>());
        return run(mcp::mcp_connect(*servers, std::move(name), agents::test_support::test_node_binary().string(),
                                    {held_server().string()}, std::move(env)));
    }

    // Converts the report to plain json for lookup by name. That type sorts its keys, so the order
    // of fields is checked on the command's own value in the first test instead.
    nlohmann::json pre_install() { return nlohmann::json(must(run(updater_pre_install(app)))); }

    std::shared_ptr<ShutdownGuard> guard = std::make_shared<ShutdownGuard>();
};

// A component that was not registered reports false, except the memory watcher, whose absence
// counts as drained. The guard has to be engaged even when there is nothing to shut down.
TEST_F(PreInstallTest, NothingRegisteredGivesFalseForEachComponentAndStillReports) {
    test::LogCapture logs(log::Level::Info);
    auto const wire = must(run(updater_pre_install(app)));
    EXPECT_TRUE(guard->engaged());
    auto const text = wire.dump();
    // Compares the text and not the parsed value, which fixes the order of the fields too. It
    // stops at elapsedMs because that number varies.
    EXPECT_TRUE(
        text.starts_with(R"({"mcpDrained":false,"terminalsDrained":false,"providerRuntimeDrained":false,)"
                         R"("claudeMemoryDrained":true,"handleReleased":true,"lockedNodePath":null,"elapsedMs":)"))
        << text;
    EXPECT_TRUE(wire["elapsedMs"].is_number_unsigned());
    EXPECT_EQ(logs.lines_containing("INFO [Updater] Pre-install shutdown engaged").size(), 1u);
    auto reported = logs.lines_containing(
        "[Updater] Pre-install shutdown report: PreInstallReport { mcp_drained: false, "
        "terminals_drained: false, provider_runtime_drained: false, "
        "claude_memory_drained: true, handle_released: true, locked_node_path: None, "
        "elapsed_ms: ");
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(PreInstallTest, EmptyTablesAreDrainedAndAFailingWatcherOnlyFlipsItsField) {
    register_all();
    auto const report = pre_install();
    // Registered but empty gives true, where the previous test got false for not registered at
    // all.
    EXPECT_EQ(report["mcpDrained"], true);
    EXPECT_EQ(report["terminalsDrained"], true);
    EXPECT_EQ(report["providerRuntimeDrained"], true);
    EXPECT_EQ(report["claudeMemoryDrained"], true);
    EXPECT_LT(report["elapsedMs"].get<std::uint64_t>(), 5000u);

    // The conversion makes put see the port type and not FailingWatcher. The second shutdown runs
    // with the guard still engaged, as no release came between, and must report in full all the
    // same.
    must(states.put(std::shared_ptr<MemoryWatcherPort>(std::make_shared<FailingWatcher>())));
    auto const again = pre_install();
    EXPECT_EQ(again["claudeMemoryDrained"], false);
    EXPECT_EQ(again["mcpDrained"], true);
    EXPECT_EQ(again["providerRuntimeDrained"], true);
}

TEST_F(PreInstallTest, ABridgeOutlastingFiveSecondsIsLoggedAndTheRuntimeStepStillRuns) {
    register_all();
    // 5100 ms lies just past five seconds. An elapsed time of at least 5100 shows that the
    // shutdown waited for stop to return and did not give up at the five-second mark. The report
    // has no field for the bridge, so its failure shows in the log alone.
    auto bridge = std::make_shared<FakeBridge>(5100ms);
    must(states.put(std::shared_ptr<PhoneBridgePort>(bridge)));
    test::LogCapture logs(log::Level::Info);
    auto const report = pre_install();
    EXPECT_EQ(bridge->stops.load(), 1);
    EXPECT_EQ(report["providerRuntimeDrained"], true);
    EXPECT_GE(report["elapsedMs"].get<std::uint64_t>(), 5100u);
    EXPECT_EQ(logs.lines_containing("WARN [Updater] Dadod bridge did not stop cleanly: Failed to stop Dadod bridge: "
                                    "killed after 5s")
                  .size(),
              1u);
}

TEST_F(PreInstallTest, ReleaseStartsTheBridgeOnlyWhenItIsSwitchedOn) {
    auto bridge = std::make_shared<FakeBridge>(0ms);
    must(states.put(std::shared_ptr<PhoneBridgePort>(bridge)));
    auto settings = must(stores.open("settings.json"));
    // Only the JSON boolean true starts the bridge; the string "true" and the number 1 do not. A
    // null row means that the key is removed, not that null is stored.
    for (auto const& [value, starts] :
         std::vector<std::pair<nlohmann::json, int>>{{nullptr, 0}, {"true", 0}, {1, 0}, {false, 0}, {true, 1}}) {
        if (value.is_null()) {
            settings->remove("dadod_bridge_enabled");
        } else {
            settings->set("dadod_bridge_enabled", value);
        }
        // The same bridge serves every row, so its count is cleared to keep one row's start out of
        // the next.
        bridge->starts = 0;
        (void)pre_install();
        must(run(updater_pre_install_release(app)));
        // The release lowers the guard in each row, whether or not the bridge is started.
        EXPECT_FALSE(guard->engaged());
        EXPECT_EQ(bridge->starts.load(), starts) << value.dump();
    }
}

TEST_F(PreInstallTest, ThePreflightIsAlwaysReady) {
    EXPECT_EQ(must(run(updater_install_preflight())).dump(),
              R"({"installReady":true,"currentAppPath":null,"reason":null,"remediation":null})");
}

TEST_F(PreInstallTest, ConnectsAndRuntimeStartsAreRefusedUntilTheRelease) {
    register_all();
    auto runtime_state = must(states.shared<agents::ProviderRuntimeState>());
    // Puts a connected server and a started provider runtime in place first, so the shutdown has
    // something live to drain and the empty list afterwards means more than an untouched table.
    must(connect("before"));
    must(run(runtime_state->ensure_started(app)));
    auto const report = pre_install();
    EXPECT_EQ(report["mcpDrained"], true);
    auto servers = must(states.shared<mcp::McpState>());
    EXPECT_TRUE(must(mcp::mcp_list_connected(*servers)).empty());

    auto refused = connect("files");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Update in progress \u2014 MCP connect for 'files' refused");
    auto spawn = run(runtime_state->ensure_started(app));
    ASSERT_FALSE(spawn.has_value());
    EXPECT_EQ(spawn.error().message, "Update in progress \u2014 provider runtime spawn refused");

    // After the release the same name and the same runtime state work again, so the refusal was
    // bound to the guard and left nothing behind.
    must(run(updater_pre_install_release(app)));
    EXPECT_TRUE(connect("files").has_value());
    EXPECT_TRUE(run(runtime_state->ensure_started(app)).has_value());
}

// A connect that passed its first check before the guard went up, and registers only after the
// shutdown emptied the table, must not leave a server running through the install.
TEST_F(PreInstallTest, AConnectHeldBetweenCheckAndRegistrationIsRefusedAndItsServerStopped) {
    register_all();
    test::TempAppData scratch;
    auto const pid_file = scratch.root() / "pid";
    auto const release_file = scratch.root() / "release";
    auto servers = must(states.shared<mcp::McpState>());
    // Spawned directly and not through run, which would block here until the connect ended, while
    // the file that lets it go on is written only further down.
    auto connecting = boost::asio::co_spawn(
        runtime->executor(),
        mcp::mcp_connect(*servers, "held", agents::test_support::test_node_binary().string(), {held_server().string()},
                         std::map<std::string, std::string>{{"MCP_TEST_PID_FILE", pid_file.string()},
                                                            {"MCP_TEST_RELEASE_FILE", release_file.string()}}),
        boost::asio::use_future);
    // The pid file shows that the server process is up and the connect is under way. The 30-second
    // limit turns a server that never starts into a failed assertion instead of an endless wait.
    auto const give_up = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pid_file));
    (void)pre_install();
    // Written only once the shutdown has returned, so the connect goes on with the guard up and
    // the table already emptied.
    std::ofstream(release_file) << "go";
    auto refused = connecting.get();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Update in progress \u2014 MCP connect for 'held' refused");
    EXPECT_TRUE(must(mcp::mcp_list_connected(*servers)).empty());
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only probes for the process. The refusal alone would not prove that the server was
    // stopped, so its process is looked up as well.
    EXPECT_NE(::kill(pid, 0), 0) << "the held server still runs";
}

}  // namespace
}  // namespace tavro::maintenance
