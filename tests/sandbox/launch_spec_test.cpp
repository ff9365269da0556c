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

#include "core/process.hpp"
#include "core/source_checkout.hpp"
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
        environment.landlock_abi = 7;
        environment.private_namespaces = true;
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
    // ~/.claude.json lists MCP servers the CLI run outside a session starts: readable only.
    EXPECT_EQ(policy.readable_roots,
              (Paths{fs::canonical(home() / ".claude"), fs::canonical(home() / ".claude.json")}));
    EXPECT_TRUE(policy.agent_state_files.empty());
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
    std::vector<std::string> session_folders;  // made by the spec; none: the folder granted whole
    bool home_state_file;
};
void PrintTo(StateLayoutCase const& c, std::ostream* out) { *out << c.label; }

class StateLayoutTest : public LaunchSpecTest, public testing::WithParamInterface<StateLayoutCase> {};

// Claude Code's state folder is readable only, and within it only the session folders and the
// files the CLI rewrites are granted: whatever else is there (settings, hooks, plugins, skills,
// commands, agents, a status line script, an unknown folder or file) a later run may start
// commands from. ~/.claude.json is Claude Code's alone, and readable only.
TEST_P(StateLayoutTest, GrantsTheStateFolderByItsAllowList) {
    auto const& c = GetParam();
    auto const state = m_data.root() / "state";
    for (auto const* folder : {"own-folder", "skills/x", "commands", "agents", "local", "hooks", "plugins"})
        fs::create_directories(state / folder);
    for (auto const* file : {"own-file.json", "settings.json", "settings.local.json", ".claude.json",
                             "statusline-command.sh", ".credentials.json", "history.jsonl"})
        std::ofstream(state / file) << "{}";
    std::ofstream(home() / ".claude.json") << "{}";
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
    Paths readable{s};
    if (c.home_state_file) readable.push_back(fs::canonical(home() / ".claude.json"));
    EXPECT_EQ(policy.readable_roots, readable);
    Paths roots;
    for (auto const& folder : c.session_folders)
        roots.push_back(s / folder);
    EXPECT_EQ(policy.agent_state_roots, roots);
    EXPECT_EQ(policy.agent_state_files, (Paths{s / ".credentials.json", s / "history.jsonl"}));
}

std::vector<std::string> const kClaudeSessionFolders{"debug",       "file-history",    "ide",     "plans", "projects",
                                                     "session-env", "shell-snapshots", "statsig", "tasks", "tavro-tmp",
                                                     "todos"};

INSTANTIATE_TEST_SUITE_P(
    Agents, StateLayoutTest,
    testing::Values(StateLayoutCase{"claude_code", "claude-code", kClaudeSessionFolders, true},
                    StateLayoutCase{"no_agent_is_claude_code", std::nullopt, kClaudeSessionFolders, true},
                    StateLayoutCase{"codex", "codex", {}, false}, StateLayoutCase{"gemini", "gemini", {}, false}),
    [](auto const& info) { return std::string(info.param.label); });

// A writable file of the layout that is a link is not followed into a grant.
TEST_F(LaunchSpecTest, AWritableStateFileThatIsALinkIsNotGranted) {
    auto const state = m_data.root() / "state";
    fs::create_directories(state);
    std::ofstream(state / "settings.json") << "{}";
    fs::create_symlink(state / "settings.json", state / "history.jsonl");
    EXPECT_TRUE(built_policy(environment(state.string())).agent_state_files.empty());
}

// In a project the agent may write, what a later git or CLI run reads as commands to start is
// held read-only: the git folder's config, config.worktree, hooks, info and modules (made there
// first when missing), its commondir when present, the hooks folder its configuration names when
// that lies in the project, and the CLIs' project settings that are present. The git
// and CLI settings folders and every folder a held entry lies in are bound. Nothing is made in the
// working tree itself, and a read-only session (which cannot write the project) holds nothing and
// makes nothing.
struct ProjectHoldCase {
    std::string_view label;
    std::string mode;
    std::vector<std::string> folders;  // made in the project first
    std::vector<std::string> files;    // made in the project first
    std::vector<std::string> held;     // project-relative
    std::vector<std::string> made;     // what the spec made there
    std::vector<std::string> not_made;
    std::vector<std::string> bound = {};
    std::string git_config = {};  // the text of .git/config, when given
    std::string included = {};    // the text of tools/git.inc, when given
};
void PrintTo(ProjectHoldCase const& c, std::ostream* out) { *out << c.label; }

