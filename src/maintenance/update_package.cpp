#include "maintenance/update_package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "core/process.hpp"

namespace tavro::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResources = "Resources";

#ifdef TAVRO_TEST_BUILD
std::atomic<bool> g_fail_after_first{false};
#endif

Error refused(std::string_view why) {
    return Error{fmt::format("update package refused: {}", why), ErrorKind::InvalidInput, {}};
}

struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() {
        if (handle != nullptr) archive_read_free(handle);
    }
    ArchiveReader() = default;
    ArchiveReader(ArchiveReader const&) = delete;
    ArchiveReader& operator=(ArchiveReader const&) = delete;
};

std::string archive_text(archive* handle) {
    char const* text = archive_error_string(handle);
    return text == nullptr ? std::string("unknown archive error") : std::string(text);
}

// The entry's path as relative components, "./" prefixes and a trailing "/" dropped; refused when
// absolute, empty or holding "..".
Result<fs::path> checked_relative(std::string_view name) {
    if (name.empty()) return fail(refused("an entry without a name"));
    if (name.front() == '/') return fail(refused(fmt::format("absolute path {}", name)));
    fs::path out;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return fail(refused(fmt::format("path {} leaves the package", name)));
        if (!part.empty() && part != ".") out /= std::string(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (out.empty()) return fail(refused(fmt::format("entry {} names no file", name)));
    return out;
}

// A link target, relative to the link's own folder, that stays inside the staging folder.
bool link_stays_inside(fs::path const& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    int depth = 0;
    for (auto const& part : link.parent_path()) {
        (void)part;
        ++depth;
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        auto end = target.find('/', start);
        auto part = target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

Result<void> make_parents(fs::path const& staging, fs::path const& relative) {
    fs::path folder = staging;
    for (auto const& part : relative.parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(ErrorKind::Io, fmt::format("could not create {}: {}", folder.string(), std::strerror(errno)));
        struct stat info{};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(refused(fmt::format("{} is not a folder", relative.parent_path().string())));
    }
    return {};
}

Result<void> write_entry_file(archive* reader, fs::path const& path, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(ErrorKind::Io, fmt::format("could not create {}: {}", path.string(), std::strerror(errno)));
    UniqueFd file(fd);
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return fail(ErrorKind::Corrupt, archive_text(reader));
        if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return fail(ErrorKind::Io, std::strerror(errno));
        auto const* bytes = static_cast<char const*>(block);
        while (size > 0) {
            auto written = ::write(file.get(), bytes, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(ErrorKind::Io, fmt::format("could not write {}: {}", path.string(), std::strerror(errno)));
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    if (::fsync(file.get()) != 0) return fail(ErrorKind::Io, std::strerror(errno));
    return {};
}

Result<void> unpack_into(fs::path const& staging, InstallLayout const& layout, std::span<std::uint8_t const> package) {
    ArchiveReader reader;
    if (reader.handle == nullptr) return fail(ErrorKind::Internal, "libarchive could not start");
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    if (archive_read_open_memory(reader.handle, package.data(), package.size()) != ARCHIVE_OK)
        return fail(ErrorKind::Corrupt, fmt::format("update package unreadable: {}", archive_text(reader.handle)));
    bool has_executable = false;
    while (true) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK)
            return fail(ErrorKind::Corrupt, fmt::format("update package unreadable: {}", archive_text(reader.handle)));
        char const* raw = archive_entry_pathname(entry);
        auto relative = TRY(checked_relative(raw == nullptr ? "" : raw));
        auto const top = relative.begin()->string();
        auto const type = archive_entry_filetype(entry);
        bool const is_executable = relative == fs::path(layout.executable_name);
        if (top != kResources && !is_executable) return fail(refused(fmt::format("unexpected entry {}", raw)));
        if (archive_entry_hardlink(entry) != nullptr) return fail(refused(fmt::format("hard link {}", raw)));
        TRY(make_parents(staging, relative));
        auto const target = staging / relative;
        mode_t const mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
        if (type == AE_IFDIR) {
            if (is_executable) return fail(refused("the executable is a folder"));
            if (::mkdir(target.c_str(), mode | 0700) != 0 && errno != EEXIST) {
                return fail(ErrorKind::Io,
                            fmt::format("could not create {}: {}", target.string(), std::strerror(errno)));
            }
        } else if (type == AE_IFREG) {
            TRY(write_entry_file(reader.handle, target, mode | 0600));
            has_executable = has_executable || is_executable;
        } else if (type == AE_IFLNK) {
            char const* link = archive_entry_symlink(entry);
            if (is_executable || link == nullptr || !link_stays_inside(relative, link))
                return fail(refused(fmt::format("link {} leaves the package", raw)));
            if (::symlink(link, target.c_str()) != 0) {
                return fail(ErrorKind::Io,
                            fmt::format("could not create {}: {}", target.string(), std::strerror(errno)));
            }
        } else {
            return fail(refused(fmt::format("{} is not a file or folder", raw)));
        }
    }
    if (!has_executable) return fail(refused(fmt::format("no {} in the package", layout.executable_name)));
    return {};
}

std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}", device());
}

void remove_quietly(fs::path const& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

int exchange(fs::path const& from, fs::path const& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}

}  // namespace

Result<fs::path> unpack_update_package(InstallLayout const& layout, std::span<std::uint8_t const> package) {
    auto staging = layout.install_dir / fmt::format(".update-staging-{}", random_suffix());
    if (::mkdir(staging.c_str(), 0755) != 0)
        return fail(ErrorKind::Io, fmt::format("could not create {}: {}", staging.string(), std::strerror(errno)));
    if (auto unpacked = unpack_into(staging, layout, package); !unpacked) {
        remove_quietly(staging);
        return fail(std::move(unpacked).error());
    }
    return staging;
}

Result<void> swap_in_staged_update(InstallLayout const& layout, fs::path const& staging) {
    std::vector<fs::path> names{fs::path(layout.executable_name)};
    std::error_code error;
    if (fs::is_directory(staging / kResources, error)) names.emplace_back(kResources);
    std::vector<std::pair<fs::path, bool>> done;  // name, whether it was an exchange
    auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it) {
            auto const installed = layout.install_dir / it->first;
            auto const staged = staging / it->first;
            if (it->second) {
                (void)exchange(staged, installed);
            } else {
                (void)::rename(installed.c_str(), staged.c_str());
            }
        }
    };
    for (auto const& name : names) {
#ifdef TAVRO_TEST_BUILD
        if (!done.empty() && g_fail_after_first.load()) {
            undo();
            return fail(ErrorKind::Io, "update swap failed (test)");
        }
#endif
        auto const installed = layout.install_dir / name;
        auto const staged = staging / name;
        struct stat info{};
        bool const present = ::lstat(installed.c_str(), &info) == 0;
        int const moved = present ? exchange(staged, installed) : ::rename(staged.c_str(), installed.c_str());
        if (moved != 0) {
            auto const why = std::strerror(errno);
            undo();
            return fail(ErrorKind::Io, fmt::format("could not swap in {}: {}", installed.string(), why));
        }
        done.emplace_back(name, present);
    }
    return {};
}

Result<void> install_update_package(InstallLayout const& layout, std::span<std::uint8_t const> package) {
    auto staging = TRY(unpack_update_package(layout, package));
    auto swapped = swap_in_staged_update(layout, staging);
    // After a swap the staging folder holds the old tree; either way it goes.
    remove_quietly(staging);
    return swapped;
}

#ifdef TAVRO_TEST_BUILD
void fail_swap_after_first_exchange_for_testing(bool fail) { g_fail_after_first.store(fail); }
#endif

}  // namespace tavro::maintenance
