/*
 * Keeps code chunks in two tables tied by one id: code_chunks holds the text and where it came
 * from, code_embeddings the vector. init_code_index prepares a project's file, and open_code_index
 * only opens one that is already there. To refresh a changed file, file_needs_reindex compares
 * hashes, delete_file_chunks drops the old chunks and insert_code_chunk adds the new ones. A
 * search ranks the vectors first and then joins their rows, and the to_json overloads shape the
 * results for output.
 */
#include "search/code_index.hpp"

#include <system_error>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "search/conversation_search.hpp"
#include "search/rows.hpp"
#include "search/vector_store.hpp"

namespace tavro::search {

using database::Db;

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added here does not reach files
// created earlier. The id has no AUTOINCREMENT: SQLite may give a deleted highest id to a later
// row, and a vector left behind would then belong to the wrong chunk.
constexpr std::string_view kCreateCodeChunks =
    "CREATE TABLE IF NOT EXISTS code_chunks ("
    "id INTEGER PRIMARY KEY, "
    "file_path TEXT NOT NULL, "
    "start_line INTEGER NOT NULL, "
    "end_line INTEGER NOT NULL, "
    "content TEXT NOT NULL, "
    "chunk_type TEXT NOT NULL, "
    "symbol_name TEXT, "
    "language TEXT NOT NULL, "
    "file_hash TEXT NOT NULL, "
    "indexed_at INTEGER NOT NULL)";

using ChunkColumns = std::tuple<std::int64_t, std::string, std::int32_t, std::int32_t, std::string, std::string,
                                std::optional<std::string>, std::string, std::string, std::int64_t, double>;

// The names bind by position, so they must follow both ChunkColumns and the SELECT in
// search_code_chunks. Several neighbours are plain strings, and swapping two of them would still
// compile. The strings are moved out, which leaves the row spent.
CodeSearchResult to_result(ChunkColumns&& row) {
    auto& [id, file, start, end, content, type, symbol, language, hash, at, distance] = row;
    return CodeSearchResult{.chunk = CodeChunk{.id = id,
                                               .file_path = std::move(file),
                                               .start_line = start,
                                               .end_line = end,
                                               .content = std::move(content),
                                               .chunk_type = std::move(type),
                                               .symbol_name = std::move(symbol),
                                               .language = std::move(language),
                                               .file_hash = std::move(hash),
                                               .indexed_at = at},
                            .distance = static_cast<float>(distance)};
}

}  // namespace

// ordered_json keeps keys in the order they are assigned, so the order of these lines is the order
// in the output. A chunk without a symbol still gets the key, with null as its value.
void to_json(nlohmann::ordered_json& out, CodeChunk const& chunk) {
    out = nlohmann::ordered_json::object();
    out["id"] = chunk.id;
    out["file_path"] = chunk.file_path;
    out["start_line"] = chunk.start_line;
    out["end_line"] = chunk.end_line;
    out["content"] = chunk.content;
    out["chunk_type"] = chunk.chunk_type;
    out["symbol_name"] = chunk.symbol_name ? nlohmann::ordered_json(*chunk.symbol_name) : nullptr;
    out["language"] = chunk.language;
    out["file_hash"] = chunk.file_hash;
    out["indexed_at"] = chunk.indexed_at;
}

void to_json(nlohmann::ordered_json& out, CodeSearchResult const& result) {
    out = nlohmann::ordered_json::object();
    out["chunk"] = result.chunk;
    out["distance"] = float_json(result.distance);
}

// last_indexed is written as null, not left out, when there is no time to report.
void to_json(nlohmann::ordered_json& out, IndexStats const& stats) {
    out = nlohmann::ordered_json::object();
    out["total_chunks"] = stats.total_chunks;
    out["total_files"] = stats.total_files;
    out["last_indexed"] = stats.last_indexed ? nlohmann::ordered_json(*stats.last_indexed) : nullptr;
}

// The bytes are copied because the closing 0xFF has to be hashed with them: "ab" is hashed as 61
// 62 FF. Changing the hash, the extra byte or the format would give every project another file
// name, and existing indexes would no longer be found.
std::string fingerprint(std::string_view bytes) {
    std::vector<std::uint8_t> stream(bytes.begin(), bytes.end());
    stream.push_back(0xFF);
    return fmt::format("{:x}", siphash13(std::span<std::uint8_t const>(stream)));
}

