#pragma once
// The handlers of the bridge's requests on behalf of paired phones: shared chats, agent
// terminals and recent sessions, agent conversations and provider sessions, and the restoration
// of relay sessions into conversations. Each checks its parameters in the order of the method
// table, then the access rules, then does its work through the agent-thread operations, the
// terminal hooks or the chat relay, and answers a result object (members sorted) or an error text.
//
// The phone acts for the bridge owner only: another profile's terminals are neither listed nor
// driven, its conversations count as absent for lookups, and writes to them are refused.
//
// Threads: on the bridge reader's task, one request at a time; database steps as run_db jobs.
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::phone_bridge {

inline constexpr std::string_view kNotAvailableToPhones = "conversation is not available to paired devices";
inline constexpr std::int64_t kDormantFenceAge = 3'600'000;

// The cutoff for lifting dormant external fences: `now_ms` minus an hour, or minus an hour from
// the epoch when the clock reads before it.
std::int64_t dormant_fence_cutoff(std::int64_t now_ms);

// One of the 24 phone methods ("identity_store" is the supervisor's own).
boost::asio::awaitable<Result<nlohmann::json>> handle_phone_request(AppHandle& app, std::string_view method,
                                                                    nlohmann::json const& params);

}  // namespace tavro::phone_bridge
