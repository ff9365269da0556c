/*
 * Builds the two lists a phone may see, recent chats and one chat's messages, and the JSON form of
 * a message. For both lists SQL orders the rows newest first, then a loop drops what does not
 * belong and stops at a cap, so the oldest entries are the ones lost. The messages are turned
 * round at the end. Nothing is kept between calls.
 */
#include "agent_threads/phone_feed.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_threads/relay_links.hpp"
#include "conversations/derived_kind_sql.hpp"
#include "core/unicode.hpp"

namespace tavro::agent_threads {

namespace {

// Tool calls and special message types stay off the phone; metadata that is not JSON does not.
bool is_plain_assistant_message(std::optional<std::string> const& metadata) {
    if (!metadata) return true;
    auto const parsed = nlohmann::json::parse(*metadata, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return true;
    // A JSON null counts as a missing key: {"tool_call": null} stays plain, {"tool_call": {}} does
    // not.
    auto const tool_call = parsed.find("tool_call");
    if (tool_call != parsed.end() && !tool_call->is_null()) return false;
    auto const message_type = parsed.find("message_type");
    return message_type == parsed.end() || message_type->is_null();
}

std::string feed_text(std::string content) {
    // The limit counts Unicode scalars, not bytes. The suffix comes after the cut, so a shortened
    // text can reach 8,014 scalars.
    if (unicode::count_scalars(content) <= kFeedTextScalarLimit) return content;
    std::string cut = unicode::cut_to_scalars(content, kFeedTextScalarLimit);
    cut.append(kFeedTruncatedSuffix);
    return cut;
}

}  // namespace

nlohmann::ordered_json to_json(DadodChatMessage const& message) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = message.id;
    out["role"] = message.role;
    out["text"] = message.text;
    out["timestamp"] = message.timestamp;
    return out;
}

Result<std::vector<DadodSharedChat>> dadod_shared_chats_in_db(database::Db& db, std::string_view profile_id) {
    using Row = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>;
    // Activity is the later of the conversation's own time and its newest live message: 100 and
    // 250 sort as 250. SQLite's two-argument MAX gives NULL if either side is NULL, hence the 0
    // for a chat without messages.
    auto rows =
        TRY(db.query_all<Row>(
            "SELECT c.id, c.title, COALESCE(c.selected_provider, psr.provider), "
            "c.selected_model" TAVRO_CONVERSATION_WITH_RUNTIME_SQL
            "WHERE c.profile_id = ?1 AND c.is_archived = 0 AND c.deleted_at IS NULL "
            "AND " TAVRO_DERIVED_KIND_SQL " = 'chat' ORDER BY MAX(COALESCE(c.updated_at, c.created_at), "
            "COALESCE((SELECT m.timestamp FROM messages m WHERE m.conversation_id = c.id AND m.deleted_at IS NULL "
            "ORDER BY m.timestamp DESC LIMIT 1), 0)) DESC",
            profile_id));
    std::vector<DadodSharedChat> chats;
    for (auto& [id, title, provider, model] : rows) {
        // This test runs after the query, so the SQL carries no LIMIT: one of 25 there would also
        // count the rows dropped here.
        if (!is_dadod_local_session_id(id)) continue;
        chats.push_back(DadodSharedChat{.id = std::move(id),
                                        .title = std::move(title),
                                        .provider = std::move(provider),
                                        .model = std::move(model)});
        if (chats.size() == kSharedChatLimit) break;
    }
    return chats;
}

Result<std::vector<DadodChatMessage>> dadod_chat_messages_in_db(database::Db& db, std::string_view conversation_id,
                                                                std::int64_t since_ms) {
    // Content is read as bytes: one message that is not UTF-8 must not fail the whole feed.
    using Row = std::tuple<std::string, std::string, std::vector<std::byte>, std::int64_t, std::optional<std::string>>;
    // The id breaks ties between equal timestamps. More rows are read than can be kept because the
    // loop skips some of them.
    auto const rows = TRY(db.query_all<Row>(
        "SELECT id, role, CAST(content AS BLOB), timestamp, metadata FROM messages WHERE conversation_id = ?1 AND "
        "deleted_at IS NULL AND timestamp >= ?2 ORDER BY timestamp DESC, id DESC LIMIT ?3",
        conversation_id, since_ms, kFeedRowsRead));
    std::vector<DadodChatMessage> feed;
    std::size_t total_bytes = 0;
    for (auto const& [id, role, content_bytes, timestamp, metadata] : rows) {
        std::string const content = unicode::to_valid_utf8(
            std::string_view(reinterpret_cast<char const*>(content_bytes.data()), content_bytes.size()));
        if (unicode::is_blank(content)) continue;
        bool const included = role == "user" || (role == "assistant" && is_plain_assistant_message(metadata));
        if (!included) continue;
        if (feed.size() >= kFeedMessageLimit) break;
        std::string text = feed_text(content);
        // The sum includes the text under test. One that would pass the limit ends the loop
        // instead of being skipped, so the feed has no gap: 520,000 plus 5,000 bytes stops here.
        total_bytes += text.size();
        if (total_bytes > kFeedTextBytesLimit) break;
        feed.push_back(DadodChatMessage{.id = id, .role = role, .text = std::move(text), .timestamp = timestamp});
    }
    std::reverse(feed.begin(), feed.end());
    return feed;
}

}  // namespace tavro::agent_threads
