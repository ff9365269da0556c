#pragma once
// Key-value store files: named JSON objects ("settings.json", "auth.json", ...) in the app data
// folder. Every caller that opens a name gets the same in-memory store, so a value one command
// sets is seen by the next reader at once. Saves replace the file atomically.
//
// Every store file is the owner's alone (0600): even the plain ones come to hold session ids,
// key ids and client ids, and a caller cannot forget a mode it is never asked for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {

enum class FileMode {
    Default,    // 0666 less the umask, like any file the user creates
    OwnerOnly,  // 0600: files that hold anything close to a secret
};

// The write step of a file replacement, a seam so tests can fail a write midway (a full disk).
class FileWriter {
public:
    virtual ~FileWriter();
    // Writes every byte to `fd` or fails (ErrorKind::Io) with the reason.
    virtual Result<void> write_all(int fd, std::string_view bytes) const = 0;
};

// write(2) in a loop, retrying EINTR and short writes.
FileWriter const& posix_file_writer();

// Replaces `path` with `bytes` so that a reader, or a crash at any moment, sees either the old
// content or the new one, never a mix: a temporary file beside it, fsync, rename over the
// target, fsync of the folder. On failure the target is untouched and the temporary file is
// removed. The folder must exist. Errors: ErrorKind::Io naming the file and the reason.
Result<void> replace_file(std::filesystem::path const& path, std::string_view bytes, FileMode mode = FileMode::Default,
                          FileWriter const& writer = posix_file_writer());
// The same, the new file getting exactly `permissions` (0644, 0600 ...) whatever the umask: for
// replacing a file whose mode the user chose.
Result<void> replace_file_with_permissions(std::filesystem::path const& path, std::string_view bytes,
                                           unsigned permissions, FileWriter const& writer = posix_file_writer());

// One store file. All members are thread-safe; each store has its own lock, so callers on
// different threads may read and write it at once. Values are JSON; the file is one object.
class StoreFile {
public:
    ~StoreFile();
    StoreFile(StoreFile const&) = delete;
    StoreFile& operator=(StoreFile const&) = delete;

    std::string const& name() const;
    std::filesystem::path const& path() const;

    // The value under `key`, or nullopt when there is none. A stored JSON null is a value.
    std::optional<nlohmann::json> get(std::string_view key) const;
    // Calls `reader` with the value under `key` in place (no copy) and the store's change count,
    // which moves on with every change of any key; false, without a call, when there is no value.
    // The store's lock is held during the call: `reader` must not call back into this store.
    bool visit(std::string_view key,
               std::function<void(nlohmann::json const& value, std::uint64_t changes)> const& reader) const;
    // Changes the value under `key` in place, under the store's lock, so a large value need not
    // be copied out and back; `change` gets the change count as visit does and returns whether
    // it changed anything (only then does the count move on). False, without a call, when there
    // is no value. `change` must not call back into this store.
    bool modify(std::string_view key, std::function<bool(nlohmann::json& value, std::uint64_t changes)> const& change);
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;
    // A copy of the whole object.
    nlohmann::json snapshot() const;

    // Change memory only; the file follows at the next save(). A failed save keeps the change
    // in memory, so the next successful save of this store writes it.
    void set(std::string key, nlohmann::json value);
    // True when the key was there.
    bool remove(std::string_view key);
    // set (a value) or remove (nullopt), handing back what was there before, moved out.
    std::optional<nlohmann::json> exchange(std::string key, std::optional<nlohmann::json> value);
    // Empties the store (memory only, like set).
    void clear();

    // Writes the current content with replace_file. Saves are serialised, and each writes the
    // content as of its own start, so the last save to finish carries every change made before
    // it began. A store unchanged since its last successful save is not written again.
    // Errors: ErrorKind::Io ("Failed to save store file {name}: {reason}").
    Result<void> save();

    // Read-modify-write under the store's lock, then save(). `change` works on a copy of the
    // whole object; nothing is applied when it fails or leaves something other than an object.
    // The error is the change's own, or save()'s (the change then stays in memory, as with set).
    Result<void> update(std::function<Result<void>(nlohmann::json& object)> const& change);

private:
    friend class StoreFiles;
    struct State;
    explicit StoreFile(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

// The registry of open store files of one folder (the app data folder in the application).
// Thread-safe. Files are read once, at the first open of their name, and stay in memory for
// the registry's life.
class StoreFiles {
public:
    explicit StoreFiles(std::filesystem::path folder, FileWriter const& writer = posix_file_writer());
    ~StoreFiles();
    StoreFiles(StoreFiles const&) = delete;
    StoreFiles& operator=(StoreFiles const&) = delete;

    std::filesystem::path const& folder() const;

    // The shared store of `name`. The name must be a plain file name of letters, digits, '.',
    // '_' and '-' ending in ".json" (page-supplied names reach here, so no paths).
    // A missing file is an empty store (the file is created by the first save, 0600; the folder
    // too). A file found readable or writable by others is narrowed to 0600 when it is read.
    // Errors: InvalidInput for a bad name; Corrupt when the file is not a JSON object: the file
    // is left as it is and every later open fails the same way until reset(); Io when it cannot
    // be read.
    Result<std::shared_ptr<StoreFile>> open(std::string_view name);

    // Explicitly gives up on the content of `name`: the store (already open or not) becomes
    // empty and its next save replaces the file, a corrupt one included. Nothing is written here.
    Result<std::shared_ptr<StoreFile>> reset(std::string_view name);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The file names the application's own services use.
inline constexpr std::string_view kSettingsStore = "settings.json";
inline constexpr std::string_view kAuthStore = "auth.json";

}  // namespace tavro
