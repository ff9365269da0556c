/*
 * Carries out the file operations behind the page's commands on POSIX systems. Each operation
 * first expands a leading tilde, then works on the resulting path and turns failures into an error
 * with a kind and a readable text. Both text and base64 reads go through one bounded reader, and
 * the writes and file creation go through one writer that checks the result on disk. The
 * operations share no state, so a path is examined afresh on each call.
 */
#include "files/local_files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/encoding.hpp"
#include "core/file_opener.hpp"
#include "core/process.hpp"
#include "core/unicode.hpp"

namespace tavro::path_util {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    char const* value = std::getenv("HOME");
    // An unset, empty or relative HOME is ignored, so "~" cannot come to depend on the working
    // directory; the user database is asked instead.
    if (value != nullptr && value[0] == '/') return fs::path(value);
    // `getpwuid_r` stores the strings in this buffer and `entry` points into it, so the directory
    // is copied into a path before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

// With a home of /home/u, "~" gives /home/u and "~/a.txt" gives /home/u/a.txt. Another user's form
// such as "~bob/a.txt" is returned unchanged, as is a tilde further inside the path.
Result<fs::path> expand_tilde(std::string_view path) {
    if (path.empty()) return fail(ErrorKind::InvalidInput, "Path is empty");
    bool const alone = path == "~";
    if (!alone && !path.starts_with("~/")) return fs::path(std::string(path));
    auto home = home_dir();
    if (!home) return fail(ErrorKind::NotFound, "Cannot expand '~': unable to resolve home directory");
    if (alone) return *home;
    return *home / std::string(path.substr(2));
}

}  // namespace tavro::path_util

