#pragma once
// The conversation index, "indexes/conversations.db": every saved message cut into at most 12
// chunks, each a row of conv_chunks with its conversation's data, a row of the FTS5 table
// conv_fts (rowid = chunk id) and, once the page has sent its vector, a row of conv_embeddings.
// Derived data: "chat.db" stays the record. Every call opens its own connection.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conversations/conversation_indexer.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search {

inline constexpr std::string_view kConversationIndexFile = "conversations.db";
inline constexpr std::size_t kChunkChars = 1500;
inline constexpr std::size_t kBreakWindow = 200;
inline constexpr std::size_t kHeadChars = 18000;
inline constexpr std::size_t kMaxChunks = 12;
inline constexpr std::int64_t kProfileFillBatch = 2000;

struct ChunkInput {
    std::string text;  // trimmed
    std::uint32_t seq = 0;
    bool operator==(ChunkInput const&) const = default;
};

// Pieces of at most 1,500 characters (scalar values) from the first 18,000 of the trimmed text,
// each ended just after the last white space within its last 200 characters when there is one.
std::vector<ChunkInput> chunk_message(std::string_view text);
// The trimmed title, a line feed and the chunk text; the text alone without a title.
std::string fts_document(std::optional<std::string> const& title, std::string_view text);

// A new connection, schema and profile migration in place; "chat.db" is looked for beside
// "indexes".
Result<database::Db> open_index_db(std::filesystem::path const& data_dir);
Result<void> create_tables(database::Db& db);
// Fills profile_id of the chunks from "chat.db" (attached while it runs); user_version becomes 1
// once the profile migration of "chat.db" has finished.
Result<void> ensure_profile_scope(database::Db& db, std::filesystem::path const& chat_db);
// On a connection with "chat.db" attached as "chat"; answers each UPDATE's count of rows.
Result<std::vector<std::int64_t>> fill_chunk_profiles(database::Db& db);

// Replaces the message's chunks in one transaction: none for a private message or blank text.
// Answers how many chunks it wrote.
Result<std::uint64_t> reindex_message(database::Db& db, conversations::IndexableMessage const& message,
                                      std::int64_t now_ms);
// Inside the caller's transaction.
Result<void> delete_message_chunks_tx(database::Db& db, std::string_view message_id);
// Stores (or replaces) a chunk's vector. Refuses a vector that is not 1536 values long, and a
// chunk id that names no chunk when its transaction runs: the chunk was replaced after the page
// fetched it, and its vector would file an old text under the new one.
Result<void> insert_embedding(database::Db& db, std::int64_t chunk_id, std::span<float const> embedding);
// Removes the vectors whose chunk is gone; answers how many.
Result<std::int64_t> delete_orphan_vectors(database::Db& db);

#ifdef TAVRO_TEST_BUILD
// Runs `hook` inside insert_embedding after its argument check, before its transaction; empty: none.
void set_before_embedding_store_for_testing(std::function<void()> hook);
#endif
// Not atomic: each statement commits on its own; a repeat completes a half-done change.
Result<void> update_conversation_meta(database::Db& db, std::string_view conversation_id,
                                      std::optional<std::string> const& title, std::optional<bool> archived);
Result<void> delete_conversation_chunks(database::Db& db, std::string_view conversation_id);
// The chunks of these messages, in one transaction.
Result<void> delete_message_chunks(database::Db& db, std::vector<std::string> const& message_ids);

Result<std::vector<std::string>> indexed_message_ids(database::Db& db);
Result<std::vector<std::string>> indexed_conversation_ids(database::Db& db);
// (chunk id, text) of the profile's chunks without a vector, by id. Without sqlite-vec every
// vector call here fails with "Vector search is unavailable: {cause}"; the chunks, full-text and
// deletes go on (vectors of removed chunks are removed at the first open with it back).
Result<std::vector<std::pair<std::int64_t, std::string>>> unembedded_chunk_batch(database::Db& db,
                                                                                 std::string_view profile_id,
                                                                                 std::int64_t limit);
struct Backlog {
    std::int64_t chunks = 0;
    std::int64_t chars = 0;
    // Without sqlite-vec: the text vector calls fail with, and no chunk counted.
    std::optional<std::string> vector_search;
};
Result<Backlog> unembedded_chunk_backlog(database::Db& db, std::string_view profile_id);

}  // namespace tavro::search