class ProjectHoldTest : public LaunchSpecTest, public testing::WithParamInterface<ProjectHoldCase> {};

Paths in_project(fs::path const& project, std::vector<std::string> const& entries) {
    Paths paths;
    for (auto const& entry : entries)
        paths.push_back(fs::canonical(project) / entry);
    return paths;
}

TEST_P(ProjectHoldTest, HoldsTheProjectsCommandFiles) {
    auto const& c = GetParam();
    for (auto const& folder : c.folders)
        fs::create_directories(project() / folder);
    for (auto const& file : c.files)
        std::ofstream(project() / file) << "{}";
    if (!c.git_config.empty()) std::ofstream(project() / ".git/config") << c.git_config;
    if (!c.included.empty()) std::ofstream(project() / "tools/git.inc") << c.included;
    auto const spec = must(tavro::sandbox::build_launch_spec(c.mode, project().string(), true, environment()));
    auto const policy = must(tavro::sandbox::decode_policy(spec.policy_base64));
    EXPECT_EQ(policy.read_only_paths, in_project(project(), c.held));
    EXPECT_EQ(policy.bound_paths, in_project(project(), c.bound));
    EXPECT_THAT(spec.unheld, testing::IsEmpty());
    for (auto const& entry : c.made)
        EXPECT_TRUE(fs::exists(project() / entry)) << entry;
    for (auto const& entry : c.not_made)
        EXPECT_FALSE(fs::exists(project() / entry)) << entry;
}

INSTANTIATE_TEST_SUITE_P(
    Projects, ProjectHoldTest,
    testing::Values(
        ProjectHoldCase{"git_folder_gets_config_hooks_info_and_modules",
                        "workspace-write",
                        {".git"},
                        {},
                        {".git/config", ".git/config.worktree", ".git/hooks", ".git/info", ".git/modules"},
                        {".git/config", ".git/config.worktree", ".git/hooks", ".git/info", ".git/modules"},
                        {".mcp.json", ".claude", ".gemini", ".git/commondir"},
                        {".git"}},
        ProjectHoldCase{"cli_files_present",
                        "workspace-write",
                        {".git/hooks", ".claude", ".gemini"},
                        {".git/config", ".mcp.json", ".claude/settings.json", ".claude/settings.local.json",
                         ".claude/settings.team.json", ".claude/notes.json", ".gemini/settings.json"},
                        {".claude/settings.json", ".claude/settings.local.json", ".claude/settings.team.json",
                         ".gemini/settings.json", ".git/config", ".git/config.worktree", ".git/hooks", ".git/info",
                         ".git/modules", ".mcp.json"},
                        {},
                        {},
                        {".claude", ".gemini", ".git"}},
        // What sends git to another configuration: held where present, in a linked worktree's
        // folder too, with the folders it lies in.
        ProjectHoldCase{
            "common_folder_pointers",
            "workspace-write",
            {".git/worktrees/side"},
            {".git/commondir", ".git/config.worktree", ".git/worktrees/side/commondir", ".git/worktrees/side/gitdir"},
            {".git/commondir", ".git/config", ".git/config.worktree", ".git/hooks", ".git/info", ".git/modules",
             ".git/worktrees/side/commondir", ".git/worktrees/side/config.worktree"},
            {".git/worktrees/side/config.worktree"},
            {},
            {".git", ".git/worktrees", ".git/worktrees/side"}},
        // The hooks folder the held configuration names, relative to the working tree: held, with
        // each folder it lies in bound.
        ProjectHoldCase{"hooks_path_in_the_project",
                        "workspace-write",
                        {".git", ".husky/_"},
                        {".husky/_/pre-commit"},
                        {".git/config", ".git/config.worktree", ".git/hooks", ".git/info", ".git/modules", ".husky/_"},
                        {},
                        {},
                        {".git", ".husky"},
                        "[core]\n\thooksPath = .husky/_\n"},
        ProjectHoldCase{
            "hooks_path_included",
            "workspace-write",
            {".git", "tools/hooks"},
            {},
            {".git/config", ".git/config.worktree", ".git/hooks", ".git/info", ".git/modules", "tools/hooks"},
            {},
            {},
            {".git", "tools"},
            "[include]\n\tpath = ../tools/git.inc\n",
            "[core]\n\thooksPath = tools/hooks\n"},
        // A linked worktree's .git is a file naming the repository's folder: the pointer is held.
        ProjectHoldCase{"git_file", "workspace-write", {}, {".git"}, {".git"}, {}, {".git/config"}},
        ProjectHoldCase{"read_only",
                        "read-only",
                        {".git"},
                        {".mcp.json"},
                        {},
                        {},
                        {".git/config", ".git/config.worktree", ".git/hooks"}},
        ProjectHoldCase{"no_git", "workspace-write", {}, {}, {}, {}, {".git", ".mcp.json"}}),
    [](auto const& info) { return std::string(info.param.label); });

