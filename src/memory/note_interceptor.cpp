#include "memory/note_interceptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/async_mutex.hpp"
#include "core/channel.hpp"
#include "core/event_emitter.hpp"
#include "core/logging.hpp"
#include "core/recursive_watcher.hpp"
#include "core/run_blocking.hpp"
#include "core/runtime.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "memory/claude_projects.hpp"
#include "memory/memory_index.hpp"

namespace tavro::memory {
namespace {

namespace fs = std::filesystem;

log::Logger& interceptor_log() {
    static auto& logger = log::get("memory");
    return logger;
}

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::string note_shown(fs::path const& path) { return unicode::to_valid_utf8(path.string()); }

using FileIdentity = NoteVersion;

FileIdentity identity_of(struct stat const& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size),
                        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// A plain note in a real "memory" folder: the file is no link, no special file and has no
// second name, and its folder is no link. A hard-linked note would be deleted under one name
// and left readable under another.
bool is_plain_note(fs::path const& path, struct stat& info) {
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_nlink > 1) {
        interceptor_log().warn("[ClaudeMemory] {} has {} links; left on disk", note_shown(path), info.st_nlink);
        return false;
    }
    struct stat folder{};
    return ::lstat(path.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
}

// One lock per note path, shared by the watcher and the migration in this process, so a note is
// processed by one of them at a time and the later one reads the file again.
class NoteClaims {
public:
    std::shared_ptr<AsyncMutex> lock_for(fs::path const& path) {
        std::lock_guard guard(m_mutex);
        for (auto it = m_locks.begin(); it != m_locks.end();) {
            it = it->second.expired() ? m_locks.erase(it) : std::next(it);
        }
        auto& slot = m_locks[path.lexically_normal().string()];
        auto held = slot.lock();
        if (!held) {
            held = std::make_shared<AsyncMutex>();
            slot = held;
        }
        return held;
    }
    std::size_t claimants(fs::path const& path) {
        std::lock_guard guard(m_mutex);
        auto found = m_locks.find(path.lexically_normal().string());
        if (found == m_locks.end()) return 0;
        auto held = found->second.lock();
        if (!held) return 0;
        return (held->is_locked() ? 1 : 0) + held->waiter_count();
    }

private:
    std::mutex m_mutex;
    std::map<std::string, std::weak_ptr<AsyncMutex>> m_locks;
};

NoteClaims& note_claims() {
    static NoteClaims claims;
    return claims;
}

struct ReadNote {
    std::string text;
    FileIdentity identity;
};

Result<ReadNote> read_note(fs::path const& path) {
    auto failure = [&](std::string const& reason) {
        return fail(ErrorKind::Io, fmt::format("failed to read {}: {}", note_shown(path), reason));
    };
    int const fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failure(os_error(errno));
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int const error = errno;
        ::close(fd);
        return failure(os_error(error == 0 ? EINVAL : error));
    }
    if (info.st_nlink > 1) {
        ::close(fd);
        return failure("the note has more than one link");
    }
    if (static_cast<std::uintmax_t>(info.st_size) > kNoteSizeLimit) {
        ::close(fd);
        return failure(fmt::format("the note is over {} bytes", kNoteSizeLimit));
    }
    ReadNote note;
    note.identity = identity_of(info);
    char buffer[16384];
    while (true) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int const error = errno;
            ::close(fd);
            return failure(os_error(error));
        }
        if (got == 0) break;
        note.text.append(buffer, static_cast<std::size_t>(got));
        if (note.text.size() > kNoteSizeLimit) {
            ::close(fd);
            return failure(fmt::format("the note is over {} bytes", kNoteSizeLimit));
        }
    }
    ::close(fd);
    if (!unicode::is_valid_utf8(note.text)) return failure("stream did not contain valid UTF-8");
    return note;
}

void emit(AppHandle& app, std::string_view event, nlohmann::ordered_json const& payload) {
    (void)app.events().emit(event, payload);
}

void emit_failed(AppHandle& app, fs::path const& path, std::string const& error) {
    emit(app, "claude-memory-intercept-failed",
         nlohmann::ordered_json{{"path", note_shown(path)}, {"memory_type", kDefaultMemoryType}, {"error", error}});
}

Result<void> write_sidecar(fs::path const& path, std::string_view text) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ErrorKind::Io, os_error(errno));
    while (!text.empty()) {
        auto const written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            int const error = errno;
            ::close(fd);
            return fail(ErrorKind::Io, os_error(error));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) return fail(ErrorKind::Io, os_error(errno));
    return {};
}

}  // namespace

