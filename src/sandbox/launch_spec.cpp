#include "sandbox/launch_spec.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/git_guard.hpp"
#include "core/json_writer.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"
#include "sandbox/hook_commands.hpp"
#include "sandbox/landlock_abi.hpp"
#include "sandbox/launcher_location.hpp"
#include "sandbox/read_only_mounts.hpp"

namespace tavro::sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kHomeDenyEntries{
    ".ssh",
    ".aws",
    ".gnupg",
    ".tavro",
    ".config/tavro",
    ".config/gcloud",
    ".config/autostart",
    "Library/LaunchAgents",
    ".netrc",
};
// The user's credential files: with the network off they join the deny list (with the network on
// the user gave the agent the network, and they stay readable where a granted folder holds them).
constexpr std::array<std::string_view, 8> kCredentialEntries{
    ".git-credentials", ".config/gh", ".config/hub", ".npmrc", ".pypirc", ".docker/config.json", ".kube", ".cargo",
};
constexpr std::string_view kSpecModeArgument = "__tavro-sandbox-spec";

// An entry of a state folder that a later run reads as a command to start, made empty (or as an
// empty JSON object) when missing, so that it can be held as it is rather than planted.
struct HeldEntry {
    std::string_view name;
    bool folder = false;
    std::string_view placeholder;
};
constexpr HeldEntry held_file(std::string_view name, std::string_view placeholder = "") {
    return {.name = name, .folder = false, .placeholder = placeholder};
}
constexpr HeldEntry held_folder(std::string_view name) { return {.name = name, .folder = true, .placeholder = ""}; }

// What a coding CLI keeps in its state folder. Claude Code's is granted by allow list: the folder
// itself and everything in it readable only, its `session_folders` (sessions, transcripts, made
// before the launch, since nothing new can be made directly in the state folder from inside)
// granted in full and its `writable_files` (the top-level files it rewrites) for reading and
// writing. Anything else there (settings and their hooks, the MCP server list, plugins, skills,
// commands, agents, a status line script) may be read by a later run, unconfined, as commands to
// start. Codex (its SQLite state and journals) and Gemini (files replaced through temporary ones)
// make and remove files at the top of their folders, which Landlock can grant only as a whole:
// theirs is granted whole, and their `held_entries` are held read-only by the launcher in a
// private mount namespace.
struct StateLayout {
    bool whole_folder = false;
    std::vector<std::string_view> writable_files;
    std::vector<std::string_view> session_folders;
    bool home_state_file = false;  // ~/.claude.json, readable only
    std::vector<HeldEntry> held_entries;
};

StateLayout state_layout(std::string_view agent_type) {
    if (agent_type == "codex") {
        // Its settings with the MCP servers and the notify command, hooks, command rules, and the
        // environment file it loads.
        return {.whole_folder = true,
                .writable_files = {},
                .session_folders = {},
                .home_state_file = false,
                .held_entries = {held_file("config.toml"), held_file("managed_config.toml"),
                                 held_file("hooks.json", "{}"), held_file(".env"), held_folder("rules")}};
    }
    if (agent_type == "gemini") {
        // Its settings with the MCP servers and hooks, which folders it trusts with their own
        // settings, the environment file it loads, extensions, hooks, policies and commands.
        return {.whole_folder = true,
                .writable_files = {},
                .session_folders = {},
                .home_state_file = false,
                .held_entries = {held_file("settings.json", "{}"), held_file("trustedFolders.json", "{}"),
                                 held_file(".env"), held_folder("extensions"), held_folder("hooks"),
                                 held_folder("policies"), held_folder("commands")}};
    }
    if (agent_type == "grok") {
        // Its settings with the MCP servers, hooks and plugin sources, the plugins it installed,
        // and its own hook and agent folders.
        return {.whole_folder = true,
                .writable_files = {},
                .session_folders = {},
                .home_state_file = false,
                .held_entries = {held_file("config.toml"), held_file("managed_config.toml"),
                                 held_folder("installed-plugins"), held_folder("plugins"), held_folder("hooks"),
                                 held_folder("agents"), held_folder("skills")}};
    }
    // Its sign-in (rewritten when a token is refreshed) and its prompt history.
    return {.whole_folder = false,
            .writable_files = {".credentials.json", "history.jsonl"},
            .session_folders = {"projects", "todos", "shell-snapshots", "statsig", "session-env", "file-history",
                                "plans", "debug", "ide", "tasks", "tavro-tmp"},
            // The settings commands ask without an agent: the spec's own agent, Claude Code.
            .home_state_file = agent_type.empty() || agent_type == "claude-code",
            .held_entries = {}};
}

