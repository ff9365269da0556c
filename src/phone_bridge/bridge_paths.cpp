/*
 * Locates what the bridge needs on disk and looks after its logs. The node binary and the script
 * are each searched for in the bundled runtime; a missing node falls back to the system's, while a
 * missing script is an error naming the paths tried. Log pruning is split in two:
 * prune_bridge_logs reads and deletes files, and expired_bridge_logs makes the choice from plain
 * values, without touching the disk.
 */
#include "phone_bridge/bridge_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "agents/embedded_runtime.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/resource_dir.hpp"
#include "core/unicode.hpp"

namespace tavro::phone_bridge {

namespace fs = std::filesystem;

namespace {

log::Logger& paths_log() {
    static log::Logger& logger = log::get("dadod_bridge");
    return logger;
}

}  // namespace

std::string resolve_node_binary() {
    auto const paths = agents::discover_embedded_runtime();
    if (auto node = agents::embedded_node_binary(paths)) return node->string();
    auto const where = paths.node_dir ? fmt::format("Some(\"{}\")", paths.node_dir->string()) : std::string("None");
    paths_log().warn(
        "[DadodBridge] Embedded node binary not found under {}; falling back to the system node, an unmanaged "
        "version (or no node at all, and the spawn fails). Prepare the embedded runtime for {} with "
        "scripts/prepare-embedded-runtime.",
        where, kPlatformTag);
    // A bare name, not a path: finding it is left to the spawn.
    return "node";
}

// The order is the priority, as the search takes the first hit: the given resource folder, then
// Resources beside the executable's folder, then that folder itself, each with the per-platform
// layout before the flat one. That makes six candidates with a resource folder and four without.
std::vector<fs::path> bridge_script_candidates(std::optional<fs::path> const& resources, fs::path const& exe_dir) {
    std::string const per_platform = std::string("embedded-runtime/") + std::string(kPlatformTag) + "/provider-runtime";
    std::string const flat = "embedded-runtime/provider-runtime";
    std::vector<fs::path> out;
    if (resources) {
        out.push_back(*resources / per_platform / kBridgeScript);
        out.push_back(*resources / flat / kBridgeScript);
    }
    out.push_back(exe_dir / ".." / "Resources" / per_platform / kBridgeScript);
    out.push_back(exe_dir / ".." / "Resources" / flat / kBridgeScript);
    out.push_back(exe_dir / per_platform / kBridgeScript);
    out.push_back(exe_dir / flat / kBridgeScript);
    return out;
}

Result<fs::path> find_dadod_bridge_mjs(std::optional<fs::path> const& resources, fs::path const& exe_dir) {
    auto const candidates = bridge_script_candidates(resources, exe_dir);
    std::string listed;
    for (auto const& candidate : candidates) {
        std::error_code error;
        auto const status = fs::status(candidate, error);
        // Only existence is tested. A candidate whose status cannot be read is passed over like a
        // missing one and still appears in the error text.
        if (!error && fs::exists(status)) return candidate;
        if (!listed.empty()) listed += ", ";
        listed += candidate.string();
    }
    return fail(ErrorKind::NotFound, fmt::format("dadod-bridge.mjs not found in {}", listed));
}

Result<fs::path> find_dadod_bridge_mjs() {
    auto exe = current_executable_path();
    if (!exe) return fail(ErrorKind::Io, "Failed to get current exe path: " + exe.error().message);
    if (!exe->has_parent_path()) return fail(ErrorKind::Io, "Failed to get exe directory");
    return find_dadod_bridge_mjs(resource_dir(), exe->parent_path());
}

std::optional<fs::path> dadod_home_dir(AppHandle const& app) {
    auto const& data = app.paths().data_dir();
    // An empty data folder must not reach the join below, which would give the relative path
    // "dadod-bridge" under the current directory.
    if (data.empty()) return std::nullopt;
    return data / "dadod-bridge";
}

std::vector<fs::path> expired_bridge_logs(std::vector<LogEntry> entries, fs::file_time_type now) {
    // Sorted oldest first, so the newest entry is last and can be popped. Among equal times the
    // sort keeps the input order, so the later one is spared.
    std::ranges::stable_sort(entries, {}, &LogEntry::modified);
    std::vector<fs::path> out;
    if (entries.size() <= 1) return out;
    entries.pop_back();  // the newest log stays, whatever its size or age
    for (auto const& entry : entries) {
        bool const too_big = entry.size > kMaxLogBytes;
        // A modification time in the future never counts as old. Both limits are strict: with a
        // limit of 24h, a log of exactly 24h stays and one of 25h goes, unless it is the newest.
        bool const too_old = entry.modified <= now && now - entry.modified > kMaxLogAge;
        if (too_big || too_old) out.push_back(entry.path);
    }
    return out;
}

void prune_bridge_logs(fs::path const& home) {
    std::error_code error;
    fs::directory_iterator listing(home / "logs", error);
    // A missing or unreadable log folder simply means nothing to prune.
    if (error) return;
    std::vector<LogEntry> entries;
    for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        auto const name = unicode::to_valid_utf8(it->path().filename().string());
        // Other files in the folder are left alone: x-pid-12.log is considered, x.log is not.
        if (name.find("-pid-") == std::string::npos || !name.ends_with(".log")) continue;
        std::error_code entry_error;
        auto const size = fs::file_size(it->path(), entry_error);
        if (entry_error) continue;
        auto const modified = fs::last_write_time(it->path(), entry_error);
        if (entry_error) continue;
        entries.push_back({it->path(), modified, size});
    }
    std::size_t removed = 0;
    // Deletion starts only after the listing is finished, so the folder does not change under the
    // iterator. A file that cannot be removed is not counted and does not stop the rest.
    for (auto const& path : expired_bridge_logs(std::move(entries), fs::file_time_type::clock::now())) {
        std::error_code remove_error;
        if (fs::remove(path, remove_error)) ++removed;
    }
    if (removed > 0)
        paths_log().info("[DadodBridge] Pruned {} bridge log files older than 24h or above 64 MiB", removed);
}

// Flushes the folder itself, since syncing a file does not guarantee that its directory entry, or
// the removal of one, survives a crash.
Result<void> sync_directory(fs::path const& directory) {
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(ErrorKind::Io, fmt::format("failed to sync Dadod session-key directory: {}", std::strerror(errno)));
    int const synced = ::fsync(fd);
    // Saved before close, which may overwrite errno and so falsify the message below.
    int const saved = errno;
    ::close(fd);
    if (synced != 0)
        return fail(ErrorKind::Io, fmt::format("failed to sync Dadod session-key directory: {}", std::strerror(saved)));
    return {};
}

}  // namespace tavro::phone_bridge
