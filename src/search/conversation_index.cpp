/*
 * Keeps chat messages searchable by word and by vector, cut into chunks. A chunk is a conv_chunks
 * row, a conv_fts document and, later, a conv_embeddings vector, all under the same id, and the
 * code here keeps the three in step. open_index_db prepares the file and fills in missing profile
 * ids from the chat database. reindex_message replaces a message's rows and documents in one
 * transaction; vectors arrive separately, when a caller takes texts from unembedded_chunk_batch
 * and hands each result to insert_embedding.
 */
#include "search/conversation_index.hpp"

#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "database/connection.hpp"
#include "search/rows.hpp"
#include "search/vector_store.hpp"

namespace tavro::search {

using database::Db;

namespace {

// The logger is looked up on the first call and the reference kept for later ones.
log::Logger& index_log() {
    static log::Logger& logger = log::get("search");
    return logger;
}

// AUTOINCREMENT: a re-indexed message's new chunks never take the ids of the chunks they
// replace, so a vector the page computed for an old text cannot land on a new chunk.
constexpr std::string_view kCreateChunks =
    "CREATE TABLE IF NOT EXISTS conv_chunks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "message_id TEXT NOT NULL, "
    "conversation_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, "
    "role TEXT NOT NULL, "
    "title TEXT, "
    "agent_type TEXT, "
    "project_root TEXT, "
    "is_archived INTEGER NOT NULL DEFAULT 0, "
    "timestamp INTEGER NOT NULL, "
    "seq INTEGER NOT NULL, "
    "text TEXT NOT NULL, "
    "indexed_at INTEGER NOT NULL, "
    "profile_id TEXT)";
// conv_fts stores its own copy of the text, and nothing in the schema ties it to conv_chunks. Code
// that adds, changes or removes a chunk has to do the same to the document whose rowid is the
// chunk's id.
constexpr std::string_view kCreateIndexes =
    "CREATE INDEX IF NOT EXISTS idx_conv_chunks_message ON conv_chunks(message_id);"
    "CREATE INDEX IF NOT EXISTS idx_conv_chunks_conversation ON conv_chunks(conversation_id);"
    "CREATE INDEX IF NOT EXISTS idx_conv_chunks_ts ON conv_chunks(timestamp DESC);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS conv_fts USING fts5(text);";
// Holds only the rows still without a profile, so the check for them at each open stays cheap. It
// is separate from kCreateIndexes because an older file has no profile_id column until
// ensure_profile_scope adds it, and indexing a missing column fails.
constexpr std::string_view kCreateMissingProfileIndex =
    "CREATE INDEX IF NOT EXISTS idx_conv_chunks_missing_profile ON conv_chunks(profile_id) WHERE profile_id IS NULL";

// Facts about the file itself, one row each.
constexpr std::string_view kCreateFlags = "CREATE TABLE IF NOT EXISTS conv_flags (name TEXT PRIMARY KEY)";
constexpr std::string_view kSetFlag = "INSERT OR IGNORE INTO conv_flags (name) VALUES (?1)";
// Set when the file is opened without sqlite-vec, and removed once the orphan vectors have been
// cleared.
constexpr std::string_view kVectorsUnchecked = "vectors_unchecked";

constexpr std::string_view kInsertChunk =
    "INSERT INTO conv_chunks (message_id, conversation_id, kind, role, title, agent_type, project_root, "
    "is_archived, timestamp, seq, text, indexed_at, profile_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kInsertFts = "INSERT INTO conv_fts (rowid, text) VALUES (?1, ?2)";
constexpr std::string_view kDeleteFts = "DELETE FROM conv_fts WHERE rowid = ?1";
constexpr std::string_view kDeleteVector = "DELETE FROM conv_embeddings WHERE chunk_id = ?1";

// Fills at most ?1 rows per run. The inner query takes only conversations that have a profile:
// without that test, rows would be updated from NULL to NULL, still count as changed, and keep the
// loop in fill_chunk_profiles running for ever.
constexpr std::string_view kFillProfiles =
    "UPDATE conv_chunks SET profile_id = "
    "(SELECT c.profile_id FROM chat.conversations c WHERE c.id = conv_chunks.conversation_id) "
    "WHERE rowid IN (SELECT k.rowid FROM conv_chunks k JOIN chat.conversations c ON c.id = k.conversation_id "
    "WHERE k.profile_id IS NULL AND c.profile_id IS NOT NULL LIMIT ?1)";
// True while there are no profiles at all, or while some profile has journal step ?1 without step
// ?2. A profile with "profile_created" alone keeps it true; once "migration_complete" is there for
// each such profile, it turns false.
constexpr std::string_view kMigrationPending =
    "SELECT NOT EXISTS (SELECT 1 FROM chat.profiles) OR EXISTS (SELECT 1 FROM chat.profile_journal j "
    "WHERE j.step = ?1 AND NOT EXISTS (SELECT 1 FROM chat.profile_journal d "
    "WHERE d.profile_id = j.profile_id AND d.step = ?2))";

// The chunks of a set, vectors and documents first, then the rows; inside a transaction. Without
// sqlite-vec the vectors stay, and the first open with it back removes them.
Result<void> delete_chunks_where(Db& db, std::string_view select_ids, std::string_view delete_rows,
                                 std::string_view key) {
    // Both statements must select the same set for the same key. The ids are read before the rows
    // go, since afterwards nothing would say which documents and vectors to remove.
    auto ids = TRY(detail::readable_rows<std::int64_t>(db, select_ids, key));
    bool const vectors = !vector_search_unavailable(db);
    for (auto const id : ids) {
        TRY(db.execute(kDeleteFts, id));
        if (vectors) TRY(db.execute(kDeleteVector, id));
    }
    TRY(db.execute(delete_rows, key));
    return {};
}

#ifdef TAVRO_TEST_BUILD
// Called by insert_embedding just before its transaction begins, so a test can change the index at
// that very moment.
std::function<void()> g_before_embedding_store;
#endif

// Attached only around the fill, so nothing else can touch "chat.db" through this connection.
template <class F>
Result<void> with_chat_attached(Db& db, std::filesystem::path const& chat_db, F step) {
    // Call this outside a transaction, because SQLite does not detach a database in the middle of
    // one.
    TRY(db.execute("ATTACH DATABASE ?1 AS chat", unicode::to_valid_utf8(chat_db.string())));
    auto done = step();
    // Runs even when the step failed: a database left attached would make the next ATTACH under
    // the name "chat" fail. If both fail, the detach error is the one returned.
    auto detached = db.execute_batch("DETACH DATABASE chat");
    if (!detached) return fail(std::move(detached).error());
    return done;
}

}  // namespace

// Cuts the trimmed text into consecutive pieces of at most kChunkChars scalars, ending a piece
// after white space if there is any in its last kBreakWindow scalars. If those were 10 and 4, a
// 15-scalar text with a space at index 7 would be cut at 8, giving scalars 0 to 7 and 8 to 14.
// Blank text gives no chunks.
std::vector<ChunkInput> chunk_message(std::string_view text) {
    std::string trimmed = unicode::trim(text);
    std::vector<ChunkInput> chunks;
    if (trimmed.empty()) return chunks;
    // The limit counts scalars, not bytes, so text in any script is cut at the same length and
    // never inside a character.
    if (unicode::count_scalars(trimmed) > kHeadChars) {
        trimmed = unicode::cut_to_scalars(trimmed, kHeadChars);
        index_log().warn("conversation_index: message exceeded {} chars; indexing head only", kHeadChars);
    }
    // Byte offset of every scalar, and whether it is white space.
    std::vector<std::size_t> offsets;
    std::vector<bool> space;
    // next_scalar moves `at` past the scalar it reads, so the offset has to be stored first.
    for (std::size_t at = 0; at < trimmed.size();) {
        offsets.push_back(at);
        space.push_back(unicode::is_white_space(unicode::next_scalar(trimmed, at)));
    }
    std::size_t const n = offsets.size();
    // One extra entry for the end of the text lets offsets[end] work when end is n. For "aé b" the
    // offsets are 0, 1, 3, 4 and then 5.
    offsets.push_back(trimmed.size());
    std::size_t start = 0;
    // Text beyond the first kMaxChunks chunks is not indexed.
    while (chunks.size() < kMaxChunks) {
        std::size_t end = std::min(start + kChunkChars, n);
        // A break is looked for only when more text follows; the last piece simply runs to the
        // end.
        if (start + kChunkChars < n) {
            // The test keeps the unsigned subtraction from wrapping. kBreakWindow must not exceed
            // kChunkChars, or a break could be found at or before start and the loop would stop
            // advancing.
            std::size_t const low = end >= kBreakWindow ? end - kBreakWindow : 0;
            for (std::size_t i = end; i-- > low;) {
                if (space[i]) {
                    end = i + 1;
                    break;
                }
            }
        }
        auto piece = unicode::trim(std::string_view(trimmed).substr(offsets[start], offsets[end] - offsets[start]));
        // A piece of nothing but white space is dropped without using up a number, so seq runs 0,
        // 1, 2 with no gaps.
        if (!piece.empty()) {
            chunks.push_back(ChunkInput{.text = std::move(piece), .seq = static_cast<std::uint32_t>(chunks.size())});
        }
        if (end >= n) break;
        start = end;
    }
    return chunks;
}

// Putting the title in front of each chunk lets a title word match any chunk of the conversation.
// Title " Plans " with text "buy milk" gives "Plans" and "buy milk" on two lines; a blank title
// counts as none.
std::string fts_document(std::optional<std::string> const& title, std::string_view text) {
    if (title) {
        auto trimmed = unicode::trim(*title);
        if (!trimmed.empty()) return fmt::format("{}\n{}", trimmed, text);
    }
    return std::string(text);
}

Result<Db> open_index_db(std::filesystem::path const& data_dir) {
    auto const path = TRY(index_file_path(data_dir, kConversationIndexFile));
    auto db = TRY(open_index_file(path));
    // Comes before ensure_profile_scope, which alters and queries conv_chunks and so needs the
    // table to exist.
    TRY(create_tables(db));
    auto const chat_db = TRY(database::get_db_path(data_dir));
    TRY(ensure_profile_scope(db, chat_db));
    return db;
}

Result<void> create_tables(Db& db) {
    TRY(db.execute_batch(kCreateChunks));
    TRY(db.execute_batch(kCreateIndexes));
    TRY(db.execute_batch(kCreateFlags));
    if (vector_search_unavailable(db)) {
        // Chunks removed meanwhile keep their vectors: looked for once sqlite-vec is back.
        TRY(db.execute(kSetFlag, kVectorsUnchecked));
        return {};
    }
    TRY(db.execute_batch(vector_table_sql("conv_embeddings")));
    auto const unchecked =
        TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM conv_flags WHERE name = ?1)", kVectorsUnchecked));
    if (unchecked) {
        TRY(delete_orphan_vectors(db));
        // Cleared only after the clean-up succeeded; if that fails, the flag stays and the next
        // open tries again.
        TRY(db.execute("DELETE FROM conv_flags WHERE name = ?1", kVectorsUnchecked));
    }
    return {};
}

