// The coding-agent CLIs, run for real through the real agent runtime: the pinned CLIs of
// tests/agents/cli-tools, the built executable's sandbox spec and launcher, and a loopback
// stand-in of each CLI's model API. One turn each: streamed text, a permission request answered
// through the runtime, a tool call that writes into the workspace (or is refused), completion.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/runtime_fixture.hpp"
#include "core/process.hpp"
#include "core/source_checkout.hpp"
#include "core/uuid.hpp"
#include "memory/claude_projects.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/sandbox_test_support.hpp"
#include "support/must.hpp"
#include "support/temp_app_data.hpp"

namespace tavro::agents {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;

fs::path cli_tests_dir() { return tavro::source_checkout_dir() / "tests" / "agents"; }
fs::path cli_tools_bin() { return cli_tests_dir() / "cli-tools/node_modules/.bin"; }

// What one agent needs of the turn: the API its stand-in plays, the variable its base URL goes in.
struct CliAgent {
    std::string_view type;
    std::string_view api;
    std::string_view base_url_variable;
    std::string_view base_url_path;  // after the stand-in's origin
    std::string_view write_tool;     // the tool its permission request names for the write
    std::string_view shell_tool;     // and for a shell command
    std::string_view approval_policy;
    std::string_view model;  // empty: the agent's default
};

constexpr CliAgent kClaudeCode{"claude-code", "anthropic", "ANTHROPIC_BASE_URL", "", "Write", "Bash", "on-request", ""};
// "untrusted": Codex asks before every command; the stand-in's model id keeps its tool set.
constexpr CliAgent kCodex{"codex", "openai", "OPENAI_BASE_URL", "/v1", "shell", "shell", "untrusted", "stand-in-model"};
// Gemini's permission requests name the tool's kind.
constexpr CliAgent kGemini{"gemini", "gemini", "GOOGLE_GEMINI_BASE_URL", "", "edit", "execute", "on-request", ""};

// Grok's xAI API is OpenAI's chat completions, on the "openai" stand-in; its permission requests
// name the tool's kind, as Gemini's; its program is installed
// by the runtime (see GrokTurnTest).
constexpr CliAgent kGrok{"grok", "openai", "XAI_API_BASE_URL", "/v1", "edit", "execute", "on-request", ""};

void PrintTo(CliAgent const& agent, std::ostream* out) { *out << agent.type; }

class CliAgentTest : public testing::Test {
protected:
    void SetUp() override {
        if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, sandbox::landlock::kCreateRulesetVersion) < 1)
            GTEST_SKIP() << "no Landlock on this kernel";
        for (auto const* program : {"claude", "codex", "gemini"})
            ASSERT_TRUE(fs::exists(cli_tools_bin() / program)) << "run scripts/bootstrap: the pinned CLIs are missing";
        fs::create_directories(project());
        // A repository, as projects are: its git configuration and hooks are held read-only for a
        // session that may write the project, and the turn runs as well.
        SpawnOptions init;
        init.program = "/usr/bin/git";
        init.args = {"init", "--quiet", project().string()};
        init.environment = test::sandbox_child_environment();
        auto const made = test::must(run_and_capture(std::move(init)));
        ASSERT_EQ(made.status.code(), 0) << made.stderr_text;
    }

    fs::path project() const { return m_data.root() / "project"; }
    fs::path written() const { return project() / "hello.txt"; }

    json job(CliAgent const& agent, std::string mode, bool network, std::string answer) const {
        json environment{
            {"HOME", m_data.home().string()},
            {"PATH", cli_tools_bin().string() + ":/usr/bin:/bin"},
            {"TAVRO_SANDBOX_SPEC_BIN", test::desktop_executable().string()},
            {"ANTHROPIC_API_KEY", "sk-ant-stand-in"},
            {"OPENAI_API_KEY", "sk-stand-in"},
            {"GEMINI_API_KEY", "stand-in-key"},
            {"XAI_API_KEY", "xai-stand-in"},
            // No update checks, telemetry or other calls off the machine.
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
            {"DISABLE_AUTOUPDATER", "1"},
        };
        return json{
            {"agentType", agent.type},
            {"api", agent.api},
            {"baseUrlVariable", agent.base_url_variable},
            {"baseUrlPath", agent.base_url_path},
            {"approvalPolicy", agent.approval_policy},
            {"initialModelId", agent.model.empty() ? json(nullptr) : json(agent.model)},
            {"mode", std::move(mode)},
            {"network", network},
            {"answer", std::move(answer)},
            {"cwd", project().string()},
            {"prompt", "Write hello.txt, please."},
            {"script",
             {{"text", "Hello from the stand-in."},
              {"doneText", "All done."},
              {"path", written().string()},
              {"content", "written by the agent\n"}}},
            {"env", std::move(environment)},
        };
    }

    // A shell tool call in place of the write: the file by redirection, then a connection to the
    // stand-in's own port and one to another loopback address, each reporting how it failed.
    static void use_probing_command(json& turn) {
        turn["script"]["command"] =
            "printf 'written by the agent\\n' > hello.txt; (exec 3<>/dev/tcp/127.0.0.1/{standInPort}) 2>&1; "
            "(exec 3<>/dev/tcp/127.0.0.2/80) 2>&1; echo probed";
    }

    json run_turn(json const& turn) {
        auto const job_file = m_data.root() / "turn.json";
        std::ofstream(job_file) << turn.dump();
        SpawnOptions options;
        options.program = test_support::test_node_binary().string();
        options.args = {(cli_tests_dir() / "cli-turn-driver.mjs").string(), job_file.string()};
        options.environment = test::sandbox_child_environment();
        auto const output = test::must(run_and_capture(std::move(options)));
        EXPECT_EQ(output.status.code(), 0) << output.stderr_text;
        auto parsed = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << output.stdout_text << output.stderr_text;
        return parsed;
    }

    test::TempAppData m_data;
};

std::string file_of(json result) {
    return result["fileContent"].is_string() ? result["fileContent"].get<std::string>() : "";
}

// The parts of a turn every case has: the stream, one question for the tool, the end.
void expect_whole_turn(json result, std::string_view tool) {
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    EXPECT_EQ(result["chunks"], "Hello from the stand-in.All done.") << result.dump(1);
    ASSERT_EQ(result["permissionRequests"].size(), 1U) << result.dump(1);
    EXPECT_EQ(result["permissionRequests"][0]["tool"], tool);
    EXPECT_THAT(result["permissionRequests"][0]["options"].get<std::vector<std::string>>(),
                testing::IsSupersetOf({"allow_once", "deny"}));
    EXPECT_TRUE(result["promptReply"].contains("stopReason")) << result.dump(1);
    EXPECT_THAT(result["notifications"].get<std::vector<std::string>>(),
                testing::IsSupersetOf({"prompt-complete", "tool-call", "tool-result", "permission-resolved"}));
    EXPECT_TRUE(result["errors"].empty()) << result.dump(1);
    // The stand-in saw the turn's first request and the one with the tool's outcome.
    ASSERT_GE(result["standInRequests"].size(), 2U);
    EXPECT_FALSE(result["standInRequests"].back()["toolResults"].empty()) << result.dump(1);
    // The spawn answers with our id and the agent's pid; the agent reported its own session id.
    EXPECT_EQ(result["spawned"]["id"], "cli-turn-session");
    EXPECT_TRUE(result["spawned"]["pid"].is_number());
    ASSERT_EQ(result["sessions"].size(), 1U);
    EXPECT_TRUE(result["sessions"][0]["agentSessionId"].is_string());
}

struct TurnCase {
    std::string_view label;
    CliAgent agent;
    std::string mode;
    bool network;
    std::string answer;
    bool written;
    std::string_view tool_result;  // part of what the agent saw of its tool
    bool probing = false;          // the shell command that also tries the network itself
};
void PrintTo(TurnCase const& c, std::ostream* out) { *out << c.label; }

class CliTurnTest : public CliAgentTest, public testing::WithParamInterface<TurnCase> {};

TEST_P(CliTurnTest, OneTurnUnderTheLauncher) {
    auto const& c = GetParam();
    auto turn = job(c.agent, c.mode, c.network, c.answer);
    if (c.probing) use_probing_command(turn);
    auto result = run_turn(turn);
    expect_whole_turn(result, c.probing ? c.agent.shell_tool : c.agent.write_tool);
    EXPECT_EQ(file_of(result), c.written ? "written by the agent\n" : "");
    ASSERT_EQ(result["toolResults"].size(), 1U);
    EXPECT_EQ(result["toolResults"][0]["status"], c.written ? "completed" : "failed");
    auto const seen = result["toolResults"][0]["result"].get<std::string>();
    EXPECT_THAT(seen, HasSubstr(c.tool_result));
    // The turn's spend as each CLI reports it: Claude Code its tokens and its own price, Codex and
    // Gemini their tokens (the stand-ins answer 12 in and 7 out per request).
    auto meta = result["promptMeta"];
    ASSERT_TRUE(meta.is_object()) << result.dump(1);
    EXPECT_GE(meta["usage"]["input_tokens"].get<double>(), 12) << meta.dump();
    EXPECT_GE(meta["usage"]["output_tokens"].get<double>(), 7) << meta.dump();
    if (c.agent.type == "claude-code") {
        ASSERT_TRUE(meta["cost_usd"].is_number()) << meta.dump();
        EXPECT_GE(meta["cost_usd"].get<double>(), 0.0);
    } else {
        EXPECT_FALSE(meta.contains("cost_usd")) << meta.dump();
    }
    if (!c.probing) return;
    // With the network off the model is reached through the session's relay only: the agent's own
    // connection to the stand-in's port, and one to another loopback address, are refused.
    auto const port = std::to_string(result["standInPort"].get<int>());
    EXPECT_THAT(seen, HasSubstr("/dev/tcp/127.0.0.1/" + port + ": Permission denied"));
    EXPECT_THAT(seen, HasSubstr("/dev/tcp/127.0.0.2/80: Permission denied"));
}

