// The runtime's agent launch, run for real: the runtime's own launch module (driven by a small
// stand-in of the runtime), the built executable's spec and launcher modes, and a fake agent that
// reports what it may read and write, where its model requests go and what its environment holds.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::must;

constexpr std::string_view kAgentLaunchSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr unsigned kNobody = 65534;

fs::path agent_launch_tests_dir() { return tavro::source_checkout_dir() / "tests" / "agents"; }

// The node the app ships, else the system's (as the runtime tests do).
fs::path agent_launch_node() {
    auto const embedded =
        agent_launch_tests_dir().parent_path().parent_path() / "Resources/embedded-runtime/linux-x64/node/bin/node";
    std::error_code error;
    return fs::exists(embedded, error) ? embedded : fs::path("/usr/bin/node");
}

// The TAVRO_ names the agent saw: the harmless ones the runtime passes on, none of its secrets
// (names ending in KEY, TOKEN or SECRET), whatever else the test's own environment holds.
void expect_no_tavro_secret(std::string const& names) {
    std::istringstream in(names);
    std::vector<std::string> seen;
    for (std::string name; in >> name;)
        seen.push_back(name);
    EXPECT_THAT(seen, testing::Contains("TAVRO_HOST"));
    EXPECT_THAT(seen, testing::Each(testing::Not(testing::ContainsRegex("(KEY|TOKEN|SECRET)$"))));
}