std::optional<fs::path> home_from_process() {
    char const* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

bool entry_exists(fs::path const& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// mkdir -p where every folder made is 0700; an existing folder is left as it is.
Result<void> make_private_folders(fs::path const& folder) {
    fs::path partial;
    for (auto const& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        auto const error = std::error_code(errno, std::generic_category());
        return fail(fmt::format("Could not prepare the Claude state directory: {}", error.message()));
    }
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return fail(fmt::format("Could not prepare the Claude state directory: {}",
                                std::make_error_code(std::errc::not_a_directory).message()));
    }
    return {};
}

// The child of `parent` that `path` lies in, if any.
std::optional<fs::path> child_holding(fs::path const& path, fs::path const& parent) {
    if (!path_is_within(path, parent)) return std::nullopt;
    auto relative = path.lexically_relative(parent);
    if (relative.empty() || *relative.begin() == ".") return std::nullopt;
    return parent / *relative.begin();
}

void add_children_except(Paths& out, fs::path const& folder, std::vector<fs::path> const& kept_open) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        auto const& child = it->path();
        if (std::find(kept_open.begin(), kept_open.end(), child) != kept_open.end()) continue;
        out.push_back(child);
    }
}

// The ".tavro" entry, expanded: its children but the CLI tools and "agent-accounts", which is
// expanded in turn into its accounts but the session's own.
void add_tavro_children(Paths& out, fs::path const& tavro, fs::path const& state_folder) {
    std::error_code error;
    if (!fs::is_directory(tavro, error)) {
        out.push_back(tavro);
        return;
    }
    auto const accounts = tavro / "agent-accounts";
    add_children_except(out, tavro, {tavro / "cli-tools", accounts});
    if (!fs::is_directory(accounts, error)) return;
    std::vector<fs::path> own;
    auto const canonical_state = canonicalize(state_folder);
    if (auto account = child_holding(state_folder.lexically_normal(), accounts)) own.push_back(*account);
    if (canonical_state) {
        auto const canonical_accounts = canonicalize(accounts);
        if (canonical_accounts) {
            if (auto account = child_holding(*canonical_state, *canonical_accounts))
                own.push_back(accounts / account->filename());
        }
    }
    add_children_except(out, accounts, own);
}

Result<void> make_placeholder(fs::path const& path, HeldEntry const& entry) {
    auto const failed = [] {
        return fail(fmt::format("Could not prepare the Claude state directory: {}",
                                std::error_code(errno, std::generic_category()).message()));
    };
    if (entry.folder) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failed();
        return {};
    }
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return failed();
    }
    auto const written = ::write(fd, entry.placeholder.data(), entry.placeholder.size());
    auto const saved = errno;
    ::close(fd);
    errno = saved;
    if (written != static_cast<ssize_t>(entry.placeholder.size())) return failed();
    return {};
}

// The state folder by its layout: an allow-listed one gets its session folders as state roots and
// its writable files (those present) as state files; the folder's own read rule covers the rest.
// A folder granted whole brings its held entries instead.
struct StateGrant {
    Paths roots;
    Paths files;
    Paths held;
};
Result<StateGrant> grant_state_children(fs::path const& state_folder, StateLayout const& layout) {
    if (layout.whole_folder) {
        StateGrant grant{.roots = {state_folder}, .files = {}, .held = {}};
        for (auto const& entry : layout.held_entries) {
            auto const path = state_folder / entry.name;
            TRY(make_placeholder(path, entry));
            grant.held.push_back(path);
        }
        return grant;
    }
    StateGrant grant;
    for (auto const folder : layout.session_folders) {
        TRY(make_private_folders(state_folder / folder));
        grant.roots.push_back(state_folder / folder);
    }
    for (auto const file : layout.writable_files) {
        std::error_code error;
        auto const status = fs::symlink_status(state_folder / file, error);
        if (!error && fs::is_regular_file(status)) grant.files.push_back(state_folder / file);
    }
    std::sort(grant.roots.begin(), grant.roots.end());
    std::sort(grant.files.begin(), grant.files.end());
    return grant;
}

