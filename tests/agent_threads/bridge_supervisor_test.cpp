// The fence's retirement notice to a running bridge child: the exact line on its standard input,
// and a child that never reads, which must not hold the fence up past the notice's time limit.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_threads/agent_thread_fixture.hpp"
#include "agent_threads/bridge_supervisor.hpp"
#include "support/log_capture.hpp"

namespace tavro::agent_threads::test {
namespace {

class BridgeSupervisorTest : public AgentThreadTest {
protected:
    BridgeSupervisorTest() { must(states.put(bridge)); }
    ~BridgeSupervisorTest() override {
        auto child = run(bridge->take());
        if (child && child->process) (void)child->process->kill();
    }
    void start_child(std::string const& script) {
        SpawnOptions options{.program = "/bin/sh",
                             .args = {"-c", script},
                             .arg0 = {},
                             .environment = Environment::current(),
                             .working_directory = {},
                             .standard_input = Stdio::pipe(),
                             .standard_output = Stdio::null(),
                             .standard_error = Stdio::inherit(),
                             .on_drop = OnDrop::KillGroup};
        must(run(bridge->adopt(must(Process::spawn(std::move(options))))));
    }

    std::shared_ptr<DadodBridgeManager> bridge = std::make_shared<DadodBridgeManager>();
};

TEST_F(BridgeSupervisorTest, ARunningBridgeReceivesExactlyTheRetirementLine) {
    auto const received = home.root() / "received.txt";
    start_child("cat > '" + received.string() + "'");
    EXPECT_TRUE(run(bridge->process_exists()));
    EXPECT_EQ(resolve("fence_dadod_provider_session_archive", {{"providerSessionId", kSessionP}}), nullptr);
    // Closing our end lets cat finish, so the file is complete once the child has exited.
    auto child = run(bridge->take());
    ASSERT_TRUE(child.has_value());
    child->stdin_handle.reset();
    EXPECT_TRUE(must(child->process->wait()).success());
    std::ifstream file(received);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), std::string(R"({"jsonrpc":"2.0","method":"provider_session_retire","params":{)") +
                              R"("providerSessionId":")" + kSessionP + "\"}}\n");
}

TEST_F(BridgeSupervisorTest, ABridgeThatNeverReadsCannotHoldTheFenceUp) {
    start_child("exec sleep 600");
    auto handle = must(run(bridge->running_stdin()));
    // Fill the pipe so that the notice finds no room.
    std::string const block(4096, 'x');
    while (::write(handle->fd.get(), block.data(), block.size()) > 0) {
    }
    while (::write(handle->fd.get(), block.data(), 1) > 0) {
    }
    tavro::test::LogCapture logs;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(resolve("fence_dadod_provider_session_archive", {{"providerSessionId", kSessionP}}), nullptr);
    auto const took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, kSupervisorNotifyLimit);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the notice was not bounded";
    EXPECT_EQ(logs.lines_containing("[DadodBridge] Timed out writing supervisor notification").size(), 1u);
    EXPECT_EQ(logs.lines_containing("[DadodBridge] Failed to notify live bridge of provider retirement: Dadod bridge "
                                    "did not accept the message")
                  .size(),
              1u);
    EXPECT_EQ(scalar<std::int64_t>("SELECT is_archived FROM dadod_provider_session_lifecycle"), 1);
}

TEST_F(BridgeSupervisorTest, NoChildNoNotice) {
    EXPECT_FALSE(run(bridge->process_exists()));
    tavro::test::LogCapture logs;
    EXPECT_EQ(resolve("fence_dadod_provider_session_archive", {{"providerSessionId", kSessionP}}), nullptr);
    EXPECT_TRUE(logs.lines_containing("[DadodBridge]").empty());
}

TEST_F(BridgeSupervisorTest, AnUnencodableValueIsRefusedBeforeAnyWrite) {
    start_child("exec sleep 600");
    auto handle = must(run(bridge->running_stdin()));
    auto const sent = run(notify_supervisor(*runtime, handle, nlohmann::json("\xFF")));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, "Failed to encode supervisor notification");
}

}  // namespace
}  // namespace tavro::agent_threads::test