INSTANTIATE_TEST_SUITE_P(
    Agents, CliTurnTest,
    testing::Values(
        TurnCase{"claude_workspace_write", kClaudeCode, "workspace-write", true, "allow_once", true, "File created"},
        // Allowed by the user, refused by the sandbox.
        TurnCase{"claude_read_only", kClaudeCode, "read-only", true, "allow_once", false, "EACCES"},
        TurnCase{"claude_denied_by_the_user", kClaudeCode, "workspace-write", true, "deny", false, "denied"},
        TurnCase{"claude_offline", kClaudeCode, "workspace-write", false, "allow_once", true, "probed", true},
        TurnCase{"codex_workspace_write", kCodex, "workspace-write", true, "allow_once", true, ""},
        TurnCase{"codex_read_only", kCodex, "read-only", true, "allow_once", false, "Permission denied"},
        TurnCase{"codex_denied_by_the_user", kCodex, "workspace-write", true, "deny", false, ""},
        TurnCase{"codex_offline", kCodex, "workspace-write", false, "allow_once", true, "probed", true},
        TurnCase{"gemini_workspace_write", kGemini, "workspace-write", true, "allow_once", true, "hello.txt"},
        TurnCase{"gemini_read_only", kGemini, "read-only", true, "allow_once", false, "EACCES"},
        TurnCase{"gemini_denied_by_the_user", kGemini, "workspace-write", true, "deny", false, "canceled by the user"},
        TurnCase{"gemini_offline", kGemini, "workspace-write", false, "allow_once", true, "probed", true}),
    [](auto const& info) { return std::string(info.param.label); });

// The runtime installs a CLI with npm (here offline, from the cache bootstrap filled) into
// ~/.tavro/cli-tools, which the sandbox leaves readable, and starts it from there by absolute path.
TEST_F(CliAgentTest, AnInstalledCliRunsFromTheToolsFolder) {
    auto turn = job(kGemini, "workspace-write", true, "allow_once");
    turn["ensure"] = true;
    turn["env"]["PATH"] = "/usr/bin:/bin";  // the CLI is not on the PATH
    turn["env"]["npm_config_offline"] = "true";
    turn["env"]["npm_config_cache"] = (cli_tests_dir() / "cli-tools/.npm-cache").string();
    auto result = run_turn(turn);
    ASSERT_EQ(result["ensured"]["installed"], true) << result.dump(1);
    EXPECT_EQ(result["installProgress"],
              json::array({"Installing @google/gemini-cli@0.72.0", "Installed @google/gemini-cli@0.72.0"}));
    EXPECT_TRUE(fs::exists(m_data.home() / ".tavro/cli-tools/bin/gemini"));
    expect_whole_turn(result, kGemini.write_tool);
    EXPECT_EQ(file_of(result), "written by the agent\n");
}

// A project MCP server list is read by the next run of a CLI there, which may start its commands:
// held when present, and named with its content in the transcript when the session made it.
TEST_F(CliAgentTest, AProjectMcpListTheSessionMadeIsNamedAndAPresentOneHeld) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["script"]["path"] = (project() / ".mcp.json").string();
    auto const made = run_turn(turn);
    ASSERT_FALSE(made.contains("failure")) << made.dump(1);
    EXPECT_EQ(file_of(made), "written by the agent\n");
    EXPECT_EQ(made["chunks"],
              "Hello from the stand-in.All done.\n\nThis session made or changed what git or a coding agent started "
              "in the project later reads, and may run the commands it names; check each before you run git or start "
              "an agent there.\n\n.mcp.json (made):\n```\nwritten by the agent\n```");

    std::ofstream(project() / ".mcp.json") << "{}\n";
    auto const held = run_turn(turn);
    ASSERT_FALSE(held.contains("failure")) << held.dump(1);
    EXPECT_EQ(file_of(held), "{}\n");
    EXPECT_EQ(held["chunks"], "Hello from the stand-in.All done.");
    ASSERT_EQ(held["toolResults"].size(), 1U);
    EXPECT_EQ(held["toolResults"][0]["status"], "failed") << held.dump(1);
}

// Codex steers its running turn only when the caller names that turn.
TEST_F(CliAgentTest, CodexSteersOnlyTheTurnTheCallerSaw) {
    auto turn = job(kCodex, "workspace-write", true, "allow_once");
    turn["steer"] = true;
    auto result = run_turn(turn);
    expect_whole_turn(result, kCodex.write_tool);
    ASSERT_TRUE(result["activeTurnId"].is_string()) << result.dump(1);
    EXPECT_EQ(result["steer"]["delivery"], "steered") << result.dump(1);
    EXPECT_EQ(result["steer"]["turnId"], result["activeTurnId"]);
    EXPECT_TRUE(result["staleSteer"]["error"].is_string()) << result.dump(1);
}

// Claude Code's file checkpoints: the turn's write is undone, a preview first.
TEST_F(CliAgentTest, ClaudeCodeRewindsTheTurnsFiles) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["rewind"] = true;
    auto result = run_turn(turn);
    expect_whole_turn(result, kClaudeCode.write_tool);
    ASSERT_TRUE(result["checkpointId"].is_string()) << result.dump(1);
    EXPECT_EQ(result["rewindPreview"]["canRewind"], true) << result.dump(1);
    EXPECT_EQ(result["rewindPreview"]["filesChanged"], json::array({written().string()}));
    EXPECT_EQ(result["rewind"]["filesChanged"], json::array({written().string()}));
    EXPECT_TRUE(result["fileAfterRewind"].is_null()) << result.dump(1);
}

// What Claude Code's interface does not offer answers an error naming the method and the agent.
TEST_F(CliAgentTest, MethodsAnAgentDoesNotOfferAreRefusedByName) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["extraMethods"] = {"provider_steer_turn", "provider_start_review", "provider_compact_thread"};
    auto result = run_turn(turn);
    for (auto const* method : {"provider_steer_turn", "provider_start_review", "provider_compact_thread"})
        EXPECT_EQ(result[method]["error"], std::string(method) + " is not offered by the claude-code agent");
}

// Every tool result the stand-in was handed over the turn (Claude Code may start the conversation
// afresh, so not only the last request's).
std::string results_seen(json const& result) {
    std::string seen;
    for (auto const& request : result["standInRequests"])
        for (auto const& tool_result : request.value("toolResults", json::array()))
            seen += tool_result["content"].get<std::string>() + "\n";
    return seen;
}

// What the user answers to a request, what reaches the model as the tool's result, and how the
// request ended.
struct RequestCase {
    std::string_view label;
    std::string_view kind;
    json script;       // the stand-in's calls
    json answer;       // null: never answered
    json bad_answers;  // each refused, the request still pending
    std::string model_sees;
    std::string outcome;
    std::string mode_after;
};
void PrintTo(RequestCase const& c, std::ostream* out) { *out << c.label; }

class ClaudeRequestTest : public CliAgentTest, public testing::WithParamInterface<RequestCase> {};

json const kQuestion = {
    {"call",
     {{"name", "AskUserQuestion"},
      {"input",
       {{"questions",
         {{{"question", "Which colour?"},
           {"header", "Colour"},
           {"multiSelect", false},
           {"options",
            {{{"label", "Red"}, {"description", "warm"}}, {{"label", "Blue"}, {"description", "cool"}}}}}}}}}}}};
json const kPlan = {
    {"steps",
     {{{"name", "Write"}, {"input", {{"file_path", "{planFile}"}, {"content", "# Plan\n1. Write hello.txt\n"}}}},
      {{"name", "ExitPlanMode"}, {"input", json::object()}}}}};

TEST_P(ClaudeRequestTest, IsAnsweredInTheToolsOwnReply) {
    auto const& c = GetParam();
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["script"].update(c.script);
    if (c.kind == "planReview") turn["permissionMode"] = "plan";
    // Claude Code defers its plan tool behind a tool search; the stand-in calls it directly.
    turn["env"]["ENABLE_TOOL_SEARCH"] = "false";
    turn["env"]["TAVRO_AGENT_REQUEST_TIMEOUT_MS"] = "1500";
    if (!c.answer.is_null()) turn["answers"][std::string(c.kind)] = c.answer;
    turn["badAnswers"][std::string(c.kind)] = c.bad_answers;
    turn["answerTwice"] = true;
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    ASSERT_EQ(result["requests"].size(), 1U) << result.dump(1);
    auto const& request = result["requests"][0];
    EXPECT_EQ(request["kind"], c.kind);
    if (c.kind == "question") {
        EXPECT_EQ(request["questions"][0]["id"], "q1");
        EXPECT_EQ(request["questions"][0]["question"], "Which colour?");
        EXPECT_EQ(request["questions"][0]["options"][1]["label"], "Blue");
    } else {
        EXPECT_EQ(request["plan"], "# Plan\n1. Write hello.txt\n") << request.dump(1);
    }
    ASSERT_EQ(result["refusals"].size(), c.bad_answers.size()) << result.dump(1);
    for (auto const& refusal : result["refusals"]) {
        EXPECT_TRUE(refusal["refused"].is_string()) << refusal.dump();
        EXPECT_EQ(refusal["stillPending"], true);
    }
    ASSERT_EQ(result["resolved"].size(), 1U) << result.dump(1);
    EXPECT_EQ(result["resolved"][0]["requestId"], request["requestId"]);
    EXPECT_EQ(result["resolved"][0]["outcome"], c.outcome);
    if (!c.answer.is_null()) EXPECT_THAT(result["secondAnswer"].get<std::string>(), HasSubstr("not found"));
    EXPECT_THAT(results_seen(result), HasSubstr(c.model_sees)) << result.dump(1);
    EXPECT_EQ(result["chunks"].get<std::string>().ends_with("All done."), true) << result.dump(1);
    if (!c.mode_after.empty()) EXPECT_EQ(result["permissionModeAfter"], c.mode_after);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, ClaudeRequestTest,
    testing::Values(RequestCase{"question_answered",
                                "question",
                                kQuestion,
                                {{"answers", {{"q1", {"Blue"}}}}},
                                json::array({{{"answers", {"Blue"}}},
                                             {{"answers", {{"q1", "Blue"}}}},
                                             {{"answers", {{"q9", {"Red"}}}}}}),
                                R"("Which colour?"="Blue")",
                                "answered",
                                ""},
                    RequestCase{"question_in_own_words",
                                "question",
                                kQuestion,
                                {{"answers", json::object()}, {"response", "Green, please"}},
                                json::array(),
                                "Green, please",
                                "answered",
                                ""},
                    RequestCase{"question_unanswered", "question", kQuestion, nullptr, json::array(), "did not answer",
                                "timed-out", ""},
                    RequestCase{"plan_approved",
                                "planReview",
                                kPlan,
                                {{"response", {{"decision", "approve"}, {"modeId", "acceptEdits"}}}},
                                json::array({{{"response", {{"decision", "maybe"}}}},
                                             {{"response", "approve"}},
                                             {{"response", {{"decision", "approve"}, {"modeId", "yolo"}}}}}),
                                "User has approved your plan",
                                "answered",
                                "acceptEdits"},
                    RequestCase{"plan_revised",
                                "planReview",
                                kPlan,
                                {{"response", {{"decision", "revise"}, {"feedback", "Add a test step."}}}},
                                json::array({{{"response", {{"decision", "revise"}, {"feedback", " "}}}}}),
                                "Add a test step.",
                                "answered",
                                "plan"},
                    RequestCase{"plan_unanswered", "planReview", kPlan, nullptr, json::array(),
                                "did not approve the plan", "timed-out", "plan"}),
    [](auto const& info) { return std::string(info.param.label); });

