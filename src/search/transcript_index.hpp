#pragma once
// The meeting-transcript index, "indexes/transcripts.db": the page's chunks of each meeting (a
// run of segments by their first and last seq, the text and its vector), replaced as a whole on
// every indexing. No profile column: meeting ids are unique across profiles and the page filters
// the hits of every profile's meetings itself.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search {

inline constexpr std::string_view kTranscriptIndexFile = "transcripts.db";

struct TranscriptChunkInput {
    std::int64_t seq_start = 0;
    std::int64_t seq_end = 0;
    std::string text;
    std::vector<float> embedding;
};

struct TranscriptHit {
    std::string meeting_id;
    std::int64_t seq_start = 0;
    std::int64_t seq_end = 0;
    std::string text;
    float distance = 0;
};
void to_json(nlohmann::ordered_json& out, TranscriptHit const& hit);

Result<database::Db> open_transcript_db(std::filesystem::path const& data_dir);
Result<void> create_transcript_tables(database::Db& db);
Result<std::int64_t> insert_transcript_chunk(database::Db& db, std::string_view meeting_id, std::int64_t seq_start,
                                             std::int64_t seq_end, std::string_view text,
                                             std::span<float const> embedding, std::int64_t indexed_at);
// All of the meeting's chunks and vectors, in one transaction.
Result<void> delete_meeting_chunks(database::Db& db, std::string_view meeting_id);
// Removes the old chunks, then inserts the new ones one statement at a time: a failure part-way
// leaves the chunks before it, the failing chunk's row without its vector when that insert
// failed. Answers the number of chunks given.
Result<std::int64_t> index_meeting_chunks(database::Db& db, std::string_view meeting_id,
                                          std::vector<TranscriptChunkInput> const& chunks, std::int64_t now_ms);
Result<std::vector<std::string>> indexed_meeting_ids(database::Db& db);
// The `count` nearest chunks: count is the vector table's k, so above 4,096 sqlite-vec refuses it.
Result<std::vector<TranscriptHit>> search_transcript_chunks(database::Db& db, std::span<float const> embedding,
                                                            std::int64_t count);
// A literal substring ("%" and "_" only match themselves), ASCII case ignored, newest first.
Result<std::vector<TranscriptHit>> search_transcript_chunks_like(database::Db& db, std::string_view query,
                                                                 std::int64_t limit);
std::string like_escape(std::string_view query);

}  // namespace tavro::search

template <>
struct tavro::JsonRead<tavro::search::TranscriptChunkInput> {
    static Result<tavro::search::TranscriptChunkInput> read(nlohmann::json const& value, ReadContext& context);
};