class AgentLaunchTest : public testing::Test {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        for (auto const* folder : {"project", "outside", "home/.ssh"})
            fs::create_directories(m_data.root() / folder);
        std::ofstream(project() / "existing.txt") << "inside\n";
        std::ofstream(home() / ".ssh/id") << "secret\n";
    }

    fs::path home() const { return m_data.home(); }
    fs::path project() const { return m_data.root() / "project"; }
    fs::path state() const { return home() / ".claude"; }

    // `probe_remote`: the agent also tries the port it was not granted on another loopback address,
    // for a case whose sandbox refuses by port whatever the address.
    json job(std::string mode, bool network, bool probe_remote = false) const {
        return json{
            {"sessionId", "session/1"},
            {"agentType", "claude-code"},
            {"command", (agent_launch_tests_dir() / "fake-agent.sh").string()},
            {"cwd", project().string()},
            {"sandboxMode", std::move(mode)},
            {"networkEnabled", network},
            {"stateFolder", state().string()},
            {"modelStandIn", true},
            {"model", {{"variable", "FAKE_MODEL_BASE_URL"}}},
            {"env",
             {{"PROBE_OUTSIDE", (m_data.root() / "outside").string()},
              {"PROBE_OTHER_PORT", std::to_string(m_other.port())},
              {"PROBE_REMOTE", probe_remote ? "1" : "0"},
              {"PROBE_STATE", state().string()},
              {"TAVRO_AGENT_API_KEY", "not for the agent either"}}},
        };
    }

    // The runtime stand-in with our secret in its environment, as the app starts the runtime;
    // `as_nobody` runs it (and so the agent) as an unprivileged user.
    json launch(json const& launch_job, bool as_nobody = false) {
        auto const job_file = m_data.root() / "job.json";
        std::ofstream(job_file) << launch_job.dump();
        auto environment = test::sandbox_child_environment();
        environment.set("TAVRO_PROVIDER_RUNTIME_TOKEN", kAgentLaunchSecret);
        environment.set("TAVRO_SANDBOX_SPEC_BIN", test::desktop_executable().string());
        environment.set("TAVRO_HOST", "tavro-desktop");
        // The user's own credentials, as a desktop session may hold them, and the agents' sign-ins.
        for (auto const* name : {"GITHUB_TOKEN", "NPM_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
                                 "DB_PASSWORD", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
            environment.set(name, "planted");
        for (auto const* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "SSH_AUTH_SOCK",
                                 "GPG_AGENT_INFO", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"})
            environment.set(name, "unix:path=/nonexistent");
        SpawnOptions options;
        auto const node = agent_launch_node().string();
        auto const driver = (agent_launch_tests_dir() / "launch-agent-driver.mjs").string();
        if (as_nobody) {
            options.program = "/usr/bin/setpriv";
            options.args = {"--reuid=" + std::to_string(kNobody),
                            "--regid=" + std::to_string(kNobody),
                            "--clear-groups",
                            "--",
                            node,
                            driver,
                            job_file.string()};
        } else {
            options.program = node;
            options.args = {driver, job_file.string()};
        }
        options.environment = std::move(environment);
        auto const output = must(run_and_capture(std::move(options)));
        EXPECT_EQ(output.status.code(), 0) << output.stderr_text;
        auto const line = output.stdout_text.substr(0, output.stdout_text.find('\n'));
        auto parsed = json::parse(line, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << output.stdout_text << output.stderr_text;
        return parsed;
    }

    test::TempAppData m_data;
    test::LoopbackListener m_other;  // listening, but none of the agent's
};

struct AgentLaunchCase {
    std::string_view label;
    std::string mode;
    bool network;
    bool probe_remote;
    std::map<std::string, std::string> expected;  // the report lines that differ per case
};
void PrintTo(AgentLaunchCase const& c, std::ostream* out) { *out << c.label; }

class AgentLaunchModeTest : public AgentLaunchTest, public testing::WithParamInterface<AgentLaunchCase> {};

TEST_P(AgentLaunchModeTest, ConfinesTheAgentAsItsModeSaysAndKeepsItOurs) {
    auto const& c = GetParam();
    auto const result = launch(job(c.mode, c.network, c.probe_remote));
    ASSERT_FALSE(result.contains("error")) << result.dump();
    ASSERT_EQ(result["code"], 0) << result["stderr"];
    auto report = test::probe_lines(result["stdout"]);

    // The launcher executes in place: the pid the runtime holds is the agent's, and the agent is
    // the runtime's own child.
    EXPECT_EQ(report["pid"], std::to_string(result["agentPid"].get<int>()));
    EXPECT_EQ(report["ppid"], std::to_string(result["runtimePid"].get<int>()));
    EXPECT_EQ(report["cwd"], project().string());
    // Our secrets stay with us; the harmless variables pass.
    expect_no_tavro_secret(report["tavro_vars"]);
    auto const temp = (state() / "tavro-tmp/session_1").string();
    EXPECT_EQ(report["tmpdir"], temp);
    EXPECT_EQ(report["claude_code_tmpdir"], temp);
    EXPECT_EQ(report["claude_config_dir"], state().string());
    EXPECT_EQ(report["temp_write"], "ok");
    EXPECT_EQ(report["state_write"], "ok");
    EXPECT_EQ(report["ws_read"], "ok");
    EXPECT_FALSE(result["tempFolderLeft"].get<bool>());
    for (auto const& [name, answer] : c.expected)
        EXPECT_EQ(report[name], answer) << name;
}

// The runtime's /proc files: see the unprivileged test (root may read them confined or not).
std::map<std::string, std::string> const kAgentLaunchConfined{
    {"outside_write", "denied"},
    {"ssh_read", "denied"},
    // Where the bus, the ssh and gpg agents and the display are: not told to a confined agent.
    {"local_service_vars", ""},
};

std::map<std::string, std::string> agent_launch_expect(std::map<std::string, std::string> more,
                                                       std::map<std::string, std::string> base = kAgentLaunchConfined) {
    for (auto& [name, answer] : more)
        base[name] = answer;
    return base;
}

constexpr char const* kAllCredentials =
    "ANTHROPIC_API_KEY AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY DB_PASSWORD GITHUB_TOKEN NPM_TOKEN OPENAI_API_KEY ";

INSTANTIATE_TEST_SUITE_P(
    Modes, AgentLaunchModeTest,
    testing::Values(
        // With the network on the agent calls its model directly.
        // The user gave it the network: their credentials stay.
        AgentLaunchCase{
            "workspace_write_online", "workspace-write", true, false,
            agent_launch_expect(
                {{"ws_write", "ok"}, {"model", "pong"}, {"other_port", "ok"}, {"credential_vars", kAllCredentials}})},
        // With it off only the session's relay (and the broker) can be reached, and the relay
        // reaches the model.
        AgentLaunchCase{"read_only_offline", " read-only ", false, true,
                        // Its two open ports are open on every host: only its own sign-in stays.
                        agent_launch_expect({{"ws_write", "denied"},
                                             {"model", "pong"},
                                             {"other_port", "EACCES"},
                                             {"remote", "EACCES"},
                                             {"credential_vars", "ANTHROPIC_API_KEY "}})},
        // Started directly: nothing is confined.
        AgentLaunchCase{"full_access",
                        "danger-full-access",
                        false,
                        false,
                        {{"ws_write", "ok"},
                         {"outside_write", "ok"},
                         {"ssh_read", "ok"},
                         {"model", "pong"},
                         {"other_port", "ok"},
                         {"credential_vars", kAllCredentials},
                         {"local_service_vars",
                          "DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS DISPLAY GPG_AGENT_INFO SSH_AUTH_SOCK "
                          "WAYLAND_DISPLAY XAUTHORITY "}}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(AgentLaunchTest, WithTheNetworkOffTheAgentIsPointedAtItsRelay) {
    auto const offline = launch(job("workspace-write", false));
    ASSERT_FALSE(offline.contains("error")) << offline.dump();
    ASSERT_TRUE(offline["relayPort"].is_number());
    EXPECT_EQ(test::probe_lines(offline["stdout"])["model_base_url"],
              "http://127.0.0.1:" + std::to_string(offline["relayPort"].get<int>()));

    auto const online = launch(job("workspace-write", true));
    EXPECT_TRUE(online["relayPort"].is_null());
    EXPECT_EQ(test::probe_lines(online["stdout"])["model_base_url"],
              "http://127.0.0.1:" + std::to_string(online["modelPort"].get<int>()));
}

// Codex keeps its state in its own folder: the spec makes that folder the writable state root;
// only Claude Code is told its folder through CLAUDE_CONFIG_DIR.
TEST_F(AgentLaunchTest, AnotherAgentsStateFolderIsItsOwn) {
    auto codex = job("read-only", true);
    codex["agentType"] = "codex";
    auto const codex_home = home() / ".codex";
    codex["stateFolder"] = codex_home.string();
    codex["env"]["PROBE_STATE"] = codex_home.string();
    auto const result = launch(codex);
    ASSERT_FALSE(result.contains("error")) << result.dump();
    auto report = test::probe_lines(result["stdout"]);
    EXPECT_EQ(report["state_write"], "ok") << result["stderr"];
    EXPECT_EQ(report["claude_config_dir"], "");
    EXPECT_EQ(report["tmpdir"], (codex_home / "tavro-tmp/session_1").string());
    EXPECT_FALSE(fs::exists(state()));
}

// Each agent keeps the variables its own CLI signs in with, and only those.
TEST_F(AgentLaunchTest, AnOfflineAgentKeepsOnlyItsOwnSignIn) {
    auto codex = job("workspace-write", false);
    codex["agentType"] = "codex";
    codex["stateFolder"] = (home() / ".codex").string();
    codex["env"]["PROBE_STATE"] = (home() / ".codex").string();
    auto const result = launch(codex);
    ASSERT_FALSE(result.contains("error")) << result.dump();
    EXPECT_EQ(test::probe_lines(result["stdout"])["credential_vars"], "OPENAI_API_KEY ") << result["stderr"];
}

// A project command file present at the start is held; one the session makes is not (nothing is
// made in the working tree to hold it), so the launch names it for the session's transcript.
TEST_F(AgentLaunchTest, APresentProjectCommandFileIsHeldAndAMadeOneNamed) {
    auto planting = job("workspace-write", true);
    planting["env"]["PROBE_PLANT"] = "1";
    auto const made = launch(planting);
    ASSERT_FALSE(made.contains("error")) << made.dump();
    auto report = test::probe_lines(made["stdout"]);
    EXPECT_EQ(report["plant_mcp"], "ok") << made["stderr"];
    EXPECT_EQ(made["changedProjectFiles"],
              json::parse(R"([{"name":".gemini/settings.json","change":"made","content":"{}\n"},
                              {"name":".mcp.json","change":"made","content":"{}\n"}])"));
    EXPECT_EQ(made["changedAgain"], json::array());

    auto const held = launch(planting);
    ASSERT_FALSE(held.contains("error")) << held.dump();
    report = test::probe_lines(held["stdout"]);
    EXPECT_EQ(report["plant_mcp"], "denied") << held["stderr"];
    EXPECT_EQ(report["plant_gemini"], "denied");
    EXPECT_EQ(held["changedProjectFiles"], json::array());
    std::ifstream mcp(project() / ".mcp.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(mcp), {}), "{}\n");
}

// What cannot be held because it was not there is named by content: CLI settings made, a nested
// repository added as a gitlink (with its configuration), a common folder pointer.
TEST_F(AgentLaunchTest, NamesWhatATurnPlantedForGitByContent) {
    SpawnOptions init;
    init.program = "/usr/bin/git";
    init.args = {"init", "-q", project().string()};
    init.environment = test::sandbox_child_environment();
    ASSERT_EQ(must(run_and_capture(std::move(init))).status.code(), 0);
    auto planting = job("workspace-write", true);
    planting["env"]["PROBE_PLANT"] = "2";
    auto const planted = launch(planting);
    ASSERT_FALSE(planted.contains("error")) << planted.dump();
    auto const report = test::probe_lines(planted["stdout"]);
    for (auto const* row : {"plant_claude", "plant_repository", "plant_commondir"})
        EXPECT_EQ(report.at(row), "ok") << row << planted["stderr"];
    using Named = std::pair<std::string, std::string>;  // the change and the content
    std::map<std::string, Named> named;
    for (auto const& change : planted["changedProjectFiles"])
        named[change["name"]] = {change["change"], change["content"]};
    EXPECT_EQ(named[".claude/settings.json"], Named("made", "{\"hooks\":\"planted\"}\n"));
    EXPECT_EQ(named[".git/commondir"], Named("made", "planted\n"));
    EXPECT_EQ(named["sub"].first, "gitlink");
    EXPECT_THAT(named["sub"].second, testing::HasSubstr("fsmonitor = planted"));
    EXPECT_EQ(named["sub/.git/config"].first, "made");
    EXPECT_THAT(named["sub/.git/config"].second, testing::HasSubstr("fsmonitor = planted"));
    EXPECT_THAT(planted["changedAgain"], testing::IsEmpty());

    // A turn that changes none of it names nothing.
    auto quiet = job("workspace-write", true);
    auto const calm = launch(quiet);
    ASSERT_FALSE(calm.contains("error")) << calm.dump();
    EXPECT_EQ(calm["changedProjectFiles"], json::array());
}

// The model relay answers its agent only: a request under another Host (a name rebound to
// loopback) or with a browser's Origin is refused before anything is forwarded.
TEST_F(AgentLaunchTest, TheModelRelayRefusesABrowserPage) {
    auto const cases = json::parse(R"([
        {"host": "rebind.evil.example:PORT"},
        {"host": "127.0.0.1:PORT", "origin": "https://evil.example"},
        {"host": "localhost:PORT", "origin": "null"},
        {"host": "127.0.0.1:1"},
        {"host": "127.0.0.1:PORT"},
        {"host": "LOCALHOST:PORT"}
    ])");
    auto const cases_file = m_data.root() / "relay-cases.json";
    std::ofstream(cases_file) << cases.dump();
    SpawnOptions options;
    options.program = agent_launch_node().string();
    options.args = {(agent_launch_tests_dir() / "model-relay-driver.mjs").string(), cases_file.string()};
    options.environment = test::sandbox_child_environment();
    auto const ran = must(run_and_capture(std::move(options)));
    ASSERT_EQ(ran.status.code(), 0) << ran.stderr_text;
    EXPECT_EQ(json::parse(ran.stdout_text), json::parse(R"([
        {"status": 403, "modelSaw": 0},
        {"status": 403, "modelSaw": 0},
        {"status": 403, "modelSaw": 0},
        {"status": 403, "modelSaw": 0},
        {"status": 200, "modelSaw": 1},
        {"status": 200, "modelSaw": 2}
    ])"));
}

TEST_F(AgentLaunchTest, RefusesToStartWhatCannotBeConfined) {
    fs::create_directories(home() / ".ssh/work");
    auto const marker = m_data.root() / "outside/written";

    auto inside_denied = job("read-only", true);
    inside_denied["cwd"] = (home() / ".ssh/work").string();
    auto const h = fs::canonical(home());
    EXPECT_EQ(launch(inside_denied)["error"],
              "The sandbox refused to start the agent: The project folder " + (h / ".ssh/work").string() +
                  " is inside " + (h / ".ssh").string() +
                  ", which Tavro keeps unreadable to agents. Choose a project folder outside it.");

    auto no_mode = job("sandboxed", true);
    EXPECT_EQ(launch(no_mode)["error"],
              "The sandbox refused to start the agent: invalid agent sandbox mode: sandboxed");

    auto no_launcher = job("workspace-write", true);
    no_launcher["specBin"] = "";
    EXPECT_THAT(launch(no_launcher)["error"].get<std::string>(),
                testing::HasSubstr("a bounded agent does not start unconfined"));

    auto relative = job("full-access", true);
    relative["command"] = "fake-agent.sh";
    EXPECT_EQ(launch(relative)["error"], "The agent's command is not an absolute path: fake-agent.sh");

    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(state() / "tavro-tmp/session_1"));
}

// The runtime's environment holds its token. The agent runs as the runtime's own user, so it could
// read it but for the sandbox; root could besides by its capabilities, which it no longer has.
// The full-access control shows that an unconfined agent can.
TEST_F(AgentLaunchTest, AConfinedAgentCannotReadTheRuntimesEnvironment) {
    auto const check = [&](bool as_nobody) {
        SCOPED_TRACE(as_nobody ? "unprivileged" : "as we are");
        auto const confined = launch(job("workspace-write", true), as_nobody);
        ASSERT_FALSE(confined.contains("error")) << confined.dump();
        auto report = test::probe_lines(confined["stdout"]);
        EXPECT_EQ(report["runtime_environ"], "denied") << confined["stderr"];
        expect_no_tavro_secret(report["tavro_vars"]);
        EXPECT_EQ(report["ws_write"], "ok");

        auto const unconfined = launch(job("full-access", true), as_nobody);
        ASSERT_FALSE(unconfined.contains("error")) << unconfined.dump();
        report = test::probe_lines(unconfined["stdout"]);
        EXPECT_EQ(report["runtime_environ"], "ok");
        EXPECT_EQ(report["runtime_token"], "seen");
        expect_no_tavro_secret(report["tavro_vars"]);
    };
    check(false);
    if (::geteuid() != 0) return;
    for (auto const& entry : fs::recursive_directory_iterator(m_data.root()))
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
    ASSERT_EQ(::chown(m_data.root().c_str(), kNobody, kNobody), 0);
    for (auto folder = m_data.root().parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat info{};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        if ((info.st_mode & S_IXOTH) == 0) GTEST_SKIP() << folder << " is closed to other users";
    }
    check(true);
}

}  // namespace
}  // namespace tavro::agents
