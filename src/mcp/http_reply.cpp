/*
 * Picks one JSON-RPC response out of a reply body that arrives in pieces. The caller passes chunks
 * to feed() until it yields something or the body ends, then calls finish(). A JSON body is
 * gathered whole and parsed at the end, while an event stream is parsed event by event, so its
 * response can come out before the stream closes. Both ways match through response_for(), and
 * result_of() turns the matched object into a value or an error.
 */
#include "mcp/http_reply.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/sse.hpp"
#include "core/unicode.hpp"

namespace tavro::mcp {

namespace {

log::Logger& reply_log() {
    static auto& instance = log::get("mcp");
    return instance;
}

}  // namespace

HttpReplyReader::HttpReplyReader(HttpReplyKind kind, std::uint64_t id, std::string method)
    : m_kind(kind), m_id(id), m_method(std::move(method)), m_events(std::make_unique<sse::EventReader>()) {}
// Defaulted here, not in the header, because the unique_ptr needs sse::EventReader complete and
// the header only declares it.
HttpReplyReader::~HttpReplyReader() = default;
HttpReplyReader::HttpReplyReader(HttpReplyReader&&) noexcept = default;
HttpReplyReader& HttpReplyReader::operator=(HttpReplyReader&&) noexcept = default;

// One event's data: the response once it held ours.
std::optional<Result<nlohmann::json>> HttpReplyReader::take(std::string_view data) {
    if (unicode::trim(data).empty()) return std::nullopt;
    auto parsed = nlohmann::json::parse(data, nullptr, false);
    if (parsed.is_discarded()) {
        reply_log().warn("[mcp] Ignoring a non-JSON event while waiting for '{}' response", m_method);
        return std::nullopt;
    }
    auto const* found = response_for(parsed, m_id);
    if (found == nullptr) return std::nullopt;
    // Copies, since found points into the local parsed.
    return *found;
}

std::optional<Result<nlohmann::json>> HttpReplyReader::feed(std::string_view chunk) {
    m_received += chunk.size();
    // Checked before anything is appended, so m_whole stays within the limit; a body of exactly 64
    // MiB still passes.
    if (m_received > kMaxHttpReplyBytes) {
        return fail(ErrorKind::InvalidInput, fmt::format("the reply to '{}' is too large", m_method));
    }
    if (m_kind == HttpReplyKind::Json) {
        m_whole.append(chunk);
        return std::nullopt;
    }
    for (auto const& event : m_events->feed(chunk)) {
        // The stream may go on with other messages; ours is all we wait for.
        if (auto response = take(event.data)) return response;
    }
    return std::nullopt;
}

Result<nlohmann::json> HttpReplyReader::finish() {
    if (m_kind == HttpReplyKind::EventStream) {
        // An event still pending when the body ends may hold the response, so it is tried before
        // giving up.
        if (auto last = m_events->finish()) {
            if (auto response = take(last->data)) return std::move(*response);
        }
        return fail(ErrorKind::Unavailable,
                    fmt::format("the event stream ended before the response to '{}'", m_method));
    }
    auto parsed = nlohmann::json::parse(m_whole, nullptr, false);
    if (parsed.is_discarded()) {
        return fail(ErrorKind::InvalidInput, fmt::format("the reply to '{}' is not JSON", m_method));
    }
    auto const* found = response_for(parsed, m_id);
    if (found == nullptr) {
        return fail(ErrorKind::InvalidInput, fmt::format("the reply to '{}' carries no response for it", m_method));
    }
    return *found;
}

nlohmann::json const* response_for(nlohmann::json const& message, std::uint64_t id) {
    auto matches = [id](nlohmann::json const& item) {
        if (!item.is_object() || item.contains("method")) return false;
        auto const found = item.find("id");
        // The id must be stored as an unsigned integer: for id 7, the JSON 7 matches, but "7" and
        // 7.0 do not.
        return found != item.end() && found->is_number_unsigned() && found->get<std::uint64_t>() == id;
    };
    if (matches(message)) return &message;
    if (message.is_array()) {
        for (auto const& item : message) {
            if (matches(item)) return &item;
        }
    }
    return nullptr;
}

Result<nlohmann::json> result_of(nlohmann::json response) {
    // An "error" of null counts as none. Code -32601 with message "x" gives "MCP error -32601: x";
    // an error that is a bare string has no code, so it reads "MCP error null:" and then the
    // string with the quotes dump() adds.
    if (auto const error = response.find("error"); error != response.end() && !error->is_null()) {
        auto const code = error->is_object() && error->contains("code") ? error->at("code").dump() : "null";
        auto const message = error->is_object() && error->contains("message") && error->at("message").is_string()
                                 ? error->at("message").get<std::string>()
                                 : error->dump();
        return fail(ErrorKind::Unavailable, fmt::format("MCP error {}: {}", code, message));
    }
    auto const result = response.find("result");
    if (result == response.end() || result->is_null()) return fail(ErrorKind::InvalidInput, "No result in response");
    return std::move(*result);
}

}  // namespace tavro::mcp
