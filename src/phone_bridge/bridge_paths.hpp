#pragma once
// Where the bridge's pieces are: the node that runs it, the script, its home folder and the logs
// the script writes there (pruned before every launch). Plain blocking file-system work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::phone_bridge {

inline constexpr std::string_view kBridgeScript = "dadod-bridge.mjs";
inline constexpr std::string_view kPlatformTag = "linux-x64";
inline constexpr std::uintmax_t kMaxLogBytes = 64ull * 1024 * 1024;
inline constexpr std::chrono::seconds kMaxLogAge{24 * 60 * 60};

// The embedded runtime's node, else the bare name "node" (found on the child's PATH) and a warning.
std::string resolve_node_binary();

// The first of the candidate paths that exists, resource folder first; `resources` and
// `executable_dir` are what the shell reports (nullopt: that candidate group is left out).
std::vector<std::filesystem::path> bridge_script_candidates(std::optional<std::filesystem::path> const& resources,
                                                            std::filesystem::path const& executable_dir);
Result<std::filesystem::path> find_dadod_bridge_mjs(std::optional<std::filesystem::path> const& resources,
                                                    std::filesystem::path const& executable_dir);
// The same with the running program's folder and resource folder.
Result<std::filesystem::path> find_dadod_bridge_mjs();

// {data folder}/dadod-bridge; nothing is created.
std::optional<std::filesystem::path> dadod_home_dir(AppHandle const& app);

struct LogEntry {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
};
// The entries to delete: all but the newest, when over 64 MiB or older than 24 h.
std::vector<std::filesystem::path> expired_bridge_logs(std::vector<LogEntry> entries,
                                                       std::filesystem::file_time_type now);
void prune_bridge_logs(std::filesystem::path const& home);

// fsync of a folder, so a rename or delete in it survives a crash.
Result<void> sync_directory(std::filesystem::path const& directory);

}  // namespace tavro::phone_bridge