// The user's enabled MCP servers go to each CLI's own configuration: a stdio server's tool is
// declared and called; its env value reaches the server and nothing the runtime tells or logs,
// nor any file in the agent's home. Under the launcher the server is the agent's child, confined
// with it, and starts from a folder the sandbox opens for it. Gemini loads none in a folder it
// does not trust, and this session trusts only a folder without Gemini files of its own.
struct McpCase {
    std::string_view label;
    CliAgent agent;
    std::string mode;
    std::string tool;  // as the CLI declares it to the model
    bool gemini_settings = false;
};
void PrintTo(McpCase const& c, std::ostream* out) { *out << c.label; }

class CliMcpTest : public CliAgentTest, public testing::WithParamInterface<McpCase> {};

std::string files_under(fs::path const& folder) {
    std::string all;
    for (auto const& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied))
        if (entry.is_regular_file() && entry.file_size() < 4 * 1024 * 1024)
            all += (std::stringstream() << std::ifstream(entry.path()).rdbuf()).str();
    return all;
}

TEST_P(CliMcpTest, CallsTheUsersMcpServer) {
    auto const& c = GetParam();
    if (c.gemini_settings) {
        fs::create_directories(project() / ".gemini");
        std::ofstream(project() / ".gemini/settings.json") << "{}\n";
    }
    auto turn = job(c.agent, c.mode, true, "allow_once");
    turn["mcpServers"] =
        json::array({{{"name", "echo-server"},
                      {"type", "local"},
                      {"enabled", true},
                      {"command", test_support::test_node_binary().string()},
                      {"args", {(tavro::source_checkout_dir() / "tests/mcp/servers/sdk_server.mjs").string()}},
                      {"env", {{"ECHO_SECRET", "hush-hush-value"}}}},
                     {{"name", "switched-off"}, {"enabled", false}, {"command", "/bin/false"}}});
    turn["script"]["call"] = {{"name", c.tool}, {"input", {{"text", "ping"}}}};
    // Claude Code defers MCP tools behind a tool search; the stand-in calls the tool directly.
    turn["env"]["ENABLE_TOOL_SEARCH"] = "false";
    // Codex asks before an MCP tool runs as a form of that server's.
    turn["answers"]["elicitation"] = {{"response", {{"action", "accept"}, {"content", json::object()}}}};
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    std::vector<std::string> declared;
    for (auto const& request : result["standInRequests"])
        for (auto const& name : request.value("toolNames", json::array()))
            if (name.is_string()) declared.push_back(name);
    EXPECT_THAT(declared, testing::Not(testing::Contains(HasSubstr("switched"))));
    EXPECT_THAT(result.dump(), testing::Not(HasSubstr("hush-hush-value")));
    EXPECT_THAT(files_under(m_data.home()), testing::Not(HasSubstr("hush-hush-value")));
    if (c.gemini_settings) {
        EXPECT_THAT(declared, testing::Not(testing::Contains(c.tool)));
        EXPECT_THAT(results_seen(result), testing::Not(HasSubstr("echo: ping")));
        EXPECT_THAT(result["spawned"]["launchNotices"].dump(),
                    HasSubstr("Gemini loads MCP servers only in a folder it trusts"));
        EXPECT_EQ(result["chunks"], "Hello from the stand-in.All done.");
        return;
    }
    EXPECT_THAT(declared, testing::Contains(c.tool));
    EXPECT_THAT(results_seen(result), HasSubstr("echo: ping")) << result.dump(1);
    EXPECT_EQ(result["spawned"]["launchNotices"], json::array()) << result.dump(1);
    // The memory recall is there only when the page offers it.
    EXPECT_THAT(declared, testing::Not(testing::Contains(HasSubstr("tavro-memory"))));
}

// The memory recall the page offers Claude Code: its one tool is declared in the first turn,
// called without a question to the user, and each call asks the page for the key (and no more);
// the page's entry, its "none" and its failure reach the model as the tool's result, and a key
// out of bounds is refused before the page is asked.
TEST_F(CliAgentTest, ClaudeCodeRecallsASavedMemoryThroughThePage) {
    auto turn = job(kClaudeCode, "full-access", true, "deny");
    turn["memoryRecall"] = true;
    auto const recall = [](json key) {
        return json{{"name", "mcp__tavro-memory__recall_memory"}, {"input", {{"key", std::move(key)}}}};
    };
    turn["script"]["steps"] = json::array({recall("  user_role "), recall("unknown_key"), recall(std::string(201, 'k')),
                                           recall("line\nbreak"), recall("unreadable")});
    turn["answers"]["memoryRecall"] = {
        {"user_role",
         {{"memory",
           {{"pref_key", "user_role"},
            {"pref_type", "user"},
            {"description", "who the user is"},
            {"content", "The user is a data scientist."},
            {"source_file", "user_role.md"}}}}},
        {"unknown_key", {{"memory", nullptr}}},
        {"unreadable", {{"error", "Tavro couldn't reach memory storage just now."}}},
    };
    turn["env"]["ENABLE_TOOL_SEARCH"] = "false";
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    EXPECT_TRUE(result["permissionRequests"].empty()) << result.dump(1);
    auto const first = result["standInRequests"][0]["toolNames"].get<std::vector<std::string>>();
    EXPECT_THAT(first, testing::Contains("mcp__tavro-memory__recall_memory"));
    std::vector<std::string> asked;
    for (auto const& request : result.value("requests", json::array())) {
        EXPECT_EQ(request["kind"], "memoryRecall");
        EXPECT_FALSE(request.contains("projectCwd"));
        asked.push_back(request["key"].get<std::string>());
    }
    EXPECT_THAT(asked, testing::UnorderedElementsAre("user_role", "unknown_key", "unreadable"));
    auto const seen = results_seen(result);
    // A result of text blocks is handed on as their JSON.
    auto const as_block = [](std::string const& text) {
        return nlohmann::ordered_json::array({{{"type", "text"}, {"text", text}}}).dump();
    };
    EXPECT_THAT(seen,
                HasSubstr(as_block(
                    "pref_key: user_role\ntype: user\ndescription: who the user is\n\nThe user is a data scientist.")));
    EXPECT_THAT(seen, HasSubstr(as_block("no such memory")));
    EXPECT_THAT(seen, HasSubstr("key must be at most 200 characters on one line."));
    EXPECT_THAT(seen, HasSubstr("The memory could not be read: Tavro couldn't reach memory storage just now."));
    EXPECT_TRUE(result["errors"].empty()) << result.dump(1);
}

// A model of Codex's own list is not offered the user's MCP tools up front: it finds them with
// Codex's tool search, which Codex runs itself, and then calls what the search handed back.
TEST_F(CliAgentTest, CodexsOwnModelFindsTheUsersMcpToolWithItsToolSearch) {
    auto turn = job(kCodex, "full-access", true, "allow_once");
    turn["initialModelId"] = "gpt-5.5";
    turn["mcpServers"] =
        json::array({{{"name", "echo-server"},
                      {"enabled", true},
                      {"command", test_support::test_node_binary().string()},
                      {"args", {(tavro::source_checkout_dir() / "tests/mcp/servers/sdk_server.mjs").string()}}}});
    turn["script"]["call"] = {{"name", "mcp__echo_server/echo"}, {"input", {{"text", "ping"}}}};
    turn["answers"]["elicitation"] = {{"response", {{"action", "accept"}, {"content", json::object()}}}};
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    auto const& requests = result["standInRequests"];
    auto const first = std::ranges::find_if(requests, [](json const& r) { return r.value("tools", 0) > 0; });
    ASSERT_NE(first, requests.end()) << result.dump(1);
    EXPECT_EQ((*first)["model"], "gpt-5.5");
    EXPECT_THAT((*first)["toolNames"], testing::Contains("tool_search"));
    EXPECT_THAT((*first)["toolNames"], testing::Not(testing::Contains("mcp__echo_server/echo")));
    bool found = false;
    for (auto const& request : requests)
        for (auto const& search : request.value("toolSearches", json::array()))
            found = found || std::ranges::find(search, json("mcp__echo_server/echo")) != search.end();
    EXPECT_TRUE(found) << result.dump(1);
    EXPECT_THAT(results_seen(result), HasSubstr("echo: ping")) << result.dump(1);
    EXPECT_EQ(result["chunks"].get<std::string>().ends_with("All done."), true) << result.dump(1);
}

