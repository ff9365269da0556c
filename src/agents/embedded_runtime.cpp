/*
 * Locates the shipped tool folders and builds the PATH for child processes from them. At start-up
 * configure_embedded_runtime runs discovery, puts the found folders before the process's own PATH
 * and stores the result. The same set of paths feeds the node lookup and the info reply. A missing
 * folder is not an error here: its member stays absent and the later steps skip it.
 */
#include "agents/embedded_runtime.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "core/spawn_env.hpp"
#include "core/unicode.hpp"

namespace tavro::agents {

namespace fs = std::filesystem;

namespace {

log::Logger& embedded_runtime_log() {
    static auto& logger = log::get("embedded_runtime");
    return logger;
}

bool path_exists(fs::path const& path) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as existing, while
    // path_is_directory follows them. An entry that cannot be examined counts as absent.
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

bool path_is_directory(fs::path const& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

std::string path_text(fs::path const& path) { return unicode::to_valid_utf8(path.native()); }

nlohmann::json optional_path_json(std::optional<fs::path> const& path) {
    return path.has_value() ? nlohmann::json(path_text(*path)) : nlohmann::json(nullptr);
}

}  // namespace

std::string platform_key() { return "linux-x64"; }

EmbeddedRuntimePaths discover_embedded_runtime(std::optional<fs::path> const& resources) {
    auto const platform = platform_key();
    if (!resources.has_value() || !path_exists(*resources / "embedded-runtime")) {
        embedded_runtime_log().warn(
            "[EmbeddedRuntime] No runtime directory found for {}. Child processes may fail to locate node/git.",
            platform);
        return {};
    }
    fs::path const base = *resources / "embedded-runtime";
    fs::path root = base / platform;
    if (!path_exists(root)) {
        embedded_runtime_log().warn(
            "[EmbeddedRuntime] No {} subdirectory under \"{}\"; falling back to the flat layout. If node/git are not "
            "there either, child processes will run on the user's system node. Run {} to prepare the embedded "
            "runtime for {}.",
            platform, path_text(base), kEmbeddedRuntimeSetupStep, platform);
        root = base;
    }
    EmbeddedRuntimePaths paths;
    if (path_exists(root / "node" / "bin")) paths.node_dir = root / "node" / "bin";
    if (path_exists(root / "git" / "bin")) paths.git_dir = root / "git" / "bin";
    // bin is looked up in two places: if linux-x64 exists without a bin folder,
    // embedded-runtime/bin is used instead. node and git have no such second chance; they come
    // from the chosen root alone.
    if (path_is_directory(root / "bin")) {
        paths.bin_dir = root / "bin";
    } else if (path_is_directory(base / "bin")) {
        paths.bin_dir = base / "bin";
    }
    return paths;
}

EmbeddedRuntimePaths discover_embedded_runtime() { return discover_embedded_runtime(resource_dir()); }

std::optional<fs::path> embedded_node_binary(EmbeddedRuntimePaths const& paths) {
    if (!paths.node_dir.has_value()) return std::nullopt;
    auto node = *paths.node_dir / "node";
    std::error_code error;
    (void)fs::status(node, error);
    // status follows links and also sets the error for a missing target, so a dangling link gives
    // nothing. Whether the file can be executed is not examined.
    if (error) return std::nullopt;
    return node;
}

namespace {

std::vector<std::string> embedded_dirs_text(EmbeddedRuntimePaths const& paths) {
    std::vector<std::string> dirs;
    // This order becomes the search order in PATH: a tool present in both the node and bin folders
    // is taken from the node folder.
    for (auto const* dir : {&paths.node_dir, &paths.git_dir, &paths.bin_dir, &paths.python_dir}) {
        if (dir->has_value()) dirs.push_back(path_text(**dir));
    }
    return dirs;
}

}  // namespace

std::string embedded_path_value(EmbeddedRuntimePaths const& paths, std::optional<std::string> const& own_path) {
    std::string base;
    // A PATH that is not valid UTF-8 is dropped whole and treated like an unset one.
    if (own_path.has_value() && unicode::is_valid_utf8(*own_path)) base = *own_path;
    auto extended = extend_path_with_common_bins(base, ":");
    auto const dirs = embedded_dirs_text(paths);
    // Returning early avoids a leading ":", which would be an empty entry and make POSIX lookups
    // search the current folder. With /r/node/bin and /r/bin found and an extended PATH of
    // /usr/bin, the result is /r/node/bin:/r/bin:/usr/bin.
    if (dirs.empty()) return extended;
    return fmt::format("{}:{}", fmt::join(dirs, ":"), extended);
}

EmbeddedRuntimePaths configure_embedded_runtime() {
    auto paths = discover_embedded_runtime();
    char const* own = std::getenv("PATH");
    // getenv returns null when PATH is unset, and a std::string must not be built from null.
    auto full = embedded_path_value(paths, own == nullptr ? std::nullopt : std::optional<std::string>(own));
    store_embedded_path(full);
    embedded_runtime_log().info("[EmbeddedRuntime] Configured paths: {}", embedded_dirs_text(paths));
    embedded_runtime_log().debug("[EmbeddedRuntime] Full PATH: {}", full);
    return paths;
}

nlohmann::json embedded_runtime_info(EmbeddedRuntimePaths const& paths) {
    // nlohmann::json keeps object keys sorted, which is the order the reply promises.
    return nlohmann::json{
        {"node_dir", optional_path_json(paths.node_dir)},     {"git_dir", optional_path_json(paths.git_dir)},
        {"python_dir", optional_path_json(paths.python_dir)}, {"node_available", paths.node_dir.has_value()},
        {"git_available", paths.git_dir.has_value()},         {"python_available", false},
    };
}

}  // namespace tavro::agents
