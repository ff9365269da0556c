#include "skills/secret_audit_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/logging.hpp"
#include "core/process.hpp"

namespace tavro::secret_broker {

namespace {

log::Logger& audit_log_log() {
    static auto& logger = log::get("skills");
    return logger;
}

std::unexpected<Error> io_error(std::string_view doing, std::filesystem::path const& path, int error) {
    return fail(ErrorKind::Io, fmt::format("Could not {} the skill key access audit {}: {}", doing, path.string(),
                                           std::strerror(error)));
}

Result<void> write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        ssize_t const written = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
        offset += written;
    }
    return {};
}

// Opened without following a link and without blocking on a FIFO, then checked to be a file.
Result<UniqueFd> open_log(std::filesystem::path const& path, int flags, std::string_view doing) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return io_error(doing, path, errno);
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return io_error(doing, path, errno);
    if (!S_ISREG(info.st_mode)) return io_error(doing, path, EINVAL);
    return fd;
}

std::string aside_suffix(std::string_view why) {
    auto const now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("{}-{}", why, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

}  // namespace

std::filesystem::path audit_log_path(std::filesystem::path const& store_folder, std::string_view profile_id) {
    return store_folder / std::string(kAuditFolder) / (std::string(profile_id) + ".jsonl");
}

std::string audit_line(SecretAccessAuditEvent const& event) {
    std::string line = write_json(audit_event_json(event));
    line.push_back('\n');
    return line;
}

std::vector<SecretAccessAuditEvent> parse_audit_lines(std::string_view bytes, std::size_t& skipped) {
    std::vector<SecretAccessAuditEvent> events;
    skipped = 0;
    while (!bytes.empty()) {
        auto const end = bytes.find('\n');
        if (end == std::string_view::npos) break;
        auto event = read_text<SecretAccessAuditEvent>(bytes.substr(0, end));
        if (event) {
            events.push_back(std::move(*event));
        } else {
            ++skipped;
        }
        bytes.remove_prefix(end + 1);
    }
    return events;
}

Result<std::uint64_t> append_audit_events(std::filesystem::path const& path, std::uint64_t committed,
                                          std::span<SecretAccessAuditEvent const> events) {
    if (auto folder = ensure_directory(path.parent_path()); !folder) return fail(std::move(folder).error());
    auto fd = TRY(open_log(path, O_RDWR | O_CREAT, "open"));
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return io_error("open", path, errno);
    auto const size = static_cast<std::uint64_t>(info.st_size);
    if (size < committed) {
        // Cut by something else: what is left is kept for a person to look at, and the audit
        // goes on in a new log rather than refusing every later change.
        audit_log_log().warn("skill key access audit {} holds {} of its {} committed bytes; kept aside", path.string(),
                             size, committed);
        fd.reset();
        TRY(set_audit_log_aside(path, aside_suffix("cut")));
        fd = TRY(open_log(path, O_RDWR | O_CREAT | O_EXCL, "open"));
        committed = 0;
    } else if (size > committed && ::ftruncate(fd.get(), static_cast<off_t>(committed)) != 0) {
        return io_error("cut", path, errno);
    }
    std::string bytes;
    for (auto const& event : events)
        bytes += audit_line(event);
    if (auto written = write_all_at(fd.get(), bytes, static_cast<off_t>(committed)); !written) {
        return fail(ErrorKind::Io, fmt::format("Could not write the skill key access audit {}: {}", path.string(),
                                               written.error().message));
    }
    if (::fdatasync(fd.get()) != 0) return io_error("sync", path, errno);
    return committed + bytes.size();
}

Result<std::vector<SecretAccessAuditEvent>> read_audit_log(std::filesystem::path const& path, std::uint64_t committed) {
    if (committed == 0) return std::vector<SecretAccessAuditEvent>();
    auto fd = open_log(path, O_RDONLY, "read");
    if (!fd) {
        if (!std::filesystem::exists(std::filesystem::symlink_status(path)))
            return std::vector<SecretAccessAuditEvent>();
        return fail(std::move(fd).error());
    }
    struct stat info{};
    if (::fstat(fd->get(), &info) != 0) return io_error("read", path, errno);
    auto const end = std::min<std::uint64_t>(committed, static_cast<std::uint64_t>(info.st_size));
    auto const start = end > kMaxAuditReadBytes ? end - kMaxAuditReadBytes : 0;
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t const got =
            ::pread(fd->get(), bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error("read", path, errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    std::string_view whole(bytes);
    // Read from the middle: the first, partial line is not an event.
    if (start > 0) {
        auto const first = whole.find('\n');
        whole.remove_prefix(first == std::string_view::npos ? whole.size() : first + 1);
    }
    std::size_t skipped = 0;
    auto events = parse_audit_lines(whole, skipped);
    if (skipped > 0) audit_log_log().warn("skill key access audit {}: {} line(s) did not read", path.string(), skipped);
    return events;
}

Result<void> set_audit_log_aside(std::filesystem::path const& path, std::string_view suffix) {
    auto aside = path;
    aside += "." + std::string(suffix);
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) return io_error("keep aside", path, errno);
    return {};
}

Result<void> remove_audit_logs(std::filesystem::path const& store_folder, std::string_view profile_id) {
    auto const folder = store_folder / std::string(kAuditFolder);
    std::string const prefix = std::string(profile_id) + ".jsonl";
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return {};
        return fail(ErrorKind::Io, "Could not list the skill key access audits: " + error.message());
    }
    for (auto const& entry : it) {
        auto const name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        if (::unlink(entry.path().c_str()) != 0 && errno != ENOENT) return io_error("remove", entry.path(), errno);
    }
    return {};
}

}  // namespace tavro::secret_broker