namespace tavro::files {

namespace fs = std::filesystem;

namespace {

// Call it straight after the failing call, before anything else can overwrite `errno`.
std::string errno_text() { return system_error_text(errno); }

// Following links, as the operations do.
bool is_directory_path(fs::path const& path) {
    // A failed stat, for a missing path or a dangling link, also answers false, so callers go on
    // and get the real error from their own operation.
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The limit itself is allowed: 16777216 bytes pass, 16777217 are refused.
constexpr std::size_t kReadLimitBytes = 16 * 1024 * 1024;

Error too_large() { return Error{"Failed to read file: larger than 16 MiB", ErrorKind::InvalidInput, std::nullopt}; }

// Regular files only, and only up to the limit: a FIFO or a device would block or never end on a
// pool thread that also runs the database jobs, and a huge file would be held several times over.
Result<std::string> read_whole(fs::path const& path) {
    // With O_NONBLOCK the open of a FIFO without a writer returns at once, so the type check below
    // gets its chance to refuse it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(ErrorKind::Io, "Failed to read file: " + errno_text());
    struct stat info{};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read.
    if (::fstat(fd.get(), &info) != 0) return fail(ErrorKind::Io, "Failed to read file: " + errno_text());
    if (!S_ISREG(info.st_mode)) return fail(ErrorKind::InvalidInput, "Failed to read file: not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > kReadLimitBytes) return std::unexpected(too_large());
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        auto const got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived; the same read is tried again.
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, "Failed to read file: " + errno_text());
        }
        if (got == 0) break;
        // The size taken above can be out of date if the file grows while it is read, so the limit
        // is checked again before each append. With 16777000 bytes held, a further 300 would make
        // 16777300 and are refused.
        if (bytes.size() + static_cast<std::size_t>(got) > kReadLimitBytes) return std::unexpected(too_large());
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Looks the path up again instead of using the written descriptor, so it also notices that the
// path no longer leads to a file of the expected size. Another process that changes the file's
// length in between makes the write count as failed.
Result<void> verify_on_disk(fs::path const& path, std::size_t expected) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        return fail(ErrorKind::Io,
                    fmt::format("Write to '{}' reported success but post-write stat failed: {}. The file "
                                "is not readable at the path we wrote to \xE2\x80\x94 do not report this "
                                "write as successful.",
                                path.string(), errno_text()));
    }
    if (static_cast<std::size_t>(info.st_size) != expected) {
        return fail(ErrorKind::Io,
                    fmt::format("Write to '{}' reported success but on-disk size is {} bytes (expected {} bytes). The "
                                "kernel did not persist the full payload. Do not report this write as successful.",
                                path.string(), info.st_size, expected));
    }
    return {};
}

// Creates or truncates, then writes every byte and checks the size on disk. Non-blocking open, so
// a FIFO without a reader fails at once instead of waiting for one; the target is emptied only
// once it is known to be a regular file.
Result<void> write_whole(fs::path const& expanded, std::string_view content, std::string_view failure) {
    // `failure` is the caller's prefix, so the same steps report either a failed write or a failed
    // creation.
    auto failed = [&](std::string const& text) { return fail(ErrorKind::Io, std::string(failure) + text); };
    // Turns away existing devices, FIFOs and sockets before they are opened at all. A missing path
    // passes, since the open creates it; a directory passes too, so that the open supplies the
    // system's own error text.
    if (struct stat existing{};
        ::stat(expanded.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISDIR(existing.st_mode)) {
        return fail(ErrorKind::InvalidInput, std::string(failure) + "not a regular file");
    }
    {
        // O_TRUNC is left out on purpose: the open itself must not empty anything before the
        // descriptor's type is known. The mode 0666 is narrowed by the process's umask.
        UniqueFd fd(::open(expanded.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666));
        if (!fd) return failed(errno_text());
        struct stat info{};
        if (::fstat(fd.get(), &info) != 0) return failed(errno_text());
        // Repeats the type check on the descriptor, because the path may have come to name
        // something else since the stat above.
        if (!S_ISREG(info.st_mode)) return fail(ErrorKind::InvalidInput, std::string(failure) + "not a regular file");
        // Clearing the status flags removes O_NONBLOCK, so the writes below wait as usual; the
        // access mode is not affected by F_SETFL. Only then is the old content cut to zero.
        if (::fcntl(fd.get(), F_SETFL, 0) != 0 || ::ftruncate(fd.get(), 0) != 0) return failed(errno_text());
        std::size_t written = 0;
        // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round
        // offers the remaining 6 from offset 4. Empty content skips the loop and leaves an empty
        // file.
        while (written < content.size()) {
            auto const put = ::write(fd.get(), content.data() + written, content.size() - written);
            if (put < 0) {
                if (errno == EINTR) continue;
                return failed(errno_text());
            }
            written += static_cast<std::size_t>(put);
        }
        // Closed by hand because some file systems report a delayed write error only here, and a
        // destructor could not pass it on. `release` gives up ownership first, so the descriptor
        // is not closed twice.
        if (::close(fd.release()) != 0) return failed(errno_text());
    }
    return verify_on_disk(expanded, content.size());
}

}  // namespace

// On Linux, error 2 reads "No such file or directory (os error 2)".
std::string system_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

nlohmann::ordered_json to_ordered_json(FileEntry const& entry) {
    nlohmann::ordered_json out;
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["is_directory"] = entry.is_directory;
    return out;
}

Result<std::string> read_file(std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    // Checked before reading because `read_whole` would only say that it is not a regular file;
    // this message names the path as the caller gave it and points to the listing tool.
    if (is_directory_path(expanded)) {
        return fail(
            ErrorKind::InvalidInput,
            fmt::format("Cannot read directory '{}'. Directories cannot be read as files. Use the list_directory "
                        "tool instead to see the contents of this directory.",
                        path));
    }
    auto text = TRY(read_whole(expanded));
    // The result is passed on as text, so other bytes are refused whole, not repaired;
    // `read_file_base64` is the way to read such files.
    if (!unicode::is_valid_utf8(text))
        return fail(ErrorKind::InvalidInput, "Failed to read file: stream did not contain valid UTF-8");
    return text;
}

Result<std::string> read_file_base64(std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    if (is_directory_path(expanded)) {
        return fail(
            ErrorKind::InvalidInput,
            fmt::format("Cannot read directory '{}'. Directories cannot be read as files. Use the list_directory "
                        "tool instead.",
                        path));
    }
    auto bytes = TRY(read_whole(expanded));
    // No UTF-8 check is needed, since base64 turns any bytes into ASCII.
    return base64_encode(std::string_view(bytes));
}

// Does not create missing parent directories, unlike `create_file`.
Result<void> write_file(std::string_view path, std::string_view content) {
    auto expanded = TRY(path_util::expand_tilde(path));
    return write_whole(expanded, content, "Failed to write file: ");
}

Result<void> write_file_base64(std::string_view path, std::string_view content) {
    auto expanded = TRY(path_util::expand_tilde(path));
    // Decoded before the target is opened, so malformed input leaves an existing file as it was.
    auto bytes = base64_decode_to_string(content);
    if (!bytes) return fail(ErrorKind::InvalidInput, "File content is not valid base64: " + bytes.error().message);
    return write_whole(expanded, *bytes, "Failed to write file: ");
}

// An existing regular file is not an error: its content is replaced, with nothing if no content
// was given.
Result<void> create_file(std::string_view path, std::optional<std::string_view> content) {
    auto expanded = TRY(path_util::expand_tilde(path));
    // A bare name such as "a.txt" has an empty parent and needs no directory. Parents that already
    // exist are accepted.
    if (auto parent = expanded.parent_path(); !parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error) return fail(ErrorKind::Io, "Failed to create directories: " + system_error_text(error.value()));
    }
    return write_whole(expanded, content.value_or(std::string_view()), "Failed to create file: ");
}

