#include "sandbox/launch_spec.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sandbox/policy.hpp"
#include "sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace {

namespace fs = std::filesystem;
using tavro::sandbox::LaunchEnvironment;
using tavro::sandbox::Paths;
using tavro::test::must;

class LaunchSpecTest : public testing::Test {
protected:
    LaunchSpecTest() { fs::create_directories(project()); }
    fs::path home() const { return m_data.home(); }
    fs::path project() const { return m_data.root() / "project"; }
    LaunchEnvironment environment(std::optional<std::string> claude_config_dir = std::nullopt) const {
        LaunchEnvironment environment;
        environment.home = home();
        environment.claude_config_dir = std::move(claude_config_dir);
        environment.app_data_dir = m_data.paths().data_dir();
        environment.executable = fs::path("/opt/tavro/tavro-desktop");
        return environment;
    }
    tavro::sandbox::SandboxPolicy built_policy(LaunchEnvironment const& env, bool network = true) const {
        auto const spec =
            must(tavro::sandbox::build_launch_spec(" workspace-write ", project().string(), network, env));
        EXPECT_EQ(spec.launcher_path, "/opt/tavro/tavro-desktop");
        return must(tavro::sandbox::decode_policy(spec.policy_base64));
    }

    tavro::test::TempAppData m_data;
};

TEST_F(LaunchSpecTest, BuildsThePolicyFromTheProjectTheStateFolderAndTheExistingDenyEntries) {
    for (auto const* entry : {".ssh", ".gnupg", ".config/gcloud", ".config/autostart"})
        fs::create_directories(home() / entry);
    std::ofstream(home() / ".netrc") << "machine x";
    std::ofstream(home() / ".claude.json") << "{}";
    fs::create_directories(m_data.paths().data_dir());

    auto const policy = built_policy(environment(), false);
    EXPECT_EQ(policy.mode, tavro::sandbox::SandboxMode::WorkspaceWrite);
    EXPECT_FALSE(policy.network_enabled);
    EXPECT_EQ(policy.workspace_roots, Paths{fs::canonical(project())});
    EXPECT_EQ(policy.readable_roots, Paths{fs::canonical(home() / ".claude")});
    EXPECT_EQ(policy.agent_state_files, Paths{fs::canonical(home() / ".claude.json")});
    auto const h = fs::canonical(home());
    // Sorted by component: ".config/autostart" before ".config/gcloud" before ".gnupg"; the
    // data folder is under .local.
    EXPECT_EQ(policy.deny_read, (Paths{h / ".config/autostart", h / ".config/gcloud", h / ".gnupg",
                                       fs::canonical(m_data.paths().data_dir()), h / ".netrc", h / ".ssh"}));
}

