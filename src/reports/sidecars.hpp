#pragma once
// The sidecar folder ("crash" in the data folder), where reports wait for a later sweep. Crash
// sidecars are "crash-{unix seconds}-{12 signature characters}.json", pending ones
// "pending-{unix seconds}-{12 signature characters or "unknown"}.json". Every write goes to a
// temporary file beside the target, is synced and renamed (core replace_file): a crash mid-write
// leaves no partial sidecar, which would otherwise stop every sweep at it until pruned.
//
// No lock on the folder: crash handlers, command handlers, background deliveries and the sweep may
// all use it at once. Blocking file work: not on the GTK thread.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/clock.hpp"
#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::reports {

inline constexpr std::size_t kMaxSidecars = 60;
inline constexpr std::int64_t kMaxSidecarAgeSeconds = 1'209'600;

// The folder path; nothing is created.
Result<std::filesystem::path> crash_dir(AppHandle const& app);

// "pending-{}-{}.json" for a bundle: its "signature" text's first 12 characters, else "unknown".
std::string pending_name(nlohmann::json const& bundle, std::int64_t unix_seconds);

// Writes one pending sidecar and answers its path. Errors: the folder's creation, the serializer's,
// "pending report too large ({} bytes)" (nothing written), the write's.
Result<std::filesystem::path> persist_pending_report(AppHandle const& app, nlohmann::json const& bundle,
                                                     Clock const& clock = system_clock());

// Writes `text` to `path` through a synced temporary file; the folder must exist.
Result<void> write_sidecar(std::filesystem::path const& path, std::string_view text);

struct SidecarEntry {
    std::filesystem::path path;
    std::int64_t mtime_seconds = 0;
};
struct SidecarPartition {
    std::vector<SidecarEntry> keep;  // oldest first, stable
    std::vector<std::filesystem::path> remove;
};
// The retention rules on "json" entries: older than 14 days removed, a future time kept (and
// sorted last), then the oldest beyond 60 removed.
SidecarPartition partition_sidecars(std::vector<SidecarEntry> entries, std::int64_t now_seconds);

// Lists `folder` (it must exist), deletes what the rules remove (a failed deletion is logged) and
// answers the kept sidecars, oldest first. Errors: "failed to read crash entry: {}", nothing
// deleted then; a missing folder is the listing's own error (callers check first).
Result<std::vector<std::filesystem::path>> prune_sidecars(std::filesystem::path const& folder,
                                                          Clock const& clock = system_clock());

}  // namespace tavro::reports
