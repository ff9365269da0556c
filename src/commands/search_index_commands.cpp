// Search indexes: the commands of this subsystem.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/app_handle.hpp"
#include "core/app_paths.hpp"
#include "core/joinable_task.hpp"
#include "core/run_blocking.hpp"
#include "database/connection.hpp"
#include "database/db_jobs.hpp"
#include "search/chunker.hpp"
#include "search/code_index.hpp"
#include "search/conversation_index.hpp"
#include "search/conversation_search.hpp"
#include "search/conversation_upkeep.hpp"
#include "search/indexer.hpp"
#include "search/source_outline.hpp"
#include "search/transcript_index.hpp"
#include "search/vector_store.hpp"

namespace tavro::commands {

namespace {

using database::Db;
using nlohmann::ordered_json;
// Serves the commands that fill, search and clean three kinds of index: conversations, meeting
// transcripts and the code of a project. Most handlers open the index they need for that one call,
// hand the work to the search module and turn its result into JSON. Handlers that also read the
// chat database, or that read files for outlines, are coroutines which move the slow part to a job
// and resume with its result. TRY and CO_TRY end a handler at the first error, so later steps can
// rely on the earlier ones having succeeded.
template <class T>
using Task = boost::asio::awaitable<Result<T>>;

// Passed to every run_db call in this file, so failed chat database jobs are all reported in the
// same way.
constexpr auto kChatJob = database::JobFailureText::TaskFailure;

std::filesystem::path const& data_dir_of(AppHandle& app) { return app.paths().data_dir(); }

template <class T>
ordered_json array_of(std::vector<T> const& items) {
    // Starting from an explicit array makes an empty vector come out as [] and not as null.
    ordered_json out = ordered_json::array();
    for (auto const& item : items)
        out.push_back(item);
    return out;
}

std::uint64_t get_embedding_dimension() { return search::kEmbeddingDim; }

// Searches by text, so it needs no embedding. Missing filters become a default SearchFilters and a
// missing limit becomes kDefaultSearchLimit, as in the semantic search below.
Result<ordered_json> search_conversations_fts(AppHandle& app, std::string const& profile_id, std::string const& query,
                                              std::optional<search::SearchFilters> const& filters,
                                              std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    auto hits = TRY(search::search_fts(db, profile_id, query, filters.value_or(search::SearchFilters{}),
                                       limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

// The counterpart of search_conversations_fts for a query that the caller has already turned into
// a vector; no embedding is computed here.
Result<ordered_json> search_conversations(AppHandle& app, std::string const& profile_id,
                                          std::vector<float> const& query_embedding,
                                          std::optional<search::SearchFilters> const& filters,
                                          std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_index_db(data_dir_of(app)));
    auto hits = TRY(search::search_semantic(db, profile_id, query_embedding, filters.value_or(search::SearchFilters{}),
                                            limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

// Gives the caller the chunks that still need a vector. The "chunkId" of each is what
// index_conversation_embeddings expects back with the finished embedding. Without a limit, the
// batch size is the default search limit.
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
    // The lambda captures by reference, which holds because the coroutine awaits the job before
    // its frame, and with it profile_id, goes away.
    auto job = [&]() -> Result<search::Backlog> {
        auto db = TRY(search::open_index_db(data_dir_of(app)));
        return search::unembedded_chunk_backlog(db, profile_id);
    };
    auto counted = co_await run_blocking(app.runtime(), job);
    auto backlog = CO_TRY(std::move(counted));
    // "vectorSearch" is null when the backlog carries no text for it, so the key is present in
    // both cases.
    co_return ordered_json{{"chunks", backlog.chunks},
                           {"chars", backlog.chars},
                           {"vectorSearch", backlog.vector_search ? ordered_json(*backlog.vector_search) : nullptr}};
}

// Brings the conversation index into line with the chat database, then adds what is missing and
// returns the result of that indexing. The steps alternate between the two databases and each is
// awaited before the next starts. A failure ends the run there, but clean-up that has already
// finished is not undone by this function.
Task<std::uint64_t> backfill_conversation_fts(AppHandle& app, std::string profile_id) {
    // Lives in the coroutine frame and not in a job, so one connection serves all the index steps.
    // It is empty until the first job fills it, and the dereferences below depend on the CO_TRY
    // that follows that job.
    std::optional<Db> index;
    auto opening = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        index.emplace(TRY(search::open_index_db(data_dir_of(app))));
        return {};
    });
    CO_TRY(std::move(opening));
    // The index's messages first: one indexed after this read is never taken for a gone one.
    auto read_indexed = co_await run_blocking(app.runtime(), [&] { return search::indexed_message_ids(*index); });
    auto const indexed = CO_TRY(std::move(read_indexed));
    struct ChatFacts {
        search::ConversationIdSet out;  // private-model and privileged conversations
        std::unordered_set<std::string> stored;
    };
    // Both facts are gathered in one chat database job and returned by value, so the later index
    // jobs work from this result without holding the chat connection.
    auto read_facts = co_await database::run_db(app, kChatJob, [](Db& chat) -> Result<ChatFacts> {
        ChatFacts facts{.out = TRY(search::private_model_conversation_ids(chat)), .stored = {}};
        // The merge forms a union: with private {a, b} and privileged {b, c}, the set ends as {a,
        // b, c}. A conversation needs to be in only one of them to be kept out of the index.
        facts.out.merge(TRY(search::privileged_conversation_ids(chat)));
        facts.stored = TRY(search::stored_message_ids(chat));
        return facts;
    });
    auto const facts = CO_TRY(std::move(read_facts));
    auto const& private_ids = facts.out;
    // Index rows follow their messages out: private and privileged conversations, messages gone
    // from "chat.db" (the cap, deletes, a delete that failed earlier), vectors without a chunk.
    auto purging = co_await run_blocking(app.runtime(), [&]() -> Result<void> {
        // The clean-up looks at the whole index, as none of these calls takes the profile_id.
        // Orphan vectors go last, so that vectors left behind by the two removals before it are
        // covered as well.
        TRY(search::purge_private_conversations(*index, private_ids));
        // With indexed ids {1, 2, 3} and stored ids {1, 3, 4}, message 2 is the gone one. Message
        // 4 is merely not indexed yet and is a matter for the step that adds messages.
        TRY(search::remove_gone_messages(*index, indexed, facts.stored));
        TRY(search::delete_orphan_vectors(*index));
        return {};
    });
    CO_TRY(std::move(purging));
    // Only this read is limited to the profile. It comes after the clean-up, so a failed purge
    // stops the run before any message is loaded for indexing.
    auto read_messages =
        co_await database::run_db(app, kChatJob, [&](Db& chat) { return search::backfill_messages(chat, profile_id); });
    auto const messages = CO_TRY(std::move(read_messages));
    auto indexing = co_await run_blocking(app.runtime(), [&]() -> Result<std::uint64_t> {
        // The private ids are passed again because purging only removes old rows; the messages
        // just read could otherwise bring such a conversation back into the index.
        return search::index_unindexed_messages(*index, messages, private_ids, system_clock());
    });
    co_return indexing;
}

// Copies the title and the archived flag from the chat database to the index. The chat read
// finishes before the index is opened, so the two databases are never used in the same job.
Task<void> update_conversation_index_meta(AppHandle& app, std::string conversation_id) {
    auto read = co_await database::run_db(
        app, kChatJob, [&](Db& chat) { return search::load_conversation_meta(chat, conversation_id); });
    auto const meta = CO_TRY(std::move(read));
    // An absent conversation is not a database error: the read succeeds with an empty value.
    // Without this check the job below would dereference it.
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
    // Transcripts have a database of their own, opened by open_transcript_db, so the conversation
    // handlers above never touch these rows.
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    // The time is taken once, so the whole set of chunks is handed over with a single timestamp.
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

// Takes the query as text and needs no embedding, so it can be used where search_transcripts has
// no vector to work with.
Result<ordered_json> search_transcripts_like(AppHandle& app, std::string const& query,
                                             std::optional<std::uint32_t> limit) {
    auto db = TRY(search::open_transcript_db(data_dir_of(app)));
    auto hits = TRY(search::search_transcript_chunks_like(db, query, limit.value_or(search::kDefaultSearchLimit)));
    return array_of(hits);
}

// ---- The code index: answered directly, so its commands never overlap (its files have no busy timeout) ----

// The counts, and "vectorSearch": null, or the text every vector call fails with.
Result<ordered_json> index_status(Db& db) {
    // The parentheses matter: with braces, nlohmann json may read the value as a one-element list
    // and build an array, and the string key on a later line needs an object.
    ordered_json status(TRY(search::code_index_stats(db)));
    auto unavailable = search::vector_search_unavailable(db);
    status["vectorSearch"] = unavailable ? ordered_json(std::move(*unavailable)) : nullptr;
    return status;
}

// Answers with the same status object as get_index_status, so a caller need not ask again after
// the set-up.
Result<ordered_json> init_project_index(AppHandle& app, std::string const& project_path) {
    auto db = TRY(search::init_code_index(data_dir_of(app), project_path));
    return index_status(db);
}

Result<bool> has_project_index(AppHandle& app, std::string const& project_path) {
    auto const path = TRY(search::code_index_path(data_dir_of(app), project_path));
    std::error_code error;
    // Only the error code decides, so the returned status is dropped. On Linux a missing file sets
    // it, which gives false; so does a path that cannot be examined, without failing the command.
    // The file is not opened, so true says nothing about its contents.
    [[maybe_unused]] auto const status = std::filesystem::status(path, error);
    return !error;
}

Result<ordered_json> get_index_status(AppHandle& app, std::string const& project_path) {
    auto db = TRY(search::open_code_index(data_dir_of(app), project_path));
    return index_status(db);
}

Result<std::int64_t> index_chunk(AppHandle& app, std::string const& project_path, search::CodeChunkInput const& chunk) {
    // Checked before the index is opened, so a vector of the wrong length costs no database work
    // and the caller learns both sizes.
    if (chunk.embedding.size() != search::kEmbeddingDim) {
        return fail(ErrorKind::InvalidInput, fmt::format("Embedding dimension mismatch: expected {}, got {}",
                                                         search::kEmbeddingDim, chunk.embedding.size()));
    }
    auto db = TRY(search::open_code_index(data_dir_of(app), project_path));
    return search::insert_code_chunk(db, chunk, database::database_now_ms(system_clock()));
}

Result<std::vector<std::int64_t>> index_chunks(AppHandle& app, std::string const& project_path,
                                               std::vector<search::CodeChunkInput> const& chunks) {
    auto db = TRY(search::open_code_index(data_dir_of(app), project_path));
    std::vector<std::int64_t> ids;
    ids.reserve(chunks.size());
    // Each chunk is checked just before its own insert. If the third of five has the wrong length,
    // the inserts of the first two have already run, and the call returns the error and no ids. On
    // success, ids[i] belongs to chunks[i].
    for (auto const& chunk : chunks) {
        if (chunk.embedding.size() != search::kEmbeddingDim) {
            return fail(ErrorKind::InvalidInput,
                        fmt::format("Embedding dimension mismatch for {}: expected {}, got {}", chunk.file_path,
                                    search::kEmbeddingDim, chunk.embedding.size()));
        }
        ids.push_back(TRY(search::insert_code_chunk(db, chunk, database::database_now_ms(system_clock()))));
    }
    return ids;
}

Result<ordered_json> search_codebase(AppHandle& app, std::string const& project_path,
                                     std::vector<float> const& query_embedding, std::uint64_t limit) {
    if (query_embedding.size() != search::kEmbeddingDim) {
        return fail(ErrorKind::InvalidInput, fmt::format("Query embedding dimension mismatch: expected {}, got {}",
                                                         search::kEmbeddingDim, query_embedding.size()));
    }
    auto db = TRY(search::open_code_index(data_dir_of(app), project_path));
    // The limit arrives unsigned but the search takes a signed count. A limit of 20 stays 20,
    // while 18446744073709551615 is cut to 9223372036854775807; a bare cast would turn it into -1.
    auto const k = static_cast<std::int64_t>(
        std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    auto results = TRY(search::search_code_chunks(db, query_embedding, k));
    return array_of(results);
}

bool file_needs_reindex(AppHandle& app, std::string const& project_path, std::string const& file_path,
                        std::string const& file_hash) {
    auto db = search::open_code_index(data_dir_of(app), project_path);
    // An index that cannot be opened counts as out of date. The answer is a plain bool, so this
    // handler never reports the error itself and the caller is simply told to index the file.
    if (!db) return true;
    return search::file_needs_reindex(*db, file_path, file_hash);
}

Result<std::int64_t> delete_file_index(AppHandle& app, std::string const& project_path, std::string const& file_path) {
    auto db = TRY(search::open_code_index(data_dir_of(app), project_path));
    return search::delete_file_chunks(db, file_path);
}

// ---- Project files: answered directly, a whole walk included ----

ordered_json discover_project_files(std::string const& project_path) {
    return array_of(search::discover_project_files(project_path));
}

std::string compute_file_hash(std::string const& content) { return search::fingerprint(content); }

Result<ordered_json> chunk_file(search::DiscoveredFile const& file) {
    return ordered_json(TRY(search::chunk_discovered_file(file)));
}

// The two numbers go out as an array and not as an object, so their order is the contract: 12
// chunks and 3400 tokens give [12, 3400].
ordered_json estimate_indexing(std::vector<search::DiscoveredFile> const& files) {
    auto const [chunks, tokens] = search::estimate_indexing_work(files);
    return ordered_json::array({chunks, tokens});
}

// ---- Source outlines ----

Result<ordered_json> tavro_index_source(std::string const& path, std::string const& source) {
    return ordered_json(TRY(search::build_source_outline(path, source)));
}

// The read on the blocking pool, the outline back on the run-time.
boost::asio::awaitable<Result<search::SourceOutline>> read_and_index_file(Runtime& runtime, std::string path) {
    // The job refers to path in this coroutine's frame. That holds because path is a by-value
    // parameter and the job is awaited before the function goes on.
    auto reading = run_blocking(runtime, [&]() { return search::read_utf8_file(path); });
    auto text = co_await std::move(reading);
    // Only a failed read gets the "failed to read" text with the path; an error from building the
    // outline is returned as it is.
    if (!text) co_return fail(ErrorKind::Io, fmt::format("failed to read {}: {}", path, text.error().message));
    co_return search::build_source_outline(path, *text);
}

Task<ordered_json> tavro_index_file(AppHandle& app, std::string path) {
    auto outline = co_await read_and_index_file(app.runtime(), std::move(path));
    co_return ordered_json(CO_TRY(std::move(outline)));
}

// At most this many files of a batch are read at once, so a long batch leaves the blocking pool
// to everyone else.
constexpr std::size_t kBatchReadsAtOnce = 8;

// Each read its own blocking job, at most kBatchReadsAtOnce in flight; the answers in the order
// of `paths`.
Task<ordered_json> tavro_batch_index_files(AppHandle& app, std::vector<std::string> paths) {
    using Reading = JoinableTask<Result<search::SourceOutline>>;
    // One slot per path, sized up front, so slot i always belongs to paths[i] and the vector never
    // grows while tasks run. A slot stays empty until its read is started.
    std::vector<std::optional<Reading>> tasks(paths.size());
    auto const start = [&](std::size_t i) {
        // The path is copied into the new coroutine, since read_and_index_file takes it by value,
        // so the task does not depend on the caller's vector.
        tasks[i].emplace(Reading::spawn(app.runtime().executor(), read_and_index_file(app.runtime(), paths[i])));
    };
    // Opens the first window. The minimum covers short batches: three paths start three reads, and
    // an empty list starts none and returns [].
    for (std::size_t i = 0; i < std::min(kBatchReadsAtOnce, paths.size()); ++i)
        start(i);
    ordered_json out = ordered_json::array();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        // Tasks are joined in the order of the paths, not as they finish. A slow first file
        // therefore holds back the start of the ninth even when the others are done.
        auto joined = co_await tasks[i]->join();
        tasks[i].reset();
        // Each join makes room for one more read. With ten paths, 0 to 7 start at once, joining 0
        // starts 8, joining 1 starts 9, and later joins start nothing. Every slot is thus filled
        // before the loop reaches it, which the join above relies on.
        if (i + kBatchReadsAtOnce < paths.size()) start(i + kBatchReadsAtOnce);
        // There are two layers of failure. This text stands when the task itself did not deliver;
        // otherwise it is replaced by the task's own result, which may in turn be an error from
        // the read or the outline.
        Result<search::SourceOutline> outline =
            fail(ErrorKind::Internal, fmt::format("failed to read {}: background task failed", paths[i]));
        if (joined) outline = std::move(*joined);
        // A failed file does not end the batch. It gets an entry like the others, with "outline"
        // null and "error" set, so the answer has exactly one entry per path, in the same
        // positions.
        if (outline) {
            out.push_back(ordered_json{{"path", paths[i]}, {"outline", *outline}, {"error", nullptr}});
        } else {
            out.push_back(ordered_json{{"path", paths[i]}, {"outline", nullptr}, {"error", outline.error().message}});
        }
    }
    co_return out;
}

}  // namespace

// Handlers returning a plain value or a Result are registered with direct, and the five that
// return an awaitable with async. Moving a code index handler to async would let its calls
// overlap, which the direct form rules out. The names follow the parameter order and leave out the
// AppHandle&.
void register_search_index_commands(CommandRegistrar& reg) {
    reg.direct("tavro_index_source", &tavro_index_source, "path source");
    reg.direct("compute_file_hash", &compute_file_hash, "content");
    reg.direct("estimate_indexing", &estimate_indexing, "files");
    reg.direct("chunk_file", &chunk_file, "file");
    reg.direct("discover_project_files", &discover_project_files, "project_path");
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
    reg.direct("search_codebase", &search_codebase, "project_path query_embedding limit");
    reg.direct("file_needs_reindex", &file_needs_reindex, "project_path file_path file_hash");
    reg.direct("delete_file_index", &delete_file_index, "project_path file_path");
    reg.direct("index_chunks", &index_chunks, "project_path chunks");
    reg.direct("index_chunk", &index_chunk, "project_path chunk");
    reg.direct("has_project_index", &has_project_index, "project_path");
    reg.direct("get_index_status", &get_index_status, "project_path");
    reg.direct("init_project_index", &init_project_index, "project_path");
    reg.async("tavro_batch_index_files", &tavro_batch_index_files, "paths");
    reg.async("tavro_index_file", &tavro_index_file, "path");
    reg.async("conversation_embedding_backlog", &conversation_embedding_backlog, "profile_id");
    reg.async("backfill_conversation_fts", &backfill_conversation_fts, "profile_id");
    reg.async("update_conversation_index_meta", &update_conversation_index_meta, "conversation_id");
}

}  // namespace tavro::commands
