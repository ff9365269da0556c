#pragma once
// The community's prior of each candidate model for a task type, fetched from the vendor's
// evaluation service for every ranking: all candidates at once, each within 200 ms; any failure
// only leaves that model without a prior.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/secret.hpp"
#include "core/timeout.hpp"
#include "orchestrator/trust.hpp"

namespace tavro {
class AppHandle;
}
namespace tavro::http {
class HttpClient;
}

namespace tavro::orchestrator {

inline constexpr std::chrono::milliseconds kPriorFetchLimit{200};

// The prior itself or the envelope {"data": prior}; none when neither reads. sample_size must be a
// JSON integer (40.0 is not one).
std::optional<CommunityPrior> parse_community_prior(nlohmann::json const& value);
// Both parameters finite and above 0.
bool is_usable_prior(CommunityPrior const& prior);

// The vendor token of the conversation's owner; for a conversation without one, of the active
// profile (or the profile-less token). Blocking (credential store): run on the blocking pool.
Result<Secret> resolve_community_priors_token(AppHandle& app, std::string_view conversation_id);

// One request per model, concurrently, each stopped after `limit` on `timers`.
boost::asio::awaitable<CommunityPriorMap> fetch_community_priors(http::HttpClient& client, std::string task_type,
                                                                 std::span<std::string const> model_ids,
                                                                 Secret const& token, std::chrono::milliseconds limit,
                                                                 TimerSource& timers);

// The ranking's entry point: resolves the token (a failure: one Warn line, no request) and fetches
// with EvalState's client. Never fails.
boost::asio::awaitable<CommunityPriorMap> fetch_community_priors_for_rankings(AppHandle& app,
                                                                              std::string conversation_id,
                                                                              std::string task_type,
                                                                              std::vector<std::string> candidates);

}  // namespace tavro::orchestrator
