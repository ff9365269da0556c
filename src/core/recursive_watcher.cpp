/*
 * Watches a folder tree with inotify, which covers one folder per watch, so a map from watch
 * descriptor to path turns each event back into a full path. The root's watch is set up in the
 * caller's thread; a background thread then walks the tree to add the rest and blocks in poll
 * until events or a wake arrive. Each event may add or drop watches as folders appear, move or
 * vanish, and is passed to the handler as a change or an error. The handler runs on that
 * background thread. Destruction wakes the thread and joins it before the shared state is freed.
 */
#include "core/recursive_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/wake_fd.hpp"

namespace tavro {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// Between the lstat in walk and the watch call, a folder can be swapped for a link or a file;
// these flags make the call fail then. The root is watched with kEvents alone, so a root that is
// itself a link is followed.
constexpr std::uint32_t kBelowRoot = kEvents | IN_DONT_FOLLOW | IN_ONLYDIR;

std::string system_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// A real folder, not a link to one.
bool is_real_folder(fs::path const& path) {
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first matching bit decides, so the order of the tests matters: IN_CREATE | IN_ISDIR gives
// "Create(Folder)", and IN_MOVED_FROM with or without IN_ISDIR gives "Modify(Name(From))".
std::string change_kind(std::uint32_t mask) {
    bool const folder = (mask & IN_ISDIR) != 0;
    if ((mask & IN_CREATE) != 0) return folder ? "Create(Folder)" : "Create(File)";
    if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) return folder ? "Remove(Folder)" : "Remove(File)";
    if ((mask & IN_MOVED_FROM) != 0) return "Modify(Name(From))";
    if ((mask & (IN_MOVED_TO | IN_MOVE_SELF)) != 0) return "Modify(Name(To))";
    if ((mask & IN_MODIFY) != 0) return "Modify(Data(Content))";
    if ((mask & IN_ATTRIB) != 0) return "Modify(Metadata(Any))";
    if ((mask & IN_CLOSE_WRITE) != 0) return "Access(Close(Write))";
    return "Any";
}

}  // namespace

// The constructor fills in the root before the thread starts; after that only the thread touches
// `folders`, which is why the map has no lock.
struct RecursiveWatcher::Impl {
    Impl(UniqueFd inotify, WakeFd wake, fs::path root, int root_wd, Handler handler)
        : inotify(std::move(inotify)),
          wake(std::move(wake)),
          root(std::move(root)),
          root_wd(root_wd),
          handler(std::move(handler)) {
        // The parameter `root` has been moved from by now, so the member is read through `this`.
        folders[root_wd] = this->root;
    }

