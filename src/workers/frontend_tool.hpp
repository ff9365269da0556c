#pragma once
// A tool call the page carries out: registered in the bridge, requested with
// "orchestrator://tool-request", and waited for in renewable waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "core/timeout.hpp"
#include "database/forward.hpp"
#include "workers/tool_bridge.hpp"

namespace tavro {
class EventEmitter;
}

namespace tavro::chat_model_worker {

inline constexpr std::chrono::seconds kFrontendToolWait{480};

// The number of approvals of a conversation still waiting for a person. Supplied by whoever
// wires the worker to the authorization store; absent or failing counts as none.
using UnresolvedApprovals = std::function<boost::asio::awaitable<Result<std::uint64_t>>(std::string conversation_id)>;

struct FrontendToolServices {
    ToolResultBridge* bridge = nullptr;
    EventEmitter* events = nullptr;
    database::DbPool* pool = nullptr;  // absent: "profile_id" is null
    boost::asio::any_io_executor blocking;
    UnresolvedApprovals unresolved_approvals;
    TimerSource* timers = &steady_timers();
};

// The page's (content, is_error) for the call; every failure of the exchange is an error result.
boost::asio::awaitable<ToolExecutionResult> execute_frontend_tool_with_timeout(FrontendToolServices const& services,
                                                                               std::string conversation_id,
                                                                               std::string tool_call_id,
                                                                               std::string name, std::string arguments,
                                                                               std::chrono::milliseconds wait);

}  // namespace tavro::chat_model_worker
