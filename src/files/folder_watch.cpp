/*
 * Runs one recursive folder watch and reports it to the page as status and change events. A start
 * stops the earlier watch, raises the shared generation number and hands that number to the new
 * watcher's callback. The callback sends its events from the watcher's thread and arms a timer for
 * the closing "synced" record, which is sent only if the number is still current. Starts, stops
 * and status reads are serialised by the object's own lock, which the callback must not take,
 * because dropping the watcher under that lock waits for the callback's thread.
 */
#include "files/folder_watch.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/unicode.hpp"

namespace tavro::files {

// A stop or a replacement moves `generation` on, and a timer of an older watch sends nothing.
// The timers share it because they may outlive the watch on the run-time's queue.
struct WatchEpoch {
    // Guards `generation`, and is held by a timer from its check to the end of its send.
    std::mutex mutex;
    // For example, the first start raises it to 1 and its timers carry 1; a stop raises it to 2,
    // so a timer still pending finds 1 != 2 and stays silent.
    std::uint64_t generation = 0;
};

namespace {

constexpr auto kSettle = std::chrono::milliseconds(500);
constexpr std::string_view kLockFailure = "Failed to lock state: poisoned lock: another task failed inside";

std::string_view status_text(SyncStatus status) {
    switch (status) {
        case SyncStatus::Idle:
            return "idle";
        case SyncStatus::Syncing:
            return "syncing";
        case SyncStatus::Synced:
            return "synced";
        case SyncStatus::Error:
            return "error";
    }
    // Reached only by a value outside the enumerators; the switch has no default label.
    return "idle";
}

void send_status(EventEmitter& events, SyncState const& state) {
    (void)events.emit("sync-status", to_ordered_json(state));
}

// Runs on the watcher's thread, one change at a time. The settling record is sent only while
// `generation` is still the watch's own: a stop or a replacement moves it on first.
void on_change(EventEmitter& events, boost::asio::any_io_executor const& executor,
               std::shared_ptr<WatchEpoch> const& epoch, std::uint64_t generation, Result<FileChange> change) {
    if (!change) {
        send_status(events, {SyncStatus::Error, "Watch error: " + change.error().message, std::nullopt});
        return;
    }
    // JSON text must be UTF-8, and nlohmann's default dump throws on other bytes, so paths that
    // are not UTF-8 are left out. If none remains, both events still go out, with an empty list.
    std::vector<std::string> paths;
    for (auto& path : change->paths)
        if (unicode::is_valid_utf8(path)) paths.push_back(std::move(path));
    send_status(events, {SyncStatus::Syncing, "File changed: " + quoted_path_list(paths), std::nullopt});
    nlohmann::ordered_json changed;
    changed["paths"] = paths;
    changed["kind"] = change->kind;
    (void)events.emit("file-changed", changed);
    // The handler holds the timer's own shared pointer; without it the timer would be destroyed on
    // return, which cancels the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, kSettle);
    timer->async_wait([timer, emitter = &events, epoch, generation](boost::system::error_code error) {
        if (error) return;
        // Held across the send, so a stop's "idle" cannot slip between the check and the record.
        std::lock_guard const lock(epoch->mutex);
        if (epoch->generation == generation) send_status(*emitter, {SyncStatus::Synced, std::nullopt, std::nullopt});
    });
}

// Ends every pending settle of the watch that was running.
void retire_timers(WatchEpoch& epoch) {
    // Waits for a settle send already in progress, so whatever the caller sends next comes after
    // it.
    std::lock_guard const lock(epoch.mutex);
    ++epoch.generation;
}

}  // namespace

// An absent message or path is written as null, so the page finds all three keys in every record.
nlohmann::ordered_json to_ordered_json(SyncState const& state) {
    nlohmann::ordered_json out;
    out["status"] = status_text(state.status);
    out["message"] = state.message ? nlohmann::ordered_json(*state.message) : nlohmann::ordered_json(nullptr);
    out["watching_path"] =
        state.watching_path ? nlohmann::ordered_json(*state.watching_path) : nlohmann::ordered_json(nullptr);
    return out;
}

// Two paths a and b give ["a", "b"]; no paths give [].
std::string quoted_path_list(std::vector<std::string> const& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quoted(paths[i]);
    }
    return out + "]";
}

FolderWatch::FolderWatch() : m_epoch(std::make_shared<WatchEpoch>()) {}

// Harmless after an earlier `stop_for_exit`: the watcher is then already null and the generation
// merely moves on once more.
FolderWatch::~FolderWatch() { stop_for_exit(); }

Result<void> FolderWatch::start(AppHandle& app, std::string const& path) {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Internal, std::string(kLockFailure));
    // The earlier watch is gone whatever happens next.
    if (m_watcher) {
        // Resetting the pointer waits for the old watcher's thread, so no old callback can arm a
        // timer after this.
        m_watcher.reset();
        m_state = SyncState{};
    }
    retire_timers(*m_epoch);
    auto* events = &app.events();
    auto executor = app.runtime().executor();
    std::uint64_t generation = 0;
    {
        // Read after the raise above, so the new watch gets a number that no older timer carries;
        // `m_mutex` keeps other starts and stops from raising it in between.
        std::lock_guard const lock(m_epoch->mutex);
        generation = m_epoch->generation;
    }
    auto started =
        RecursiveWatcher::start(path, [events, executor, epoch = m_epoch, generation](Result<FileChange> change) {
            on_change(*events, executor, epoch, generation, std::move(change));
        });
    if (!started) {
        // The error's kind only selects the wording; both cases reach the caller as Io.
        auto const* what =
            started.error().kind == ErrorKind::Unavailable ? "Failed to create watcher: " : "Failed to watch path: ";
        return fail(ErrorKind::Io, what + started.error().message);
    }
    // Stored only on success, so `m_state` names a watched path only while a watcher is held.
    m_watcher = std::move(*started);
    m_state = SyncState{SyncStatus::Synced, fmt::format("Watching: {}", path), path};
    send_status(*events, m_state);
    return {};
}

// Also succeeds when nothing is watched, and sends the idle record again.
Result<void> FolderWatch::stop(AppHandle& app) {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Internal, std::string(kLockFailure));
    m_watcher.reset();
    retire_timers(*m_epoch);
    m_state = SyncState{};
    send_status(app.events(), m_state);
    return {};
}

Result<SyncState> FolderWatch::status() {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Internal, std::string(kLockFailure));
    return m_state;
}

// Needs no AppHandle and sends nothing, so the destructor can call it.
void FolderWatch::stop_for_exit() {
    auto guard = m_mutex.lock();
    m_watcher.reset();
    retire_timers(*m_epoch);
}

Result<void> start_watching(AppHandle& app, State<FolderWatch> watch, std::string const& path) {
    return watch->start(app, path);
}

Result<void> stop_watching(AppHandle& app, State<FolderWatch> watch) { return watch->stop(app); }

Result<nlohmann::ordered_json> get_sync_status(State<FolderWatch> watch) {
    auto state = TRY(watch->status());
    return to_ordered_json(state);
}

}  // namespace tavro::files