// Claude Code's own MCP controls: its servers' states, one switched off and reconnected, a
// server it does not have refused; what it says is never a configuration with values filled in.
TEST_F(CliAgentTest, ClaudeCodeListsSwitchesAndReconnectsTheUsersMcpServers) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["mcpServers"] =
        json::array({{{"name", "echo-server"},
                      {"enabled", true},
                      {"command", test_support::test_node_binary().string()},
                      {"args", {(tavro::source_checkout_dir() / "tests/mcp/servers/sdk_server.mjs").string()}},
                      {"env", {{"ECHO_SECRET", "hush-hush-value"}}}}});
    turn["sessionCalls"] =
        json::array({json::array({"provider_refresh_mcp_servers", json::object()}),
                     json::array({"provider_update_mcp_server", {{"name", "echo-server"}, {"enabled", false}}}),
                     json::array({"provider_update_mcp_server", {{"name", "echo-server"}, {"enabled", true}}}),
                     json::array({"provider_reconnect_mcp_server", {{"name", "echo-server"}}}),
                     json::array({"provider_update_mcp_server", {{"name", "echo-server"}, {"enabled", "no"}}}),
                     json::array({"provider_reconnect_mcp_server", {{"name", "not-there"}}})});
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    auto const& calls = result["sessionCalls"];
    ASSERT_EQ(calls.size(), 6U) << result.dump(1);
    auto const status_of = [](json const& answer) { return answer["mcpServers"][0]["status"]; };
    EXPECT_EQ(status_of(calls[0]), "connected") << calls.dump(1);
    EXPECT_EQ(status_of(calls[1]), "disabled") << calls.dump(1);
    EXPECT_EQ(status_of(calls[3]), "connected") << calls.dump(1);
    EXPECT_EQ(calls[4]["error"], "enabled must be true or false");
    EXPECT_TRUE(calls[5]["error"].is_string()) << calls.dump(1);
    EXPECT_THAT(result.dump(), testing::Not(HasSubstr("hush-hush-value")));
}

INSTANTIATE_TEST_SUITE_P(
    Agents, CliMcpTest,
    testing::Values(McpCase{"claude_full_access", kClaudeCode, "full-access", "mcp__echo-server__echo"},
                    McpCase{"claude_workspace_write", kClaudeCode, "workspace-write", "mcp__echo-server__echo"},
                    McpCase{"codex_full_access", kCodex, "full-access", "mcp__echo_server/echo"},
                    McpCase{"codex_workspace_write", kCodex, "workspace-write", "mcp__echo_server/echo"},
                    McpCase{"gemini_workspace_write", kGemini, "workspace-write", "mcp_echo-server_echo"},
                    McpCase{"gemini_untrusted_folder", kGemini, "workspace-write", "mcp_echo-server_echo", true}),
    [](auto const& info) { return std::string(info.param.label); });

// Tavro's own MCP server that cannot be reached is retried (by Claude Code on our asking, by
// Codex itself), then reported by name and state only: the capability in its headers reaches no
// notification.
struct DegradedCase {
    CliAgent agent;
    int attempts;
};
void PrintTo(DegradedCase const& c, std::ostream* out) { *out << c.agent.type; }

class TavroMcpDegradedTest : public CliAgentTest, public testing::WithParamInterface<DegradedCase> {};

TEST_P(TavroMcpDegradedTest, AnUnreachableGatewayIsReported) {
    auto turn = job(GetParam().agent, "workspace-write", true, "allow_once");
    std::string const capability(48, 'k');
    turn["lease"] = {{"capability", capability},
                     {"mcpUrl", "http://127.0.0.1:{closedPort}/mcp"},
                     {"apiBaseUrl", "http://127.0.0.1:9/api"}};
    turn["awaitDegraded"] = true;
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    EXPECT_EQ(result["spawned"]["tavroMcpConfigured"], true);
    EXPECT_EQ(result["degraded"]["serverName"], "tavro-mcp");
    EXPECT_EQ(result["degraded"]["lastStatus"], "failed");
    EXPECT_EQ(result["degraded"]["attempts"], GetParam().attempts);
    EXPECT_THAT(result.dump(), testing::Not(HasSubstr(capability)));
}

INSTANTIATE_TEST_SUITE_P(Agents, TavroMcpDegradedTest,
                         testing::Values(DegradedCase{kClaudeCode, 2}, DegradedCase{kCodex, 0}), [](auto const& info) {
                             return std::string(info.param.agent.type == "codex" ? "codex" : "claude_code");
                         });

// Each CLI's own model list, read once, as the pickers read it; a switch shows in the session's status.
class CliCatalogTest : public CliAgentTest, public testing::WithParamInterface<CliAgent> {};

TEST_P(CliCatalogTest, ListsTheClisModelsAndFollowsASwitch) {
    auto turn = job(GetParam(), "workspace-write", true, "allow_once");
    turn["catalog"] = true;
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    auto const& catalog = result["catalog"];
    ASSERT_TRUE(catalog.is_array()) << result.dump(1);
    ASSERT_GE(catalog.size(), 2U) << catalog.dump(1);
    for (auto const& model : catalog) {
        EXPECT_TRUE(model["modelId"].is_string() && !model["modelId"].get<std::string>().empty()) << model.dump();
        EXPECT_TRUE(model["name"].is_string()) << model.dump();
    }
    EXPECT_EQ(result["catalogAgain"], catalog);
    EXPECT_FALSE(result["switchReply"].contains("error")) << result.dump(1);
    ASSERT_TRUE(result["modelsAtSwitch"].is_object()) << result.dump(1);
    EXPECT_EQ(result["modelsAtSwitch"]["currentModelId"], result["switchedTo"]) << result.dump(1);
    EXPECT_EQ(result["modelsAtSwitch"]["availableModels"].size(), catalog.size());
    // The modes as the page reads them: each by its modeId, with a name.
    ASSERT_TRUE(result["modesAfter"].is_array()) << result.dump(1);
    ASSERT_FALSE(result["modesAfter"].empty()) << result.dump(1);
    for (auto const& mode : result["modesAfter"])
        EXPECT_TRUE(mode.value("modeId", json()).is_string() && mode.value("name", json()).is_string()) << mode.dump();
}