Result<void> make_held_file(fs::path const& path, mode_t mode) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    if (errno == EEXIST) return {};
    return fail(fmt::format("Could not prepare the project's git folder: {}",
                            std::error_code(errno, std::generic_category()).message()));
}

// `path` resolved, when it exists and stays inside `project`.
std::optional<fs::path> inside_project(fs::path const& project, fs::path const& path) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
    auto const resolved = canonicalize(path);
    if (!resolved || !path_is_within(*resolved, project)) return std::nullopt;
    return *resolved;
}

struct ProjectHolds {
    Paths held;
    Paths bound;
    std::vector<std::string> unheld;  // what the status says was left unheld
};

Result<void> make_git_folder(fs::path const& path) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
    return fail(fmt::format("Could not prepare the project's git folder: {}",
                            std::error_code(errno, std::generic_category()).message()));
}

bool is_real_folder(fs::path const& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

// core.hooksPath as the project's own git configuration (and what it includes) gives it, read by
// git itself, outside any repository and with our GIT_* variables dropped; nothing when unset.
std::optional<std::string> configured_hooks_path(fs::path const& config) {
    SpawnOptions options;
    options.program = "git";
    options.args = {"config", "--file", config.string(), "--includes", "--get", "core.hooksPath"};
    options.environment = git_guard::guarded_environment(Environment::current());
    options.working_directory = "/";
    CaptureOptions capture;
    capture.stdout_limit = 64 * 1024;
    capture.stderr_limit = 64 * 1024;
    capture.time_limit = std::chrono::seconds(10);
    auto const ran = git_guard::run_and_capture(std::move(options), std::move(capture));
    if (!ran || !ran->status.success() || ran->stdout_truncated) return std::nullopt;
    auto value = ran->stdout_text;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    if (value.empty()) return std::nullopt;
    return value;
}

// Where git takes a hooks path from: "~/" is the home folder, a relative path the top of the
// working tree.
fs::path hooks_path_location(std::string const& value, fs::path const& project, std::optional<fs::path> const& home) {
    if (value == "~" || value.starts_with("~/")) {
        if (!home) return fs::path(value);
        return value == "~" ? *home : *home / value.substr(2);
    }
    fs::path const path(value);
    return path.is_absolute() ? path : project / path;
}

void add_unheld(ProjectHolds& holds, std::string sentence) {
    if (std::find(holds.unheld.begin(), holds.unheld.end(), sentence) == holds.unheld.end())
        holds.unheld.push_back(std::move(sentence));
}

// The scripts a held CLI settings file runs (hooks, status line, helpers) that lie in the project:
// rewritten in a session, the next run of that CLI outside the sandbox would start them. A script
// named as a project path that is missing or resolves out of the project is not followed, and the
// status says so; programs named elsewhere (an interpreter, a tool on PATH) are not the project's.
void hold_settings_scripts(fs::path const& project, fs::path const& settings, std::optional<fs::path> const& home,
                           ProjectHolds& holds) {
    auto const shown = unicode::to_valid_utf8(settings.lexically_relative(project).string());
    auto const text = read_settings_file(settings);
    auto const commands =
        text ? settings_commands(*text) : Result<std::vector<std::string>>(fail(text.error().message));
    if (!commands) {
        add_unheld(holds, fmt::format("The commands {} runs could not be read ({}), so the scripts they start are "
                                      "not held.",
                                      shown, unicode::to_valid_utf8(commands.error().message)));
        return;
    }
    auto const home_text = home ? home->string() : std::string();
    for (auto const& command : *commands) {
        for (auto const& word : command_run_words(command, project.string(), home_text)) {
            bool const by_path = word.text.find('/') != std::string::npos;
            if (word.text.empty() || (word.command_word && !by_path)) continue;  // looked up on PATH
            fs::path const written(word.text);
            auto const location = written.is_absolute() ? written : project / written;
            bool const project_path = written.is_relative() || path_is_within(location.lexically_normal(), project);
            auto const named = unicode::to_valid_utf8(word.text);
            if (!entry_exists(location)) {
                if (by_path && project_path) {
                    add_unheld(holds, fmt::format("The script {} that {} runs does not exist, so it is not held: the "
                                                  "CLI runs what the agent makes there.",
                                                  named, shown));
                }
                continue;
            }
            auto const resolved = canonicalize(location);
            if (!resolved || !path_is_within(*resolved, project)) {
                if (project_path) {
                    add_unheld(holds, fmt::format("The script {} that {} runs is outside the project and is not held.",
                                                  named, shown));
                }
                continue;
            }
            std::error_code error;
            if (fs::is_regular_file(fs::status(*resolved, error))) holds.held.push_back(*resolved);
        }
    }
}

// What in a project a later run reads as commands to start, for a session that may write the
// project: the git folder's configuration (hooks path, fsmonitor, filter drivers, aliases), hooks,
// `info`, `modules` (the nested repositories' configurations), `config.worktree` and, when present,
// `commondir` (which send git to another configuration), the folders git is told to take hooks
// from when they lie in the project, the coding CLIs' project settings and MCP server lists that
// are present, and the scripts those settings run that lie in the project. The folders these lie
// in, and the git and CLI settings folders, are bound so that none can be renamed away and made
// anew. Nothing is made outside the git folder.
Result<ProjectHolds> project_held_entries(fs::path const& project_root, std::optional<fs::path> const& home) {
    ProjectHolds holds;
    auto const project = canonicalize(project_root);
    if (!project) return holds;  // the policy reports the missing folder itself
    auto const hold = [&](fs::path const& path) {
        auto entry = inside_project(*project, path);
        if (entry) holds.held.push_back(*entry);
        return entry.has_value();
    };
    auto const git = *project / ".git";
    std::error_code error;
    if (is_real_folder(git)) {
        for (auto const* name : {"hooks", "info", "modules"})
            TRY(make_git_folder(git / name));
        TRY(make_held_file(git / "config", 0644));
        // An empty config.worktree reads as a missing one, with or without the worktree extension,
        // so it is made and held rather than left for the agent to plant. An empty commondir would
        // make git fail, so a missing one stays missing.
        TRY(make_held_file(git / "config.worktree", 0644));
        for (auto const* name : {"config", "hooks", "info", "modules", "commondir", "config.worktree"})
            hold(git / name);
        // A linked worktree's folder: what git run in that worktree takes its configuration from.
        if (is_real_folder(git / "worktrees")) {
            for (fs::directory_iterator it(git / "worktrees", error), end; !error && it != end; it.increment(error)) {
                if (!is_real_folder(it->path())) continue;
                TRY(make_held_file(it->path() / "config.worktree", 0644));
                for (auto const* name : {"commondir", "config.worktree"})
                    hold(it->path() / name);
            }
        }
        if (auto const value = configured_hooks_path(git / "config")) {
            auto const location = hooks_path_location(*value, *project, home);
            if (value != "/dev/null" && !hold(location)) {
                auto const shown = unicode::to_valid_utf8(*value);
                holds.unheld.push_back(
                    entry_exists(location)
                        ? fmt::format("The hooks folder the project's git configuration names ({}) is outside the "
                                      "project and is not held.",
                                      shown)
                        : fmt::format("The hooks folder the project's git configuration names ({}) does not exist, "
                                      "so it is not held: git runs the hooks the agent makes there.",
                                      shown));
            }
        }
    } else if (fs::is_regular_file(fs::symlink_status(git, error))) {
        // A linked worktree's pointer to its git folder: re-pointed, it would send the next git
        // run in this folder to a configuration of the agent's.
        holds.held.push_back(git);
    }
    std::vector<fs::path> candidates{*project / ".mcp.json", *project / ".gemini/settings.json",
                                     *project / ".grok/config.toml"};
    auto const claude = *project / ".claude";
    if (is_real_folder(claude)) {
        for (fs::directory_iterator it(claude, error), end; !error && it != end; it.increment(error)) {
            auto const name = it->path().filename().native();
            if (name.starts_with("settings") && name.ends_with(".json")) candidates.push_back(it->path());
        }
    }
    for (auto const& candidate : candidates) {
        auto const settings = inside_project(*project, candidate);
        if (!settings) continue;
        holds.held.push_back(*settings);
        if (candidate.filename() != ".mcp.json" && candidate.extension() == ".json")
            hold_settings_scripts(*project, *settings, home, holds);
    }
    std::sort(holds.held.begin(), holds.held.end());
    holds.held.erase(std::unique(holds.held.begin(), holds.held.end()), holds.held.end());

    for (auto const* name : {".git", ".claude", ".gemini", ".grok"})
        if (is_real_folder(*project / name)) holds.bound.push_back(*project / name);
    // Every folder between the project and a held entry, so that none can be swapped for another.
    for (auto const& entry : holds.held) {
        for (auto folder = entry.parent_path(); folder != *project && path_is_within(folder, *project);
             folder = folder.parent_path())
            holds.bound.push_back(folder);
    }
    std::sort(holds.bound.begin(), holds.bound.end());
    holds.bound.erase(std::unique(holds.bound.begin(), holds.bound.end()), holds.bound.end());
    return holds;
}

}  // namespace

