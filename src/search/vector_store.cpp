#include "search/vector_store.hpp"

#include <bit>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "database/connection.hpp"

namespace tavro::search {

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

Result<database::Db> open_index_file(std::filesystem::path const& path) {
    database::init_sqlite_vec();
    auto db = TRY(database::Db::open(path));
    TRY(database::configure_connection_with_timeout(db));
    return db;
}

}  // namespace tavro::search