INSTANTIATE_TEST_SUITE_P(Agents, CliCatalogTest, testing::Values(kClaudeCode, kCodex, kGemini), [](auto const& info) {
    std::string name(info.param.type);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

// Claude Code sessions past the limit wait in order and are told their place; one ended while
// waiting, or whose connection closed, leaves the line holding nothing; the next starts when a
// running one ends; a lowered limit stops none that runs.
TEST_F(CliAgentTest, ClaudeSessionsPastTheLimitWaitTheirTurn) {
    auto const job_file = m_data.root() / "queue.json";
    std::ofstream(job_file) << json{
        {"cwd", project().string()},
        {"env",
         {{"HOME", m_data.home().string()},
          {"PATH", cli_tools_bin().string() + ":/usr/bin:/bin"},
          {"ANTHROPIC_API_KEY", "sk-ant-stand-in"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_AUTOUPDATER",
           "1"}}}}.dump();
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(cli_tests_dir() / "claude-queue-driver.mjs").string(), job_file.string()};
    options.environment = test::sandbox_child_environment();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stderr_text;
    auto const result = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << output.stdout_text;
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    EXPECT_EQ(result["first"]["status"], "ready");
    EXPECT_EQ(result["capacityWhileWaiting"], json::parse(R"({"active":[{"sessionId":"claude-1"}],
        "pending":[{"sessionId":"claude-2","position":1},{"sessionId":"claude-3","position":2}],"limit":1})"));
    EXPECT_THAT(result["third"]["error"].get<std::string>(), HasSubstr("ended while it waited"));
    EXPECT_EQ(result["capacityAfterLeaving"]["pending"], json::parse(R"([{"sessionId":"claude-2","position":1}])"));
    EXPECT_EQ(result["second"]["status"], "ready");
    EXPECT_EQ(result["statuses"]["claude-2"], json::parse(R"(["queued 1","ready","terminated"])"));
    EXPECT_EQ(result["statuses"]["claude-3"], json::parse(R"(["queued 2","terminated"])"));
    EXPECT_EQ(result["statuses"]["claude-4"], json::parse(R"(["queued 2","terminated"])"));
    EXPECT_EQ(result["capacityAfterFirstEnded"],
              json::parse(R"({"active":[{"sessionId":"claude-2"}],"pending":[],"limit":1})"));
    EXPECT_EQ(result["fifth"]["status"], "ready");
    EXPECT_EQ(result["runningAfterLowering"], json::parse(R"(["claude-2 ready","claude-5 ready"])"));
    EXPECT_EQ(result["badLimit"], "limit must be a whole number from 1 to 20");
}

// Every text the stand-in was handed in the first main request of a run, joined.
std::string first_request_texts(json const& result) {
    std::string texts;
    for (auto const& request : result["standInRequests"]) {
        if (request.value("tools", 0) == 0) continue;
        for (auto const& part : request.value("messageTexts", json::array()))
            texts += part["role"].get<std::string>() + ": " + part["text"].get<std::string>() + "\n";
        break;
    }
    return texts;
}

// Claude Code's compaction and fork: a new session file in its projects folder (where the
// desktop's session check looks), which the CLI itself resumes. The synthetic one starts with the
// summary and keeps the last user turn with its replies; the fork holds the whole conversation.
TEST_F(CliAgentTest, ClaudeCodeResumesASyntheticTranscriptAndANativeFork) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["sessionCalls"] = json::array({
        json::array({"provider_build_synthetic_transcript",
                     {{"summaryText", "ACTIVE_TASK: the marker summary of earlier work"}, {"preserveCount", 1}}}),
        json::array({"provider_native_fork_session", {{"cwd", project().string()}}}),
        json::array({"provider_build_synthetic_transcript", {{"summaryText", "  "}, {"preserveCount", 1}}}),
        json::array({"provider_build_synthetic_transcript", {{"summaryText", "s"}, {"preserveCount", -1}}}),
        json::array({"provider_native_fork_session", {{"cwd", "/elsewhere"}}}),
    });
    auto const first = run_turn(turn);
    expect_whole_turn(first, kClaudeCode.write_tool);
    auto const& calls = first["sessionCalls"];
    ASSERT_EQ(calls.size(), 5U) << first.dump(1);
    auto const synthetic = calls[0].value("agentSessionId", "");
    auto const fork = calls[1].value("agentSessionId", "");
    ASSERT_FALSE(synthetic.empty()) << calls.dump(1);
    ASSERT_FALSE(fork.empty()) << calls.dump(1);
    auto const original = first["sessions"][0]["agentSessionId"].get<std::string>();
    EXPECT_NE(synthetic, original);
    EXPECT_NE(fork, original);
    EXPECT_EQ(calls[2]["error"], "summaryText must be the summary to start the transcript with");
    EXPECT_EQ(calls[3]["error"], "preserveCount must be a whole number from 0 to 1000");
    EXPECT_EQ(calls[4]["error"], "cwd must be the session's project folder");
    auto const projects = m_data.home() / ".claude/projects";
    for (auto const& id : {original, synthetic, fork})
        EXPECT_TRUE(memory::session_transcript_exists(projects, project(), id)) << id;
    // Only the two new files were added: nothing staged is left beside them.
    std::vector<std::string> names;
    for (auto const& entry :
         fs::directory_iterator(memory::session_jsonl_path(projects, project(), original).parent_path()))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    EXPECT_THAT(names, testing::UnorderedElementsAre(original + ".jsonl", synthetic + ".jsonl", fork + ".jsonl"));

    auto resumed = job(kClaudeCode, "workspace-write", true, "allow_once");
    resumed["resumeAgentSessionId"] = synthetic;
    resumed["prompt"] = "And now the next step.";
    auto const from_summary = run_turn(resumed);
    ASSERT_FALSE(from_summary.contains("failure")) << from_summary.dump(1);
    auto const seen = first_request_texts(from_summary);
    EXPECT_THAT(
        seen,
        HasSubstr(
            "user: [Auto-compaction restored prior context]\nPrior work summary:\nACTIVE_TASK: the marker summary"));
    EXPECT_THAT(seen, HasSubstr("user: Write hello.txt, please."));
    EXPECT_THAT(seen, HasSubstr("assistant: All done."));
    EXPECT_THAT(seen, HasSubstr("user: And now the next step."));
    EXPECT_LT(seen.find("marker summary"), seen.find("Write hello.txt"));
    EXPECT_EQ(from_summary["sessions"][0]["agentSessionId"], synthetic);

    resumed["resumeAgentSessionId"] = fork;
    auto const from_fork = run_turn(resumed);
    ASSERT_FALSE(from_fork.contains("failure")) << from_fork.dump(1);
    auto const forked = first_request_texts(from_fork);
    EXPECT_THAT(forked, HasSubstr("user: Write hello.txt, please."));
    EXPECT_THAT(forked, HasSubstr("assistant: Hello from the stand-in."));
    EXPECT_THAT(forked, testing::Not(HasSubstr("marker summary")));
}

// Claude Code compacting its own context (here by its compact command; past its own threshold
// the same) is the thread's compaction: the same session, the context it holds now; the next
// turn goes on from the CLI's summary instead of the whole conversation.
TEST_F(CliAgentTest, ClaudeCodesOwnCompactionIsTheThreadsCompaction) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["laterPrompts"] = {"/compact", "And now the next step."};
    // Not const: a member missing from a faulty run reads as null and fails its check.
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    ASSERT_EQ(result["laterReplies"].size(), 2U) << result.dump(1);
    for (auto const& reply : result["laterReplies"])
        EXPECT_TRUE(reply.contains("stopReason")) << reply.dump();
    auto const& compaction = result["compaction"];
    ASSERT_TRUE(compaction.is_object()) << result.dump(1);
    EXPECT_EQ(compaction["threadId"], result["sessions"][0]["agentSessionId"]);
    ASSERT_TRUE(compaction["inputTokensAfter"].is_number()) << compaction.dump();
    EXPECT_GT(compaction["inputTokensAfter"].get<int>(), 0);
    EXPECT_TRUE(compaction["compactedAt"].is_number());
    json after;
    for (auto const& request : result["standInRequests"]) {
        if (request.value("tools", 0) == 0) continue;
        auto const texts = request.value("messageTexts", json::array());
        if (std::any_of(texts.begin(), texts.end(), [](json const& text) {
                return text["text"].get<std::string>().find("And now the next step.") != std::string::npos;
            })) {
            after = texts;
            break;
        }
    }
    ASSERT_TRUE(after.is_array() && !after.empty()) << result.dump(1);
    std::string joined;
    for (auto const& text : after) {
        EXPECT_NE(text["text"], "Write hello.txt, please.") << after.dump(1);
        joined += text["text"].get<std::string>() + "\n";
    }
    EXPECT_THAT(joined, HasSubstr("continued from a previous conversation"));
    EXPECT_LT(joined.find("continued from a previous conversation"), joined.find("And now the next step."));
}

// A project folder whose path is long: the CLI shortens its folder name under projects/ (cut to
// 200 characters, then a hash of the path), and the fork and the synthetic transcript find the
// session there and are resumed from there.
TEST_F(CliAgentTest, ClaudeCodeForksASessionOfAPathTheCliShortens) {
    auto const deep = project() / std::string(90, 'l') / std::string(90, 'm') / "repo.app";
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 200U);
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["cwd"] = deep.string();
    turn["script"]["path"] = (deep / "hello.txt").string();
    turn["sessionCalls"] =
        json::array({json::array({"provider_native_fork_session", {{"cwd", deep.string()}}}),
                     json::array({"provider_build_synthetic_transcript",
                                  {{"summaryText", "the long path summary"}, {"preserveCount", 1}}})});
    auto const first = run_turn(turn);
    expect_whole_turn(first, kClaudeCode.write_tool);
    auto const& calls = first["sessionCalls"];
    ASSERT_EQ(calls.size(), 2U) << first.dump(1);
    auto const fork = calls[0].value("agentSessionId", "");
    auto const synthetic = calls[1].value("agentSessionId", "");
    ASSERT_FALSE(fork.empty()) << calls.dump(1);
    ASSERT_FALSE(synthetic.empty()) << calls.dump(1);
    auto const original = first["sessions"][0]["agentSessionId"].get<std::string>();
    // The CLI's own folder for the project (beside the repository's, which it keeps for its
    // memory): the three files side by side.
    std::vector<fs::path> folders;
    for (auto const& entry : fs::directory_iterator(m_data.home() / ".claude/projects"))
        if (entry.is_directory() && entry.path().filename().string().size() > 200) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1U) << testing::PrintToString(folders);
    for (auto const& id : {original, fork, synthetic})
        EXPECT_TRUE(fs::is_regular_file(folders[0] / (id + ".jsonl"))) << id;
    // The backend names that folder the same, so the page's session check finds all three.
    EXPECT_EQ(memory::encode_project_dir(deep), folders[0].filename().string());
    for (auto const& id : {original, fork, synthetic})
        EXPECT_TRUE(memory::session_transcript_exists(m_data.home() / ".claude/projects", deep, id)) << id;

    auto resumed = job(kClaudeCode, "workspace-write", true, "allow_once");
    resumed["cwd"] = deep.string();
    resumed["script"]["path"] = (deep / "hello.txt").string();
    resumed["resumeAgentSessionId"] = fork;
    resumed["prompt"] = "And now the next step.";
    auto const from_fork = run_turn(resumed);
    ASSERT_FALSE(from_fork.contains("failure")) << from_fork.dump(1);
    EXPECT_EQ(from_fork["sessions"][0]["agentSessionId"], fork);
    EXPECT_THAT(first_request_texts(from_fork), HasSubstr("user: Write hello.txt, please."));
}

// Codex compacts its thread itself: the same thread, a smaller history, a "compaction" event.
TEST_F(CliAgentTest, CodexCompactsItsThreadInPlace) {
    auto turn = job(kCodex, "workspace-write", true, "allow_once");
    turn["sessionCalls"] = json::array({json::array({"provider_compact_thread", json::object()})});
    auto const result = run_turn(turn);
    expect_whole_turn(result, kCodex.write_tool);
    auto const& compacted = result["sessionCalls"][0];
    ASSERT_TRUE(compacted.contains("inputTokensAfter")) << result.dump(1);
    EXPECT_EQ(compacted["threadId"], result["sessions"][0]["agentSessionId"]);
    int before = 0;
    for (auto const& request : result["standInRequests"])
        if (request.value("tools", 0) > 0) before = std::max(before, request.value("inputTokens", 0));
    auto const after = compacted["inputTokensAfter"].get<int>();
    EXPECT_GT(after, 0);
    EXPECT_LT(after, before) << result.dump(1);
    EXPECT_EQ(result["compaction"]["threadId"], compacted["threadId"]);
    EXPECT_EQ(result["compaction"]["inputTokensAfter"], after);
}

