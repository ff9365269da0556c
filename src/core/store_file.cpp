/*
 * Turns named JSON files into shared in-memory objects and writes them back by replacing the whole
 * file. StoreFiles::open checks the name, reads and parses the file, and hands later callers the
 * same StoreFile; edits change memory and raise a version number. save() turns the object into
 * text under the data mutex, lets that mutex go, and passes the text to replace_file, which writes
 * a temporary file, syncs it and renames it. Where both of a store's locks are taken, save_mutex
 * comes before mutex, and reads and edits can go on while the disk is busy.
 */
#include "core/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/app_paths.hpp"
#include "core/process.hpp"

namespace tavro {

namespace fs = std::filesystem;
using nlohmann::json;

FileWriter::~FileWriter() = default;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

class PosixFileWriter final : public FileWriter {
public:
    ~PosixFileWriter() override = default;
    Result<void> write_all(int fd, std::string_view bytes) const override {
        while (!bytes.empty()) {
            ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return fail(ErrorKind::Io, errno_text(errno));
            }
            // A short write drops only the bytes that went out: if 4 of 10 are written, the next
            // call starts at the fifth and asks for 6.
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return {};
    }
};

int fsync_retrying(int fd) {
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Gives each replacement in this process its own number; together with the process id it keeps
// concurrent temporary names apart.
std::atomic<std::uint64_t> g_temp_counter{0};

// nullopt when the file does not exist. A file others may read or write is narrowed to 0600
// first, through the descriptor, so it is the file read that gets narrowed.
Result<std::optional<std::string>> read_store_file(fs::path const& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is a success holding an empty optional, so open() can tell it from a file
        // that could not be read.
        if (errno == ENOENT) return std::optional<std::string>{};
        return fail(ErrorKind::Io, errno_text(errno));
    }
    // The 077 test finds group and other bits, and masking with 0700 keeps the owner's: 0644
    // becomes 0600, while a file already at 0600 is left alone.
    struct stat info{};
    // Best effort: a file we may not chmod is still replaced by a 0600 one at its next save.
    if (::fstat(fd.get(), &info) == 0 && (info.st_mode & 077) != 0) (void)::fchmod(fd.get(), info.st_mode & 0700);
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail(ErrorKind::Io, errno_text(errno));
        }
        // Zero means end of file. An empty file therefore yields an empty string, not nullopt, and
        // open() reports it as corrupt rather than treating it as missing.
        if (count == 0) break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return std::optional<std::string>(std::move(text));
}