// Needs the chat database attached as "chat". Returns the number of rows changed by each batch, or
// an empty list when no conversation has a profile yet.
Result<std::vector<std::int64_t>> fill_chunk_profiles(Db& db) {
    std::vector<std::int64_t> counts;
    auto const owned =
        TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM chat.conversations WHERE profile_id IS NOT NULL)"));
    if (!owned) return counts;
    while (true) {
        auto const changed = TRY(db.execute(kFillProfiles, kProfileFillBatch));
        counts.push_back(changed);
        // A short batch means nothing is left. If the batch size were 500, 1,200 rows would give
        // 500, 500 and 200, while 1,000 rows would take a last batch of 0.
        if (changed < kProfileFillBatch) break;
    }
    return counts;
}

// user_version 0, the value in a new file, means the profile fill is not settled; 1 means it is.
// From then on the chat database is attached only if some chunk still lacks a profile.
Result<void> ensure_profile_scope(Db& db, std::filesystem::path const& chat_db) {
    auto const version = TRY(db.query_one<std::int64_t>("PRAGMA user_version"));
    if (version <= 0) {
        // Files from before profiles lack the column; on every other file this is refused.
        if (auto added = db.execute_batch("ALTER TABLE conv_chunks ADD COLUMN profile_id TEXT"); !added) {
            // SQLite reports this with its general error code, so only the message tells a column
            // that already exists from a real failure.
            if (added.error().message.find("duplicate column name") == std::string::npos) {
                return fail(std::move(added).error());
            }
        }
    }
    TRY(db.execute_batch(kCreateMissingProfileIndex));
    std::error_code ignored;
    // Attaching a missing file could create an empty one in its place. The version stays as it is,
    // so a later open does the fill.
    if (!std::filesystem::exists(chat_db, ignored)) return {};
    if (version <= 0) {
        bool pending = true;
        TRY(with_chat_attached(db, chat_db, [&]() -> Result<void> {
            TRY(fill_chunk_profiles(db));
            pending = TRY(db.query_one<bool>(kMigrationPending, "profile_created", "migration_complete"));
            return {};
        }));
        // While profiles are still being set up the version stays 0, and the next open fills
        // again, catching conversations that got their profile in the meantime.
        if (!pending) TRY(db.execute_batch("PRAGMA user_version = 1"));
        return {};
    }
    auto const missing = TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM conv_chunks WHERE profile_id IS NULL)"));
    if (!missing) return {};
    return with_chat_attached(db, chat_db, [&]() -> Result<void> {
        TRY(fill_chunk_profiles(db));
        return {};
    });
}

