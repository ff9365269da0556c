#pragma once
// What a bounded agent launch needs: the launcher (this executable) and the encoded policy for a
// mode, a project folder and a network switch. Backs the "__tavro-sandbox-spec" mode, which the
// agent runtime runs before every bounded spawn, and the two settings commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "sandbox/policy.hpp"

namespace tavro::sandbox {

// The parts of the environment the spec is built from, read once so tests can pass their own.
struct LaunchEnvironment {
    std::optional<std::filesystem::path> home;
    std::optional<std::string> claude_config_dir;  // CLAUDE_CONFIG_DIR as given
    // TAVRO_SANDBOX_CONNECT_PORTS as given: the loopback ports (comma-separated) the runtime
    // serves the agent's model relay and the credential broker on, opened while the network is off.
    std::optional<std::string> connect_ports;
    // TAVRO_SANDBOX_AGENT as given: the agent type ("claude-code", "codex", "gemini", ...), which
    // says what in its state folder is protected; none means Claude Code.
    std::optional<std::string> agent_type;
    // TAVRO_SANDBOX_DESKTOP_PID as given: the desktop process the runtime belongs to (the
    // runtime is a reaper's child, not the desktop's). None or blank: the process asking.
    std::optional<std::string> desktop_pid;
    // TAVRO_SANDBOX_TOOL_PATHS as given: the programs and scripts of the user's MCP servers the
    // agent starts, one absolute path a line; their folders become readable (see tool_folders).
    std::optional<std::string> tool_paths;
    std::optional<std::filesystem::path> app_data_dir;
    Result<std::filesystem::path> executable = std::filesystem::path();
    // What the status tells of the kernel: its Landlock interface version and whether it lets
    // the launcher make the private namespaces its holds are in. Asked when not given.
    std::optional<int> landlock_abi;
    std::optional<bool> private_namespaces;

    // HOME (else the password database), CLAUDE_CONFIG_DIR, TAVRO_SANDBOX_CONNECT_PORTS,
    // TAVRO_SANDBOX_AGENT, the XDG data folder of the application, tavro-launcher beside /proc/self/exe.
    static LaunchEnvironment from_process();
};

struct LaunchSpec {
    std::string launcher_path;  // UTF-8, invalid sequences replaced
    std::string policy_base64;
    // Sentences for the status: what of the project could not be held (a hooks folder outside it).
    std::vector<std::string> unheld;
};
// {"kind":"linux-launcher","launcherPath":...,"policyBase64":...}, compact.
std::string write_launch_spec(LaunchSpec const& spec);
void to_json(nlohmann::ordered_json& json, LaunchSpec const& spec);

// The agent's own state folder: CLAUDE_CONFIG_DIR when not blank (a relative one inside home),
// else home/.claude.
std::filesystem::path agent_state_folder(std::filesystem::path const& home,
                                         std::optional<std::string> const& claude_config_dir);

// The existing deny entries, sorted by component, duplicates dropped. The ".tavro" folder is
// denied child by child so the CLI tools installed there and the launching session's own account
// home (found from `state_folder`) stay usable; everything else there stays closed. With a
// `task_folder` the data folder is denied child by child the same way, down to that folder.
Paths deny_list(std::filesystem::path const& home, std::optional<std::filesystem::path> const& app_data_dir,
                std::filesystem::path const& state_folder,
                std::optional<std::filesystem::path> const& task_folder = std::nullopt);

// The user's credential files that exist (`~/.git-credentials`, `~/.config/gh`, `~/.config/hub`,
// `~/.npmrc`, `~/.pypirc`, `~/.docker/config.json`, `~/.kube`, `~/.cargo/credentials*`): denied as
// well with the network off.
Paths credential_entries(std::filesystem::path const& home);

// A run task's own folder: `project_root` names, without a "." or ".." component, a real folder
// (no link in its place or its run's) two levels below "run-workspaces" in the data folder. Its
// canonical path, else nothing.
std::optional<std::filesystem::path> run_task_folder(std::string_view project_root,
                                                     std::optional<std::filesystem::path> const& app_data_dir);

inline constexpr char const* kConnectPortsVariable = "TAVRO_SANDBOX_CONNECT_PORTS";
inline constexpr char const* kAgentTypeVariable = "TAVRO_SANDBOX_AGENT";
inline constexpr char const* kDesktopPidVariable = "TAVRO_SANDBOX_DESKTOP_PID";
inline constexpr char const* kToolPathsVariable = "TAVRO_SANDBOX_TOOL_PATHS";

// The folders to open for reading and running the user's MCP servers: for each named file that
// exists, its package folder (the nearest one a few levels up that holds a package.json, so a
// script finds its modules), else the file's own folder. A folder that is the home folder or
// holds it, or meets one of `denied`, is left out (that server then cannot start). At most 64
// paths are looked at.
Paths tool_folders(std::string_view text, std::filesystem::path const& home, Paths const& denied);
// "4100,4101": decimal ports 1-65535, blanks around each allowed; blank text is no port.
Result<std::vector<std::uint16_t>> parse_connect_ports(std::string_view text);

// A project folder inside a denied one is refused here; the reverse overlap only at launch.
Result<void> ensure_workspace_roots_readable(SandboxPolicy const& policy);

// Errors carry the user's message only.
Result<LaunchSpec> build_launch_spec(std::string_view mode, std::string_view project_root, bool network_enabled,
                                     LaunchEnvironment const& environment);

struct SandboxStatus {
    std::string backend;
    bool spec_available = false;
    bool enforced_at_launch = false;
    bool fail_closed = false;
    std::string effective_mode;
    bool network_enabled = true;
    std::string detail;
};
void to_json(nlohmann::ordered_json& json, SandboxStatus const& status);

// Appended to the detail of a bounded mode with the network off: what stays open, what goes.
inline constexpr char const* kNetworkOffDetail =
    "With the network off the agent can still connect to its session's model relay and the credential broker, "
    "whose two ports are open on every host, not only on this computer. Every other connection, UDP and local "
    "sockets included, is refused, and the credential variables of its environment (names ending in _TOKEN, "
    "_SECRET, _PASSWORD, _API_KEY, _ACCESS_KEY_ID or _SECRET_ACCESS_KEY) are removed, but for its own sign-in.";
// Appended on a kernel without Landlock's signal scope (interface version 6).
inline constexpr char const* kSignalDetail =
    "This kernel cannot keep the agent's signals inside its sandbox: it cannot signal all processes at once, its "
    "own process group or the agent runtime, but other processes of the user stay reachable.";
// Appended to workspace-write where the kernel refuses the private namespaces.
inline constexpr char const* kUnheldDetail =
    "This system refuses the private namespaces the project's git configuration, hooks and agent settings are held "
    "read-only in, so the agent can change them.";

SandboxStatus sandbox_status(std::string_view mode, std::string_view project_root, bool network_enabled,
                             LaunchEnvironment const& environment);

// The whole "__tavro-sandbox-spec" mode, the program name included in `arguments`; gives the
// process's exit status (0, 64 or 70).
int sandbox_spec_main(std::span<std::string const> arguments);

}  // namespace tavro::sandbox