Paths credential_entries(fs::path const& home) {
    Paths entries;
    for (auto const entry : kCredentialEntries) {
        if (entry != ".cargo") {
            if (entry_exists(home / entry)) entries.push_back(home / entry);
            continue;
        }
        // Cargo keeps its registry tokens beside its caches: only the credential files.
        for (auto const* name : {"credentials", "credentials.toml"})
            if (entry_exists(home / ".cargo" / name)) entries.push_back(home / ".cargo" / name);
    }
    return entries;
}

LaunchEnvironment LaunchEnvironment::from_process() {
    LaunchEnvironment environment;
    environment.home = home_from_process();
    if (char const* config = std::getenv("CLAUDE_CONFIG_DIR")) environment.claude_config_dir = std::string(config);
    if (char const* ports = std::getenv(kConnectPortsVariable)) environment.connect_ports = std::string(ports);
    if (char const* agent = std::getenv(kAgentTypeVariable)) environment.agent_type = std::string(agent);
    if (char const* desktop = std::getenv(kDesktopPidVariable)) environment.desktop_pid = std::string(desktop);
    if (char const* tools = std::getenv(kToolPathsVariable)) environment.tool_paths = std::string(tools);
    if (auto paths = AppPaths::from_environment()) environment.app_data_dir = paths->data_dir();
    environment.executable = launcher_executable();
    return environment;
}

