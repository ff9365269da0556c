/*
 * Unpacks a gzip-compressed tar held in memory into a new staging folder, then trades the staged
 * executable and Resources for the installed ones. Unpacking checks an entry's name, kind and size
 * before writing it, and looks at the links once more when all are on disk. The swap first writes
 * a journal with the identity of what it is about to move, so that a start after a crash can tell
 * which side an entry is on and either finish or undo. The settle step must therefore run before a
 * new swap writes its own journal over the old one.
 */
#include "maintenance/update_package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "core/fault_point.hpp"
#include "core/process.hpp"

namespace tavro::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResources = "Resources";

#ifdef TAVRO_TEST_BUILD
// Read by the swap before its second and later entries; it stays set until a test clears it.
std::atomic<bool> g_fail_after_first{false};
#endif

// InvalidInput marks a package that breaks one of the rules here; an archive that libarchive
// cannot read is reported as Corrupt instead.
Error refused(std::string_view why) {
    return Error{fmt::format("update package refused: {}", why), ErrorKind::InvalidInput, {}};
}

// Owns the libarchive handle, so the early returns in unpack_into free it. Copying is deleted
// because two owners would free the same handle twice.
struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() {
        if (handle != nullptr) archive_read_free(handle);
    }
    ArchiveReader() = default;
    ArchiveReader(ArchiveReader const&) = delete;
    ArchiveReader& operator=(ArchiveReader const&) = delete;
};

// libarchive may have no message to give and then returns null, which must not reach the
// std::string constructor.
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
    // "./Resources//a/" becomes "Resources/a": the "." and the empty parts are skipped. After a
    // trailing "/" start equals the size, which still gives a valid empty part and then ends the
    // loop.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return fail(refused(fmt::format("path {} leaves the package", name)));
        if (!part.empty() && part != ".") out /= std::string(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Names such as "./" pass the checks above but leave nothing, and unpack_into needs a first
    // component to look at.
    if (out.empty()) return fail(refused(fmt::format("entry {} names no file", name)));
    return out;
}