Result<std::filesystem::path> code_index_path(std::filesystem::path const& data_dir, std::string_view project_path) {
    // An empty folder would otherwise yield the relative path "indexes/...", which lands in
    // whatever the working directory happens to be.
    if (data_dir.empty()) return fail(ErrorKind::Io, "app data dir");
    return data_dir / "indexes" / (fingerprint(project_path) + ".db");
}

// Can be run again on an existing index: the tables and indexes are created only if absent, and
// stored chunks are kept. Any failing statement ends it with that error, with the earlier
// statements already applied.
Result<Db> init_code_index(std::filesystem::path const& data_dir, std::string_view project_path) {
    ensure_sqlite_vec();
    auto const path = TRY(code_index_path(data_dir, project_path));
    std::error_code ignored;  // shows up as the open failing
    std::filesystem::create_directories(path.parent_path(), ignored);
    auto db = TRY(Db::open(path));
    TRY(db.execute_batch(kCreateCodeChunks));
    TRY(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_chunks_file ON code_chunks(file_path)"));
    TRY(db.execute_batch("CREATE INDEX IF NOT EXISTS idx_chunks_hash ON code_chunks(file_hash)"));
    // Without sqlite-vec the file still opens; every vector call then says why it cannot run.
    if (!vector_search_unavailable(db)) {
        TRY(db.execute_batch(vector_table_sql("code_embeddings")));
        // Chunks deleted while it was missing kept their vectors.
        TRY(
            db.execute_batch("DELETE FROM code_embeddings WHERE chunk_id IN (SELECT chunk_id FROM code_embeddings "
                             "WHERE chunk_id NOT IN (SELECT id FROM code_chunks))"));
    }
    TRY(db.execute_batch("CREATE TABLE IF NOT EXISTS index_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
    // The file name is a hash and cannot be turned back into a path, so this row is how the file
    // itself tells which project it belongs to.
    TRY(db.execute("INSERT OR REPLACE INTO index_metadata (key, value) VALUES ('project_path', ?1)", project_path));
    return db;
}

Result<Db> open_code_index(std::filesystem::path const& data_dir, std::string_view project_path) {
    ensure_sqlite_vec();
    auto const path = TRY(code_index_path(data_dir, project_path));
    std::error_code error;
    [[maybe_unused]] auto const status = std::filesystem::status(path, error);
    // A missing file is reported through the error code. Stopping here matters because Db::open
    // creates a missing file, as init_code_index relies on, and the result would be an index
    // without tables.
    if (error) return fail(ErrorKind::NotFound, fmt::format("Invalid path: {}", path.string()));
    return Db::open(path);
}

Result<std::int64_t> insert_code_chunk(Db& db, CodeChunkInput const& chunk, std::int64_t now_ms) {
    // Checked before the first insert, so that without sqlite-vec no chunk row is written that
    // could not get its vector.
    TRY(require_vector_search(db));
    TRY(
        db.execute("INSERT INTO code_chunks (file_path, start_line, end_line, content, chunk_type, symbol_name, "
                   "language, file_hash, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   chunk.file_path, chunk.start_line, chunk.end_line, chunk.content, chunk.chunk_type,
                   chunk.symbol_name, chunk.language, chunk.file_hash, now_ms));
    // Read before the next insert on this connection, which may change it. This id is the only
    // link between the row and its vector.
    auto const id = db.last_insert_rowid();
    auto const blob = embedding_to_blob(chunk.embedding);
    TRY(db.execute("INSERT INTO code_embeddings (chunk_id, embedding) VALUES (?1, ?2)", id, database::BlobRef{blob}));
    return id;
}

// sqlite-vec picks the k nearest vectors before the join drops those without a chunk row. With a
// limit of 10 and two such vectors among the nearest, 8 results come back, which is one reason
// init_code_index clears them out.
Result<std::vector<CodeSearchResult>> search_code_chunks(Db& db, std::span<float const> query, std::int64_t limit) {
    TRY(require_vector_search(db));
    auto const blob = embedding_to_blob(query);
    auto statement = TRY(db.prepare(
        "SELECT c.id, c.file_path, c.start_line, c.end_line, c.content, c.chunk_type, c.symbol_name, c.language, "
        "c.file_hash, c.indexed_at, e.distance FROM code_embeddings e JOIN code_chunks c ON c.id = e.chunk_id "
        "WHERE e.embedding MATCH ?1 AND k = ?2 ORDER BY e.distance"));
    TRY(statement.bind_all(database::BlobRef{blob}, limit));
    std::vector<CodeSearchResult> results;
    for (bool first = true;; first = false) {
        auto stepped = statement.step();
        // The vector table checks k on the first step; a later failure only ends the list.
        if (!stepped) {
            if (first) return fail(std::move(stepped).error());
            break;
        }
        if (*stepped == database::StepResult::Done) break;
        // A row that cannot be read into ChunkColumns is skipped and the loop goes on, so the list
        // may be shorter than the number of matches.
        if (auto row = statement.row<ChunkColumns>(); row) results.push_back(to_result(std::move(*row)));
    }
    return results;
}

Result<IndexStats> code_index_stats(Db& db) {
    IndexStats stats;
    stats.total_chunks = TRY(db.query_one<std::int64_t>("SELECT COUNT(*) FROM code_chunks"));
    stats.total_files = TRY(db.query_one<std::int64_t>("SELECT COUNT(DISTINCT file_path) FROM code_chunks"));
    // MAX over an empty table gives NULL, not a number. A failure to read this value leaves
    // last_indexed unset and does not fail the whole call, unlike the two counts above.
    if (auto latest = db.query_one<std::int64_t>("SELECT MAX(indexed_at) FROM code_chunks"); latest)
        stats.last_indexed = *latest;
    return stats;
}

// The ids are collected first because the vector table knows chunks by id alone; once the rows are
// gone, nothing tells which vectors belonged to the file.
Result<std::int64_t> delete_file_chunks(Db& db, std::string_view file_path) {
    auto const ids =
        TRY(detail::readable_rows<std::int64_t>(db, "SELECT id FROM code_chunks WHERE file_path = ?1", file_path));
    // Without sqlite-vec the vectors stay and only the rows go. init_code_index removes the
    // leftovers the next time it runs with the extension present.
    if (!vector_search_unavailable(db)) {
        for (auto const id : ids)
            TRY(db.execute("DELETE FROM code_embeddings WHERE chunk_id = ?1", id));
    }
    return db.execute("DELETE FROM code_chunks WHERE file_path = ?1", file_path);
}

// One row speaks for the whole file, so old chunks must be deleted before new ones go in, or
// either hash could be the one found. With "a1" stored, "a1" gives false and "b2" true. A failed
// query also gives true, as does a file that has no chunks.
bool file_needs_reindex(Db& db, std::string_view file_path, std::string_view file_hash) {
    auto stored =
        db.query_optional<std::string>("SELECT file_hash FROM code_chunks WHERE file_path = ?1 LIMIT 1", file_path);
    if (!stored || !*stored) return true;
    return **stored != file_hash;
}

}  // namespace tavro::search

tavro::Result<tavro::search::CodeChunkInput> tavro::JsonRead<tavro::search::CodeChunkInput>::read(
    nlohmann::json const& value, ReadContext& context) {
    // Braced initialisers run in order, so the keys are read in the order written here. Only
    // symbol_name may be absent; object.finish then decides whether the caller gets the chunk or
    // an error.
    ObjectReader object(value, context, "struct ChunkInput");
    search::CodeChunkInput chunk{.file_path = object.required<std::string>("file_path"),
                                 .start_line = object.required<std::int32_t>("start_line"),
                                 .end_line = object.required<std::int32_t>("end_line"),
                                 .content = object.required<std::string>("content"),
                                 .chunk_type = object.required<std::string>("chunk_type"),
                                 .symbol_name = object.optional<std::string>("symbol_name"),
                                 .language = object.required<std::string>("language"),
                                 .file_hash = object.required<std::string>("file_hash"),
                                 .embedding = object.required<std::vector<float>>("embedding")};
    return object.finish(std::move(chunk));
}
