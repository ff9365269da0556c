#pragma once
// The profile removal's step for the local agent runtime: the removed profile's agent sessions
// are terminated. Best effort and bounded: it never starts the runtime, gives up after a time
// limit and only logs, so the removal always goes on to its next step.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"

namespace tavro {
class AppHandle;
}

namespace tavro::agents {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kProfileSessionStopLimit = 10s;

// The ids of the runtime's sessions, never starting it: empty when it is not running, none when
// it runs but does not answer within `limit`.
boost::asio::awaitable<std::optional<std::vector<std::string>>> running_agent_session_ids(
    AppHandle& app, std::chrono::milliseconds limit = kProfileSessionStopLimit);

// `known_session_ids`: sessions the caller already knows to be the profile's.
boost::asio::awaitable<void> terminate_profile_agent_sessions(
    AppHandle& app, std::string profile_id, std::vector<std::string> known_session_ids,
    std::chrono::milliseconds limit = kProfileSessionStopLimit);

// The candidates that are the profile's: the known ones, then those whose conversation row names
// the profile, each group in candidate order. The queries run as one job on the blocking pool.
boost::asio::awaitable<Result<std::vector<std::string>>> profile_owned_session_ids(
    AppHandle& app, std::string profile_id, std::vector<std::string> known_session_ids,
    std::vector<std::string> candidates);

}  // namespace tavro::agents