// A link target, relative to the link's own folder, that stays inside the staging folder.
bool link_stays_inside(fs::path const& link, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Counts folders below the staging folder, starting from the link's own. For Resources/lib/a
    // the depth is 2, so "../../x" goes 1, 0, 1 and passes, while "../../../x" reaches -1 and is
    // refused.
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

// Splits a link target and, unlike checked_relative, keeps "..", since resolves_inside has to walk
// it. Empty parts and "." are dropped because they do not move the walk.
std::vector<std::string> components(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// Resolves the staged link at `link` through the links staged beside it, as the system will once
// they are installed: counting ".." lexically misses "a -> b/../.." after "b -> ..".
bool resolves_inside(fs::path const& staging, fs::path const& link) {
    constexpr int kMaxHops = 40;  // the kernel's own limit on links in one lookup
    // Where the walk stands, as folders below staging. The link's parents can be taken as they
    // are, because make_parents accepted only real folders there.
    std::vector<std::string> at;
    for (auto const& part : link.parent_path())
        at.push_back(part.string());
    std::vector<std::string> pending;  // reversed: the next component is at the back
    // Queues a link's target in front of what is still to be walked. The parts go in reversed, so
    // the first one is popped first.
    auto push_target = [&](fs::path const& where) {
        std::error_code error;
        auto const target = fs::read_symlink(where, error);
        if (error || target.empty() || target.is_absolute()) return false;
        auto parts = components(target.string());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
        return true;
    };
    if (!push_target(staging / link)) return false;
    int hops = 1;
    // With Resources/x/b -> ".." and Resources/x/a -> "b/../..", checking a starts at Resources/x.
    // Following b leads to Resources, the next ".." to the staging folder, and the last one finds
    // `at` empty and is refused. The lexical count for the same target goes 2, 3, 2, 1 and would
    // pass.
    while (!pending.empty()) {
        auto part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = staging;
        for (auto const& step : at)
            here /= step;
        here /= part;
        struct stat info{};
        // A name that does not exist counts as a plain component, so a dangling link is accepted
        // as long as its path stays inside.
        if (::lstat(here.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            // The first link already counted as one hop, so the 41st is refused. This also ends a
            // loop such as a link that points to itself.
            if (++hops > kMaxHops || !push_target(here)) return false;
            continue;
        }
        at.push_back(std::move(part));
    }
    return true;
}

// Creates the missing folders above an entry, since an archive may list a file before its folder
// or not list the folder at all.
Result<void> make_parents(fs::path const& staging, fs::path const& relative) {
    fs::path folder = staging;
    for (auto const& part : relative.parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(ErrorKind::Io, fmt::format("could not create {}: {}", folder.string(), std::strerror(errno)));
        // mkdir also answers EEXIST for a file or a link. lstat does not follow links, so an entry
        // below a staged link is refused here instead of being written wherever that link points.
        struct stat info{};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            return fail(refused(fmt::format("{} is not a folder", relative.parent_path().string())));
    }
    return {};
}

// Writes the entry's data; `budget` is what the package may still unpack to, and each block's end
// (a hole before it included) is counted against it before anything is written.
Result<void> write_entry_file(archive* reader, fs::path const& path, mode_t mode, std::uint64_t& budget,
                              std::uint64_t cap) {
    // O_EXCL makes a second entry with the same name fail rather than overwrite the first, and a
    // link already staged under that name is not followed.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(ErrorKind::Io, fmt::format("could not create {}: {}", path.string(), std::strerror(errno)));
    UniqueFd file(fd);
    void const* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t counted = 0;  // of this file, up to its furthest block end so far
    while (true) {
        int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF) break;
        // Anything but ARCHIVE_OK ends the unpacking, libarchive's warnings included.
        if (status != ARCHIVE_OK)
            return fail(ErrorKind::Corrupt, fmt::format("update package unreadable: {}", archive_text(reader)));
        // Must come before the cast below, which would turn a negative offset into a huge one.
        if (offset < 0) return fail(refused(fmt::format("{} has a block before its start", path.filename().string())));
        auto const end = static_cast<std::uint64_t>(offset) + size;
        // Only growth past the furthest end is charged. A block of 10 bytes at 0 and another of 10
        // at 90 cost 10 and then 90, so the gap is paid for, while a block that lies within the
        // counted range costs nothing. Because end is larger than counted, the subtraction cannot
        // wrap.
        if (end > counted) {
            if (end - counted > budget) return fail(refused(fmt::format("it unpacks to more than {} bytes", cap)));
            budget -= end - counted;
            counted = end;
        }
        // Seeking past the current end leaves a hole that reads as zeros, which is how sparse
        // entries keep their layout.
        if (::lseek(file.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return fail(ErrorKind::Io, std::strerror(errno));
        auto const* bytes = static_cast<char const*>(block);
        // write may take fewer bytes than asked, so the rest is offered again; a call interrupted
        // by a signal is simply repeated.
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
    // The bytes are forced to disk while the file is still staged, before a swap can make it the
    // installed one.
    if (::fsync(file.get()) != 0) return fail(ErrorKind::Io, std::strerror(errno));
    return {};
}

// Fills the staging folder entry by entry and stops at the first bad one. What was written until
// then stays behind for the caller to remove.
Result<void> unpack_into(fs::path const& staging, InstallLayout const& layout, std::span<std::uint8_t const> package) {
    ArchiveReader reader;
    if (reader.handle == nullptr) return fail(ErrorKind::Internal, "libarchive could not start");
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    // libarchive reads straight from the given memory, so the package bytes must stay valid until
    // the reader is done.
    if (archive_read_open_memory(reader.handle, package.data(), package.size()) != ARCHIVE_OK)
        return fail(ErrorKind::Corrupt, fmt::format("update package unreadable: {}", archive_text(reader.handle)));
    bool has_executable = false;
    std::vector<fs::path> links;
    // One allowance for the whole package: write_entry_file takes it by reference and lowers it,
    // so many small files are limited just like one large file.
    std::uint64_t budget = layout.max_unpacked_bytes;
    for (std::size_t count = 0;; ++count) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        // Tested after the end-of-archive check, so a package with exactly max_entries passes.
        // With a limit of 2, the third header arrives at count 2 and is refused.
        if (count == layout.max_entries)
            return fail(refused(fmt::format("it holds more than {} entries", layout.max_entries)));
        if (status != ARCHIVE_OK)
            return fail(ErrorKind::Corrupt, fmt::format("update package unreadable: {}", archive_text(reader.handle)));
        char const* raw = archive_entry_pathname(entry);
        // A missing name is passed as an empty one and refused there, so raw is not null in the
        // messages below.
        auto relative = TRY(checked_relative(raw == nullptr ? "" : raw));
        auto const top = relative.begin()->string();
        auto const type = archive_entry_filetype(entry);
        // Compares the whole normalized path, so "./" before the name still matches, but the same
        // file name inside a folder does not.
        bool const is_executable = relative == fs::path(layout.executable_name);
        if (top != kResources && !is_executable) return fail(refused(fmt::format("unexpected entry {}", raw)));
        if (archive_entry_hardlink(entry) != nullptr) return fail(refused(fmt::format("hard link {}", raw)));
        TRY(make_parents(staging, relative));
        auto const target = staging / relative;
        // Keeps the execute bits but drops write access for group and others and the set-user-id,
        // set-group-id and sticky bits: 04777 becomes 0755.
        mode_t const mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
        if (type == AE_IFDIR) {
            if (is_executable) return fail(refused("the executable is a folder"));
            // EEXIST is accepted because make_parents may already have created this folder for an
            // earlier entry. The owner keeps full access, so later entries can be written inside
            // it.
            if (::mkdir(target.c_str(), mode | 0700) != 0 && errno != EEXIST) {
                return fail(ErrorKind::Io,
                            fmt::format("could not create {}: {}", target.string(), std::strerror(errno)));
            }
        } else if (type == AE_IFREG) {
            TRY(write_entry_file(reader.handle, target, mode | 0600, budget, layout.max_unpacked_bytes));
            has_executable = has_executable || is_executable;
        } else if (type == AE_IFLNK) {
            char const* link = archive_entry_symlink(entry);
            // The null test must come before link_stays_inside, which reads the text. This first
            // check needs only the target itself, so the link is refused before it is created.
            if (is_executable || link == nullptr || !link_stays_inside(relative, link))
                return fail(refused(fmt::format("link {} leaves the package", raw)));
            if (::symlink(link, target.c_str()) != 0) {
                return fail(ErrorKind::Io,
                            fmt::format("could not create {}: {}", target.string(), std::strerror(errno)));
            }
            links.push_back(relative);
        } else {
            return fail(refused(fmt::format("{} is not a file or folder", raw)));
        }
    }
    // Only a regular file under the executable's name sets the flag, so a package with Resources
    // alone is refused.
    if (!has_executable) return fail(refused(fmt::format("no {} in the package", layout.executable_name)));
    // Once all are staged: a later link can turn an earlier one outwards.
    for (auto const& link : links) {
        if (!resolves_inside(staging, link))
            return fail(refused(fmt::format("link {} leaves the package", link.string())));
    }
    return {};
}

// Eight hexadecimal digits from one 32-bit random value. If the resulting name is already taken,
// mkdir in unpack_update_package fails and the old folder is not reused.
std::string random_suffix() {
    std::random_device device;
    return fmt::format("{:08x}", device());
}

// For cleanup, where an error must not replace the result being returned. remove_all deletes links
// themselves and does not follow them.
void remove_quietly(fs::path const& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Both paths must exist and be on the same file system. The kernel trades them in one step, so
// neither name is missing at any moment.
int exchange(fs::path const& from, fs::path const& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
}

constexpr std::string_view kSwapJournal = ".update-swap";
// settle_interrupted_swap compares this line exactly, so a change to the journal's layout needs a
// new header here.
constexpr std::string_view kSwapJournalHeader = "tavro-update-swap 1";

// One top-level entry of a swap: its name, whether an installed one is exchanged (else the staged
// one is renamed in), and the staged entry's identity, which tells after a crash on which side
// it is.
struct SwapEntry {
    std::string name;
    bool present = false;
    // A rename or an exchange within one file system keeps device and inode number, so the pair
    // follows the staged entry to wherever it was moved.
    dev_t dev = 0;
    ino_t ino = 0;
};

// Syncing a folder makes the renames and removals in it last through a power loss. It is done as
// far as possible: failures are not reported.
void sync_folder(fs::path const& folder) {
    int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Written whole or not at all: a temporary file, synced, renamed over, the folder synced.
Result<void> write_swap_journal(InstallLayout const& layout, fs::path const& staging,
                                std::vector<SwapEntry> const& entries) {
    // The name comes last on its line because it may contain spaces; the reader takes everything
    // after the two numbers, as in "exchange 2049 131 my app".
    std::string text = fmt::format("{}\n{}\n", kSwapJournalHeader, staging.filename().string());
    for (auto const& entry : entries) {
        text += fmt::format("{} {} {} {}\n", entry.present ? "exchange" : "rename",
                            static_cast<unsigned long long>(entry.dev), static_cast<unsigned long long>(entry.ino),
                            entry.name);
    }
    auto const journal = layout.install_dir / kSwapJournal;
    auto const partial = layout.install_dir / fmt::format("{}.partial", kSwapJournal);
    // O_TRUNC reuses a partial file that an earlier crash may have left.
    int const fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(ErrorKind::Io, fmt::format("could not create {}: {}", partial.string(), std::strerror(errno)));
    UniqueFd file(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
        auto const written = ::write(file.get(), rest.data(), rest.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, fmt::format("could not write {}: {}", partial.string(), std::strerror(errno)));
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The sync must come before the rename; otherwise a crash could leave the journal's final name
    // on incomplete contents.
    if (::fsync(file.get()) != 0 || ::rename(partial.c_str(), journal.c_str()) != 0)
        return fail(ErrorKind::Io, fmt::format("could not write {}: {}", journal.string(), std::strerror(errno)));
    sync_folder(layout.install_dir);
    return {};
}

void remove_swap_journal(InstallLayout const& layout) {
    (void)::unlink((layout.install_dir / kSwapJournal).c_str());
    // Synced so that a finished swap's journal does not reappear after a power loss and get
    // settled again.
    sync_folder(layout.install_dir);
}

// The staged entry into the installation.
Result<void> move_in(InstallLayout const& layout, fs::path const& staging, SwapEntry const& entry) {
    auto const installed = layout.install_dir / entry.name;
    auto const staged = staging / entry.name;
    struct stat info{};
    // An installed entry must be exchanged, not renamed over: a plain rename would destroy the old
    // executable, leaving nothing for move_back, and would fail on a Resources folder that is not
    // empty.
    bool const present = ::lstat(installed.c_str(), &info) == 0;
    int const moved = present ? exchange(staged, installed) : ::rename(staged.c_str(), installed.c_str());
    if (moved != 0)
        return fail(ErrorKind::Io, fmt::format("could not swap in {}: {}", installed.string(), std::strerror(errno)));
    return {};
}

// The installed entry back into the staging folder, the old one (if any) back in place.
Result<void> move_back(InstallLayout const& layout, fs::path const& staging, SwapEntry const& entry) {
    auto const installed = layout.install_dir / entry.name;
    auto const staged = staging / entry.name;
    // Uses the state recorded before the swap. By now the installed name exists in either case, so
    // looking at the disk could not tell whether there was an old entry to restore.
    int const moved = entry.present ? exchange(staged, installed) : ::rename(installed.c_str(), staged.c_str());
    if (moved != 0)
        return fail(ErrorKind::Io, fmt::format("could not put back {}: {}", installed.string(), std::strerror(errno)));
    return {};
}

}  // namespace

Result<fs::path> unpack_update_package(InstallLayout const& layout, std::span<std::uint8_t const> package) {
    // Placed inside the installation folder because the later renames work only within one file
    // system. The settle step accepts only names with this prefix.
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
    std::vector<SwapEntry> entries;
    // The executable must stay first: settle_interrupted_swap judges the whole swap by the first
    // journal entry.
    for (auto const& name : {fs::path(layout.executable_name), fs::path(kResources)}) {
        struct stat staged{};
        // Something that was not staged is left out of the swap, so a package without Resources
        // keeps the installed folder.
        if (::lstat((staging / name).c_str(), &staged) != 0) continue;
        struct stat installed{};
        bool const present = ::lstat((layout.install_dir / name).c_str(), &installed) == 0;
        entries.push_back({name.string(), present, staged.st_dev, staged.st_ino});
    }
    // Before the first exchange: a process that dies between two leaves this for the next start.
    TRY(write_swap_journal(layout, staging, entries));
    (void)fault_point("update.swap.journaled");
    // Points into entries, which does not grow from here on, so the pointers stay valid.
    std::vector<SwapEntry const*> done;
    // Puts entries back in reverse order and removes the journal last, so a crash during the undo
    // still leaves a record to settle from.
    auto undo = [&] {
        for (auto it = done.rbegin(); it != done.rend(); ++it)
            (void)move_back(layout, staging, **it);
        remove_swap_journal(layout);
    };
    for (auto const& entry : entries) {
#ifdef TAVRO_TEST_BUILD
        if (!done.empty() && g_fail_after_first.load()) {
            undo();
            return fail(ErrorKind::Io, "update swap failed (test)");
        }
#endif
        if (auto moved = move_in(layout, staging, entry); !moved) {
            undo();
            return moved;
        }
        done.push_back(&entry);
        (void)fault_point("update.swap.exchanged");
    }
    // From here on the update counts as complete. The staging folder now holds the replaced
    // entries and is left to the caller.
    remove_swap_journal(layout);
    return {};
}

Result<bool> settle_interrupted_swap(InstallLayout const& layout) {
    auto const journal = layout.install_dir / kSwapJournal;
    std::ifstream in(journal);
    if (!in) return false;
    std::string header;
    std::string staging_name;
    std::getline(in, header);
    std::getline(in, staging_name);
    std::vector<SwapEntry> entries;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        SwapEntry entry;
        std::string kind;
        unsigned long long dev = 0;
        unsigned long long ino = 0;
        // One malformed line empties the list, which makes the whole journal invalid; acting on
        // half of it could mix old and new entries.
        if (!(fields >> kind >> dev >> ino) || !std::getline(fields >> std::ws, entry.name)) {
            entries.clear();
            break;
        }
        entry.present = kind == "exchange";
        entry.dev = static_cast<dev_t>(dev);
        entry.ino = static_cast<ino_t>(ino);
        entries.push_back(std::move(entry));
    }
    // The staging name must be a plain name with the expected prefix, because that path is deleted
    // with all its contents at the end. Entry names are limited to the two that a swap moves.
    bool const valid = header == kSwapJournalHeader && staging_name.starts_with(".update-staging-") &&
                       staging_name.find('/') == std::string::npos && !entries.empty() &&
                       std::ranges::all_of(entries, [&](SwapEntry const& entry) {
                           return entry.name == layout.executable_name || entry.name == kResources;
                       });
    if (!valid) {
        remove_swap_journal(layout);
        return fail(ErrorKind::Corrupt,
                    fmt::format("update swap journal {} is unreadable; left as found", journal.string()));
    }
    auto const staging = layout.install_dir / staging_name;
    auto const swapped_in = [&](SwapEntry const& entry) {
        struct stat info{};
        return ::lstat((layout.install_dir / entry.name).c_str(), &info) == 0 && info.st_dev == entry.dev &&
               info.st_ino == entry.ino;
    };
    // The tree follows the executable that was put in place: new with it, else old throughout.
    bool const forward = swapped_in(entries.front());
    for (auto const& entry : entries) {
        bool const in = swapped_in(entry);
        // Moves only what is on the wrong side. After a crash between the two exchanges, the
        // executable is in and Resources is not, so Resources is moved in; after a crash before
        // the first, nothing needs moving. Running this again after a partial settle is therefore
        // harmless.
        auto moved = forward ? (in ? Result<void>{} : move_in(layout, staging, entry))
                             : (in ? move_back(layout, staging, entry) : Result<void>{});
        // Returns with the journal and the staging folder still in place, so the next start can
        // try again.
        if (!moved) return fail(std::move(moved).error());
    }
    // The journal goes first, so a crash between these two steps leaves at most a stray staging
    // folder.
    remove_swap_journal(layout);
    remove_quietly(staging);
    return true;
}

Result<void> install_update_package(InstallLayout const& layout, std::span<std::uint8_t const> package) {
    // A failure returns from here, with the staging folder already removed by
    // unpack_update_package.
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
