// The runtime's own inputs are bounded: an agent's endless output line stops that agent once it
// passes the cap, a socket that never authenticates is closed, and an oversized frame closes its
// socket before the runtime buffers it. The driver does the abuse and reports what it saw.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "support/must.hpp"

namespace tavro::agents {
namespace {

using nlohmann::json;

TEST(RuntimeInputs, AreCutOffWithoutGrowingTheRuntime) {
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(test_support::repo_root() / "tests/agents/runtime-inputs-driver.mjs").string(),
                    test_support::real_runtime_script().parent_path().string()};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stdout_text << output.stderr_text;
    auto const found = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << output.stdout_text;

    auto const& runaway = found["runaway"];
    EXPECT_EQ(runaway["signal"], "SIGKILL") << runaway.dump();
    EXPECT_EQ(runaway["answer"], "the agent exited before it answered");
    // Stopped soon after the cap, not when the driver's own guard gave up at twenty times it. What
    // the pipe still held when the kill landed is read too, more of it on a loaded machine.
    EXPECT_LT(runaway["readPastCap"].get<double>(), runaway["cap"].get<double>()) << runaway.dump();

    auto const& sockets = found["sockets"];
    EXPECT_TRUE(sockets["auth"].get<bool>());
    EXPECT_EQ(sockets["idleClosed"], 1006) << sockets.dump();
    // Dropped without the closing handshake, so the rest of the frame is never read. The socket
    // library writes its close frame (1009) just before the drop; whether the client reads it before
    // the reset depends on timing, so either code is the drop.
    EXPECT_TRUE(sockets["bigCode"] == 1006 || sockets["bigCode"] == 1009) << sockets.dump();
    EXPECT_LT(sockets["grewKiB"].get<double>(), 4096) << sockets.dump();
    EXPECT_TRUE(sockets["healthy"].get<bool>());

    // A web page's upgrade (an Origin other than the app page's) or a rebound name's (another Host)
    // is refused before the token it sends along is read; the app's backend and page still get in.
    auto const& upgrades = sockets["upgrades"];
    for (auto const* name : {"foreignOrigin", "ownOrigin", "nullOrigin", "appOriginLookalike", "reboundHost",
                             "hostWithoutPort", "hostOtherPort", "noHost"}) {
        auto const status = upgrades[name]["status"].get<int>();
        EXPECT_TRUE(status == 403 || (std::string_view(name) == "noHost" && status == 400)) << name << upgrades.dump();
        EXPECT_FALSE(upgrades[name]["authenticated"].get<bool>()) << name << upgrades.dump();
    }
    for (auto const* name : {"loopbackHost", "localhostHost", "appPageOrigin"}) {
        EXPECT_EQ(upgrades[name]["status"], 101) << name << upgrades.dump();
        EXPECT_TRUE(upgrades[name]["authenticated"].get<bool>()) << name << upgrades.dump();
    }
    EXPECT_TRUE(sockets["laterAuth"].get<bool>());
    // The head time-out is a few seconds: Node's default would keep this socket for a minute.
    EXPECT_TRUE(sockets["slowHead"]["closed"].get<bool>()) << sockets.dump();
    EXPECT_LT(sockets["slowHead"]["ms"].get<double>(), 20'000) << sockets.dump();
}

}  // namespace
}  // namespace tavro::agents
