#pragma once
// One non-streamed chat completion from the vendor's "tavro-models" publisher, for the work on
// oversized input: an answer to one question (call_simple) and a one-word strategy
// (classify_task). Sent with the owning profile's token, refreshed once on HTTP 401; nothing else
// is retried. Every failure is a text for the caller to judge. Any number may run at once; they
// share only the token store and the client.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>
#include "core/app_handle.hpp"
#include "core/result.hpp"

namespace tavro::http {
class HttpClient;
}

namespace tavro::orchestrator::rlm {

enum class RlmStrategy { Synthesis, Sequential };

// "Synthesis" or "Sequential".
std::string_view strategy_name(RlmStrategy strategy);

// Per request: 30 s to connect, 600 s for the whole exchange.
inline constexpr std::int64_t kCallConnectTimeoutMs = 30'000;
inline constexpr std::int64_t kCallTimeoutMs = 600'000;

// The answer text; a reply that only asks for tools answers a fixed explanation naming them.
// Failures: the refresh's text, "Request failed: {}", "Retry request failed: {}",
// "RLM sub-call HTTP {status reason}: {body}", "Parse RLM response: {}",
// "RLM upstream HTTP {n}: {message or Gateway API error}", "No content in RLM response: {body}".
boost::asio::awaitable<Result<std::string>> call_simple(AppHandle& app, http::HttpClient& client,
                                                        std::string profile_id, std::string prompt, std::string model,
                                                        std::vector<nlohmann::json> history,
                                                        std::vector<nlohmann::json> tools);

// Sequential when the answer contains "sequential" (any case), else Synthesis. Failures as
// call_simple's, with "Classify HTTP", "Parse classify response" and "Classify upstream HTTP".
boost::asio::awaitable<Result<RlmStrategy>> classify_task(AppHandle& app, http::HttpClient& client,
                                                          std::string profile_id, std::string model,
                                                          std::string question);

}  // namespace tavro::orchestrator::rlm