boost::asio::awaitable<Result<ProcessOutcome>> process_memory_file(TavroDbSqlClient& client, TavroDbConfig config,
                                                                   fs::path path) {
    auto claim = note_claims().lock_for(path);
    auto held = co_await claim->lock();
    struct stat before{};
    if (!is_plain_note(path, before)) co_return ProcessOutcome{};
    auto note = CO_TRY(read_note(path));
    if (unicode::is_blank(note.text)) co_return ProcessOutcome{};
    ParsedMemoryFile parsed = parse_memory_file(note.text);
    std::string const type = parsed.frontmatter.memory_type.value_or(std::string(kDefaultMemoryType));
    auto project = extract_claude_project_dir_name(path);
    if (!project)
        co_return fail(ErrorKind::InvalidInput, fmt::format("could not derive project path from {}", note_shown(path)));
    auto key = derive_pref_key(path);
    if (!key)
        co_return fail(ErrorKind::InvalidInput, fmt::format("could not derive pref_key from {}", note_shown(path)));
    std::string const source = path.filename().string();
    std::optional<std::string_view> description;
    if (parsed.frontmatter.description) description = *parsed.frontmatter.description;
    auto statement = build_upsert_preference_sql(*project, *key, type, description, parsed.body, source);
    if (!statement) {
        co_return fail(statement.error().kind, fmt::format("tavrodb INSERT failed: {}", statement.error().message));
    }
    auto writing = client.run_sql(std::move(config), std::move(*statement), false);
    auto written = co_await std::move(writing);
    if (!written)
        co_return fail(written.error().kind, fmt::format("tavrodb INSERT failed: {}", written.error().message));

    ProcessOutcome outcome{
        .kind = ProcessOutcome::Kind::Persisted, .memory_type = type, .name = parsed.frontmatter.name};
    struct stat now{};
    if (::lstat(path.c_str(), &now) != 0) {
        // Removed by someone else after the row was written: nothing is left to delete.
        if (errno == ENOENT) co_return outcome;
        co_return fail(ErrorKind::Io, fmt::format("failed to delete {}: {}", note_shown(path), os_error(errno)));
    }
    if (!S_ISREG(now.st_mode) || identity_of(now) != note.identity) {
        outcome.kind = ProcessOutcome::Kind::Changed;
        co_return outcome;
    }
    if (::unlink(path.c_str()) != 0) {
        co_return fail(ErrorKind::Io, fmt::format("failed to delete {}: {}", note_shown(path), os_error(errno)));
    }
    co_return outcome;
}

Result<fs::path> quarantine_failed_file(fs::path const& path, std::string_view error) {
    fs::path const parent = path.parent_path();
    if (parent.empty())
        return fail(ErrorKind::InvalidInput, fmt::format("cannot quarantine {}: no parent dir", note_shown(path)));
    std::string const name = path.filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name)) {
        return fail(ErrorKind::InvalidInput, fmt::format("cannot quarantine {}: no file name", note_shown(path)));
    }
    fs::path const folder = parent / ".quarantine";
    std::error_code made;
    fs::create_directories(folder, made);
    if (made) return fail(ErrorKind::Io, fmt::format("failed to create quarantine dir: {}", made.message()));
    restrict_permissions(folder, 0700);
    // An older quarantined copy may be the only one of its text: the first free name is taken
    // ("prefs.md", "prefs.2.md", ...), and the move never replaces anything.
    std::string const stem = fs::path(name).stem().string();
    std::string const extension = fs::path(name).extension().string();
    fs::path moved;
    for (unsigned number = 1;; ++number) {
        if (number > kQuarantineNameAttempts) {
            return fail(ErrorKind::Io, fmt::format("failed to move {} to quarantine: no free name", note_shown(path)));
        }
        std::string const candidate = number == 1 ? name : fmt::format("{}.{}{}", stem, number, extension);
        moved = folder / candidate;
        struct stat taken{};
        if (::lstat(fmt::format("{}.error", moved.string()).c_str(), &taken) == 0) continue;
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) break;
        if (errno == EEXIST) continue;
        return fail(ErrorKind::Io,
                    fmt::format("failed to move {} to quarantine: {}", note_shown(path), os_error(errno)));
    }
    restrict_permissions(moved, 0600);
    fs::path const sidecar = fmt::format("{}.error", moved.string());
    if (auto wrote = write_sidecar(sidecar, error); !wrote) {
        interceptor_log().debug("[ClaudeMemory] could not write quarantine error sidecar: {}", wrote.error().message);
    } else {
        restrict_permissions(sidecar, 0600);
    }
    return moved;
}

