/*
 * Keeps support reports on disk until a later sweep can deliver them. persist_pending_report makes
 * the folder, the compact text and the name, then hands them to write_sidecar. prune_sidecars
 * lists the folder, leaves the choice to partition_sidecars, which touches no files and takes the
 * time as an argument, and then deletes what was chosen. Nothing is remembered between calls: the
 * folder is the whole record, and modification times, not the seconds in the names, decide age and
 * order.
 */
#include "reports/sidecars.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/logging.hpp"
#include "core/store_file.hpp"
#include "reports/support_payload.hpp"

namespace tavro::reports {

namespace fs = std::filesystem;

Result<fs::path> crash_dir(AppHandle const& app) { return app.paths().data_dir() / "crash"; }

// At 1700000000 the signature "ab12cd34ef567890" gives "pending-1700000000-ab12cd34ef56.json". The
// sweep recognises pending reports by the "pending-" prefix, so the two must change together.
std::string pending_name(nlohmann::json const& bundle, std::int64_t unix_seconds) {
    std::string part = "unknown";
    if (bundle.is_object()) {
        auto const signature = bundle.find("signature");
        if (signature != bundle.end() && signature->is_string()) {
            part = signature->get<std::string>().substr(0, 12);
        }
    }
    return fmt::format("pending-{}-{}.json", unix_seconds, part);
}

Result<void> write_sidecar(fs::path const& path, std::string_view text) { return replace_file(path, text); }

Result<fs::path> persist_pending_report(AppHandle const& app, nlohmann::json const& bundle, Clock const& clock) {
    auto const folder = TRY(crash_dir(app));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(ErrorKind::Io, error.message());
    auto const text = TRY(compact_text(bundle));
    // The limit counts serialized bytes, so the text must exist before it can be checked.
    if (text.size() > kMaxReportBytes) {
        return fail(ErrorKind::InvalidInput, fmt::format("pending report too large ({} bytes)", text.size()));
    }
    auto path = folder / pending_name(bundle, clock.now_seconds());
    TRY(write_sidecar(path, text));
    return path;
}

SidecarPartition partition_sidecars(std::vector<SidecarEntry> entries, std::int64_t now_seconds) {
    SidecarPartition out;
    for (auto& entry : entries) {
        // An age of exactly 1,209,600 seconds is still kept: at 2,000,000 a file from 790,400
        // stays and one from 790,399 goes.
        if (now_seconds - entry.mtime_seconds > kMaxSidecarAgeSeconds) {
            out.remove.push_back(std::move(entry.path));
        } else {
            out.keep.push_back(std::move(entry));
        }
    }
    std::stable_sort(out.keep.begin(), out.keep.end(),
                     [](SidecarEntry const& a, SidecarEntry const& b) { return a.mtime_seconds < b.mtime_seconds; });
    // With 63 entries left, excess is 3: the first three, which the sort has made the oldest, give
    // up their paths and are then erased.
    if (out.keep.size() > kMaxSidecars) {
        auto const excess = static_cast<std::ptrdiff_t>(out.keep.size() - kMaxSidecars);
        for (auto it = out.keep.begin(); it != out.keep.begin() + excess; ++it)
            out.remove.push_back(std::move(it->path));
        out.keep.erase(out.keep.begin(), out.keep.begin() + excess);
    }
    return out;
}

Result<std::vector<fs::path>> prune_sidecars(fs::path const& folder, Clock const& clock) {
    auto const now = clock.now_seconds();
    std::vector<SidecarEntry> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(ErrorKind::Io, fmt::format("failed to read crash entry: {}", error.message()));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail(ErrorKind::Io, fmt::format("failed to read crash entry: {}", error.message()));
        auto const& path = it->path();
        if (path.extension() != ".json") continue;
        // Whole seconds, fractions dropped; an unreadable time counts as now.
        struct stat info{};
        std::int64_t const mtime =
            ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_mtim.tv_sec) : now;
        entries.push_back(SidecarEntry{path, mtime});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops without
    // reaching its own check and the error is seen here.
    if (error) return fail(ErrorKind::Io, fmt::format("failed to read crash entry: {}", error.message()));
    auto partition = partition_sidecars(std::move(entries), now);
    for (auto const& path : partition.remove) {
        std::error_code removed;
        // remove() answers false with no error when the file is already gone, for instance after
        // another sweep took it; the log line then needs its own reason text.
        if (!fs::remove(path, removed) || removed) {
            support_log().warn("[support-report] failed to delete stale sidecar {}: {}", path.string(),
                               removed ? removed.message() : std::string("No such file or directory"));
        }
    }
    std::vector<fs::path> kept;
    kept.reserve(partition.keep.size());
    for (auto& entry : partition.keep)
        kept.push_back(std::move(entry.path));
    return kept;
}

}  // namespace tavro::reports