// A text as the JSON library writes it. Most texts need no escape and are copied as they are;
// the rest go through the library, which also refuses invalid UTF-8 as before.
void append_text(std::string& out, std::string const& text) {
    // No early exit, so the loop runs over whole vectors of bytes.
    unsigned escaped = 0;
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // Bytes from 0x7f up count as needing the library even though valid UTF-8 comes out
        // unescaped, because the plain copy below does not check the encoding.
        escaped |= static_cast<unsigned>(byte < 0x20) | static_cast<unsigned>(byte >= 0x7f) |
                   static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
    }
    if (escaped != 0) {
        out += json(text).dump();
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// The bytes of value.dump(2) at `indent`, written into one buffer: the library's writer goes
// through a virtual call per piece and checks every byte of every text, which made a store
// holding a long audit slow to save.
void append_pretty(std::string& out, json const& value, std::size_t indent) {
    // The caller has already indented the first line; this function indents the inner lines and
    // the closing bracket. For {"a":[1]} at indent 0, the key gets 2 spaces, the 1 gets 4, and the
    // ] gets 2.
    constexpr std::size_t kStep = 2;
    switch (value.type()) {
        case json::value_t::object: {
            // dump(2) writes an empty container without a line break, so it needs its own case to
            // keep the bytes the same.
            if (value.empty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (auto const& [key, member] : value.get_ref<json::object_t const&>()) {
                if (!first) out += ",\n";
                first = false;
                out.append(indent + kStep, ' ');
                append_text(out, key);
                out += ": ";
                append_pretty(out, member, indent + kStep);
            }
            out += '\n';
            out.append(indent, ' ');
            out += '}';
            return;
        }
        case json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (auto const& element : value.get_ref<json::array_t const&>()) {
                if (!first) out += ",\n";
                first = false;
                out.append(indent + kStep, ' ');
                append_pretty(out, element, indent + kStep);
            }
            out += '\n';
            out.append(indent, ' ');
            out += ']';
            return;
        }
        case json::value_t::string:
            append_text(out, value.get_ref<std::string const&>());
            return;
        // Numbers, booleans and null have no inner layout, so their compact form is also their
        // pretty one.
        default:
            out += value.dump();
            return;
    }
}

bool is_plain_store_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".json";
    // The name needs at least one character before the suffix, and the suffix is matched by case:
    // ".json" and "a.JSON" are both refused.
    if (name.size() <= kSuffix.size() || name.size() > 255 || !name.ends_with(kSuffix)) return false;
    // No leading dot: hidden names are where our temporary files live.
    if (name.front() == '.') return false;
    // A slash is not in the set, so an accepted name stays a single component inside the folder:
    // "a/b.json" fails here, while "a..json" passes and is still one file name.
    for (char c : name) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace

// The local static is built on first use, so the reference also works for callers that run during
// static initialisation.
FileWriter const& posix_file_writer() {
    static PosixFileWriter const writer;
    return writer;
}

namespace {

// `exact_mode`: the temporary file gets `permissions` whatever the umask.
Result<void> replace_file_as(fs::path const& path, std::string_view bytes, mode_t permissions, bool exact_mode,
                             FileWriter const& writer) {
    auto failure = [&](std::string const& reason) {
        return fail(ErrorKind::Io, "Failed to write " + path.string() + ": " + reason);
    };
    // A bare file name has no parent, and an empty string cannot be opened as a folder. With
    // process id 42 and counter 0, "settings.json" gets the temporary file
    // "./.settings.json.tmp-42-0".
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    // Same folder, so the rename stays within one file system and is atomic.
    fs::path temp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_temp_counter.fetch_add(1)));
    // O_EXCL refuses a name that already exists, so the bytes go only into a file created by this
    // call. For the same reason a failed open returns without an unlink.
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, permissions));
    if (fd.get() < 0) return failure(errno_text(errno));

    // For failures once the temporary file exists. The reason arrives as finished text, so the
    // unlink cannot overwrite errno before it has been read.
    auto discard = [&](std::string const& reason) {
        ::unlink(temp.c_str());
        return failure(reason);
    };
    // open() applies the umask to its mode, fchmod does not: 0666 under umask 022 would otherwise
    // end up as 0644.
    if (exact_mode && ::fchmod(fd.get(), permissions) != 0) return discard(errno_text(errno));
    if (auto written = writer.write_all(fd.get(), bytes); !written) return discard(written.error().message);
    // Data on disk before the rename makes it visible; otherwise a crash can leave an empty file
    // under the real name.
    if (fsync_retrying(fd.get()) != 0) return discard(errno_text(errno));
    // The descriptor is taken from its guard and closed here because close can report a delayed
    // write error, which must stop the rename.
    if (::close(fd.release()) != 0) return discard(errno_text(errno));
    if (::rename(temp.c_str(), path.c_str()) != 0) return discard(errno_text(errno));

    // The rename itself lives in the folder's entries; without this a crash may bring the old
    // file back.
    UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // By now the new content is under the real name and the temporary name is gone, so there is
    // nothing to unlink. save() treats this as a failure too and leaves saved_version alone, so
    // the next save writes again.
    if (folder_fd.get() < 0 || fsync_retrying(folder_fd.get()) != 0) {
        return failure("folder sync: " + errno_text(errno));
    }
    return {};
}

}  // namespace

Result<void> replace_file(fs::path const& path, std::string_view bytes, FileMode mode, FileWriter const& writer) {
    return replace_file_as(path, bytes, mode == FileMode::OwnerOnly ? 0600 : 0666, false, writer);
}

Result<void> replace_file_with_permissions(fs::path const& path, std::string_view bytes, unsigned permissions,
                                           FileWriter const& writer) {
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so a full
    // st_mode such as 0100644 comes down to 0644.
    return replace_file_as(path, bytes, static_cast<mode_t>(permissions & 07777U), true, writer);
}

// A version different from saved_version means memory holds something not yet recorded as saved.
// The name, path and writer are set before the store is handed out and not changed later, so they
// are read without a lock.
struct StoreFile::State {
    std::string name;
    fs::path path;
    FileWriter const* writer = nullptr;