std::optional<std::uint32_t> FailureCounts::record_failure_unless_identity(fs::path const& path, std::string_view error,
                                                                           std::optional<NoteVersion> version) {
    for (std::string_view marker : {"HTTP 401", "HTTP 403", "HTTP 404"}) {
        if (error.find(marker) != std::string_view::npos) return std::nullopt;
    }
    std::lock_guard guard(m_mutex);
    auto& entry = m_counts[path.string()];
    // The same unchanged file failing again (one write seen by several events) is one failure.
    if (version && entry.last == version && entry.count > 0) return entry.count;
    entry.last = version;
    return ++entry.count;
}

void FailureCounts::clear_failure(fs::path const& path) {
    std::lock_guard guard(m_mutex);
    m_counts.erase(path.string());
}

std::uint32_t FailureCounts::count(fs::path const& path) const {
    std::lock_guard guard(m_mutex);
    auto found = m_counts.find(path.string());
    return found == m_counts.end() ? 0 : found->second.count;
}

boost::asio::awaitable<bool> handle_event(AppHandle& app, FailureCounts& failures, std::string profile_id,
                                          TavroDbConfig config, fs::path path) {
    if (note_left_for_other_profile(app, profile_id, path)) {
        interceptor_log().info("[ClaudeMemory] {} belongs to a coding agent of another profile; left on disk",
                               note_shown(path));
        co_return false;
    }
    // A new client for every note, so a changed key is picked up; the key is read off the run-time.
    auto building = run_blocking(app.runtime(), [&app, profile_id] { return build_sql_client(app, profile_id); });
    auto client = co_await std::move(building);
    if (!client) {
        std::string const error = fmt::format("cannot build TavroDB SQL client: {}", client.error().message);
        interceptor_log().warn("[ClaudeMemory] skipping {}: {}", note_shown(path), error);
        emit_failed(app, path, client.error().message);
        co_return false;
    }
    auto processing = process_memory_file(*client, config, path);
    auto processed = co_await std::move(processing);
    if (processed && processed->kind == ProcessOutcome::Kind::Skipped) co_return false;
    if (processed && processed->kind == ProcessOutcome::Kind::Changed) {
        interceptor_log().info("[ClaudeMemory] {} changed while it was uploaded; kept and queued again",
                               note_shown(path));
        co_return true;
    }
    if (processed) {
        failures.clear_failure(path);
        interceptor_log().info("[ClaudeMemory] persisted {} to claude_agent_preferences and removed plaintext file",
                               note_shown(path));
        nlohmann::ordered_json rendered = nullptr;
        nlohmann::ordered_json render_error = nullptr;
        fs::path const project_dir = path.parent_path().parent_path();
        if (path.parent_path().empty() || project_dir.empty() || project_dir == path.parent_path()) {
            std::string const text =
                fmt::format("[ClaudeMemory] persisted {} but could not derive claude project dir for MEMORY.md refresh",
                            note_shown(path));
            interceptor_log().warn("{}", text);
            render_error = text;
        } else {
            auto rendering = render_memory_md_from_db(*client, config, project_dir);
            auto index = co_await std::move(rendering);
            if (index) {
                rendered = note_shown(*index);
            } else {
                interceptor_log().warn("[ClaudeMemory] persisted {} but MEMORY.md refresh failed: {}", note_shown(path),
                                       index.error().message);
                render_error = index.error().message;
            }
        }
        emit(app, "claude-memory-intercepted",
             nlohmann::ordered_json{{"path", note_shown(path)},
                                    {"name", processed->name ? nlohmann::ordered_json(*processed->name) : nullptr},
                                    {"memory_type", processed->memory_type},
                                    {"rendered_memory_md", rendered},
                                    {"render_error", render_error}});
        co_return false;
    }
    std::string const& error = processed.error().message;
    std::optional<NoteVersion> version;
    if (struct stat info{}; ::lstat(path.c_str(), &info) == 0) version = identity_of(info);
    auto const counted_before = failures.count(path);
    auto count = failures.record_failure_unless_identity(path, error, version);
    if (count && *count == counted_before) {
        interceptor_log().debug("[ClaudeMemory] {} failed again unchanged; counted once: {}", note_shown(path), error);
        co_return false;
    }
    if (!count) {
        interceptor_log().warn(
            "[ClaudeMemory] {} left on disk (identity/config error, not counted toward quarantine): {}",
            note_shown(path), error);
        emit_failed(app, path, error);
    } else if (*count < kQuarantineThreshold) {
        interceptor_log().warn("[ClaudeMemory] {} left on disk (failure {}/{}) — cloud write failed: {}",
                               note_shown(path), *count, kQuarantineThreshold, error);
        emit_failed(app, path, error);
    } else if (auto moved = quarantine_failed_file(path, error)) {
        failures.clear_failure(path);
        interceptor_log().warn("[ClaudeMemory] {} failed {}x — quarantined to {}: {}", note_shown(path), *count,
                               note_shown(*moved), error);
        emit(app, "claude-memory-intercept-quarantined",
             nlohmann::ordered_json{
                 {"path", note_shown(path)}, {"quarantine_path", note_shown(*moved)}, {"error", error}});
    } else {
        interceptor_log().warn("[ClaudeMemory] {} failed {}x and could not be quarantined ({}): {}", note_shown(path),
                               *count, moved.error().message, error);
        emit_failed(app, path, error);
    }
    co_return false;
}

