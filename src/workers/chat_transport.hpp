#pragma once
// The chat worker's HTTP request to a vendor publisher's chat completions, sent with the bearer
// token of the profile that owns the conversation; the answer's body is left streaming.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/http_client.hpp"
#include "core/result.hpp"
#include "core/secret.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::chat_model_worker {

inline constexpr std::int64_t kChatConnectTimeoutMs = 30'000;
// The whole streamed answer must arrive within it.
inline constexpr std::int64_t kChatRequestTimeoutMs = 600'000;

// "{vendor API}/publishers/{slug}/chat/completions".
std::string chat_completions_url(std::string_view publisher_slug);

// POST of `body` (JSON text) with "Content-Type: application/json" and the bearer token.
http::Request chat_completions_request(std::string_view publisher_slug, std::string body, Secret const& token);

// The profile owning `conversation_id`, read from chat.db on the blocking pool; "Database not
// available" when no pool is registered.
boost::asio::awaitable<Result<std::string>> conversation_owner(AppHandle& app, std::string conversation_id);

// How much of a failed answer's body is read: enough for any error text, and an endless body
// cannot hold the worker or fill memory.
inline constexpr std::size_t kFailureBodyLimit = 64 * 1024;

// The body of a failed answer, at most kFailureBodyLimit bytes of it (cut on a character
// boundary); nothing after that is read, and the caller drops the stream. Empty when the body
// cannot be read.
boost::asio::awaitable<std::string> read_failure_body(http::ResponseStream& response);

// Sends it through the streamed bearer exchange (one refresh and one resend on 401).
boost::asio::awaitable<Result<http::ResponseStream>> open_chat_completions(AppHandle& app, http::HttpClient& client,
                                                                           std::string profile_id,
                                                                           std::string publisher_slug,
                                                                           std::string body);

}  // namespace tavro::chat_model_worker