// The caller must already hold a transaction. It starts none because SQLite transactions do not
// nest, and reindex_message and delete_message_chunks both call it inside theirs.
Result<void> delete_message_chunks_tx(Db& db, std::string_view message_id) {
    return delete_chunks_where(db, "SELECT id FROM conv_chunks WHERE message_id = ?1",
                               "DELETE FROM conv_chunks WHERE message_id = ?1", message_id);
}

// Old chunks go and new ones come in a single commit, so readers never see the message half
// indexed. A private message has its old chunks removed and nothing written, which returns 0. New
// chunks have no vector until insert_embedding is called for them.
Result<std::uint64_t> reindex_message(Db& db, conversations::IndexableMessage const& message, std::int64_t now_ms) {
    // Immediate takes the write lock at the start, so a competing writer shows up here and not
    // halfway through the changes.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    TRY(delete_message_chunks_tx(db, message.message_id));
    std::uint64_t written = 0;
    if (!message.is_private) {
        for (auto const& chunk : chunk_message(message.content)) {
            TRY(db.execute(kInsertChunk, message.message_id, message.conversation_id, message.kind, message.role,
                           message.title, message.agent_type, message.project_root, message.archived, message.timestamp,
                           static_cast<std::int64_t>(chunk.seq), chunk.text, now_ms, message.profile_id));
            // Read before the FTS insert, which can change the last row id. The document must
            // carry this id, as deletes and title updates find it by rowid.
            auto const id = db.last_insert_rowid();
            TRY(db.execute(kInsertFts, id, fts_document(message.title, chunk.text)));
            ++written;
        }
    }
    TRY(transaction.commit());
    return written;
}