    mutable std::mutex mutex;  // guards object, version, saved_version
    json object = json::object();
    std::uint64_t version = 0;        // bumped by every change
    std::uint64_t saved_version = 0;  // the version the file holds

    std::mutex save_mutex;  // one save at a time, so an older snapshot never lands last
    std::string text;       // the text of the last save, its room kept for the next (save_mutex)
};

StoreFile::StoreFile(std::unique_ptr<State> state) : m_state(std::move(state)) {}
StoreFile::~StoreFile() = default;

std::string const& StoreFile::name() const { return m_state->name; }
fs::path const& StoreFile::path() const { return m_state->path; }

std::optional<json> StoreFile::get(std::string_view key) const {
    std::lock_guard lock(m_state->mutex);
    auto found = m_state->object.find(key);
    if (found == m_state->object.end()) return std::nullopt;
    return *found;
}

bool StoreFile::visit(std::string_view key,
                      std::function<void(json const& value, std::uint64_t changes)> const& reader) const {
    std::lock_guard lock(m_state->mutex);
    auto found = m_state->object.find(key);
    if (found == m_state->object.end()) return false;
    // Value and count are read under one lock, so the count belongs to exactly this value.
    reader(*found, m_state->version);
    return true;
}

bool StoreFile::modify(std::string_view key, std::function<bool(json& value, std::uint64_t changes)> const& change) {
    std::lock_guard lock(m_state->mutex);
    auto found = m_state->object.find(key);
    if (found == m_state->object.end()) return false;
    // A callback that alters the value but returns false leaves the version as it was, and save()
    // may then skip the write.
    if (change(*found, m_state->version)) ++m_state->version;
    return true;
}

bool StoreFile::contains(std::string_view key) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->object.contains(key);
}

std::vector<std::string> StoreFile::keys() const {
    std::lock_guard lock(m_state->mutex);
    std::vector<std::string> keys;
    keys.reserve(m_state->object.size());
    for (auto const& item : m_state->object.items())
        keys.push_back(item.key());
    return keys;
}

json StoreFile::snapshot() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->object;
}

void StoreFile::set(std::string key, json value) {
    std::lock_guard lock(m_state->mutex);
    m_state->object[std::move(key)] = std::move(value);
    // The version moves on even when the new value equals the old one, so the next save writes the
    // file.
    ++m_state->version;
}

bool StoreFile::remove(std::string_view key) {
    std::lock_guard lock(m_state->mutex);
    auto found = m_state->object.find(key);
    if (found == m_state->object.end()) return false;
    m_state->object.erase(found);
    ++m_state->version;
    return true;
}

std::optional<json> StoreFile::exchange(std::string key, std::optional<json> value) {
    std::lock_guard lock(m_state->mutex);
    std::optional<json> previous;
    auto found = m_state->object.find(key);
    if (found != m_state->object.end()) {
        // The move leaves a null in the object for a moment; the entry is erased or overwritten
        // before the lock is released, so no other thread sees it.
        previous = std::move(*found);
        if (!value) {
            m_state->object.erase(found);
            ++m_state->version;
            return previous;
        }
        *found = std::move(*value);
        ++m_state->version;
        return previous;
    }
    // Removing an absent key changes nothing, so the version stays and no save is caused.
    if (!value) return previous;
    m_state->object[std::move(key)] = std::move(*value);
    ++m_state->version;
    return previous;
}

void StoreFile::clear() {
    std::lock_guard lock(m_state->mutex);
    m_state->object = json::object();
    ++m_state->version;
}

Result<void> StoreFile::save() {
    std::lock_guard save_lock(m_state->save_mutex);
    std::string& text = m_state->text;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(m_state->mutex);
        // A store opened on a missing file starts with both numbers at 0, so saving it before any
        // change creates no file.
        if (m_state->version == m_state->saved_version) return {};
        version = m_state->version;
        text.clear();
        append_pretty(text, m_state->object, 0);
    }
    // From here the text is guarded by save_mutex alone, which is why that lock is held until the
    // end.
    text.push_back('\n');
    auto failure = [&](Error const& error) {
        return fail(ErrorKind::Io, "Failed to save store file " + m_state->name + ": " + error.message);
    };
    if (auto folder = ensure_directory(m_state->path.parent_path()); !folder) return failure(folder.error());
    if (auto written = replace_file(m_state->path, text, FileMode::OwnerOnly, *m_state->writer); !written) {
        return failure(written.error());
    }
    std::lock_guard lock(m_state->mutex);
    // Records the version that was written, not the current one. If version 5 was written while a
    // set() raised it to 6, saved_version becomes 5 and the next save still sees a difference.
    m_state->saved_version = version;
    return {};
}

