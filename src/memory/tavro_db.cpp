#include "memory/tavro_db.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/unicode.hpp"
#include "credentials/credential_descriptors.hpp"
#include "credentials/credential_store.hpp"

namespace tavro::memory {
namespace {

constexpr std::size_t kErrorBodyBytes = 500;
// The publisher answers a statement or fails; a reply that stays silent this long is a dead one.
constexpr std::int64_t kQuerySilenceMs = 300'000;

constexpr std::string_view kSelectColumns =
    "SELECT pref_key, pref_type, description, content, source_file, updated_at FROM claude_agent_preferences";

Error parse_error(std::string_view what) {
    return Error{fmt::format("TavroDB response parse error: {}", what), ErrorKind::InvalidInput, std::nullopt};
}

Result<QueryResult> decode_envelope(std::string_view body) {
    auto document = parse_strict(body);
    if (!document) return fail(parse_error(document.error().message));
    auto const& root = document->root();
    if (!root.is_object())
        return fail(parse_error("invalid type: " + describe_json_value(root) + ", expected an object"));
    auto data = root.find("data");
    if (data == root.end()) return fail(parse_error("missing field `data`"));
    if (!data->is_object())
        return fail(parse_error("invalid type: " + describe_json_value(*data) + ", expected an object"));
    auto columns = data->find("columns");
    auto row_count = data->find("row_count");
    auto rows = data->find("rows");
    if (columns == data->end()) return fail(parse_error("missing field `columns`"));
    if (row_count == data->end()) return fail(parse_error("missing field `row_count`"));
    if (rows == data->end()) return fail(parse_error("missing field `rows`"));
    QueryResult result;
    auto names = read_value<std::vector<std::string>>(*columns);
    if (!names) return fail(parse_error(names.error().message));
    result.columns = std::move(*names);
    auto count = read_value<std::uint64_t>(*row_count);
    if (!count) return fail(parse_error(count.error().message));
    result.row_count = *count;
    if (!rows->is_array())
        return fail(parse_error("invalid type: " + describe_json_value(*rows) + ", expected a sequence"));
    result.rows.reserve(rows->size());
    for (auto const& row : *rows) {
        if (!row.is_array())
            return fail(parse_error("invalid type: " + describe_json_value(row) + ", expected a sequence"));
        result.rows.emplace_back(row.begin(), row.end());
    }
    return result;
}

std::optional<std::string> non_empty_text(std::vector<nlohmann::json> const& row, std::size_t index) {
    if (index >= row.size() || !row[index].is_string()) return std::nullopt;
    auto text = row[index].get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

void to_json(nlohmann::json& json, QueryResult const& result) {
    // Sorted keys give the declared order: "columns", "row_count", "rows".
    nlohmann::json rows = nlohmann::json::array();
    for (auto const& row : result.rows)
        rows.push_back(nlohmann::json(row));
    json = nlohmann::json{{"columns", result.columns}, {"row_count", result.row_count}, {"rows", std::move(rows)}};
}

void to_json(nlohmann::ordered_json& json, ClaudeMemoryPreference const& preference) {
    auto optional = [](std::optional<std::string> const& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    json = nlohmann::ordered_json{{"pref_key", preference.pref_key},
                                  {"pref_type", preference.pref_type},
                                  {"description", optional(preference.description)},
                                  {"content", preference.content},
                                  {"source_file", optional(preference.source_file)},
                                  {"updated_at", optional(preference.updated_at)}};
}

TavroDbSqlClient::TavroDbSqlClient(std::string api_key, std::unique_ptr<http::HttpClient> http)
    : m_api_key(std::move(api_key)), m_http(std::move(http)) {}
TavroDbSqlClient::TavroDbSqlClient(TavroDbSqlClient&&) noexcept = default;
TavroDbSqlClient& TavroDbSqlClient::operator=(TavroDbSqlClient&&) noexcept = default;
TavroDbSqlClient::~TavroDbSqlClient() = default;

std::string query_http_error(int status, std::string_view body) {
    std::string text(body);
    if (text.size() > kErrorBodyBytes) text = unicode::cut_to_bytes(text, kErrorBodyBytes) + "…";
    return fmt::format("TavroDB query returned HTTP {}: {}", status, text);
}

boost::asio::awaitable<Result<QueryResult>> TavroDbSqlClient::run_sql(TavroDbConfig config, std::string query,
                                                                      bool read_only) {
    nlohmann::ordered_json body{{"project_id", config.project_id},
                                {"branch_id", config.branch_id},
                                {"database", config.database},
                                {"query", query},
                                {"read_only", read_only}};
    http::Request request;
    request.method = "POST";
    request.url = vendor_api_origin() + std::string(kQueryPath);
    request.headers = {{"Authorization", "Bearer " + m_api_key, http::Sensitive::Yes},
                       {"Content-Type", "application/json", http::Sensitive::No}};
    request.body = write_json(body);
    request.body_presence = http::BodyPresence::Present;
    request.read_timeout_ms = kQuerySilenceMs;
    auto opening = m_http->open(std::move(request));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return fail(ErrorKind::Network, fmt::format("TavroDB query request failed: {}", opened.error().message));
    int const status = opened->head().status;
    bool const success = status >= 200 && status <= 299;
    std::string reply;
    std::optional<std::string> read_failure;
    bool too_large = false;
    while (true) {
        auto next = co_await opened->next_chunk();
        if (!next) {
            read_failure = next.error().message;
            break;
        }
        if (!*next) break;
        reply += **next;
        if (reply.size() > kQueryReplyLimit) {
            too_large = true;
            read_failure = fmt::format("the reply is over {} bytes", kQueryReplyLimit);
            break;
        }
    }
    if (!success) {
        // An unreadable error body counts as empty; a long one is cut anyway.
        if (read_failure && !too_large) reply.clear();
        co_return fail(ErrorKind::Http, query_http_error(status, reply));
    }
    if (read_failure) co_return fail(parse_error(*read_failure));
    co_return decode_envelope(reply);
}

Result<TavroDbSqlClient> build_sql_client(AppHandle const& app, std::string_view profile_id) {
    auto descriptor = TRY(CredentialDescriptor::profile(profile_id, ProfileCredentialKind::SkillApiKey));
    auto secret = TRY(credential_store::read(app, descriptor));
    if (!secret || secret->expose().empty()) {
        return fail(ErrorKind::Unauthorized,
                    "TavroDB API key not available — log in to Tavro Desktop so the key is provisioned");
    }
    auto http = TRY(http::HttpClient::create(app.runtime().executor()));
    return TavroDbSqlClient(std::string(secret->expose()), std::move(http));
}

Result<std::string> sql_literal(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::InvalidInput, "a memory value holding U+0000 cannot be stored in TavroDB");
    }
    bool const escaped = value.find('\\') != std::string_view::npos;
    std::string out;
    out.reserve(value.size() + 3);
    if (escaped) out.push_back('E');
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') out.push_back('\'');
        if (escaped && c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

Result<std::string> build_recall_preference_sql(std::string_view project_path, std::string_view pref_key) {
    auto project = TRY(sql_literal(project_path));
    auto key = TRY(sql_literal(pref_key));
    return fmt::format("{} WHERE project_path = {} AND pref_key = {} LIMIT 1;", kSelectColumns, project, key);
}

Result<std::string> build_upsert_preference_sql(std::string_view project_path, std::string_view pref_key,
                                                std::string_view pref_type, std::optional<std::string_view> description,
                                                std::string_view content, std::string_view source_file) {
    auto project = TRY(sql_literal(project_path));
    auto key = TRY(sql_literal(pref_key));
    auto type = TRY(sql_literal(pref_type));
    std::string described = "NULL";
    if (description) described = TRY(sql_literal(*description));
    auto body = TRY(sql_literal(content));
    auto source = TRY(sql_literal(source_file));
    return fmt::format(
        "INSERT INTO claude_agent_preferences (project_path, pref_key, pref_type, description, content, source_file, "
        "updated_at) VALUES ({}, {}, {}, {}, {}, {}, now()) ON CONFLICT (project_path, pref_key) DO UPDATE SET "
        "pref_type = EXCLUDED.pref_type, description = EXCLUDED.description, content = EXCLUDED.content, "
        "source_file = EXCLUDED.source_file, updated_at = now();",
        project, key, type, described, body, source);
}

Result<std::string> build_select_preferences_sql(std::string_view project_path) {
    auto project = TRY(sql_literal(project_path));
    return fmt::format("{} WHERE project_path = {} ORDER BY updated_at DESC NULLS LAST, pref_key;", kSelectColumns,
                       project);
}

Result<ClaudeMemoryPreference> preference_from_query_row(std::vector<nlohmann::json> const& row) {
    auto text_at = [&](std::size_t index) -> std::optional<std::string> {
        if (index >= row.size() || !row[index].is_string()) return std::nullopt;
        return row[index].get<std::string>();
    };
    auto key = text_at(0);
    if (!key) return fail(ErrorKind::InvalidInput, "claude memory recall row missing pref_key");
    auto type = text_at(1);
    if (!type) return fail(ErrorKind::InvalidInput, "claude memory recall row missing pref_type");
    auto content = text_at(3);
    if (!content) return fail(ErrorKind::InvalidInput, "claude memory recall row missing content");
    return ClaudeMemoryPreference{.pref_key = std::move(*key),
                                  .pref_type = std::move(*type),
                                  .description = non_empty_text(row, 2),
                                  .content = std::move(*content),
                                  .source_file = non_empty_text(row, 4),
                                  .updated_at = non_empty_text(row, 5)};
}

boost::asio::awaitable<Result<std::optional<ClaudeMemoryPreference>>> recall_preference_from_db(
    TavroDbSqlClient& client, TavroDbConfig config, std::string project_path, std::string pref_key) {
    auto statement = CO_TRY(build_recall_preference_sql(project_path, pref_key));
    auto querying = client.run_sql(std::move(config), std::move(statement), true);
    auto result = co_await std::move(querying);
    if (!result) {
        co_return fail(result.error().kind, fmt::format("tavrodb recall SELECT failed: {}", result.error().message));
    }
    if (result->rows.empty()) co_return std::optional<ClaudeMemoryPreference>{};
    auto preference = CO_TRY(preference_from_query_row(result->rows.front()));
    co_return std::optional<ClaudeMemoryPreference>(std::move(preference));
}

}  // namespace tavro::memory
