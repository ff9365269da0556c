#pragma once
// Project file discovery for the code index: the walk with its ignore list and size limit, the
// content fingerprint, one file's chunks and the indexing estimate. Reads the file system only;
// no state. The walk follows links and so guards against link cycles.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "search/chunker.hpp"

namespace tavro::search {

inline constexpr std::uint64_t kMaxIndexedFileBytes = 10'485'760;

struct DiscoveredFile {
    std::string path;
    std::string relative_path;
    std::string language;
    std::uint64_t size = 0;
    std::string hash;
    bool operator==(DiscoveredFile const&) const = default;
};
void to_json(nlohmann::ordered_json& out, DiscoveredFile const& file);

struct ChunkedFile {
    DiscoveredFile file;
    std::vector<Chunk> chunks;
};
void to_json(nlohmann::ordered_json& out, ChunkedFile const& chunked);

// One of the 27 names never indexed nor entered ("node_modules", ".env", "*.min.js", ...).
bool is_ignored_name(std::string_view name);

// Depth-first in the order the file system lists entries; unreadable parts are left out.
std::vector<DiscoveredFile> discover_project_files(std::string const& project_path);

// The largest file read_utf8_file reads.
inline constexpr std::uint64_t kMaxReadFileBytes = kMaxIndexedFileBytes;

// The file as UTF-8 text, or "{system text} (os error N)" / "not a regular file" / "file is larger
// than 10485760 bytes" / "stream did not contain valid UTF-8". Opened non-blocking, so a FIFO or a
// device is refused at once instead of holding the caller.
Result<std::string> read_utf8_file(std::filesystem::path const& path);

#ifdef TAVRO_TEST_BUILD
// Holds every read for `hold` and restarts the count of reads at once.
void hold_reads_for_testing(std::chrono::milliseconds hold);
int peak_concurrent_reads_for_testing();
#endif

// "Failed to read file {path}: {reason}" when the file cannot be read as UTF-8 text; the record
// is copied unchanged and its language used as given.
Result<ChunkedFile> chunk_discovered_file(DiscoveredFile const& file);

// (chunks, tokens): tokens are each chunk's bytes / 4; files that cannot be read count nothing.
std::pair<std::uint64_t, std::uint64_t> estimate_indexing_work(std::vector<DiscoveredFile> const& files);

}  // namespace tavro::search

template <>
struct tavro::JsonRead<tavro::search::DiscoveredFile> {
    static Result<tavro::search::DiscoveredFile> read(nlohmann::json const& value, ReadContext& context);
};