Result<void> insert_embedding(Db& db, std::int64_t chunk_id, std::span<float const> embedding) {
    if (embedding.size() != kEmbeddingDim) {
        return fail(ErrorKind::InvalidInput, fmt::format("Invalid parameter name: expected embedding dim {}, got {}",
                                                         kEmbeddingDim, embedding.size()));
    }
    TRY(require_vector_search(db));
    // Built before the transaction, so the write lock is not held during the conversion.
    auto const blob = embedding_to_blob(embedding);
#ifdef TAVRO_TEST_BUILD
    if (g_before_embedding_store) g_before_embedding_store();
#endif
    // The chunk is looked for inside the transaction: a re-index between a check and the insert
    // would leave a vector without its chunk. vec0 has no INSERT OR REPLACE: the old vector goes
    // first.
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    auto const known = TRY(db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM conv_chunks WHERE id = ?1)", chunk_id));
    if (!known) return fail(ErrorKind::NotFound, fmt::format("chunk {} is no longer in the index", chunk_id));
    TRY(db.execute(kDeleteVector, chunk_id));
    TRY(db.execute("INSERT INTO conv_embeddings (chunk_id, embedding) VALUES (?1, ?2)", chunk_id,
                   database::BlobRef{blob}));
    return transaction.commit();
}

// Begins its own transaction, so it must not be called inside another. Returns how many vectors
// were removed, and 0 without sqlite-vec, when the table cannot be read.
Result<std::int64_t> delete_orphan_vectors(Db& db) {
    if (vector_search_unavailable(db)) return 0;
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    auto const orphans = TRY(db.query_all<std::int64_t>(
        "SELECT chunk_id FROM conv_embeddings WHERE chunk_id NOT IN (SELECT id FROM conv_chunks)"));
    for (auto const id : orphans)
        TRY(db.execute(kDeleteVector, id));
    TRY(transaction.commit());
    return static_cast<std::int64_t>(orphans.size());
}

