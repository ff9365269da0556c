/*
 * Prepares SQLite connections for vector search and converts float vectors to the blobs that vec0
 * tables store. open_index_file registers sqlite-vec before it opens the file, and a library found
 * damaged does not stop the open. Whether a connection really has the extension is found out later
 * by a probe query, which require_vector_search turns into an error for callers that cannot do
 * without it.
 */
#include "search/vector_store.hpp"

#include <elf.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "database/connection.hpp"

namespace tavro::search {

namespace {

// Whether every segment and the section table of the ELF file lie inside it. dlopen maps a
// truncated library's segments past its end, and the first touch of them kills the process
// (SIGBUS); such a file is not handed to it.
std::optional<std::string> damaged_library(std::filesystem::path const& path) {
    // Answers the reason the file is damaged, or nothing when the checks pass or the file cannot
    // be opened.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;  // missing: dlopen says so itself
    std::error_code error;
    auto const size = std::filesystem::file_size(path, error);
    if (error) return error.message();
    Elf64_Ehdr header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header)) return "shorter than an ELF header";
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
        return "not a 64-bit ELF file";
    }
    // Compares by subtraction because offset + length could wrap around. With size 1000, offset
    // 900 and length 200, 200 <= 100 is false; an offset beyond the size fails the first test, so
    // size - offset never underflows.
    auto const fits = [size](std::uint64_t offset, std::uint64_t length) {
        return offset <= size && length <= size - offset;
    };
    // The loop below reads the entries back to back as Elf64_Phdr, so the entry size must be
    // exactly that; the cap of 256 bounds the loop.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 256 ||
        !fits(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))) {
        return "its program headers lie outside the file";
    }
    // Linkers usually place this table near the end of the file, so a truncated library tends to
    // be caught here.
    if (!fits(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize)) {
        return "its section headers lie outside the file";
    }
    in.seekg(static_cast<std::streamoff>(header.e_phoff));
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        if (!in.read(reinterpret_cast<char*>(&segment), sizeof segment)) return "its program headers cannot be read";
        // p_filesz is the part stored in the file. p_memsz may rightly be larger, as
        // zero-initialised data takes no room there.
        if (!fits(segment.p_offset, segment.p_filesz)) return "a segment lies outside the file (truncated)";
    }
    return std::nullopt;
}

void register_vectors() {
    static std::once_flag once;
    // The outcome holds for the whole process: after a damaged library was skipped, replacing the
    // file has no effect until a restart.
    std::call_once(once, [] {
        if (auto const path = database::sqlite_vec_library_path()) {
            if (auto const why = damaged_library(*path)) {
                log::get("search").error("[VectorStore] sqlite-vec not loaded: {} is damaged: {}", path->string(),
                                         *why);
                return;
            }
        }
        database::init_sqlite_vec();
    });
}

}  // namespace

// Shifting the bits out lowest byte first gives the same blob on any host: 1.0f is 0x3F800000 and
// becomes 00 00 80 3F. A full vector of 1536 values takes 6144 bytes.
std::vector<std::byte> embedding_to_blob(std::span<float const> values) {
    std::vector<std::byte> blob;
    blob.reserve(values.size() * 4);
    for (float const value : values) {
        auto const bits = std::bit_cast<std::uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8)
            blob.push_back(static_cast<std::byte>((bits >> shift) & 0xFFU));
    }
    return blob;
}

std::string vector_table_sql(database::SqlName table) {
    return fmt::format(
        "CREATE VIRTUAL TABLE IF NOT EXISTS {} USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[{}])",
        table.view(), kEmbeddingDim);
}

Result<std::filesystem::path> index_file_path(std::filesystem::path const& data_dir, std::string_view file_name) {
    if (data_dir.empty()) return fail(ErrorKind::Io, "app data dir");
    auto const folder = data_dir / "indexes";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder / file_name;
}

std::optional<std::string> vector_search_unavailable(database::Db& db) {
    // vec_version() is a function sqlite-vec itself adds, so the query fails on a connection
    // without it. Any other failure of the query is reported as unavailable too.
    auto probed = db.query_one<std::string>("SELECT vec_version()");
    if (probed) return std::nullopt;
    return fmt::format("Vector search is unavailable: {}", probed.error().message);
}

Result<void> require_vector_search(database::Db& db) {
    if (auto unavailable = vector_search_unavailable(db)) return fail(ErrorKind::Unavailable, std::move(*unavailable));
    return {};
}

void ensure_sqlite_vec() { register_vectors(); }

Result<database::Db> open_index_file(std::filesystem::path const& path) {
    register_vectors();
    auto db = TRY(database::Db::open(path));
    TRY(database::configure_connection_with_timeout(db));
    return db;
}

}  // namespace tavro::search
