// Search indexes: the commands of this subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/run_blocking.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "search/conversation_index.hpp"
#include "search/conversation_search.hpp"
#include "search/conversation_upkeep.hpp"
#include "search/transcript_index.hpp"
#include "search/vector_store.hpp"

namespace tavro::commands {

namespace {

using database::Db;
using nlohmann::ordered_json;
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

constexpr auto kChatJob = database::JobFailureText::TaskFailure;

std::filesystem::path const& data_dir_of(AppHandle& app) { return app.paths().data_dir(); }

template <class T>
ordered_json array_of(std::vector<T> const& items) {
    ordered_json out = ordered_json::array();
    for (auto const& item : items)
        out.push_back(item);
    return out;
}

std::uint64_t get_embedding_dimension() { return search::kEmbeddingDim; }

Result<ordered_json> search_conversations_fts(AppHandle& app, std::string const& profile_id, std::string const& query,
                                              std::optional<search::SearchFilters> const& filters,
                                              std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    auto hits = TRY(search::search_fts(db, profile_id, query, filters.value_or(search::SearchFilters{}),
                                       limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

Result<ordered_json> search_conversations(AppHandle& app, std::string const& profile_id,
                                          std::vector<float> const& query_embedding,
                                          std::optional<search::SearchFilters> const& filters,
                                          std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    auto hits = TRY(search::search_semantic(db, profile_id, query_embedding, filters.value_or(search::SearchFilters{}),
                                            limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

Result<ordered_json> unembedded_conversation_chunks(AppHandle& app, std::string const& profile_id,
                                                    std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    auto chunks = TRY(search::unembedded_chunk_batch(db, profile_id, limit.value_or(search::kDefaultSearchLimit)));
    ordered_json out = ordered_json::array();
    for (auto const& [id, text] : chunks)
        out.push_back(ordered_json{{"chunkId", id}, {"text", text}});
    return out;
}

Result<void> index_conversation_embeddings(AppHandle& app, std::int64_t chunk_id, std::vector<float> const& embedding) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    return search::insert_embedding(db, chunk_id, embedding);
}

Result<void> delete_conversation_index(AppHandle& app, std::string const& conversation_id) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    return search::delete_conversation_chunks(db, conversation_id);
}

Task<ordered_json> conversation_embedding_backlog(AppHandle& app, std::string profile_id) {
    auto job = [&]() -> Result<search::Backlog> {
        auto db = TRY(search::open_index_db(data_dir_of(app)));
        return search::unembedded_chunk_backlog(db, profile_id);
    };
    auto counted = co_await run_blocking(app.runtime(), job);
    auto backlog = CO_TRY(std::move(counted));
    co_return ordered_json{{"chunks", backlog.chunks}, {"chars", backlog.chars}};
}

Task<std::uint64_t> backfill_conversation_fts(AppHandle& app, std::string profile_id) {
    std::optional<Db> index;
    auto opening = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        index.emplace(TRY(search::open_index_db(data_dir_of(app))));
        return {};
    });
    CO_TRY(std::move(opening));
    auto read_private =
        co_await database::run_db(app, kChatJob, [](Db& chat) { return search::private_model_conversation_ids(chat); });
    auto const private_ids = CO_TRY(std::move(read_private));
    auto purging = co_await run_blocking(
        app.runtime(), [&]() -> Result<void> { return search::purge_private_conversations(*index, private_ids); });
    CO_TRY(std::move(purging));
    auto read_messages =
        co_await database::run_db(app, kChatJob, [&](Db& chat) { return search::backfill_messages(chat, profile_id); });
    auto const messages = CO_TRY(std::move(read_messages));
    auto indexing = co_await run_blocking(app.runtime(), [&]() -> Result<std::uint64_t> {
        return search::index_unindexed_messages(*index, messages, private_ids, system_clock());
    });
    co_return indexing;
}

Task<void> update_conversation_index_meta(AppHandle& app, std::string conversation_id) {
    auto read = co_await database::run_db(
        app, kChatJob, [&](Db& chat) { return search::load_conversation_meta(chat, conversation_id); });
    auto const meta = CO_TRY(std::move(read));
    if (!meta) co_return fail(ErrorKind::NotFound, "conversation not found");
    auto updating = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        auto db = TRY(search::open_index_db(data_dir_of(app)));
        return search::update_conversation_meta(db, conversation_id, meta->title, meta->archived);
    });
    co_return updating;
}

// ---- Transcripts ----

Result<std::int64_t> index_meeting_transcript(AppHandle& app, std::string const& meeting_id,
                                              std::vector<search::TranscriptChunkInput> const& chunks) {
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    return search::index_meeting_chunks(db, meeting_id, chunks, database::database_now_ms(system_clock()));
}

Result<void> delete_meeting_transcript_index(AppHandle& app, std::string const& meeting_id) {
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    return search::delete_meeting_chunks(db, meeting_id);
}

Result<std::vector<std::string>> indexed_transcript_meeting_ids(AppHandle& app) {
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    return search::indexed_meeting_ids(db);
}

Result<ordered_json> search_transcripts(AppHandle& app, std::vector<float> const& query_embedding,
                                        std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    auto hits = TRY(search::search_transcript_chunks(db, query_embedding, limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

Result<ordered_json> search_transcripts_like(AppHandle& app, std::string const& query,
                                             std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    auto hits = TRY(search::search_transcript_chunks_like(db, query, limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

}  // namespace

void register_search_index_commands(CommandRegistrar& reg) {
    reg.direct("tavro_index_source", not_available_yet);
    reg.direct("compute_file_hash", not_available_yet);
    reg.direct("estimate_indexing", not_available_yet);
    reg.direct("chunk_file", not_available_yet);
    reg.direct("discover_project_files", not_available_yet);
    reg.direct("delete_conversation_index", &delete_conversation_index, "conversation_id");
    reg.direct("unembedded_conversation_chunks", &unembedded_conversation_chunks, "profile_id limit");
    reg.direct("index_conversation_embeddings", &index_conversation_embeddings, "chunk_id embedding");
    reg.direct("search_conversations", &search_conversations, "profile_id query_embedding filters limit");
    reg.direct("search_conversations_fts", &search_conversations_fts, "profile_id query filters limit");
    reg.direct("delete_meeting_transcript_index", &delete_meeting_transcript_index, "meeting_id");
    reg.direct("indexed_transcript_meeting_ids", &indexed_transcript_meeting_ids);
    reg.direct("search_transcripts_like", &search_transcripts_like, "query limit");
    reg.direct("search_transcripts", &search_transcripts, "query_embedding limit");
    reg.direct("index_meeting_transcript", &index_meeting_transcript, "meeting_id chunks");
    reg.direct("get_embedding_dimension", &get_embedding_dimension);
    reg.direct("search_codebase", not_available_yet);
    reg.direct("file_needs_reindex", not_available_yet);
    reg.direct("delete_file_index", not_available_yet);
    reg.direct("index_chunks", not_available_yet);
    reg.direct("index_chunk", not_available_yet);
    reg.direct("has_project_index", not_available_yet);
    reg.direct("get_index_status", not_available_yet);
    reg.direct("init_project_index", not_available_yet);
    reg.async("tavro_batch_index_files", not_available_yet);
    reg.async("tavro_index_file", not_available_yet);
    reg.async("conversation_embedding_backlog", &conversation_embedding_backlog, "profile_id");
    reg.async("backfill_conversation_fts", &backfill_conversation_fts, "profile_id");
    reg.async("update_conversation_index_meta", &update_conversation_index_meta, "conversation_id");
}

}  // namespace tavro::commands
