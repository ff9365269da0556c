/*
 * Finds a project's source files and turns them into records, chunks and a rough token estimate.
 * discover_project_files seeds the set of open folders and hands over to walk, which reads each
 * accepted candidate once to fingerprint its text. chunk_discovered_file reads the file again by
 * the path in the record, so the chunks show the content at that moment while size and hash stay
 * those of the walk. Both go through read_utf8_file, which holds the checks on file type, size and
 * UTF-8.
 */
#include "search/indexer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "search/code_index.hpp"

namespace tavro::search {

namespace {

// A leading '*' makes an entry a suffix match; the others must equal the whole name, letter case
// included. "app.min.js" is ignored through "*.min.js", while "builds" is not ignored through
// "build".
constexpr std::string_view kIgnored[] = {
    "node_modules", ".git",           ".svn",       ".hg",         "target",        "dist",
    "build",        ".next",          ".nuxt",      "__pycache__", ".pytest_cache", ".mypy_cache",
    "venv",         ".venv",          "env",        ".env",        ".idea",         ".vscode",
    ".DS_Store",    "Thumbs.db",      "*.min.js",   "*.min.css",   "*.map",         "package-lock.json",
    "yarn.lock",    "pnpm-lock.yaml", "Cargo.lock",
};

using DirectoryId = std::pair<dev_t, ino_t>;

#ifdef TAVRO_TEST_BUILD
std::atomic<int> g_reads_now{0};
std::atomic<int> g_reads_peak{0};
std::atomic<int> g_read_hold_ms{0};

// Counts the reads in flight, and holds each for the test's delay so that overlaps show.
struct ReadGauge {
    ReadGauge() {
        int const now = g_reads_now.fetch_add(1) + 1;
        int peak = g_reads_peak.load();
        // A failed exchange reloads `peak`, so the loop ends once the stored peak is no longer
        // below `now`; a higher value from another thread is never overwritten.
        while (now > peak && !g_reads_peak.compare_exchange_weak(peak, now)) {
        }
        if (int const hold = g_read_hold_ms.load(); hold > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
    ~ReadGauge() { g_reads_now.fetch_sub(1); }
    ReadGauge(ReadGauge const&) = delete;
    ReadGauge& operator=(ReadGauge const&) = delete;
};
#endif

std::string system_text(int error_number) {
    return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

// Path components as a walk compares them: separators repeated or trailing and "." inside count
// for nothing.
std::vector<std::string_view> components(std::string_view path) {
    // The parts are views into `path`, so the text behind it must outlive them.
    std::vector<std::string_view> parts;
    // The root slash is a part of its own, so "/a" and "a" never compare equal.
    if (path.starts_with('/')) parts.emplace_back("/");
    bool first = true;
    while (!path.empty()) {
        auto const slash = path.find('/');
        auto const part = path.substr(0, slash);
        // A "." survives only as the first part of a relative path: "./a/./b" gives ".", "a", "b",
        // but "/./a" gives "/", "a".
        if (!part.empty() && (part != "." || (first && !path.starts_with('/') && parts.empty()))) parts.push_back(part);
        first = false;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// "/p//src/a.rs" under "/p/" gives "src/a.rs". A path that is not below the root comes back whole,
// and ".." is compared as text, not resolved.
std::string relative_to(std::string_view path, std::string_view root) {
    auto const whole = components(path);
    auto const prefix = components(root);
    if (prefix.size() > whole.size() || !std::equal(prefix.begin(), prefix.end(), whole.begin()))
        return std::string(path);
    std::string out;
    for (auto i = prefix.size(); i < whole.size(); ++i) {
        if (!out.empty()) out += '/';
        out += whole[i];
    }
    return out;
}

// `open` holds the folders between the root and this one, not all those visited. A folder reached
// by two separate links is therefore walked twice, and its files are listed under both paths.
void walk(std::string const& root, std::filesystem::path const& directory, std::set<DirectoryId>& open,
          std::vector<DiscoveredFile>& out) {
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    if (error) return;
    // Stepping with an error code keeps a failed read of the folder from throwing, as a
    // range-based for would; the files found so far stay in `out`.
    for (auto const end = std::filesystem::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) return;
        auto const path = entries->path();
        auto name = path.filename().string();
        // An emptied name matches no ignore entry, so an entry whose name is not UTF-8 goes on to
        // the checks below.
        if (!unicode::is_valid_utf8(name)) name.clear();
        // Tested before the stat, so an ignored folder is not entered and an ignored link is not
        // followed.
        if (is_ignored_name(name)) continue;
        struct stat info{};
        if (::stat(path.c_str(), &info) != 0) continue;  // a dangling link among them
        if (S_ISDIR(info.st_mode)) {
            // A link back to a folder already open on this path would never end.
            DirectoryId const id{info.st_dev, info.st_ino};
            if (!open.insert(id).second) continue;
            walk(root, path, open, out);
            // Taken out again so that a later sibling link to the same folder is still walked;
            // only an ancestor counts as a cycle.
            open.erase(id);
            continue;
        }
        if (!S_ISREG(info.st_mode)) continue;
        auto language = detect_language(path.native());
        if (!language) continue;
        auto const size = static_cast<std::uint64_t>(info.st_size);
        // A file of exactly 10485760 bytes is still taken.
        if (size > kMaxIndexedFileBytes) continue;
        auto text = read_utf8_file(path);
        if (!text) continue;
        auto const shown = unicode::to_valid_utf8(path.native());
        out.push_back(DiscoveredFile{.path = shown,
                                     .relative_path = unicode::to_valid_utf8(relative_to(path.native(), root)),
                                     .language = std::move(*language),
                                     .size = size,
                                     .hash = fingerprint(*text)});
    }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, DiscoveredFile const& file) {
    out = nlohmann::ordered_json::object();
    out["path"] = file.path;
    out["relative_path"] = file.relative_path;
    out["language"] = file.language;
    out["size"] = file.size;
    out["hash"] = file.hash;
}

void to_json(nlohmann::ordered_json& out, ChunkedFile const& chunked) {
    out = nlohmann::ordered_json::object();
    out["file"] = chunked.file;
    // ordered_json keeps its members in a vector, so adding another key to `out` would invalidate
    // this reference; "chunks" has to stay the last key or be looked up again.
    auto& chunks = out["chunks"] = nlohmann::ordered_json::array();
    for (auto const& chunk : chunked.chunks) {
        chunks.push_back({{"start_line", chunk.start_line},
                          {"end_line", chunk.end_line},
                          {"content", chunk.content},
                          {"chunk_type", chunk_kind_text(chunk.chunk_type)},
                          {"symbol_name", chunk.symbol_name ? nlohmann::ordered_json(*chunk.symbol_name) : nullptr}});
    }
}

bool is_ignored_name(std::string_view name) {
    for (auto const pattern : kIgnored) {
        if (pattern.starts_with('*') ? name.ends_with(pattern.substr(1)) : name == pattern) return true;
    }
    return false;
}

std::vector<DiscoveredFile> discover_project_files(std::string const& project_path) {
    std::vector<DiscoveredFile> out;
    std::set<DirectoryId> open;
    struct stat info{};
    // With the root in the set, a link inside the project that leads back to it is skipped. The
    // root's own name is not held against the ignore list, so a project folder called "build" is
    // walked.
    if (::stat(project_path.c_str(), &info) == 0) open.insert({info.st_dev, info.st_ino});
    walk(project_path, std::filesystem::path(project_path), open, out);
    return out;
}

Result<std::string> read_utf8_file(std::filesystem::path const& path) {
#ifdef TAVRO_TEST_BUILD
    ReadGauge const gauge;
#endif
    // Non-blocking, so a FIFO or a device cannot hold the caller at the open.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(ErrorKind::Io, system_text(errno));
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // read below.
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        // Saved first, because close may overwrite errno.
        int const saved = errno;
        ::close(fd);
        return fail(ErrorKind::Io, system_text(saved));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(ErrorKind::InvalidInput, "not a regular file");
    }
    auto const too_large = [] {
        return fail(ErrorKind::InvalidInput, fmt::format("file is larger than {} bytes", kMaxReadFileBytes));
    };
    if (static_cast<std::uint64_t>(info.st_size) > kMaxReadFileBytes) {
        ::close(fd);
        return too_large();
    }
    std::string text;
    char buffer[65536];
    while (true) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            int const saved = errno;
            ::close(fd);
            return fail(ErrorKind::Io, system_text(saved));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // The file may grow while it is read.
        if (text.size() > kMaxReadFileBytes) {
            ::close(fd);
            return too_large();
        }
    }
    ::close(fd);
    // Checked on the whole text, since a multi-byte character may be split between two blocks.
    if (!unicode::is_valid_utf8(text)) return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
    return text;
}

Result<ChunkedFile> chunk_discovered_file(DiscoveredFile const& file) {
    auto text = read_utf8_file(file.path);
    // Whatever kind the reader reported, the caller gets Io here; only the message is carried
    // over.
    if (!text) return fail(ErrorKind::Io, fmt::format("Failed to read file {}: {}", file.path, text.error().message));
    return ChunkedFile{.file = file, .chunks = chunk_source(*text, file.language)};
}

// Reads and chunks each file in full, so an estimate costs as much file reading as chunking the
// same list does.
std::pair<std::uint64_t, std::uint64_t> estimate_indexing_work(std::vector<DiscoveredFile> const& files) {
    std::uint64_t chunks = 0;
    std::uint64_t tokens = 0;
    for (auto const& file : files) {
        auto chunked = chunk_discovered_file(file);
        if (!chunked) continue;
        chunks += chunked->chunks.size();
        // The division is rounded down per chunk: chunks of 7 and 9 bytes count 1 + 2 = 3 tokens,
        // and one under 4 bytes counts none.
        for (auto const& chunk : chunked->chunks)
            tokens += chunk.content.size() / 4;
    }
    return {chunks, tokens};
}

#ifdef TAVRO_TEST_BUILD
void hold_reads_for_testing(std::chrono::milliseconds hold) {
    // Only the peak is cleared; reads already in flight stay in the running count.
    g_reads_peak.store(0);
    g_read_hold_ms.store(static_cast<int>(hold.count()));
}
int peak_concurrent_reads_for_testing() { return g_reads_peak.load(); }
#endif

}  // namespace tavro::search

tavro::Result<tavro::search::DiscoveredFile> tavro::JsonRead<tavro::search::DiscoveredFile>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct DiscoveredFile");
    // Braced initialisers run from left to right, so the fields are read in the order written. The
    // keys must match those that to_json writes for this type.
    search::DiscoveredFile file{.path = object.required<std::string>("path"),
                                .relative_path = object.required<std::string>("relative_path"),
                                .language = object.required<std::string>("language"),
                                .size = object.required<std::uint64_t>("size"),
                                .hash = object.required<std::string>("hash")};
    return object.finish(std::move(file));
}
