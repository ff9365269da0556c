/*
 * Turns a query and its filters into SQL over the index tables and the rows back into hits.
 * Full-text and vector search share one list of selected columns and one filter clause, and both
 * bind their values in the order of the question marks in the finished text. One function then
 * steps through the rows, whichever search ran. Filters come in from JSON and hits go out as JSON
 * at the two ends of this path.
 */
#include "search/conversation_search.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <tuple>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "search/vector_store.hpp"

namespace tavro::search {

using database::Db;

namespace {

// The hit columns; the distance is the eleventh.
#define TAVRO_HIT_COLUMNS                                                                                          \
    "c.message_id, c.conversation_id, c.kind, c.role, c.title, c.agent_type, c.project_root, c.timestamp, c.seq, " \
    "c.text, c.is_archived, "

using HitColumns = std::tuple<std::string, std::string, std::string, std::string, std::optional<std::string>,
                              std::optional<std::string>, std::optional<std::string>, std::int64_t, std::int64_t,
                              std::string, bool, double>;

// The visit picks the bind overload for the type held, so a text value is bound as text and a time
// as an integer.
Result<void> bind_param(database::Statement& statement, int index, std::variant<std::string, std::int64_t> const& p) {
    return std::visit([&](auto const& value) { return statement.bind(index, value); }, p);
}

// Unreadable rows are left out; the others keep their order.
Result<std::vector<ConversationHit>> read_hits(database::Statement& statement) {
    std::vector<ConversationHit> hits;
    while (true) {
        auto stepped = statement.step();
        // A failed step gives up the hits collected so far; only a row that cannot be converted is
        // skipped.
        if (!stepped) return fail(std::move(stepped).error());
        if (*stepped == database::StepResult::Done) break;
        auto row = statement.row<HitColumns>();
        if (!row) continue;
        // These names go by position: their order must match TAVRO_HIT_COLUMNS and HitColumns,
        // with the distance last.
        auto& [message, conversation, kind, role, title, agent, root, timestamp, seq, text, archived, distance] = *row;
        hits.push_back(ConversationHit{.message_id = std::move(message),
                                       .conversation_id = std::move(conversation),
                                       .kind = std::move(kind),
                                       .role = std::move(role),
                                       .title = std::move(title),
                                       .agent_type = std::move(agent),
                                       .project_root = std::move(root),
                                       .timestamp = timestamp,
                                       .seq = seq,
                                       .text = std::move(text),
                                       .archived = archived,
                                       .distance = static_cast<float>(distance)});
    }
    return hits;
}

// An absent value becomes JSON null, so its key is still present in the object.
nlohmann::ordered_json nullable(std::optional<std::string> const& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Goes through text because widening the float directly would show digits it never had: 0.1f would
// come out as 0.10000000149011612. to_chars writes "0.1", and strtod reads that as the double that
// prints as 0.1. The 64 bytes leave room for the terminator that to_chars does not write.
nlohmann::ordered_json float_json(float value) {
    char buffer[64];
    auto const written = std::to_chars(buffer, buffer + sizeof(buffer), value);
    *written.ptr = '\0';
    return nlohmann::ordered_json(std::strtod(buffer, nullptr));
}

void to_json(nlohmann::ordered_json& out, ConversationHit const& hit) {
    out = nlohmann::ordered_json::object();
    out["messageId"] = hit.message_id;
    out["conversationId"] = hit.conversation_id;
    out["kind"] = hit.kind;
    out["role"] = hit.role;
    out["title"] = nullable(hit.title);
    out["agentType"] = nullable(hit.agent_type);
    out["projectRoot"] = nullable(hit.project_root);
    out["timestamp"] = hit.timestamp;
    out["seq"] = hit.seq;
    out["text"] = hit.text;
    out["distance"] = float_json(hit.distance);
    out["isArchived"] = hit.archived;
}

// The words are joined by spaces, which FTS5 reads as AND. For example, say "hi" becomes "say"
// """hi""": the inner quotes are doubled and one more pair encloses the word. A blank query gives
// an empty string, which search_fts checks for.
std::string fts_query(std::string_view query) {
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += '"';
        out += word;
        out += '"';
        word.clear();
    };
    // The loop has no step of its own: next_scalar moves `at` past the character it reads, and
    // begin to `at` are that character's bytes.
    for (std::size_t at = 0; at < query.size();) {
        std::size_t const begin = at;
        char32_t const scalar = unicode::next_scalar(query, at);
        if (unicode::is_white_space(scalar)) {
            flush();
            continue;
        }
        // Adds one quote here; the append below adds the original, which makes the doubled pair.
        if (scalar == U'"') word += '"';
        word.append(query.substr(begin, at - begin));
    }
    // The last word has no white space after it to end it.
    flush();
    return out;
}

// Every piece starts with " AND", so the caller's text must already hold a condition. Each "?" is
// added together with its value, which keeps both in the same order. Two kinds and after_ms = 1000
// give a profile test, "IN (?,?)", "timestamp >= ?" and the archive test, with four values.
FilterClause build_filter_clause(std::string_view profile_id, SearchFilters const& filters) {
    FilterClause clause;
    clause.sql = " AND c.profile_id = ?";
    clause.params.emplace_back(std::string(profile_id));
    // An empty IN list would match no row, so without kinds the condition is left out.
    if (!filters.kinds.empty()) {
        clause.sql += " AND c.kind IN (";
        for (std::size_t i = 0; i < filters.kinds.size(); ++i) {
            clause.sql += i == 0 ? "?" : ",?";
            clause.params.emplace_back(filters.kinds[i]);
        }
        clause.sql += ")";
    }
    if (filters.project_root) {
        clause.sql += " AND c.project_root = ?";
        clause.params.emplace_back(*filters.project_root);
    }
    // Both time bounds are inclusive: a message stamped exactly at either one is found.
    if (filters.after_ms) {
        clause.sql += " AND c.timestamp >= ?";
        clause.params.emplace_back(*filters.after_ms);
    }
    if (filters.before_ms) {
        clause.sql += " AND c.timestamp <= ?";
        clause.params.emplace_back(*filters.before_ms);
    }
    if (!filters.include_archived) clause.sql += " AND c.is_archived = 0";
    return clause;
}

// A limit of 5 gives 50, 20 gives 100 and 200 gives 500. The limit is widened before the
// multiplication, so a large one cannot wrap in 32 bits.
std::int64_t knn_candidates(std::uint32_t limit) {
    return std::min<std::int64_t>(std::max<std::int64_t>(5 * static_cast<std::int64_t>(limit), 50), 500);
}

// bm25 is lower for a better match, so plain ascending order puts the best first. Hits from here
// carry a distance of 0, which says nothing about their rank.
Result<std::vector<ConversationHit>> search_fts(Db& db, std::string_view profile_id, std::string_view query,
                                                SearchFilters const& filters, std::uint32_t limit) {
    auto const match = fts_query(query);
    if (match.empty()) return std::vector<ConversationHit>{};
    auto const clause = build_filter_clause(profile_id, filters);
    // The text is ours: fixed pieces and one "?" per value.
    auto statement = TRY(db.prepare_cached("SELECT " TAVRO_HIT_COLUMNS
                                           "0.0 AS distance FROM conv_fts f JOIN conv_chunks c ON c.id = f.rowid "
                                           "WHERE conv_fts MATCH ?" +
                                           clause.sql + " ORDER BY bm25(conv_fts) LIMIT ?"));
    // SQLite numbers parameters from 1, hence the increment before each use.
    int index = 0;
    TRY(statement.bind(++index, match));
    for (auto const& param : clause.params)
        TRY(bind_param(statement, ++index, param));
    TRY(statement.bind(++index, static_cast<std::int64_t>(limit)));
    // The result is held rather than unwrapped, so the cached statement is reset after a failed
    // read too.
    auto hits = read_hits(statement);
    statement.reset();
    return hits;
}

// The inner query takes the k nearest vectors, and the join and filters then thin them out. With a
// limit of 20, k is 100, and at most 20 of the survivors are answered. A vector whose chunk is
// gone drops out in the join.
Result<std::vector<ConversationHit>> search_semantic(Db& db, std::string_view profile_id,
                                                     std::span<float const> embedding, SearchFilters const& filters,
                                                     std::uint32_t limit) {
    // Comes before the statement is prepared, so a missing extension is reported by its own
    // message and not as an SQL error.
    TRY(require_vector_search(db));
    auto const clause = build_filter_clause(profile_id, filters);
    // "WHERE 1=1" gives the filter clause's leading " AND" something to follow.
    auto statement = TRY(db.prepare_cached("SELECT " TAVRO_HIT_COLUMNS
                                           "knn.distance FROM (SELECT chunk_id, distance FROM conv_embeddings "
                                           "WHERE embedding MATCH ? AND k = ?) knn "
                                           "JOIN conv_chunks c ON c.id = knn.chunk_id WHERE 1=1" +
                                           clause.sql + " ORDER BY knn.distance LIMIT ?"));
    auto const blob = embedding_to_blob(embedding);
    int index = 0;
    TRY(statement.bind(++index, database::BlobRef{blob}));
    TRY(statement.bind(++index, knn_candidates(limit)));
    for (auto const& param : clause.params)
        TRY(bind_param(statement, ++index, param));
    TRY(statement.bind(++index, static_cast<std::int64_t>(limit)));
    auto hits = read_hits(statement);
    statement.reset();
    return hits;
}

}  // namespace tavro::search

// Left-out fields narrow nothing, except that archived conversations stay hidden until
// "includeArchived" is true.
tavro::Result<tavro::search::SearchFilters> tavro::JsonRead<tavro::search::SearchFilters>::read(
    nlohmann::json const& value, ReadContext& context) {
    ObjectReader object(value, context, "struct SearchFilters");
    search::SearchFilters filters{.project_root = object.optional<std::string>("projectRoot"),
                                  .after_ms = object.optional<std::int64_t>("afterMs"),
                                  .before_ms = object.optional<std::int64_t>("beforeMs"),
                                  .kinds = object.optional_or<std::vector<std::string>>("kinds", {}),
                                  .include_archived = object.optional_or<bool>("includeArchived", false)};
    return object.finish(std::move(filters));
}