Result<void> StoreFile::update(std::function<Result<void>(json& object)> const& change) {
    {
        std::lock_guard lock(m_state->mutex);
        // Working on a copy means an early return from TRY, or an exception, leaves the stored
        // object untouched. The mutex is not recursive, so the change must not call this store's
        // methods.
        json copy = m_state->object;
        TRY(change(copy));
        if (!copy.is_object()) {
            return fail(ErrorKind::InvalidInput, "Store file " + m_state->name + " must stay a JSON object");
        }
        m_state->object = std::move(copy);
        ++m_state->version;
    }
    // Called after the block because save() takes the same mutex itself.
    return save();
}

struct StoreFiles::Impl {
    fs::path folder;
    FileWriter const* writer = nullptr;
    std::mutex mutex;
    // Holding a shared_ptr keeps each store alive as long as the registry, even when no caller has
    // it; std::less<> allows lookups by string_view without building a string.
    std::map<std::string, std::shared_ptr<StoreFile>, std::less<>> open;

    // Call with the registry mutex held and the name not yet in the map. Since saved_version
    // starts at 0, passing version 0 marks the store as matching the disk, and 1 marks it as
    // waiting to be written.
    std::shared_ptr<StoreFile> make(std::string_view name, json object, std::uint64_t version) {
        auto state = std::make_unique<StoreFile::State>();
        state->name = std::string(name);
        state->path = folder / state->name;
        state->writer = writer;
        state->object = std::move(object);
        state->version = version;
        state->saved_version = 0;
        auto store = std::shared_ptr<StoreFile>(new StoreFile(std::move(state)));
        open.emplace(std::string(name), store);
        return store;
    }
};

StoreFiles::StoreFiles(fs::path folder, FileWriter const& writer) : m_impl(std::make_unique<Impl>()) {
    m_impl->folder = std::move(folder);
    // Only the address is kept, here and in each store, so the writer must outlive them all.
    m_impl->writer = &writer;
}
StoreFiles::~StoreFiles() = default;

fs::path const& StoreFiles::folder() const { return m_impl->folder; }

Result<std::shared_ptr<StoreFile>> StoreFiles::open(std::string_view name) {
    if (!is_plain_store_name(name)) {
        return fail(ErrorKind::InvalidInput, "Invalid store file name: " + std::string(name));
    }
    // Held through the read and the parse, so two threads opening the same name cannot each build
    // a store. A failed open adds nothing to the map, and the next call reads the file again.
    std::lock_guard lock(m_impl->mutex);
    if (auto found = m_impl->open.find(name); found != m_impl->open.end()) return found->second;
    fs::path path = m_impl->folder / std::string(name);
    auto text = read_store_file(path);
    if (!text)
        return fail(ErrorKind::Io, "Failed to read store file " + std::string(name) + ": " + text.error().message);
    std::optional<std::string> const& content = *text;
    if (!content.has_value()) return m_impl->make(name, json::object(), 0);

    json object;
    try {
        object = json::parse(*content);
    } catch (json::parse_error const& error) {
        return fail(ErrorKind::Corrupt, "Store file " + std::string(name) + " is corrupt: invalid JSON at byte " +
                                            std::to_string(error.byte));
    }
    if (!object.is_object()) {
        return fail(ErrorKind::Corrupt, "Store file " + std::string(name) + " is corrupt: not a JSON object");
    }
    return m_impl->make(name, std::move(object), 0);
}

Result<std::shared_ptr<StoreFile>> StoreFiles::reset(std::string_view name) {
    if (!is_plain_store_name(name)) {
        return fail(ErrorKind::InvalidInput, "Invalid store file name: " + std::string(name));
    }
    std::lock_guard lock(m_impl->mutex);
    if (auto found = m_impl->open.find(name); found != m_impl->open.end()) {
        // Emptied in place rather than replaced, so callers already holding this store see the
        // reset too.
        found->second->clear();
        return found->second;
    }
    // Version 1 against saved 0: the next save writes, replacing whatever is on disk.
    return m_impl->make(name, json::object(), 1);
}

}  // namespace tavro
