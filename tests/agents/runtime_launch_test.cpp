/*
 * Checks how the provider runtime is set up and started, from the port and token to a live child
 * process. The earlier tests compare the values built for the config, the script paths and the
 * child's environment. The last two spawn a process and talk to it over its pipes: one runs a
 * small shell script that echoes what it was given, the other the real runtime. Both close the
 * child's input and then expect a successful exit.
 */
#include "agents/runtime_launch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "core/spawn_env.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

namespace fs = std::filesystem;
using test::must;

TEST(RuntimeLaunch, FreshStartsDrawNewTokensAndPinnedOnesKeepThem) {
    auto const a = must(startup_config_for_host("127.0.0.1", std::nullopt));
    auto const b = must(startup_config_for_host("127.0.0.1", std::nullopt));
    EXPECT_NE(a.token, b.token);
    EXPECT_EQ(a.token.size(), 64u);
    EXPECT_EQ(a.token.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto const pinned = must(startup_config_for_host("localhost", a));
    EXPECT_EQ(pinned.port, a.port);
    EXPECT_EQ(pinned.token, a.token);
    EXPECT_EQ(pinned.api_base_url, fmt::format("http://localhost:{}", a.port));
    EXPECT_EQ(pinned.ws_base_url, fmt::format("ws://localhost:{}", a.port));
}

TEST(RuntimeLaunch, RebindKeepsTheTokenAndStopsAfterTheSecondAttempt) {
    auto config = build_provider_runtime_config("127.0.0.1", 1, "tok");
    test::LogCapture logs;
    // The attempt number decides: 3 leaves the port alone and logs nothing, while 1 moves it. The
    // no-op goes first, so the single log line counted at the end can come just from the second
    // call.
    rebind_config_for_next_attempt(config, 3);
    EXPECT_EQ(config.port, 1);
    EXPECT_TRUE(logs.lines_containing("Rebinding").empty());
    rebind_config_for_next_attempt(config, 1);
    EXPECT_NE(config.port, 1);
    EXPECT_EQ(config.token, "tok");
    // The URL has to follow the port. A config with a new port and an old URL would send clients
    // to port 1.
    EXPECT_EQ(config.api_base_url, fmt::format("http://127.0.0.1:{}", config.port));
    EXPECT_EQ(logs.lines_containing(fmt::format("Rebinding from port 1 to {} for next attempt", config.port)).size(),
              1u);
}

TEST(RuntimeLaunch, ScriptCandidatesWithAndWithoutResources) {
    // The resource directory adds two entries, 7 against 5, and they come first. Within it the
    // platform's folder precedes the plain one. The ".." in the third entry stays as written,
    // since the paths are compared without being resolved.
    auto const with = provider_runtime_script_candidates(fs::path("/res"), "/app/bin");
    ASSERT_EQ(with.size(), 7u);
    EXPECT_EQ(with[0], "/res/embedded-runtime/linux-x64/provider-runtime/provider-runtime.mjs");
    EXPECT_EQ(with[1], "/res/embedded-runtime/provider-runtime/provider-runtime.mjs");
    EXPECT_EQ(with[2], "/app/bin/../Resources/embedded-runtime/linux-x64/provider-runtime/provider-runtime.mjs");
    EXPECT_EQ(with[5], "/app/bin/embedded-runtime/provider-runtime/provider-runtime.mjs");
    EXPECT_EQ(provider_runtime_script_candidates(std::nullopt, "/app/bin").size(), 5u);
}

struct HomeCase {
    char const* label;
    char const* instance;
    char const* cli_home;
    char const* expected_home;
};

class ValidationHomeTest : public testing::TestWithParam<HomeCase> {};

TEST_P(ValidationHomeTest, OnlyExactlyOneWithAHomeMovesHome) {
    auto const& row = GetParam();
    // HOME is replaced when the instance is exactly "1" and the CLI home is not empty. The text is
    // not trimmed, so "1 " leaves /home/u in place just as "true" does.
    Environment own;
    own.set("HOME", "/home/u");
    own.set("TAVRO_VALIDATION_INSTANCE", row.instance);
    own.set("TAVRO_VALIDATION_CLI_HOME", row.cli_home);
    auto const child = runtime_child_environment(own, "/n/node", "tok");
    EXPECT_EQ(child.get("HOME"), row.expected_home);
}

// The labels end up in the test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ValidationHomeTest,
                         testing::Values(HomeCase{"One", "1", "/cli", "/cli"},
                                         HomeCase{"True", "true", "/cli", "/home/u"},
                                         HomeCase{"OneSpace", "1 ", "/cli", "/home/u"},
                                         HomeCase{"EmptyHome", "1", "", "/home/u"}),
                         [](auto const& info) { return std::string(info.param.label); });