namespace {

// One entry per note path: a path already queued is not queued again, and a change seen while the
// path is being handled queues it once more after that handling. Shared by the watcher's thread
// and the interceptor's task.
class NoteQueue {
public:
    // True when the path is to be sent to the task now.
    bool offer(std::string const& path) {
        std::lock_guard guard(m_mutex);
        if (m_queued.contains(path)) return false;
        if (m_handling.contains(path)) {
            m_changed.insert(path);
            return false;
        }
        m_queued.insert(path);
        return true;
    }
    void begin(std::string const& path) {
        std::lock_guard guard(m_mutex);
        m_queued.erase(path);
        m_handling.insert(path);
    }
    // True when the path is to be handled again (it stays queued until then).
    bool finish(std::string const& path, bool again) {
        std::lock_guard guard(m_mutex);
        m_handling.erase(path);
        again = m_changed.erase(path) > 0 || again;
        if (again) m_queued.insert(path);
        return again;
    }

private:
    std::mutex m_mutex;
    std::set<std::string> m_queued;
    std::set<std::string> m_handling;
    std::set<std::string> m_changed;
};

// The interceptor's task: queued notes one after another; a note that changed during its handling
// goes to the back of the queue again.
boost::asio::awaitable<void> event_loop(AppHandle& app, std::shared_ptr<FailureCounts> failures, std::string profile_id,
                                        TavroDbConfig config, Receiver<std::string> queue,
                                        std::shared_ptr<NoteQueue> entries, std::shared_ptr<std::atomic<bool>> stop) {
    std::deque<std::string> again;
    auto stopped = [&] {
        if (!stop->load()) return false;
        interceptor_log().debug("[ClaudeMemory] stop signal received; draining and exiting");
        return true;
    };
    while (!stopped()) {
        std::string path;
        if (auto ready = queue.try_receive()) {
            path = std::move(*ready);
        } else if (!again.empty()) {
            path = std::move(again.front());
            again.pop_front();
        } else {
            auto next = co_await queue.receive();
            if (!next) {
                (void)stopped();
                co_return;
            }
            path = std::move(*next);
        }
        if (stopped()) co_return;
        entries->begin(path);
        auto handling = handle_event(app, *failures, profile_id, config, path);
        bool const changed = co_await std::move(handling);
        if (entries->finish(path, changed)) again.push_back(std::move(path));
    }
}

// Only a project's own memory folder: <root>/<project>/memory/<note>.md, nothing deeper.
bool is_project_note(fs::path const& root, fs::path const& path) {
    return should_intercept_path(path) && path.parent_path().parent_path().parent_path() == root;
}

bool taken_kind(std::string_view kind) {
    return kind.starts_with("Create") || kind.starts_with("Modify") || kind.starts_with("Any");
}

}  // namespace

struct MemoryInterceptor::Running {
    std::unique_ptr<RecursiveWatcher> watcher;
    std::shared_ptr<std::atomic<bool>> stop;
    TaskHandle task;
    TavroDbConfig config;
    std::string profile_id;
};

