#pragma once
// The one folder watch of the process and its sync status: start_watching, stop_watching and
// get_sync_status. While a watch runs, every change is sent to the page as "sync-status"
// {syncing, "File changed: [...]"} and "file-changed" {paths, kind}, and 500 ms later
// "sync-status" {synced}. There is no debouncing: N changes give N of each, and the settling
// record rides a run-time timer, not a thread of its own.
//
// Only a start or a stop changes the stored record; the per-change records are sent, not kept.
// A start that fails after it has stopped an earlier watch leaves the record Idle, as a stop
// would: nothing is being watched any more.
//
// Threads: the commands hold the state's lock for their whole work, the emit included; the
// watcher's thread sends the change events without it. Dropping or replacing the watch waits for
// that thread, so no change is sent after a stop or a replacement has returned, and the settle
// timers belong to their watch: none of them sends "synced" after its watch stopped or was replaced.
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/breakable_mutex.hpp"
#include "core/recursive_watcher.hpp"
#include "core/result.hpp"
#include "core/state_registry.hpp"

namespace tavro::files {

// Which watch the pending settle timers belong to; shared with them.
struct WatchEpoch;

enum class SyncStatus { Idle, Syncing, Synced, Error };

struct SyncState {
    SyncStatus status = SyncStatus::Idle;
    std::optional<std::string> message;
    std::optional<std::string> watching_path;
    bool operator==(SyncState const&) const = default;
};
// {"status": "idle"|"syncing"|"synced"|"error", "message", "watching_path"}, in that order.
nlohmann::ordered_json to_ordered_json(SyncState const& state);

// The bracketed, quoted list of "File changed: {}": ["a", "b\"c"], with backslash escapes.
std::string quoted_path_list(std::vector<std::string> const& paths);

class FolderWatch {
public:
    FolderWatch();
    ~FolderWatch();
    FolderWatch(FolderWatch const&) = delete;
    FolderWatch& operator=(FolderWatch const&) = delete;

    // `path` exactly as given: no tilde expansion, no check of its own.
    Result<void> start(AppHandle& app, std::string const& path);
    Result<void> stop(AppHandle& app);
    Result<SyncState> status();
    // Drops the watch without a word, for the application's exit.
    void stop_for_exit();

private:
    BreakableMutex m_mutex;
    std::unique_ptr<RecursiveWatcher> m_watcher;
    std::shared_ptr<WatchEpoch> m_epoch;
    SyncState m_state;
};

Result<void> start_watching(AppHandle& app, State<FolderWatch> watch, std::string const& path);
Result<void> stop_watching(AppHandle& app, State<FolderWatch> watch);
Result<nlohmann::ordered_json> get_sync_status(State<FolderWatch> watch);

}  // namespace tavro::files