// The config.worktree the spec makes is empty, which git reads as it reads none, with the worktree
// extension on as well as off: nothing of the repository's configuration or layout changes.
TEST_F(LaunchSpecTest, TheMadeConfigWorktreeChangesNothingForGit) {
    auto const git = [this](std::vector<std::string> arguments) {
        tavro::SpawnOptions options;
        options.program = "/usr/bin/git";
        options.args = std::move(arguments);
        options.working_directory = project();
        options.environment = tavro::Environment::current();
        options.environment.set("GIT_CONFIG_NOSYSTEM", "1");
        auto const ran = must(tavro::run_and_capture(std::move(options)));
        EXPECT_EQ(ran.status.code(), 0) << ran.stderr_text;
        return ran.stdout_text;
    };
    git({"init", "-q", "-b", "main", "."});
    git({"config", "core.worktree", project().string()});
    for (auto const* extension : {"false", "true"}) {
        git({"config", "extensions.worktreeConfig", extension});
        fs::remove(project() / ".git/config.worktree");
        auto const view = [&] {
            return git({"config", "--list", "--show-origin"}) +
                   git({"rev-parse", "--is-bare-repository", "--show-toplevel", "--git-common-dir"}) +
                   git({"worktree", "list", "--porcelain"});
        };
        auto const before = view();
        must(tavro::sandbox::build_launch_spec("workspace-write", project().string(), true, environment()));
        ASSERT_TRUE(fs::is_regular_file(project() / ".git/config.worktree"));
        EXPECT_EQ(fs::file_size(project() / ".git/config.worktree"), 0U);
        EXPECT_EQ(view(), before) << extension;
    }
}

// A hooks path that leaves the project, or is a link out of it, is not followed: nothing is held
// or made for it, and the status says what was left unheld.
struct UnheldHooksCase {
    std::string_view label;
    std::string hooks_path;  // "{outside}" stands for a folder outside the project
    bool link_out;           // .husky is a link to that folder
    std::string said;        // in the status detail
};
void PrintTo(UnheldHooksCase const& c, std::ostream* out) { *out << c.label; }

class UnheldHooksTest : public LaunchSpecTest, public testing::WithParamInterface<UnheldHooksCase> {};

TEST_P(UnheldHooksTest, IsNotFollowedAndIsNamed) {
    auto const& c = GetParam();
    auto const outside = m_data.root() / "outside-hooks";
    fs::create_directories(outside);
    fs::create_directories(project() / ".git");
    if (c.link_out) fs::create_symlink(outside, project() / ".husky");
    auto hooks_path = c.hooks_path;
    if (auto const at = hooks_path.find("{outside}"); at != std::string::npos)
        hooks_path.replace(at, 9, outside.string());
    std::ofstream(project() / ".git/config") << "[core]\n\thooksPath = " << hooks_path << "\n";
    auto const spec =
        must(tavro::sandbox::build_launch_spec("workspace-write", project().string(), true, environment()));
    auto const policy = must(tavro::sandbox::decode_policy(spec.policy_base64));
    EXPECT_EQ(policy.read_only_paths, in_project(project(), {".git/config", ".git/config.worktree", ".git/hooks",
                                                             ".git/info", ".git/modules"}));
    EXPECT_EQ(policy.bound_paths, in_project(project(), {".git"}));
    ASSERT_EQ(spec.unheld.size(), 1U);
    EXPECT_THAT(spec.unheld.front(), testing::HasSubstr(c.said));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(project() / ".husky/_"));
    auto const status = tavro::sandbox::sandbox_status("workspace-write", project().string(), true, environment());
    EXPECT_THAT(status.detail, testing::HasSubstr(spec.unheld.front()));
}

