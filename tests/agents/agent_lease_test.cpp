// Each coding agent run for real through the agent runtime with the lease the page hands it: its
// shell tool reaches the vendor through the credential broker with the lease's capability, the
// vendor sees the leased key, and the key is in none of the agent's processes or files.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "database/connection.hpp"
#include "leases/lease_manager.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/lease_upstream.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"
#include "support/tls_front.hpp"
#include "support/vendor_stand_in.hpp"

namespace tavro::agents::lease_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::must;
using testing::HasSubstr;

constexpr char kProfile[] = "0f8e3c1a-5b2d-4c7e-9a10-2b3c4d5e6f70";

fs::path cli_tests_dir() { return tavro::source_checkout_dir() / "tests" / "agents"; }
fs::path cli_tools_bin() { return cli_tests_dir() / "cli-tools/node_modules/.bin"; }

std::vector<support::RecordedRequest> requests_to(support::StandInServer const& server, std::string_view method,
                                                  std::string_view path) {
    std::vector<support::RecordedRequest> found;
    for (auto& request : server.requests())
        if (request.method == method && request.path == path) found.push_back(std::move(request));
    return found;
}

// What one agent needs of the turn: the API its stand-in plays and where its base URL goes.
struct LeaseAgent {
    std::string_view type;
    std::string_view api;
    std::string_view base_url_variable;
    std::string_view base_url_path;
    std::string_view approval_policy;
    std::string_view model;      // empty: the agent's default
    bool connects_mcp_at_start;  // the agent connects to its MCP servers before the first turn ends
};
void PrintTo(LeaseAgent const& agent, std::ostream* out) { *out << agent.type; }

constexpr LeaseAgent kClaudeCode{"claude-code", "anthropic", "ANTHROPIC_BASE_URL", "", "on-request", "", true};
constexpr LeaseAgent kCodex{"codex", "openai", "OPENAI_BASE_URL", "/v1", "untrusted", "stand-in-model", true};
// Gemini starts no MCP server in a folder it does not trust, and the project is not trusted.
constexpr LeaseAgent kGemini{"gemini", "gemini", "GOOGLE_GEMINI_BASE_URL", "", "on-request", "", false};

class AgentLeaseTest : public testing::TestWithParam<LeaseAgent> {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        for (auto const* program : {"claude", "codex", "gemini"})
            ASSERT_TRUE(fs::exists(cli_tools_bin() / program)) << "run scripts/bootstrap: the pinned CLIs are missing";
        fs::create_directories(project());
        auto rig = support::sign_in_behind_broker(app, *vendor, *front, kProfile);
        pool = std::move(rig.pool);
        broker = std::move(rig.broker);
        leases::LeaseManagerConfig config;
        config.api_base = front->origin();
        manager = leases::CredentialLeaseManager::create(app.runtime().executor(), broker, std::move(config));
        upstream->on("GET", "/publishers/acme/ping", support::Reply::json(200, R"({"pong":"from the vendor"})"));
    }
    void TearDown() override {
        manager.reset();
        broker.reset();
    }

    fs::path project() const { return m_data.root() / "project"; }

    // One turn of the agent, confined and offline, whose tool is `command`; the lease as the page
    // passes it, and a look at the agent's processes and files before the session ends.
    json run_turn(json const& lease, std::string command) {
        json environment{
            {"HOME", m_data.home().string()},
            {"PATH", cli_tools_bin().string() + ":/usr/bin:/bin"},
            {"TAVRO_SANDBOX_SPEC_BIN", test::desktop_executable().string()},
            {"ANTHROPIC_API_KEY", "sk-ant-stand-in"},
            {"OPENAI_API_KEY", "sk-stand-in"},
            {"GEMINI_API_KEY", "stand-in-key"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
        };
        auto const& agent = GetParam();
        json turn{
            {"agentType", agent.type},
            {"api", agent.api},
            {"baseUrlVariable", agent.base_url_variable},
            {"baseUrlPath", agent.base_url_path},
            {"approvalPolicy", agent.approval_policy},
            {"initialModelId", agent.model.empty() ? json(nullptr) : json(agent.model)},
            {"mode", "workspace-write"},
            {"network", false},
            {"answer", "allow_once"},
            {"cwd", project().string()},
            {"prompt", "Ask the vendor, please."},
            {"script",
             {{"text", "Asking."},
              {"doneText", "Asked."},
              {"path", (project() / "hello.txt").string()},
              {"command", std::move(command)}}},
            {"env", std::move(environment)},
            {"lease", lease},
            {"scanFolders", json::array({m_data.home().string(), project().string()})},
        };
        auto const job_file = m_data.root() / "turn.json";
        std::ofstream(job_file) << turn.dump();
        SpawnOptions options;
        options.program = test_support::test_node_binary().string();
        options.args = {(cli_tests_dir() / "cli-turn-driver.mjs").string(), job_file.string()};
        options.environment = test::sandbox_child_environment();
        auto const output = must(run_and_capture(std::move(options)));
        EXPECT_EQ(output.status.code(), 0) << output.stderr_text;
        auto parsed = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << output.stdout_text << output.stderr_text;
        return parsed;
    }

    test::TempAppData m_data;
    std::unique_ptr<support::VendorStandIn> vendor = support::VendorStandIn::start();
    std::unique_ptr<support::StandInServer> upstream = support::StandInServer::start();
    support::LeaseUpstream lease_vendor{*upstream};
    std::unique_ptr<support::TlsFront> front = support::TlsFront::start(upstream->port());
    support::VendorApp app;
    std::shared_ptr<database::DbPool> pool;
    std::shared_ptr<leases::PublisherCredentialBroker> broker;
    std::shared_ptr<leases::CredentialLeaseManager> manager;
};