std::string write_launch_spec(LaunchSpec const& spec) {
    nlohmann::ordered_json json;
    to_json(json, spec);
    return write_json(json);
}

void to_json(nlohmann::ordered_json& json, LaunchSpec const& spec) {
    json = nlohmann::ordered_json{
        {"kind", "linux-launcher"}, {"launcherPath", spec.launcher_path}, {"policyBase64", spec.policy_base64}};
}

fs::path agent_state_folder(fs::path const& home, std::optional<std::string> const& claude_config_dir) {
    if (claude_config_dir && !unicode::trim(*claude_config_dir).empty()) {
        fs::path const configured(*claude_config_dir);
        return configured.is_absolute() ? configured : home / configured;
    }
    return home / ".claude";
}

Paths deny_list(fs::path const& home, std::optional<fs::path> const& app_data_dir, fs::path const& state_folder,
                std::optional<fs::path> const& task_folder) {
    Paths denied;
    for (auto const entry : kHomeDenyEntries) {
        auto const path = home / entry;
        if (!entry_exists(path)) continue;
        if (entry == ".tavro") {
            add_tavro_children(denied, path, state_folder);
        } else {
            denied.push_back(path);
        }
    }
    if (app_data_dir && entry_exists(*app_data_dir)) {
        auto const data = canonicalize(*app_data_dir);
        if (task_folder && data) {
            // Everything beside the task folder, its run's folder and "run-workspaces" stays closed.
            auto const run = task_folder->parent_path();
            add_children_except(denied, *data, {run.parent_path()});
            add_children_except(denied, run.parent_path(), {run});
            add_children_except(denied, run, {*task_folder});
        } else {
            denied.push_back(*app_data_dir);
        }
    }
    // fs::path orders component by component.
    std::sort(denied.begin(), denied.end());
    denied.erase(std::unique(denied.begin(), denied.end()), denied.end());
    return denied;
}

std::optional<fs::path> run_task_folder(std::string_view project_root, std::optional<fs::path> const& app_data_dir) {
    if (!app_data_dir) return std::nullopt;
    fs::path const given(project_root);
    if (!given.is_absolute()) return std::nullopt;
    for (auto const& component : given)
        if (component == "." || component == "..") return std::nullopt;
    auto const task = given.filename().empty() ? given.parent_path() : given;
    std::error_code error;
    for (auto const& folder : {task, task.parent_path()}) {
        auto const status = fs::symlink_status(folder, error);
        if (error || !fs::is_directory(status)) return std::nullopt;
    }
    auto const canonical = canonicalize(task);
    auto const data = canonicalize(*app_data_dir);
    if (!canonical || !data) return std::nullopt;
    if (canonical->parent_path().parent_path() != *data / "run-workspaces") return std::nullopt;
    if (canonical->filename() != task.filename() ||
        canonical->parent_path().filename() != task.parent_path().filename())
        return std::nullopt;
    return *canonical;
}