// An absent title or archived value means leave that one alone. An empty title is still a value:
// it is stored, and the documents then hold the chunk text alone. Vectors are not touched, since
// unembedded_chunk_batch hands out text without the title.
Result<void> update_conversation_meta(Db& db, std::string_view conversation_id, std::optional<std::string> const& title,
                                      std::optional<bool> archived) {
    if (title) {
        TRY(db.execute("UPDATE conv_chunks SET title = ?1 WHERE conversation_id = ?2", *title, conversation_id));
        auto chunks = TRY(detail::readable_rows<std::tuple<std::int64_t, std::string>>(
            db, "SELECT id, text FROM conv_chunks WHERE conversation_id = ?1", conversation_id));
        // The title is part of every document, so each one is rebuilt from the chunk's stored
        // text.
        for (auto const& [id, text] : chunks) {
            TRY(db.execute("UPDATE conv_fts SET text = ?1 WHERE rowid = ?2", fts_document(title, text), id));
        }
    }
    if (archived) {
        TRY(db.execute("UPDATE conv_chunks SET is_archived = ?1 WHERE conversation_id = ?2", *archived,
                       conversation_id));
    }
    return {};
}

Result<void> delete_conversation_chunks(Db& db, std::string_view conversation_id) {
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    // Asked before the delete, when the answer is still there. It spares the costly merge for a
    // conversation that had nothing in the index.
    auto const had = TRY(
        db.query_one<bool>("SELECT EXISTS (SELECT 1 FROM conv_chunks WHERE conversation_id = ?1)", conversation_id));
    TRY(delete_chunks_where(db, "SELECT id FROM conv_chunks WHERE conversation_id = ?1",
                            "DELETE FROM conv_chunks WHERE conversation_id = ?1", conversation_id));
    // FTS5 (before 3.42's secure-delete) only marks a document deleted; its words stay in the
    // older segments until they are merged. A conversation taken out (Privacy Mode, a private
    // model, a delete) must leave no word behind, so the segments are merged now.
    if (had) TRY(db.execute_batch("INSERT INTO conv_fts (conv_fts) VALUES ('optimize')"));
    return transaction.commit();
}

// One transaction covers the whole list, so either all the messages go or none. An id that is
// unknown or repeated just finds nothing to delete.
Result<void> delete_message_chunks(Db& db, std::vector<std::string> const& message_ids) {
    auto transaction = TRY(database::Transaction::begin(db, database::TransactionBehavior::Immediate));
    for (auto const& id : message_ids)
        TRY(delete_message_chunks_tx(db, id));
    return transaction.commit();
}

Result<std::vector<std::string>> indexed_message_ids(Db& db) {
    return detail::readable_rows<std::string>(db, "SELECT DISTINCT message_id FROM conv_chunks");
}

Result<std::vector<std::string>> indexed_conversation_ids(Db& db) {
    return db.query_all<std::string>("SELECT DISTINCT conversation_id FROM conv_chunks");
}

// There is no offset to keep: a chunk drops out once its vector is stored, so calling again gives
// the next ones, and chunks not yet stored come back. Chunks whose profile_id is still NULL match
// no profile and wait for the fill.
Result<std::vector<std::pair<std::int64_t, std::string>>> unembedded_chunk_batch(Db& db, std::string_view profile_id,
                                                                                 std::int64_t limit) {
    TRY(require_vector_search(db));
    auto rows = TRY(detail::readable_rows<std::tuple<std::int64_t, std::string>>(
        db,
        "SELECT id, text FROM conv_chunks WHERE profile_id = ?1 "
        "AND id NOT IN (SELECT chunk_id FROM conv_embeddings) ORDER BY id LIMIT ?2",
        profile_id, limit));
    std::vector<std::pair<std::int64_t, std::string>> out;
    out.reserve(rows.size());
    for (auto& [id, text] : rows)
        out.emplace_back(id, std::move(text));
    return out;
}

Result<Backlog> unembedded_chunk_backlog(Db& db, std::string_view profile_id) {
    // Missing sqlite-vec is an answer here, not an error: zero counts along with the reason.
    if (auto unavailable = vector_search_unavailable(db))
        return Backlog{.chunks = 0, .chars = 0, .vector_search = std::move(unavailable)};
    // Uses the same filter as unembedded_chunk_batch, so the two agree on what is waiting. LENGTH
    // counts characters, so chunks "abc" and "é" give 2 chunks and 4 chars. SUM over no rows is
    // NULL, which COALESCE turns into 0.
    auto const [chunks, chars] = TRY(db.query_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(text)), 0) FROM conv_chunks WHERE profile_id = ?1 "
        "AND id NOT IN (SELECT chunk_id FROM conv_embeddings)",
        profile_id));
    return Backlog{.chunks = chunks, .chars = chars, .vector_search = std::nullopt};
}

#ifdef TAVRO_TEST_BUILD
// Passing an empty function removes the hook, as insert_embedding tests it before calling.
void set_before_embedding_store_for_testing(std::function<void()> hook) { g_before_embedding_store = std::move(hook); }
#endif

}  // namespace tavro::search