// The agent's tool asks the vendor's API the way an agent's script would: the base URL and the
// capability from its environment, nothing else.
constexpr char kAskTheVendor[] =
    R"(/usr/bin/python3 -S -c 'import os, urllib.request as u
r = u.Request(os.environ["TAVRO_API_BASE_URL"] + "publishers/acme/ping", headers={"Authorization": "Bearer " + os.environ["TAVRO_CAPABILITY"]})
print(u.build_opener(u.ProxyHandler({})).open(r).read().decode())')";

TEST_P(AgentLeaseTest, TheAgentReachesTheVendorWithItsLeaseAndNeverHoldsTheKey) {
    auto const lease = must(app.run(manager->create_lease(app.handle(), kProfile, "cli-turn-session")));
    ASSERT_EQ(lease_vendor.issued_keys().size(), 1u);
    auto const key = lease_vendor.issued_keys()[0];
    auto const capability = lease["capability"].get<std::string>();

    auto const result = run_turn(lease, kAskTheVendor);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    EXPECT_EQ(result["spawned"]["tavroMcpConfigured"], true);
    ASSERT_EQ(result["toolResults"].size(), 1U) << result.dump(1);
    EXPECT_THAT(result["toolResults"][0]["result"].get<std::string>(), HasSubstr("from the vendor"));
    // The vendor saw the leased key on the agent's request, and the agent's own MCP connection to
    // the vendor's server went through the broker with the capability too.
    auto const asked = requests_to(*upstream, "GET", "/publishers/acme/ping");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("authorization"), "Bearer " + key);
    auto const mcp = requests_to(*upstream, "POST", "/mcp");
    if (GetParam().connects_mcp_at_start) {
        ASSERT_FALSE(mcp.empty()) << result.dump(1);
    }
    for (auto const& request : mcp)
        EXPECT_EQ(request.header("authorization"), "Bearer " + key);

    // The canary: neither the key nor the profile's own token is in any process of the agent's
    // tree or in any file under its home and project; the capability is in its environment.
    ASSERT_FALSE(result["agentProcesses"].empty()) << result.dump(1);
    bool capability_seen = false;
    for (auto const& process : result["agentProcesses"]) {
        auto const environ = process["environ"].get<std::string>();
        auto const cmdline = process["cmdline"].get<std::string>();
        EXPECT_THAT(environ, testing::Not(HasSubstr("unreadable"))) << process["pid"];
        capability_seen = capability_seen || environ.find("TAVRO_CAPABILITY=" + capability) != std::string::npos;
        EXPECT_THAT(cmdline, testing::Not(HasSubstr(capability))) << "capability in the arguments";
        for (auto const& secret : {key, std::string("live-access")}) {
            EXPECT_THAT(environ, testing::Not(HasSubstr(secret))) << process["pid"];
            EXPECT_THAT(cmdline, testing::Not(HasSubstr(secret))) << process["pid"];
        }
    }
    EXPECT_TRUE(capability_seen) << result["agentProcesses"].dump(1);
    ASSERT_FALSE(result["launchFiles"].empty());
    for (auto const& [file, text] : result["launchFiles"].items()) {
        for (auto const& secret : {key, std::string("live-access")})
            EXPECT_THAT(text.get<std::string>(), testing::Not(HasSubstr(secret))) << file;
    }
}

// Without a lease the agent is told of no vendor server and holds no capability.
TEST_P(AgentLeaseTest, WithoutALeaseTheAgentHasNoVendorRoute) {
    auto const result = run_turn(nullptr, "echo \"capability=${TAVRO_CAPABILITY:-none} mcp=${TAVRO_MCP_URL:-none}\"");
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    EXPECT_EQ(result["spawned"]["tavroMcpConfigured"], false);
    ASSERT_EQ(result["toolResults"].size(), 1U) << result.dump(1);
    EXPECT_THAT(result["toolResults"][0]["result"].get<std::string>(), HasSubstr("capability=none mcp=none"));
    EXPECT_TRUE(requests_to(*upstream, "POST", "/mcp").empty());
}

INSTANTIATE_TEST_SUITE_P(Agents, AgentLeaseTest, testing::Values(kClaudeCode, kCodex, kGemini), [](auto const& info) {
    std::string name(info.param.type);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
}  // namespace tavro::agents::lease_test
