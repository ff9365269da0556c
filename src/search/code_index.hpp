#pragma once
// The per-project code index, "indexes/{siphash of the project path}.db": chunks of the project's
// files with one vector each. The file belongs to the path as written, so every profile shares
// it. Opened with SQLite's defaults (no pragma, no busy timeout): its commands are answered one at
// a time on the dispatcher's direct thread and nothing else opens these files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search {

// A chunk the caller sends, keys in snake_case.
struct CodeChunkInput {
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string chunk_type;
    std::optional<std::string> symbol_name;
    std::string language;
    std::string file_hash;
    std::vector<float> embedding;
};

struct CodeChunk {
    std::int64_t id = 0;
    std::string file_path;
    std::int32_t start_line = 0;
    std::int32_t end_line = 0;
    std::string content;
    std::string chunk_type;
    std::optional<std::string> symbol_name;
    std::string language;
    std::string file_hash;
    std::int64_t indexed_at = 0;
};
void to_json(nlohmann::ordered_json& out, CodeChunk const& chunk);

struct CodeSearchResult {
    CodeChunk chunk;
    float distance = 0;
};
void to_json(nlohmann::ordered_json& out, CodeSearchResult const& result);

struct IndexStats {
    std::int64_t total_chunks = 0;
    std::int64_t total_files = 0;
    std::optional<std::int64_t> last_indexed;
};
void to_json(nlohmann::ordered_json& out, IndexStats const& stats);

// SipHash-1-3 (zero key) over the bytes and one 0xFF, lower-case hex without leading zeros: the
// project index's file name and the content fingerprint of discovered files.
std::string fingerprint(std::string_view bytes);

// "{data dir}/indexes/{fingerprint(project_path)}.db"; nothing is created.
Result<std::filesystem::path> code_index_path(std::filesystem::path const& data_dir, std::string_view project_path);
// Creates the folder and the file when missing and prepares the tables; rewrites the project row.
Result<database::Db> init_code_index(std::filesystem::path const& data_dir, std::string_view project_path);
// An existing index only: "Invalid path: {file}" when there is none.
Result<database::Db> open_code_index(std::filesystem::path const& data_dir, std::string_view project_path);

// Two statements, each committing on its own: a failed vector insert leaves the chunk row.
Result<std::int64_t> insert_code_chunk(database::Db& db, CodeChunkInput const& chunk, std::int64_t now_ms);
// Nearest first, at most `limit` (the vector table's k: above 4,096 sqlite-vec refuses it).
Result<std::vector<CodeSearchResult>> search_code_chunks(database::Db& db, std::span<float const> query,
                                                         std::int64_t limit);
Result<IndexStats> code_index_stats(database::Db& db);
// The vectors first, then the rows; the number of rows removed.
Result<std::int64_t> delete_file_chunks(database::Db& db, std::string_view file_path);
// False only when a stored chunk of the file carries exactly this hash.
bool file_needs_reindex(database::Db& db, std::string_view file_path, std::string_view file_hash);

}  // namespace tavro::search

template <>
struct tavro::JsonRead<tavro::search::CodeChunkInput> {
    static Result<tavro::search::CodeChunkInput> read(nlohmann::json const& value, ReadContext& context);
};
