/*
 * Keeps a log of identity events in the data folder, one JSON object per line, and reads the
 * latest ones back. An append builds its record first, then takes a process-wide lock under which
 * it opens the file, ends a torn last line and writes. Reading takes no lock: it loads the whole
 * file, walks it from the end and skips lines that don't parse as a full entry, so a half-written
 * record costs only itself. The command functions at the end are thin wrappers that hand errors
 * and JSON to their caller.
 */
#include "credentials/identity_audit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/breakable_mutex.hpp"
#include "core/json_writer.hpp"
#include "core/process.hpp"
#include "core/store_file.hpp"
#include "core/time_format.hpp"
#include "core/unicode.hpp"
#include "database/active_profile.hpp"

namespace tavro::identity_audit {

namespace {

// Copies the text at once, since a later strerror call may overwrite the buffer it points to.
std::string errno_text(int error) { return std::strerror(error); }

// write may take fewer bytes than offered, so the loop goes on with the rest: if 6 of 10 bytes are
// taken, the next call offers the last 4. After an error, part of the bytes may already be in the
// file.
Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t const written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            // An interrupted call that answers -1 has written nothing, so repeating it can't
            // duplicate bytes.
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// The process-wide write lock, made on first use.
BreakableMutex& write_lock() {
    // C++ initializes a local static once even when several threads arrive together, so they all
    // share one lock.
    static BreakableMutex lock;
    return lock;
}

// The caller must hold write_lock(), because the check of the last byte and the writes after it
// only fit together if no other thread appends in between. `record` must contain no line feed, as
// read_recent splits the log on them.
Result<void> append_locked(std::filesystem::path const& path, std::string const& record) {
    if (auto folder = ensure_directory(path.parent_path()); !folder) {
        return fail(ErrorKind::Io, "could not create identity audit directory: " + folder.error().message);
    }
    // Read access is needed for the pread below, and O_APPEND sends each write to the current end
    // of the file. The mode applies only when the file is created, so an existing log keeps its
    // old one until the fchmod.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) return fail(ErrorKind::Io, "could not open identity audit log: " + errno_text(errno));
    // A log left world-readable by an older release is tightened; it names profiles and events.
    (void)::fchmod(fd.get(), 0600);

    // A crash can leave a record without its line feed. Appending right after it would glue the
    // next record onto that broken line and lose both, so end the torn line first.
    struct stat info{};
    // An empty log has no last byte, and the size check keeps the offset from becoming -1. If
    // fstat or pread fails, the repair is skipped and the record is still written.
    if (::fstat(fd.get(), &info) == 0 && info.st_size > 0) {
        char last = '\n';
        if (::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n') {
            if (auto ended = write_all(fd.get(), "\n"); !ended) {
                return fail(ErrorKind::Io, "could not encode identity audit entry: " + ended.error().message);
            }
        }
    }
    if (auto written = write_all(fd.get(), record); !written) {
        return fail(ErrorKind::Io, "could not encode identity audit entry: " + written.error().message);
    }
    if (auto written = write_all(fd.get(), "\n"); !written) {
        return fail(ErrorKind::Io, "could not append identity audit entry: " + written.error().message);
    }
    return {};
}

// Answers nullopt, never an error, for a line that isn't an object with all four fields as
// strings, so one bad line can't spoil the listing. Additional fields are ignored.
std::optional<IdentityAuditEntry> parse_entry(std::string_view line) {
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto text = [&](char const* key) -> std::optional<std::string> {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto ts = text("ts");
    auto profile_id = text("profileId");
    auto event = text("event");
    auto detail = text("detail");
    if (!ts || !profile_id || !event || !detail) return std::nullopt;
    return IdentityAuditEntry{std::move(*ts), std::move(*profile_id), std::move(*event), std::move(*detail)};
}

Result<std::optional<std::string>> read_log(std::filesystem::path const& path) {
    auto read_error = [](std::string const& reason) {
        return fail(ErrorKind::Io, "could not read identity audit log: " + reason);
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A log that doesn't exist yet is a normal state and is told apart from an unreadable one:
        // success without a text.
        if (errno == ENOENT) return std::optional<std::string>();
        return read_error(errno_text(errno));
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t const count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return read_error(errno_text(errno));
        }
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    // The check covers the whole file, so invalid bytes in any line fail the read, even in one
    // older than the entries wanted.
    if (!unicode::is_valid_utf8(text)) return read_error("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(text));
}

}  // namespace

// The keys must stay the same as those parse_entry looks up, or entries written from then on would
// be skipped when read.
nlohmann::ordered_json to_json(IdentityAuditEntry const& entry) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["ts"] = entry.ts;
    json["profileId"] = entry.profile_id;
    json["event"] = entry.event;
    json["detail"] = entry.detail;
    return json;
}

nlohmann::ordered_json to_json(std::vector<IdentityAuditEntry> const& entries) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (auto const& entry : entries)
        array.push_back(to_json(entry));
    return array;
}

Result<std::filesystem::path> audit_path(AppHandle const& app) {
    auto const& folder = app.paths().data_dir();
    // With an empty folder the join below would give a bare file name, and the log would land in
    // the current working directory.
    if (folder.empty()) return fail(ErrorKind::Io, "could not resolve identity audit path: no data folder");
    return folder / std::string(kFileName);
}

Result<void> append(AppHandle const& app, std::string_view profile_id, std::string_view event, std::string_view detail,
                    Clock const& clock) {
    // The time is taken before the lock, so two threads appending at once can leave records
    // slightly out of time order.
    IdentityAuditEntry const entry{format_rfc3339_ms(clock.now_ms()), std::string(profile_id), std::string(event),
                                   std::string(detail)};
    auto const path = TRY(audit_path(app));
    try {
        // Serialized before the lock is taken, so a throw here doesn't unwind through the guard.
        std::string const record = write_json(to_json(entry));
        auto guard = write_lock().lock();
        if (!guard) return fail(ErrorKind::Unavailable, "identity audit writer is unavailable");
        return append_locked(path, record);
    } catch (std::exception const&) {
        // The guard was unwound with the exception, so the writer is broken from now on.
        return fail(ErrorKind::Unavailable, "identity audit writer is unavailable");
    }
}

Result<std::vector<IdentityAuditEntry>> read_recent(AppHandle const& app, std::optional<std::string_view> profile_id) {
    auto const path = TRY(audit_path(app));
    auto const text = TRY(read_log(path));
    std::vector<IdentityAuditEntry> newest_first;
    if (!text) return newest_first;

    std::string_view rest(*text);
    // Only entries that pass the filter count towards the limit, so the walk goes back past other
    // profiles' entries until it has enough or reaches the start.
    while (!rest.empty() && newest_first.size() < kRecentLimit) {
        // The last line of `rest`; a final line feed ends the line before it and adds none.
        if (rest.back() == '\n') rest.remove_suffix(1);
        std::size_t const start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        // Keeps the line feed before the line just taken, which the next pass strips. "A\nB\n"
        // gives the line "B" with "A\n" left over, then "A" with nothing left.
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto entry = parse_entry(line);
        if (!entry) continue;
        if (profile_id && entry->profile_id != *profile_id) continue;
        newest_first.push_back(std::move(*entry));
    }
    // Collected from the end, so this turns the result into file order, with the latest entry
    // last.
    std::reverse(newest_first.begin(), newest_first.end());
    return newest_first;
}

Result<void> audit_stale_publisher_selection(AppHandle const& app) {
    auto const active = TRY(database::active_profile_id(app.stores()));
    // Without an active profile there is no id to record the event under, so nothing is written.
    if (!active) return fail(ErrorKind::NotFound, "No active account profile");
    return append(app, *active, "publisher_selection_blocked", "stale saved connection");
}

Result<void> audit_stale_publisher_selection_command(AppHandle& app) { return audit_stale_publisher_selection(app); }

Result<nlohmann::ordered_json> list_identity_audit_command(AppHandle& app,
                                                           std::optional<std::string> const& profile_id) {
    std::optional<std::string_view> filter;
    // The view points into the caller's string, which outlives the read_recent call. Without an id
    // the filter stays empty and entries of all profiles are listed.
    if (profile_id) filter = *profile_id;
    auto entries = TRY(read_recent(app, filter));
    return to_json(entries);
}

}  // namespace tavro::identity_audit
