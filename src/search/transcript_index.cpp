/*
 * Keeps each transcript chunk in two SQLite tables that must stay in step: transcript_chunks holds
 * its text and segment range, transcript_embeddings its vector under the same id. Opening the file
 * creates the tables, and indexing a meeting deletes its old rows from both before inserting the
 * new ones. The nearest-vector search joins the two tables, while the substring search reads only
 * the text table and so works without sqlite-vec. Both searches select the same five columns,
 * which to_hits turns into hits.
 */
#include "search/transcript_index.hpp"

#include <tuple>

#include <nlohmann/json.hpp>

#include "search/conversation_search.hpp"
#include "search/rows.hpp"
#include "search/vector_store.hpp"

namespace tavro::search {

using database::Db;

namespace {

// id is SQLite's rowid under another name, which is how insert_transcript_chunk learns it from
// last_insert_rowid(). Without AUTOINCREMENT SQLite may give a deleted row's id out again, so a
// vector left behind could end up under a new chunk's id.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS transcript_chunks ("
    "id INTEGER PRIMARY KEY, "
    "meeting_id TEXT NOT NULL, "
    "seq_start INTEGER NOT NULL, "
    "seq_end INTEGER NOT NULL, "
    "text TEXT NOT NULL, "
    "indexed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_transcript_chunks_meeting ON transcript_chunks(meeting_id);";

using TranscriptHitColumns = std::tuple<std::string, std::int64_t, std::int64_t, std::string, double>;

// Takes the rows by value so that the strings can be moved out. The columns are matched by
// position: each query has to select meeting, first seq, last seq, text and distance in that
// order.
std::vector<TranscriptHit> to_hits(std::vector<TranscriptHitColumns> rows) {
    std::vector<TranscriptHit> hits;
    hits.reserve(rows.size());
    for (auto& [meeting, start, end, text, distance] : rows) {
        hits.push_back(TranscriptHit{.meeting_id = std::move(meeting),
                                     .seq_start = start,
                                     .seq_end = end,
                                     .text = std::move(text),
                                     .distance = static_cast<float>(distance)});
    }
    return hits;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, TranscriptHit const& hit) {
    out = nlohmann::ordered_json::object();
    out["meetingId"] = hit.meeting_id;
    out["seqStart"] = hit.seq_start;
    out["seqEnd"] = hit.seq_end;
    out["text"] = hit.text;
    out["distance"] = float_json(hit.distance);
}

Result<Db> open_transcript_db(std::filesystem::path const& data_dir) {
    auto const path = TRY(index_file_path(data_dir, kTranscriptIndexFile));
    auto db = TRY(open_index_file(path));
    TRY(create_transcript_tables(db));
    return db;
}

Result<void> create_transcript_tables(Db& db) {
    TRY(db.execute_batch(kCreateTables));
    // Without sqlite-vec the file still opens: the substring search and deletes work.
    if (vector_search_unavailable(db)) return {};
    // An existing table is left as it is, so changing kEmbeddingDim would not alter index files
    // that already have one.
    TRY(db.execute_batch(vector_table_sql("transcript_embeddings")));
    // Chunks deleted while it was missing kept their vectors.
    TRY(db.execute_batch(
        "DELETE FROM transcript_embeddings WHERE chunk_id IN (SELECT chunk_id FROM transcript_embeddings "
        "WHERE chunk_id NOT IN (SELECT id FROM transcript_chunks))"));
    return {};
}

Result<std::int64_t> insert_transcript_chunk(Db& db, std::string_view meeting_id, std::int64_t seq_start,
                                             std::int64_t seq_end, std::string_view text,
                                             std::span<float const> embedding, std::int64_t indexed_at) {
    // No transaction is opened here: unless the caller holds one, each of the two inserts commits
    // by itself.
    TRY(db.execute(
        "INSERT INTO transcript_chunks (meeting_id, seq_start, seq_end, text, indexed_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        meeting_id, seq_start, seq_end, text, indexed_at));
    // Read before the next insert, since writing to a virtual table can change the connection's
    // last rowid.
    auto const id = db.last_insert_rowid();
    auto const blob = embedding_to_blob(embedding);
    TRY(db.execute("INSERT INTO transcript_embeddings (chunk_id, embedding) VALUES (?1, ?2)", id,
                   database::BlobRef{blob}));
    return id;
}

Result<void> delete_meeting_chunks(Db& db, std::string_view meeting_id) {
    // Immediate takes the write lock at once, so no other connection can add a chunk between
    // reading the ids and deleting the rows.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    // The vector table knows no meeting, so the ids have to be collected while the chunk rows
    // still exist.
    auto ids = TRY(
        detail::readable_rows<std::int64_t>(db, "SELECT id FROM transcript_chunks WHERE meeting_id = ?1", meeting_id));
    // Without sqlite-vec a statement on the vec0 table fails, so the vectors stay and
    // create_transcript_tables removes them on a later open that has it.
    if (!vector_search_unavailable(db)) {
        for (auto const id : ids)
            TRY(db.execute("DELETE FROM transcript_embeddings WHERE chunk_id = ?1", id));
    }
    TRY(db.execute("DELETE FROM transcript_chunks WHERE meeting_id = ?1", meeting_id));
    return transaction.commit();
}

Result<std::int64_t> index_meeting_chunks(Db& db, std::string_view meeting_id,
                                          std::vector<TranscriptChunkInput> const& chunks, std::int64_t now_ms) {
    // Refused before the meeting's old chunks go.
    TRY(require_vector_search(db));
    // Commits by itself before the first insert. With no chunks given, the call just clears the
    // meeting and answers 0.
    TRY(delete_meeting_chunks(db, meeting_id));
    for (auto const& chunk : chunks) {
        TRY(insert_transcript_chunk(db, meeting_id, chunk.seq_start, chunk.seq_end, chunk.text, chunk.embedding,
                                    now_ms));
    }
    return static_cast<std::int64_t>(chunks.size());
}

Result<std::vector<std::string>> indexed_meeting_ids(Db& db) {
    return detail::readable_rows<std::string>(db, "SELECT DISTINCT meeting_id FROM transcript_chunks");
}

Result<std::vector<TranscriptHit>> search_transcript_chunks(Db& db, std::span<float const> embedding,
                                                            std::int64_t count) {
    TRY(require_vector_search(db));
    auto const blob = embedding_to_blob(embedding);
    // k limits the nearest-neighbour scan before the join. A vector whose chunk row is gone drops
    // out in the join, so there can be fewer than `count` hits.
    auto rows = TRY(detail::readable_rows<TranscriptHitColumns>(
        db,
        "SELECT c.meeting_id, c.seq_start, c.seq_end, c.text, e.distance FROM transcript_embeddings e "
        "JOIN transcript_chunks c ON c.id = e.chunk_id WHERE e.embedding MATCH ?1 AND k = ?2 ORDER BY e.distance",
        database::BlobRef{blob}, count));
    return to_hits(std::move(rows));
}

Result<std::vector<TranscriptHit>> search_transcript_chunks_like(Db& db, std::string_view query, std::int64_t limit) {
    // The query "50%" becomes the pattern "%50\%%"; an empty query becomes "%%", which matches
    // every chunk. The constant 0.0 fills the distance column that to_hits expects. Chunks indexed
    // in one run share one indexed_at, so their order among themselves is not fixed.
    auto const pattern = "%" + like_escape(query) + "%";
    auto rows = TRY(detail::readable_rows<TranscriptHitColumns>(
        db,
        "SELECT meeting_id, seq_start, seq_end, text, 0.0 FROM transcript_chunks "
        "WHERE text LIKE ?1 ESCAPE '\\' ORDER BY indexed_at DESC LIMIT ?2",
        pattern, limit));
    return to_hits(std::move(rows));
}

}  // namespace tavro::search
