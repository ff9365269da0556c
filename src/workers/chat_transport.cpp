/*
 * Builds the chat-completions POST, opens its answer as a stream under a profile's token and reads
 * the error text of a refused one. conversation_owner yields the profile id that
 * open_chat_completions takes, and the request is built inside the token exchange, once a token is
 * at hand. The functions keep no state between calls. An answer with an error status still comes
 * back as a stream, so the caller checks the head and then calls read_failure_body.
 */
#include "workers/chat_transport.hpp"

#include <utility>

#include <fmt/format.h>

#include "auth/refresh.hpp"
#include "core/runtime.hpp"
#include "core/service_urls.hpp"
#include "core/state_registry.hpp"
#include "core/unicode.hpp"
#include "database/db_jobs.hpp"
#include "database/tool_results.hpp"

namespace tavro::chat_model_worker {

std::string chat_completions_url(std::string_view publisher_slug) {
    return fmt::format("{}/publishers/{}/chat/completions", vendor_api_origin(), publisher_slug);
}

http::Request chat_completions_request(std::string_view publisher_slug, std::string body, Secret const& token) {
    http::Request request;
    request.method = "POST";
    request.url = chat_completions_url(publisher_slug);
    request.headers = {{"Content-Type", "application/json"},
                       {"Authorization", fmt::format("Bearer {}", token.expose()), http::Sensitive::Yes}};
    request.body = std::move(body);
    request.body_presence = http::BodyPresence::Present;
    request.connect_timeout_ms = kChatConnectTimeoutMs;
    request.timeout_ms = kChatRequestTimeoutMs;
    return request;
}

// Chunks are appended whole, so the last one may pass the limit before the cut: 65,000 bytes plus
// a chunk of 1,000 make 66,000, which ends the loop and is cut to at most 65,536.
boost::asio::awaitable<std::string> read_failure_body(http::ResponseStream& response) {
    std::string body;
    while (body.size() < kFailureBodyLimit) {
        auto reading = response.next_chunk();
        auto chunk = co_await std::move(reading);
        // A read error also drops the part already gathered.
        if (!chunk) co_return std::string();
        if (!*chunk) co_return body;
        body += **chunk;
    }
    body.resize(unicode::utf8_prefix_length(body, kFailureBodyLimit));
    co_return body;
}

boost::asio::awaitable<Result<http::ResponseStream>> open_chat_completions(AppHandle& app, http::HttpClient& client,
                                                                           std::string profile_id,
                                                                           std::string publisher_slug,
                                                                           std::string body) {
    auto opening =
        auth::authenticated_stream(app, client, std::move(profile_id),
                                   [slug = std::move(publisher_slug), body = std::move(body)](Secret const& token) {
                                       // The captured strings are copied here, not moved out,
                                       // because the exchange may call this again with a fresh
                                       // token and the resent request needs the same slug and
                                       // body.
                                       return chat_completions_request(slug, body, token);
                                   });
    co_return co_await std::move(opening);
}

boost::asio::awaitable<Result<std::string>> conversation_owner(AppHandle& app, std::string conversation_id) {
    database::DbPool* pool = nullptr;
    if (app.has_states()) {
        if (auto found = app.states().get<database::DbPool>()) pool = *found;
    }
    if (pool == nullptr) co_return fail(ErrorKind::Unavailable, "Database not available");
    auto lookup = database::run_db(app.runtime().blocking_executor(), *pool,
                                   [conversation = std::move(conversation_id)](database::Db& db) {
                                       return database::profile_id_for_conversation(db, conversation);
                                   });
    auto owner = co_await std::move(lookup);
    co_return owner;
}

}  // namespace tavro::chat_model_worker
