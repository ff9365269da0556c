#pragma once
// The embedded runtime: the node and git we ship in the resource folder so that the agent runtime,
// MCP servers and the agents' tools run on a known node. Finds those folders, computes once at
// start-up the PATH children get (embedded folders, the user's PATH, the common tool folders), and
// answers get_embedded_runtime_info. Discovery reads the disk on every call and keeps nothing.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavro::agents {

// "linux-x64" on this build: the per-platform folder name of the embedded runtime.
std::string platform_key();

struct EmbeddedRuntimePaths {
    std::optional<std::filesystem::path> node_dir;
    std::optional<std::filesystem::path> git_dir;
    std::optional<std::filesystem::path> bin_dir;
    std::optional<std::filesystem::path> python_dir;  // never on Linux
};

// Under `resources`/embedded-runtime: the platform folder, or the flat layout beside it (with a
// warning). Nothing present, or no resource folder: all absent, with a warning.
EmbeddedRuntimePaths discover_embedded_runtime(std::optional<std::filesystem::path> const& resources);
// The same for the application's resource folder.
EmbeddedRuntimePaths discover_embedded_runtime();

// node_dir/node when it exists.
std::optional<std::filesystem::path> embedded_node_binary(EmbeddedRuntimePaths const& paths);

// The PATH children get: the present folders, then our PATH through extend_path_with_common_bins.
std::string embedded_path_value(EmbeddedRuntimePaths const& paths, std::optional<std::string> const& own_path);

// Discovers, stores the PATH in the process-wide cell unless stored already, logs, returns the paths.
EmbeddedRuntimePaths configure_embedded_runtime();

// The reply of get_embedded_runtime_info (keys sorted).
nlohmann::json embedded_runtime_info(EmbeddedRuntimePaths const& paths);

// The developer step that fills the embedded runtime, named in warnings.
inline constexpr char const* kEmbeddedRuntimeSetupStep = "scripts/embedded-runtime";

}  // namespace tavro::agents
