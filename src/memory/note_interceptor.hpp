#pragma once
// The memory-note interceptor: while it runs, every Markdown note Claude Code writes into a
// project's own "memory" folder (<root>/<project>/memory/, nothing deeper) under ~/.claude/projects
// becomes one row of the hosted table and is then deleted from disk, so no plaintext copy stays
// behind; the project's MEMORY.md is rendered again after each move. A note that keeps failing
// (not for identity reasons: "HTTP 401/403/404") is moved into ".quarantine" at the third failure
// of three different versions of the file. Every outcome is an event to the page. A note in a
// project where only another profile's coding agent runs is left for that profile.
//
// Links are never followed: a note is read and deleted only when lstat shows a regular file with
// one link in a "memory" folder that is itself no link. A note is deleted only while it is still
// the file that was read (same inode, size and modification time); a rewrite during the upload
// keeps the file and queues it again, so the newer text is uploaded next.
//
// Threads: the watcher's callback runs on the watcher's thread and only filters and queues, one
// entry per path (a change seen while the path is handled queues it once more afterwards); one
// task on the run-time handles the queued notes one after another. The watcher and the migration
// share one lock per note path. start_watcher and stop_watcher
// block (the slot's lock is held across the watcher's creation): callers run them on the blocking
// pool. A start cut short by its caller's time limit runs on to its end and may leave the
// interceptor running; a later start or stop settles it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.hpp"
#include "core/breakable_mutex.hpp"
#include "core/result.hpp"
#include "memory/memory_note.hpp"
#include "memory/tavro_db.hpp"

namespace tavro {
class RecursiveWatcher;
}

namespace tavro::memory {

inline constexpr std::string_view kDefaultMemoryType = "claude_preference";
inline constexpr std::uint32_t kQuarantineThreshold = 3;
// A note is a few lines; one larger than this is refused (and so ends up quarantined).
inline constexpr std::uintmax_t kNoteSizeLimit = 4U << 20;
// Quarantine names tried for one note ("prefs.md", "prefs.2.md", ...) before the move gives up.
inline constexpr unsigned kQuarantineNameAttempts = 1000;

// What a note file was at one moment: device, inode, size and modification time.
struct NoteVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(NoteVersion const&) const = default;
};

// The coding-agent terminals running now, for the rule that a note in a project where only
// another profile's agent runs is left for that profile. Registered by start-up; without it no
// note is left for anyone.
struct RunningCodingAgent {
    std::string profile_id;
    std::string project_folder;  // the project's folder name under the projects root
};
class CodingAgentsPort {
public:
    virtual ~CodingAgentsPort() = default;
    virtual std::vector<RunningCodingAgent> running_coding_agents() const = 0;
};

// True when a coding agent of another profile runs in the note's project and none of
// `profile_id` does: the note is left on disk for that profile's own start or migration.
bool note_left_for_other_profile(AppHandle& app, std::string_view profile_id, std::filesystem::path const& note);

// How many are processing or waiting to process the note now, in this process (the watcher and
// the migration share one lock per path). For tests.
std::size_t note_claimants(std::filesystem::path const& path);

struct ProcessOutcome {
    enum class Kind {
        Persisted,  // the row is written and the file gone
        Skipped,    // gone, blank or not a plain note: nothing done
        Changed,    // written, but the file changed meanwhile: kept, to be processed again
    };
    Kind kind = Kind::Skipped;
    std::string memory_type;
    std::optional<std::string> name;
};

// Reads one note, upserts its row and deletes it, holding the note's lock (one processing per path
// at a time; the later one reads the file again). A hard-linked note is left (Skipped). Errors: "failed to read {}:
// {}", "could not derive project path from {}", "could not derive pref_key from {}", "tavrodb INSERT failed: {}",
// "failed to delete {}: {}".
boost::asio::awaitable<Result<ProcessOutcome>> process_memory_file(TavroDbSqlClient& client, TavroDbConfig config,
                                                                   std::filesystem::path path);

// Moves a failed note to memory/.quarantine/ (0700; the note 0600) under the first name that is
// free with its sidecar ("prefs.md", then "prefs.2.md", ...), never replacing an older copy, with
// "{new name}.error" beside it holding the error text. Returns the note's new path.
Result<std::filesystem::path> quarantine_failed_file(std::filesystem::path const& path, std::string_view error);

// Counted failures per note path, in memory only.
class FailureCounts {
public:
    // The new count, or nullopt (nothing counted) for an identity error ("HTTP 401/403/404").
    // A failure of the same unchanged `version` as the last counted one is not counted again.
    std::optional<std::uint32_t> record_failure_unless_identity(std::filesystem::path const& path,
                                                                std::string_view error,
                                                                std::optional<NoteVersion> version = std::nullopt);
    void clear_failure(std::filesystem::path const& path);
    std::uint32_t count(std::filesystem::path const& path) const;

private:
    struct Entry {
        std::uint32_t count = 0;
        std::optional<NoteVersion> last;
    };
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_counts;
};

// The interceptor's one slot, a state of the registry.
class MemoryInterceptor {
public:
    MemoryInterceptor();
    ~MemoryInterceptor();
    MemoryInterceptor(MemoryInterceptor const&) = delete;
    MemoryInterceptor& operator=(MemoryInterceptor const&) = delete;

    // Blocking. Proves a client can be built for the profile, creates the projects root, stops a
    // running interceptor and starts one on the root for `config`. Returns the watched root.
    Result<std::filesystem::path> start_watcher(AppHandle& app, std::string const& profile_id, TavroDbConfig config);
    // Blocking; succeeds when nothing runs ("watcher lock poisoned: {}" once the lock broke).
    Result<void> stop_watcher();
    bool is_watcher_running();
    // The configuration of the running interceptor.
    std::optional<TavroDbConfig> running_config();

    // Blocking. The updater's stop: as stop_watcher, remembering what ran (profile and database)
    // so resume_after_update can start it again.
    Result<void> stop_for_update();
    // Blocking. Starts again what stop_for_update ended, unless a start or stop came between;
    // true when it started one.
    Result<bool> resume_after_update(AppHandle& app);

    FailureCounts& failures() { return *m_failures; }

    struct Running;

private:
    void tear_down_locked();

    struct Stopped {
        std::string profile_id;
        TavroDbConfig config;
    };

    BreakableMutex m_mutex;
    std::unique_ptr<Running> m_running;           // guarded by m_mutex
    std::optional<Stopped> m_stopped_for_update;  // guarded by m_mutex
    std::shared_ptr<FailureCounts> m_failures;
};

// The whole treatment of one queued note: client, processing, failure accounting, quarantine,
// index and events. True when the note changed during its upload and is to be queued again.
boost::asio::awaitable<bool> handle_event(AppHandle& app, FailureCounts& failures, std::string profile_id,
                                          TavroDbConfig config, std::filesystem::path path);

}  // namespace tavro::memory
