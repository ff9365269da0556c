#pragma once
// Local MCP servers as real child processes: the SDK server of tests/mcp/servers/ and the
// misbehaving script of tests/mcp/fixtures/, a run-time to run the coroutines on, and the checks
// that a finished case left nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "core/source_checkout.hpp"
#include "core/thread_job.hpp"
#include "mcp/servers.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::mcp::test_support {

inline std::filesystem::path mcp_tests_dir() { return tavro::source_checkout_dir() / "tests" / "mcp"; }
inline std::filesystem::path misbehaving_script() { return mcp_tests_dir() / "fixtures" / "misbehaving_server.mjs"; }
// Installed by scripts/bootstrap; a missing install fails the test that needs it, never skips it.
inline std::filesystem::path sdk_server_script() { return mcp_tests_dir() / "servers" / "sdk_server.mjs"; }
inline bool sdk_installed() {
    return std::filesystem::is_directory(mcp_tests_dir() / "servers" / "node_modules" / "@modelcontextprotocol" /
                                         "sdk");
}
inline constexpr char const* kSdkMissing =
    "the MCP SDK test server is not installed: run scripts/bootstrap (npm ci in tests/mcp/servers/)";

// Short request and kill limits; the handshake's stay long, since a node server is slow to start on
// a loaded machine. The tests of a handshake time-out shorten those themselves (short_handshake).
inline McpLimits short_limits() {
    return McpLimits{.tick = std::chrono::milliseconds(20),
                     .answer_after_output = std::chrono::seconds(30),
                     .silent_ceiling = std::chrono::seconds(30),
                     .request = std::chrono::milliseconds(1500),
                     .kill_grace = std::chrono::milliseconds(400),
                     .kill_poll = std::chrono::milliseconds(20),
                     .diagnostics_pause = std::chrono::milliseconds(50),
                     .max_line = 4096};
}

inline McpLimits short_handshake(McpLimits limits) {
    limits.answer_after_output = std::chrono::milliseconds(1500);
    limits.silent_ceiling = std::chrono::milliseconds(3000);
    return limits;
}

template <class T>
boost::asio::awaitable<void> mcp_test_deliver(boost::asio::awaitable<T> task, std::promise<T> done) {
    done.set_value(co_await std::move(task));
}

class McpServersTest : public testing::Test {
protected:
    explicit McpServersTest(McpLimits limits = short_limits(), McpHost host = {})
        : state(std::make_shared<McpState>(limits, std::move(host))) {}
    ~McpServersTest() override {
        state->kill_all();
        EXPECT_TRUE(wait_until_no_thread_jobs(std::chrono::seconds(20))) << "a job thread stayed pinned";
        runtime->stop();
    }

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        std::promise<T> done;
        auto answer = done.get_future();
        boost::asio::co_spawn(runtime->executor(), mcp_test_deliver<T>(std::move(task), std::move(done)),
                              boost::asio::detached);
        return answer.get();
    }

    Result<McpInitializeResult> connect(std::string name, std::string mode,
                                        std::map<std::string, std::string> env = {}) {
        env.emplace("MCP_TEST_PID_FILE", pid_file(name).string());
        return run(mcp_connect(*state, std::move(name), "node", {misbehaving_script().string(), std::move(mode)},
                               std::move(env)));
    }
    std::filesystem::path pid_file(std::string const& name) const { return home.root() / ("pid-" + name); }
    // The server's pid as its script wrote it; 0 before.
    int server_pid(std::string const& name) const {
        std::ifstream in(pid_file(name));
        int pid = 0;
        in >> pid;
        return pid;
    }
    // ESRCH for the group means every process of it is gone and reaped (a zombie still answers).
    static bool group_gone(int pid) { return pid > 0 && ::kill(-pid, 0) == -1 && errno == ESRCH; }
    // Waits, bounded, for `check` to hold: the kills these tests wait for run on threads of their own.
    template <class Check>
    static bool eventually(Check check, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto const give_up = std::chrono::steady_clock::now() + limit;
        while (!check()) {
            if (std::chrono::steady_clock::now() >= give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    test::TempAppData home;
    std::unique_ptr<Runtime> runtime = [] {
        auto started = Runtime::start();
        EXPECT_TRUE(started);
        return std::move(*started);
    }();
    std::shared_ptr<McpState> state;
};

// Programs a server leaves behind are handed to the test process when the server ends (the
// system's first process may never reap them), so a test can tell how they ended and leave no
// zombie.
class AdoptsOrphans {
public:
    AdoptsOrphans() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~AdoptsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    AdoptsOrphans(AdoptsOrphans const&) = delete;
    AdoptsOrphans& operator=(AdoptsOrphans const&) = delete;
};

// A pid a script wrote to `file`; 0 when there is none.
inline int pid_in(std::filesystem::path const& file) {
    std::ifstream in(file);
    int pid = 0;
    in >> pid;
    return pid;
}

// The wait status of an adopted program once it ended, reaping it; nullopt when it still runs
// after `limit`.
inline std::optional<int> reap_within(int pid, std::chrono::milliseconds limit) {
    auto const give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tavro::mcp::test_support