namespace {

// The git folder a task folder's ".git" file names ("gitdir: PATH") and that folder's common
// folder: what git in the task folder reads. Only a linked worktree's layout counts (the folder in
// the common folder's "worktrees", its "gitdir" naming this task folder's ".git" back), so a
// pointer rewritten to another repository's worktree opens nothing.
Paths task_git_folders(fs::path const& task_folder) {
    constexpr std::size_t kMaxPointer = 4096;
    auto const read_pointer = [](fs::path const& file) -> std::string {
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(file, error))) return {};
        std::ifstream in(file, std::ios::binary);
        std::string text(kMaxPointer, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    };
    auto const resolve = [](fs::path const& base, std::string const& text) -> std::optional<fs::path> {
        if (text.empty()) return std::nullopt;
        fs::path path(text);
        if (path.is_relative()) path = base / path;
        auto resolved = canonicalize(path);
        return resolved ? std::optional(*resolved) : std::nullopt;
    };
    auto const pointer = read_pointer(task_folder / ".git");
    constexpr std::string_view kPrefix = "gitdir: ";
    if (!pointer.starts_with(kPrefix)) return {};
    auto const git = resolve(task_folder, pointer.substr(kPrefix.size()));
    if (!git || git->parent_path().filename() != "worktrees") return {};
    auto const common = resolve(*git, read_pointer(*git / "commondir"));
    auto const back = resolve(*git, read_pointer(*git / "gitdir"));
    if (!common || *common != git->parent_path().parent_path() || !back || *back != task_folder / ".git") return {};
    std::error_code error;
    if (!fs::is_directory(*git, error) || !fs::is_directory(*common, error)) return {};
    return {*git, *common};
}

}  // namespace