TEST(RuntimeLaunch, ChildEnvironmentCarriesTokenNodeAndNoHostLeftovers) {
    // The embedded path is shared by the whole process, so it is cleared before use and again
    // afterwards to keep it from reaching other tests. The second reset may precede the checks
    // because the child's environment is already built.
    reset_embedded_path_for_testing();
    store_embedded_path("/rt/node/bin:/usr/bin");
    Environment own;
    own.set("PATH", "/mine");
    own.set("VSCODE_PID", "1");
    own.set("NODE_PATH", "/x");
    auto const child = runtime_child_environment(own, "/rt/node/bin/node", "tok");
    reset_embedded_path_for_testing();
    EXPECT_EQ(child.get("TAVRO_PROVIDER_RUNTIME_TOKEN"), "tok");
    // The stored embedded path wins over the caller's own PATH of "/mine".
    EXPECT_EQ(child.get("PATH"), "/rt/node/bin:/usr/bin");
    EXPECT_EQ(child.get("TAVRO_EMBEDDED_NODE_BIN"), "/rt/node/bin/node");
    EXPECT_TRUE(child.get("TAVRO_SANDBOX_SPEC_BIN").has_value());
    EXPECT_FALSE(child.contains("VSCODE_PID"));
    EXPECT_FALSE(child.contains("NODE_PATH"));
}

// The spawned child gets the script and exactly five arguments after it, leads a session of its
// own, and reads the end of its input only when this side closes it.
TEST(RuntimeLaunch, SpawnPassesScriptHostAndPortInASessionOfItsOwn) {
    test::TempAppData data;
    auto const script = data.root() / "args.sh";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the spawn. printf repeats its format for each argument, which puts a "|" after
    // every one; the token follows from the environment. The script then blocks in read.
    std::ofstream(script) << "printf '%s|' \"$#\" \"$@\"; printf '%s\\n' \"$TAVRO_PROVIDER_RUNTIME_TOKEN\"\n"
                             "read -r line; echo \"input ended\"\n";
    auto child = must(spawn_node_process("/bin/sh", script, "127.0.0.1", 4567, "tok"));
    std::string first;
    char byte = 0;
    // Reads a byte at a time so nothing past the newline is consumed; the later read of the
    // remaining output relies on that.
    while (must(child->read_stdout(std::span(&byte, 1))) == 1 && byte != '\n')
        first += byte;
    // sh takes the script as its own name: five arguments follow it.
    EXPECT_EQ(first, "5|--host|127.0.0.1|--port|4567|--exit-with-stdin|tok");
    EXPECT_EQ(::getsid(child->pid()), child->pid());
    EXPECT_FALSE(must(child->peek_exit()).has_value());
    child->close_stdin();
    EXPECT_EQ(must(child->read_all_stdout()), "input ended\n");
    EXPECT_TRUE(must(child->wait()).success());
}

// The real runtime ends once its input ends, which is what the app's death (even by SIGKILL)
// gives it: the kernel closes the app's end of the pipe.
TEST(RuntimeLaunch, TheRuntimeEndsWhenItsInputEnds) {
    auto const port = must(find_available_port());
    auto child = must(spawn_node_process(test_support::test_node_binary(), test_support::real_runtime_script(),
                                         "127.0.0.1", port, "launch-test-token"));
    std::string seen;
    char byte = 0;
    // A return of 0 at the end of output also stops the loop, so a runtime that dies early fails
    // the next check and shows what it printed.
    while (seen.find("listening") == std::string::npos && must(child->read_stdout(std::span(&byte, 1))) == 1)
        seen += byte;
    ASSERT_NE(seen.find("listening"), std::string::npos) << seen;
    EXPECT_FALSE(must(child->peek_exit()).has_value());
    child->close_stdin();
    // The wait is bounded: a runtime that ignores its closed input gives an empty status after 20
    // seconds instead of hanging the test.
    auto const status = must(child->wait_for(std::chrono::seconds(20)));
    ASSERT_TRUE(status.has_value()) << "the runtime outlived its input";
    EXPECT_TRUE(status->success()) << status->describe();
}

}  // namespace
}  // namespace tavro::agents
