#pragma once
// The user's hosted database (TavroDB) as agent memory reaches it: one HTTPS request per statement
// to the vendor's query publisher, authorised with the profile's skill API key, never a database
// connection. Also the three statements of the memory table and the recall of one entry.
//
// The publisher takes no parameters, so values travel inside the statement text: every value goes
// through sql_literal(), whatever its source (note bodies and file names are written by an agent).
//
// Threads: a client is used by one task at a time and dropped after its command or event.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/app_handle.hpp"
#include "core/http_client.hpp"
#include "core/result.hpp"

namespace tavro::memory {

// The database that holds the memory table: a plain value.
struct TavroDbConfig {
    std::string project_id;
    std::string branch_id;
    std::string database;
    bool operator==(TavroDbConfig const&) const = default;
};

// A reply's "data": "columns", "row_count", "rows" (keys in that order when sent to the page).
struct QueryResult {
    std::vector<std::string> columns;
    std::uint64_t row_count = 0;
    std::vector<std::vector<nlohmann::json>> rows;
};
void to_json(nlohmann::json& json, QueryResult const& result);

// One memory entry as the recall answers it.
struct ClaudeMemoryPreference {
    std::string pref_key;
    std::string pref_type;
    std::optional<std::string> description;
    std::string content;
    std::optional<std::string> source_file;
    std::optional<std::string> updated_at;
    bool operator==(ClaudeMemoryPreference const&) const = default;
};
void to_json(nlohmann::ordered_json& json, ClaudeMemoryPreference const& preference);

inline constexpr std::string_view kQueryPath = "/publishers/tavro-db/query";
// An answer larger than this is not a memory query's; the request fails instead of growing.
inline constexpr std::size_t kQueryReplyLimit = 64U << 20;

class TavroDbSqlClient {
public:
    TavroDbSqlClient(std::string api_key, std::unique_ptr<http::HttpClient> http);
    TavroDbSqlClient(TavroDbSqlClient&&) noexcept;
    TavroDbSqlClient& operator=(TavroDbSqlClient&&) noexcept;
    ~TavroDbSqlClient();

    // One POST of {"project_id","branch_id","database","query","read_only"}. Errors:
    // "TavroDB query request failed: {}", "TavroDB query returned HTTP {status}: {body cut to 500
    // bytes}…", "TavroDB response parse error: {}". No retry, no token refresh.
    boost::asio::awaitable<Result<QueryResult>> run_sql(TavroDbConfig config, std::string query, bool read_only);

private:
    std::string m_api_key;
    std::unique_ptr<http::HttpClient> m_http;
};

// A client for the profile's stored skill API key; "TavroDB API key not available — log in to
// Tavro Desktop so the key is provisioned" when there is none (or it is empty), the credential
// store's text otherwise.
Result<TavroDbSqlClient> build_sql_client(AppHandle const& app, std::string_view profile_id);

// The one literal writer: 'value' with quotes doubled; a value holding a backslash becomes
// E'value' with backslashes doubled too, so it reads the same whatever the server's
// standard_conforming_strings. A value holding U+0000 is refused (no server stores it).
Result<std::string> sql_literal(std::string_view value);

Result<std::string> build_recall_preference_sql(std::string_view project_path, std::string_view pref_key);
Result<std::string> build_upsert_preference_sql(std::string_view project_path, std::string_view pref_key,
                                                std::string_view pref_type, std::optional<std::string_view> description,
                                                std::string_view content, std::string_view source_file);
Result<std::string> build_select_preferences_sql(std::string_view project_path);

// Cells by position: 0 pref_key, 1 pref_type, 2 description, 3 content, 4 source_file, 5 updated_at.
Result<ClaudeMemoryPreference> preference_from_query_row(std::vector<nlohmann::json> const& row);

// The entry of `pref_key` in the project, nullopt when there is none.
boost::asio::awaitable<Result<std::optional<ClaudeMemoryPreference>>> recall_preference_from_db(
    TavroDbSqlClient& client, TavroDbConfig config, std::string project_path, std::string pref_key);

// The error text a failed query gives when a status is part of it ("HTTP 401").
std::string query_http_error(int status, std::string_view body);

}  // namespace tavro::memory
