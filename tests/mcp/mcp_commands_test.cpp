// The page's MCP commands through the real dispatcher: the records the page gets, and the dispatch
// handle that every tool call spends before anything reaches a server.
#include "mcp/mcp_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/thread_job.hpp"
#include "gate/classification.hpp"
#include "gate/dispatch_handles.hpp"
#include "gate/gate_command_fixture.hpp"
#include "mcp/mcp_test_support.hpp"

namespace tavro::mcp {
namespace {

using json = nlohmann::json;

// Puts an McpState behind the gate fixture's dispatcher, so commands sent with call() start and
// reach real child processes, while handles are minted straight from the gate state.
class McpCommands : public gate::test_support::GateCommands {
protected:
    void SetUp() override {
        GateCommands::SetUp();
        // The fixture keeps its own shared pointer to the registered state, which TearDown needs
        // to stop the servers.
        ASSERT_TRUE(states.put(servers));
    }
    // The servers are killed first: the job threads that serve them can be expected to end only
    // after that, and the wait then shows that none stayed behind.
    void TearDown() override {
        servers->kill_all();
        EXPECT_TRUE(wait_until_no_thread_jobs(std::chrono::seconds(20)));
    }
    // Starts the script in its "good" mode and has it record what it receives in record(). The
    // answer is compared as text, so the order of its keys counts too.
    void connect(std::string const& name) {
        auto answer = call("mcp_connect", json{{"serverName", name},
                                               {"command", "node"},
                                               {"args", {test_support::misbehaving_script().string(), "good"}},
                                               {"env", {{"MCP_TEST_RECORD", record().string()}}}});
        ASSERT_TRUE(answer.resolved()) << answer.json;
        EXPECT_EQ(
            answer.json,
            R"({"protocolVersion":"2024-11-05","capabilities":{"resources":{}},"serverInfo":{"name":"misbehaving","version":"0.0.1"}})");
    }
    std::filesystem::path record() const { return home.root() / "received"; }
    // A file that is not there reads as an empty string.
    std::string received() const {
        std::ifstream in(record());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Binds a handle to conversation "c1", the tool "echo", the server and these exact arguments.
    // call_tool names the same conversation and tool, so a test can cause a mismatch through the
    // server or the arguments alone. A failed mint is reported here and yields an empty string.
    std::string mint(std::string const& server, json const& arguments) {
        auto minted = state->mint_handle("c1", gate::ToolRoute::Mcp, server, "echo",
                                         gate::binding_for_publisher_args(arguments), std::nullopt);
        EXPECT_TRUE(minted && *minted);
        return minted && *minted ? **minted : std::string();
    }
    // The handle is taken as JSON so that a test can also send null.
    json call_tool(std::string const& server, json const& arguments, json const& handle) {
        return json{{"serverName", server},
                    {"toolName", "echo"},
                    {"arguments", arguments},
                    {"authHandle", handle},
                    {"conversationId", "c1"}};
    }

    std::shared_ptr<McpState> servers = std::make_shared<McpState>(test_support::short_limits());
};

TEST_F(McpCommands, ListsAndCallsReachThePageInTheirRecordShapes) {
    connect("srv");
    EXPECT_EQ(call("mcp_list_tools", json{{"serverName", "srv"}}).json,
              R"([{"name":"bare","description":"","inputSchema":{"type":"object"}}])");
    EXPECT_EQ(call("mcp_list_resources", json{{"serverName", "srv"}}).json, R"([{"uri":"test://a","name":"a"}])");
    json arguments = {{"text", "hi"}};
    // The arguments minted for and the arguments sent must be equal, or the gate refuses the call.
    auto answer = call("mcp_call_tool", call_tool("srv", arguments, mint("srv", arguments)));
    ASSERT_TRUE(answer.resolved()) << answer.json;
    EXPECT_EQ(
        answer.json,
        R"({"content":[{"text":"{\"arguments\":{\"text\":\"hi\"},\"name\":\"echo\"}","type":"text"}],"isError":false})");
    EXPECT_EQ(resolved("mcp_list_connected", json::object()), json::array({"srv"}));
    EXPECT_EQ(resolved("mcp_is_connected", json{{"serverName", "srv"}}), true);
    EXPECT_EQ(call("mcp_disconnect", json{{"serverName", "srv"}}).json, "null");
    EXPECT_EQ(resolved("mcp_is_connected", json{{"serverName", "srv"}}), false);
}

TEST_F(McpCommands, ACallWithoutAValidHandleWritesNothingToTheServer) {
    connect("srv");
    json arguments = {{"text", "hi"}};
    EXPECT_EQ(rejected("mcp_call_tool", call_tool("srv", arguments, nullptr)), gate::kDispatchRefused);
    // A good handle in itself, but bound to "other" while the call sends "hi".
    auto for_other_arguments = mint("srv", json{{"text", "other"}});
    EXPECT_EQ(rejected("mcp_call_tool", call_tool("srv", arguments, for_other_arguments)), gate::kDispatchRefused);
    // The record already holds the handshake, so the check looks for the call's method and not for
    // an empty file.
    EXPECT_EQ(received().find("tools/call"), std::string::npos) << received();
}

TEST_F(McpCommands, AValidHandleForAServerThatIsNotConnectedIsSpentAnyway) {
    json arguments = {{"text", "hi"}};
    auto handle = mint("ghost", arguments);
    // This error, and not kDispatchRefused, shows that the handle was accepted before the server
    // was looked up.
    EXPECT_EQ(rejected("mcp_call_tool", call_tool("ghost", arguments, handle)), "Server 'ghost' not connected");
    // Every value equals what the handle was minted with, so having been spent is the one reason
    // left for a refusal.
    auto again = state->consume_dispatch_handle(handle, gate::ToolRoute::Mcp, "ghost", "echo",
                                                gate::binding_for_publisher_args(arguments), "c1");
    EXPECT_FALSE(again) << "the handle was used by the failed call";
}

}  // namespace
}  // namespace tavro::mcp