// Follows links, so a dangling link counts as absent, and so does a path that cannot be expanded.
bool path_exists(std::string_view path) {
    auto expanded = path_util::expand_tilde(path);
    if (!expanded) return false;
    struct stat info{};
    return ::stat(expanded->c_str(), &info) == 0;
}

Result<std::vector<FileEntry>> list_directory(std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    if (!is_directory_path(expanded))
        return fail(ErrorKind::InvalidInput, fmt::format("Path is not a directory: {}", path));
    std::error_code error;
    fs::directory_iterator it(expanded, error);
    if (error) return fail(ErrorKind::Io, "Failed to read directory: " + system_error_text(error.value()));
    // Keeps the lower-case name beside the entry, so it is computed once per entry and not in
    // every comparison.
    struct Keyed {
        std::string key;
        FileEntry entry;
    };
    std::vector<Keyed> entries;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        auto const name = it->path().filename().string();
        // Name and path are made valid UTF-8 for the answer, while the directory test uses the raw
        // path; a repaired name might not exist on disk.
        FileEntry entry{unicode::to_valid_utf8(name), unicode::to_valid_utf8(it->path().string()),
                        is_directory_path(it->path())};
        // Taken before the entry is moved into the vector, which would leave its name unspecified.
        auto key = unicode::to_lower(entry.name);
        entries.push_back({std::move(key), std::move(entry)});
    }
    // Directories come first, then names without regard to case: b.txt, A.txt and a directory z
    // come out as z, A.txt, b.txt. Names that differ only in case keep the order in which they
    // were read.
    std::stable_sort(entries.begin(), entries.end(), [](Keyed const& a, Keyed const& b) {
        if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
        return a.key < b.key;
    });
    std::vector<FileEntry> out;
    out.reserve(entries.size());
    for (auto& keyed : entries)
        out.push_back(std::move(keyed.entry));
    return out;
}

bool is_directory(std::string_view path) {
    auto expanded = path_util::expand_tilde(path);
    return expanded && is_directory_path(*expanded);
}

// An existing file at the new path is replaced, as `rename` does. A move to another file system
// fails, since nothing is copied.
Result<void> rename_path(std::string_view old_path, std::string_view new_path) {
    auto from = TRY(path_util::expand_tilde(old_path));
    auto to = TRY(path_util::expand_tilde(new_path));
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(ErrorKind::Io, "Failed to rename: " + errno_text());
    return {};
}

Result<void> delete_path(std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    if (is_directory_path(expanded)) {
        // `rmdir` removes only an empty directory, so a folder with content is refused and keeps
        // it.
        if (::rmdir(expanded.c_str()) != 0) return fail(ErrorKind::Io, "Failed to delete directory: " + errno_text());
        return {};
    }
    if (::unlink(expanded.c_str()) != 0) return fail(ErrorKind::Io, "Failed to delete file: " + errno_text());
    return {};
}

Result<void> open_path_with_default_app(FileOpener& opener, std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    struct stat info{};
    // Checked here so that a missing path and a directory get their own error kinds before the
    // opener is called.
    if (::stat(expanded.c_str(), &info) != 0)
        return fail(ErrorKind::NotFound, fmt::format("Path does not exist: {}", path));
    if (S_ISDIR(info.st_mode)) return fail(ErrorKind::InvalidInput, fmt::format("Path is a directory: {}", path));
    if (auto opened = opener.open_with_default_app(unicode::to_valid_utf8(expanded.native())); !opened)
        return fail(ErrorKind::Unavailable, "Failed to open file with default app: " + opened.error().message);
    return {};
}

// Unlike opening, this accepts directories and makes no check of its own; a failure is whatever
// the opener reports.
Result<void> reveal_in_file_manager(FileOpener& opener, std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    if (auto shown = opener.reveal(expanded.native()); !shown)
        return fail(ErrorKind::Unavailable, "Failed to reveal in file manager: " + shown.error().message);
    return {};
}

// Creates missing parents too, and succeeds if the directory is already there.
Result<void> create_directory(std::string_view path) {
    auto expanded = TRY(path_util::expand_tilde(path));
    std::error_code error;
    fs::create_directories(expanded, error);
    if (error) return fail(ErrorKind::Io, "Failed to create directory: " + system_error_text(error.value()));
    return {};
}

}  // namespace tavro::files