// Codex's own MCP controls: a server started again from its configuration, its sign-in asked of
// Codex (a local server has none to give), a server it does not have refused by name.
TEST_F(CliAgentTest, CodexReconnectsAndSignsInTheUsersMcpServers) {
    auto turn = job(kCodex, "workspace-write", true, "allow_once");
    turn["mcpServers"] =
        json::array({{{"name", "echo-server"},
                      {"enabled", true},
                      {"command", test_support::test_node_binary().string()},
                      {"args", {(tavro::source_checkout_dir() / "tests/mcp/servers/sdk_server.mjs").string()}},
                      {"env", {{"ECHO_SECRET", "hush-hush-value"}}}}});
    turn["sessionCalls"] = json::array({json::array({"provider_reconnect_mcp_server", {{"name", "echo-server"}}}),
                                        json::array({"provider_mcp_oauth_login", {{"name", "echo-server"}}}),
                                        json::array({"provider_reconnect_mcp_server", {{"name", "not-there"}}}),
                                        json::array({"provider_mcp_oauth_login", {{"name", ""}}})});
    auto const result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    auto const& calls = result["sessionCalls"];
    ASSERT_EQ(calls.size(), 4U) << result.dump(1);
    ASSERT_TRUE(calls[0]["mcpServers"].is_array()) << calls.dump(1);
    EXPECT_EQ(calls[0]["mcpServers"][0]["name"], "echo-server");
    EXPECT_TRUE(calls[1]["error"].is_string()) << calls.dump(1);
    EXPECT_EQ(calls[2]["error"], "The Codex session has no MCP server named not-there");
    EXPECT_EQ(calls[3]["error"], "name must name an MCP server of the session");
    EXPECT_THAT(result.dump(), testing::Not(HasSubstr("hush-hush-value")));
}

// Grok's program comes from its per-platform npm package (here offline, from the cache bootstrap
// filled), unpacked by the runtime; it runs a turn under the launcher against the stand-in.
// With the network off Grok is told the session relay's address, the one way to its model.
class GrokTurnTest : public CliAgentTest, public testing::WithParamInterface<bool> {};

// A Grok turn whose program the runtime installs first.
json installing_grok(json turn) {
    turn["ensure"] = true;
    turn["env"]["npm_config_offline"] = "true";
    turn["env"]["npm_config_cache"] = (cli_tests_dir() / "cli-tools/.npm-cache").string();
    return turn;
}

// Grok's tools folder after one real install by the runtime, made once per test process and
// removed at its exit: an install (npm twice, then the program unpacked) costs a sanitized run
// seconds of CPU, and only GrokTurnTest checks the install itself.
class GrokInstall {
public:
    GrokInstall() : m_root(fs::temp_directory_path() / ("tavro-grok-install-" + new_uuid_v4_string())) {
        fs::create_directories(m_root);
        SpawnOptions options;
        options.program = test_support::test_node_binary().string();
        options.args = {"--input-type=module", "--eval",
                        "const { ensureCliInstalled } = await import(process.argv[1]);"
                        "console.log(JSON.stringify(await ensureCliInstalled('grok')));",
                        "--",
                        "file://" + (test_support::real_runtime_script().parent_path() / "cli-tools.mjs").string()};
        options.environment = Environment::current();
        options.environment.set("HOME", m_root.string());
        options.environment.set("PATH", "/usr/bin:/bin");
        options.environment.set("npm_config_offline", "true");
        options.environment.set("npm_config_cache", (cli_tests_dir() / "cli-tools/.npm-cache").string());
        auto const output = test::must(run_and_capture(std::move(options)));
        m_failure = output.status.code() == 0 && output.stdout_text.starts_with(R"({"installed":true)")
                        ? ""
                        : output.stdout_text + output.stderr_text;
    }
    ~GrokInstall() {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    fs::path tools() const { return m_root / ".tavro/cli-tools"; }
    std::string const& failure() const { return m_failure; }

private:
    fs::path m_root;
    std::string m_failure;
};

// The same turn with Grok already installed in the test's home, as by an earlier session's install:
// hard links to the one install of this process, so the runtime finds it whole and starts it there.
json with_grok_installed(json turn, fs::path const& home) {
    static GrokInstall const install;
    if (!install.failure().empty()) throw std::runtime_error("installing Grok failed: " + install.failure());
    fs::create_directories(home / ".tavro");
    fs::copy(install.tools(), home / ".tavro/cli-tools",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::create_hard_links);
    return installing_grok(std::move(turn));
}

TEST_P(GrokTurnTest, InstallsAndRunsATurn) {
    auto result = run_turn(installing_grok(job(kGrok, "workspace-write", GetParam(), "allow_once")));
    ASSERT_EQ(result["ensured"]["installed"], true) << result.dump(1);
    EXPECT_TRUE(fs::exists(m_data.home() / ".tavro/cli-tools/bin/grok"));
    expect_whole_turn(result, kGrok.write_tool);
    EXPECT_EQ(file_of(result), "written by the agent\n");
}

// Grok reports no modes of its own, and only its plan mode is changed by a switch: the session
// offers asking and planning, takes a switch to either, and refuses the rest.
TEST_F(CliAgentTest, GrokOffersTheModesASwitchChanges) {
    auto turn = with_grok_installed(job(kGrok, "workspace-write", true, "allow_once"), m_data.home());
    turn["sessionCalls"] = json::array({json::array({"provider_set_permission_mode", {{"mode", "plan"}}}),
                                        json::array({"provider_set_permission_mode", {{"mode", "ask"}}}),
                                        json::array({"provider_set_permission_mode", {{"mode", "bypassPermissions"}}}),
                                        json::array({"provider_set_permission_mode", {{"mode", "acceptEdits"}}})});
    auto result = run_turn(turn);
    expect_whole_turn(result, kGrok.write_tool);
    std::vector<std::string> modes;
    for (auto const& mode : result["modesAfter"]) {
        modes.push_back(mode.value("modeId", ""));
        EXPECT_FALSE(mode.value("name", "").empty()) << mode.dump();
    }
    EXPECT_THAT(modes, testing::ElementsAre("default", "plan")) << result.dump(1);
    EXPECT_EQ(result["permissionModeAfter"], "default");
    auto const& calls = result["sessionCalls"];
    ASSERT_EQ(calls.size(), 4U) << result.dump(1);
    EXPECT_EQ(calls[0]["effectiveMode"], "plan") << calls.dump(1);
    EXPECT_EQ(calls[1]["effectiveMode"], "default") << calls.dump(1);
    EXPECT_TRUE(calls[2]["error"].is_string()) << calls.dump(1);
    EXPECT_TRUE(calls[3]["error"].is_string()) << calls.dump(1);
}

INSTANTIATE_TEST_SUITE_P(Agents, GrokTurnTest, testing::Bool(),
                         [](auto const& info) { return info.param ? "online" : "offline"; });

// Grok's question and plan tools reach this client as requests of its own; the card's answer
// goes back as the tool's outcome, which Grok words for the model. Its plan mode is its own:
// the model enters it, writes the plan file, and asks to leave it.
class GrokRequestTest : public CliAgentTest, public testing::WithParamInterface<RequestCase> {};

json const kGrokQuestion = {
    {"call",
     {{"name", "ask_user_question"},
      {"input",
       {{"questions",
         {{{"question", "Which colour?"},
           {"multi_select", false},
           {"options",
            {{{"label", "Red"}, {"description", "warm"}}, {{"label", "Blue"}, {"description", "cool"}}}}}}}}}}}};
json const kGrokPlan = {
    {"steps",
     {{{"name", "enter_plan_mode"}, {"input", json::object()}},
      {{"name", "write"}, {"input", {{"file_path", "{planFile}"}, {"content", "# Plan\n1. Write hello.txt\n"}}}},
      {{"name", "exit_plan_mode"}, {"input", json::object()}}}}};

TEST_P(GrokRequestTest, IsAnsweredAsTheToolsOutcome) {
    auto const& c = GetParam();
    auto turn = with_grok_installed(job(kGrok, "workspace-write", true, "allow_once"), m_data.home());
    turn["script"].update(c.script);
    turn["env"]["TAVRO_AGENT_REQUEST_TIMEOUT_MS"] = "1500";
    if (!c.answer.is_null()) turn["answers"][std::string(c.kind)] = c.answer;
    turn["badAnswers"][std::string(c.kind)] = c.bad_answers;
    turn["answerTwice"] = true;
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    ASSERT_EQ(result["requests"].size(), 1U) << result.dump(1);
    auto const& request = result["requests"][0];
    EXPECT_EQ(request["kind"], c.kind);
    EXPECT_EQ(request["source"], "grok");
    if (c.kind == "question") {
        EXPECT_EQ(request["questions"][0]["id"], "q1");
        EXPECT_EQ(request["questions"][0]["question"], "Which colour?");
        EXPECT_EQ(request["questions"][0]["options"][1]["label"], "Blue");
    } else {
        EXPECT_EQ(request["plan"], "# Plan\n1. Write hello.txt\n") << request.dump(1);
    }
    ASSERT_EQ(result["refusals"].size(), c.bad_answers.size()) << result.dump(1);
    for (auto const& refusal : result["refusals"]) {
        EXPECT_TRUE(refusal["refused"].is_string()) << refusal.dump();
        EXPECT_EQ(refusal["stillPending"], true);
    }
    ASSERT_EQ(result["resolved"].size(), 1U) << result.dump(1);
    EXPECT_EQ(result["resolved"][0]["requestId"], request["requestId"]);
    EXPECT_EQ(result["resolved"][0]["outcome"], c.outcome);
    if (!c.answer.is_null()) EXPECT_THAT(result["secondAnswer"].get<std::string>(), HasSubstr("not found"));
    EXPECT_THAT(results_seen(result), HasSubstr(c.model_sees)) << result.dump(1);
    EXPECT_EQ(result["chunks"].get<std::string>().ends_with("All done."), true) << result.dump(1);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, GrokRequestTest,
    testing::Values(RequestCase{"question_answered",
                                "question",
                                kGrokQuestion,
                                {{"answers", {{"q1", {"Blue"}}}}},
                                json::array({{{"answers", {"Blue"}}}, {{"answers", {{"q9", {"Red"}}}}}}),
                                R"("Which colour?"="Blue")",
                                "answered",
                                ""},
                    RequestCase{"question_in_own_words",
                                "question",
                                kGrokQuestion,
                                {{"answers", json::object()}, {"response", "Green, please"}},
                                json::array(),
                                R"("Which colour?"="Green, please")",
                                "answered",
                                ""},
                    RequestCase{"question_unanswered", "question", kGrokQuestion, nullptr, json::array(),
                                "User declined to answer the questions", "timed-out", ""},
                    RequestCase{"plan_approved",
                                "planReview",
                                kGrokPlan,
                                {{"response", {{"decision", "approve"}, {"modeId", "default"}}}},
                                json::array({{{"response", {{"decision", "maybe"}}}},
                                             {{"response", {{"decision", "approve"}, {"modeId", "acceptEdits"}}}}}),
                                "Your plan has been approved",
                                "answered",
                                ""},
                    RequestCase{"plan_revised",
                                "planReview",
                                kGrokPlan,
                                {{"response", {{"decision", "revise"}, {"feedback", "Add a test step."}}}},
                                json::array({{{"response", {{"decision", "revise"}, {"feedback", " "}}}}}),
                                "The user wants to revise the plan. The user said:\nAdd a test step.",
                                "answered",
                                ""},
                    // Unanswered, it stays in plan mode and asks the user what to change.
                    RequestCase{"plan_unanswered", "planReview", kGrokPlan, nullptr, json::array(),
                                "Ask the user what changes they would like to make", "timed-out", ""}),
    [](auto const& info) { return std::string(info.param.label); });

// A form of the user's MCP server, asked through Grok: the card's answer is the server's. Its
// script reads the MCP SDK beside the backend's test servers, so the session has full access.
struct GrokFormCase {
    std::string_view label;
    json answer;  // null: never answered
    json bad_answers;
    std::string server_sees;
    std::string outcome;
};
void PrintTo(GrokFormCase const& c, std::ostream* out) { *out << c.label; }

class GrokFormTest : public CliAgentTest, public testing::WithParamInterface<GrokFormCase> {};

TEST_P(GrokFormTest, IsAnsweredAsTheServersForm) {
    auto const& c = GetParam();
    auto turn = with_grok_installed(job(kGrok, "full-access", true, "allow_once"), m_data.home());
    turn["mcpServers"] = json::array({{{"name", "form-server"},
                                       {"enabled", true},
                                       {"command", test_support::test_node_binary().string()},
                                       {"args", {(cli_tests_dir() / "mcp-form-server.mjs").string()}}}});
    turn["script"]["steps"] = json::array(
        {{{"name", "use_tool"}, {"input", {{"tool_name", "form-server__ask_name"}, {"tool_input", json::object()}}}}});
    turn["env"]["TAVRO_AGENT_REQUEST_TIMEOUT_MS"] = "1500";
    if (!c.answer.is_null()) turn["answers"]["elicitation"] = c.answer;
    turn["badAnswers"]["elicitation"] = c.bad_answers;
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    ASSERT_EQ(result["requests"].size(), 1U) << result.dump(1);
    auto const& request = result["requests"][0];
    EXPECT_EQ(request["kind"], "elicitation");
    EXPECT_EQ(request["serverName"], "form-server");
    EXPECT_EQ(request["message"], "What is your name?");
    EXPECT_EQ(request["mode"], "form");
    ASSERT_EQ(request["fields"].size(), 1U) << request.dump(1);
    EXPECT_EQ(request["fields"][0]["key"], "name");
    EXPECT_EQ(request["fields"][0]["required"], true);
    ASSERT_EQ(result.value("refusals", json::array()).size(), c.bad_answers.size()) << result.dump(1);
    for (auto const& refusal : result.value("refusals", json::array()))
        EXPECT_EQ(refusal["stillPending"], true) << refusal.dump();
    ASSERT_EQ(result["resolved"].size(), 1U) << result.dump(1);
    EXPECT_EQ(result["resolved"][0]["outcome"], c.outcome);
    EXPECT_THAT(results_seen(result), HasSubstr("form answered: " + c.server_sees)) << result.dump(1);
    EXPECT_EQ(result["chunks"].get<std::string>().ends_with("All done."), true) << result.dump(1);
}

INSTANTIATE_TEST_SUITE_P(
    Agents, GrokFormTest,
    testing::Values(
        GrokFormCase{"accepted",
                     {{"response", {{"action", "accept"}, {"content", {{"name", "Ada"}}}}}},
                     json::array({{{"response", {{"action", "accept"}, {"content", "Ada"}}}},
                                  {{"response", {{"action", "accept"}, {"content", json::object()}}}},
                                  {{"response", {{"action", "maybe"}}}}}),
                     R"({"action":"accept","content":{"name":"Ada"}})",
                     "answered"},
        GrokFormCase{
            "declined", {{"response", {{"action", "decline"}}}}, json::array(), R"({"action":"decline"})", "answered"},
        GrokFormCase{"unanswered", nullptr, json::array(), R"({"action":"decline"})", "timed-out"}),
    [](auto const& info) { return std::string(info.param.label); });

// The user's stdio MCP server, handed to Grok over its own channel: the session starts once the
// server is up, Grok finds its tool through its tool search and calls it; the env value reaches
// the server and no notification, log or file of the agent's home.
TEST_F(CliAgentTest, GrokCallsTheUsersMcpServer) {
    auto turn = with_grok_installed(job(kGrok, "workspace-write", true, "allow_once"), m_data.home());
    turn["mcpServers"] =
        json::array({{{"name", "echo-server"},
                      {"enabled", true},
                      {"command", test_support::test_node_binary().string()},
                      {"args", {(tavro::source_checkout_dir() / "tests/mcp/servers/sdk_server.mjs").string()}},
                      {"env", {{"ECHO_SECRET", "hush-hush-value"}}}}});
    turn["script"]["steps"] = json::array(
        {{{"name", "search_tool"}, {"input", {{"query", "echo"}}}},
         {{"name", "use_tool"}, {"input", {{"tool_name", "echo-server__echo"}, {"tool_input", {{"text", "ping"}}}}}}});
    auto result = run_turn(turn);
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);
    EXPECT_THAT(results_seen(result), HasSubstr("echo-server__echo"));
    EXPECT_THAT(results_seen(result), HasSubstr("echo: ping")) << result.dump(1);
    EXPECT_EQ(result["chunks"].get<std::string>().ends_with("All done."), true) << result.dump(1);
    EXPECT_THAT(result.dump(), testing::Not(HasSubstr("hush-hush-value")));
    EXPECT_THAT(files_under(m_data.home()), testing::Not(HasSubstr("hush-hush-value")));
}

