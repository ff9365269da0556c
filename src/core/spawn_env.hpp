#pragma once
// The environment every child process of ours is started with: the embedded runtime's PATH (set
// once at start-up, read by everything that starts children) and the clean-up of variables that
// another host application (an editor, an agent CLI, a node launcher) left in ours and that would
// make a child misbehave.
// Thread-safe: the PATH cell takes a lock; the rest keeps no state.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

class Environment;
struct SpawnOptions;

// Removed by exact name (no prefix matching), in this order.
inline constexpr std::array<std::string_view, 23> kHostLeftoverVariables = {
    "ELECTRON_RUN_AS_NODE",
    "VSCODE_ESM_ENTRYPOINT",
    "__CFBundleIdentifier",
    "__CF_USER_TEXT_ENCODING",
    "VSCODE_NLS_CONFIG",
    "VSCODE_PID",
    "VSCODE_IPC_HOOK",
    "VSCODE_CODE_CACHE_PATH",
    "VSCODE_CWD",
    "VSCODE_CRASH_REPORTER_PROCESS_TYPE",
    "VSCODE_HANDLES_UNCAUGHT_ERRORS",
    "VSCODE_L10N_BUNDLE_LOCATION",
    "VSCODE_PROCESS_TITLE",
    "CURSOR_WORKSPACE_LABEL",
    "CURSOR_LAYOUT",
    "CURSOR_SPAWN_CHAIN",
    "CURSOR_SPAWNED_BY_EXTENSION_ID",
    "CURSOR_EXTENSION_HOST_ROLE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDECODE",
    "CLAUDE_AGENT_SDK_VERSION",
    "NODE_PATH",
};

// Removes those variables from the environment the child will get, wherever they came from. A
// value set afterwards is kept. Never fails.
void sanitize_spawn_env(Environment& environment);
SpawnOptions& sanitize_spawn_env(SpawnOptions& options);

// `value` with the user's tool folders: HOME/.tavro/cli-tools/bin always first, then the pieces of
// `value` (empty ones dropped, other repeats kept), then whichever of HOME/.claude/bin,
// HOME/.local/bin, /usr/local/bin, /usr/bin, /bin, /usr/sbin, /sbin are missing. HOME is read
// from our environment; unset or empty drops the home entries.
std::string extend_path_with_common_bins(std::string_view value, std::string_view separator);
// The same with HOME given (nullopt: unset).
std::string extend_path_with_common_bins_for_home(std::string_view value, std::string_view separator,
                                                  std::optional<std::string_view> home);

// The embedded runtime's PATH: empty until start-up stores it, and empty when it stored an empty
// text; readers treat both alike (no embedded PATH).
std::string embedded_path();
// Stores `value` unless a value was stored already (first writer wins); true when stored.
bool store_embedded_path(std::string value);

// The PATH a child of ours gets when ours is `inherited`: the embedded runtime's in front of it, or
// alone when `inherited` is unset, empty or not UTF-8; without an embedded PATH, `inherited` as it is.
std::optional<std::string> child_search_path(std::optional<std::string_view> inherited);
// The file a bare program name runs from `search_path`, looked up as execvp does: the first folder
// (an empty piece is the current one) holding a regular, executable file of that name, absolute.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name, std::string_view search_path);

// The program to start for `command`: a name that contains "/" unchanged; else the first entry of
// `embedded_path` (colon-separated, in order) under which that name exists, joined with it; else
// the name itself, for the system PATH. An empty path has no entries.
std::string resolve_command_in_embedded_path(std::string_view command, std::string_view embedded_path);
// The same over the embedded runtime's PATH as start-up stored it.
std::string resolve_command_in_embedded_path(std::string_view command);

#ifdef TAVRO_TEST_BUILD
// Back to unset, for tests of the start-up step and of the readers.
void reset_embedded_path_for_testing();
#endif

}  // namespace tavro
