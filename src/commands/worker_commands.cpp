// Model workers: the commands of this subsystem.
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "commands/command_groups.hpp"
#include "commands/command_registration.hpp"
#include "core/app_handle.hpp"
#include "core/state_registry.hpp"
#include "workers/tool_bridge.hpp"

namespace tavro::commands {

namespace {

// Taken from the handle, not as a State parameter: the page gets null even without the bridge.
boost::asio::awaitable<void> submit_tool_result(AppHandle& app, std::string tool_call_id, std::string content,
                                                bool is_error) {
    auto bridge = app.has_states() ? app.states().get<chat_model_worker::ToolResultBridge>()
                                   : Result<chat_model_worker::ToolResultBridge*>(nullptr);
    if (!bridge || *bridge == nullptr) co_return;
    co_await chat_model_worker::submit_tool_result(**bridge, std::move(tool_call_id), std::move(content), is_error);
}

}  // namespace

void register_worker_commands(CommandRegistrar& reg) {
    reg.async("submit_tool_result", &submit_tool_result, "tool_call_id content is_error");
}

}  // namespace tavro::commands