INSTANTIATE_TEST_SUITE_P(
    HooksPaths, UnheldHooksTest,
    testing::Values(UnheldHooksCase{"absolute_outside", "{outside}", false, "is outside the project and is not held"},
                    UnheldHooksCase{"up_and_out", "../outside-hooks", false, "is outside the project and is not held"},
                    UnheldHooksCase{"link_out", ".husky", true, "is outside the project and is not held"},
                    UnheldHooksCase{"missing", ".husky/_", false, "does not exist, so it is not held"}),
    [](auto const& info) { return std::string(info.param.label); });

// The scripts a held CLI settings file runs (its hooks, status line, helpers) that lie in the
// project are held, with every folder they lie in bound; what a redirection writes, inline code
// and programs elsewhere are not held. A script named as a project path that is missing, or
// resolves out of the project, is not followed: nothing is made for it and the status names it.
struct SettingsScriptsCase {
    std::string_view label;
    std::string settings_file;       // project-relative
    std::string settings;            // its text
    std::vector<std::string> files;  // made in the project first
    std::vector<std::string> held;   // project-relative, the settings file included
    std::vector<std::string> bound;  // project-relative
    std::string said = {};           // in the status, when something is left unheld
    bool hooks_link_out = false;     // .claude/hooks is a link to a folder outside
};
void PrintTo(SettingsScriptsCase const& c, std::ostream* out) { *out << c.label; }

class SettingsScriptsTest : public LaunchSpecTest, public testing::WithParamInterface<SettingsScriptsCase> {};