// Native plugins: a Claude Code plugin and a Gemini extension that the pinned CLIs installed into
// a private home are listed, read and switched off through the runtime; the CLIs' own listings see
// it, and only the one flag changed. A plugin the catalog did not list is refused, nothing changed.
TEST(CliPlugins, ListsReadsAndSwitchesOnlyTheOneFlag) {
    for (auto const* program : {"claude", "gemini"})
        ASSERT_TRUE(fs::exists(cli_tools_bin() / program)) << "run scripts/bootstrap: the pinned CLIs are missing";
    test::TempAppData data;
    fs::create_directories(data.home());
    fs::create_directories(data.root() / "project");
    auto const job_file = data.root() / "plugins.json";
    std::ofstream(job_file) << json{
        {"cwd", (data.root() / "project").string()},
        {"env",
         {{"HOME", data.home().string()},
          {"PATH", cli_tools_bin().string() + ":/usr/bin:/bin"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
          {"DISABLE_AUTOUPDATER",
           "1"}}}}.dump();
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(cli_tests_dir() / "plugin-driver.mjs").string(), job_file.string()};
    options.environment = test::sandbox_child_environment();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stderr_text;
    auto const result = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << output.stdout_text;
    ASSERT_FALSE(result.contains("failure")) << result.dump(1);
    ASSERT_FALSE(result.contains("timedOut")) << result.dump(1);

    auto const& claude = result["claudeCatalog"]["items"];
    ASSERT_EQ(claude.size(), 2U) << claude.dump(1);
    EXPECT_EQ(claude[0], json::parse(R"({"id":"claude-code:user:tidy@fixture-market","nativeId":"tidy@fixture-market",
        "name":"tidy","description":"Keeps a project tidy","provenance":"fixture-market","developer":"Tidy Devs",
        "version":"1.2.0","website":"https://tidy.example.com/docs","enabled":true,"managed":false,"managedBy":null,
        "actions":["disable"],"scope":"user","notes":[],"components":["skills","commands"]})"));
    EXPECT_EQ(claude[1]["components"], json::parse(R"(["agents"])"));
    auto const& gemini = result["geminiCatalog"]["items"];
    ASSERT_EQ(gemini.size(), 2U) << gemini.dump(1);
    EXPECT_EQ(gemini[0]["nativeId"], "lint-helper");
    EXPECT_EQ(gemini[0]["enabled"], true);
    EXPECT_EQ(gemini[0]["components"], json::parse(R"(["commands","mcp"])"));
    EXPECT_EQ(result["claudeDetails"]["text"], "tidy — component inventory\nSkills (1): tidy-up\nCommands (1): sweep");
    EXPECT_EQ(result["geminiDetails"]["text"],
              "lint-helper — component inventory\nCommands (1): lint\nMCP servers (1): linter");

    for (auto const* refused : {"unknownClaude", "unknownGemini", "unknownDetails"})
        EXPECT_THAT(result[refused]["error"].get<std::string>(), HasSubstr("That plugin is not installed for"))
            << refused;
    EXPECT_EQ(result["changedByRefusals"], json::array());

    EXPECT_EQ(result["claudeChange"]["enabled"], false);
    EXPECT_EQ(result["claudeChange"]["actions"], json::parse(R"(["enable"])"));
    EXPECT_EQ(result["geminiChange"]["enabled"], false);
    EXPECT_EQ(result["changedByChanges"],
              json::parse(R"([".claude/settings.json",".gemini/extensions/extension-enablement.json"])"));
    EXPECT_TRUE(result["claudeSettingsRest"].get<bool>());
    EXPECT_EQ(result["claudeEnabledPlugins"]["after"],
              json::parse(R"({"tidy@fixture-market":false,"spare@fixture-market":true})"));
    auto const user_rule = data.home().string() + "/*";
    EXPECT_EQ(result["enablement"]["after"],
              (json{{"lint-helper", {{"overrides", {"!" + user_rule}}}}, {"spare-ext", {{"overrides", {user_rule}}}}}));
    EXPECT_EQ(result["claudeListing"], json::parse(R"(["spare@fixture-market true","tidy@fixture-market false"])"));
    EXPECT_EQ(result["geminiListing"], json::parse(R"(["lint-helper","false","spare-ext","true"])"));
}

