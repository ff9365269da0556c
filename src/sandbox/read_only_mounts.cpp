#include "sandbox/read_only_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace tavro::sandbox {
namespace {

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

Error hold_error(std::string text) {
    return sandbox_error(kLandlockBackend,
                         fmt::format("could not hold the agent's configuration read-only: {}", std::move(text)));
}

Result<void> write_proc_file(char const* path, std::string_view text) {
    int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(hold_error(fmt::format("{}: {}", path, errno_text())));
    auto const written = ::write(fd, text.data(), text.size());
    auto const saved = errno;
    ::close(fd);
    errno = saved;
    if (written != static_cast<ssize_t>(text.size()))
        return fail(hold_error(fmt::format("{}: {}", path, errno_text())));
    return {};
}

// A new mount namespace, in a user namespace mapping only our own ids when we are not root, so
// no privilege is needed and none is gained: the mapped ids are the ones we already have. Every
// failure here is the system refusing the namespaces (a kernel switch, or a security module that
// lets the user namespace be made but gives it no capability), told apart from failing to hold
// one entry.
Result<void> enter_private_namespace() {
    auto const refused = [](std::string text) {
        auto error = hold_error(std::move(text));
        error.code = std::string(kNamespacesRefused);
        return fail(std::move(error));
    };
    auto const uid = ::getuid();
    auto const gid = ::getgid();
    bool const root = ::geteuid() == 0;
    if (::unshare(root ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return refused(fmt::format("unshare: {}", errno_text()));
    if (!root) {
        for (auto const& [file, text] : {std::pair<char const*, std::string>{"/proc/self/setgroups", "deny"},
                                         {"/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)},
                                         {"/proc/self/gid_map", fmt::format("{} {} 1", gid, gid)}}) {
            auto written = write_proc_file(file, text);
            if (!written) {
                auto error = std::move(written).error();
                error.code = std::string(kNamespacesRefused);
                return fail(std::move(error));
            }
        }
    }
    // Nothing mounted here may travel back to the mounts the rest of the system sees.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
        return refused(fmt::format("making the mounts private: {}", errno_text()));
    return {};
}

// The flags a remount of `fd`'s mount must keep: in a user namespace the kernel refuses a remount
// that would clear the nosuid, nodev, noexec or access-time flags the mount came with.
unsigned long kept_mount_flags(int fd) {
    struct statvfs info{};
    if (::fstatvfs(fd, &info) != 0) return 0;
    unsigned long flags = 0;
    if ((info.f_flag & ST_NOSUID) != 0) flags |= MS_NOSUID;
    if ((info.f_flag & ST_NODEV) != 0) flags |= MS_NODEV;
    if ((info.f_flag & ST_NOEXEC) != 0) flags |= MS_NOEXEC;
    if ((info.f_flag & ST_NOATIME) != 0) flags |= MS_NOATIME;
    if ((info.f_flag & ST_NODIRATIME) != 0) flags |= MS_NODIRATIME;
    if ((info.f_flag & ST_RELATIME) != 0) flags |= MS_RELATIME;
    return flags;
}

// Bound onto itself, a folder is a mount point: renaming or removing it fails with EBUSY, and
// what is under it stays writable unless `read_only`.
Result<void> hold_one(std::filesystem::path const& path, bool read_only) {
    auto const shown = debug_quoted(unicode::to_valid_utf8(path.native()));
    // Opened without following a last link and mounted through the descriptor, so what is held is
    // the entry the policy names, even if something swaps the path meanwhile.
    int const fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(hold_error(fmt::format("cannot open {}: {}", shown, errno_text())));
    struct stat info{};
    if (::fstat(fd, &info) != 0 || S_ISLNK(info.st_mode)) {
        ::close(fd);
        return fail(hold_error(fmt::format("{} is a symbolic link", shown)));
    }
    auto const through = fmt::format("/proc/self/fd/{}", fd);
    Result<void> outcome;
    if (::mount(through.c_str(), through.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        outcome = fail(hold_error(fmt::format("bind mount of {}: {}", shown, errno_text())));
    } else if (read_only) {
        // The descriptor still names the entry under the new mount; reopen to reach the mount itself.
        int const mounted = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        auto const flags = MS_BIND | MS_REMOUNT | MS_RDONLY | kept_mount_flags(mounted >= 0 ? mounted : fd);
        auto const target = mounted >= 0 ? fmt::format("/proc/self/fd/{}", mounted) : path.native();
        if (::mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0)
            outcome = fail(hold_error(fmt::format("read-only remount of {}: {}", shown, errno_text())));
        if (mounted >= 0) ::close(mounted);
    }
    ::close(fd);
    return outcome;
}

}  // namespace

bool private_namespaces_available() {
    pid_t const child = ::fork();
    if (child < 0) return false;
    // The child makes them as the launcher does; it only ends, so what it leaves behind is moot.
    if (child == 0) ::_exit(enter_private_namespace() ? 0 : 1);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Result<void> hold_read_only(Paths const& paths, Paths const& bound) {
    if (paths.empty() && bound.empty()) return {};
    TRY(enter_private_namespace());
    // Outer folders first: a bind copies the mounts below it, so a held entry bound before its
    // folder would be held twice, once under a mount that a rename could still move.
    auto folders = bound;
    std::sort(folders.begin(), folders.end());
    for (auto const& folder : folders)
        TRY(hold_one(folder, false));
    for (auto const& path : paths)
        TRY(hold_one(path, true));
    return {};
}

std::size_t running_threads() {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return error ? 0 : count;
}

}  // namespace tavro::sandbox