Result<std::vector<std::uint16_t>> parse_connect_ports(std::string_view text) {
    std::vector<std::uint16_t> ports;
    if (unicode::trim(text).empty()) return ports;
    auto const invalid = [whole = std::string(text)] {
        return fail(fmt::format("invalid sandbox connect ports: {}", whole));
    };
    while (true) {
        auto const comma = text.find(',');
        auto const piece = unicode::trim(text.substr(0, comma));
        unsigned value = 0;
        auto const [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || error != std::errc() || end != piece.data() + piece.size() || value == 0 || value > 65535)
            return invalid();
        ports.push_back(static_cast<std::uint16_t>(value));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ports;
}

Paths tool_folders(std::string_view text, fs::path const& home, Paths const& denied) {
    constexpr std::size_t kMaxPaths = 64;
    constexpr int kPackageLevels = 4;
    auto const canonical_home = canonicalize(home);
    Paths folders;
    for (std::size_t seen = 0; !text.empty() && seen < kMaxPaths; ++seen) {
        auto const newline = text.find('\n');
        auto const line = unicode::trim(text.substr(0, newline));
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.empty() || line.size() > 4096 || !fs::path(line).is_absolute()) continue;
        auto const file = canonicalize(fs::path(line));
        std::error_code error;
        if (!file || !fs::is_regular_file(*file, error)) continue;
        auto folder = file->parent_path();
        auto candidate = folder;
        for (int level = 0; level < kPackageLevels && candidate.has_relative_path(); ++level) {
            if (canonical_home && path_is_within(*canonical_home, candidate)) break;
            if (fs::is_regular_file(candidate / "package.json", error)) {
                folder = candidate;
                break;
            }
            candidate = candidate.parent_path();
        }
        if (!folder.has_relative_path() || (canonical_home && path_is_within(*canonical_home, folder))) continue;
        auto const meets = [&](fs::path const& closed) {
            return path_is_within(folder, closed) || path_is_within(closed, folder);
        };
        if (std::any_of(denied.begin(), denied.end(), meets)) continue;
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    return folders;
}

Result<void> ensure_workspace_roots_readable(SandboxPolicy const& policy) {
    for (auto const& root : policy.workspace_roots) {
        for (auto const& denied : policy.deny_read) {
            if (path_is_within(root, denied)) {
                return fail(
                    fmt::format("The project folder {} is inside {}, which Tavro keeps unreadable to agents. "
                                "Choose a project folder outside it.",
                                root.native(), denied.native()));
            }
        }
    }
    return {};
}

Result<LaunchSpec> build_launch_spec(std::string_view mode_argument, std::string_view project_root,
                                     bool network_enabled, LaunchEnvironment const& environment) {
    auto const mode = parse_mode(mode_argument);
    if (!mode) return fail(mode.error().message);
    if (*mode == SandboxMode::FullAccess) return fail("No sandbox profile is generated for full-access mode.");
    auto const project = unicode::trim(project_root);
    if (project.empty()) return fail("A project root is required to generate a sandbox profile.");
    if (!environment.home) return fail("Could not resolve the home directory.");
    auto const& home = *environment.home;

    auto const state_folder = agent_state_folder(home, environment.claude_config_dir);
    TRY(make_private_folders(state_folder));
    auto const layout = state_layout(unicode::trim(environment.agent_type.value_or("")));
    auto grant = TRY(grant_state_children(state_folder, layout));
    ProjectHolds project_holds;
    if (*mode == SandboxMode::WorkspaceWrite) {
        project_holds = TRY(project_held_entries(fs::path(project), home));
        grant.held.insert(grant.held.end(), project_holds.held.begin(), project_holds.held.end());
    }

    // A run's task folder is in the data folder, which stays closed but for it: the agent's own,
    // with the git folder it names readable.
    auto const task_folder = run_task_folder(project, environment.app_data_dir);
    auto denied = deny_list(home, environment.app_data_dir, state_folder, task_folder);
    if (!network_enabled) {
        auto credentials = credential_entries(home);
        denied.insert(denied.end(), credentials.begin(), credentials.end());
        std::sort(denied.begin(), denied.end());
        denied.erase(std::unique(denied.begin(), denied.end()), denied.end());
    }
    auto policy = SandboxPolicy::create(*mode, {task_folder ? *task_folder : fs::path(project)}, grant.roots, denied,
                                        network_enabled);
    if (!policy) return fail(policy.error().message);
    auto with_files = SandboxPolicy::with_agent_state_files(std::move(*policy), std::move(grant.files));
    if (!with_files) return fail(with_files.error().message);
    Paths readable;
    if (!layout.whole_folder) readable.push_back(state_folder);
    // Read by the CLI run outside a session too, which starts the MCP servers it lists: readable only.
    if (layout.home_state_file && fs::is_regular_file(home / ".claude.json")) readable.push_back(home / ".claude.json");
    if (task_folder) {
        for (auto& git : task_git_folders(*task_folder))
            readable.push_back(std::move(git));
    }
    // The user's MCP servers are the agent's children and confined with it: their programs must
    // be readable to start at all.
    if (environment.tool_paths) {
        for (auto& folder : tool_folders(*environment.tool_paths, home, denied))
            readable.push_back(std::move(folder));
    }
    if (!readable.empty()) {
        with_files = SandboxPolicy::with_readable_roots(std::move(*with_files), readable);
        if (!with_files) return fail(with_files.error().message);
    }
    if (!grant.held.empty()) {
        with_files = SandboxPolicy::with_read_only_paths(std::move(*with_files), grant.held);
        if (!with_files) return fail(with_files.error().message);
    }
    if (!project_holds.bound.empty()) {
        with_files = SandboxPolicy::with_bound_paths(std::move(*with_files), project_holds.bound);
        if (!with_files) return fail(with_files.error().message);
    }
    if (!network_enabled && environment.connect_ports) {
        auto ports = TRY(parse_connect_ports(*environment.connect_ports));
        auto with_ports = SandboxPolicy::with_connect_ports(std::move(*with_files), std::move(ports));
        if (!with_ports) return fail(with_ports.error().message);
        with_files = std::move(with_ports);
    }
    TRY(ensure_workspace_roots_readable(*with_files));
    with_files->desktop_pid = ::getppid();
    if (environment.desktop_pid && !unicode::trim(*environment.desktop_pid).empty()) {
        auto const text = unicode::trim(*environment.desktop_pid);
        std::int64_t pid = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error != std::errc() || end != text.data() + text.size() || pid < 1 || pid > 4194304)
            return fail(fmt::format("invalid sandbox desktop pid: {}", text));
        with_files->desktop_pid = pid;
    }

    if (!environment.executable)
        return fail(fmt::format("Could not resolve the sandbox launcher: {}", environment.executable.error().message));
    auto encoded = encode_policy(*with_files);
    if (!encoded) return fail(encoded.error().message);
    return LaunchSpec{.launcher_path = unicode::to_valid_utf8(environment.executable->native()),
                      .policy_base64 = std::move(*encoded),
                      .unheld = std::move(project_holds.unheld)};
}

