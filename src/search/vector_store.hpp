#pragma once
// What the index files share about vectors: the dimension, the blob form sqlite-vec reads, the
// declaration of a vec0 table and opening an index file.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search {

// Every vector the page sends (text-embedding-3-small).
inline constexpr std::size_t kEmbeddingDim = 1536;

// The values in order, each as its 4-byte little-endian float bit pattern; no header.
std::vector<std::byte> embedding_to_blob(std::span<float const> values);

// "CREATE VIRTUAL TABLE IF NOT EXISTS {table} USING vec0(chunk_id INTEGER PRIMARY KEY, embedding float[1536])"
std::string vector_table_sql(database::SqlName table);

// "{data dir}/indexes/{file}", the folder created when missing (a failure shows when the file is
// opened). Fails with "app data dir" when there is no data folder.
Result<std::filesystem::path> index_file_path(std::filesystem::path const& data_dir, std::string_view file_name);

// What vector calls answer when the connection has no sqlite-vec (its library missing or
// damaged): "Vector search is unavailable: {cause}", the cause SQLite's answer to
// "SELECT vec_version()". Nothing when the connection has it. Chunks and full-text work without.
std::optional<std::string> vector_search_unavailable(database::Db& db);
// Fails (Unavailable) with that text.
Result<void> require_vector_search(database::Db& db);

// Registers sqlite-vec once per process (database::init_sqlite_vec), unless its library file is
// damaged: a truncated one would end the process inside dlopen, so it is logged and left alone.
void ensure_sqlite_vec();

// Registers sqlite-vec, then opens the file with the settings of "chat.db"'s connections.
Result<database::Db> open_index_file(std::filesystem::path const& path);

}  // namespace tavro::search