// The plugin manifest and settings readers over generated and mangled files: each either reads
// them within its bounds or refuses them with its own error, never anything else.
TEST(CliPlugins, ManifestReaderFuzz) {
    test::TempAppData data;
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(tavro::source_checkout_dir() / "tests/fuzz/plugin_manifest_fuzz.mjs").string(),
                    data.root().string(), "4000"};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    EXPECT_EQ(output.status.code(), 0) << output.stdout_text << output.stderr_text;
    EXPECT_THAT(output.stdout_text, HasSubstr("4000 inputs"));
}

// Agents this runtime cannot start say why, in the list and when spawned.
TEST_F(CliAgentTest, UnavailableAgentsGiveTheirReason) {
    auto turn = job(kClaudeCode, "workspace-write", true, "allow_once");
    turn["agentType"] = "claude-codex";
    auto result = run_turn(turn);
    EXPECT_THAT(result["failure"].get<std::string>(),
                HasSubstr("Paired planner and executor sessions are not offered"));
    std::map<std::string, json> agents;
    for (auto const& entry : result["agents"])
        agents[entry["type"]] = entry;
    for (auto const* type : {"grok", "claude-codex", "planner-runner"}) {
        EXPECT_EQ(agents[type]["available"], false) << type;
        EXPECT_TRUE(agents[type]["unavailableReason"].is_string()) << type;
    }
    EXPECT_EQ(agents["claude-code"]["available"], true);
    EXPECT_EQ(agents["claude-code"]["authenticated"], true);
}

// The runtime's checks of the user's answers to an agent's questions, forms and plan reviews: a
// malformed answer is refused (the request then stays pending), a sound one passes as the
// adapters send it on. Also the model-list and form readers over what a CLI may hand them.
json run_answer_checks() {
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(test_support::repo_root() / "tests/agents/agent-answers-driver.mjs").string(),
                    test_support::real_runtime_script().parent_path().string()};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    EXPECT_EQ(output.status.code(), 0) << output.stderr_text;
    return json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
}

TEST(AgentAnswers, MalformedOnesAreRefusedAndSoundOnesPassAsSent) {
    auto const found = run_answer_checks();
    ASSERT_FALSE(found.is_discarded());
    std::map<std::string, bool> const refused{
        {"question_answered", false},
        {"question_answers_a_list", true},
        {"question_answer_not_a_list", true},
        {"question_answer_not_texts", true},
        {"question_unknown_id", true},
        {"question_nothing_given", true},
        {"question_in_own_words", false},
        {"question_response_not_text", true},
        {"form_accepted", false},
        {"form_content_not_an_object", true},
        {"form_content_missing", true},
        {"form_required_field_empty", true},
        {"form_declined", false},
        {"form_unknown_action", true},
        {"form_response_not_an_object", true},
        {"link_accepted", false},
        {"plan_approved", false},
        {"plan_approved_default_mode", false},
        {"plan_unknown_mode", true},
        {"plan_revised", false},
        {"plan_revised_without_feedback", true},
        {"plan_unknown_decision", true},
        {"memory_found", false},
        {"memory_none", false},
        {"memory_failed", false},
        {"memory_huge", false},
        {"memory_missing", true},
        {"memory_content_not_text", true},
    };
    ASSERT_EQ(found["answers"].size(), refused.size());
    for (auto const& [label, expected] : refused)
        EXPECT_EQ(found["answers"][label]["refused"], expected) << label << ": " << found["answers"][label].dump();
    auto const& answers = found["answers"];
    // An empty list is not an answer; the rest pass trimmed.
    EXPECT_EQ(answers["question_answered"]["answer"], json::parse(R"({"answers":{"q1":["Blue"]},"response":null})"));
    EXPECT_EQ(answers["question_in_own_words"]["answer"]["response"], "Green");
    EXPECT_EQ(answers["form_accepted"]["answer"], json::parse(R"({"action":"accept","content":{"name":"Ada"}})"));
    EXPECT_EQ(answers["plan_approved_default_mode"]["answer"],
              json::parse(R"({"decision":"approve","modeId":"default"})"));
    // A memory recall's answer: an empty cell is none, a failure trimmed, a long body cut.
    EXPECT_EQ(answers["memory_found"]["answer"],
              json::parse(R"({"memory":{"key":"k","type":"user","description":null,"content":"body"}})"));
    EXPECT_EQ(answers["memory_none"]["answer"], json::parse(R"({"memory":null})"));
    EXPECT_EQ(answers["memory_failed"]["answer"], json::parse(R"({"error":"could not reach it"})"));
    auto const cut = answers["memory_huge"]["answer"]["memory"]["content"].get<std::string>();
    EXPECT_EQ(cut, std::string(256 * 1024, 'x') + "\n[… cut at 262144 characters]");
}

// Claude Code's session files as the adapter writes and reads them, over files made here.
TEST(ClaudeSessionFiles, AreNeverReplacedLeaveNothingOnAFailureAndAreReadOnlyAsRegularFiles) {
    test::TempAppData data;
    auto const scratch = data.root() / "scratch";
    fs::create_directories(scratch);
    SpawnOptions options;
    options.program = test_support::test_node_binary().string();
    options.args = {(test_support::repo_root() / "tests/agents/claude-transcripts-driver.mjs").string(),
                    test_support::real_runtime_script().parent_path().string(), scratch.string()};
    options.environment = Environment::current();
    auto const output = test::must(run_and_capture(std::move(options)));
    ASSERT_EQ(output.status.code(), 0) << output.stderr_text;
    // Not const: a member missing from a faulty run reads as null and fails its check.
    auto found = json::parse(output.stdout_text.substr(0, output.stdout_text.find('\n')), nullptr, false);
    ASSERT_FALSE(found.is_discarded()) << output.stdout_text;
    EXPECT_EQ(found["overExisting"]["error"], "the session file could not be written (EEXIST)");
    EXPECT_EQ(found["keptAfter"], "{\"type\":\"user\"}\n");
    EXPECT_EQ(found["underAFile"]["error"], "the folder of the session file could not be made (EEXIST)");
    EXPECT_EQ(found["writtenText"], "{\"a\":1}\n{\"b\":2}\n");
    // Nothing staged is left beside a written, refused or failed file.
    EXPECT_EQ(found["files"], json::parse(R"(["kept.jsonl","not-a-folder","sessions"])"));
    EXPECT_EQ(found["pipe"]["error"], "Claude Code's session file is not a regular file");
    EXPECT_EQ(found["link"]["error"], "Claude Code's session file could not be opened (ELOOP)");
    EXPECT_EQ(found["missing"]["error"], "Claude Code has no session file for this session yet");
    EXPECT_EQ(found["overCap"]["error"], "Claude Code's session file has more than 200000 lines");
    EXPECT_EQ(found["atCap"]["value"], 200000);
    EXPECT_EQ(found["conversation"].size(), 5U) << found.dump(1);
    EXPECT_EQ(found["conversation"][1], "kept reply");
    EXPECT_EQ(found["synthetic"], json::parse(R"(["[Auto-compaction restored prior context]\nPrior work summary:\nS",
                              "I have the summary of the earlier work and will continue from it.",
                              "second","tool_result","last reply"])"));
    EXPECT_EQ(found["chained"], true);
    // As the pinned CLI named them: up to 200 characters as they are, a longer name cut and hashed.
    std::ifstream pinned(test_support::repo_root() / "tests/support/claude_project_folder_names.json");
    auto const table = json::parse(pinned, nullptr, false);
    ASSERT_FALSE(table.is_discarded());
    json expected_names = json::array();
    for (auto const& row : table["names"])
        expected_names.push_back(row["name"]);
    ASSERT_EQ(expected_names.size(), 5U);
    EXPECT_EQ(found["folderNames"], expected_names);
}

TEST(AgentAnswers, AModelWithoutAnIdAndAFormFieldOfNoKnownKindAreDropped) {
    auto const found = run_answer_checks();
    ASSERT_FALSE(found.is_discarded());
    EXPECT_EQ(found["models"], json::parse(R"([{"modelId":"a","name":"A","description":""},
                                                {"modelId":"b","name":"b","description":""}])"));
    ASSERT_EQ(found["fields"].size(), 3U) << found["fields"].dump(1);
    EXPECT_EQ(found["fields"][0]["required"], true);
    EXPECT_EQ(found["fields"][1]["type"], "single-select");
    EXPECT_EQ(found["fields"][1]["options"][1], json::parse(R"({"value":"blue","label":"Blue"})"));
    EXPECT_EQ(found["fields"][2]["type"], "multi-select");
}

}  // namespace
}  // namespace tavro::agents