void to_json(nlohmann::ordered_json& json, SandboxStatus const& status) {
    json = nlohmann::ordered_json{
        {"backend", status.backend},
        {"spec_available", status.spec_available},
        {"enforced_at_launch", status.enforced_at_launch},
        {"fail_closed", status.fail_closed},
        {"effective_mode", status.effective_mode},
        {"network_enabled", status.network_enabled},
        {"detail", status.detail},
    };
}

SandboxStatus sandbox_status(std::string_view mode_argument, std::string_view project_root, bool network_enabled,
                             LaunchEnvironment const& environment) {
    auto const mode = parse_mode(mode_argument);
    SandboxStatus status;
    status.network_enabled = network_enabled;
    status.effective_mode = mode ? std::string(mode_text(*mode)) : unicode::trim(mode_argument);
    if (mode && *mode == SandboxMode::FullAccess) {
        status.backend = "unconfined";
        status.detail = "No OS sandbox \xE2\x80\x94 the agent runs unconfined.";
        return status;
    }
    status.backend = "linux-landlock";
    status.fail_closed = true;
    auto const spec = build_launch_spec(mode_argument, project_root, network_enabled, environment);
    if (!spec) {
        status.detail = spec.error().message;
        return status;
    }
    status.spec_available = true;
    status.enforced_at_launch = true;
    status.detail =
        "Landlock support is checked when the agent launches; a missing kernel primitive fails the bounded session "
        "closed.";
    if (!network_enabled) {
        status.detail += std::string(" ") + kNetworkOffDetail;
        if (environment.home) {
            std::string named;
            for (auto const& entry : credential_entries(*environment.home)) {
                if (!named.empty()) named += ", ";
                named += "~/" + unicode::to_valid_utf8(entry.lexically_relative(*environment.home).native());
            }
            if (!named.empty()) {
                status.detail += fmt::format(
                    " The credential files {} are unreadable to it as well, and a project or "
                    "program folder that holds one is refused.",
                    named);
            }
        }
    }
    auto const abi = environment.landlock_abi ? *environment.landlock_abi : landlock::kernel_abi();
    if (abi >= 1 && abi < landlock::kScopeAbi) status.detail += std::string(" ") + kSignalDetail;
    if (*mode == SandboxMode::WorkspaceWrite &&
        !(environment.private_namespaces ? *environment.private_namespaces : private_namespaces_available()))
        status.detail += std::string(" ") + kUnheldDetail;
    for (auto const& unheld : spec->unheld)
        status.detail += " " + unheld;
    return status;
}

namespace {

int spec_mode_report(int status, std::string_view message) {
    std::fprintf(stderr, "Tavro sandbox spec: %.*s\n", static_cast<int>(message.size()), message.data());
    return status;
}

}  // namespace

int sandbox_spec_main(std::span<std::string const> arguments) {
    constexpr int kUsage = 64;
    constexpr int kSoftware = 70;
    if (arguments.size() != 5 || arguments[1] != kSpecModeArgument) {
        return spec_mode_report(kUsage,
                                fmt::format("usage: {} <mode> <network-enabled> <project-root>", kSpecModeArgument));
    }
    auto const network_text = unicode::trim(arguments[3]);
    bool network = false;
    if (network_text == "true") {
        network = true;
    } else if (network_text != "false") {
        return spec_mode_report(kUsage, fmt::format("invalid network-enabled value: {}", network_text));
    }

    auto const spec = build_launch_spec(arguments[2], arguments[4], network, LaunchEnvironment::from_process());
    if (!spec) return spec_mode_report(kSoftware, spec.error().message);
    auto const line = write_launch_spec(*spec) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        return spec_mode_report(kSoftware, "could not write the sandbox launch spec");
    return 0;
}

}  // namespace tavro::sandbox