MemoryInterceptor::MemoryInterceptor() : m_failures(std::make_shared<FailureCounts>()) {}

MemoryInterceptor::~MemoryInterceptor() {
    if (auto guard = m_mutex.lock()) tear_down_locked();
}

void MemoryInterceptor::tear_down_locked() {
    if (!m_running) return;
    auto running = std::move(m_running);
    running->stop->store(true);
    running->task.cancel();
    running->watcher.reset();  // closes the queue
}

Result<fs::path> MemoryInterceptor::start_watcher(AppHandle& app, std::string const& profile_id, TavroDbConfig config) {
    // Only proves that a client can be had for the profile; each note builds its own.
    TRY(build_sql_client(app, profile_id));
    auto root = TRY(claude_projects_root());
    std::error_code made;
    fs::create_directories(root, made);
    if (made) return fail(ErrorKind::Io, fmt::format("failed to create claude projects root: {}", made.message()));
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Unavailable, "watcher lock poisoned: a start or stop ended abnormally");
    tear_down_locked();
    m_stopped_for_update.reset();

    auto [sender, receiver] = make_unbounded_channel<std::string>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto entries = std::make_shared<NoteQueue>();
    auto watcher = RecursiveWatcher::start(root, [sender, entries, root](Result<FileChange> change) {
        if (!change || !taken_kind(change->kind)) return;
        for (auto& path : change->paths) {
            if (is_project_note(root, path) && entries->offer(path)) (void)sender.try_send(path);
        }
    });
    if (!watcher) {
        bool const unavailable = watcher.error().kind == ErrorKind::Unavailable;
        return fail(watcher.error().kind,
                    unavailable ? fmt::format("failed to create watcher: {}", watcher.error().message)
                                : fmt::format("failed to watch {}: {}", note_shown(root), watcher.error().message));
    }
    auto task = app.runtime().spawn_cancellable(
        event_loop(app, m_failures, profile_id, config, std::move(receiver), entries, stop), "claude-memory-watcher");
    m_running =
        std::make_unique<Running>(Running{std::move(*watcher), std::move(stop), std::move(task), config, profile_id});
    interceptor_log().info("[ClaudeMemory] watcher started on {} (project_id={}, database={})", note_shown(root),
                           config.project_id, config.database);
    return root;
}

Result<void> MemoryInterceptor::stop_watcher() {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Unavailable, "watcher lock poisoned: a start or stop ended abnormally");
    tear_down_locked();
    m_stopped_for_update.reset();
    interceptor_log().info("[ClaudeMemory] watcher stopped");
    return {};
}

Result<void> MemoryInterceptor::stop_for_update() {
    auto guard = m_mutex.lock();
    if (!guard) return fail(ErrorKind::Unavailable, "watcher lock poisoned: a start or stop ended abnormally");
    if (m_running) m_stopped_for_update = Stopped{m_running->profile_id, m_running->config};
    tear_down_locked();
    interceptor_log().info("[ClaudeMemory] watcher stopped for an update");
    return {};
}

Result<bool> MemoryInterceptor::resume_after_update(AppHandle& app) {
    std::optional<Stopped> stopped;
    {
        auto guard = m_mutex.lock();
        if (!guard) return fail(ErrorKind::Unavailable, "watcher lock poisoned: a start or stop ended abnormally");
        stopped = std::exchange(m_stopped_for_update, std::nullopt);
        if (!stopped || m_running) return false;
    }
    TRY(start_watcher(app, stopped->profile_id, stopped->config));
    return true;
}

bool MemoryInterceptor::is_watcher_running() {
    auto guard = m_mutex.lock();
    return guard && m_running != nullptr;
}

std::optional<TavroDbConfig> MemoryInterceptor::running_config() {
    auto guard = m_mutex.lock();
    if (!guard || !m_running) return std::nullopt;
    return m_running->config;
}

std::size_t note_claimants(fs::path const& path) { return note_claims().claimants(path); }

bool note_left_for_other_profile(AppHandle& app, std::string_view profile_id, fs::path const& note) {
    auto agents = app.states().shared<CodingAgentsPort>();
    if (!agents) return false;
    auto project = extract_claude_project_dir_name(note);
    if (!project) return false;
    bool other = false;
    for (auto const& agent : (*agents)->running_coding_agents()) {
        if (agent.project_folder != *project) continue;
        if (agent.profile_id == profile_id) return false;
        other = true;
    }
    return other;
}

}  // namespace tavro::memory
