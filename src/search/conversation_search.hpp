#pragma once
// Searching the conversation index: full text (every word of the query, best BM25 first) and
// vectors (nearest first), both within one profile and the page's filters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "database/sqlite.hpp"

namespace tavro::search {

inline constexpr std::uint32_t kDefaultSearchLimit = 20;

struct SearchFilters {
    std::optional<std::string> project_root{};
    std::optional<std::int64_t> after_ms{};
    std::optional<std::int64_t> before_ms{};
    std::vector<std::string> kinds{};  // empty: every kind
    bool include_archived = false;
};

struct ConversationHit {
    std::string message_id;
    std::string conversation_id;
    std::string kind;
    std::string role;
    std::optional<std::string> title;
    std::optional<std::string> agent_type;
    std::optional<std::string> project_root;
    std::int64_t timestamp = 0;
    std::int64_t seq = 0;
    std::string text;
    // Its conversation is archived (found only with "includeArchived").
    bool archived = false;
    float distance = 0;
};
void to_json(nlohmann::ordered_json& out, ConversationHit const& hit);
// A 32-bit float as JSON, written as its shortest decimal form ("1.4142135", not 1.41421353816986).
nlohmann::ordered_json float_json(float value);

// Each White_Space-separated word in double quotes, its own quotes doubled: FTS5 strings, never
// operators or column filters.
std::string fts_query(std::string_view query);

struct FilterClause {
    std::string sql;
    std::vector<std::variant<std::string, std::int64_t>> params;
};
FilterClause build_filter_clause(std::string_view profile_id, SearchFilters const& filters);

// The vector table's candidates for a limit: min(max(5 x limit, 50), 500).
std::int64_t knn_candidates(std::uint32_t limit);

Result<std::vector<ConversationHit>> search_fts(database::Db& db, std::string_view profile_id, std::string_view query,
                                                SearchFilters const& filters, std::uint32_t limit);
// The nearest candidates of the whole file, every profile's, before the profile and the
// filters: a profile whose chunks are all further away gets fewer hits or none.
Result<std::vector<ConversationHit>> search_semantic(database::Db& db, std::string_view profile_id,
                                                     std::span<float const> embedding, SearchFilters const& filters,
                                                     std::uint32_t limit);

}  // namespace tavro::search

template <>
struct tavro::JsonRead<tavro::search::SearchFilters> {
    static Result<tavro::search::SearchFilters> read(nlohmann::json const& value, ReadContext& context);
};