    void run() {
        std::error_code error;
        // Entries already present at the start get watches but no report.
        if (fs::is_directory(root, error)) walk(root, false);
        alignas(inotify_event) char buffer[64 * 1024];
        while (!wake.woken()) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                handler(fail(ErrorKind::Io, system_text(errno)));
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) return;
            auto const got = ::read(inotify.get(), buffer, sizeof buffer);
            if (got < 0) {
                // The descriptor is non-blocking, so a read with nothing queued gives EAGAIN and
                // goes back to poll.
                if (errno == EINTR || errno == EAGAIN) continue;
                handler(fail(ErrorKind::Io, system_text(errno)));
                return;
            }
            for (char const* at = buffer; at < buffer + got;) {
                auto const* event = reinterpret_cast<inotify_event const*>(at);
                // Records vary in size: `len` counts the name with its null padding, and is 0 when
                // there is no name.
                at += sizeof(inotify_event) + event->len;
                // Checked for each event, so that stopping need not wait for the rest of a full
                // buffer.
                if (wake.woken()) return;
                take(*event);
            }
        }
    }

    void take(inotify_event const& event) {
        // An overflow event carries descriptor -1, so it has to be handled before the map lookup,
        // which would drop it.
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            handler(fail(ErrorKind::Io, "event queue overflowed: changes were lost"));
            return;
        }
        if ((event.mask & IN_IGNORED) != 0) {
            folders.erase(event.wd);
            return;
        }
        auto found = folders.find(event.wd);
        // Events queued before unwatch_below dropped a watch can still arrive; their descriptor no
        // longer has a path.
        if (found == folders.end()) return;
        bool const self = (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
        // A folder below the root is reported by its parent's event already.
        if (self && event.wd != root_wd) return;
        fs::path path = found->second;
        if (event.len > 0) path /= std::string(event.name);
        bool const folder = (event.mask & IN_ISDIR) != 0;
        // Moved away: its watches (and those below it) go; a move within the tree adds them again.
        if (folder && (event.mask & IN_MOVED_FROM) != 0) unwatch_below(path);
        // A new folder is watched before it is reported, so a change made in answer to the report is seen.
        bool const watched = folder && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && add(path);
        report(path, change_kind(event.mask | (self ? IN_ISDIR : 0)));
        // The watch already exists while the new folder is listed, so an entry created in between
        // can be reported twice, by its event and by the walk.
        if (watched) walk(path, true);
    }

    void report(fs::path const& path, std::string kind) { handler(FileChange{{path.native()}, std::move(kind)}); }

    bool add(fs::path const& folder) {
        int const wd = ::inotify_add_watch(inotify.get(), folder.c_str(), kBelowRoot);
        if (wd < 0) {
            // Gone again, or a link put in its place: nothing to watch. Out of watches: say so.
            if (errno == ENOSPC) handler(fail(ErrorKind::Io, system_text(ENOSPC)));
            return false;
        }
        // inotify returns the existing descriptor for a folder already watched, so this then
        // replaces the old path.
        folders[wd] = folder;
        return true;
    }

    void unwatch_below(fs::path const& folder) {
        // The slash keeps siblings apart: for "/a/b", "/a/b/c" matches but "/a/bc" does not.
        auto const prefix = folder.native() + "/";
        for (auto it = folders.begin(); it != folders.end();) {
            auto const& known = it->second.native();
            if (it->first != root_wd && (known == folder.native() || known.starts_with(prefix))) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Adds a watch for every real folder below `folder`; `announce` reports each entry found, for a
    // folder that appeared after the start.
    void walk(fs::path const& folder, bool announce) {
        DIR* listing = ::opendir(folder.c_str());
        if (listing == nullptr) return;
        // Subfolders are collected first and the listing closed before recursing, so a deep tree
        // doesn't hold one open directory per level.
        std::vector<fs::path> below;
        while (dirent* entry = ::readdir(listing)) {
            std::string_view const name = entry->d_name;
            if (name == "." || name == "..") continue;
            auto path = folder / std::string(name);
            bool const real_folder = is_real_folder(path);
            if (announce) report(path, real_folder ? "Create(Folder)" : "Create(File)");
            if (real_folder) below.push_back(std::move(path));
        }
        ::closedir(listing);
        for (auto const& path : below) {
            if (wake.woken()) return;
            if (add(path)) walk(path, announce);
        }
    }

    UniqueFd inotify;
    WakeFd wake;
    fs::path root;
    int root_wd;
    Handler handler;
    std::map<int, fs::path> folders;  // watch descriptor -> the folder it watches
    std::thread thread;
};

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::start(fs::path root, Handler handler) {
    UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify) return fail(ErrorKind::Unavailable, system_text(errno));
    auto wake = WakeFd::create();
    if (!wake) return fail(ErrorKind::Unavailable, wake.error().message);
    int const root_wd = ::inotify_add_watch(inotify.get(), root.c_str(), kEvents);
    if (root_wd < 0) return fail(ErrorKind::Io, system_text(errno));
    auto impl =
        std::make_unique<Impl>(std::move(inotify), std::move(*wake), std::move(root), root_wd, std::move(handler));
    // The raw pointer stays good when `impl` is moved into the watcher, since the Impl object
    // itself does not move.
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

// Must not run on the handler's thread, which cannot join itself.
RecursiveWatcher::~RecursiveWatcher() {
    m_impl->wake.wake();
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

}  // namespace tavro