TEST_P(SettingsScriptsTest, HoldsTheScriptsInTheProject) {
    auto const& c = GetParam();
    auto const outside = m_data.root() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "x.sh") << "#!/bin/sh\n";
    for (auto const* folder : {".claude", ".gemini"})
        fs::create_directories(project() / folder);
    if (c.hooks_link_out) fs::create_symlink(outside, project() / ".claude/hooks");
    for (auto const& file : c.files) {
        fs::create_directories((project() / file).parent_path());
        std::ofstream(project() / file) << "#!/bin/sh\n";
    }
    std::ofstream(project() / c.settings_file) << c.settings;
    auto const spec =
        must(tavro::sandbox::build_launch_spec("workspace-write", project().string(), true, environment()));
    auto const policy = must(tavro::sandbox::decode_policy(spec.policy_base64));
    EXPECT_EQ(policy.read_only_paths, in_project(project(), c.held));
    EXPECT_EQ(policy.bound_paths, in_project(project(), c.bound));
    if (c.said.empty()) {
        EXPECT_THAT(spec.unheld, testing::IsEmpty());
    } else {
        ASSERT_EQ(spec.unheld.size(), 1U);
        EXPECT_THAT(spec.unheld.front(), testing::HasSubstr(c.said));
        auto const status = tavro::sandbox::sandbox_status("workspace-write", project().string(), true, environment());
        EXPECT_THAT(status.detail, testing::HasSubstr(spec.unheld.front()));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

std::string claude_hook(std::string const& command) {
    return nlohmann::json{
        {"hooks", {{"PreToolUse", {{{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", command}}}}}}}}}}
        .dump();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, SettingsScriptsTest,
    testing::Values(
        SettingsScriptsCase{"claude_project_dir",
                            ".claude/settings.json",
                            claude_hook("\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/check.sh --strict"),
                            {".claude/hooks/check.sh"},
                            {".claude/hooks/check.sh", ".claude/settings.json"},
                            {".claude", ".claude/hooks", ".gemini"}},
        // Gemini's hook list: the script node runs, not the log the output goes to.
        SettingsScriptsCase{
            "gemini_interpreter",
            ".gemini/settings.json",
            R"({"hooks":{"BeforeTool":[{"matcher":"write_file","hooks":[{"name":"lint","type":"command",)"
            R"("command":"cd \"${GEMINI_PROJECT_DIR}\" && node --no-warnings tools/lint-hook.js 2>&1 | tee -a tools/hook.log > tools/last.log"}]}]}})",
            {"tools/lint-hook.js", "tools/hook.log", "tools/last.log"},
            {".gemini/settings.json", "tools/lint-hook.js"},
            {".claude", ".gemini", "tools"}},
        SettingsScriptsCase{"status_line_and_helper",
                            ".claude/settings.local.json",
                            R"({"statusLine":{"type":"command","command":"bash .claude/statusline.sh"},)"
                            R"("apiKeyHelper":"./scripts/key.sh"})",
                            {".claude/statusline.sh", "scripts/key.sh"},
                            {".claude/settings.local.json", ".claude/statusline.sh", "scripts/key.sh"},
                            {".claude", ".gemini", "scripts"}},
        // What a substitution or a shell's inline code runs is a command too; other inline code
        // and a program on PATH are not the project's.
        SettingsScriptsCase{
            "substitution_and_inline_shell",
            ".claude/settings.json",
            claude_hook("echo $(python3 -u scripts/notify.py) `sh scripts/tick.sh`; bash -ec "
                        "'./hooks/run.sh \"$1\"'; node -e 'require(\"./scripts/inline.js\")'; "
                        "jq .x scripts/data.json"),
            {"scripts/notify.py", "scripts/tick.sh", "hooks/run.sh", "scripts/inline.js", "scripts/data.json"},
            {".claude/settings.json", "hooks/run.sh", "scripts/notify.py", "scripts/tick.sh"},
            {".claude", ".gemini", "hooks", "scripts"}},
        SettingsScriptsCase{"missing",
                            ".claude/settings.json",
                            claude_hook("\"$CLAUDE_PROJECT_DIR\"/.claude/hooks/missing.sh"),
                            {},
                            {".claude/settings.json"},
                            {".claude", ".gemini"},
                            "does not exist, so it is not held"},
        SettingsScriptsCase{"up_and_out",
                            ".claude/settings.json",
                            claude_hook("sh ../outside/x.sh"),
                            {},
                            {".claude/settings.json"},
                            {".claude", ".gemini"},
                            "is outside the project and is not held"},
        SettingsScriptsCase{"link_out",
                            ".claude/settings.json",
                            claude_hook(".claude/hooks/x.sh"),
                            {},
                            {".claude/settings.json"},
                            {".claude", ".gemini"},
                            "is outside the project and is not held",
                            true},
        SettingsScriptsCase{"unreadable",
                            ".claude/settings.json",
                            R"({"hooks": {"Stop": [)",
                            {},
                            {".claude/settings.json"},
                            {".claude", ".gemini"},
                            "could not be read"}),
    [](auto const& info) { return std::string(info.param.label); });

// A project file that is a link out of the project is not held (the agent cannot write its
// target anyway); one into the project is held where it resolves.
TEST_F(LaunchSpecTest, AProjectFileLinkedOutOfTheProjectIsNotHeld) {
    fs::create_directories(project() / "config");
    std::ofstream(project() / "config/mcp.json") << "{}";
    std::ofstream(m_data.root() / "elsewhere.json") << "{}";
    fs::create_symlink(project() / "config/mcp.json", project() / ".mcp.json");
    fs::create_directories(project() / ".gemini");
    fs::create_symlink(m_data.root() / "elsewhere.json", project() / ".gemini/settings.json");
    auto const spec =
        must(tavro::sandbox::build_launch_spec("workspace-write", project().string(), true, environment()));
    EXPECT_EQ(must(tavro::sandbox::decode_policy(spec.policy_base64)).read_only_paths,
              Paths{fs::canonical(project()) / "config/mcp.json"});
}

// A run's task folder lies in the data folder, which stays denied: the task folder itself (and
// only a real one, two levels below "run-workspaces", named without a link or "..") becomes the
// agent's own, with the git folder its ".git" names readable; everything else of the data folder
// stays denied. Anything else there is refused as any project inside a denied folder is.
class RunTaskFolderTest : public LaunchSpecTest {
protected:
    RunTaskFolderTest() {
        for (auto const* folder : {"run-workspaces/abcd1234/task-one/sub", "run-workspaces/abcd1234/task-two",
                                   "run-workspaces/ffff0000/task", "private"})
            fs::create_directories(data() / folder);
        std::ofstream(data() / "tavro.db") << "";
        fs::create_directories(m_data.root() / "source/.git/worktrees/task-one");
        std::ofstream(m_data.root() / "source/.git/worktrees/task-one/commondir") << "../..\n";
        std::ofstream(task() / ".git") << "gitdir: " << (m_data.root() / "source/.git/worktrees/task-one").string()
                                       << "\n";
        std::ofstream(m_data.root() / "source/.git/worktrees/task-one/gitdir") << (task() / ".git").string() << "\n";
    }
    fs::path data() const { return m_data.paths().data_dir(); }
    fs::path task() const { return data() / "run-workspaces/abcd1234/task-one"; }
    std::string refused(fs::path const& canonical_project) const {
        return "The project folder " + canonical_project.string() + " is inside " + fs::canonical(data()).string() +
               ", which Tavro keeps unreadable to agents. Choose a project folder outside it.";
    }
};

TEST_F(RunTaskFolderTest, GrantsATaskFolderAsTheAgentsOwn) {
    auto const spec = must(tavro::sandbox::build_launch_spec("workspace-write", task().string(), true, environment()));
    auto const policy = must(tavro::sandbox::decode_policy(spec.policy_base64));
    auto const d = fs::canonical(data());
    EXPECT_EQ(policy.workspace_roots, Paths{d / "run-workspaces/abcd1234/task-one"});
    EXPECT_EQ(policy.deny_read, (Paths{d / "private", d / "run-workspaces/abcd1234/task-two",
                                       d / "run-workspaces/ffff0000", d / "tavro.db"}));
    auto const source = fs::canonical(m_data.root() / "source");
    EXPECT_THAT(policy.readable_roots, testing::IsSupersetOf({source / ".git/worktrees/task-one", source / ".git"}));
    for (auto const& root : policy.agent_state_roots)
        EXPECT_FALSE(tavro::sandbox::path_is_within(root, source)) << root;
    // Its pointer to the git folder is held, so it keeps naming that one.
    EXPECT_EQ(policy.read_only_paths, Paths{d / "run-workspaces/abcd1234/task-one/.git"});
}

// A pointer to another repository's worktree, or to a folder that is none, opens no git folder.
TEST_F(RunTaskFolderTest, OpensOnlyTheGitFolderThatNamesTheTaskFolderBack) {
    fs::create_directories(m_data.root() / "other/.git/worktrees/feature");
    std::ofstream(m_data.root() / "other/.git/worktrees/feature/commondir") << "../..\n";
    std::ofstream(m_data.root() / "other/.git/worktrees/feature/gitdir") << (m_data.root() / "feature/.git").string();
    fs::create_directories(m_data.root() / "private");
    auto const source = fs::canonical(m_data.root() / "source");
    for (auto const& target : {m_data.root() / "other/.git/worktrees/feature", m_data.root() / "private"}) {
        std::ofstream(task() / ".git") << "gitdir: " << target.string() << "\n";
        auto const spec =
            must(tavro::sandbox::build_launch_spec("workspace-write", task().string(), true, environment()));
        auto const policy = must(tavro::sandbox::decode_policy(spec.policy_base64));
        EXPECT_EQ(policy.readable_roots, Paths{fs::canonical(home() / ".claude")}) << target;
    }
}

TEST_F(RunTaskFolderTest, RefusesAnythingElseOfTheDataFolder) {
    fs::create_symlink(data() / "private", data() / "run-workspaces/abcd1234/linked");
    fs::create_symlink(task(), data() / "run-workspaces/abcd1234/link-to-task");
    fs::create_symlink(data() / "run-workspaces/abcd1234", data() / "run-workspaces/linked-run");
    auto const d = fs::canonical(data());
    struct Refused {
        std::string given;
        fs::path canonical;
    };
    for (auto const& [given, canonical] : std::vector<Refused>{
             {data().string(), d},
             {(data() / "run-workspaces").string(), d / "run-workspaces"},
             {(data() / "run-workspaces/abcd1234").string(), d / "run-workspaces/abcd1234"},
             {(task() / "sub").string(), d / "run-workspaces/abcd1234/task-one/sub"},
             {(data() / "run-workspaces/abcd1234/linked").string(), d / "private"},
             {(data() / "run-workspaces/abcd1234/link-to-task").string(), d / "run-workspaces/abcd1234/task-one"},
             {(data() / "run-workspaces/linked-run/task-one").string(), d / "run-workspaces/abcd1234/task-one"},
             {(data() / "run-workspaces/abcd1234/task-two/../task-one").string(),
              d / "run-workspaces/abcd1234/task-one"},
         }) {
        auto const spec = tavro::sandbox::build_launch_spec("workspace-write", given, true, environment());
        ASSERT_FALSE(spec.has_value()) << given;
        EXPECT_EQ(spec.error().message, refused(canonical)) << given;
    }
}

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

// The user's MCP servers start under the agent's confinement: what they run from is opened for
// reading, by its package folder, and never a folder that is closed or holds the home folder.
TEST_F(LaunchSpecTest, OpensTheFoldersTheUsersMcpServersRunFrom) {
    auto const tools = m_data.root() / "tools";
    fs::create_directories(tools / "server/dist");
    fs::create_directories(tools / "bare");
    fs::create_directories(home() / ".ssh/bin");
    std::ofstream(tools / "server/package.json") << "{}";
    std::ofstream(tools / "server/dist/index.js") << "";
    std::ofstream(tools / "bare/run") << "";
    std::ofstream(home() / ".ssh/bin/leak") << "";
    std::ofstream(home() / "script.js") << "";
    fs::create_symlink(tools / "server/dist/index.js", tools / "bare/link-to-server");
    auto env = environment();
    env.tool_paths = (tools / "server/dist/index.js").string() + "\n" + (tools / "bare/run").string() + "\n" +
                     (tools / "bare/link-to-server").string() + "\n" + (home() / ".ssh/bin/leak").string() + "\n" +
                     (home() / "script.js").string() + "\nrelative/x.js\n" + (tools / "missing.js").string() + "\n";
    auto const t = fs::canonical(tools);
    auto const policy = built_policy(env);
    auto const state = fs::canonical(home() / ".claude");
    EXPECT_EQ(policy.readable_roots, (Paths{state, t / "server", t / "bare"}));
}

struct SandboxStatusCase {
    std::string_view label;
    std::string mode;
    bool empty_project = false;
    std::optional<bool> network;
    nlohmann::json expected;  // members compared one by one; "detail" only when given
    int landlock_abi = 7;
    bool private_namespaces = true;
};
void PrintTo(SandboxStatusCase const& c, std::ostream* out) { *out << c.label; }

class SandboxStatusTest : public LaunchSpecTest, public testing::WithParamInterface<SandboxStatusCase> {};

TEST_P(SandboxStatusTest, Answers) {
    auto const& c = GetParam();
    auto const project_text = c.empty_project ? std::string("  ") : project().string();
    nlohmann::ordered_json json;
    auto env = environment();
    env.landlock_abi = c.landlock_abi;
    env.private_namespaces = c.private_namespaces;
    to_json(json, tavro::sandbox::sandbox_status(c.mode, project_text, c.network.value_or(true), env));
    std::vector<std::string> keys;
    for (auto const& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_THAT(keys, testing::ElementsAre("backend", "spec_available", "enforced_at_launch", "fail_closed",
                                           "effective_mode", "network_enabled", "detail"));
    for (auto const& [key, value] : c.expected.items())
        EXPECT_EQ(nlohmann::json(json[key]), value) << key;
}

// With the network off the user's credential files that exist join the deny list, and the status
// names them; with the network on neither.
TEST_F(LaunchSpecTest, DeniesTheCredentialFilesWithTheNetworkOff) {
    for (auto const* file :
         {".git-credentials", ".docker/config.json", ".cargo/credentials.toml", ".cargo/bin/cargo"}) {
        fs::create_directories((home() / file).parent_path());
        std::ofstream(home() / file) << "token\n";
    }
    fs::create_directories(home() / ".kube");
    auto const off = built_policy(environment(), false);
    for (auto const* entry : {".git-credentials", ".docker/config.json", ".cargo/credentials.toml", ".kube"})
        EXPECT_THAT(off.deny_read, testing::Contains(fs::canonical(home() / entry))) << entry;
    // Cargo's programs stay usable from its folder.
    EXPECT_THAT(off.deny_read, testing::Not(testing::Contains(fs::canonical(home() / ".cargo"))));
    EXPECT_THAT(off.deny_read, testing::Not(testing::Contains(fs::weakly_canonical(home() / ".npmrc"))));
    auto const on = built_policy(environment(), true);
    EXPECT_THAT(on.deny_read, testing::Not(testing::Contains(fs::canonical(home() / ".git-credentials"))));

    auto const status = tavro::sandbox::sandbox_status("workspace-write", project().string(), false, environment());
    EXPECT_THAT(status.detail, testing::HasSubstr("The credential files ~/.git-credentials, ~/.docker/config.json, "
                                                  "~/.kube, ~/.cargo/credentials.toml are unreadable "
                                                  "to it as well, and a project or program folder that holds one is "
                                                  "refused."));
    EXPECT_THAT(tavro::sandbox::sandbox_status("workspace-write", project().string(), true, environment()).detail,
                testing::Not(testing::HasSubstr("credential files")));
}

// The answer the settings page's test shows: one fixture feeds both sides.
TEST_F(LaunchSpecTest, TheNetworkOffStatusIsThePagesFixture) {
    std::ifstream in(tavro::source_checkout_dir() / "tests/support/agent_sandbox_status.json");
    auto const fixture = nlohmann::json::parse(in);
    nlohmann::ordered_json json;
    to_json(json, tavro::sandbox::sandbox_status("workspace-write", project().string(), false, environment()));
    EXPECT_EQ(nlohmann::json(json), fixture);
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
                            "bounded session closed. With the network off the agent can still connect to its "
                            "session's model relay and the credential broker, whose two ports are open on every host, "
                            "not only on this computer. Every other connection, UDP and local sockets included, is "
                            "refused, and the credential variables of its environment (names ending in _TOKEN, "
                            "_SECRET, _PASSWORD, _API_KEY, _ACCESS_KEY_ID or _SECRET_ACCESS_KEY) are removed, but for "
                            "its own sign-in."}}},
        SandboxStatusCase{"bounded_online",
                          "workspace-write",
                          false,
                          true,
                          {{"spec_available", true},
                           {"network_enabled", true},
                           {"detail",
                            "Landlock support is checked when the agent launches; a missing kernel primitive fails the "
                            "bounded session closed."}}},
        // Before Landlock's signal scope the filter keeps the agent from every process at once, its
        // group and the runtime only.
        SandboxStatusCase{"kernel_without_signal_scope",
                          "read-only",
                          false,
                          true,
                          {{"spec_available", true},
                           {"detail",
                            "Landlock support is checked when the agent launches; a missing kernel primitive fails the "
                            "bounded session closed. This kernel cannot keep the agent's signals inside its sandbox: "
                            "it cannot signal all processes at once, its own process group or the agent runtime, but "
                            "other processes of the user stay reachable."}},
                          5},
        SandboxStatusCase{"namespaces_refused",
                          "workspace-write",
                          false,
                          true,
                          {{"spec_available", true},
                           {"detail",
                            "Landlock support is checked when the agent launches; a missing kernel primitive fails the "
                            "bounded session closed. This system refuses the private namespaces the project's git "
                            "configuration, hooks and agent settings are held read-only in, so the agent can change "
                            "them."}},
                          7,
                          false},
        // A read-only session holds nothing in the project.
        SandboxStatusCase{"namespaces_refused_read_only",
                          "read-only",
                          false,
                          true,
                          {{"detail",
                            "Landlock support is checked when the agent launches; a missing kernel primitive fails the "
                            "bounded session closed."}},
                          7,
                          false},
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
    EXPECT_EQ(spec["launcherPath"], fs::canonical(tavro::test::launcher_executable()).string());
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