TEST_F(LaunchSpecTest, MakesTheStateFolderPrivateAndLeavesAMissingStateFileOut) {
    auto const policy = built_policy(environment());
    struct stat info{};
    ASSERT_EQ(::stat((home() / ".claude").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(policy.agent_state_files.empty());
}

TEST_F(LaunchSpecTest, TakesTheStateFolderFromClaudeConfigDir) {
    auto const absolute = m_data.root() / "state";
    for (auto const& [configured, expected] : {std::pair<std::string, fs::path>{"  \t", home() / ".claude"},
                                               {"cfg/claude", home() / "cfg/claude"},
                                               {absolute.string(), absolute}}) {
        auto const policy = built_policy(environment(configured));
        EXPECT_EQ(policy.readable_roots, Paths{fs::canonical(expected)}) << configured;
    }
}

struct StateLayoutCase {
    std::string_view label;
    std::optional<std::string> agent_type;
    std::vector<std::string> protected_entries;  // made by the test: never granted
    std::vector<std::string> session_folders;    // made by the spec; none: the folder granted whole
    bool home_state_file;
};
void PrintTo(StateLayoutCase const& c, std::ostream* out) { *out << c.label; }

class StateLayoutTest : public LaunchSpecTest, public testing::WithParamInterface<StateLayoutCase> {};

// Claude Code's state folder itself is readable only; its children are granted one by one, but
// for the files a later run starts commands from. ~/.claude.json is Claude Code's alone.
TEST_P(StateLayoutTest, GrantsTheStateFolderChildByChildLeavingItsCommandFilesOut) {
    auto const& c = GetParam();
    auto const state = m_data.root() / "state";
    fs::create_directories(state / "own-folder");
    std::ofstream(state / "own-file.json") << "{}";
    std::ofstream(home() / ".claude.json") << "{}";
    for (auto const& entry : c.protected_entries) {
        if (entry.find('.') == std::string::npos) {
            fs::create_directories(state / entry);
        } else {
            std::ofstream(state / entry) << "{}";
        }
    }
    auto env = environment(state.string());
    env.agent_type = c.agent_type;
    auto const policy = built_policy(env);

    auto const s = fs::canonical(state);
    if (c.session_folders.empty()) {
        // Granted whole: the CLI makes and replaces files at the top of it.
        EXPECT_EQ(policy.readable_roots, Paths{});
        EXPECT_EQ(policy.agent_state_roots, Paths{s});
        EXPECT_EQ(policy.agent_state_files, Paths{});
        return;
    }
    EXPECT_EQ(policy.readable_roots, Paths{s});
    Paths roots{s / "own-folder"};
    for (auto const& folder : c.session_folders)
        roots.push_back(s / folder);
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(policy.agent_state_roots, roots);
    Paths files{s / "own-file.json"};
    if (c.home_state_file) files.push_back(fs::canonical(home() / ".claude.json"));
    EXPECT_EQ(policy.agent_state_files, files);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, StateLayoutTest,
    testing::Values(StateLayoutCase{"claude_code",
                                    "claude-code",
                                    {"settings.json", "settings.local.json", ".claude.json", "hooks", "plugins"},
                                    {"debug", "file-history", "ide", "plans", "projects", "session-env",
                                     "shell-snapshots", "statsig", "tasks", "tavro-tmp", "todos"},
                                    true},
                    StateLayoutCase{"no_agent_is_claude_code",
                                    std::nullopt,
                                    {"settings.json", ".claude.json"},
                                    {"debug", "file-history", "ide", "plans", "projects", "session-env",
                                     "shell-snapshots", "statsig", "tasks", "tavro-tmp", "todos"},
                                    true},
                    StateLayoutCase{"codex", "codex", {"config.toml"}, {}, false},
                    StateLayoutCase{"gemini", "gemini", {"settings.json"}, {}, false}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(LaunchSpecTest, RefusesAProjectInsideADeniedFolder) {
    fs::create_directories(home() / ".ssh/work");
    auto const spec =
        tavro::sandbox::build_launch_spec("read-only", (home() / ".ssh/work").string(), true, environment());
    ASSERT_FALSE(spec.has_value());
    auto const h = fs::canonical(home());
    EXPECT_EQ(spec.error().message,
              "The project folder " + (h / ".ssh/work").string() + " is inside " + (h / ".ssh").string() +
                  ", which Tavro keeps unreadable to agents. Choose a project folder outside it.");
}

// The CLI tools and the session's own account stay out of the deny list; the rest of .tavro
// is denied entry by entry.
TEST_F(LaunchSpecTest, DeniesTheTavroFolderChildByChild) {
    auto const tavro = home() / ".tavro";
    for (auto const* entry : {"cli-tools/bin", "agent-accounts/mine/.claude", "agent-accounts/other", "secrets"})
        fs::create_directories(tavro / entry);
    std::ofstream(tavro / "settings.json") << "{}";

    auto const policy = built_policy(environment((tavro / "agent-accounts/mine/.claude").string()));
    auto const t = fs::canonical(tavro);
    EXPECT_EQ(policy.deny_read, (Paths{t / "agent-accounts/other", t / "secrets", t / "settings.json"}));

    auto const default_state = built_policy(environment());
    EXPECT_EQ(default_state.deny_read,
              (Paths{t / "agent-accounts/mine", t / "agent-accounts/other", t / "secrets", t / "settings.json"}));
}

// The runtime's relay and broker ports open only while the network is off; with it on every port
// is open anyway. A malformed list refuses the spec rather than dropping a port.
TEST_F(LaunchSpecTest, OpensTheRuntimesConnectPortsOnlyWithTheNetworkOff) {
    auto env = environment();
    env.connect_ports = " 4100 ,65535";
    EXPECT_EQ(built_policy(env, false).connect_ports, (std::vector<std::uint16_t>{4100, 65535}));
    EXPECT_TRUE(built_policy(env, true).connect_ports.empty());
    env.connect_ports = "  ";
    EXPECT_TRUE(built_policy(env, false).connect_ports.empty());

    for (auto const* bad : {"4100,", "0", "65536", "41a", "-1", "4100;4101"}) {
        env.connect_ports = bad;
        auto const spec = tavro::sandbox::build_launch_spec("read-only", project().string(), false, env);
        ASSERT_FALSE(spec.has_value()) << bad;
        EXPECT_EQ(spec.error().message, std::string("invalid sandbox connect ports: ") + bad);
    }
}

struct SandboxStatusCase {
    std::string_view label;
    std::string mode;
    bool empty_project = false;
    std::optional<bool> network;
    nlohmann::json expected;  // members compared one by one; "detail" only when given
};
void PrintTo(SandboxStatusCase const& c, std::ostream* out) { *out << c.label; }

class SandboxStatusTest : public LaunchSpecTest, public testing::WithParamInterface<SandboxStatusCase> {};

TEST_P(SandboxStatusTest, Answers) {
    auto const& c = GetParam();
    auto const project_text = c.empty_project ? std::string("  ") : project().string();
    nlohmann::ordered_json json;
    to_json(json, tavro::sandbox::sandbox_status(c.mode, project_text, c.network.value_or(true), environment()));
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("backend", "spec_available", "enforced_at_launch", "fail_closed",
                                           "effective_mode", "network_enabled", "detail"));
    for (auto const& [key, value] : c.expected.items())
        EXPECT_EQ(nlohmann::json(json[key]), value) << key;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SandboxStatusTest,
    testing::Values(
        SandboxStatusCase{"bounded",
                          "read-only",
                          false,
                          false,
                          {{"backend", "linux-landlock"},
                           {"spec_available", true},
                           {"enforced_at_launch", true},
                           {"fail_closed", true},
                           {"effective_mode", "read-only"},
                           {"network_enabled", false},
                           {"detail",
                            "Landlock support is checked when the agent launches; a missing kernel primitive fails the "
                            "bounded session closed. With the network off the agent can still connect to two loopback "
                            "ports: its session's model relay and the credential broker. Every other connection, UDP "
                            "and local sockets included, is refused."}}},
        SandboxStatusCase{"bounded_online",
                          "workspace-write",
                          false,
                          true,
                          {{"spec_available", true},
                           {"network_enabled", true},
                           {"detail",
                            "Landlock support is checked when the agent launches; a missing kernel primitive fails the "
                            "bounded session closed."}}},
        SandboxStatusCase{"second_form_of_full_access",
                          "danger-full-access",
                          false,
                          std::nullopt,
                          {{"backend", "unconfined"},
                           {"spec_available", false},
                           {"enforced_at_launch", false},
                           {"fail_closed", false},
                           {"effective_mode", "full-access"},
                           {"network_enabled", true},
                           {"detail", "No OS sandbox \xE2\x80\x94 the agent runs unconfined."}}},
        SandboxStatusCase{"no_mode",
                          " sandboxed ",
                          false,
                          std::nullopt,
                          {{"backend", "linux-landlock"},
                           {"spec_available", false},
                           {"fail_closed", true},
                           {"effective_mode", "sandboxed"},
                           {"detail", "invalid agent sandbox mode: sandboxed"}}},
        SandboxStatusCase{"empty_project_root",
                          "read-only",
                          true,
                          std::nullopt,
                          {{"spec_available", false},
                           {"enforced_at_launch", false},
                           {"fail_closed", true},
                           {"detail", "A project root is required to generate a sandbox profile."}}}),
    [](auto const& info) { return std::string(info.param.label); });

TEST_F(LaunchSpecTest, StatusOfABoundedModeMakesTheStateFolder) {
    ASSERT_FALSE(fs::exists(home() / ".claude"));
    tavro::sandbox::sandbox_status("read-only", project().string(), true, environment());
    EXPECT_TRUE(fs::is_directory(home() / ".claude"));
}

// The spec mode of the built executable, under the test's own HOME.
struct SandboxSpecModeCase {
    std::string_view label;
    std::vector<std::string> arguments;  // after the program name; "{project}" replaced
    int status;
    std::string_view stderr_text;  // "" for success
};
void PrintTo(SandboxSpecModeCase const& c, std::ostream* out) { *out << c.label; }

class SpecModeTest : public LaunchSpecTest, public testing::WithParamInterface<SandboxSpecModeCase> {};

TEST_P(SpecModeTest, ExitsWithItsStatusAndOneLine) {
    auto arguments = GetParam().arguments;
    for (auto& argument : arguments)
        if (argument == "{project}") argument = project().string();
    auto const output = tavro::test::run_desktop_mode(arguments);
    EXPECT_EQ(output.status.code(), GetParam().status) << output.stderr_text;
    if (GetParam().status != 0) {
        EXPECT_EQ(output.stderr_text, "Tavro sandbox spec: " + std::string(GetParam().stderr_text) + "\n");
        EXPECT_EQ(output.stdout_text, "");
        return;
    }
    EXPECT_EQ(output.stderr_text, "");
    ASSERT_THAT(output.stdout_text, testing::EndsWith("\n"));
    EXPECT_EQ(output.stdout_text.find('\n'), output.stdout_text.size() - 1);
    auto const spec = nlohmann::ordered_json::parse(output.stdout_text);
    EXPECT_EQ(spec.dump(), output.stdout_text.substr(0, output.stdout_text.size() - 1));  // compact, in order
    EXPECT_EQ(spec.begin().key(), "kind");
    EXPECT_EQ(spec["kind"], "linux-launcher");
    EXPECT_EQ(spec["launcherPath"], fs::canonical(tavro::test::desktop_executable()).string());
    auto const policy = must(tavro::sandbox::decode_policy(spec["policyBase64"].get<std::string>()));
    EXPECT_EQ(policy.workspace_roots, Paths{fs::canonical(project())});
    EXPECT_TRUE(policy.network_enabled);
}

constexpr std::string_view kSandboxSpecUsage = "usage: __tavro-sandbox-spec <mode> <network-enabled> <project-root>";

INSTANTIATE_TEST_SUITE_P(
    Arguments, SpecModeTest,
    testing::Values(
        SandboxSpecModeCase{"spec_printed", {"__tavro-sandbox-spec", "read-only", " true ", "{project}"}, 0, ""},
        SandboxSpecModeCase{"too_few", {"__tavro-sandbox-spec", "read-only", "true"}, 64, kSandboxSpecUsage},
        SandboxSpecModeCase{
            "too_many", {"__tavro-sandbox-spec", "read-only", "true", "{project}", "x"}, 64, kSandboxSpecUsage},
        SandboxSpecModeCase{"network_in_capitals",
                            {"__tavro-sandbox-spec", "read-only", "TRUE", "{project}"},
                            64,
                            "invalid network-enabled value: TRUE"},
        SandboxSpecModeCase{"full_access",
                            {"__tavro-sandbox-spec", "full-access", "true", "{project}"},
                            70,
                            "No sandbox profile is generated for full-access mode."},
        SandboxSpecModeCase{"no_mode",
                            {"__tavro-sandbox-spec", "sandboxed", "false", "{project}"},
                            70,
                            "invalid agent sandbox mode: sandboxed"}),
    [](auto const& info) { return std::string(info.param.label); });

}  // namespace
